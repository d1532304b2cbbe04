// Golden bytes of the legacy peer's wire structures. The expected bytes were
// worked out by hand (and, for the Huffman codes and hashes, with a separate
// throw-away transcription of the reference algorithms) from the
// reference's documented layouts, not taken from this code's output.
#include <gtest/gtest.h>

#include "update/raknet_bitstream.h"
#include "update/raknet_wire.h"

namespace dkl::rak {
namespace {

// Each char is read as unsigned char, so a byte such as 0xD4 gives 13 and 4, hence "D4", rather
// than a sign-extended value; bytes are joined by single spaces.
std::string Hex(std::string_view s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Every offline message expected below carries these sixteen bytes right after its id byte, or
// after two bytes in the incompatibility answer.
const std::string kMagicHex = "00 FF FF 00 FE FE FE FE FD FD FD FD 12 34 56 78";
// Ports appear high byte first in the expectations, so 60000 shows as EA 60 and 5000 as 13 88.
const Address kServer{0x7F000001, 60000};  // 127.0.0.1:60000
const Address kClient{0x7F000001, 5000};

TEST(RaknetWire, OfflineHandshakeMessages) {
    std::string r1 = OpenRequest1(576);
    EXPECT_EQ(r1.size(), 576u - 28u);  // padded to the probed MTU less UDP/IP
    EXPECT_EQ(Hex(r1.substr(0, 18)), "05 " + kMagicHex + " 06");
    // Everything after the 18-byte head must be zero padding. The head's last byte, 06 here, is
    // the byte the peer test overwrites at index 17 to get the incompatible-protocol answer.
    EXPECT_EQ(r1.find_first_not_of('\0', 18), std::string::npos);

    struct Case {
        const char* what;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"reply 1", OpenReply1(0x0102030405060708ull, 1492),
         "06 " + kMagicHex + " 01 02 03 04 05 06 07 08 00 05 D4"},
        // Address: version 4, inverted address bytes, big-endian port.
        {"request 2", OpenRequest2(kServer, 1492, 0x1122334455667788ull),
         "07 " + kMagicHex + " 04 80 FF FF FE EA 60 05 D4 11 22 33 44 55 66 77 88"},
        {"reply 2", OpenReply2(0x0102030405060708ull, kClient, 1200),
         "08 " + kMagicHex + " 01 02 03 04 05 06 07 08 04 80 FF FF FE 13 88 04 B0 00"},
        {"no free connections", OfflineRefusal(kIdNoFreeIncomingConnections, 1),
         "14 " + kMagicHex + " 00 00 00 00 00 00 00 01"},
        {"incompatible", IncompatibleProtocol(2),
         "19 06 " + kMagicHex + " 00 00 00 00 00 00 00 02"},
        {"connection request", ConnectionRequest(0x0A0B, 0x0102),
         "09 00 00 00 00 00 00 0A 0B 00 00 00 00 00 00 01 02 00"},
        {"ping", ConnectedPing(5), "00 00 00 00 00 00 00 00 05"},
    };
    // Each builder is compared as one whole hex string, so a change in any field's width, order or
    // byte order fails and names the case.
    for (const auto& c : cases) EXPECT_EQ(Hex(c.bytes), c.expected) << c.what;

    // Each is recognised as an offline message; connected datagrams are not.
    EXPECT_EQ(OfflineMessageId(OpenReply1(1, 576)), kIdOpenConnectionReply1);
    EXPECT_EQ(OfflineMessageId(IncompatibleProtocol(1)), kIdIncompatibleProtocolVersion);
    // This input starts with 84, the same first byte as the "data needing B and AS" header below,
    // so a connected datagram yields -1 instead of an offline id.
    EXPECT_EQ(OfflineMessageId(std::string("\x84\x00\x00\x00", 4)), -1);
}

TEST(RaknetWire, ConnectionAcceptedCarriesTenAddresses) {
    // The total is 96 bytes; the 70 are ten addresses of 7 bytes each, the width the slice below
    // takes for one address.
    std::string a = ConnectionRequestAccepted(kClient, 0, kServer, 1, 2);
    // id, client address, index, 10 addresses, two 64-bit times.
    ASSERT_EQ(a.size(), 1u + 7 + 2 + 70 + 16);
    // After id 10 come the client address, two zero index bytes and the first of the ten
    // addresses, which is the same encoding kServer has in the request 2 case.
    EXPECT_EQ(Hex(a.substr(0, 17)), "10 04 80 FF FF FE 13 88 00 00 04 80 FF FF FE EA 60");
    EXPECT_EQ(Hex(a.substr(17, 7)), "04 FF FF FF FF 00 00");  // an unassigned address
}

// Positional initialisers put isAck first, isNak second and the datagram number sixth, as the ack,
// nak and data cases show.
TEST(RaknetWire, DatagramHeadersAndAckRanges) {
    struct Case {
        const char* what;
        DatagramHeader h;
        Ranges ranges;
        std::string expected;
    } cases[] = {
        // valid, not ACK, not NAK, three flags, aligned 24-bit number (LE).
        {"data", DatagramHeader{false, false, false, false, false, 0x010203}, {}, "80 03 02 01"},
        {"data needing B and AS",
         DatagramHeader{false, false, false, false, true, 7},
         {},
         "84 07 00 00"},
        // valid, ACK, no B/AS; count, then per range: min==max byte, min, [max].
        {"ack",
         DatagramHeader{true},
         {{1, 1}, {5, 7}},
         "C0 00 02 01 01 00 00 00 05 00 00 07 00 00"},
        {"nak", DatagramHeader{false, true}, {{3, 3}}, "A0 00 01 01 03 00 00"},
    };
    // Each case is written, compared with its golden bytes and then read back. ACK and NAK cases
    // compare their ranges; data cases compare the number.
    for (const auto& c : cases) {
        BitWriter w;
        WriteDatagramHeader(w, c.h);
        // Ranges follow only an ACK or NAK header; a data header already holds its number in its
        // own four bytes.
        if (c.h.isAck || c.h.isNak) WriteRanges(w, c.ranges);
        EXPECT_EQ(Hex(w.Bytes()), c.expected) << c.what;

        std::string bytes = w.Bytes();
        BitReader r(bytes);
        DatagramHeader back;
        ASSERT_TRUE(ReadDatagramHeader(r, back)) << c.what;
        EXPECT_EQ(back.isAck, c.h.isAck);
        EXPECT_EQ(back.isNak, c.h.isNak);
        if (c.h.isAck || c.h.isNak) {
            Ranges got;
            ASSERT_TRUE(ReadRanges(r, got));
            EXPECT_EQ(got, c.ranges);
        } else {
            EXPECT_EQ(back.number, c.h.number);
        }
    }
    // ToRanges folds consecutive numbers into inclusive runs: 1, 2, 3 become {1,3}, the lone 7
    // becomes {7,7}, and 9, 10 become {9,10}.
    EXPECT_EQ(ToRanges({1, 2, 3, 7, 9, 10}), (Ranges{{1, 3}, {7, 7}, {9, 10}}));
}

TEST(RaknetWire, MessageHeaders) {
    MessageHeader ordered;
    ordered.reliability = kReliableOrdered;
    ordered.messageNumber = 5;
    ordered.orderingIndex = 2;
    MessageHeader split;
    split.reliability = kReliable;
    split.messageNumber = 7;
    split.splitCount = 3;
    split.splitId = 9;
    split.splitIndex = 1;
    // Left at its defaults, this header is the unreliable case. Following the bit-length field
    // noted below, a one-byte payload gives 00 08 and "AB" gives 00 10.
    MessageHeader plain;
    struct Case {
        const char* what;
        MessageHeader h;
        std::string payload;
        std::string expected;
    } cases[] = {
        // 3 bits reliability, split bit; bit length (BE); numbers LE24.
        {"reliable ordered", ordered, "AB", "60 00 10 05 00 00 02 00 00 00 41 42"},
        {"reliable split", split, "Z", "50 00 08 07 00 00 00 00 00 03 00 09 00 00 00 01 5A"},
        {"unreliable", plain, "Q", "00 00 08 51"},
    };
    for (const auto& c : cases) {
        BitWriter w;
        WriteMessage(w, c.h, c.payload);
        EXPECT_EQ(Hex(w.Bytes()), c.expected) << c.what;
        // The writer's byte count must equal MessageHeaderBytes plus the payload size, so the size
        // helper agrees with the real encoding for ordered, split and plain headers.
        EXPECT_EQ(static_cast<int>(w.ByteCount()),
                  MessageHeaderBytes(c.h) + static_cast<int>(c.payload.size()));
        std::string bytes = w.Bytes();
        BitReader r(bytes);
        MessageHeader back;
        std::string payload;
        ASSERT_TRUE(ReadMessage(r, back, payload)) << c.what;
        EXPECT_EQ(payload, c.payload);
        // On the way back only the message number, ordering index, split index and payload are
        // compared. Reliability and split count are covered only by the golden bytes.
        EXPECT_EQ(back.messageNumber, c.h.messageNumber);
        EXPECT_EQ(back.orderingIndex, c.h.orderingIndex);
        EXPECT_EQ(back.splitIndex, c.h.splitIndex);
    }
    // A split index beyond its count is garbage.
    std::string bad = "\x50\x00\x08\x07\x00\x00\x00\x00\x00\x03\x00\x09\x00\x00\x00\x03\x5A";
    BitReader r(bad);
    MessageHeader h;
    std::string p;
    EXPECT_FALSE(ReadMessage(r, h, p));
}

// A zero, or a value whose only non-zero byte is the top one, is written short: 0 and 0x05000000
// take 8 bits and 0x12000000 takes 12. 5, with its low byte set, costs the full 33.
TEST(RaknetWire, CompressedIntegersDropLowZeroBytes) {
    struct Case {
        uint32_t v;
        size_t bits;
        std::string expected;
    } cases[] = {
        {0, 8, "F0"},
        {5, 33, "00 00 00 02 80"},  // a non-zero low byte: flag and all 4 bytes
        {0x05000000, 8, "F5"},
        {0x12000000, 12, "E1 20"},
    };
    for (const auto& c : cases) {
        BitWriter w;
        w.WriteCompressed(c.v);
        // BitCount reports the bits actually written while Bytes pads the last byte, so 33 bits
        // show as five bytes and 12 bits as two.
        EXPECT_EQ(w.BitCount(), c.bits) << c.v;
        EXPECT_EQ(Hex(w.Bytes()), c.expected) << c.v;
        std::string bytes = w.Bytes();
        BitReader r(bytes);
        uint32_t back = 0;
        ASSERT_TRUE(r.ReadCompressed(back));
        EXPECT_EQ(back, c.v);
    }
}

TEST(RaknetWire, StringCompressor) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", "F0"},
        {"a", "00 00 00 04 32 80"},
        {"Game/x.dat", "00 00 00 20 2B 4D A0 9C A9 BC E6 B5 00"},
    };
    for (const auto& c : cases) {
        BitWriter w;
        EncodeString(w, c.text, 512);
        EXPECT_EQ(Hex(w.Bytes()), c.expected) << c.text;
        std::string bytes = w.Bytes();
        BitReader r(bytes);
        std::string back;
        ASSERT_TRUE(DecodeString(r, back, 512));
        EXPECT_EQ(back, c.text);
    }
    // Every byte value survives, and the limit keeps maxChars - 1 of them.
    std::string all;
    // The round trip covers byte values 1 to 255; the zero byte is not included.
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    BitWriter w;
    EncodeString(w, all, 512);
    std::string bytes = w.Bytes();
    BitReader r(bytes);
    std::string back;
    ASSERT_TRUE(DecodeString(r, back, 512));
    EXPECT_EQ(back, all);
    BitReader r2(bytes);
    // The same bytes decoded with maxChars 11 still succeed but yield only the first 10
    // characters, so an over-long string is cut rather than refused.
    ASSERT_TRUE(DecodeString(r2, back, 11));
    EXPECT_EQ(back, all.substr(0, 10));
    // A length beyond the data is refused.
    BitReader r3(std::string_view("\x00\x00\xFF\xFF\x80", 5));
    EXPECT_FALSE(DecodeString(r3, back, 512));
}

