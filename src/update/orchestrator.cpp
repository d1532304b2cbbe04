/*
 * Runs the update of one game copy on a background thread. StartUpdate resets the copy's shared
 * state and starts Worker, which calls RunUpdate and then publishes the result into the globals;
 * g_copyProg is only touched under g_mu. RunUpdate refuses while the game runs in the copy, first
 * fills an empty copy from another copy on disk, then tries the signed channel through FastUpdate.
 * Only an unreachable or unconfigured channel falls through to DdtUpdate, which goes through a
 * local UDP relay when a SOCKS proxy is configured. Walk and SeedCopyFrom do the seeding.
 */
#include "update/orchestrator.h"

#include <thread>

#include "app/state.h"
#include "config/prefs.h"
#include "game/copies.h"
#include "game/game_cfg.h"
#include "game/route.h"
#include "update/channel_sync.h"
#include "update/legacy.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace dkl {
namespace {

constexpr const char* kRunningText = "Игра запущена — обновление после её закрытия";
constexpr const char* kNoAddressText = "нет адреса сервера обновлений";
constexpr int kUpdateRelayPort = 60110;

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           EqualsNoCaseAscii(s.substr(s.size() - suffix.size()), suffix);
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualsNoCaseAscii(s.substr(0, prefix.size()), prefix);
}

// Files of a copy that the seeding takes: the client and libraries at the
// top, the game data below Game/, but never the player's own settings.
bool SeedTakes(const std::string& path) {
    // A top-level path has no '/': only the client and .dll files are taken, so "Client.exe" and
    // "x.DLL" pass and "readme.txt" does not. Below the top, only Game/ is taken, less the three
    // player files.
    if (path.find('/') == std::string::npos)
        return EqualsNoCaseAscii(path, "Client.exe") || EndsWithNoCase(path, ".dll");
    if (!StartsWithNoCase(path, "Game/")) return false;
    static const char* const kPlayerFiles[] = {"Game/autoexec.cfg", "Game/ClientGameSettings.xml",
                                               "Game/keys.cfg"};
    for (const char* f : kPlayerFiles)
        if (EqualsNoCaseAscii(path, f)) return false;
    return true;
}

// Folder names of every copy, so that seeding from the launcher's own
// folder never copies one copy into another.
std::vector<std::wstring> CopyFolderNames() {
    // Five names: the folders of servers 0..2, plus the "_classic" folders of servers 0 and 1
    // only.
    std::vector<std::wstring> names;
    for (int i = 0; i < 3; ++i) names.push_back(Widen(Cfg().servers[i].dir));
    for (int i = 0; i < 2; ++i) names.push_back(Widen(Cfg().servers[i].dir + "_classic"));
    return names;
}

bool HasClient(const std::wstring& dir) {
    return PathExists(JoinPath(dir, Widen(Cfg().clientExe)));
}

void SeedNewCopy(int index, bool classic, const std::wstring& dir, const ProgressFn& sink) {
    // Runs only when the copy has no client, so an installed copy is never reseeded.
    if (HasClient(dir)) return;
    // Index 2 prefers WideDir(0). A classic copy prefers WideDir of its own index. Otherwise
    // copies 0 and 1 prefer each other: 0 takes WideDir(1), 1 takes WideDir(0).
    std::wstring preferred = index == 2 ? WideDir(0)
                             : classic  ? WideDir(index)
                                        : WideDir(1 - index);
    // Walk applies the skip list to top-level folders only. This matters when the source is
    // ExeDir(), which may hold the copy folders.
    std::vector<std::wstring> skip = CopyFolderNames();
    if (HasClient(preferred))
        SeedCopyFrom(preferred, dir, skip, sink, g_cancel);
    else if (HasClient(ExeDir()))  // older installations kept the game beside the launcher
        SeedCopyFrom(ExeDir(), dir, skip, sink, g_cancel);
}

void RemoveOldLauncher(const std::wstring& dir) {
    std::wstring path = JoinPath(dir, L"Launcher.exe");
    if (!PathExists(path)) return;
    std::string p = Narrow(path);
    if (RemoveFile(path))
        Log("удалён старый лаунчер из папки игры: %s", p.c_str());
    else
        Log("старый лаунчер в папке игры не удалился (код %lu): %s", LastSystemError(), p.c_str());
}

