// The bit stream and string compressor of the legacy update peer, laid out
// on the wire exactly as RakNet 4.081 peers running on little-endian hosts
// (every deployed legacy server) lay them out.
//
// Bits fill each byte from its most significant bit. Multi-byte integers go
// out big-endian, 24-bit counters little-endian and byte-aligned. The
// "compressed" integers drop zero bytes from the least significant end: that
// is how the reference behaves on little-endian hosts, and peers rely on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dkl::rak {

class BitWriter {
  public:
    void WriteBit(bool bit);
    // Writes count bits from src. With rightAligned, a trailing partial byte
    // takes its low bits; otherwise its high bits.
    void WriteBits(const uint8_t* src, size_t count, bool rightAligned = true);
    void WriteU8(uint8_t v) { WriteBits(&v, 8); }
    void WriteU16(uint16_t v);
    void WriteU32(uint32_t v);
    void WriteU64(uint64_t v);
    // Aligns first; three bytes, least significant first.
    void WriteU24(uint32_t v);
    void WriteCompressed(uint32_t v) { WriteCompressedBytes(v, 4); }
    void WriteCompressed8(uint8_t v) { WriteCompressedBytes(v, 1); }
    void WriteCompressed16(uint16_t v) { WriteCompressedBytes(v, 2); }
    // Raw bytes at the current bit position.
    void WriteBytes(const void* data, size_t n);
    // Aligns, then raw bytes.
    void WriteAlignedBytes(const void* data, size_t n);
    // Appends the first count bits of another writer.
    void WriteStream(const BitWriter& other, size_t count);
    void Align() { bits_ = (bits_ + 7) & ~size_t{7}; }
    // Zero bytes up to a total length of n bytes.
    void PadToBytes(size_t n);

    size_t BitCount() const { return bits_; }
    size_t ByteCount() const { return (bits_ + 7) / 8; }
    // The bytes written so far (the last one padded with zero bits).
    std::string Bytes() const { return buf_.substr(0, ByteCount()); }
    const std::string& Buffer() const { return buf_; }

  private:
    void WriteCompressedBytes(uint32_t v, int width);
    void Grow(size_t moreBits);

    std::string buf_;
    size_t bits_ = 0;
};

class BitReader {
  public:
    BitReader(const void* data, size_t bytes)
        : data_(static_cast<const uint8_t*>(data)), bits_(bytes * 8) {}
    explicit BitReader(std::string_view s) : BitReader(s.data(), s.size()) {}

    bool ReadBit(bool& bit);
    // Reads count bits into dst (partial last byte right-aligned).
    bool ReadBits(uint8_t* dst, size_t count);
    bool ReadU8(uint8_t& v) { return ReadBits(&v, 8); }
    bool ReadU16(uint16_t& v);
    bool ReadU32(uint32_t& v);
    bool ReadU64(uint64_t& v);
    bool ReadU24(uint32_t& v);
    bool ReadCompressed(uint32_t& v) { return ReadCompressedBytes(v, 4); }
    bool ReadCompressed8(uint8_t& v);
    bool ReadBytes(void* dst, size_t n);
    bool ReadAlignedBytes(void* dst, size_t n);
    bool Skip(size_t count);
    void Align() { pos_ = (pos_ + 7) & ~size_t{7}; }

    size_t Unread() const { return pos_ >= bits_ ? 0 : bits_ - pos_; }
    size_t BitPos() const { return pos_; }
    const uint8_t* Data() const { return data_; }

  private:
    bool ReadCompressedBytes(uint32_t& v, int width);

    const uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
};

// The string compressor: a bit length, then the Huffman code of the text
// under the reference's English frequency table (language 0). maxChars
// counts the terminating zero of the reference, so at most maxChars - 1
// characters are written or kept.
void EncodeString(BitWriter& out, std::string_view text, int maxChars);
bool DecodeString(BitReader& in, std::string& text, int maxChars);

}  // namespace dkl::rak
