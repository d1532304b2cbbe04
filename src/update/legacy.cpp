/*
 * Runs the legacy update for one game copy. DdtUpdate lists the copy's files and gives each its
 * content hash, reusing the hash cache when size and modification time still match. It then
 * rewrites the cache and hands the list to Transfer. Transfer connects a rak::Peer to the server
 * and sends the list once the connection is accepted. It then feeds received packets to a Receiver
 * until the set is done, an error is set, a time limit passes or cancel is raised. The Receiver
 * writes each pushed file to a partial file beside its target and then moves it over the target.
 * The launcher file list and the time-outs are module-wide state, each behind its own mutex.
 */
#include "update/legacy.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "update/raknet_peer.h"
#include "update/xz_io.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/tick.h"

namespace dkl {
namespace {

// Excluded from the listing only at the copy's top level. SuspiciousName refuses it as a first
// path segment, so a server cannot overwrite it.
constexpr const char* kCacheName = "dklauncher.hashes";
// Partial files are skipped when listing and refused as server names, so an unfinished download is
// never hashed or reported to the server as a regular file.
constexpr const char* kPartSuffix = ".dkpart";
// Passed to peer.Connect together with kConnectIntervalMs as the attempt count and spacing.
constexpr int kConnectAttempts = 12;
constexpr uint32_t kConnectIntervalMs = 500;
// How long the peer gets to shut down after a transfer, whether it succeeded or failed.
constexpr uint32_t kShutdownMs = 300;
// Memory of split messages until the server's announcement is through (it
// may be held up by a lost datagram while later parts arrive), and at most
// whatever it announces.
constexpr size_t kInitialSplitBound = size_t{64} << 20;
// OnHeader never raises the split-message limit above this, whatever total the server announces.
constexpr size_t kMaxSplitBound = size_t{1} << 30;

// OnKeepList reads this list while a transfer runs, and DdtSetLauncherFiles may replace it at the
// same time, hence the mutex.
std::mutex g_launcherFilesMu;
std::vector<std::string> g_launcherFiles;
std::mutex g_timeoutsMu;
// Copied once, under the mutex, at the start of each Transfer. Later changes do not reach a
// transfer that is already running.
DdtTimeouts g_timeouts;

// One local file. Its hash stays 0 until DdtUpdate fills it, and mtime is whatever FileSizeMtime
// reports.
struct CopyFile {
    std::string path;  // relative, '/'-separated
    uint64_t size = 0;
    uint64_t mtime = 0;
    uint32_t hash = 0;
};

// ASCII case-insensitive. A suffix longer than s gives false before any substring is taken.
bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           EqualsNoCaseAscii(s.substr(s.size() - suffix.size()), suffix);
}

// The copy's files, without the hash cache at the top and partial files.
void ListCopy(const std::wstring& root, const std::wstring& rel, std::vector<CopyFile>& out) {
    std::vector<DirEntry> entries;
    // A folder that cannot be listed adds nothing and raises no error. Recursion builds
    // '/'-separated relative paths through rel.
    if (!ListDirEntries(rel.empty() ? root : JoinPath(root, rel), entries)) return;
    for (const auto& e : entries) {
        std::wstring sub = rel.empty() ? e.name : rel + L"/" + e.name;
        std::string name = Narrow(e.name);
        if (e.isDir) {
            ListCopy(root, sub, out);
            continue;
        }
        // Only the top-level cache file is skipped; a file with that name in a subfolder is listed
        // and hashed like any other.
        if (rel.empty() && EqualsNoCaseAscii(name, kCacheName)) continue;
        if (EndsWithNoCase(name, kPartSuffix)) continue;
        CopyFile f;
        // A file whose size or modification time cannot be read is left out of the list
        // altogether.
        if (!FileSizeMtime(JoinPath(root, sub), f.size, f.mtime)) continue;
        f.path = Narrow(sub);
        out.push_back(std::move(f));
    }
}

// Lines have the form size|mtime|hash|path. Malformed lines are skipped, and a later line for the
// same path replaces an earlier one. A missing cache file yields an empty table, which makes
// DdtUpdate hash every file.
std::map<std::string, CopyFile> ReadCache(const std::wstring& path) {
    std::map<std::string, CopyFile> table;
    std::string text;
    if (!ReadFileAll(path, text)) return table;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        unsigned long long size, mtime;
        unsigned hash;
        // Paths are read up to 1023 characters. A longer one is cut, so its entry never matches a
        // listed path and that file is simply hashed again.
        char name[1024];
        if (std::sscanf(line.c_str(), "%llu|%llu|%u|%1023[^\n]", &size, &mtime, &hash, name) != 4)
            continue;
        CopyFile f{name, size, mtime, hash};
        table[f.path] = f;
    }
    return table;
}

