/*
 * Maps a server index to its copy folder and server settings, hashes the copy's client for the
 * client context, tracks launched clients in the shared g_running list under g_mu, and removes
 * desktop shortcuts that lead to another launcher. AddRunning records each started pid with a
 * process handle; PruneRunning later checks every entry, records abnormal exits into g_gameExits
 * and drops ended ones, while RunningFor and CanLaunchMore read the same list. The shortcut
 * cleanup runs detached through RemoveOldShortcutsAsync.
 */
#include "game/copies.h"

#include <csignal>
#include <thread>

#include "account/auth.h"
#include "app/state.h"
#include "game/route.h"
#include "net/crypto.h"
#include "util/background.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/tick.h"

namespace dkl {
namespace {

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           EqualsNoCaseAscii(s.substr(s.size() - suffix.size()), suffix);
}

std::string TrimSeparators(std::string s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}

// Deletes the shortcut only when its target ends in launcher.exe, the target folder holds
// Client.exe or no longer exists, and that folder is not the running launcher's own; anything else
// is logged and kept.
void CheckShortcut(const std::wstring& path, const std::string& ownDir) {
    std::string p = Narrow(path);
    Log("ярлык на рабочем столе: %s", p.c_str());
    std::string target;
    if (!ReadShortcutTarget(path, target)) return;
    std::string lower = AsciiLower(target);
    if (!EndsWithNoCase(lower, "/launcher.exe") && !EndsWithNoCase(lower, "\\launcher.exe")) return;
    std::wstring folder = ParentDir(Widen(target));
    bool hasClient = PathExists(JoinPath(folder, L"Client.exe"));
    bool folderGone = !PathExists(folder);
    bool own = EqualsNoCaseAscii(TrimSeparators(Narrow(folder)), TrimSeparators(ownDir));
    if ((hasClient || folderGone) && !own) {
        if (RemoveFile(path))
            Log("удалён ярлык старого лаунчера: %s → %s", p.c_str(), target.c_str());
        else
            Log("ярлык старого лаунчера %s не удалён (err=%lu)", p.c_str(), LastSystemError());
    } else {
        Log("  ведёт на %s — оставляем", target.c_str());
    }
}

}  // namespace

std::wstring WideDir(int index) {
    // Indices outside 0..2 fall back to 0.
    if (index < 0 || index > 2) index = 0;
    return JoinPath(ExeDir(), Widen(Cfg().servers[index].dir));
}

std::wstring CopyDir(int index) {
    std::wstring dir = WideDir(index);
    // Only indices 0 and 1 can get the _classic suffix; index 2 and out-of-range indices never do.
    if (index >= 0 && index < 2 && g_copyClassic[index]) dir += L"_classic";
    return dir;
}

GameServerCfg CopyServer(int index) {
    if (index < 0 || index > 2) index = 0;
    GameServerCfg s = Cfg().servers[index];
    // Index 2 takes its update and game endpoints from the g_test globals, read under g_mu,
    // instead of from the configuration.
    if (index == 2) {
        std::lock_guard lk(g_mu);
        s.updateHost = g_testUpdHost;
        s.updatePort = g_testUpdPort;
        s.gameHost = g_testHost;
        s.gamePort = g_testPort;
    }
    return s;
}

bool GameRunningIn(const std::wstring& copyDir) {
    return ProgramRunning(JoinPath(copyDir, Widen(Cfg().clientExe)));
}

std::string ClientHash(int index) {
    // The client does not change under a running launcher often enough to
    // pay for reading it again: the last result stays for the whole run.
    static std::string cachedPath, cachedHash;
    std::wstring path = JoinPath(CopyDir(index), Widen(Cfg().clientExe));
    std::string key = Narrow(path);
    // Holds one entry only: switching between copies rereads the file, and a hit is never checked
    // against later changes to the client.
    if (key == cachedPath && !cachedHash.empty()) return cachedHash;
    std::string data;
    // A missing or empty client yields an empty hash and leaves the cache untouched.
    if (!ReadFileAll(path, data) || data.empty()) return {};
    std::string hash = Md5Hex(data);
    if (hash.empty()) return {};
    cachedPath = key;
    cachedHash = hash;
    return hash;
}

void UpdateClientContext() {
    int idx = g_server == 1 ? 1 : 0;
    SetClientContext(Cfg().servers[idx].id, ClientHash(idx));
}

void AddRunning(uint32_t pid, const std::string& login, int index) {
    if (pid == 0) return;
    RunningClient rc;
    rc.pid = pid;
    rc.login = login;
    rc.server = index;
    // A negative handle means none was opened; PruneRunning then opens a temporary one on each
    // pass.
    rc.process = OpenProcessHandle(pid);
    rc.startTick = TickCount();
    std::lock_guard lk(g_mu);
    g_running.push_back(std::move(rc));
}

