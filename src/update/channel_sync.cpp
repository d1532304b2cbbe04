#include "update/channel_sync.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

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

const char kCancelled[] = "Отменено";
const char kUpToDate[] = "Игра обновлена";
const char kUpdated[] = "Обновление завершено";

struct IdxEntry {
    uint64_t size = 0;
    uint64_t mtime = 0;
    std::string hash;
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
        idx[path] = IdxEntry{size, mtime, hash};  // a later line wins
    }
    return idx;
}

void SaveIdx(const std::wstring& root, const Index& idx) {
    std::string text;
    char head[96];
    for (const auto& [path, e] : idx) {
        std::snprintf(head, sizeof head, "%llu|%llu|%s|", static_cast<unsigned long long>(e.size),
                      static_cast<unsigned long long>(e.mtime), e.hash.c_str());
        text += head;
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

struct QueueItem {
    const FastFile* file;
    std::wstring local;
};

// State shared by the download workers of one sync.
struct Shared {
    const std::vector<QueueItem>* queue = nullptr;
    std::wstring staging;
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
    uint32_t lastReport = 0;
    UpProgress rec;

    void SetError(const std::string& e) {
        std::lock_guard lk(mu);
        if (error.empty()) error = e;
        failed = true;
    }

    void Report(const std::string& file) {
        std::lock_guard lk(mu);
        uint32_t done = filesDone.load();
        if (TickCount() - lastReport < kReportEveryMs && done < queue->size()) return;
        lastReport = TickCount();
        rec.doneBytes = bytes.load();
        rec.doneFiles = done;
        rec.file = file;
        (*progress)(rec);
    }
};

// The blob is moved into place as the new file: same folder tree, so a
// rename, and a copy when the staging folder is on another device.
bool PlainToNew(const std::wstring& blob, const std::wstring& dknew) {
    if (!RenameReplace(blob, dknew)) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(UpdOpenFile(blob, "rb"), std::fclose);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(UpdOpenFile(dknew, "wb"), std::fclose);
        if (!in || !out) return false;
        std::vector<char> buf(1 << 20);
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0)
            if (std::fwrite(buf.data(), 1, n, out.get()) != n) {
                UpdNoteWriteError(dknew);
                return false;
            }
        if (std::ferror(in.get())) return false;
        if (UpdFlushToDisk(out.get())) return true;
        UpdNoteWriteError(dknew);
        return false;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(UpdOpenFile(dknew, "rb"), std::fclose);
    return f && UpdFlushToDisk(f.get());
}

std::string BlobName(const FastFile& f, size_t pos) {
    return f.hash.substr(0, 16) + "-" + std::to_string(pos) + (f.packedSize ? ".xz" : "") + ".part";
}

// A full disk or a denied folder noted by the failed step, as the player's
// text; empty when the failure was something else.
std::string DiskTroubleError() {
    std::wstring folder;
    DiskTrouble t = TakeDiskTrouble(&folder);
    return DiskTroubleText(t, folder);
}

void Worker(Shared& sh) {
    const auto& queue = *sh.queue;
    for (;;) {
        if (sh.cancel->load() || sh.failed.load()) return;
        size_t pos = sh.next.fetch_add(1);
        if (pos >= queue.size()) return;
        const FastFile& f = *queue[pos].file;
        const std::wstring& local = queue[pos].local;
        std::wstring dknew = local + L".dknew";
        bool good = false;
        std::string diskError;
        // The hash names the blob file and its URL: only hex ever gets there.
        // Any other hash can never match a download anyway.
        if (IsHex64(f.hash)) {
            std::string url = sh.base + "/blobs/" + f.hash.substr(0, 2) + "/" + f.hash +
                              (f.packedSize ? ".xz" : "");
            std::wstring blob = JoinPath(sh.staging, Widen(BlobName(f, pos)));
            // Nothing the manifest did not declare is taken: the blob is at
            // most its packed size, the file at most its size.
            uint64_t blobMax = f.packedSize ? f.packedSize : f.size;
            for (int attempt = 1; attempt <= kAttempts && !good && diskError.empty(); ++attempt) {
                if (sh.cancel->load()) break;
                TakeDiskTrouble();
                uint64_t mine = 0;
                HttpProgress onBytes = [&](uint64_t n) {
                    mine += n;
                    sh.bytes += n;
                    sh.Report(f.path);
                };
                HttpResult r = HttpDownload(url, blob, onBytes, *sh.cancel, 30000, blobMax);
                if (r.status < 200 || r.status > 299) {
                    Log("fast: %s — загрузка: %s (HTTP %d), попытка %d", f.path.c_str(),
                        r.error.c_str(), r.status, attempt);
                    sh.bytes -= mine;
                    if (r.status > 399 && r.status != 416) RemoveFile(blob);
                    diskError = DiskTroubleError();
                    if (!diskError.empty()) break;  // another attempt cannot help
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    continue;
                }
                if (!EnsureDir(ParentDir(local))) {
                    RemoveFile(blob);
                    sh.bytes -= mine;
                    diskError = DiskTroubleError();
                    break;
                }
                bool made = f.packedSize ? XzDecodeFile(blob, dknew, *sh.cancel, f.size)
                                         : PlainToNew(blob, dknew);
                bool match = made && EqualsNoCaseAscii(Sha256HexOfFile(dknew), f.hash);
                RemoveFile(blob);
                if (!match) {
                    RemoveFile(dknew);
                    sh.bytes -= mine;
                    diskError = DiskTroubleError();
                    if (!diskError.empty()) break;
                    Log("fast: %s — повреждён при загрузке, повтор", f.path.c_str());
                    continue;
                }
                good = true;
            }
        }
        if (!good) {
            if (!diskError.empty()) Log("fast: %s — %s", f.path.c_str(), diskError.c_str());
            sh.SetError(sh.cancel->load()    ? std::string(kCancelled)
                        : !diskError.empty() ? diskError
                                             : "не удалось скачать " + f.path);
            return;
        }
        UpdSetNewFileMode(dknew, local);
        if (!ReplaceBusyFile(dknew, local)) {
            RemoveFile(dknew);
            sh.SetError("файл занят или недоступен: " + f.path +
                        " — закройте игру и повторите (не поможет — перезагрузите компьютер)");
            return;
        }
        sh.replaced[pos] = true;
        ++sh.written;
        ++sh.filesDone;
        sh.Report(f.path);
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
    std::map<std::string, bool> seen;
    for (const auto& f : m.files)
        if (!seen.emplace(AsciiLower(f.path), true).second) return f.path;
    return {};
}

// Staging leftovers no blob of this run will resume: a download that was
// cut off for good, or one of an earlier queue. Their space comes back.
void SweepStaging(const std::wstring& staging, const std::vector<QueueItem>& queue) {
    std::vector<DirEntry> entries;
    if (!ListDirEntries(staging, entries)) return;
    std::map<std::string, bool> wanted;
    for (size_t i = 0; i < queue.size(); ++i)
        if (IsHex64(queue[i].file->hash)) wanted[BlobName(*queue[i].file, i)] = true;
    for (const auto& e : entries) {
        std::string name = Narrow(e.name);
        if (wanted.count(name)) continue;
        Log("fast: удалён старый файл загрузки %s", name.c_str());
        RemoveTree(JoinPath(staging, e.name));
    }
}

bool OnKeepList(const std::vector<std::string>& keep, const std::string& path) {
    for (const auto& k : keep)
        if (EqualsNoCaseAscii(k, path)) return true;
    return false;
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
        Log("fast: %s", error.c_str());
        return false;
    }
    if (!EnsureDir(root)) {
        error = "не удалось создать папку";
        return false;
    }

    Index idx = LoadIdx(root);
    std::vector<QueueItem> queue;
    for (size_t i = 0; i < manifest.files.size(); ++i) {
        if (cancel.load()) {
            error = kCancelled;
            return false;
        }
        const FastFile& f = manifest.files[i];
        if (!FastPathOk(f.path)) {
            Log("fast: пропущен подозрительный путь %s", f.path.c_str());
            continue;
        }
        std::wstring local = JoinPath(root, Widen(f.path));
        uint64_t size = 0, mtime = 0;
        bool exists = FileSizeMtime(local, size, mtime);
        bool want;
        if (OnKeepList(keep, f.path)) {
            want = !exists;
        } else if (!exists || size != f.size) {
            want = true;
        } else {
            auto it = idx.find(f.path);
            std::string hash;
            if (it != idx.end() && it->second.size == size && it->second.mtime == mtime) {
                hash = it->second.hash;
            } else {
                hash = Sha256HexOfFile(local);
                idx[f.path] = IdxEntry{size, mtime, hash};
            }
            want = !EqualsNoCaseAscii(hash, f.hash);
        }
        if (!want) continue;
        // A new file left by a sync that was cut off is never used.
        RemoveFile(local + L".dknew");
        queue.push_back(QueueItem{&f, local});
        rec.totalBytes += f.packedSize ? f.packedSize : f.size;
        rec.doneFiles = static_cast<uint32_t>(i + 1);
        if (i % 64 == 0) {
            rec.file = f.path;
            progress(rec);
        }
    }
    SaveIdx(root, idx);
    if (queue.empty()) {
        UpProgress done;
        done.phase = 3;
        done.text = kUpToDate;
        progress(done);
        return true;
    }

    Shared sh;
    sh.queue = &queue;
    sh.staging = JoinPath(root, L".dkupd");
    sh.base = base;
    sh.cancel = &cancel;
    sh.progress = &progress;
    sh.replaced = std::make_unique<std::atomic<bool>[]>(queue.size());
    TakeDiskTrouble();
    if (!EnsureDir(sh.staging)) {
        std::wstring folder;
        DiskTrouble t = TakeDiskTrouble(&folder);
        error = t != DiskTrouble::Clear ? DiskTroubleText(t, folder) : "не удалось создать папку";
        return false;
    }
    UpdMarkHidden(sh.staging);
    SweepStaging(sh.staging, queue);
    sh.rec.phase = 2;
    sh.rec.text = "Загрузка обновления…";
    sh.rec.totalBytes = rec.totalBytes;
    sh.rec.totalFiles = static_cast<uint32_t>(queue.size());

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) workers.emplace_back(Worker, std::ref(sh));
    for (auto& t : workers) t.join();
    UpdRemoveEmptyDir(sh.staging);

    for (size_t q = 0; q < queue.size(); ++q) {
        if (!sh.replaced[q]) continue;
        uint64_t size = 0, mtime = 0;
        if (FileSizeMtime(queue[q].local, size, mtime) && size == queue[q].file->size)
            idx[queue[q].file->path] = IdxEntry{size, mtime, queue[q].file->hash};
    }
    SaveIdx(root, idx);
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
        Log("fast: %s — ошибка: %s", Narrow(copyDir).c_str(), error.c_str());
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
