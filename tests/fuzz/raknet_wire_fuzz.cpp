// Decoders of the legacy transfer's wire format: the first byte picks the
// decoder, the rest is what arrived. Seeds come from the encoders.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "update/raknet_bitstream.h"
#include "update/raknet_wire.h"

using namespace dkl;
using namespace dkl::rak;

namespace {

// The tag byte becomes data[0], whose value modulo 6 picks the case. Seed tags 0 to 5 therefore
// map straight to cases 0 to 5.
std::string Tagged(char tag, const std::string& bytes) { return std::string(1, tag) + bytes; }

std::string DataDatagram(uint32_t number, const MessageHeader& h, const std::string& payload) {
    BitWriter w;
    DatagramHeader d;
    d.number = number;
    WriteDatagramHeader(w, d);
    WriteMessage(w, h, payload);
    return w.Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Address a{0x7F000001u, 60010};
    std::vector<FileListEntry> files(2);
    files[0].name = "Game/data.pak";
    files[0].data = std::string("\x01\x02\x03\x04", 4);
    files[0].fileLength = 1234;
    files[1].name = "Client.exe";
    files[1].fileLength = 77;
    TransferHeader th{0, true, 2, 1311};
    TransferFile tf;
    tf.name = "Game/data.pak";
    tf.length = 1234;
    tf.index = 0;
    // Three headers give the seeds different message forms. plain keeps the defaults, ordered is
    // reliable ordered with message 5 and ordering index 2, and split is that same header marked
    // as piece 1 of 3 with split id 9.
    MessageHeader plain;
    MessageHeader ordered;
    ordered.reliability = kReliableOrdered;
    ordered.messageNumber = 5;
    ordered.orderingIndex = 2;
    MessageHeader split = ordered;
    split.splitCount = 3;
    split.splitId = 9;
    split.splitIndex = 1;
    BitWriter ack;
    DatagramHeader ah;
    ah.isAck = true;
    WriteDatagramHeader(ack, ah);
    // The ack holds two ranges, the second covering the single number 7.
    WriteRanges(ack, {{0, 3}, {7, 7}});
    BitWriter addr;
    WriteAddress(addr, a);
    fuzz::WriteSeedsIfAsked({
        {"offline_reply1", Tagged(0, OpenReply1(42, 1492))},
        {"offline_reply2", Tagged(0, OpenReply2(42, a, 1200))},
        {"address", Tagged(1, addr.Bytes())},
        {"datagram_plain", Tagged(2, DataDatagram(0, plain, ConnectedPing(99)))},
        {"datagram_ordered", Tagged(2, DataDatagram(1, ordered, ConnectionRequestAccepted(a, 0, a, 1, 2)))},
        {"datagram_split", Tagged(2, DataDatagram(2, split, std::string(40, 'x')))},
        {"datagram_ack", Tagged(2, ack.Bytes())},
        {"ddt_request", Tagged(3, DdtDownloadRequest(0, files))},
        {"file_header", Tagged(4, FileListHeader(th))},
        {"file_head", Tagged(5, FileListFileHead(tf) + "content")},
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Any first byte picks a case; for example, 8 % 6 = 2 selects the datagram decoder.
    switch (data[0] % 6) {
        case 0: {
            (void)OfflineMessageId(in);
            break;
        }
        case 1: {
            BitReader r(in);
            Address a;
            (void)ReadAddress(r, a);
            break;
        }
        case 2: {
            // A datagram as the connected peer reads it.
            BitReader r(in);
            DatagramHeader h;
            // A header that cannot be read ends the case with nothing more decoded.
            if (!ReadDatagramHeader(r, h)) break;
            // Ack and nak datagrams carry ranges instead of messages. Every bound must fit in
            // 0xFFFFFF (16777215), or the run aborts.
            if (h.isAck || h.isNak) {
                Ranges ranges;
                if (ReadRanges(r, ranges))
                    for (auto [lo, hi] : ranges)
                        if (lo > 0xFFFFFF || hi > 0xFFFFFF) std::abort();
                break;
            }
            // Messages are read until Unread() drops below 32 or ReadMessage fails, so a short
            // leftover tail is not read as a message.
            while (r.Unread() >= 32) {
                MessageHeader mh;
                std::string payload;
                if (!ReadMessage(r, mh, payload)) break;
                // A decoded payload can never be longer than the input it came from.
                if (payload.size() > in.size()) std::abort();
            }
            break;
        }
        case 3: {
            uint16_t setId = 0;
            std::string subdir, outputSubdir;
            std::vector<FileListEntry> files;
            // As with payloads, no file's data may exceed the input's size.
            if (ParseDdtDownloadRequest(in, setId, subdir, outputSubdir, files))
                for (const auto& f : files)
                    if (f.data.size() > in.size()) std::abort();
            break;
        }
        case 4: {
            TransferHeader h;
            (void)ParseFileListHeader(in, h);
            break;
        }
        default: {
            TransferFile f;
            size_t offset = 0;
            // After a successful parse, offset marks where content starts. Past the end of the
            // input, it aborts; in the "file_head" seed it points at "content".
            if (ParseFileListFileHead(in, f, offset) && offset > in.size()) std::abort();
            break;
        }
    }
    return 0;
}