bool RunningFor(const std::string& login, int index) {
    std::lock_guard lk(g_mu);
    for (const auto& r : g_running)
        if (r.server == index && EqualsNoCaseAscii(r.login, login)) return true;
    return false;
}

bool CanLaunchMore(int index, const GameServerCfg& server) {
    std::string account;
    bool same = false, any = false;
    {
        std::lock_guard lk(g_mu);
        account = g_account;
        for (const auto& r : g_running)
            if (r.server == index && EqualsNoCaseAscii(r.login, account)) same = true;
        any = !g_running.empty();
    }
    if (same) {
        SetStatus("этот аккаунт уже в игре на этом сервере");
        return false;
    }
    if (any && GameRouteBusyFor(server)) {
        SetStatus("через прокси параллельно можно играть только на одном сервере");
        return false;
    }
    return true;
}

// An unknown end is never abnormal; a signal is abnormal unless it is SIGINT; an exit code is
// abnormal from 0xC0000000 up, except 0xC000013A. Example: code 1 is normal, signal 11 abnormal.
bool IsAbnormalEnd(const ProcEnd& end) {
    if (!end.known) return false;
    if (end.signaled) return end.signal != SIGINT;
    return end.code >= 0xC0000000u && end.code != 0xC000013Au;
}

uint32_t EndCode(const ProcEnd& end) {
    return end.signaled ? static_cast<uint32_t>(end.signal) : end.code;
}

void PruneRunning() {
    // The process calls run without g_mu: only the list is copied and
    // updated under it. Entries added meanwhile stay for the next prune.
    std::vector<RunningClient> seen;
    {
        std::lock_guard lk(g_mu);
        seen = g_running;
    }
    std::vector<const RunningClient*> ended;
    std::vector<GameExit> exits;
    for (const auto& r : seen) {
        // Only entries with their own handle get a ProcEnd, so only they can be reported as
        // abnormal exits.
        const bool own = r.process >= 0;
        const int handle = own ? r.process : OpenProcessHandle(r.pid);
        if (handle >= 0) {
            ProcEnd end;
            const bool over = ProcessEnded(handle, own ? &end : nullptr);
            if (!own) CloseProcessHandle(handle);
            if (!over) continue;
            if (own && IsAbnormalEnd(end)) {
                // Whole seconds, truncated: 90500 ms since start gives 90.
                const uint32_t secs = TicksSince(r.startTick) / 1000;
                const uint32_t code = EndCode(end);
                exits.push_back({r.server, code, secs});
                Log("клиент (pid %lu) закрылся с ошибкой 0x%08lX через %lu с",
                    static_cast<unsigned long>(r.pid), static_cast<unsigned long>(code),
                    static_cast<unsigned long>(secs));
            }
        }
        ended.push_back(&r);  // ended, or gone and never ours to watch
    }
    if (ended.empty()) return;
    {
        std::lock_guard lk(g_mu);
        // Matching on pid, handle and start tick removes exactly the copied entries; pointers into
        // seen stay valid because seen is not changed after the copy.
        std::erase_if(g_running, [&](const RunningClient& r) {
            for (const RunningClient* e : ended)
                if (e->pid == r.pid && e->process == r.process && e->startTick == r.startTick)
                    return true;
            return false;
        });
        g_gameExits.insert(g_gameExits.end(), exits.begin(), exits.end());
    }
    // Owned handles are closed after the lock is released, once their entries are gone from
    // g_running.
    for (const RunningClient* e : ended)
        if (e->process >= 0) CloseProcessHandle(e->process);
}

void RemoveOldShortcutsIn(const std::vector<std::wstring>& folders) {
    std::string ownDir = Narrow(ExeDir());
    for (const auto& folder : folders) {
        std::vector<DirEntry> entries;
        // Empty or unlistable folders are skipped, as are subdirectories below; only files ending
        // in kShortcutExt are looked at.
        if (folder.empty() || !ListDirEntries(folder, entries)) continue;
        for (const auto& e : entries) {
            if (e.isDir) continue;
            std::string name = Narrow(e.name);
            if (!EndsWithNoCase(name, kShortcutExt)) continue;
            std::string key;
            // Spaces, underscores and hyphens are dropped before the lower-case substring test, so
            // spellings with those separators still match.
            for (char c : name)
                if (c != ' ' && c != '_' && c != '-') key.push_back(c);
            if (AsciiLower(key).find("draskel") == std::string::npos) continue;
            CheckShortcut(JoinPath(folder, e.name), ownDir);
        }
    }
}

void RemoveOldShortcutsAsync() {
    // Runs on a detached thread under RunGuarded, so the caller does not wait for the folder scan.
    StartDetached([] { RunGuarded("ярлыки", [] { RemoveOldShortcutsIn(ShortcutFolders()); }); });
}

}  // namespace dkl