void WriteCache(const std::wstring& path, const std::vector<CopyFile>& files) {
    std::string text;
    char head[80];
    for (const auto& f : files) {
        std::snprintf(head, sizeof head, "%llu|%llu|%u|", static_cast<unsigned long long>(f.size),
                      static_cast<unsigned long long>(f.mtime), f.hash);
        text += head;
        text += f.path;
        text += '\n';
    }
    WriteFileAtomic(path, text);
}

// Whole-path ASCII case-insensitive match against the fixed player settings files, then against
// the launcher's list while its mutex is held.
bool OnKeepList(const std::string& name) {
    static const char* const kPlayerFiles[] = {"Game/autoexec.cfg", "Game/ClientGameSettings.xml",
                                               "Game/keys.cfg"};
    for (const char* f : kPlayerFiles)
        if (EqualsNoCaseAscii(name, f)) return true;
    std::lock_guard lk(g_launcherFilesMu);
    for (const auto& f : g_launcherFiles)
        if (EqualsNoCaseAscii(name, f)) return true;
    return false;
}

// Names a server may not write: anything that could leave the copy, and the
// launcher's own bookkeeping files.
bool SuspiciousName(const std::string& name) {
    // Any ".." anywhere is refused, even inside a segment name, along with a leading '/' and any
    // ':'.
    if (name.empty() || name.find("..") != std::string::npos || name[0] == '/' ||
        name.find(':') != std::string::npos)
        return true;
    // Control characters and DEL are refused.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    // With no '/', find gives npos and substr takes the whole name as the first segment.
    size_t slash = name.find('/');
    std::string first = name.substr(0, slash);
    if (first == "." || name.find("//") != std::string::npos || name.back() == '/' ||
        name.find("/./") != std::string::npos)
        return true;
    // Compared with the first segment only, so a reserved name is refused both as a file and as a
    // folder holding the server's files.
    static const char* const kReservedTop[] = {kCacheName, "dklauncher.fastidx",
                                               "dklauncher.fastver", ".dkupd"};
    for (const char* r : kReservedTop)
        if (EqualsNoCaseAscii(first, r)) return true;
    // The launcher's partial and temporary suffixes are refused at any depth.
    static const char* const kReservedSuffix[] = {kPartSuffix, ".dknew", ".dkold", ".tmp"};
    for (const char* s : kReservedSuffix)
        if (EndsWithNoCase(name, s)) return true;
    return false;
}

// Receives the pushed set and writes its files into the copy. Small files
// come whole; larger ones (and at least the last of a set) come as chunks,
// each acknowledged before the sender reads the next, and go straight to
// the partial file.
class Receiver {
  public:
    // Keeps references to progress and peer, so both must outlive the Receiver. The limits are
    // copied.
    Receiver(const std::wstring& root, const ProgressFn& progress, rak::Peer& peer,
             const DdtTimeouts& limits)
        : root_(root), progress_(progress), peer_(peer), limits_(limits) {}
    // A file still arriving in chunks is abandoned and its partial file removed.
    ~Receiver() { Abandon(chunked_); }

    // Set when the header says there is nothing to send, announces zero files, or once every
    // announced file has finished.
    bool done = false;
    // Holds the first failure; most setters leave an existing message in place, but Busy
    // overwrites it.
    std::string error;
    uint32_t written = 0;
    uint32_t kept = 0;
    // Tick of the last counted activity. Overdue measures the silence from here.
    uint32_t lastActivity = 0;
    uint16_t setId = 0;
    // Set by Transfer when the connection is accepted. Until then Handle matches no sender, so
    // every packet goes to Transfer's own switch.
    rak::Address server;

    // A message of the transfer; false when it is not one.
    bool Handle(const rak::Packet& p, uint32_t now) {
        // Returning false lets Transfer handle connection events itself.
        if (p.data.empty() || !(p.from == server)) return false;
        switch (static_cast<uint8_t>(p.data[0])) {
            case rak::kIdFileListTransferHeader:
                OnHeader(p.data, now);
                return true;
            case rak::kIdFileListTransferFile:
                OnFile(p.data, now);
                return true;
            case rak::kIdFileListReferencePush:
                OnChunk(p.data, now);
                return true;
            case rak::kIdDownloadProgress:
                OnProgress(p.data, now);
                return true;
            default:
                return false;
        }
    }

