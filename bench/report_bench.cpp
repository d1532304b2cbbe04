// Report bundle benchmark: a data folder with more than 50 MiB of logs (the
// launcher's own plus ten recent logs in each of two game copies, configuration
// files and crash dumps), packed by BuildReportZipImpl without the network
// check, against `zip -6 -r` over the same files in the same run.
//
// Usage: report_bench [work-dir]                    synthetic folder, figures
//        report_bench --zip OUT --data D --exe E [--copy slug=DIR ...]
//                     [--login L ...] [--dump launcher-dump]
//                    a bundle of an existing data folder (D) and launcher
//                    folder (E), written to OUT (for `unzip -l`)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "config/config.h"
#include "report/bundle.h"
#include "support/test_support.h"
#include "util/files.h"

namespace dkl {
namespace {

using bench::Now;

// Log-like text: timestamps, module prefixes, paths and numbers.
std::string LogText(size_t bytes, unsigned seed) {
    // Every line takes a file name and a number, in that order.
    static const char* const kLines[] = {
        "fast: файл %s проверен, %u байт",
        "update: скачано %s, %u байт из 7130316800",
        "authproxy: запрос /uid.php (%s) от 127.0.0.1:%u",
        "ClientConfig.xml: Rambler=127.0.0.1:8455 (%s, %u)",
        "render: %s frame %u, textures 412, draws 1893",
        "net: route %s, ping to world %u = 42 ms, loss 0.0%%",
    };

    std::mt19937 rng(seed);
    std::string out;
    out.reserve(bytes + 256);
    char line[256], word[32];
    while (out.size() < bytes) {
        std::snprintf(word, sizeof word, "data/%05u.pak", unsigned(rng() % 40000));
        int n = std::snprintf(line, sizeof line, "2026-01-%02u %02u:%02u:%02u.%03u ",
                              unsigned(rng() % 28 + 1), unsigned(rng() % 24), unsigned(rng() % 60),
                              unsigned(rng() % 60), unsigned(rng() % 1000));
        out.append(line, size_t(n));
        n = std::snprintf(line, sizeof line, kLines[rng() % 6], word, unsigned(rng()));
        out.append(line, size_t(n));
        out += "\r\n";
    }
    return out;
}

std::string Noise(size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(bytes, '\0');
    for (char& c : out) c = char(rng());
    return out;
}

int Synthetic(const std::string& work) {
    test::TempDir tmp;
    const std::wstring root = work.empty() ? tmp.path() : Widen(work);
    const std::wstring data = JoinPath(root, L"config/Draskel"), exe = JoinPath(root, L"app");
    uint64_t logBytes = 0;
    auto put = [&](const std::wstring& path, const std::string& text, bool isLog) {
        test::WriteFile(path, text);
        if (isLog) logBytes += text.size();
    };
    put(JoinPath(data, L"launcher.log"), LogText(6 * 1048576, 1), true);
    put(JoinPath(data, L"launcher.log.1"), LogText(1048576 + 4096, 2), true);
    put(JoinPath(data, L"settings.ini"), "remember=1\nserver=vornik\nreports=1\n", false);
    put(JoinPath(exe, L"Launcher.cfg"), BuiltinConfigText(), false);
    std::vector<ReportCopy> copies;
    for (const wchar_t* slug : {L"vornik", L"zerkal"}) {
        const std::wstring dir = JoinPath(exe, slug);
        for (int i = 0; i < 12; ++i)
            put(JoinPath(dir, L"Game/logfile" + std::to_wstring(i) + L".txt"),
                LogText(3 * 1048576, 10 + i), true);
        put(JoinPath(dir, L"Game/ClientConfig.xml"),
            "<Config><Rambler>127.0.0.1:8455</Rambler></Config>\n", false);
        put(JoinPath(dir, L"Client.exe"), Noise(4 * 1048576, 7), false);
        put(JoinPath(dir, L"Game/crash.dmp"), Noise(8 * 1048576, slug[0]), false);
        copies.push_back({Narrow(slug), dir, false});
    }
    SetAppDataDirForTest(data);
    SetExeDirForTest(exe);

    ReportRequest req;
    req.kind = "manual";
    req.summary = "benchmark";
    req.copies = copies;
    req.checkNetwork = false;
    std::string zip, meta;
    const double t0 = Now();
    const bool ok = BuildReportZipImpl(req, zip, meta);
    const double t1 = Now();

    // The standard tool over the files the bundle took (whole files, not tails).
    const std::string r = Narrow(root), zipOut = r + "/zip-tool.zip";
    const std::string cmd =
        "cd '" + r + "' && rm -f '" + zipOut + "' && zip -q -6 -r '" + zipOut +
        "' config/Draskel app/vornik/Game/logfile[0-4].txt app/vornik/Game/logfile5.txt "
        "app/zerkal/Game/logfile[0-4].txt app/zerkal/Game/logfile5.txt "
        "app/vornik/Game/crash.dmp app/zerkal/Game/crash.dmp";
    const double t2 = Now();
    const int rc = std::system(cmd.c_str());
    const double t3 = Now();
    uint64_t toolSize = 0, mt = 0;
    FileSizeMtime(Widen(zipOut), toolSize, mt);

    std::printf("logs in the data folder: %.1f MiB\n", double(logBytes) / 1048576.0);
    std::printf("BuildReportZipImpl: %s, %.2f s, archive %.1f MiB (limit %.1f MiB), entries %zu\n",
                ok ? "ok" : "FAILED", t1 - t0, double(zip.size()) / 1048576.0,
                double(kBundleLimit) / 1048576.0,
                ok ? nlohmann::json::parse(meta)["bundle_files"].size() + 1 : size_t(0));
    std::printf("zip -6 -r (same logs whole, same dumps): rc %d, %.2f s, %.1f MiB\n", rc, t3 - t2,
                double(toolSize) / 1048576.0);
    return ok && zip.size() <= kBundleLimit ? 0 : 1;
}

int FromFolders(int argc, char** argv) {
    std::string out;
    ReportRequest req;
    req.kind = "manual";
    req.summary = "Проверка отчёта из командной строки";
    req.checkNetwork = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--zip") out = v;
        if (k == "--data") SetAppDataDirForTest(Widen(v));
        if (k == "--exe") SetExeDirForTest(Widen(v));
        if (k == "--copy") {
            const size_t eq = v.find('=');
            req.copies.push_back({v.substr(0, eq), Widen(v.substr(eq + 1)), false});
        }
        if (k == "--login") req.logins.push_back(v);
        if (k == "--dump") req.launcherDump = Widen(v);
    }
    LoadLauncherConfig(ExeDir());
    std::string meta;
    const bool ok = BuildReportZip(req, Widen(out), meta);
    std::printf("%s: %s, meta %zu bytes\n", out.c_str(), ok ? "built" : "FAILED", meta.size());
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace dkl

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--zip") return dkl::FromFolders(argc, argv);
    return dkl::Synthetic(argc > 1 ? argv[1] : "");
}
