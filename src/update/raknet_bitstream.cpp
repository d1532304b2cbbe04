/*
 * Reads and writes bit streams. Bits fill each byte from its high bit down, and multi-byte
 * integers go most significant byte first, except the 24-bit form. BitWriter grows a zero-filled
 * buffer and ORs bits into it; BitReader checks the remaining length before it consumes. Strings
 * go through a fixed 256-leaf Huffman tree built once from a weight table, and are framed as a
 * compressed bit count followed by the code bits. The string padding and the reader's bit-count
 * limit keep writer and reader in step.
 */
#include "update/raknet_bitstream.h"

#include <array>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

namespace dkl::rak {

void BitWriter::Grow(size_t moreBits) {
    // Rounds up to whole bytes. At least doubles the buffer so that repeated small writes cost
    // amortized constant time: holding 3 bytes and needing 5 resizes to 6.
    size_t need = (bits_ + moreBits + 7) / 8;
    // New bytes must be zero, because the writes below OR bits into the current byte.
    if (buf_.size() < need) buf_.resize(std::max(need, buf_.size() * 2), '\0');
}

void BitWriter::WriteBit(bool bit) {
    Grow(1);
    // Bit 0 of the stream is 0x80 of byte 0. For example, bits_ = 10 sets 0x20 in byte 1.
    if (bit) buf_[bits_ >> 3] = static_cast<char>(buf_[bits_ >> 3] | (0x80 >> (bits_ & 7)));
    ++bits_;
}

void BitWriter::WriteBits(const uint8_t* src, size_t count, bool rightAligned) {
    if (count == 0) return;
    Grow(count);
    size_t shift = bits_ & 7;
    // Whole bytes at a byte boundary copy directly. The rightAligned flag has no effect there,
    // since no byte is partial.
    if (shift == 0 && (count & 7) == 0) {
        std::memcpy(&buf_[bits_ >> 3], src, count >> 3);
        bits_ += count;
        return;
    }
    auto* out = reinterpret_cast<uint8_t*>(buf_.data());
    while (count > 0) {
        uint8_t b = *src++;
        size_t n = count < 8 ? count : 8;
        // A right-aligned partial byte keeps its bits low, so they are moved to the top first.
        // After that every chunk is left-aligned and masked, so stray low bits cannot leak into
        // the OR.
        if (n < 8 && rightAligned) b = static_cast<uint8_t>(b << (8 - n));
        if (n < 8) b &= static_cast<uint8_t>(0xFF << (8 - n));
        size_t at = bits_ >> 3;
        shift = bits_ & 7;
        out[at] |= static_cast<uint8_t>(b >> shift);
        // The spill goes into the next byte, which is still untouched and zero, so it can be
        // assigned rather than ORed.
        if (shift + n > 8) out[at + 1] = static_cast<uint8_t>(b << (8 - shift));
        bits_ += n;
        count -= n;
    }
}

void BitWriter::WriteU16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    WriteBits(b, 16);
}

void BitWriter::WriteU32(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    WriteBits(b, 32);
}

void BitWriter::WriteU64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    WriteBits(b, 64);
}

void BitWriter::WriteU24(uint32_t v) {
    Align();
    // After alignment, the three low bytes are written least significant first, unlike the other
    // integer writers.
    uint8_t b[3] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16)};
    WriteBits(b, 24);
}

