/*
 * Drives Play for a game server and for the test server, which always uses copy 2. RequestPlay and
 * StartPlayTest either launch at once or set a pending flag and start the copy's update check.
 * PendingPlayStep and PendingTestPlayStep then resume on later frames once g_updating clears. The
 * launch itself runs on the sign-in worker through RunAuth: PlayWorker or TestWorker obtains a
 * ticket, then LaunchPrepared routes the copy, installs the launcher's client build, repairs
 * autoexec.cfg, arms the login proxy and starts the client. It leaves g_phase at Launched or back
 * at Authed; the minimise request crosses to the UI thread through an atomic flag.
 */
#include "game/play.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "account/auth.h"
#include "account/flows.h"
#include "account/login_proxy.h"
#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "dkl/build_settings.h"
#include "game/client_start.h"
#include "game/copies.h"
#include "game/game_cfg.h"
#include "game/route.h"
#include "update/orchestrator.h"
#include "update/self_update.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/tick.h"

namespace dkl {
namespace {

// Set by a worker after a successful launch and cleared by TakeMinimizeRequest on the UI thread;
// it is atomic because the two threads touch it without g_mu.
std::atomic<bool> g_minimizeRequest{false};

// Copies the progress text under g_mu, since another thread may be writing g_copyProg while the UI
// thread reads it.
std::string ProgressText(int index) {
    std::lock_guard lk(g_mu);
    return g_copyProg[index].text;
}

// Example: text "файлы игры не обновились" with progress "5/10" becomes "файлы игры не обновились:
// 5/10"; an empty progress leaves the text unchanged.
std::string WithProgress(std::string text, int index) {
    std::string prog = ProgressText(index);
    if (!prog.empty()) text += ": " + prog;
    return text;
}

// A copy counts as having a client when the configured executable exists in its folder; the file's
// contents are not checked.
bool HasClient(int index) {
    return PathExists(JoinPath(CopyDir(index), Widen(Cfg().clientExe)));
}

// Resolves a name against the launcher's folder; the result is empty for an empty name, a missing
// path or a directory.
std::wstring ResolveBeside(const std::string& name) {
    if (name.empty()) return {};
    // Absolute names stay as they are: a drive letter, or a POSIX root.
    bool absolute = (name.size() > 1 && name[1] == ':') || name[0] == '/';
    // The empty check above guarantees name[0] exists; "C:\x" or "/opt/x" stays as given, while
    // "runner.exe" is joined to ExeDir.
    std::wstring path = absolute ? Widen(name) : JoinPath(ExeDir(), Widen(name));
    return PathExists(path) && !IsDirectory(path) ? path : std::wstring();
}

// Little-endian reads; bytes past the end count as 0.
uint64_t ReadLe(const std::string& b, uint64_t off, int n) {
    // Example: bytes 01 02 at off with n 2 give 0x0201; with off at or past the end every byte
    // reads 0, so callers get 0 instead of indexing out of range.
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        uint64_t at = off + static_cast<uint64_t>(i);
        uint64_t byte = at < b.size() ? static_cast<unsigned char>(b[at]) : 0;
        v |= byte << (8 * i);
    }
    return v;
}

// Steps 2.2-2.9 of both workers: the copy is prepared, the proxy armed and
// the client started.
void LaunchPrepared(int index, const std::string& login, const std::string& ticket,
                    const GameServerCfg& server, bool minimize, bool test) {
    // Without the login proxy on its port the client could not sign in, so the launch stops at
    // Authed and the status names the port.
    if (!g_proxyOk) {
        SetStatus("порт входа 127.0.0.1:" + std::to_string(kLoginProxyPort) +
                  " занят — закройте другие копии лаунчера");
        g_phase = Authed;
        return;
    }
    // The copy is fully prepared (route, client build, autoexec.cfg, proxy address in
    // ClientConfig.xml) before the proxy is armed and the client started; a test launch keeps the
    // copy's own client.
    std::wstring dir = CopyDir(index);
    PrepareGameRoute(dir, server);
    if (!test) InstallClientOverride(dir);
    EnsureGameCfg(index);
    // The proxy listens on the fixed port; tests run it on a free one.
    int port = AuthProxyPort() > 0 ? AuthProxyPort() : kLoginProxyPort;
    EnsureClientRamblerProxy(JoinPath(dir, L"Game/ClientConfig.xml"), port);
    AuthProxyArm(login, ticket);
    LaunchResult r = LaunchAndDrive(dir, login, ticket);
    if (r.ok) {
        AddRunning(r.pid, login, index);
        if (!r.message.empty()) SetStatus(r.message);
        // Written before the phase: the frame driver reads it only in
        // phase Launched.
        g_launchedAt = TickCount();
        g_phase = Launched;
        if (test) Log("вход на ТЕСТОВЫЙ сервер (админ) %s", server.gameHost.c_str());
        if (minimize) g_minimizeRequest = true;
        return;
    }
    // The failure text is kept in g_launchFailErr only for game-server launches; a failed test
    // launch only shows the status.
    std::string text = r.message.empty() ? "не удалось запустить клиент" : r.message;
    SetStatus(text);
    if (!test) {
        std::lock_guard lk(g_mu);
        g_launchFailErr = text;
    }
    g_phase = Authed;
}

// Runs on the sign-in worker; the device is copied under g_mu so the lock is not held during the
// network request. A ticket leads to a launch, relogin forgets the login, a required EULA is
// stored with an empty status, and other failures show text and end in Failed only when an update
// is needed.
void PlayWorker(int index, bool minimize) {
    std::string device;
    {
        std::lock_guard lk(g_mu);
        device = g_device;
    }
    SessionResult s = RequestSession(device, true);
    KickIfVersionRefused(s.needUpdate);
    if (s.ok && !s.ticket.empty()) {
        {
            std::lock_guard lk(g_mu);
            // The stored profile token is replaced only when the session returned a complete one
            // (email, sig and a positive exp); otherwise the old one stays.
            if (!s.profile.email.empty() && !s.profile.sig.empty() && s.profile.exp > 0)
                g_ptok = s.profile;
        }
        LaunchPrepared(index, s.login, s.ticket, CopyServer(index), minimize, false);
    } else if (s.relogin) {
        ForgetLogin(s.error);
    } else if (s.eulaRequired) {
        {
            std::lock_guard lk(g_mu);
            g_eula = s.eula;
        }
        SetStatus("", false);
        g_phase = Authed;
    } else {
        SetStatus(s.error.empty() ? "авторизатор не выдал билет" : s.error);
        g_phase = s.needUpdate ? Failed : Authed;
    }
}

void TestWorker(bool minimize) {
    std::string device;
    std::vector<std::string> via;
    {
        std::lock_guard lk(g_mu);
        device = g_device;
        // Every other known device goes into via; empty entries and the current device itself are
        // skipped.
        for (const auto& k : g_known)
            if (!k.device.empty() && k.device != device) via.push_back(k.device);
    }
    TestAccess t = RequestTestAccess(device, false, via);
    KickIfVersionRefused(t.needUpdate);
    if (t.ok && !t.login.empty() && !t.ticket.empty()) {
        // The access reply may override copy 2's host and port; an empty host or a port of 0 keeps
        // the configured value.
        GameServerCfg server = CopyServer(2);
        if (!t.host.empty()) server.gameHost = t.host;
        if (t.port > 0) server.gamePort = t.port;
        LaunchPrepared(2, t.login, t.ticket, server, minimize, true);
    } else if (t.denied) {
        SetStatus("нет доступа к тестовому серверу");
        g_phase = Authed;
    } else if (t.error == "eula") {
        {
            std::lock_guard lk(g_mu);
            g_eula.present = true;
            g_eula.accepted = false;
        }
        SetStatus("", false);
        g_phase = Authed;
    } else {
        SetStatus(t.error.empty() ? "не удалось получить доступ к тесту" : t.error);
        g_phase = Authed;
    }
}

}  // namespace