    // The request went out: the silence limit runs from now.
    void Requested(uint32_t now) { lastActivity = now; }

    // The error when the server has been too slow by now, else empty.
    std::string Overdue(uint32_t now) const {
        // Unsigned subtraction stays correct when the tick counter wraps. Example: lastActivity
        // 0xFFFFFF00 and now 0x100 give 0x200 ms.
        if (now - lastActivity > limits_.idleMs)
            return "сервер обновлений перестал присылать данные";
        // The whole-set limit only starts counting once the header has arrived.
        if (gotHeader_ && now - headerAt_ > totalLimitMs_)
            return "сервер обновлений передаёт файлы слишком медленно";
        return "";
    }

  private:
    // kWrite streams content to the partial file. kKeep drops the content but counts the file as
    // kept. kSkip drops it silently: a suspicious name, or a file already finished or abandoned.
    enum class Mode { kWrite, kSkip, kKeep };
    // Where a file's content goes while it arrives.
    struct Target {
        bool active = false;
        uint32_t index = 0;
        // The file's announced length. Later chunks must repeat it exactly.
        uint32_t length = 0;
        // Bytes written so far. The next chunk's offset must equal this.
        uint64_t got = 0;
        std::string name;
        Mode mode = Mode::kSkip;
        std::wstring local, part;
        std::FILE* out = nullptr;
    };

    void OnHeader(const std::string& msg, uint32_t now) {
        rak::TransferHeader h;
        // Only the first header for the requested set is taken; repeats and other set ids are
        // ignored.
        if (!rak::ParseFileListHeader(msg, h) || h.setId != setId || gotHeader_) return;
        lastActivity = now;
        gotHeader_ = true;
        headerAt_ = now;
        if (!h.anything) {
            done = true;
            return;
        }
        setCount_ = h.fileCount;
        setTotal_ = h.totalLength;
        // However slow the line, the set has to come at a least rate.
        uint64_t byRate = limits_.minRate ? uint64_t{setTotal_} * 1000 / limits_.minRate : 0;
        // Capped at UINT32_MAX/2 so the result fits the 32-bit elapsed-time comparison in Overdue.
        totalLimitMs_ = static_cast<uint32_t>(
            std::min<uint64_t>(std::max<uint64_t>(limits_.minTotalMs, byRate), UINT32_MAX / 2));
        if (setCount_ == 0) done = true;
        // Split messages may hold up to what is still to come, plus heads.
        peer_.SetMaxSplitBytes(
            std::min(std::max(kInitialSplitBound, size_t{1 << 20} + setTotal_), kMaxSplitBound));
    }

    // Only new bytes of the set keep the transfer alive, and only enough of
    // them: a server trickling a few bytes now and then is a stalled one.
    void Advance(uint64_t setBytes, uint32_t now, bool fileDone) {
        // mark_ only grows, so a repeated or smaller report adds nothing. Example with minAdvance
        // 64 KiB: marks of 30, 60 and 90 KiB refresh the activity only at the third.
        if (setBytes > mark_) mark_ = setBytes;
        if (fileDone || mark_ - markAtActivity_ >= limits_.minAdvance) {
            lastActivity = now;
            markAtActivity_ = mark_;
        }
    }

    void OnProgress(const std::string& msg, uint32_t now) {
        // Byte 0 is the id. Little-endian 32-bit words sit at offsets 1 and 9, and an embedded
        // message starts at 13. Fourteen bytes are needed so head[0] exists.
        if (msg.size() < 14 || !gotHeader_) return;
        auto word = [&msg](size_t at) {
            uint32_t v = 0;
            for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(msg[at + i]);
            return v;
        };
        // The product of the two words is taken as bytes of the embedded message already received,
        // capped at that message's chunk or file length.
        uint32_t count = word(1), length = word(9);
        std::string_view head = std::string_view(msg).substr(13);
        rak::TransferFile f;
        size_t offset;
        uint64_t soFar = 0, inMessage = 0;
        if (static_cast<uint8_t>(head[0]) == rak::kIdFileListReferencePush) {
            rak::ReferencePush rp;
            if (!rak::ParseFileListReferencePush(head, rp, offset)) return;
            f = rp.file;
            inMessage = rp.chunkLength;
        } else {
            if (!rak::ParseFileListFileHead(head, f, offset)) return;
            inMessage = f.length;
        }
        if (f.setId != setId) return;
        // The announcement check runs only when no chunked file is under way.
        if (!chunked_.active && !CheckAnnounced(f)) return;
        soFar = received_ + std::min<uint64_t>(uint64_t{count} * length, inMessage);
        Advance(soFar, now, false);
        p_.phase = 2;
        p_.totalFiles = setCount_;
        p_.totalBytes = setTotal_;
        // Clamped so the progress bar never passes the announced total.
        p_.doneBytes = std::min<uint64_t>(soFar, setTotal_);
        p_.file = f.name;
        progress_(p_);
    }

