/*
 * Runs a loopback file server that answers a directory download request with every file of its
 * folder the client lacks or holds with a different size or hash. Run owns the peer and loops: it
 * polls, handles acknowledgements and requests, sends a header with the file count and byte total,
 * and queues a Push that the feeding loop drains whole or one acknowledged chunk at a time. Start
 * runs Run on a thread and polls port_ until Run publishes the bound port. Stop sets the flag that
 * Run checks on each pass. The static counter pointers go to whichever instance called Start last.
 */
#include "support/legacy_server.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "update/legacy.h"
#include "update/raknet_peer.h"
#include "util/files.h"

namespace dkl::test {
namespace {

// One file below the served folder: name is the slash-joined relative path narrowed for the wire,
// path the full path to read, size as FileSizeMtime reported it.
struct ServedFile {
    std::string name;
    std::wstring path;
    uint64_t size = 0;
};

// Walks the tree depth first and appends every file whose size can be read. A folder that cannot
// be listed adds nothing. rel is empty at the top, so names carry no leading slash, e.g.
// "Game/a.txt".
void ListFolder(const std::wstring& root, const std::wstring& rel, std::vector<ServedFile>& out) {
    std::vector<DirEntry> entries;
    if (!ListDirEntries(rel.empty() ? root : JoinPath(root, rel), entries)) return;
    for (const auto& e : entries) {
        std::wstring sub = rel.empty() ? e.name : rel + L"/" + e.name;
        if (e.isDir) {
            ListFolder(root, sub, out);
            continue;
        }
        ServedFile f;
        uint64_t mtime;
        f.path = JoinPath(root, sub);
        // mtime is not used here; a file whose size cannot be read is left out of the listing.
        if (!FileSizeMtime(f.path, f.size, mtime)) continue;
        f.name = Narrow(sub);
        out.push_back(std::move(f));
    }
}

// The queued answer to one request. files holds the contents still to send and next indexes the
// current one. offset and awaitingAck drive the chunked path, where each chunk waits for an
// acknowledgement.
struct Push {
    rak::Address to;
    uint16_t setId = 0;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    size_t next = 0;
    uint32_t offset = 0;       // of the next chunk of the current file
    bool awaitingAck = false;  // a chunk is out, unacknowledged
};

}  // namespace

std::atomic<int>* LegacyServer::s_requests = nullptr;
std::atomic<int>* LegacyServer::s_acks = nullptr;

int LegacyServer::Run(const LegacyServerOptions& o, std::atomic<bool>& stop,
                      std::atomic<uint16_t>* portOut) {
    rak::PeerOptions po;
    // In "full" mode the peer gets zero connection slots; otherwise it gets eight.
    po.maxConnections = o.mode == "full" ? 0 : 8;
    po.window = 256;
    rak::Peer peer(po);
    std::string err;
    if (!peer.Start(o.port, true, err)) return 1;
    if (portOut) *portOut = peer.LocalPort();
    std::vector<Push> pushes;
    // Kept for the whole of Run and shared across requests, so a file is hashed again only when
    // its size changes or its stored hash is 0.
    std::map<std::wstring, std::pair<uint64_t, uint32_t>> hashes;  // path -> size, hash
    while (!stop) {
        // Does not wait while pushes are pending, so chunks keep flowing; waits up to 20 when
        // idle.
        peer.Poll(pushes.empty() ? 20 : 0);
        rak::Packet p;
        while (peer.Receive(p)) {
            uint16_t acked;
            // An acknowledgement unblocks every push to that sender with the acknowledged set id.
            if (rak::ParseReferencePushAck(p.data, acked)) {
                for (auto& push : pushes)
                    if (push.to == p.from && push.setId == acked) push.awaitingAck = false;
                if (s_acks) ++*s_acks;
                continue;
            }
            // After acknowledgements, only download requests are handled; any other packet is
            // dropped.
            if (p.data.empty() || static_cast<uint8_t>(p.data[0]) != rak::kIdDdtDownloadRequest)
                continue;
            uint16_t setId;
            std::string subdir, outdir;
            std::vector<rak::FileListEntry> theirs;
            if (!rak::ParseDdtDownloadRequest(p.data, setId, subdir, outdir, theirs)) continue;
            if (s_requests) ++*s_requests;
            // "silent" counts the request but sends nothing, not even the header.
            if (o.mode == "silent") continue;
            std::map<std::string, const rak::FileListEntry*> known;
            // The pointers refer into theirs and are valid only while this request is handled.
            for (const auto& e : theirs) known[e.name] = &e;
            std::vector<ServedFile> mine;
            ListFolder(o.folder, L"", mine);
            Push push;
            push.to = p.from;
            push.setId = setId;
            uint32_t total = 0;
            for (const auto& f : mine) {
                auto& h = hashes[f.path];
                if (h.first != f.size || h.second == 0)
                    h = {f.size, LegacyFileHash(f.path, f.size)};
                auto it = known.find(f.name);
                // The client's copy counts as current only when its data is exactly 4 bytes and
                // its length equals ours. The bytes form a big-endian hash: 12 34 56 78 gives
                // 0x12345678.
                if (it != known.end() && it->second->data.size() == 4 &&
                    it->second->fileLength == f.size) {
                    const std::string& d = it->second->data;
                    uint32_t theirHash = uint32_t(uint8_t(d[0])) << 24 |
                                         uint32_t(uint8_t(d[1])) << 16 |
                                         uint32_t(uint8_t(d[2])) << 8 | uint8_t(d[3]);
                    // Same length and hash: the file is skipped.
                    if (theirHash == h.second) continue;
                }
                std::string content;
                ReadFileAll(f.path, content);
                total += static_cast<uint32_t>(content.size());
                push.files.emplace_back(f.name, std::move(content));
            }
            // "outside" appends seven extra 4-byte entries whose names point out of the folder or
            // carry unusual characters, and adds their bytes to total.
            if (o.mode == "outside") {
                for (const char* bad :
                     {"../escape.txt", "/tmp/dkl-abs.txt", "Game/../../up.txt", "C:/win.txt",
                      "dklauncher.hashes", "a\x01b.txt", "x\r\n2026-01-01 00:00:00.000 forged"}) {
                    push.files.emplace_back(bad, "evil");
                    total += 4;
                }
            }
            // "larger" announces one byte fewer than it sends: 100 bytes sent are announced as 99.
            // An empty set stays at 0, so the unsigned total cannot wrap.
            if (o.mode == "larger" && total > 0) total -= 1;
            rak::TransferHeader th;
            th.setId = setId;
            // The header is sent even when nothing differs. In that case anything is false and no
            // push is queued.
            th.anything = !push.files.empty();
            th.fileCount = static_cast<uint32_t>(push.files.size());
            th.totalLength = total;
            peer.Send(p.from, rak::FileListHeader(th), rak::kReliableOrdered, 0);
            if (!push.files.empty()) pushes.push_back(std::move(push));
        }
        // Feed files while the connection's backlog is small.
        for (auto it = pushes.begin(); it != pushes.end();) {
            // A push advances only while it has files left, no chunk awaits an acknowledgement,
            // and the backlog to that address is under 8 << 20 = 8,388,608 bytes.
            while (it->next < it->files.size() && !it->awaitingAck &&
                   peer.Backlog(it->to) < (8u << 20)) {
                auto& [name, content] = it->files[it->next];
                rak::TransferFile tf;
                tf.setId = it->setId;
                tf.name = name;
                tf.index = static_cast<uint32_t>(it->next);
                tf.length = static_cast<uint32_t>(content.size());
                bool last = it->next + 1 == it->files.size();
                // A file goes whole when chunking is off, or when it is untouched, fits one chunk
                // and is not the last of the set. With chunk 1000, a 500-byte middle file goes
                // whole, but a 500-byte last file goes as one reference push with done set.
                if (o.chunk == 0 || (it->offset == 0 && content.size() <= o.chunk && !last)) {
                    std::string msg = rak::FileListFileHead(tf) + content;
                    // The content is freed once it is sent, so memory shrinks as the push drains.
                    content.clear();
                    content.shrink_to_fit();
                    peer.Send(it->to, msg, rak::kReliableOrdered, 0);
                    ++it->next;
                    continue;
                }
                rak::ReferencePush rp;
                rp.file = tf;
                rp.offset = it->offset;
                // The chunk is the smaller of chunk and what remains. A 2500-byte file with chunk
                // 1000 goes as 1000, 1000 and 500, and the third has done set.
                rp.chunkLength = std::min<uint32_t>(o.chunk, tf.length - it->offset);
                rp.done = rp.offset + rp.chunkLength == tf.length;
                std::string msg =
                    rak::FileListReferencePushHead(rp) + content.substr(rp.offset, rp.chunkLength);
                peer.Send(it->to, msg, rak::kReliableOrdered, 0);
                // No more chunks of this push go out until the client acknowledges this one.
                it->awaitingAck = true;
                it->offset += rp.chunkLength;
                if (rp.done) {
                    content.clear();
                    content.shrink_to_fit();
                    it->offset = 0;
                    ++it->next;
                }
            }
            // A push is dropped only after its last file is out and its last chunk acknowledged.
            // erase returns the next iterator, so the walk continues.
            it =
                it->next >= it->files.size() && !it->awaitingAck ? pushes.erase(it) : std::next(it);
        }
    }
    peer.Shutdown(200);
    return 0;
}

bool LegacyServer::Start() {
    // The static pointers are redirected to this instance's counters before the thread starts
    // counting.
    s_requests = &requests_;
    s_acks = &acks_;
    std::atomic<uint16_t>* port = &port_;
    thread_ = std::thread([this, port] { Run(options_, stop_, port); });
    // Waits up to 2000 × 5 ms = 10 s. If peer.Start fails, Run returns without setting the port
    // and Start returns false.
    for (int i = 0; i < 2000 && port_ == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return port_ != 0;
}

void LegacyServer::Stop() {
    // Run sees the flag only between passes, so join waits for the current poll to end.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace dkl::test
