#include "update/channel_sync.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "net/crypto.h"
#include "net/http.h"
#include "update/xz.h"
#include "update/xz_io.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/tick.h"

namespace dkl {
namespace {

constexpr int kWorkers = 4;
constexpr int kAttempts = 3;
constexpr uint32_t kReportEveryMs = 100;
constexpr size_t kReplayChunk = 256 * 1024;
// A share of the check that a worker takes at a time: up to 64 files, fewer
// when they are large, so that a few large files still spread over the cores.
constexpr size_t kCheckChunk = 64;
constexpr uint64_t kCheckChunkBytes = 8ull << 20;

const char kCancelled[] = "Отменено";
const char kUpToDate[] = "Игра обновлена";
const char kUpdated[] = "Обновление завершено";

// A SHA-256 in hex held in place: the index of a large game has an entry
// per file, and a heap string each would cost more than the text itself.
class HashText {
  public:
    HashText() = default;
    HashText(std::string_view h) : len_(static_cast<uint8_t>(std::min<size_t>(h.size(), 64))) {
        std::memcpy(text_, h.data(), len_);
    }
    operator std::string_view() const { return {text_, len_}; }
    const char* c_str() const { return text_; }

  private:
    char text_[65] = {};
    uint8_t len_ = 0;
};

struct IdxEntry {
    uint64_t size = 0;
    uint64_t mtime = 0;
    HashText hash;
};
using Index = std::map<std::string, IdxEntry>;

std::wstring IdxPath(const std::wstring& root) {
    return JoinPath(root, L"dklauncher.fastidx");
}

Index LoadIdx(const std::wstring& root) {
    Index idx;
    std::string text;
    if (!ReadFileAll(IdxPath(root), text)) return idx;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        unsigned long long size = 0, mtime = 0;
        char hash[65] = {};
        char path[1024] = {};
        if (std::sscanf(line.c_str(), "%llu|%llu|%64[0-9a-f]|%1023[^\n]", &size, &mtime, hash,
                        path) != 4)
            continue;
        idx[path] = IdxEntry{size, mtime, HashText(hash)};  // a later line wins
    }
    return idx;
}

void SaveIdx(const std::wstring& root, const Index& idx) {
    // Sized first: grown by doubling, the text of a large index would hold
    // up to twice its size, and a copy of it, at once.
    char head[160];
    auto format = [&head](const IdxEntry& e) {
        std::snprintf(head, sizeof head, "%llu|%llu|%s|", static_cast<unsigned long long>(e.size),
                      static_cast<unsigned long long>(e.mtime), e.hash.c_str());
        return std::string_view(head);
    };
    size_t length = 0;
    for (const auto& [path, e] : idx) length += format(e).size() + path.size() + 1;
    std::string text;
    text.reserve(length);
    for (const auto& [path, e] : idx) {
        text += format(e);
        text += path;
        text += '\n';
    }
    WriteFileAtomic(IdxPath(root), text);  // a failed write only costs hashing next time
}

bool IsHex64(std::string_view h) {
    if (h.size() != 64) return false;
    for (char c : h)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The local path of a queued file is worked out again where it is needed:
// kept for every file of a large update, the wide paths would be most of
// the sync's memory.
struct QueueItem {
    const FastFile* file;
    std::wstring part;  // resumable blob bytes in the staging folder; empty: none kept
};

std::wstring LocalPath(const std::wstring& root, const FastFile& f) {
    return JoinPath(root, Widen(f.path));
}

// Blobs this large keep their bytes in the staging folder while they
// arrive, so that a cut-off download continues where it stopped, also after
// a restart. Smaller ones are cheaper to fetch again than to keep.
constexpr uint64_t kKeepPartFrom = 64 * 1024;

uint64_t BlobSize(const FastFile& f) {
    return f.packedSize ? f.packedSize : f.size;
}

// State shared by the download workers and the committer of one sync.
struct Shared {
    const std::vector<QueueItem>* queue = nullptr;
    std::wstring root;
    std::string base;
    std::atomic<bool>* cancel = nullptr;
    const ProgressFn* progress = nullptr;

    std::atomic<size_t> next{0};
    std::atomic<int> written{0};
    std::atomic<uint32_t> filesDone{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> failed{false};
    std::unique_ptr<std::atomic<bool>[]> replaced;

    std::mutex mu;  // guards everything below and every progress call
    std::string error;
    std::atomic<uint32_t> lastReport{0};  // written under mu, read before taking it
    UpProgress rec;

    // Verified new files waiting to be moved into place.
    std::mutex commitMu;
    std::condition_variable commitCv;
    std::vector<size_t> ready;
    bool downloadsOver = false;

    void SetError(const std::string& e) {
        std::lock_guard lk(mu);
        if (error.empty()) error = e;
        failed = true;
    }

    void Report(const std::string& file) {
        // Most calls come too soon after the last report: they skip the lock.
        if (TickCount() - lastReport.load() < kReportEveryMs && filesDone.load() < queue->size())
            return;
        std::lock_guard lk(mu);
        uint32_t done = filesDone.load();
        if (TickCount() - lastReport < kReportEveryMs && done < queue->size()) return;
        lastReport = TickCount();
        rec.doneBytes = bytes.load();
        rec.doneFiles = done;
        rec.file = file;
        (*progress)(rec);
    }

    void Ready(size_t pos) {
        {
            std::lock_guard lk(commitMu);
            ready.push_back(pos);
        }
        commitCv.notify_one();
    }
};

std::string BlobName(const FastFile& f, size_t occurrence) {
    return f.hash.substr(0, 16) + "-" + std::to_string(occurrence) + (f.packedSize ? ".xz" : "") +
           ".part";
}

// A full disk or a denied folder noted by the failed step, as the player's
// text; empty when the failure was something else.
std::string DiskTroubleError() {
    std::wstring folder;
    DiskTrouble t = TakeDiskTrouble(&folder);
    return DiskTroubleText(t, folder);
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Closes f; false when its last writes failed.
bool CloseFile(FilePtr& f) {
    if (!f) return true;
    return std::fclose(f.release()) == 0;
}

// One worker's tools, kept from file to file: the blob arrives, is decoded
// into the new file and hashed in one pass while it downloads.
class Fetcher : public HttpStreamSink, XzOutput {
  public:
    explicit Fetcher(Shared& sh) : sh_(sh) {}

    // Fetches queue item pos into its ".dknew" file; true when its hash
    // matched. diskError gets the player's text of a full disk or a denied
    // folder, which no further attempt can help.
    bool Fetch(size_t pos, std::string& diskError);

  private:
    // One attempt; false when it failed (why: the flags below).
    bool Attempt(int attempt);
    bool Begin(uint64_t from) override;
    bool Data(const char* data, size_t n) override;
    bool Write(const char* data, size_t n) override;
    bool Replay();
    void Uncount() {
        sh_.bytes -= counted_;
        counted_ = 0;
    }
    void Count(uint64_t n) {
        sh_.bytes += n;
        counted_ += n;
    }
    void CloseAll() {
        out_.reset();
        part_.reset();
    }

    Shared& sh_;
    XzStream xz_;
    Sha256Stream sha_;
    std::unique_ptr<char[]> buf_;

    const FastFile* f_ = nullptr;
    const QueueItem* item_ = nullptr;
    std::wstring local_;
    std::wstring dknew_;
    std::string url_;
    uint64_t blobMax_ = 0;
    uint64_t counted_ = 0;   // this file's bytes in the shared count
    uint64_t received_ = 0;  // blob bytes so far, with those replayed from the part
    FilePtr out_;            // the new file, or the part of a plain blob
    FilePtr part_;           // compressed bytes kept for resuming
    bool begun_ = false;
    bool damaged_ = false;   // the blob is no good: start again from nothing
    bool oversize_ = false;  // more than the manifest declares
    bool diskFail_ = false;
};

bool Fetcher::Fetch(size_t pos, std::string& diskError) {
    item_ = &(*sh_.queue)[pos];
    f_ = item_->file;
    local_ = LocalPath(sh_.root, *f_);
    dknew_ = local_ + L".dknew";
    url_ = sh_.base + "/blobs/" + f_->hash.substr(0, 2) + "/" + f_->hash +
           (f_->packedSize ? ".xz" : "");
    // Nothing the manifest did not declare is taken: the blob is at most its
    // packed size, the file at most its size.
    blobMax_ = BlobSize(*f_);
    counted_ = 0;
    if (!item_->part.empty()) {
        uint64_t have = 0, mtime = 0;
        if (FileSizeMtime(item_->part, have, mtime)) counted_ = have;  // counted at the start
    }
    if (!EnsureDir(ParentDir(local_))) {
        Uncount();
        diskError = DiskTroubleError();
        return false;
    }
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (sh_.cancel->load()) break;
        TakeDiskTrouble();
        if (Attempt(attempt)) return true;
        if (diskFail_) {
            diskError = DiskTroubleError();
            if (!diskError.empty()) return false;  // another attempt cannot help
        }
    }
    return false;
}

bool Fetcher::Attempt(int attempt) {
    begun_ = damaged_ = oversize_ = diskFail_ = false;
    received_ = 0;
    uint64_t have = 0;
    if (!item_->part.empty()) {
        uint64_t mtime = 0;
        if (!FileSizeMtime(item_->part, have, mtime) || have > blobMax_) {
            RemoveFile(item_->part);
            have = 0;
        }
        // The shared count follows what is on disk.
        if (have < counted_) {
            sh_.bytes -= counted_ - have;
            counted_ = have;
        }
    }
    HttpResult r = HttpStream(url_, have, *this, *sh_.cancel, 30000);
    bool got = r.status >= 200 && r.status <= 299;
    // A 416 says the part holds the whole blob already.
    if (got && !begun_ && !Begin(have)) got = false;
    // Both files are closed whatever the first one gives.
    const bool outClosed = CloseFile(out_);
    const bool partClosed = CloseFile(part_);
    bool closed = outClosed && partClosed;
    if (got && !closed) {
        UpdNoteWriteError(dknew_);
        diskFail_ = true;
        got = false;
    }
    if (got) {
        bool whole = f_->packedSize ? xz_.Done() : received_ == f_->size;
        bool match = whole && EqualsNoCaseAscii(sha_.FinishHex(), f_->hash);
        if (match && !f_->packedSize && !item_->part.empty() &&
            !RenameReplace(item_->part, dknew_) && !CopyNewFile(item_->part, dknew_))
            match = false;
        if (!item_->part.empty()) RemoveFile(item_->part);
        if (match) return true;
        damaged_ = true;
    }
    RemoveFile(dknew_);
    if (damaged_ && !diskFail_) {
        if (!item_->part.empty()) RemoveFile(item_->part);
        Uncount();
        Log("fast: %s — повреждён при загрузке, повтор", EscapeForLog(f_->path).c_str());
        return false;
    }
    Log("fast: %s — загрузка: %s (HTTP %d), попытка %d", EscapeForLog(f_->path).c_str(),
        EscapeForLog(r.error).c_str(), r.status, attempt);
    // Bytes on disk stay for the next attempt unless the server has no such
    // blob or sent more than it can be.
    if (item_->part.empty() || oversize_ || diskFail_ || (r.status > 399 && r.status != 416)) {
        if (!item_->part.empty()) RemoveFile(item_->part);
        Uncount();
    }
    if (!diskFail_ && !sh_.cancel->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return false;
}

bool Fetcher::Begin(uint64_t from) {
    begun_ = true;
    CloseAll();
    sha_.Reset();
    received_ = 0;
    if (f_->packedSize && !xz_.Start(f_->size)) {
        error = "xz";
        damaged_ = true;
        return false;
    }
    if (from == 0 && counted_ > 0) Uncount();  // the server starts again from byte 0
    const bool plainPart = !f_->packedSize && !item_->part.empty();
    if (!plainPart) {
        out_.reset(UpdOpenFile(dknew_, "wb"));
        if (!out_) {
            error = LastErr("запись файла");
            diskFail_ = true;
            return false;
        }
    }
    if (!item_->part.empty()) {
        if (from > 0 && !Replay()) return false;
        FilePtr& keep = plainPart ? out_ : part_;
        keep.reset(UpdOpenFile(item_->part, from > 0 ? "ab" : "wb"));
    }
    if (!out_ || (f_->packedSize && !item_->part.empty() && !part_)) {
        error = LastErr("запись файла");
        diskFail_ = true;
        return false;
    }
    return true;
}

// The bytes an earlier attempt left in the part go through the decoder and
// the hash again before the new ones.
bool Fetcher::Replay() {
    FilePtr in(UpdOpenFile(item_->part, "rb"));
    if (!in) {
        error = LastErr("чтение");
        return false;
    }
    if (!buf_) buf_.reset(new char[kReplayChunk]);
    size_t n;
    while ((n = std::fread(buf_.get(), 1, kReplayChunk, in.get())) > 0) {
        received_ += n;
        if (f_->packedSize) {
            if (!xz_.Feed(buf_.get(), n, *this)) {
                if (!diskFail_) damaged_ = true;
                error = "повреждён";
                return false;
            }
        } else {
            sha_.Update(buf_.get(), n);
        }
    }
    if (std::ferror(in.get())) {
        error = LastErr("чтение");
        return false;
    }
    return true;
}

bool Fetcher::Data(const char* data, size_t n) {
    if (received_ + n > blobMax_) {
        error = "ответ сервера больше ожидаемого";
        oversize_ = true;
        return false;
    }
    received_ += n;
    if (f_->packedSize) {
        if (part_ && std::fwrite(data, 1, n, part_.get()) != n) {
            UpdNoteWriteError(item_->part);
            error = LastErr("запись файла");
            diskFail_ = true;
            return false;
        }
        if (!xz_.Feed(data, n, *this)) {
            if (!diskFail_) damaged_ = true;
            error = "повреждён";
            return false;
        }
    } else {
        if (std::fwrite(data, 1, n, out_.get()) != n) {
            UpdNoteWriteError(item_->part.empty() ? dknew_ : item_->part);
            error = LastErr("запись файла");
            diskFail_ = true;
            return false;
        }
        sha_.Update(data, n);
    }
    Count(n);
    sh_.Report(f_->path);
    return true;
}

bool Fetcher::Write(const char* data, size_t n) {
    if (std::fwrite(data, 1, n, out_.get()) != n) {
        UpdNoteWriteError(dknew_);
        error = LastErr("запись файла");
        diskFail_ = true;
        return false;
    }
    sha_.Update(data, n);
    return true;
}

void Worker(Shared& sh) {
    const auto& queue = *sh.queue;
    Fetcher fetcher(sh);
    for (;;) {
        if (sh.cancel->load() || sh.failed.load()) return;
        size_t pos = sh.next.fetch_add(1);
        if (pos >= queue.size()) return;
        const FastFile& f = *queue[pos].file;
        std::string diskError;
        // The hash names the blob and its URL: only hex ever gets there. Any
        // other hash can never match a download anyway.
        bool good = IsHex64(f.hash) && fetcher.Fetch(pos, diskError);
        if (!good) {
            if (!diskError.empty())
                Log("fast: %s — %s", EscapeForLog(f.path).c_str(), EscapeForLog(diskError).c_str());
            sh.SetError(sh.cancel->load()    ? std::string(kCancelled)
                        : !diskError.empty() ? diskError
                                             : "не удалось скачать " + f.path);
            return;
        }
        sh.Ready(pos);
    }
}

// Moves verified new files into place in batches while the downloads go on:
// their data is made durable with one sync per batch before the renames, and
// the renames with one more after them, instead of two flushes per file. A
// kill at any moment leaves each file old or new.
void Committer(Shared& sh) {
    const auto& queue = *sh.queue;
    for (;;) {
        std::vector<size_t> batch;
        {
            std::unique_lock lk(sh.commitMu);
            sh.commitCv.wait(lk, [&sh] { return !sh.ready.empty() || sh.downloadsOver; });
            if (sh.ready.empty()) return;
            batch.swap(sh.ready);
        }
        std::vector<std::wstring> files;
        for (size_t pos : batch) files.push_back(LocalPath(sh.root, *queue[pos].file) + L".dknew");
        if (!UpdMakeDurable(files)) {
            // Find the file that would not go to the disk; the others go on.
            std::vector<size_t> good;
            for (size_t pos : batch) {
                std::wstring dknew = LocalPath(sh.root, *queue[pos].file) + L".dknew";
                if (UpdMakeDurable({dknew})) {
                    good.push_back(pos);
                    continue;
                }
                RemoveFile(dknew);
                sh.SetError("не удалось скачать " + queue[pos].file->path);
            }
            batch.swap(good);
        }
        std::set<std::wstring> dirs;
        for (size_t pos : batch) {
            const QueueItem& q = queue[pos];
            const std::wstring local = LocalPath(sh.root, *q.file);
            std::wstring dknew = local + L".dknew";
            UpdSetNewFileMode(dknew, local);
            if (!ReplaceBusyFile(dknew, local, false)) {
                RemoveFile(dknew);
                sh.SetError("файл занят или недоступен: " + q.file->path +
                            " — закройте игру и повторите (не поможет — перезагрузите компьютер)");
                continue;
            }
            dirs.insert(ParentDir(local));
            sh.replaced[pos] = true;
            ++sh.written;
            ++sh.filesDone;
            sh.Report(q.file->path);
        }
        if (!dirs.empty()) UpdMakeDurable({dirs.begin(), dirs.end()});
    }
}

// Names the launcher keeps for itself in a tree it syncs; a manifest can
// never name them.
bool ReservedSegment(std::string_view seg, bool top) {
    auto endsWith = [&seg](std::string_view suffix) {
        return seg.size() >= suffix.size() &&
               EqualsNoCaseAscii(seg.substr(seg.size() - suffix.size()), suffix);
    };
    if (EqualsNoCaseAscii(seg, ".dkupd")) return true;
    if (endsWith(".dknew") || endsWith(".dkold") || endsWith(".dkpart")) return true;
    if (!top) return false;
    for (std::string_view own : {"dklauncher.fastidx", "dklauncher.fastver", "dklauncher.hashes"}) {
        if (EqualsNoCaseAscii(seg, own)) return true;
        if (seg.size() == own.size() + 4 && EqualsNoCaseAscii(seg.substr(0, own.size()), own) &&
            EqualsNoCaseAscii(seg.substr(own.size()), ".tmp"))
            return true;
    }
    return false;
}

// Two entries for one file (in any letter case, as a Windows disk sees it)
// would share one new file and race for it. The first such path, or empty.
std::string DuplicatePath(const FastManifest& m) {
    // Views of the manifest's own paths, compared without letter case: no
    // lowered copy of every path of a large manifest.
    struct NoCaseHash {
        size_t operator()(std::string_view s) const {
            uint64_t h = 14695981039346656037ull;  // FNV-1a
            for (char c : s) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            }
            return static_cast<size_t>(h);
        }
    };
    struct NoCaseEq {
        bool operator()(std::string_view a, std::string_view b) const {
            return EqualsNoCaseAscii(a, b);
        }
    };
    std::unordered_set<std::string_view, NoCaseHash, NoCaseEq> seen;
    seen.reserve(m.files.size());
    for (const auto& f : m.files)
        if (!seen.insert(f.path).second) return f.path;
    return {};
}

bool OnKeepList(const std::vector<std::string>& keep, const std::string& path) {
    for (const auto& k : keep)
        if (EqualsNoCaseAscii(k, path)) return true;
    return false;
}

const wchar_t kPlanName[] = L"plan";

// Staging leftovers no blob of this run will resume: a download that was
// cut off for good, or one of a manifest since replaced. Their space comes
// back.
void SweepStaging(const std::wstring& staging, const std::vector<QueueItem>& queue) {
    std::vector<DirEntry> entries;
    if (!ListDirEntries(staging, entries)) return;
    std::map<std::wstring, bool> wanted;
    wanted[kPlanName] = true;
    for (const auto& q : queue)
        if (!q.part.empty()) wanted[q.part.substr(staging.size() + 1)] = true;
    for (const auto& e : entries) {
        if (wanted.count(e.name)) continue;
        Log("fast: удалён старый файл загрузки %s", Narrow(e.name).c_str());
        RemoveTree(JoinPath(staging, e.name));
    }
}

// What the manifest asks for, in short: a plan in the staging folder is
// taken up again only by a sync of the same manifest.
std::string ManifestPrint(const FastManifest& m) {
    Sha256Stream h;
    std::string head = m.channel + "\n" + std::to_string(m.version) + "\n";
    h.Update(head.data(), head.size());
    for (const auto& f : m.files) {
        h.Update(f.path.data(), f.path.size() + 1);  // with its terminating zero
        h.Update(f.hash.data(), f.hash.size());
    }
    return h.FinishHex();
}

// The byte total of an update that was interrupted stays its total when the
// update is taken up again, with the files finished before counted as done,
// so that the progress goes on from where it stood. Returns the bytes done
// before; total becomes the update's whole total.
uint64_t TakeUpPlan(const std::wstring& staging, const std::string& print, uint64_t remaining,
                    uint64_t& total) {
    std::wstring path = JoinPath(staging, kPlanName);
    std::string text;
    char had[65] = {};
    unsigned long long planned = 0;
    if (ReadFileAll(path, text, kSmallFileCap) &&
        std::sscanf(text.c_str(), "%64[0-9a-f] %llu", had, &planned) == 2 && print == had &&
        planned >= remaining) {
        total = planned;
        return planned - remaining;
    }
    total = remaining;
    WriteFileAtomic(path, print + " " + std::to_string(remaining) + "\n");
    return 0;
}

// Result of checking one manifest file; kept small, a manifest may list
// hundreds of thousands. The hash is held in place, so the checking threads
// leave no per-file strings in their own heaps.
struct Checked {
    enum State : uint8_t { Suspicious, Current, Wanted } state = Suspicious;
    bool hashed = false;  // hash computed now: the index learns it
    uint64_t size = 0, mtime = 0;
    HashText hash;  // only when hashed
};

// Checks manifest files [from, to): metadata, the index, and a hash where
// the index cannot vouch for the file. Reads idx only.
void CheckRange(const FastManifest& m, const Index& idx, const std::wstring& root,
                const std::vector<std::string>& keep, TreeHasher& hasher, size_t from, size_t to,
                std::vector<Checked>& out) {
    for (size_t i = from; i < to; ++i) {
        const FastFile& f = m.files[i];
        Checked& c = out[i];
        if (!FastPathOk(f.path)) continue;
        bool want;
        const bool kept = OnKeepList(keep, f.path);
        auto known = kept ? idx.end() : idx.find(f.path);
        if (!kept && known == idx.end()) {
            // Nothing vouches for the file: it is hashed if its size is right,
            // looked at and read through one open.
            FileDigest d = hasher.Sha256OfFileSized(f.path, f.size);
            c.size = d.size;
            c.mtime = d.mtime;
            if (!d.found || d.size != f.size) {
                want = true;
            } else {
                c.hash = HashText(d.hex);
                c.hashed = true;
                want = !EqualsNoCaseAscii(c.hash, f.hash);
            }
            c.state = want ? Checked::Wanted : Checked::Current;
            continue;
        }
        const std::wstring local = JoinPath(root, Widen(f.path));
        bool exists = FileSizeMtime(local, c.size, c.mtime);
        if (kept) {
            want = !exists;
        } else if (!exists || c.size != f.size) {
            want = true;
        } else {
            auto it = known;
            if (it->second.size == c.size && it->second.mtime == c.mtime) {
                want = !EqualsNoCaseAscii(it->second.hash, f.hash);
            } else {
                c.hash = HashText(Sha256HexOfFile(local));
                c.hashed = true;
                want = !EqualsNoCaseAscii(c.hash, f.hash);
            }
        }
        c.state = want ? Checked::Wanted : Checked::Current;
    }
}

}  // namespace

bool FastPathOk(std::string_view p) {
    if (p.empty() || p.size() > 512 || p[0] == '/') return false;
    if (p.find(':') != std::string_view::npos || p.find('\\') != std::string_view::npos)
        return false;
    size_t start = 0;
    for (;;) {
        size_t slash = p.find('/', start);
        std::string_view seg = p.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        for (char c : seg)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
        if (ReservedSegment(seg, start == 0)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool FastSync(const std::wstring& root, const std::string& base, const FastManifest& manifest,
              const std::vector<std::string>& keep, const ProgressFn& progress,
              std::atomic<bool>& cancel, std::string& error, int* written) {
    if (written) *written = 0;
    UpProgress rec;
    rec.phase = 1;
    rec.text = "Сверка файлов игры…";
    rec.totalFiles = static_cast<uint32_t>(manifest.files.size());
    progress(rec);
    if (std::string dup = DuplicatePath(manifest); !dup.empty()) {
        error = "манифест повреждён: файл " + dup + " указан дважды";
        Log("fast: %s", EscapeForLog(error).c_str());
        return false;
    }
    if (!EnsureDir(root)) {
        error = "не удалось создать папку";
        return false;
    }

    Index idx = LoadIdx(root);
    // Reading and hashing go on every core; the index is only read meanwhile.
    const size_t n = manifest.files.size();
    std::vector<Checked> checked(n);
    std::vector<size_t> chunkEnds;
    uint64_t bytes = 0;
    for (size_t i = 0, files = 0; i < n; ++i) {
        bytes += manifest.files[i].size;
        if (++files == kCheckChunk || bytes >= kCheckChunkBytes || i + 1 == n) {
            chunkEnds.push_back(i + 1);
            files = 0;
            bytes = 0;
        }
    }
    std::atomic<size_t> nextChunk{0};
    std::atomic<size_t> filesDone{0};
    // Checks the next chunk; the index of its first file, or n when none is left.
    auto checkNext = [&](TreeHasher& hasher) -> size_t {
        const size_t c = nextChunk.fetch_add(1);
        if (c >= chunkEnds.size()) return n;
        const size_t from = c == 0 ? 0 : chunkEnds[c - 1], to = chunkEnds[c];
        CheckRange(manifest, idx, root, keep, hasher, from, to, checked);
        filesDone += to - from;
        return from;
    };
    auto checker = [&] {
        TreeHasher hasher(root);
        while (!cancel.load() && checkNext(hasher) < n) {
        }
    };
    unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < cores && t < chunkEnds.size(); ++t) helpers.emplace_back(checker);
    // This thread checks too, and reports how far the check has come.
    uint32_t lastCheckReport = TickCount();
    TreeHasher hasher(root);
    while (!cancel.load()) {
        const size_t from = checkNext(hasher);
        if (from >= n) break;
        if (TicksSince(lastCheckReport) >= kReportEveryMs) {
            lastCheckReport = TickCount();
            rec.doneFiles = static_cast<uint32_t>(filesDone.load());
            rec.file = manifest.files[from].path;
            progress(rec);
        }
    }
    for (auto& t : helpers) t.join();
    if (cancel.load()) {
        error = kCancelled;
        return false;
    }

    bool idxChanged = false;
    std::vector<QueueItem> queue;
    queue.reserve(
        static_cast<size_t>(std::count_if(checked.begin(), checked.end(), [](const Checked& c) {
            return c.state == Checked::Wanted;
        })));
    rec.doneFiles = 0;
    rec.file.clear();
    for (size_t i = 0; i < n; ++i) {
        const FastFile& f = manifest.files[i];
        Checked& c = checked[i];
        if (c.state == Checked::Suspicious) {
            Log("fast: пропущен подозрительный путь %s", EscapeForLog(f.path).c_str());
            continue;
        }
        if (c.hashed) {
            // A published manifest lists its files in byte order, so in a
            // check without an index each entry goes at the end: the hint
            // spares the search (a wrong hint only costs the search).
            IdxEntry& e = idx.try_emplace(idx.end(), f.path)->second;
            if (e.size != c.size || e.mtime != c.mtime ||
                std::string_view(e.hash) != std::string_view(c.hash)) {
                e = IdxEntry{c.size, c.mtime, c.hash};
                idxChanged = true;
            }
        }
        if (c.state != Checked::Wanted) continue;
        // A new file left by a sync that was cut off is never used.
        RemoveFile(LocalPath(root, f) + L".dknew");
        queue.push_back(QueueItem{&f, {}});
        rec.totalBytes += BlobSize(f);
        rec.doneFiles = static_cast<uint32_t>(i + 1);
    }
    checked = {};
    // An index that says what it said before is not written again.
    if (idxChanged) SaveIdx(root, idx);
    if (queue.empty()) {
        UpProgress done;
        done.phase = 3;
        done.text = kUpToDate;
        progress(done);
        return true;
    }
    rec.file = queue.back().file->path;
    progress(rec);

    Shared sh;
    sh.queue = &queue;
    sh.root = root;
    const std::wstring staging = JoinPath(root, L".dkupd");
    sh.base = base;
    sh.cancel = &cancel;
    sh.progress = &progress;
    sh.replaced = std::make_unique<std::atomic<bool>[]>(queue.size());
    TakeDiskTrouble();
    if (!EnsureDir(staging)) {
        std::wstring folder;
        DiskTrouble t = TakeDiskTrouble(&folder);
        error = t != DiskTrouble::Clear ? DiskTroubleText(t, folder) : "не удалось создать папку";
        return false;
    }
    UpdMarkHidden(staging);
    // Partial blobs are named by their content (the same blob twice in one
    // queue by its occurrence), so they are found again whatever else has
    // finished since.
    std::map<std::string, size_t> seen;
    for (auto& q : queue) {
        const FastFile& f = *q.file;
        if (!IsHex64(f.hash) || BlobSize(f) < kKeepPartFrom) continue;
        q.part = JoinPath(staging, Widen(BlobName(f, seen[f.hash]++)));
    }
    SweepStaging(staging, queue);
    uint64_t onDisk = 0;
    for (const auto& q : queue) {
        uint64_t have = 0, mtime = 0;
        if (q.part.empty() || !FileSizeMtime(q.part, have, mtime)) continue;
        if (have > BlobSize(*q.file))
            RemoveFile(q.part);
        else
            onDisk += have;
    }
    uint64_t total = 0;
    uint64_t doneBefore = TakeUpPlan(staging, ManifestPrint(manifest), rec.totalBytes, total);
    sh.bytes = doneBefore + onDisk;
    sh.rec.phase = 2;
    sh.rec.text = "Загрузка обновления…";
    sh.rec.totalBytes = total;
    sh.rec.totalFiles = static_cast<uint32_t>(queue.size());

    std::thread committer(Committer, std::ref(sh));
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) workers.emplace_back(Worker, std::ref(sh));
    for (auto& t : workers) t.join();
    {
        std::lock_guard lk(sh.commitMu);
        sh.downloadsOver = true;
    }
    sh.commitCv.notify_one();
    committer.join();

    // The plan stays only for an update that can be taken up again.
    bool partsLeft = false;
    for (const auto& q : queue) partsLeft = partsLeft || (!q.part.empty() && PathExists(q.part));
    if (!cancel.load() && (sh.error.empty() || !partsLeft))
        RemoveFile(JoinPath(staging, kPlanName));
    UpdRemoveEmptyDir(staging);

    bool anyReplaced = false;
    for (size_t q = 0; q < queue.size(); ++q) {
        if (!sh.replaced[q]) continue;
        uint64_t size = 0, mtime = 0;
        if (FileSizeMtime(LocalPath(root, *queue[q].file), size, mtime) &&
            size == queue[q].file->size) {
            idx[queue[q].file->path] = IdxEntry{size, mtime, HashText(queue[q].file->hash)};
            anyReplaced = true;
        }
    }
    // The queue's part is done; a large one need not sit beside the index text.
    queue = {};
    if (anyReplaced) SaveIdx(root, idx);
    if (written) *written = sh.written.load();

    if (cancel.load()) {
        error = sh.error.empty() ? std::string(kCancelled) : sh.error;
        return false;
    }
    if (!sh.error.empty()) {
        error = sh.error;
        return false;
    }
    UpProgress done = sh.rec;
    done.phase = 3;
    done.text = kUpdated;
    done.doneBytes = done.totalBytes;
    done.doneFiles = sh.filesDone.load();
    progress(done);
    return true;
}

bool FastUpdate(const std::wstring& copyDir, const std::string& base, const std::string& channel,
                const std::vector<std::string>& extraKeep, const ProgressFn& progress,
                std::atomic<bool>& cancel, std::string& error, bool& unreachable) {
    unreachable = false;
    UpProgress rec;
    rec.phase = 1;
    rec.text = "Проверка обновлений…";
    progress(rec);

    FastManifest m;
    bool rejected = false;
    if (!FastFetchManifest(base, channel, KeyRole::Game, m, error, &rejected)) {
        unreachable = !rejected;
        return false;
    }
    uint64_t accepted = 0;
    if (FastAcceptedVersion(copyDir, channel, accepted) && m.version < accepted) {
        error = "раздача отдала старую версию обновления — отклонено";
        Log("fast: %s версия %llu < принятой %llu", channel.c_str(),
            static_cast<unsigned long long>(m.version), static_cast<unsigned long long>(accepted));
        return false;
    }
    std::vector<std::string> keep = {"Game/autoexec.cfg", "Game/ClientGameSettings.xml",
                                     "Game/keys.cfg"};
    keep.insert(keep.end(), extraKeep.begin(), extraKeep.end());

    uint32_t start = TickCount();
    int written = 0;
    if (!FastSync(copyDir, base, m, keep, progress, cancel, error, &written)) {
        Log("fast: %s — ошибка: %s", Narrow(copyDir).c_str(), EscapeForLog(error).c_str());
        return false;
    }
    FastRecordVersion(copyDir, channel, m.version);
    Log("fast: %s канал %s версия %llu — записано %d за %lu мс", Narrow(copyDir).c_str(),
        channel.c_str(), static_cast<unsigned long long>(m.version), written,
        static_cast<unsigned long>(TicksSince(start)));
    UpProgress fin;
    fin.phase = 4;
    fin.text = written > 0 ? kUpdated : kUpToDate;
    progress(fin);
    return true;
}

}  // namespace dkl