    // A file may not be larger than what the set still has to bring.
    bool CheckAnnounced(const rak::TransferFile& f) {
        // received_ never exceeds setTotal_, because every file is checked here before its bytes
        // are counted, so the subtraction does not wrap. Example: total 1000 and received 900
        // refuse a 200-byte file.
        if (f.length > setTotal_ - received_ || f.index >= setCount_) {
            if (error.empty())
                error = "сервер обновлений прислал файл больше объявленного: " + f.name;
            return false;
        }
        return true;
    }

    // Also drops any file arriving in chunks, even when the bad message was a whole file.
    void Corrupted(const std::string& name) {
        if (error.empty()) error = "сервер обновлений прислал повреждённый файл: " + name;
        Abandon(chunked_);
    }

    void OnFile(const std::string& msg, uint32_t now) {
        rak::TransferFile f;
        size_t offset;
        if (!rak::ParseFileListFileHead(msg, f, offset) || f.setId != setId || !gotHeader_) return;
        if (!CheckAnnounced(f)) return;
        // The bytes after the head must equal the announced length exactly.
        if (msg.size() - offset != f.length) {
            Corrupted(f.name);
            return;
        }
        // Counted before the write; a finished file always refreshes the activity time.
        received_ += f.length;
        Advance(received_, now, true);
        Target t;
        // A suspicious name leaves the target in kSkip, so Put writes nothing. Finish then counts
        // the file toward done, but as neither written nor kept.
        Begin(f, t);
        if (!error.empty()) return;
        Put(t, std::string_view(msg).substr(offset));
        Finish(t);
    }

    void OnChunk(const std::string& msg, uint32_t now) {
        rak::ReferencePush rp;
        size_t offset;
        if (!rak::ParseFileListReferencePush(msg, rp, offset) || rp.file.setId != setId ||
            !gotHeader_)
            return;
        const rak::TransferFile& f = rp.file;
        Target& t = chunked_;
        if (!t.active) {
            if (!CheckAnnounced(f)) return;
            if (rp.offset != 0) {
                Corrupted(f.name);
                return;
            }
        } else if (f.index != t.index || f.length != t.length || rp.offset != t.got) {
            Corrupted(f.name);
            return;
        }
        uint64_t chunk = msg.size() - offset;
        // A chunk must be as long as it claims and stay within the file. It must set done exactly
        // when it is the last one. Example: length 300, offset 200 and 100 bytes require done to
        // be set.
        if (chunk != rp.chunkLength || rp.offset + chunk > f.length ||
            rp.done != (rp.offset + chunk == f.length)) {
            Corrupted(f.name);
            return;
        }
        // The partial file is opened only after the first chunk has passed every check.
        if (!t.active) {
            Begin(f, t);
            if (!error.empty()) return;
        }
        received_ += chunk;
        t.got += chunk;
        Advance(received_, now, rp.done);
        Put(t, std::string_view(msg).substr(offset));
        if (!error.empty()) return;
        if (rp.done) {
            Finish(t);
            // Frees the slot for the next chunked file.
            t = Target();
        } else {
            p_.doneBytes = received_;
            progress_(p_);
        }
        // The sender reads the next chunk only once this one is acknowledged.
        if (error.empty()) peer_.Send(server, rak::ReferencePushAck(setId), rak::kReliable, 0);
    }