TEST(RaknetWire, FileListAndTransferMessages) {
    FileListEntry e;
    e.name = "a";
    e.data = "\xDE\xAD\xBE\xEF";
    e.fileLength = 10;
    BitWriter w;
    WriteFileList(w, {e});
    EXPECT_EQ(Hex(w.Bytes()),
              "00 00 00 00 C3 C3 C0 00 00 00 10 CB 00 00 00 02 6F 56 DF 77 80 00 "
              "00 01 40");
    std::string bytes = w.Bytes();
    BitReader r(bytes);
    std::vector<FileListEntry> back;
    ASSERT_TRUE(ReadFileList(r, back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].name, "a");
    EXPECT_EQ(back[0].data, e.data);
    EXPECT_EQ(back[0].fileLength, 10u);

    // The request: id 37, set id, two empty strings, the list.
    EXPECT_EQ(Hex(DdtDownloadRequest(0x0102, {})), "25 01 02 F0 F0 F0");
    uint16_t setId;
    std::string sub, out;
    // A request built with set id 9 and one entry parses back to both, so builder and parser agree
    // beyond the empty case.
    ASSERT_TRUE(ParseDdtDownloadRequest(DdtDownloadRequest(9, {e}), setId, sub, out, back));
    EXPECT_EQ(setId, 9);
    EXPECT_EQ(back.size(), 1u);

    // With the second field true, nine bytes follow the set id 00 07. With it false only one byte
    // follows, so the last two fields are written only when it is set.
    EXPECT_EQ(Hex(FileListHeader(TransferHeader{7, true, 1, 4})),
              "22 00 07 80 00 00 00 40 00 00 00 80");
    EXPECT_EQ(Hex(FileListHeader(TransferHeader{7, false, 0, 0})), "22 00 07 00");

    TransferFile f;
    f.setId = 7;
    f.name = "a";
    f.index = 0x10000000;
    f.length = 0x20000000;
    // id, context (op, three 32-bit words), set id, name, index, length.
    std::string head = FileListFileHead(f);
    // Op and the three context words keep their defaults here, so the context is all zero and only
    // set id, name, index and length vary.
    EXPECT_EQ(Hex(head),
              "23 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07 00 00 00 04 32 F0 87 "
              "10 00");
    TransferFile parsed;
    size_t offset = 0;
    ASSERT_TRUE(ParseFileListFileHead(head + "xyz", parsed, offset));
    // Bytes after the head are not consumed: offset comes back equal to the head's length, where
    // any following data starts.
    EXPECT_EQ(offset, head.size());
    EXPECT_EQ(parsed.name, "a");
    EXPECT_EQ(parsed.index, f.index);
    EXPECT_EQ(parsed.length, f.length);
}