// Admins with updates off and an installed client launch at once, as do g_shot and a copy whose
// game already runs; otherwise the play waits for a check of the copy. If another update is
// running, g_playCheckStarted stays false and PendingPlayStep starts the check after it ends.
void RequestPlay() {
    int index = g_server;
    if (NoUpdates() && HasClient(index)) {
        Log("запуск без обновлений (админ)");
        StartPlayChecked();
        return;
    }
    if (g_shot || GameRunningIn(CopyDir(index))) {
        StartPlayChecked();
        return;
    }
    g_playPending = index;
    bool updating = g_updating;
    g_playCheckStarted = !updating;
    if (updating) {
        SetStatus("запуск после окончания обновления другого сервера", false);
    } else {
        SetStatus("", false);
        StartUpdate(index, false);
    }
}

void StartPlayChecked() {
    int index = g_server;
    GameServerCfg server = CopyServer(index);
    // When CanLaunchMore refuses, the phase and status are left untouched.
    if (!CanLaunchMore(index, server)) return;
    g_phase = Launching;
    SetStatus("", false);
    UpdateClientContext();
    // The preference is read here on the UI thread and captured by value for the worker.
    bool minimize = UserPrefs().minimizeOnPlay;
    RunAuth([index, minimize] { PlayWorker(index, minimize); });
}