    // Checks the name and opens the partial file; sets error on failure.
    void Begin(const rak::TransferFile& f, Target& t) {
        t = Target();
        t.active = true;
        t.index = f.index;
        t.length = f.length;
        t.name = f.name;
        // Backslashes become '/', so SuspiciousName and the keep list see one separator.
        for (char& c : t.name)
            if (c == '\\') c = '/';
        p_.phase = 2;
        p_.totalFiles = setCount_;
        p_.totalBytes = setTotal_;
        p_.doneBytes = received_;
        p_.file = t.name;
        // Skipped and logged, not failed: the rest of the set still arrives.
        if (SuspiciousName(t.name)) {
            Log("update: пропущен подозрительный путь %s", EscapeForLog(t.name).c_str());
            return;
        }
        t.local = ToWinPath(root_, t.name);
        // A keep-list file is protected only once it exists. A missing one is downloaded.
        if (OnKeepList(t.name) && PathExists(t.local)) {
            t.mode = Mode::kKeep;
            return;
        }
        if (!EnsureParentDirs(t.local)) {
            error = "не удалось создать папку для " + t.name;
            t = Target();
            return;
        }
        t.part = t.local + L".dkpart";
        // Opening with "wb" truncates any partial file left from an earlier attempt.
        t.out = UpdOpenFile(t.part, "wb");
        if (!t.out) {
            error = "не удалось записать " + t.name;
            t = Target();
            return;
        }
        t.mode = Mode::kWrite;
    }

    void Put(Target& t, std::string_view content) {
        if (t.mode != Mode::kWrite || content.empty()) return;
        // A short write abandons the file and sets the busy error, which stops the transfer.
        if (std::fwrite(content.data(), 1, content.size(), t.out) != content.size())
            Busy(t, LegacyLastError());
    }

    // The whole file is in: move it over the local file, or count it kept.
    void Finish(Target& t) {
        // filesReceived_ counts every finished file, skipped and kept ones included, and reaching
        // setCount_ ends the transfer.
        p_.doneFiles = t.index + 1;
        p_.doneBytes = received_;
        ++filesReceived_;
        if (filesReceived_ >= setCount_) done = true;
        if (t.mode == Mode::kKeep) {
            ++kept;
            progress_(p_);
            return;
        }
        if (t.mode != Mode::kWrite) return;
        // Flushed to disk before closing. The error code is taken at once, before later calls can
        // change it.
        bool ok = UpdFlushToDisk(t.out);
        ok = std::fclose(t.out) == 0 && ok;
        t.out = nullptr;
        unsigned long code = ok ? 0 : LegacyLastError();
        if (ok && !ReplaceBusyFile(t.part, t.local)) {
            ok = false;
            code = LegacyLastError();
        }
        if (!ok) {
            Busy(t, code);
            return;
        }
        // The partial file has already been moved away, so switching to kSkip keeps a later
        // Abandon from trying to remove it.
        t.mode = Mode::kSkip;
        ++written;
        progress_(p_);
    }

    void Busy(Target& t, unsigned long code) {
        Abandon(t);
        // Overwrites any earlier error message.
        error = "файл занят или недоступен: " + t.name +
                " — закройте игру и повторите (не поможет — перезагрузите компьютер)";
        Log("update: %s (err=%lu)", EscapeForLog(error).c_str(), code);
    }

    // Drops a file that will not be finished, with its partial file.
    void Abandon(Target& t) {
        if (t.out) {
            std::fclose(t.out);
            t.out = nullptr;
        }
        // Only a kWrite target owns a partial file; kept and skipped targets leave the disk
        // untouched.
        if (t.mode == Mode::kWrite) RemoveFile(t.part);
        t.mode = Mode::kSkip;
        t.active = false;
    }

    std::wstring root_;
    const ProgressFn& progress_;
    rak::Peer& peer_;
    DdtTimeouts limits_;
    UpProgress p_;
    bool gotHeader_ = false;
    uint32_t headerAt_ = 0;
    uint32_t totalLimitMs_ = 0;
    uint32_t setCount_ = 0;
    // Announced total of the set; CheckAnnounced and the time limit both rely on it.
    uint32_t setTotal_ = 0;
    // Bytes of the set counted so far, from whole files and chunks alike.
    uint64_t received_ = 0;
    uint64_t mark_ = 0;
    // Value of mark_ when the activity time was last refreshed.
    uint64_t markAtActivity_ = 0;
    uint32_t filesReceived_ = 0;
    Target chunked_;  // the file arriving in chunks, one at a time
};