bool RunUpdate(int index, bool fullCheck, const std::wstring& dir, bool classic,
               std::string& error) {
    GameServerCfg server = CopyServer(index);
    // Runs on the worker thread, so each report replaces the copy's record under g_mu.
    ProgressFn sink = [index](const UpProgress& p) {
        std::lock_guard lk(g_mu);
        g_copyProg[index] = p;
    };
    if (GameRunningIn(dir)) {
        error = kRunningText;
        return false;
    }
    // With both files gone, the next sync cannot trust any earlier result and must hash everything
    // again.
    if (fullCheck) {
        RemoveFile(JoinPath(dir, L"dklauncher.hashes"));
        // A repair hashes every file: a damaged file can keep its size and
        // time, and the index would vouch for it.
        RemoveFile(JoinPath(dir, L"dklauncher.fastidx"));
    }
    SeedNewCopy(index, classic, dir, sink);

    std::string channel = UpdateChannelName(server, classic);
    std::string base = Cfg().updateBase;
    // The channel name "off" or an empty base skips the signed channel and goes straight to the
    // legacy transfer.
    bool channelTried = !base.empty() && channel != "off";
    if (channelTried) {
        bool unreachable = false;
        // On success the legacy path is never tried. On failure, unreachable tells a channel that
        // could not be reached apart from one that answered and failed.
        if (FastUpdate(dir, base, channel, {}, sink, g_cancel, error, unreachable)) return true;
        if (!g_cancel)
            Log("быстрая раздача %s: %s%s", channel.c_str(), EscapeForLog(error).c_str(),
                unreachable ? " — старый протокол" : "");
        // Only an unreachable channel falls back to the legacy transfer.
        if (g_cancel || !unreachable) return false;
    }
    // A cancel with no channel attempt clears the error, so Worker has no stale text to show.
    if (!channelTried && g_cancel) {
        error.clear();
        return false;
    }
    std::string host = server.updateHost;
    int port = server.updatePort;
    // Checked before the relay: a relay towards no address would hide it.
    if (host.empty() || port <= 0) {
        error = kNoAddressText;
        return false;
    }
    UdpRelay relay;  // stopped when this step ends
    // Each copy gets its own local port, base plus index (0..2). If the relay does not start, the
    // transfer connects to the server directly.
    if (!Cfg().socksProxy.empty() && relay.Start(kUpdateRelayPort + index, host, port)) {
        host = "127.0.0.1";
        port = kUpdateRelayPort + index;
    }
    // The relay lives until DdtUpdate returns.
    return DdtUpdate(dir, host, port, sink, g_cancel, error);
}

void Worker(int index, bool fullCheck) {
    std::wstring dir = CopyDir(index);
    bool classic = index < 2 && g_copyClassic[index];
    std::string error;
    bool ok = RunUpdate(index, fullCheck, dir, classic, error);
    if (ok) {
        // Copy 2 is never checked for an old launcher.
        if (index != 2) RemoveOldLauncher(dir);
        EnsureGameCfg(index);
    } else {
        // Worked out before taking the lock, so the process check does not run while g_mu is held.
        // A cancel or a running game still shows the text in the copy's progress, but it is not
        // raised as a failure.
        bool report = !g_cancel && !GameRunningIn(dir);
        std::lock_guard lk(g_mu);
        g_copyProg[index].phase = 5;
        g_copyProg[index].text = error;
        if (report) {
            g_updFailIdx = index;
            g_updFailErr = error;
        }
    }
    g_copyOk[index] = ok;
    // Cleared after g_copyOk. Once g_updating is false, StartUpdate can accept a new run and join
    // this thread.
    g_updating = false;
    g_updIdx = -1;
}

}  // namespace

std::string UpdateChannelName(const GameServerCfg& server, bool classic) {
    // For example, an empty fastChannel with id "eu" and classic set gives "eu-classic".
    std::string name = server.fastChannel.empty() ? server.id : server.fastChannel;
    if (classic) name += "-classic";
    return name;
}