// Without skipCheck, the copy-2 check is skipped only when an admin has updates off and the test
// client is installed, or when the test game already runs; otherwise the play is parked in
// g_testPending and resumes from PendingTestPlayStep.
void StartPlayTest(bool skipCheck) {
    if (!skipCheck) {
        const Prefs& p = UserPrefs();
        bool adminNoUpdates =
            !g_shot && p.adminNoUpdates && (g_isAdmin || g_adminCached) && HasClient(2);
        if (!adminNoUpdates && !GameRunningIn(CopyDir(2))) {
            g_testPending = true;
            bool updating = g_updating;
            g_testCheckStarted = !updating;
            if (!updating) StartUpdate(2, false);
            SetStatus("проверяем файлы тестового клиента, затем вход", false);
            return;
        }
    }
    // Clearing here also ends the waiting state when PendingTestPlayStep calls back with
    // skipCheck.
    g_testPending = false;
    if (RunningFor(AccountCopy(), 2)) {
        SetStatus("этот аккаунт уже в игре на тестовом сервере");
        return;
    }
    g_phase = Launching;
    SetStatus("", false);
    SetClientContext("test", ClientHash(2));
    bool minimize = UserPrefs().minimizeOnPlay;
    RunAuth([minimize] { TestWorker(minimize); });
}

// Does nothing while no play waits or any update runs. The first call after a deferred request
// starts the check and returns; a later call, once the update has ended and no launch is in
// progress, consumes the pending index and either reports why it cannot play or starts the launch.
void PendingPlayStep() {
    if (g_playPending < 0 || g_updating) return;
    if (!g_playCheckStarted) {
        g_playCheckStarted = true;
        StartUpdate(g_playPending, false);
        return;
    }
    int phase = g_phase;
    if (phase == Launching) return;
    int index = g_playPending;
    g_playPending = -1;
    if (!g_copyOk[index]) {
        SetStatus(WithProgress("файлы игры не обновились", index));
    } else if (index != g_server) {
        SetStatus("пока шла проверка, выбран другой сервер — нажмите «Играть» ещё раз");
    } else if (!IsSignedIn(phase)) {
        SetStatus("войдите в аккаунт, чтобы играть");
    } else {
        // A phase left at Launched by an earlier start is turned back into Authed before the new
        // launch.
        if (phase == Launched) g_phase = Authed;
        StartPlayChecked();
    }
}

void PendingTestPlayStep() {
    if (!g_testPending || g_updating) return;
    if (!g_testCheckStarted) {
        g_testCheckStarted = true;
        StartUpdate(2, false);
        // The check may already be over when StartUpdate returns; only while g_updating is still
        // set does the step wait for a later frame.
        if (g_updating) return;
    }
    int phase = g_phase;
    // After a good check the launch starts only from Authed or Launched; in any other phase
    // g_testPending stays set and the next frame tries again.
    if (g_copyOk[2]) {
        if (phase == Authed || phase == Launched) StartPlayTest(true);
        return;
    }
    // Only a waiting test play reports the failed check: without one the
    // test copy is simply not in use.
    g_testPending = false;
    SetStatus(WithProgress("клиент тестового сервера не обновился", 2));
}

