// The legacy transfer's receiver, whole: a server on loopback accepts the
// launcher's connection and answers its request with the input's messages
// (parts split at "|MSG|", each sent reliably in order), then disconnects.
// Whatever arrives, nothing may be written outside the copy's folder.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "update/legacy.h"
#include "update/raknet_peer.h"
#include "update/raknet_wire.h"
#include "util/files.h"

using namespace dkl;
using namespace dkl::rak;

namespace {

constexpr std::string_view kSep = "|MSG|";

std::wstring g_root, g_copy;

// Runs on its own thread until stop is set. It answers only the first packet whose first byte is
// kIdDdtDownloadRequest: it records the sender and queues every part as a reliable ordered message
// on channel 0. Later packets are skipped because sent is already true.
void Serve(Peer& server, const std::vector<std::string_view>& parts, std::atomic<bool>& stop) {
    bool sent = false, closed = false;
    Address client;
    while (!stop) {
        server.Poll(2);
        Packet p;
        while (server.Receive(p)) {
            if (sent || p.data.empty() || static_cast<uint8_t>(p.data[0]) != kIdDdtDownloadRequest)
                continue;
            client = p.from;
            for (auto part : parts) server.Send(client, part, kReliableOrdered, 0);
            sent = true;
        }
        // The connection closes only once the backlog toward the client is empty, so queued parts
        // are not cut off. It closes only once, thanks to closed.
        if (sent && !closed && server.Backlog(client) == 0) {
            server.Close(client, true);
            closed = true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_root = JoinPath(fuzz::ScratchDir(), L"root");
    g_copy = JoinPath(g_root, L"copy");
    // 5000 ms for connecting and for idle time bound each DdtUpdate call, so a run whose server
    // stays silent still ends.
    DdtTimeouts t;
    t.connectMs = 5000;
    t.idleMs = 5000;
    SetDdtTimeoutsForTest(t);

    TransferHeader th{0, true, 2, 10};
    TransferFile a;
    a.name = "Game/a.txt";
    a.length = 5;
    TransferFile b;
    b.name = "b.cfg";
    b.index = 1;
    b.length = 5;
    std::string sep(kSep);
    // Acts only when DKL_FUZZ_SEEDS is set, and then exits. The "outside" seed names
    // "../escape.txt" to test a path leaving the copy folder.
    fuzz::WriteSeedsIfAsked({
        {"two_files", FileListHeader(th) + sep + FileListFileHead(a) + "hello" + sep +
                          FileListFileHead(b) + "world"},
        {"nothing", FileListHeader(TransferHeader{0, false, 0, 0})},
        {"outside", FileListHeader(TransferHeader{0, true, 1, 4}) + sep + [] {
             TransferFile f;
             f.name = "../escape.txt";
             f.length = 4;
             return FileListFileHead(f) + "evil";
         }()},
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = fuzz::Split(std::string_view(reinterpret_cast<const char*>(data), size), kSep, 32);
    // Each run starts from an emptied scratch folder, so the checks below see only this run's
    // writes.
    fuzz::ClearDir(fuzz::ScratchDir());
    if (!EnsureDir(g_copy)) std::abort();

    PeerOptions options;
    options.maxConnections = 1;
    Peer server(options);
    std::string error;
    if (!server.Start(0, true, error)) std::abort();
    std::atomic<bool> stop{false};
    std::thread serving([&] { Serve(server, parts, stop); });

    // cancel is never set, so DdtUpdate ends through its own time-outs or the server's disconnect.
    // Its result is ignored because only where files land is checked.
    std::atomic<bool> cancel{false};
    (void)DdtUpdate(g_copy, "127.0.0.1", server.LocalPort(), [](const UpProgress&) {}, cancel, error);
    // stop is set only after DdtUpdate returns, so the server keeps polling through the whole
    // transfer. The join must come before server leaves scope, since Serve uses it.
    stop = true;
    serving.join();

    // Scratch may hold only "root", and root only "copy". A file such as root/escape.txt aborts
    // the run. Passing ec makes a missing folder end the loop instead of throwing.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Narrow(fuzz::ScratchDir()), ec))
        if (e.path().filename() != "root") std::abort();
    for (const auto& e : std::filesystem::directory_iterator(Narrow(g_root), ec))
        if (e.path().filename() != "copy") std::abort();
    return 0;
}
