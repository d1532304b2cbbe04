/*
 * Runs the launcher's self-update: a watcher thread checks the "launcher" channel manifest right
 * away, then every 30 minutes or sooner on a kick, and syncs a newer build into the launcher's
 * folder. The UI thread reads the shared status text and version under g_mu and polls the atomic
 * g_ready flag. Once g_ready is set the watcher ends, and the UI can spawn the new executable with
 * the arguments from SelfUpdateArgs. SelfUpdateStart must come before kicks have any effect, and
 * SelfUpdateStop sets g_cancel, which FastSync receives, so a running download aborts before the
 * join.
 */
#include "update/self_update.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "net/crypto.h"
#include "update/channel_sync.h"
#include "update/manifest.h"
#include "update/self_update_platform.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/version.h"

namespace dkl {
namespace {

constexpr auto kCheckEvery = std::chrono::minutes(30);
constexpr char kChannel[] = "launcher";

std::mutex g_mu;  // g_status, g_newVersion and the watcher's wait
// Wakes the watcher's wait on a kick or a stop; its predicate reads g_stop and g_kick.
std::condition_variable g_cv;
std::string g_status;
std::string g_newVersion;
std::atomic<bool> g_cancel{false};
// Set only after g_newVersion is written under g_mu, so a reader that sees it true also finds the
// version; it ends the watcher loop.
std::atomic<bool> g_ready{false};
std::atomic<bool> g_kick{false};
std::atomic<bool> g_stop{false};
// Makes SelfUpdateStart spawn at most one thread, even with concurrent calls; only the test reset
// clears it.
std::atomic<bool> g_started{false};
// Counts every kick, including those before start; the test reset leaves it as it is.
std::atomic<int> g_kicks{0};
std::thread g_th;
std::string g_base;  // the update base, taken on the UI thread at start

// Watcher thread only. A channel version whose sync left the running
// executable as it was: it is no new build, and it is not offered again.
bool g_skipped = false;
// The manifest's version number, not the meta build, so a later manifest with the same build is
// checked again.
uint64_t g_skipVersion = 0;
// Digest of the executable this process runs, taken before its first sync.
std::string g_runHash;
std::wstring g_exeForTest;

std::wstring RunningExe() {
    return g_exeForTest.empty() ? SelfExePath() : g_exeForTest;
}

void SetText(std::string text) {
    std::lock_guard lk(g_mu);
    g_status = std::move(text);
}

struct LauncherMeta {
    long long build = 0;
    std::string version;
};

// False for a meta value the check ignores without a word.
bool ParseMeta(const std::string& text, LauncherMeta& out) {
    // An empty meta parses as {} and passes with build 0 and no version; a non-object or a build
    // of the wrong type is dropped silently.
    auto j = nlohmann::json::parse(text.empty() ? std::string("{}") : text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    auto b = j.find("build");
    if (b != j.end()) {
        if (!b->is_number()) return false;
        if (b->is_number_float()) {
            // Outside the 64-bit range the conversion would be undefined.
            const double d = b->get<double>();
            // The negated form also rejects NaN; for example 12.7 becomes build 12.
            if (!(d > -9.2e18 && d < 9.2e18)) return false;
            out.build = static_cast<long long>(d);
        } else {
            out.build = b->get<long long>();
        }
    }
    auto v = j.find("version");
    if (v != j.end()) {
        if (!v->is_string()) return false;
        out.version = v->get<std::string>();
    }
    return true;
}

void CheckOnce(const std::string& base) {
    FastManifest m;
    std::string error;
    bool rejected = false;
    // Only a manifest the service rejected is logged; a plain fetch failure waits for the next
    // round.
    if (!FastFetchManifest(base, kChannel, KeyRole::Launcher, m, error, &rejected)) {
        // An unreachable service says nothing: the next check comes anyway.
        if (rejected) Log("самообновление: %s", error.c_str());
        return;
    }
    LauncherMeta meta;
    if (!ParseMeta(m.meta, meta)) return;
    if (meta.build <= AppBuild()) return;
    if (g_skipped && m.version == g_skipVersion) return;
    const std::wstring exe = RunningExe();
    // Hashed once, before the first sync changes the file, so every later comparison is against
    // the bytes this process actually runs.
    if (g_runHash.empty() && !exe.empty()) g_runHash = Sha256HexOfFile(exe);

    Log("самообновление: доступна сборка %lld (%s), у нас %d", meta.build,
        EscapeForLog(meta.version).c_str(), AppBuild());
    SetText("Обновление лаунчера до сборки " + std::to_string(meta.build) + "…");
    const ProgressFn progress = [](const UpProgress& p) {
        if (p.totalBytes == 0) return;
        SetText("Обновление лаунчера: " + HumanBytes(p.doneBytes) + " из " +
                HumanBytes(p.totalBytes));
    };
    int written = 0;
    if (!FastSync(ExeDir(), base, m, {}, progress, g_cancel, error, &written)) {
        Log("самообновление: ошибка: %s", error.c_str());
        SetText("");
        return;
    }
    // Restarting into an unchanged executable would find the same offer and
    // restart again, for ever.
    const bool same = written == 0 || (!g_runHash.empty() && Sha256HexOfFile(exe) == g_runHash);
    if (same) {
        Log("самообновление: сборка %lld не меняет лаунчер (файлов %d), перезапуска не будет",
            meta.build, written);
        g_skipped = true;
        g_skipVersion = m.version;
        SetText("");
        return;
    }
    {
        std::lock_guard lk(g_mu);
        g_newVersion = meta.version;
        g_status = "Лаунчер обновлён до сборки " + std::to_string(meta.build) + " — перезапуск…";
    }
    Log("самообновление: установлена сборка %lld, файлов %d", meta.build, written);
    g_ready = true;
}

void Watcher() {
    while (!g_stop && !g_ready) {
        CheckOnce(g_base);
        {
            std::unique_lock lk(g_mu);
            // A kick that came during the check ends this wait at once.
            g_cv.wait_until(lk, std::chrono::steady_clock::now() + kCheckEvery,
                            [] { return g_stop.load() || g_kick.load(); });
        }
        // A kick landing between the wakeup and this clear is lost, but a check starts right after
        // anyway.
        g_kick = false;
    }
}

bool IsStartOption(const std::string& a) {
    // These are removed from the passed-on arguments, so the restarted launcher never gets two
    // start options.
    return a.rfind("--after-update=", 0) == 0 || a == "--start-minimized" ||
           a == "--start-background" || a == "--start-normal";
}

}  // namespace

void SelfUpdateCleanup() {
    const std::wstring dir = ExeDir();
    std::vector<DirEntry> entries;
    if (!ListDirEntries(dir, entries)) return;
    for (const DirEntry& e : entries) {
        if (e.isDir) continue;
        const std::string name = Narrow(e.name);
        // The suffix test ignores ASCII case; a file named only ".dkold" is kept.
        if (name.size() > 6 && EqualsNoCaseAscii(name.substr(name.size() - 6), ".dkold"))
            RemoveFile(JoinPath(dir, e.name));
    }
}

void SelfUpdateStart() {
    const Config& cfg = Cfg();
    if (!cfg.selfUpdate || cfg.updateBase.empty()) {
        Log("самообновление выключено (self=%d, build=%d)", cfg.selfUpdate ? 1 : 0, AppBuild());
        return;
    }
    if (g_started.exchange(true)) return;
    g_base = cfg.updateBase;
    g_th = std::thread(Watcher);
}

void SelfUpdateKick() {
    ++g_kicks;
    {
        // Set under the lock so the watcher cannot miss it between its
        // check of the flags and its wait.
        std::lock_guard lk(g_mu);
        g_kick = true;
    }
    g_cv.notify_all();
}

int SelfUpdateKickCount() {
    return g_kicks.load();
}

bool SelfUpdateReady(std::string& version) {
    if (!g_ready) return false;
    std::lock_guard lk(g_mu);
    version = g_newVersion;
    return true;
}

std::string SelfUpdateStatus() {
    std::lock_guard lk(g_mu);
    return g_status;
}

void SelfUpdateStop() {
    {
        std::lock_guard lk(g_mu);
        g_stop = true;
        g_cancel = true;
    }
    g_cv.notify_all();
    if (g_th.joinable()) g_th.join();
}

std::vector<std::string> SelfUpdateArgs(const std::vector<std::string>& ownArgs, long pid,
                                        bool minimized, bool background) {
    // Example: pid 42, background set, ownArgs {"--start-minimized", "-x"} gives
    // {"--after-update=42", "--start-background", "-x"}; minimized takes precedence over
    // background.
    std::vector<std::string> out = {"--after-update=" + std::to_string(pid),
                                    minimized    ? "--start-minimized"
                                    : background ? "--start-background"
                                                 : "--start-normal"};
    for (const std::string& a : ownArgs)
        if (!IsStartOption(a)) out.push_back(a);
    return out;
}

bool SelfUpdateSpawnNew(bool minimized, bool background) {
    const std::wstring exe = SelfExePath();
    const std::vector<std::string> args =
        SelfUpdateArgs(SelfOwnArgs(), SelfProcessId(), minimized, background);
    unsigned long error = 0;
    // An empty path is logged with err=0, since no spawn was attempted.
    if (exe.empty() || !SelfSpawn(exe, args, ExeDir(), error)) {
        Log("самообновление: не удалось запустить новую версию (err=%lu)", error);
        return false;
    }
    return true;
}

void SelfUpdateCheckOnce() {
    // Runs on the caller's thread with the current config base and shares the watcher's skip and
    // hash state.
    CheckOnce(Cfg().updateBase);
}

void SelfUpdateSetExeForTest(const std::wstring& exe) {
    g_exeForTest = exe;
}

void SelfUpdateResetForTest() {
    // Stopping first joins the watcher, so it cannot write while the state is cleared; g_kicks and
    // the test exe stay as they are.
    SelfUpdateStop();
    std::lock_guard lk(g_mu);
    g_status.clear();
    g_newVersion.clear();
    g_base.clear();
    g_skipped = false;
    g_skipVersion = 0;
    g_runHash.clear();
    g_cancel = g_ready = g_kick = g_stop = g_started = false;
}

}  // namespace dkl