bool Transfer(const std::wstring& dir, const std::string& host, int port,
              const std::vector<CopyFile>& files, const ProgressFn& progress,
              std::atomic<bool>& cancel, std::string& error, uint32_t& written, uint32_t& kept) {
    DdtTimeouts t;
    {
        std::lock_guard lk(g_timeoutsMu);
        t = g_timeouts;
    }
    // Uses the test clock when one is set, otherwise the system tick.
    auto now = [&t] { return t.now ? t.now() : TickCount(); };

    std::vector<rak::FileListEntry> list;
    list.reserve(files.size());
    for (const auto& f : files) {
        rak::FileListEntry e;
        e.name = f.path;
        // The hash goes into each entry's data as four big-endian bytes.
        e.data = {static_cast<char>(f.hash >> 24), static_cast<char>(f.hash >> 16),
                  static_cast<char>(f.hash >> 8), static_cast<char>(f.hash)};
        // Sizes are cut to 32 bits for the list entry.
        e.fileLength = static_cast<uint32_t>(f.size);
        list.push_back(std::move(e));
    }

    UpProgress p;
    p.phase = 1;
    p.text = "Соединение с сервером обновлений…";
    progress(p);

    rak::PeerOptions options;
    // Split messages are bounded at 64 MiB until the header names the real total.
    options.maxSplitBytes = kInitialSplitBound;
    rak::Peer peer(options);
    // rx is declared after peer, so it is destroyed first and its reference to peer stays valid
    // while it abandons its file.
    Receiver rx(dir, progress, peer, t);
    std::string sockError;
    if (!peer.Start(0, false, sockError)) {
        Log("update: UDP: %s", EscapeForLog(sockError).c_str());
        error = "не удалось открыть сетевой порт";
        return false;
    }
    // The port is range-checked before narrowing. Example: 70000 is refused instead of wrapping to
    // 4464.
    if (port <= 0 || port > 65535 ||
        !peer.Connect(host, static_cast<uint16_t>(port), kConnectAttempts, kConnectIntervalMs)) {
        error = "не удалось начать соединение";
        peer.Shutdown(0);
        return false;
    }
    uint32_t start = now();
    bool requested = false;
    // Each round checks for an end first, in this order: done, error, cancel. Only then does it
    // read packets.
    for (;;) {
        if (rx.done) {
            error = rx.error;
            break;
        }
        if (!rx.error.empty() || !error.empty()) {
            if (!rx.error.empty()) error = rx.error;
            break;
        }
        if (cancel) {
            error = rx.error.empty() ? "Отменено" : rx.error;
            break;
        }
        rak::Packet pk;
        // Drains every pending packet but stops as soon as one of them ends the transfer.
        while (error.empty() && rx.error.empty() && !rx.done && peer.Receive(pk)) {
            if (rx.Handle(pk, now())) continue;
            switch (static_cast<uint8_t>(pk.data[0])) {
                case rak::kIdConnectionRequestAccepted: {
                    // The list is sent only once; a repeated acceptance is ignored.
                    if (requested) break;
                    rx.server = pk.from;
                    // Set 0 is requested, and the Receiver accepts only messages that carry it.
                    rx.setId = 0;
                    peer.Send(pk.from, rak::DdtDownloadRequest(rx.setId, list),
                              rak::kReliableOrdered, 0);
                    rx.Requested(now());
                    requested = true;
                    UpProgress q;
                    q.phase = 1;
                    q.text = "Сервер сравнивает файлы…";
                    progress(q);
                    break;
                }
                case rak::kIdConnectionAttemptFailed:
                    error = "сервер обновлений не отвечает";
                    break;
                case rak::kIdNoFreeIncomingConnections:
                    error = "сервер обновлений занят — попробуйте позже";
                    break;
                case rak::kIdDisconnectionNotification:
                case rak::kIdConnectionLost:
                    // The text depends on whether the peer recorded an error of its own.
                    error = peer.LastError().empty()
                                ? "соединение с сервером обновлений прервано"
                                : "сервер обновлений прислал слишком большое сообщение";
                    break;
                case rak::kIdIncompatibleProtocolVersion:
                    error = "несовместимая версия сервера обновлений";
                    break;
                default:
                    break;
            }
        }
        // continue returns to the top of the loop, where the end checks break out.
        if (rx.done || !rx.error.empty() || !error.empty()) continue;
        uint32_t n = now();
        if (requested) {
            // The silence and total limits apply only after the request. Before it, connectMs is
            // measured from the start.
            error = rx.Overdue(n);
            if (!error.empty()) continue;
        }
        if (!requested && n - start > t.connectMs) {
            error = "сервер обновлений не отвечает";
            continue;
        }
        peer.Poll(5);
    }
    // The counts are passed out even when the transfer failed.
    written = rx.written;
    kept = rx.kept;
    peer.Shutdown(kShutdownMs);
    return error.empty();
}

}  // namespace

