/*
 * Builds and sends error reports from the launcher's state. MakeReportRequest gathers copies,
 * logins, secrets, ping hosts and a state text into a ReportRequest, and three paths use it:
 * automatic reports (ProcessAutoReports drains queued failures into SendAutoReport), the manual
 * report from the settings form, and the synchronous command-line mode. Uploads run as tasks in
 * g_reportThreads. The atomic g_repBusy is claimed with exchange and released on every return path
 * or by the worker, so automatic and manual sends never overlap. Shared results go back through
 * g_mu-guarded globals.
 */
#include "report/triggers.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "account/login_proxy.h"
#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "game/copies.h"
#include "net/http.h"
#include "report/crash.h"
#include "report/service.h"
#include "util/background.h"
#include "util/files.h"
#include "util/log.h"
#include "util/version.h"

namespace dkl {
namespace {

constexpr const char* kManualSummary = "Отчёт отправлен игроком из настроек";
constexpr const char* kCliSummary = "Проверка отчёта из командной строки";

// Every detached task joins this group, so WaitReportWorkers can block until all of them have
// returned.
BackgroundGroup g_reportThreads;

void Detach(std::function<void()> fn) {
    // The task moves fn into its closure and runs it inside RunGuarded under the "reports" label.
    g_reportThreads.Start([fn = std::move(fn)] { RunGuarded("reports", fn); });
}

// The longest prefix of s within max bytes that does not split a UTF-8
// character.
std::string CutUtf8(std::string s, size_t max) {
    // Callers get s unchanged when it already fits; otherwise s.size() > max, so reading s[max]
    // below stays in bounds.
    if (s.size() <= max) return s;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    // The loop steps back over continuation bytes (10xxxxxx) so the cut lands before a lead byte.
    // For example, with max 159 and s[159] the second byte of a two-byte Cyrillic letter, n
    // becomes 158 and the whole letter is dropped.
    s.resize(n);
    return s;
}

const char* Format(bool classic) {
    return classic ? "classic" : "wide";
}

std::string StateText() {
    const Prefs& p = UserPrefs();
    const Config& cfg = Cfg();
    std::string t;
    t += std::string("фаза: ") + PhaseName(g_phase) + "\n";
    // Any g_server other than 1, including negatives, reports the first server's id.
    t += "выбран сервер: " + cfg.servers[size_t(g_server == 1 ? 1 : 0)].id + "\n";
    t += std::string("формат: vornik=") + Format(g_copyClassic[0]) +
         ", zerkal=" + Format(g_copyClassic[1]) + "\n";
    t += std::string("админ-вид: ") + (g_isAdmin || g_adminCached ? "да" : "нет") +
         ", прокси входа: " + (g_proxyOk ? "ok" : "порт занят") + "\n";
    t += std::string("socks: ") + (cfg.socksProxy.empty() ? "нет" : "да") +
         ", масштаб окна: " + std::to_string(p.uiScale) + ", dpi_fix: " + (p.dpiFix ? "1" : "0") +
         "\n";
    // The lock is held from here to the return and covers the status, per-copy and running-client
    // fields read below.
    std::lock_guard lk(g_mu);
    t += "строка состояния: " + g_status + (g_statusIsError ? " (ошибка)" : "") + "\n";
    // Three copies are listed, so cfg.servers must hold at least three entries.
    for (int i = 0; i < 3; ++i) {
        t += "копия " + cfg.servers[size_t(i)].id + ": " +
             (g_copyOk[i] ? "файлы в порядке" : "не проверена/ошибка");
        if (!g_copyProg[i].text.empty()) t += " — " + g_copyProg[i].text;
        t += "\n";
    }
    t += "запущено клиентов: " + std::to_string(g_running.size()) + "\n";
    return t;
}

}  // namespace

std::string GameCrashCode(uint32_t exitCode) {
    char buf[48];
    // The exit code is printed as eight upper-case hex digits, so 0xC0000005 gives
    // "game_crash_C0000005".
    std::snprintf(buf, sizeof buf, "game_crash_%08lX", static_cast<unsigned long>(exitCode));
    return buf;
}

std::string GameCrashSummary(const std::string& serverId, uint32_t exitCode, uint32_t seconds) {
    // Measured first: a long server id must not cut a character in half.
    const int n =
        std::snprintf(nullptr, 0, "Клиент %s закрылся с ошибкой 0x%08lX через %lu с после запуска",
                      serverId.c_str(), static_cast<unsigned long>(exitCode),
                      static_cast<unsigned long>(seconds));
    // The buffer gets one extra byte for snprintf's terminator. If the measuring call failed (n <
    // 0), the buffer is one NUL byte.
    std::string s(size_t(n > 0 ? n : 0) + 1, '\0');
    std::snprintf(s.data(), s.size(),
                  "Клиент %s закрылся с ошибкой 0x%08lX через %lu с после запуска",
                  serverId.c_str(), static_cast<unsigned long>(exitCode),
                  static_cast<unsigned long>(seconds));
    // This drops the terminator, so the string holds exactly n bytes, or is empty after a failed
    // measurement.
    s.pop_back();
    // The summary is capped at 159 bytes without breaking a multi-byte character.
    return CutUtf8(std::move(s), 159);
}

ReportRequest MakeReportRequest(const std::string& kind, int server) {
    const Config& cfg = Cfg();
    const Prefs& p = UserPrefs();
    ReportRequest req;
    req.kind = kind;
    req.server = server;
    req.installId = p.installId;

    // Only copy directories that exist on disk are added.
    auto add = [&](int i, const std::wstring& dir, bool classic) {
        if (IsDirectory(dir)) req.copies.push_back({cfg.servers[size_t(i)].id, dir, classic});
    };
    auto classicDir = [&](int i) { return WideDir(i) + L"_classic"; };
    // With server < 0, the wide and classic folders of servers 0 and 1, plus copy 2, are added,
    // and both game hosts are pinged. Servers 0 and 1 add only the format chosen in g_copyClassic.
    // Server 2 adds its copy with no ping host. Any other value adds no copies.
    if (server < 0) {
        for (int i = 0; i < 2; ++i) {
            add(i, WideDir(i), false);
            add(i, classicDir(i), true);
            req.pingHosts.push_back(cfg.servers[size_t(i)].gameHost);
        }
        add(2, CopyDir(2), false);
    } else if (server <= 1) {
        const bool classic = g_copyClassic[server];
        add(server, classic ? classicDir(server) : WideDir(server), classic);
        req.pingHosts.push_back(cfg.servers[size_t(server)].gameHost);
    } else if (server == 2) {
        add(2, CopyDir(2), false);
    }

    {
        // Known accounts, the current account and device, and the test host are read under g_mu.
        // The preference logins below are read outside the lock.
        std::lock_guard lk(g_mu);
        for (const SavedAccount& a : g_known) {
            req.logins.push_back(a.login);
            req.secrets.push_back(a.device);
        }
        if (!g_account.empty()) req.logins.push_back(g_account);
        if (!g_device.empty()) req.secrets.push_back(g_device);
        if (!g_testHost.empty()) req.pingHosts.push_back(g_testHost);
    }
    if (!p.lastLogin.empty()) req.logins.push_back(p.lastLogin);
    if (!p.adminLogin.empty()) req.logins.push_back(p.adminLogin);

    // Tickets from the sign-in proxy are moved in as further secrets.
    for (std::string& t : AuthProxyTickets()) req.secrets.push_back(std::move(t));
    req.stateText = StateText();
    return req;
}

void SendAutoReport(const std::string& kind, int server, const std::string& errorCode,
                    const std::string& summary, const std::wstring& launcherDump) {
    // Reports are sent only outside demonstration mode, with the reports preference exactly 1 and
    // a report URL set.
    if (g_shot || UserPrefs().reports != 1 || Cfg().reportUrl.empty()) return;
    // exchange returns the previous value, so true means another report owns the slot. Each later
    // exit must clear the flag: the rate-limit branch does it here, the worker does it after
    // sending.
    if (g_repBusy.exchange(true)) return;
    if (!AutoReportAllowed(errorCode)) {
        g_repBusy = false;
        return;
    }
    ReportRequest req = MakeReportRequest(kind, server);
    req.errorCode = errorCode;
    req.summary = summary;
    req.launcherDump = launcherDump;
    // Game dumps are requested only for the "crash" kind.
    req.gameDumps = kind == "crash";
    // The request is moved into the worker. A failed send is only logged, and the busy flag is
    // released either way.
    Detach([req = std::move(req)] {
        ReportSendResult r = SendReport(req);
        if (!r.ok)
            Log("автоотчёт %s не отправлен: %s", req.errorCode.c_str(),
                EscapeForLog(r.error).c_str());
        g_repBusy = false;
    });
}

void ProcessAutoReports() {
    std::vector<GameExit> exits;
    int updIdx;
    std::string updErr, launchErr;
    {
        std::lock_guard lk(g_mu);
        // The swaps and the reset to -1 drain the queues under the lock, so each failure is seen
        // once. Sending happens after the lock is released, because MakeReportRequest takes g_mu
        // itself. While one send is running, later calls in this pass stop at the busy check, and
        // their entries are not requeued.
        exits.swap(g_gameExits);
        updIdx = g_updFailIdx;
        updErr = g_updFailErr;
        g_updFailIdx = -1;
        launchErr.swap(g_launchFailErr);
    }
    const Config& cfg = Cfg();
    for (const GameExit& e : exits) {
        // A server index outside 0..2 is reported as server 0.
        const int idx = e.server >= 0 && e.server <= 2 ? e.server : 0;
        SendAutoReport("crash", idx, GameCrashCode(e.exitCode),
                       GameCrashSummary(cfg.servers[size_t(idx)].id, e.exitCode, e.seconds), L"");
    }
    // The update error code carries the server id, e.g. "update_failed_" followed by that id.
    if (updIdx >= 0 && updIdx <= 2)
        SendAutoReport("auto", updIdx, "update_failed_" + cfg.servers[size_t(updIdx)].id,
                       "Файлы игры не обновились: " + updErr, L"");
    if (!launchErr.empty())
        SendAutoReport("auto", g_server, "launch_failed", "Клиент не запустился: " + launchErr,
                       L"");
}

void FetchReportInfoAsync() {
    if (g_shot) return;
    // This uses the same claim-with-exchange pattern as g_repBusy. The flag is cleared only after
    // g_repInfo has been replaced under the lock.
    if (g_repInfoLoading.exchange(true)) return;
    Detach([] {
        ReportInfo info = FetchReportInfo();
        {
            std::lock_guard lk(g_mu);
            g_repInfo = std::move(info);
        }
        g_repInfoLoading = false;
    });
}

void StartManualReport() {
    // The manual report shares g_repBusy with the automatic ones, so a click while any report runs
    // does nothing.
    if (g_repBusy.exchange(true)) return;
    ReportRequest req = MakeReportRequest("manual", -1);
    req.summary = kManualSummary;
    req.comment = g_repComment;
    req.contact = g_repContact;
    req.gameDumps = g_repDumps;
    // The pending launcher dump is attached once and then cleared, so it is not sent again.
    if (!g_launcherDump.empty()) {
        req.launcherDump = g_launcherDump;
        g_launcherDump.clear();
    }
    // The dialog state is set before the worker starts. The worker writes g_repCode and g_repErr
    // under the lock, then clears busy, and sets g_repDone last.
    g_repDlg = 2;
    g_repDone = false;
    Detach([req = std::move(req)] {
        // The progress callback runs on the worker thread, so g_repStage is written under g_mu.
        ReportSendResult r = SendReport(req, [](const std::string& stage) {
            std::lock_guard lk(g_mu);
            g_repStage = stage;
        });
        {
            std::lock_guard lk(g_mu);
            g_repCode = r.code;
            g_repErr = r.ok ? std::string() : r.error;
        }
        g_repBusy = false;
        g_repDone = true;
    });
}

// Before building the request, this loads preferences, the config files in the order listed, HTTP
// settings and the saved sessions into g_known, so the request sees the same logins the window
// would. Sending and building both run synchronously on the calling thread.
int AppReportCli(const std::wstring& path, bool send) {
    PrefsLoad();
    const std::wstring dir = ExeDir();
    for (const wchar_t* name : {L"Launcher.cfg", L"Launcher.local.cfg"}) {
        const std::wstring file = JoinPath(dir, name);
        if (PathExists(file)) Cfg().Load(file);
    }
    HttpSetUserAgent(std::string("DKLauncher/") + AppVersion());
    HttpAllowPlainHttp(Cfg().allowHttp);
    std::vector<SavedAccount> saved;
    if (SessionLoad(saved)) {
        std::lock_guard lk(g_mu);
        g_known = std::move(saved);
    }

    ReportRequest req = MakeReportRequest("manual", -1);
    req.summary = kCliSummary;
    req.comment = "проверка, удалить";

    if (send) {
        ReportSendResult r =
            SendReport(req, [](const std::string& stage) { Log("отчёт: %s", stage.c_str()); });
        Log("отчёт (--report-send): %s %s", r.ok ? "код" : "ошибка",
            r.ok ? r.code.c_str() : r.error.c_str());
        // The code on standard output, for scripts and support.
        if (r.ok)
            std::printf("%s\n", r.code.c_str());
        else
            std::fprintf(stderr, "Draskel: отчёт не отправлен: %s\n", r.error.c_str());
        // On success the report code goes to standard output and the process exits with 0. On
        // failure the error goes to stderr and it exits with 1.
        return r.ok ? 0 : 1;
    }
    std::string meta;
    // BuildReportZip fills meta; only its size is logged.
    const bool ok = BuildReportZip(req, path, meta);
    Log("отчёт (--report-zip): %s, meta %u байт", ok ? "собран" : "ошибка",
        static_cast<unsigned>(meta.size()));
    if (ok)
        std::printf("%s\n", Narrow(path).c_str());
    else
        std::fprintf(stderr, "Draskel: отчёт не собран: %s\n", Narrow(path).c_str());
    return ok ? 0 : 1;
}

void WaitReportWorkers() {
    g_reportThreads.Wait();
}

}  // namespace dkl