// The value's bytes, most significant first, are scanned from the last one:
// each zero byte there costs one set bit; the first non-zero byte ends the
// scan with a clear bit and every byte up to it. A single remaining byte
// whose high nibble is zero goes as a set bit and its low nibble.
void BitWriter::WriteCompressedBytes(uint32_t v, int width) {
    uint8_t b[4];
    // width is at most 4, the size of b.
    for (int i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    int cur = width - 1;
    while (cur > 0) {
        if (b[cur] != 0) {
            WriteBit(false);
            WriteBits(b, static_cast<size_t>(cur + 1) * 8);
            return;
        }
        WriteBit(true);
        --cur;
    }
    // Reached only when every byte after b[0] is zero. For width 4 and v = 0x05000000 that is
    // three set bits, a set bit and the nibble 5: 8 bits in all.
    if ((b[0] & 0xF0) == 0) {
        WriteBit(true);
        WriteBits(b, 4);
    } else {
        WriteBit(false);
        WriteBits(b, 8);
    }
}

void BitWriter::WriteBytes(const void* data, size_t n) {
    WriteBits(static_cast<const uint8_t*>(data), n * 8);
}

void BitWriter::WriteAlignedBytes(const void* data, size_t n) {
    Align();
    WriteBytes(data, n);
}

void BitWriter::WriteStream(const BitWriter& other, size_t count) {
    // The source holds Huffman codes that are already left-aligned, so its bits are copied as they
    // stand.
    WriteBits(reinterpret_cast<const uint8_t*>(other.buf_.data()), count, false);
}

void BitWriter::PadToBytes(size_t n) {
    Align();
    // Only lengthens the stream. Growth zero-fills, so the padding bytes read as zero.
    if (ByteCount() >= n) return;
    size_t more = (n - ByteCount()) * 8;
    Grow(more);
    bits_ += more;
}

bool BitReader::ReadBit(bool& bit) {
    if (pos_ >= bits_) return false;
    bit = (data_[pos_ >> 3] & (0x80 >> (pos_ & 7))) != 0;
    ++pos_;
    return true;
}

bool BitReader::ReadBits(uint8_t* dst, size_t count) {
    // Checked up front, so a failing read consumes nothing.
    if (count > Unread()) return false;
    if ((pos_ & 7) == 0 && (count & 7) == 0) {
        std::memcpy(dst, data_ + (pos_ >> 3), count >> 3);
        pos_ += count;
        return true;
    }
    while (count > 0) {
        size_t n = count < 8 ? count : 8;
        size_t at = pos_ >> 3, shift = pos_ & 7;
        // Joins the current byte with the next and shifts so that the wanted bits sit at the top.
        // The next byte is read only when the bits cross into it, which the length check keeps
        // inside the data.
        unsigned word = static_cast<unsigned>(data_[at]) << 8;
        if (shift + n > 8) word |= data_[at + 1];
        uint8_t b = static_cast<uint8_t>((word << shift) >> 8);
        // A partial last chunk comes back right-aligned, in the low bits of its byte.
        if (n < 8) b = static_cast<uint8_t>(b >> (8 - n));
        *dst++ = b;
        pos_ += n;
        count -= n;
    }
    return true;
}

bool BitReader::ReadU16(uint16_t& v) {
    uint8_t b[2];
    if (!ReadBits(b, 16)) return false;
    v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
}

bool BitReader::ReadU32(uint32_t& v) {
    uint8_t b[4];
    if (!ReadBits(b, 32)) return false;
    v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    return true;
}

bool BitReader::ReadU64(uint64_t& v) {
    uint8_t b[8];
    if (!ReadBits(b, 64)) return false;
    v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return true;
}

bool BitReader::ReadU24(uint32_t& v) {
    // Aligns even when the read then fails, so pos_ can move on failure.
    Align();
    uint8_t b[3];
    if (!ReadBits(b, 24)) return false;
    v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16;
    return true;
}

// Mirrors WriteCompressedBytes: each set bit drops one trailing byte, and a clear bit reads the
// remaining cur + 1 leading bytes. Bits already read are not given back when a later read fails.
bool BitReader::ReadCompressedBytes(uint32_t& v, int width) {
    uint8_t b[4] = {0, 0, 0, 0};
    int cur = width - 1;
    bool done = false;
    while (cur > 0) {
        bool bit;
        if (!ReadBit(bit)) return false;
        if (!bit) {
            if (!ReadBits(b, static_cast<size_t>(cur + 1) * 8)) return false;
            done = true;
            break;
        }
        --cur;
    }
    if (!done) {
        bool bit;
        if (!ReadBit(bit)) return false;
        // A set flag reads a nibble, which lands in the low half of b[0]. The lower bytes, left at
        // zero, are the ones the writer dropped.
        if (!ReadBits(b, bit ? 4 : 8)) return false;
    }
    v = 0;
    // Rebuilds from b[0] as the most significant byte, matching how the writer laid the bytes out.
    for (int i = 0; i < width; ++i) v = v << 8 | b[i];
    return true;
}

bool BitReader::ReadCompressed8(uint8_t& v) {
    uint32_t x;
    if (!ReadCompressedBytes(x, 1)) return false;
    v = static_cast<uint8_t>(x);
    return true;
}

bool BitReader::ReadBytes(void* dst, size_t n) {
    return ReadBits(static_cast<uint8_t*>(dst), n * 8);
}

bool BitReader::ReadAlignedBytes(void* dst, size_t n) {
    Align();
    return ReadBytes(dst, n);
}

bool BitReader::Skip(size_t count) {
    if (count > Unread()) return false;
    pos_ += count;
    return true;
}

namespace {

// Character weights of the reference's language 0 (English text); zero
// weights count as one.
constexpr std::array<unsigned, 128> kWeights = {
    0,     0,    0,    0,    0,    0,    0,   0,    0,    0,    722, 0,   0,    2,    0,    0,
    0,     0,    0,    0,    0,    0,    0,   0,    0,    0,    0,   0,   0,    0,    0,    0,
    11084, 58,   63,   1,    0,    31,   0,   317,  64,   64,   44,  0,   695,  62,   980,  266,
    69,    67,   56,   7,    73,   3,    14,  2,    69,   1,    167, 9,   1,    2,    25,   94,
    0,     195,  139,  34,   96,   48,   103, 56,   125,  653,  21,  5,   23,   64,   85,   44,
    34,    7,    92,   76,   147,  12,   14,  57,   15,   39,   15,  1,   1,    1,    2,    3,
    0,     3611, 845,  1077, 1884, 5870, 841, 1057, 2501, 3212, 164, 531, 2019, 1330, 3056, 4037,
    848,   47,   2586, 2919, 4771, 1707, 535, 1106, 152,  1243, 100, 0,   2,    0,    10,   0,
};

// A node of the string tree; only leaves carry a value.
struct HuffNode {
    unsigned weight = 0;
    int value = -1;  // leaf character, or -1
    HuffNode* left = nullptr;
    HuffNode* right = nullptr;
    HuffNode* parent = nullptr;
};

struct Code {
    // Up to 256 code bits, because a tree of 256 leaves is at most 255 deep.
    uint8_t bits[32] = {};  // left-aligned
    uint8_t length = 0;
};

// The tree must come out exactly as the reference builds it, ties included:
// a node goes in front of the first node that is not lighter, and the two
// front nodes merge, the first becoming the left child.
class Huffman {
  public:
    Huffman() {
        std::list<HuffNode*> sorted;
        auto insert = [&sorted](HuffNode* n) {
            auto it = sorted.begin();
            while (it != sorted.end() && (*it)->weight < n->weight) ++it;
            sorted.insert(it, n);
        };
        HuffNode* leaves[256];
        for (int c = 0; c < 256; ++c) {
            nodes_.push_back(std::make_unique<HuffNode>());
            HuffNode* n = nodes_.back().get();
            n->value = c;
            // Characters from 128 to 255 and zero entries all weigh 1, so every byte value has a
            // code.
            n->weight = c < 128 && kWeights[c] != 0 ? kWeights[c] : 1;
            leaves[c] = n;
            insert(n);
        }
        for (;;) {
            HuffNode* lesser = sorted.front();
            sorted.pop_front();
            HuffNode* greater = sorted.front();
            sorted.pop_front();
            nodes_.push_back(std::make_unique<HuffNode>());
            HuffNode* n = nodes_.back().get();
            n->left = lesser;
            n->right = greater;
            n->weight = lesser->weight + greater->weight;
            // The list then holds one node fewer. The loop ends when the merged node is the last
            // one, and that node becomes the root.
            lesser->parent = greater->parent = n;
            if (sorted.empty()) {
                root_ = n;
                break;
            }
            insert(n);
        }
        for (int c = 0; c < 256; ++c) {
            bool path[256];
            int len = 0;
            for (HuffNode* n = leaves[c]; n != root_; n = n->parent)
                path[len++] = n->parent->right == n;
            Code& code = codes_[c];
            code.length = static_cast<uint8_t>(len);
            for (int i = 0; i < len; ++i)
                if (path[len - 1 - i]) code.bits[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));
        }
    }

    void Encode(std::string_view text, BitWriter& out) const {
        for (unsigned char c : text) out.WriteBits(codes_[c].bits, codes_[c].length, false);
        // Pad to a whole byte with the head of a longer code, which never
        // decodes to a character.
        if (out.BitCount() % 8 != 0) {
            size_t remaining = 8 - out.BitCount() % 8;
            for (const Code& c : codes_)
                if (c.length > remaining) {
                    out.WriteBits(c.bits, remaining, false);
                    break;
                }
        }
    }

    bool Decode(BitReader& in, size_t bits, size_t maxChars, std::string& out) const {
        const HuffNode* n = root_;
        for (size_t i = 0; i < bits; ++i) {
            bool bit;
            if (!in.ReadBit(bit)) return false;
            // Decodes by walking the tree. The walk restarts at the root after each leaf.
            n = bit ? n->right : n->left;
            if (!n->left && !n->right) {
                // Characters beyond maxChars are dropped, but their bits are still read, so the
                // stream stays in position.
                if (out.size() < maxChars) out.push_back(static_cast<char>(n->value));
                n = root_;
            }
        }
        return true;
    }

  private:
    std::vector<std::unique_ptr<HuffNode>> nodes_;
    HuffNode* root_ = nullptr;
    Code codes_[256];
};

const Huffman& Tree() {
    // Built once, on first use; a function-local static is initialized in a thread-safe way.
    static const Huffman tree;
    return tree;
}

}  // namespace

void EncodeString(BitWriter& out, std::string_view text, int maxChars) {
    // Keeps at most maxChars - 1 characters: maxChars 10 with a 12-character text encodes 9. A
    // non-positive maxChars leaves the text whole.
    if (maxChars > 0 && text.size() >= static_cast<size_t>(maxChars))
        text = text.substr(0, static_cast<size_t>(maxChars - 1));
    BitWriter encoded;
    // Encoded into a separate writer first, because the bit count has to come before the code
    // bits.
    Tree().Encode(text, encoded);
    out.WriteCompressed(static_cast<uint32_t>(encoded.BitCount()));
    out.WriteStream(encoded, encoded.BitCount());
}

bool DecodeString(BitReader& in, std::string& text, int maxChars) {
    text.clear();
    if (maxChars <= 0) return false;
    uint32_t bits;
    // A count larger than the unread bits is refused before any decoding starts.
    if (!in.ReadCompressed(bits) || bits > in.Unread()) return false;
    // Uses the same maxChars - 1 limit as EncodeString.
    return Tree().Decode(in, bits, static_cast<size_t>(maxChars - 1), text);
}

}  // namespace dkl::rak