bool NoUpdates() {
    // Never true while g_shot is set, whatever the preferences say.
    return !g_shot && UserPrefs().adminNoUpdates && (g_isAdmin || g_adminCached);
}

void StartUpdate(int index, bool fullCheck) {
    if (g_shot || g_updating || index < 0 || index > 2) return;
    // The previous worker has finished (g_updating is false), but it must be joined: assigning to
    // a joinable std::thread terminates the process.
    if (g_updWorker.joinable()) g_updWorker.join();
    g_copyTried[index] = true;
    // Set before the thread starts, so a second call in the meantime returns at the guard.
    g_updating = true;
    g_updIdx = index;
    g_copyOk[index] = false;
    g_copyPaused[index] = false;
    g_cancel = false;
    {
        std::lock_guard lk(g_mu);
        g_copyProg[index] = UpProgress();
        g_copyProg[index].phase = 1;
    }
    DdtSetLauncherFiles({});
    g_updWorker = std::thread(Worker, index, fullCheck);
}

void Walk(const std::wstring& root, const std::wstring& rel, std::vector<LocalFile>& out,
          const std::vector<std::wstring>& skip) {
    std::wstring dir = rel.empty() ? root : JoinPath(root, rel);
    std::vector<DirEntry> entries;
    // An unreadable folder adds nothing; it is not an error.
    if (!ListDirEntries(dir, entries)) return;
    for (const auto& e : entries) {
        std::wstring sub = rel.empty() ? e.name : rel + L"/" + e.name;
        std::string name = Narrow(e.name);
        if (e.isDir) {
            bool skipped = false;
            if (rel.empty())
                for (const auto& s : skip)
                    if (EqualsNoCaseAscii(name, Narrow(s))) skipped = true;
            // The skip list is passed only at the top level, so a deeper folder with a copy's name
            // is still walked.
            if (!skipped) Walk(root, sub, out, {});
            continue;
        }
        // The hash file is dropped only at the root. Any file ending in .dkpart is dropped at
        // every depth.
        if (rel.empty() && EqualsNoCaseAscii(name, "dklauncher.hashes")) continue;
        if (EndsWithNoCase(name, ".dkpart")) continue;
        LocalFile f;
        if (!FileSizeMtime(JoinPath(root, sub), f.size, f.mtime))
            continue;  // vanished, or a link to a folder
        f.path = Narrow(sub);
        out.push_back(std::move(f));
    }
}

bool SeedCopyFrom(const std::wstring& source, const std::wstring& target,
                  const std::vector<std::wstring>& skip, const ProgressFn& progress,
                  std::atomic<bool>& cancel) {
    std::vector<LocalFile> list;
    // The whole source is listed, and SeedTakes filters later. Because of that, totalBytes and
    // totalFiles count files that are never copied.
    Walk(source, L"", list, skip);
    // An empty or unreadable source returns without any progress report.
    if (list.empty()) return false;
    UpProgress p;
    p.phase = 1;
    p.text = "Копирование файлов игры с диска…";
    for (const auto& f : list) p.totalBytes += f.size;
    p.totalFiles = static_cast<uint32_t>(list.size());
    progress(p);
    int copied = 0;
    uint32_t taken = 0;
    for (const auto& f : list) {
        if (cancel) break;
        if (!SeedTakes(f.path)) continue;
        std::wstring dst = JoinPath(target, Widen(f.path));
        // An existing target file is never overwritten, and it does not count as copied.
        if (!PathExists(dst)) {
            EnsureDir(ParentDir(dst));
            if (CopyNewFile(JoinPath(source, Widen(f.path)), dst)) ++copied;
        }
        p.doneBytes += f.size;
        ++p.doneFiles;
        // Reports once every 32 taken files, to keep progress callbacks rare. Files left over
        // after the last multiple go unreported until the next phase.
        if (++taken % 32 == 0) {
            p.file = f.path;
            progress(p);
        }
    }
    Log("update: копия %s заполнена с диска из %s: %d файлов", Narrow(target).c_str(),
        Narrow(source).c_str(), copied);
    // A cancel still reaches the log line. The result is true as soon as any file was copied, even
    // if the copy was cut short.
    return copied > 0;
}

}  // namespace dkl