std::wstring ClientOverridePath() {
    const std::string& name = Cfg().clientExeOverride;
    if (name.empty()) return {};
    if (EqualsNoCaseAscii(name, "Client.autologin.exe")) {
        std::wstring runner = ResolveBeside("runner.exe");
        if (!runner.empty()) return runner;
    }
    std::wstring path = ResolveBeside(name);
    if (path.empty() && EqualsNoCaseAscii(name, "runner.exe"))
        path = ResolveBeside("Client.autologin.exe");
    return path;
}

// Walks the PE headers of the in-memory image: offset 60 holds the PE header offset, magic 0x20b
// selects a 64-bit image base at +24 instead of a 32-bit one at +28, and the 40-byte section
// headers map the virtual address to a file offset. A truncated image fails the comparisons,
// because ReadLe returns 0 past the end.
bool HasAutologinPatch(const std::string& exe) {
    if (exe.size() < 64 || exe[0] != 'M' || exe[1] != 'Z') return false;
    uint64_t pe = ReadLe(exe, 60, 4);
    const uint64_t fileHeader = pe + 4;
    if (fileHeader + 20 > exe.size()) return false;
    if (ReadLe(exe, pe, 4) != 0x00004550) return false;  // "PE\0\0"
    uint64_t sections = ReadLe(exe, fileHeader + 2, 2);
    uint64_t optSize = ReadLe(exe, fileHeader + 16, 2);
    uint64_t opt = fileHeader + 20;
    uint64_t magic = ReadLe(exe, opt, 2);
    uint64_t imageBase = magic == 0x20b ? ReadLe(exe, opt + 24, 8) : ReadLe(exe, opt + 28, 4);
    const uint64_t va = build::kAutologinCallVa;
    if (va < imageBase) return false;
    // Example: imageBase 0x400000 and va 0x401234 give rva 0x1234; a section with vaddr 0x1000 and
    // rawPtr 0x400 then yields file offset 0x634.
    uint64_t rva = va - imageBase;
    uint64_t table = opt + optSize;
    for (uint64_t i = 0; i < sections; ++i) {
        uint64_t s = table + 40 * i;
        uint64_t vsize = ReadLe(exe, s + 8, 4);
        uint64_t vaddr = ReadLe(exe, s + 12, 4);
        uint64_t rawSize = ReadLe(exe, s + 16, 4);
        uint64_t rawPtr = ReadLe(exe, s + 20, 4);
        // The RVA must fall inside both the virtual and the raw extent of a section; the first
        // section that matches decides the result.
        if (rva < vaddr || rva - vaddr >= vsize || rva - vaddr >= rawSize) continue;
        uint64_t off = rawPtr + (rva - vaddr);
        return ReadLe(exe, off, 1) == 0xE8 &&
               ReadLe(exe, off + 1, 4) == (build::kAutologinCallRel & 0xFFFFFFFFu);
    }
    return false;
}

void InstallClientOverride(const std::wstring& copyDir) {
    std::wstring source = ClientOverridePath();
    if (source.empty()) return;
    std::wstring target = JoinPath(copyDir, Widen(Cfg().clientExe));
    std::string current;
    bool haveCurrent = ReadFileAll(target, current);
    // A client that already carries the patch is never replaced.
    if (haveCurrent && HasAutologinPatch(current)) return;
    std::string build;
    if (!ReadFileAll(source, build)) return;
    // An identical client is left alone, so no needless write is made.
    if (haveCurrent && build == current) return;
    // The build is copied to a temporary ".dknew" file and renamed over the target, so the target
    // is never half-written; a leftover temporary is removed first.
    std::wstring fresh = target + L".dknew";
    RemoveFile(fresh);
    // Copied as a file, not rewritten from memory: the client keeps the
    // build's permissions (it must stay executable here).
    if (CopyNewFile(source, fresh) && RenameReplace(fresh, target)) {
        Log("клиент лаунчера установлен в %s", Narrow(copyDir).c_str());
        return;
    }
    // The error is read before RemoveFile makes another system call.
    unsigned long err = LastSystemError();
    RemoveFile(fresh);
    Log("клиент лаунчера: не удалось заменить %s (err=%lu)", Narrow(target).c_str(), err);
}

// exchange returns the flag and clears it in one step, so each request minimises the window once.
bool TakeMinimizeRequest() {
    return g_minimizeRequest.exchange(false);
}

}  // namespace dkl
