/*
 * Builds the problem-report archive in memory. BuildReportZipImpl gathers the launcher's logs and
 * settings, each game copy's logs, configs, file listing and missing imports, crash events, an
 * optional network check, up to three crash dumps and a summary JSON. Every text and stored file
 * name passes through the Scrubber first. Bundle compresses each entry on its own to learn its
 * real size, then copies the compressed bytes into the main archive, refusing any entry that would
 * take it over kBundleLimit; a late entry can be dropped while earlier ones stay. Finish returns
 * the bytes once and leaves the Bundle unusable.
 */
#include "report/bundle.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/config.h"
#include "dkl/build_settings.h"
#include "report/report_platform.h"
#include "report/scrub.h"
#include "report/survey.h"
#include "util/files.h"
#include "util/platform.h"

namespace dkl {
namespace {

using nlohmann::json;

constexpr uint64_t kMiB = 1048576;
constexpr int64_t kLogAgeS = 1209600;  // 14 days
constexpr int64_t kDumpAgeS = 604800;  // 7 days
constexpr size_t kLogsPerCopy = 10;
constexpr int kDeflateLevel = 6;

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// strftime returns 0 when the text does not fit the 64-byte buffer, and an empty string then
// stands for the time.
std::string TimeText(int64_t t, const char* fmt) {
    std::tm tm = report_platform::LocalTm(t);
    char buf[64];
    if (std::strftime(buf, sizeof buf, fmt, &tm) == 0) return {};
    return buf;
}

void Step(const ReportProgress& progress, const char* text) {
    if (progress) progress(text);
}

// Replaces the characters Windows refuses in file names, e.g. "a:b?.dmp" becomes "dumps/a_b_.dmp";
// strchr also matches the terminator when c is NUL, so the "&& c" test leaves NUL bytes as they
// are.
std::string DumpEntryName(std::string name) {
    for (char& c : name)
        if (std::strchr("\"*/:<>?\\|", c) && c) c = '_';
    return "dumps/" + name;
}

void AttachDump(Bundle& b, const Scrubber& s, const std::wstring& path, const std::string& found,
                json& dumps) {
    // A file name can carry the user's name; what we store of it is scrubbed.
    const std::string name = s.Apply(found);
    uint64_t size = 0, mtime = 0;
    // Empty or oversized dumps are still listed with skipped "size" and the size seen, 0 when it
    // could not be read; an unreadable file below adds no record at all.
    if (!FileSizeMtime(path, size, mtime) || size == 0 || size > kMaxDumpBytes) {
        dumps.push_back({{"name", name}, {"skipped", "size"}, {"size", size}});
        return;
    }
    std::string data;
    if (!ReadFileAll(path, data)) return;
    // A text dump (the POSIX crash handler's) names the home folder, the
    // user and the loaded files: scrub it like any log. Binary minidumps go
    // as they are.
    if (std::string_view(data).starts_with(kTextDumpHead)) data = s.Apply(data);
    // A refusal by the archive limit is recorded as "bundle_limit", so the summary tells it apart
    // from a size skip.
    if (b.Add(DumpEntryName(name), data))
        dumps.push_back({{"name", name}, {"size", size}});
    else
        dumps.push_back({{"name", name}, {"skipped", "bundle_limit"}, {"size", size}});
}

// Every string inside a survey record, scrubbed in place.
void ScrubJson(const Scrubber& s, json& j) {
    // Only string values are rewritten; iterating an object visits its values, so keys stay as
    // they are, as do numbers and booleans.
    if (j.is_string()) {
        j = s.Apply(j.get<std::string>());
    } else if (j.is_structured()) {
        for (auto& item : j) ScrubJson(s, item);
    }
}

std::string FileName(const std::wstring& path) {
    // Either separator counts, so "C:\x\a.dmp" and "/x/a.dmp" both give "a.dmp".
    const size_t pos = path.find_last_of(L"\\/");
    return Narrow(pos == std::wstring::npos ? path : path.substr(pos + 1));
}

// Little-endian reads with no bounds check: the caller must know that at+1, or at+3 for U32, lies
// inside f.
uint16_t U16(std::string_view f, uint64_t at) {
    return static_cast<uint16_t>(uint8_t(f[at]) | uint8_t(f[at + 1]) << 8);
}
uint32_t U32(std::string_view f, uint64_t at) {
    return uint32_t(uint8_t(f[at])) | uint32_t(uint8_t(f[at + 1])) << 8 |
           uint32_t(uint8_t(f[at + 2])) << 16 | uint32_t(uint8_t(f[at + 3])) << 24;
}

// The executable's folder is searched first, with the DLL name used as the ListDir pattern; the
// system's own search is asked only when nothing matches there.
bool DllFound(const std::wstring& exeDir, const std::string& name) {
    // Windows looks names up without regard to case.
    if (!ListDir(exeDir, {Widen(name)}).empty()) return true;
    return report_platform::SystemFindsDll(name);
}

}  // namespace

// ---- Bundle -----------------------------------------------------------------

Bundle::Bundle() {
    // A growable memory buffer backs the whole archive; if opening on it fails, the source is
    // freed here because no archive owns it yet, and ok stays false.
    zip_error_t err;
    zip_error_init(&err);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (src_) {
        zip_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err);
        if (!zip_) {
            zip_source_free(src_);
            src_ = nullptr;
        }
    }
    zip_error_fini(&err);
    ok = zip_ != nullptr;
}

