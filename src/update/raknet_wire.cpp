/*
 * Encodes and decodes the legacy protocol's messages: the offline handshake datagrams marked by a
 * fixed magic block, the connected handshake and ping messages, datagram and message headers with
 * ACK/NAK ranges, and the file-list transfer messages. It also holds the incremental hash used
 * over file contents. Builders return finished byte strings from a BitWriter. Parsers read through
 * a BitReader and return false at the first field that is missing or out of range, which can leave
 * outputs partly filled. Bit-level fields sit between byte-aligned ones, so each reader has to
 * make the same Align calls, in the same places, as its writer.
 */
#include "update/raknet_wire.h"

#include <cstring>

namespace dkl::rak {

// In offline datagrams the magic follows the id, or follows the version byte in the
// incompatible-protocol reply. OfflineMessageId checks for it to tell handshake datagrams apart
// from other traffic.
const uint8_t kOfflineMagic[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                   0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

namespace {

// The first is the cap passed to EncodeString and DecodeString for file names. The second is the
// most entries ReadFileList accepts, checked before any entry is read.
constexpr int kMaxFileNameChars = 512;
constexpr uint32_t kMaxFileListEntries = 10000;

void WriteMagic(BitWriter& w) {
    w.WriteAlignedBytes(kOfflineMagic, sizeof kOfflineMagic);
}

// The size check comes first, so memcmp never reads past the datagram.
bool HasMagicAt(std::string_view data, size_t at) {
    return data.size() >= at + sizeof kOfflineMagic &&
           std::memcmp(data.data() + at, kOfflineMagic, sizeof kOfflineMagic) == 0;
}

}  // namespace

void WriteAddress(BitWriter& w, const Address& a) {
    // The address version byte; ReadAddress accepts only 4.
    w.WriteU8(4);
    // The address bytes in network order, each inverted.
    uint8_t b[6] = {static_cast<uint8_t>(~(a.ip >> 24)), static_cast<uint8_t>(~(a.ip >> 16)),
                    static_cast<uint8_t>(~(a.ip >> 8)),  static_cast<uint8_t>(~a.ip),
                    static_cast<uint8_t>(a.port >> 8),   static_cast<uint8_t>(a.port)};
    w.WriteBytes(b, 6);
}

bool ReadAddress(BitReader& r, Address& a) {
    uint8_t version, b[6];
    if (!r.ReadU8(version) || version != 4 || !r.ReadBytes(b, 6)) return false;
    // Inverting again restores each byte. The cast back to uint8_t drops the high bits that ~ sets
    // after integer promotion.
    a.ip = uint32_t(uint8_t(~b[0])) << 24 | uint32_t(uint8_t(~b[1])) << 16 |
           uint32_t(uint8_t(~b[2])) << 8 | uint8_t(~b[3]);
    a.port = static_cast<uint16_t>(b[4] << 8 | b[5]);
    return true;
}

// Padding makes the datagram plus kUdpHeaderSize exactly mtu bytes, so the request's own length
// carries the size being tried.
std::string OpenRequest1(int mtu) {
    BitWriter w;
    w.WriteU8(kIdOpenConnectionRequest1);
    WriteMagic(w);
    w.WriteU8(kProtocolVersion);
    w.PadToBytes(static_cast<size_t>(mtu - kUdpHeaderSize));
    return w.Bytes();
}

std::string OpenReply1(uint64_t serverGuid, uint16_t mtu) {
    BitWriter w;
    w.WriteU8(kIdOpenConnectionReply1);
    WriteMagic(w);
    w.WriteU64(serverGuid);
    w.WriteU8(0);  // no security cookie
    w.WriteU16(mtu);
    return w.Bytes();
}

std::string OpenRequest2(const Address& server, uint16_t mtu, uint64_t clientGuid) {
    BitWriter w;
    w.WriteU8(kIdOpenConnectionRequest2);
    WriteMagic(w);
    WriteAddress(w, server);
    w.WriteU16(mtu);
    w.WriteU64(clientGuid);
    return w.Bytes();
}

std::string OpenReply2(uint64_t serverGuid, const Address& client, uint16_t mtu) {
    BitWriter w;
    w.WriteU8(kIdOpenConnectionReply2);
    WriteMagic(w);
    w.WriteU64(serverGuid);
    WriteAddress(w, client);
    w.WriteU16(mtu);
    w.WriteBit(false);  // no security
    return w.Bytes();
}

// Every refusal id shares one layout: id, magic, guid.
std::string OfflineRefusal(uint8_t id, uint64_t guid) {
    BitWriter w;
    w.WriteU8(id);
    WriteMagic(w);
    w.WriteU64(guid);
    return w.Bytes();
}

// Unlike the other offline messages, the protocol version comes before the magic, which is why
// OfflineMessageId looks for the magic at offset 2.
std::string IncompatibleProtocol(uint64_t guid) {
    BitWriter w;
    w.WriteU8(kIdIncompatibleProtocolVersion);
    w.WriteU8(kProtocolVersion);
    WriteMagic(w);
    w.WriteU64(guid);
    return w.Bytes();
}

int OfflineMessageId(std::string_view data) {
    if (data.empty()) return -1;
    uint8_t id = static_cast<uint8_t>(data[0]);
    switch (id) {
        case kIdOpenConnectionRequest1:
        case kIdOpenConnectionReply1:
        case kIdOpenConnectionRequest2:
        case kIdOpenConnectionReply2:
        case kIdConnectionAttemptFailed:
        case kIdNoFreeIncomingConnections:
        case kIdConnectionBanned:
        case kIdAlreadyConnected:
        case kIdIpRecentlyConnected:
            // Requires at least the id, an 8-byte guid and the 16-byte magic, so 25 bytes, with
            // the magic right after the id. OpenRequest1 reaches that length through its padding.
            return data.size() >= 1 + 8 + 16 && HasMagicAt(data, 1) ? id : -1;
        case kIdIncompatibleProtocolVersion:
            // Requires the exact length: id, version byte, magic and guid, 26 bytes.
            return data.size() == 2 + 8 + 16 && HasMagicAt(data, 2) ? id : -1;
        // Any other first byte, or a failed check above, gives -1, so the datagram is not taken as
        // an offline message.
        default:
            return -1;
    }
}

std::string ConnectionRequest(uint64_t guid, uint64_t timeMs) {
    BitWriter w;
    w.WriteU8(kIdConnectionRequest);
    w.WriteU64(guid);
    w.WriteU64(timeMs);
    w.WriteU8(0);  // no security
    return w.Bytes();
}

std::string ConnectionRequestAccepted(const Address& client, uint16_t index, const Address& own,
                                      uint64_t pingTime, uint64_t pongTime) {
    BitWriter w;
    w.WriteU8(kIdConnectionRequestAccepted);
    WriteAddress(w, client);
    w.WriteU16(index);
    WriteAddress(w, own);
    // The loop starts at 1 because own already fills the first internal-address slot. The rest are
    // sent empty, so the list always holds kInternalAddressCount entries.
    for (int i = 1; i < kInternalAddressCount; ++i) WriteAddress(w, Address{});
    w.WriteU64(pingTime);
    w.WriteU64(pongTime);
    return w.Bytes();
}

std::string NewIncomingConnection(const Address& server, const Address& own, uint64_t pingTime,
                                  uint64_t pongTime) {
    BitWriter w;
    w.WriteU8(kIdNewIncomingConnection);
    WriteAddress(w, server);
    WriteAddress(w, own);
    // As in the accepted reply, the list of own address plus empty slots keeps
    // kInternalAddressCount entries.
    for (int i = 1; i < kInternalAddressCount; ++i) WriteAddress(w, Address{});
    w.WriteU64(pingTime);
    w.WriteU64(pongTime);
    return w.Bytes();
}

std::string ConnectedPing(uint64_t timeMs) {
    BitWriter w;
    w.WriteU8(kIdConnectedPing);
    w.WriteU64(timeMs);
    return w.Bytes();
}

std::string ConnectedPong(uint64_t pingTime, uint64_t pongTime) {
    BitWriter w;
    w.WriteU8(kIdConnectedPong);
    w.WriteU64(pingTime);
    w.WriteU64(pongTime);
    return w.Bytes();
}

void WriteDatagramHeader(BitWriter& w, const DatagramHeader& h) {
    // The leading bit marks a valid datagram; ReadDatagramHeader rejects one without it.
    w.WriteBit(true);
    if (h.isAck) {
        // An ACK is bits 1,1, then a clear flag for the link figures, then padding to a byte so
        // the ranges start aligned.
        w.WriteBit(true);
        w.WriteBit(false);  // no link-capacity figures
        w.Align();
    } else if (h.isNak) {
        // A NAK is bits 1,0,1. WriteRanges aligns after these bits.
        w.WriteBit(false);
        w.WriteBit(true);
    } else {
        w.WriteBit(false);
        w.WriteBit(false);
        w.WriteBit(h.isPacketPair);
        w.WriteBit(h.isContinuousSend);
        w.WriteBit(h.needsBAndAs);
        // A data datagram is bits 1,0,0, three flag bits, then the 24-bit datagram number.
        w.WriteU24(h.number);
    }
}

bool ReadDatagramHeader(BitReader& r, DatagramHeader& h) {
    h = DatagramHeader();
    bool valid;
    if (!r.ReadBit(valid) || !valid || !r.ReadBit(h.isAck)) return false;
    if (h.isAck) {
        bool hasBAndAs;
        if (!r.ReadBit(hasBAndAs)) return false;
        // This Align mirrors the writer's Align after its flag bit. Without it the optional figure
        // and the ranges would be read at the wrong offset.
        r.Align();
        if (hasBAndAs && !r.Skip(32)) return false;  // arrival rate, unused
        return true;
    }
    if (!r.ReadBit(h.isNak)) return false;
    if (h.isNak) return true;
    return r.ReadBit(h.isPacketPair) && r.ReadBit(h.isContinuousSend) && r.ReadBit(h.needsBAndAs) &&
           r.ReadU24(h.number);
}

void WriteRanges(BitWriter& w, const Ranges& ranges) {
    w.Align();
    // The count field is 16 bits wide.
    w.WriteU16(static_cast<uint16_t>(ranges.size()));
    for (const auto& [lo, hi] : ranges) {
        // A flag byte of 1 marks a single number, sent without an upper bound. For example, (5,5)
        // costs 4 bytes and (5,9) costs 7.
        w.WriteU8(lo == hi ? 1 : 0);
        w.WriteU24(lo);
        if (lo != hi) w.WriteU24(hi);
    }
}

bool ReadRanges(BitReader& r, Ranges& ranges) {
    ranges.clear();
    r.Align();
    uint16_t count;
    if (!r.ReadU16(count)) return false;
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t single;
        uint32_t lo, hi;
        if (!r.ReadU8(single) || !r.ReadU24(lo)) return false;
        hi = lo;
        // A range whose upper bound is below its lower bound fails the whole read, as does running
        // out of data before count entries.
        if (!single && (!r.ReadU24(hi) || hi < lo)) return false;
        ranges.emplace_back(lo, hi);
    }
    return true;
}

Ranges ToRanges(const std::vector<uint32_t>& sorted) {
    Ranges out;
    // The input must be ascending. Duplicates and consecutive numbers extend the current range, so
    // {3,4,4,7} gives (3,4),(7,7).
    for (uint32_t n : sorted) {
        if (!out.empty() && (n == out.back().second || n == out.back().second + 1))
            out.back().second = n;
        else
            out.emplace_back(n, n);
    }
    return out;
}

void WriteMessage(BitWriter& w, const MessageHeader& h, std::string_view payload) {
    w.Align();
    // The three reliability bits and the split bit share the first byte.
    w.WriteBits(&h.reliability, 3);
    w.WriteBit(h.splitCount > 0);
    w.Align();
    // The length is written in bits, taken from the whole-byte payload: a 100-byte payload writes
    // 800.
    w.WriteU16(static_cast<uint16_t>(payload.size() * 8));
    // Whether each later field is present follows from the reliability and the split bit, so the
    // reader needs no further flags.
    if (IsReliable(h.reliability)) w.WriteU24(h.messageNumber);
    w.Align();
    if (IsSequenced(h.reliability)) w.WriteU24(h.sequencingIndex);
    if (IsOrderedOrSequenced(h.reliability)) {
        w.WriteU24(h.orderingIndex);
        w.WriteU8(h.orderingChannel);
    }
    // The split fields are a 32-bit part count, a 16-bit id shared by all parts, and a 32-bit part
    // index.
    if (h.splitCount > 0) {
        w.WriteU32(h.splitCount);
        w.WriteU16(h.splitId);
        w.WriteU32(h.splitIndex);
    }
    w.WriteAlignedBytes(payload.data(), payload.size());
}

bool ReadMessage(BitReader& r, MessageHeader& h, std::string& payload) {
    h = MessageHeader();
    r.Align();
    uint8_t rel;
    bool split;
    uint16_t bitLength;
    if (!r.ReadBits(&rel, 3) || !r.ReadBit(split)) return false;
    h.reliability = rel;
    r.Align();
    if (!r.ReadU16(bitLength)) return false;
    if (IsReliable(rel) && !r.ReadU24(h.messageNumber)) return false;
    r.Align();
    if (IsSequenced(rel) && !r.ReadU24(h.sequencingIndex)) return false;
    if (IsOrderedOrSequenced(rel) && (!r.ReadU24(h.orderingIndex) || !r.ReadU8(h.orderingChannel)))
        return false;
    if (split && (!r.ReadU32(h.splitCount) || !r.ReadU16(h.splitId) || !r.ReadU32(h.splitIndex)))
        return false;
    // Rejects a zero length, a reliability above kReliableSequenced, a channel of 32 or more, a
    // split count of 0, and a split index outside its count, all before any payload is allocated.
    if (bitLength == 0 || rel > kReliableSequenced || h.orderingChannel >= 32 ||
        (split && (h.splitCount == 0 || h.splitIndex >= h.splitCount)))
        return false;
    // Bits round up to bytes, so a length of 12 bits reads 2 bytes.
    payload.resize((bitLength + 7u) / 8u);
    return r.ReadAlignedBytes(payload.data(), payload.size());
}

int MessageHeaderBytes(const MessageHeader& h) {
    // Starts at 3 bytes for the flag byte and the 16-bit length, then adds 3 for the message
    // number, 3 for the sequencing index, 4 for the ordering index and channel, and 10 for the
    // split fields. For example, a split message for which IsReliable and IsOrderedOrSequenced
    // hold but IsSequenced does not costs 3+3+4+10 = 20.
    int n = 3;
    if (IsReliable(h.reliability)) n += 3;
    if (IsSequenced(h.reliability)) n += 3;
    if (IsOrderedOrSequenced(h.reliability)) n += 4;
    if (h.splitCount > 0) n += 10;
    return n;
}

void WriteFileList(BitWriter& w, const std::vector<FileListEntry>& files) {
    w.WriteCompressed(static_cast<uint32_t>(files.size()));
    for (const auto& f : files) {
        w.WriteCompressed8(f.op);
        w.WriteCompressed(f.extra1);
        w.WriteCompressed(f.extra2);
        EncodeString(w, f.name, kMaxFileNameChars);
        // A presence bit saves the length field for entries without data.
        w.WriteBit(!f.data.empty());
        if (!f.data.empty()) {
            w.WriteCompressed(static_cast<uint32_t>(f.data.size()));
            w.WriteBytes(f.data.data(), f.data.size());
        }
        // fileLength is sent only when it differs from the attached data's size, so an entry that
        // carries its whole file costs one bit here.
        bool same = f.fileLength == f.data.size();
        w.WriteBit(same);
        if (!same) w.WriteCompressed(f.fileLength);
    }
}

bool ReadFileList(BitReader& r, std::vector<FileListEntry>& files, size_t maxData) {
    files.clear();
    uint32_t count;
    // The entry cap bounds the loop before anything is read for each entry.
    if (!r.ReadCompressed(count) || count > kMaxFileListEntries) return false;
    for (uint32_t i = 0; i < count; ++i) {
        FileListEntry f;
        bool hasData, same;
        if (!r.ReadCompressed8(f.op) || !r.ReadCompressed(f.extra1) ||
            !r.ReadCompressed(f.extra2) || !DecodeString(r, f.name, kMaxFileNameChars) ||
            !r.ReadBit(hasData))
            return false;
        if (hasData) {
            uint32_t n;
            // Besides the maxData limit, the claimed length must fit in the bits left in the
            // message, so a forged length cannot force a large resize.
            if (!r.ReadCompressed(n) || n > maxData || n * size_t{8} > r.Unread()) return false;
            f.data.resize(n);
            if (!r.ReadBytes(f.data.data(), n)) return false;
        }
        if (!r.ReadBit(same)) return false;
        // An entry marked same takes its length from its data, which is 0 when it carried none.
        if (same)
            f.fileLength = static_cast<uint32_t>(f.data.size());
        else if (!r.ReadCompressed(f.fileLength))
            return false;
        files.push_back(std::move(f));
    }
    return true;
}

std::string DdtDownloadRequest(uint16_t setId, const std::vector<FileListEntry>& files) {
    BitWriter w;
    w.WriteU8(kIdDdtDownloadRequest);
    w.WriteU16(setId);
    EncodeString(w, "", 256);  // the whole folder
    EncodeString(w, "", 256);  // into the copy's root
    WriteFileList(w, files);
    return w.Bytes();
}

bool ParseDdtDownloadRequest(std::string_view msg, uint16_t& setId, std::string& subdir,
                             std::string& outputSubdir, std::vector<FileListEntry>& files) {
    BitReader r(msg);
    uint8_t id;
    // The two folder strings are read with the same 256-character cap they were written with.
    return r.ReadU8(id) && id == kIdDdtDownloadRequest && r.ReadU16(setId) &&
           DecodeString(r, subdir, 256) && DecodeString(r, outputSubdir, 256) &&
           ReadFileList(r, files);
}

std::string FileListHeader(const TransferHeader& h) {
    BitWriter w;
    w.WriteU8(kIdFileListTransferHeader);
    w.WriteU16(h.setId);
    w.WriteBit(h.anything);
    // The count and total length appear only when anything is set. The parser otherwise leaves
    // them at TransferHeader's defaults.
    if (h.anything) {
        w.WriteCompressed(h.fileCount);
        w.WriteCompressed(h.totalLength);
    }
    return w.Bytes();
}

bool ParseFileListHeader(std::string_view msg, TransferHeader& h) {
    h = TransferHeader();
    BitReader r(msg);
    uint8_t id;
    if (!r.ReadU8(id) || id != kIdFileListTransferHeader || !r.ReadU16(h.setId) ||
        !r.ReadBit(h.anything))
        return false;
    if (!h.anything) return true;
    return r.ReadCompressed(h.fileCount) && r.ReadCompressed(h.totalLength);
}

namespace {

// A pushed file and a reference push open alike: the message id, then the
// file's fields up to its length.
void WriteFileFields(BitWriter& w, uint8_t id, const TransferFile& f) {
    w.WriteU8(id);
    w.WriteU8(f.op);
    w.WriteU32(f.extra1);
    w.WriteU32(f.extra2);
    w.WriteU32(f.extra3);
    w.WriteU16(f.setId);
    EncodeString(w, f.name, kMaxFileNameChars);
    // The index and length are compressed, while the extra fields are fixed 32-bit words.
    w.WriteCompressed(f.index);
    w.WriteCompressed(f.length);
}

bool ReadFileFields(BitReader& r, uint8_t wantId, TransferFile& f) {
    uint8_t id;
    return r.ReadU8(id) && id == wantId && r.ReadU8(f.op) && r.ReadU32(f.extra1) &&
           r.ReadU32(f.extra2) && r.ReadU32(f.extra3) && r.ReadU16(f.setId) &&
           DecodeString(r, f.name, kMaxFileNameChars) && r.ReadCompressed(f.index) &&
           r.ReadCompressed(f.length);
}

// The content starts at the next whole byte, and must lie within the message.
bool ContentAt(BitReader& r, std::string_view msg, size_t& contentOffset) {
    r.Align();
    // After alignment, the reader's position in whole bytes is where the content begins. An offset
    // equal to msg.size() means the content is empty.
    contentOffset = r.BitPos() / 8;
    return contentOffset <= msg.size();
}

}  // namespace

std::string FileListFileHead(const TransferFile& f) {
    BitWriter w;
    WriteFileFields(w, kIdFileListTransferFile, f);
    // Aligned so that the content the caller appends starts on a byte, matching ContentAt on the
    // reading side.
    w.Align();
    return w.Bytes();
}

bool ParseFileListFileHead(std::string_view msg, TransferFile& f, size_t& contentOffset) {
    f = TransferFile();
    BitReader r(msg);
    return ReadFileFields(r, kIdFileListTransferFile, f) && ContentAt(r, msg, contentOffset);
}

std::string FileListReferencePushHead(const ReferencePush& p) {
    BitWriter w;
    WriteFileFields(w, kIdFileListReferencePush, p.file);
    // These chunk fields and the done bit follow the shared fields and come before the content, in
    // the same order that ParseFileListReferencePush reads them.
    w.WriteCompressed(p.offset);
    w.WriteCompressed(p.chunkLength);
    w.WriteBit(p.done);
    w.Align();
    return w.Bytes();
}

bool ParseFileListReferencePush(std::string_view msg, ReferencePush& p, size_t& contentOffset) {
    p = ReferencePush();
    BitReader r(msg);
    return ReadFileFields(r, kIdFileListReferencePush, p.file) && r.ReadCompressed(p.offset) &&
           r.ReadCompressed(p.chunkLength) && r.ReadBit(p.done) && ContentAt(r, msg, contentOffset);
}

std::string ReferencePushAck(uint16_t setId) {
    BitWriter w;
    w.WriteU8(kIdFileListReferencePushAck);
    w.WriteU16(setId);
    return w.Bytes();
}

bool ParseReferencePushAck(std::string_view msg, uint16_t& setId) {
    BitReader r(msg);
    uint8_t id;
    return r.ReadU8(id) && id == kIdFileListReferencePushAck && r.ReadU16(setId);
}

namespace {

// Two bytes, the first the low one, as the reference reads them on any host.
inline uint32_t Get16(const char* p) {
    return uint32_t{static_cast<uint8_t>(p[1])} << 8 | static_cast<uint8_t>(p[0]);
}

uint32_t HashIncremental(const char* data, int len, uint32_t hash) {
    // Empty input or null data returns 0, whatever the incoming hash.
    if (len <= 0 || !data) return 0;
    // Bytes past the last whole group of four are handled after the loop. For example, 10 bytes
    // run the loop twice and leave rem 2.
    int rem = len & 3;
    for (len >>= 2; len > 0; --len) {
        hash += Get16(data);
        // Each 4-byte group mixes its two little-endian halves into the running hash.
        uint32_t tmp = (Get16(data + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        data += 4;
        hash += hash >> 11;
    }
    // The tail bytes are plain (signed) chars in the reference: bytes above
    // 0x7F are sign-extended there, and the hash must match.
    switch (rem) {
        case 3:
            hash += Get16(data);
            hash ^= hash << 16;
            // A tail byte of 0x80 is read as -128 and contributes 0xFE000000 here, rather than
            // 0x02000000.
            hash ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[2])) *
                                          (1 << 18));
            hash += hash >> 11;
            break;
        case 2:
            hash += Get16(data);
            hash ^= hash << 11;
            hash += hash >> 17;
            break;
        case 1:
            hash += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*data)));
            hash ^= hash << 10;
            hash += hash >> 1;
            break;
    }
    // The final mixing runs on every call, so a hash carried across several calls differs from one
    // pass over the same bytes.
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}

}  // namespace

void FileHasher::Block(const char* data, size_t n) {
    // The previous block's result seeds the next one, so the value depends on how the data is cut
    // into blocks.
    hash_ = HashIncremental(data, static_cast<int>(n), hash_);
}

uint32_t HashBytes(std::string_view data) {
    FileHasher h(data.size());
    // Feeds blocks of FileHasher::kBlock bytes with a shorter last one. Values match another
    // FileHasher's only when that hasher was fed the same cut.
    for (size_t off = 0; off < data.size(); off += FileHasher::kBlock)
        h.Block(data.data() + off, std::min(FileHasher::kBlock, data.size() - off));
    return h.Value();
}

}  // namespace dkl::rak