void DdtSetLauncherFiles(const std::vector<std::string>& paths) {
    std::lock_guard lk(g_launcherFilesMu);
    // Takes effect for later OnKeepList calls, including those of a transfer already running.
    g_launcherFiles = paths;
}

void SetDdtTimeoutsForTest(const DdtTimeouts& t) {
    std::lock_guard lk(g_timeoutsMu);
    // Only a Transfer that starts after this call sees the new values.
    g_timeouts = t;
}

std::wstring ToWinPath(const std::wstring& root, const std::string& rel) {
    return JoinPath(root, Widen(rel));
}

bool EnsureParentDirs(const std::wstring& path) {
    std::wstring parent = ParentDir(path);
    // A bare name has no parent, so true comes back without creating anything.
    return parent.empty() || EnsureDir(parent);
}

uint32_t LegacyFileHash(const std::wstring& path, uint64_t size) {
    // The unique_ptr closes the file on every return.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(UpdOpenFile(path, "rb"), std::fclose);
    if (!f) return 0;
    UpdAdviseSequential(f.get());
    rak::FileHasher h(size);
    std::string buf(rak::FileHasher::kBlock, '\0');
    uint64_t left = size;
    // Reads exactly size bytes in blocks of kBlock. A short read, such as a file that has shrunk,
    // gives 0. Bytes beyond size are never hashed.
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (std::fread(buf.data(), 1, want, f.get()) != want) return 0;
        h.Block(buf.data(), want);
        left -= want;
    }
    return h.Value();
}

bool DdtUpdate(const std::wstring& dir, const std::string& host, int port,
               const ProgressFn& progress, std::atomic<bool>& cancel, std::string& error) {
    error.clear();
    if (!EnsureDir(dir)) {
        error = "не удалось создать папку игры";
        return false;
    }
    UpProgress p;
    p.phase = 1;
    p.text = "Сверка файлов игры…";
    progress(p);

    std::vector<CopyFile> files;
    // Lists the copy before the old cache is read, so the cache file itself is never hashed.
    ListCopy(dir, L"", files);
    std::wstring cachePath = JoinPath(dir, Widen(kCacheName));
    std::map<std::string, CopyFile> cache = ReadCache(cachePath);
    p.totalFiles = static_cast<uint32_t>(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        if (cancel) {
            error = "Отменено";
            return false;
        }
        CopyFile& f = files[i];
        auto it = cache.find(f.path);
        // The cached hash is reused only when both size and modification time match. A file
        // rewritten at the same size but with a new time is hashed again.
        if (it != cache.end() && it->second.size == f.size && it->second.mtime == f.mtime)
            f.hash = it->second.hash;
        else
            f.hash = LegacyFileHash(ToWinPath(dir, f.path), f.size);
        p.doneFiles = static_cast<uint32_t>(i + 1);
        // Reports on the first file and then every 64th, so hashing many small files does not
        // flood the callback.
        if (i % 64 == 0) {
            p.file = f.path;
            progress(p);
        }
    }
    // Written before the transfer, so it records the files as they were before any of them was
    // replaced.
    WriteCache(cachePath, files);

    uint32_t written = 0, kept = 0;
    bool ok = Transfer(dir, host, port, files, progress, cancel, error, written, kept);
    std::string where = Narrow(dir);
    if (!ok) {
        Log("update: %s — ошибка: %s", where.c_str(), EscapeForLog(error).c_str());
        UpProgress f;
        // The failure reaches the callback as phase 5, carrying the error text.
        f.phase = 5;
        f.text = error;
        progress(f);
        return false;
    }
    Log("update: %s — записано файлов %u, сохранены настройки %u", where.c_str(), written, kept);
    UpProgress done;
    done.text = written == 0 ? "Игра обновлена" : "Обновление завершено";
    // Phases 3 and 4 are sent one after the other with the same text.
    done.phase = 3;
    progress(done);
    done.phase = 4;
    progress(done);
    return true;
}

}  // namespace dkl