Bundle::~Bundle() {
    // The part archives stay open until the end because the main archive reads their compressed
    // bytes when it is closed.
    if (zip_) zip_discard(zip_);
    for (zip_t* p : parts_) zip_discard(p);
}

bool Bundle::Add(const std::string& name, std::string_view data) {
    if (!ok) return false;
    // A third of the raw size is the assumed compressed size.
    if (data.size() / 3 + archiveSize > kBundleLimit) return false;

    // Each entry is compressed on its own first, so its real size is known
    // now; the archive then takes the compressed bytes as they are.
    zip_error_t err;
    zip_error_init(&err);
    // The entry first goes into a throwaway one-file archive backed by a second memory buffer.
    zip_source_t* psrc = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_t* part = psrc ? zip_open_from_source(psrc, ZIP_TRUNCATE, &err) : nullptr;
    zip_error_fini(&err);
    if (!part) {
        if (psrc) zip_source_free(psrc);
        return false;
    }
    // The buffer source does not copy data, so the bytes are read and compressed only at zip_close
    // below, while data is still alive.
    zip_source_t* body = zip_source_buffer(part, data.data(), data.size(), 0);
    zip_int64_t idx = body ? zip_file_add(part, name.c_str(), body, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
        if (body) zip_source_free(body);
        zip_discard(part);
        return false;
    }
    zip_set_file_compression(part, zip_uint64_t(idx), ZIP_CM_DEFLATE, kDeflateLevel);
    // Keeping the source lets it outlive zip_close, so the finished one-file archive can be
    // reopened read-only from the same buffer.
    zip_source_keep(psrc);
    if (zip_close(part) != 0) {
        zip_discard(part);
        zip_source_free(psrc);
        return false;
    }
    zip_error_init(&err);
    zip_t* packed = zip_open_from_source(psrc, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    zip_stat_t st;
    if (!packed) {
        zip_source_free(psrc);
        return false;
    }
    if (zip_stat_index(packed, 0, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE)) {
        zip_discard(packed);
        return false;
    }
    // The estimate above trusts text to compress well; dumps and other
    // binary data may not, and the service refuses an archive over the limit.
    const uint64_t entryBytes = 30 + name.size() + st.comp_size;
    const uint64_t centralBytes = 46 + name.size();
    if (payload_ + entryBytes + central_ + centralBytes > kBundleLimit) {
        zip_discard(packed);
        return false;
    }
    // The part's stored entry is copied into the main archive without a second compression; the
    // part must stay open until the main archive closes, hence parts_.
    zip_source_t* raw = zip_source_zip(zip_, packed, 0, 0, 0, -1);
    if (!raw || zip_file_add(zip_, name.c_str(), raw, ZIP_FL_ENC_UTF_8) < 0) {
        if (raw) zip_source_free(raw);
        zip_discard(packed);
        return false;
    }
    parts_.push_back(packed);
    payload_ += entryBytes;
    central_ += centralBytes;
    // archiveSize is the running total the estimate at the top of the next call builds on; files
    // lists each accepted entry with its uncompressed size.
    archiveSize = payload_ + central_;
    files.push_back({{"name", name}, {"size", data.size()}});
    return true;
}

bool Bundle::Finish(std::string& out) {
    if (!ok) return false;
    // Cleared first, so a second Finish or any later Add fails whatever happens below.
    ok = false;
    // Kept so that closing writes the archive into the buffer without freeing it; the bytes are
    // then read back whole.
    zip_source_keep(src_);
    const bool closed = zip_close(zip_) == 0;
    // The archive is discarded when closing fails; either way zip_ is nulled so the destructor
    // leaves it alone.
    if (!closed) zip_discard(zip_);
    zip_ = nullptr;
    bool done = false;
    zip_stat_t st;
    if (closed && zip_source_stat(src_, &st) == 0 && zip_source_open(src_) == 0) {
        std::string data(static_cast<size_t>(st.size), '\0');
        zip_int64_t got = zip_source_read(src_, data.data(), data.size());
        zip_source_close(src_);
        if (got == static_cast<zip_int64_t>(data.size())) {
            out = std::move(data);
            done = true;
        }
    }
    zip_source_free(src_);
    src_ = nullptr;
    // The parts can go only now, once the main archive that read from them is closed or discarded.
    for (zip_t* p : parts_) zip_discard(p);
    parts_.clear();
    return done;
}

// ---- Entries ----------------------------------------------------------------

void AddText(Bundle& b, const Scrubber& s, const std::string& name, const std::wstring& path,
             uint64_t limit) {
    std::string text;
    bool atZero = true;
    if (!report_platform::ReadTail(path, limit, text, atZero)) return;
    // atZero false means only the last limit bytes were read; with a 2 MiB limit on a 5 MiB log, a
    // partial first line is dropped when its newline lies in the first 4096 bytes, and a note
    // naming the 2 MiB read goes in front.
    if (!atZero) {
        const size_t read = text.size();
        const size_t nl = text.find('\n');
        // Start on a line boundary when one is near.
        if (nl != std::string::npos && nl < 4096) text.erase(0, nl + 1);
        text.insert(
            0, "[... начало файла обрезано, показаны последние " + HumanBytes(read) + " ...]\n");
    }
    b.Add(name, s.Apply(text));
}

std::vector<std::string> PeImports(std::string_view f) {
    std::vector<std::string> out;
    const uint64_t size = f.size();
    // Files under 1 KiB are not parsed, which also keeps the fixed DOS-header read in range.
    if (size < 1024) return out;
    // Offset 0x3C holds the PE header offset; requiring 256 bytes past it covers the header fields
    // read next.
    const uint64_t pe = U32(f, 0x3C);
    if (pe + 256 > size || f.substr(pe, 4) != std::string_view("PE\0\0", 4)) return out;
    const unsigned sections = U16(f, pe + 6);
    const unsigned optSize = U16(f, pe + 20);
    const uint64_t opt = pe + 24;
    // Magic 0x20B marks PE32+, whose data directories start 112 bytes into the optional header
    // against 96 for PE32; the import table is directory entry 1, 8 bytes in.
    const uint64_t dirs = opt + (U16(f, opt) == 0x20B ? 112 : 96);
    if (dirs + 16 > size) return out;
    const uint32_t importRva = U32(f, dirs + 8);
    const uint64_t secTable = opt + optSize;
    // Maps an RVA to a file offset through the 40-byte section headers, using the larger of
    // virtual and raw size; fails when no section holds it or a header runs past the file.
    auto map = [&](uint32_t rva, uint64_t& off) {
        for (unsigned i = 0; i < sections; ++i) {
            const uint64_t sh = secTable + uint64_t(i) * 40;
            if (sh + 40 > size) return false;
            const uint32_t vsize = U32(f, sh + 8), va = U32(f, sh + 12);
            const uint32_t rawSize = U32(f, sh + 16), rawPtr = U32(f, sh + 20);
            if (va <= rva && uint64_t(rva) < uint64_t(va) + std::max(vsize, rawSize)) {
                off = uint64_t(rva) - va + rawPtr;
                return off < size;
            }
        }
        return false;
    };
    uint64_t desc = 0;
    if (importRva == 0 || !map(importRva, desc)) return out;
    // Descriptors are 20 bytes with the name RVA at offset 12; the walk stops at a zero or
    // unmappable name, the end of the file, or after 256 entries, and names are cut at 260
    // characters.
    for (int i = 0; i < 256; ++i, desc += 20) {
        if (desc + 20 > size) break;
        const uint32_t nameRva = U32(f, desc + 12);
        uint64_t at = 0;
        if (nameRva == 0 || !map(nameRva, at)) break;
        std::string name;
        while (at < size && f[at] != 0 && name.size() < 260) name.push_back(f[at++]);
        out.push_back(std::move(name));
    }
    return out;
}

void AddCopy(Bundle& b, const Scrubber& s, const ReportCopy& copy, json& arr) {
    // E.g. slug "main" in the classic format puts every entry of this copy under
    // "game-main-classic/".
    const std::string prefix = "game-" + copy.slug + (copy.classic ? "-classic" : "") + "/";
    json entry = {
        {"slug", copy.slug}, {"classic", copy.classic}, {"dir", s.Apply(Narrow(copy.dir))}};
    const std::wstring game = JoinPath(copy.dir, L"Game");
    const std::wstring exe = JoinPath(copy.dir, Widen(Cfg().clientExe));
    const bool installed = PathExists(exe);
    entry["installed"] = installed;
    // A copy with neither the client executable nor a Game folder is listed with installed false
    // and adds no entries.
    if (!installed && !IsDirectory(game)) {
        arr.push_back(std::move(entry));
        return;
    }
    const std::wstring folders[2] = {copy.dir, game};
    const std::string sep(1, static_cast<char>(kPathSep));

    // Recent logs of the copy and of its Game folder, ten at most.
    const int64_t now = Now();
    // One counter spans both folders, so the ten are shared; logs older than 14 days are passed
    // over without counting.
    size_t taken = 0;
    for (int f = 0; f < 2; ++f) {
        for (const FoundFile& log :
             ListDir(folders[f], {L"*.log", L"logfile*.txt", L"*crash*.txt", L"*error*.txt"})) {
            if (taken >= kLogsPerCopy) break;
            if (now - log.mtime > kLogAgeS) continue;
            ++taken;
            AddText(b, s, prefix + (f ? "Game/" : "") + s.Apply(Narrow(log.name)), log.path,
                    3 * kMiB);
        }
    }
    for (const char* rel : {"Game/autoexec.cfg", "Game/ClientConfig.xml",
                            "Game/ClientGameSettings.xml", "Launcher.cfg"}) {
        const std::wstring path = JoinPath(copy.dir, Widen(rel));
        if (PathExists(path)) AddText(b, s, prefix + rel, path, 512 * 1024);
    }

    // Program files, and the wrappers and injectors that often break the game.
    static const char* const kForeign[] = {"d3d9.dll",    "d3d8.dll",     "d3d11.dll",  "dxgi.dll",
                                           "dinput8.dll", "opengl32.dll", "dsound.dll", "winmm.dll",
                                           "version.dll", "dxvk.conf",    "reshade.ini"};
    json foreign = json::array();
    std::string listing;
    for (int f = 0; f < 2; ++f) {
        for (const FoundFile& file :
             ListDir(folders[f], {L"*.exe", L"*.dll", L"*.asi", L"*.ini", L"*.conf", L"*.cfg"})) {
            const std::string name = Narrow(file.name);
            const std::string rel = (f ? "Game" + sep : std::string()) + name;
            char line[512];
            std::snprintf(line, sizeof line, "%-48s %12llu  %s\n", rel.c_str(),
                          static_cast<unsigned long long>(file.size),
                          TimeText(file.mtime, "%Y-%m-%d %H:%M").c_str());
            listing += line;
            const std::string low = Lower(name);
            // A file is foreign when it ends in ".asi" or its lower-cased name equals one in
            // kForeign.
            bool isForeign = low.size() > 4 && low.compare(low.size() - 4, 4, ".asi") == 0;
            for (const char* k : kForeign) isForeign = isForeign || low == k;
            if (isForeign) foreign.push_back(s.Apply(name));
        }
    }
    b.Add(prefix + "files.txt", s.Apply(listing));

    json missing = json::array();
    std::string image;
    if (ReadFileAll(exe, image)) {
        for (const std::string& dll : PeImports(image)) {
            const std::string low = Lower(dll);
            // API-set names are resolved by the loader rather than found as files, so searching
            // for them would list them as missing.
            if (low.rfind("api-ms-", 0) == 0 || low.rfind("ext-ms-", 0) == 0) continue;  // API sets
            if (!DllFound(ParentDir(exe), dll)) missing.push_back(dll);
        }
    }
    entry["foreign_files"] = std::move(foreign);
    entry["missing_dlls"] = std::move(missing);
    uint64_t size = 0, mtime = 0;
    if (FileSizeMtime(exe, size, mtime)) {
        // Unlike FoundFile::mtime, which TimeText takes as it is, this time is divided and offset
        // into epoch seconds first.
        const int64_t unix = static_cast<int64_t>(mtime / 10000000ull) - 11644473600LL;
        entry["client_exe"] = {{"size", size}, {"modified", TimeText(unix, "%Y-%m-%d %H:%M")}};
    }
    arr.push_back(std::move(entry));
}

std::vector<FoundFile> FindDumps(const std::vector<ReportCopy>& copies) {
    std::vector<FoundFile> all;
    auto append = [&](const std::wstring& dir, const std::vector<std::wstring>& patterns) {
        for (FoundFile& f : ListDir(dir, patterns)) all.push_back(std::move(f));
    };
    // Each copy is searched in its own folder and five subfolders; the system crash folder only
    // for the client, runner and launcher names.
    for (const ReportCopy& c : copies)
        for (const wchar_t* sub :
             {L"", L"Game", L"Autodump", L"Game/Autodump", L"Dumps", L"CrashDumps"})
            append(*sub ? JoinPath(c.dir, sub) : c.dir, {L"*.dmp", L"*.mdmp"});
    const std::wstring system = report_platform::SystemCrashDumpsDir();
    if (!system.empty())
        append(system, {L"Client.exe*.dmp", L"runner.exe*.dmp", L"DKLauncher.exe*.dmp"});

    const int64_t now = Now();
    // Dumps older than 7 days or empty are dropped and the rest sorted newest first; the stable
    // sort keeps listing order among equal times.
    std::erase_if(all,
                  [&](const FoundFile& f) { return now - f.mtime > kDumpAgeS || f.size == 0; });
    std::stable_sort(all.begin(), all.end(),
                     [](const FoundFile& a, const FoundFile& b) { return a.mtime > b.mtime; });
    return all;
}

// ---- The report ---------------------------------------------------------------

bool BuildReportZipImpl(const ReportRequest& req, std::string& zip, std::string& meta,
                        const ReportProgress& progress) {
    const Scrubber s(req.logins, req.secrets);
    Bundle b;
    if (!b.ok) return false;

    Step(progress, "собираем сведения о системе…");
    std::string gpuText;
    json system = SystemInfo(ExeDir(), gpuText);
    ScrubJson(s, system);
    json summary = json::object();
    summary["kind"] = req.kind;
    if (!req.errorCode.empty()) summary["error_code"] = req.errorCode;
    summary["summary"] = s.Apply(req.summary);
    summary["launcher_build"] = build::kBuildNumber;
    summary["launcher_version"] = build::kVersion;
    summary["created_local"] = TimeText(Now(), "%Y-%m-%d %H:%M:%S");
    if (!req.installId.empty()) summary["install_id"] = req.installId;
    // Only indices 0 to 2 are looked up; the first copy whose slug equals the server id sets the
    // format.
    if (req.server >= 0 && req.server < 3) {
        const std::string id = Cfg().servers[size_t(req.server)].id;
        summary["server"] = id;
        for (const ReportCopy& c : req.copies) {
            if (c.slug != id) continue;
            summary["format"] = c.classic ? "classic" : "wide";
            break;
        }
    }
    summary["system"] = std::move(system);

    Step(progress, "собираем журналы лаунчера…");
    const std::wstring data = AppDataDir(), exeDir = ExeDir();
    AddText(b, s, "launcher/launcher.log", JoinPath(data, L"launcher.log"), 2 * kMiB);
    AddText(b, s, "launcher/launcher.log.1", JoinPath(data, L"launcher.log.1"), kMiB);
    AddText(b, s, "launcher/settings.ini", JoinPath(data, L"settings.ini"), 65536);
    AddText(b, s, "launcher/Launcher.cfg", JoinPath(exeDir, L"Launcher.cfg"), 131072);
    AddText(b, s, "launcher/Launcher.local.cfg", JoinPath(exeDir, L"Launcher.local.cfg"), 131072);
    if (!req.stateText.empty()) b.Add("launcher/state.txt", s.Apply(req.stateText));

    std::wstring wineHome = report_platform::EnvPath("WINEHOMEDIR");
    if (!wineHome.empty()) {
        if (wineHome.rfind(L"\\??\\", 0) == 0) wineHome.erase(0, 4);
        AddText(b, s, "mac/wine.log", JoinPath(wineHome, L"Library/Logs/Draskel/wine.log"), 524288);
    }

    Step(progress, "собираем журналы игры…");
    json copies = json::array();
    for (const ReportCopy& c : req.copies) AddCopy(b, s, c, copies);
    summary["copies"] = std::move(copies);

    Step(progress, "ищем сведения о вылетах…");
    b.Add("windows/crash-events.txt", s.Apply(report_platform::CrashEventsText()));

    if (req.checkNetwork) {
        Step(progress, "проверяем связь с серверами…");
        std::string text;
        summary["network"] = NetworkCheck(req.pingHosts, text);
        ScrubJson(s, summary["network"]);
        b.Add("network.txt", s.Apply(text));
    }

    json dumps = json::array();
    if (!req.launcherDump.empty()) {
        Step(progress, "прикладываем дамп падения лаунчера…");
        AttachDump(b, s, req.launcherDump, FileName(req.launcherDump), dumps);
    }
    if (req.gameDumps) {
        Step(progress, "прикладываем дампы падений игры…");
        const std::vector<FoundFile> found = FindDumps(req.copies);
        // At most the two newest game dumps follow the launcher's own dump.
        for (size_t i = 0; i < found.size() && i < 2; ++i)
            AttachDump(b, s, found[i].path, Narrow(found[i].name), dumps);
    }
    summary["dumps"] = std::move(dumps);
    // A snapshot of the entries so far: report.json, added below, is not in its own list.
    summary["bundle_files"] = b.files;

    // meta is the compact one-line form of the same summary; invalid UTF-8 is replaced in both
    // forms instead of throwing.
    meta = summary.dump(-1, ' ', false, json::error_handler_t::replace);
    b.Add("report.json", summary.dump(2, ' ', false, json::error_handler_t::replace));

    Step(progress, "упаковываем…");
    std::string out;
    if (!b.Finish(out)) return false;
    zip = std::move(out);
    return true;
}

bool BuildReportZip(const ReportRequest& req, const std::wstring& path, std::string& meta) {
    std::string zip;
    if (!BuildReportZipImpl(req, zip, meta)) return false;
    // The archive holds logs and system facts: the owner's alone.
    return WritePrivateFileAtomic(path, zip);
}

}  // namespace dkl