TEST(RaknetWire, ReferencePushAndItsAcknowledgement) {
    ReferencePush p;
    p.file.op = 1;
    p.file.extra1 = 2;
    p.file.extra2 = 3;
    p.file.extra3 = 4;
    p.file.setId = 7;
    p.file.name = "a";
    p.file.index = 0x01000000;
    p.file.length = 0x00020000;
    p.offset = 0x00010000;
    p.chunkLength = 3;
    p.done = true;
    // id 75, context (op, three 32-bit words), set id, name, index, file
    // length, offset, chunk length, the done bit; the chunk after alignment.
    std::string head = FileListReferencePushHead(p);
    // Op and the three context words are non-zero here, so the golden string fixes where each one
    // lands, which the all-zero context of the file head above cannot show.
    EXPECT_EQ(Hex(head),
              "4B 01 00 00 00 02 00 00 00 03 00 00 00 04 00 07 00 00 00 04 32 F8 E0 00 2C 00 "
              "02 00 00 00 03 80");
    ReferencePush back;
    size_t offset = 0;
    ASSERT_TRUE(ParseFileListReferencePush(head + "xyz", back, offset));
    EXPECT_EQ(offset, head.size());
    EXPECT_EQ(back.file.op, 1);
    EXPECT_EQ(back.file.extra3, 4u);
    EXPECT_EQ(back.file.setId, 7);
    EXPECT_EQ(back.file.name, "a");
    EXPECT_EQ(back.file.index, p.file.index);
    EXPECT_EQ(back.file.length, p.file.length);
    EXPECT_EQ(back.offset, p.offset);
    EXPECT_EQ(back.chunkLength, 3u);
    EXPECT_TRUE(back.done);
    // Cut anywhere in the head, it is refused; a whole file message is not one.
    for (size_t n = 0; n + 1 < head.size(); ++n)
        EXPECT_FALSE(ParseFileListReferencePush(head.substr(0, n), back, offset)) << n;
    // A file head starts with id 23 rather than 4B, so the push parser refuses it even though the
    // two share their leading fields.
    EXPECT_FALSE(ParseFileListReferencePush(FileListFileHead(p.file), back, offset));

    // The acknowledgement is id 24 followed by the set id high byte first, so 0x0107 becomes 01
    // 07.
    EXPECT_EQ(Hex(ReferencePushAck(0x0107)), "24 01 07");
    uint16_t setId = 0;
    ASSERT_TRUE(ParseReferencePushAck(ReferencePushAck(9), setId));
    EXPECT_EQ(setId, 9);
    // Two bytes hold only the id and half of the set id, so the parser refuses them.
    EXPECT_FALSE(ParseReferencePushAck("\x24\x01", setId));
}

TEST(RaknetWire, ContentHash) {
    // big holds 300 runs of all 256 byte values, 76800 bytes in all, more than the 65536 of one 64
    // KiB block.
    std::string big;
    for (int i = 0; i < 300; ++i)
        for (int c = 0; c < 256; ++c) big.push_back(static_cast<char>(c));
    struct Case {
        std::string data;
        uint32_t expected;
    } cases[] = {
        {"", 0},
        {"a", 291415938u},
        {"abcd", 3671636187u},
        {"Draskel", 1328532689u},
        {"\xFF\xFE\xFD", 1417302142u},  // tail bytes above 0x7F count as negative
        {"\x80", 4077204420u},
        {big, 4126384689u},  // more than one 64 KiB block
    };
    for (const auto& c : cases) EXPECT_EQ(HashBytes(c.data), c.expected) << c.data.size();
}

}  // namespace
}  // namespace dkl::rak
