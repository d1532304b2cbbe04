/*
 * Builds the single process-wide Config. The constructor derives defaults from build constants,
 * and LoadText overlays INI-style text section by section, key by key. LoadLauncherConfig applies
 * Launcher.cfg (or the built-in text) and then Launcher.local.cfg, so local keys win.
 * RestoreLauncherCfg rewrites Launcher.cfg to the built-in text whenever its normalised content
 * differs. Cfg creates the instance lazily under std::call_once.
 */
#include "config/config.h"

#include <mutex>
#include <string>

#include "dkl/build_settings.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace dkl {
namespace {

// Strips every trailing '/' from the site constant before appending, so a base ending in "//"
// joined with "/cabinet" still has exactly one slash between them.
std::string SiteJoin(std::string_view path) {
    std::string base = build::kSiteUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

// Adds at most one '/'; an empty site constant yields "/".
std::string SiteRoot() {
    std::string s = build::kSiteUrl;
    if (s.empty() || s.back() != '/') s.push_back('/');
    return s;
}

// Exact and case-sensitive: "TRUE", "yes" and "on" all read as false.
bool Bool(std::string_view v) { return v == "1" || v == "true"; }

// Host-and-port value split at the last ':'; the port changes only when a
// ':' is present.
void HostPort(std::string_view v, std::string& host, int& port) {
    // Splits at the last ':', so "a:b:70" gives host "a:b" and port 70.
    size_t pos = v.rfind(':');
    if (pos == std::string_view::npos) {
        host = std::string(TrimWs(v));
        return;
    }
    host = std::string(TrimWs(v.substr(0, pos)));
    port = AtoiC(v.substr(pos + 1));
}

// Allocated once by Cfg and never freed, so references returned by Cfg stay valid for the whole
// process.
Config* g_cfg = nullptr;
std::once_flag g_cfgOnce;

}  // namespace

// The derived URLs are computed only here. A later [auth] base override does not update filesBase
// or newsUrl; those need their own keys. The third server slot, "test", has empty hosts and zero
// ports until a [server.test] section fills them.
Config::Config() {
    launcherServer = build::kLauncherServer;
    authBase = build::kAuthBase;
    webAuthUrl = SiteJoin("/launcher/webauth");
    filesBase = authBase + "/gamefiles";
    updateBase = SiteJoin("/updates");
    newsUrl = authBase + "/launcher/news";
    siteUrl = SiteRoot();
    cabinetUrl = SiteJoin("/cabinet");
    registerUrl = SiteJoin("/register");
    forumUrl = SiteRoot();
    supportUrl = SiteJoin("/support");
    forgotUrl = SiteJoin("/password/forgot");
    feedUrl = SiteJoin("/launcher/feed");
    eulaUrl = SiteJoin("/launcher/eula");
    profileUrl = SiteJoin("/launcher/profile");
    reportUrl = SiteJoin("/launcher/report");
    gameHost = build::kServer1Addr;
    servers[0] = {"vornik", "vornik", build::kServer1Addr, 60010, build::kServer1Addr, 60000, ""};
    servers[1] = {"zerkal", "zerkal", build::kServer2Addr, 60010, build::kServer2Addr, 60000, ""};
    servers[2] = {"test", "test", "", 0, "", 0, ""};
}

// Values left unmentioned by the text keep their current values, so repeated calls layer on top of
// each other. Section names and keys are lowercased, but values keep their case.
void Config::LoadText(std::string_view text) {
    std::string section;
    size_t start = 0;
    // Using `<=` together with the break when end reaches the size handles a last line without
    // '\n'. For example, "a=1\n" (size 4) parses "a=1", then sees start 4, finds an empty line at
    // end 4 and stops.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = TrimWs(text.substr(start, end - start));
        start = end + 1;
        // Only whole lines starting with '#' or ';' after trimming are comments; text after a
        // value is kept as part of that value.
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            if (end == text.size()) break;
            continue;
        }
        // Without a closing ']' the rest of the line becomes the name. Keys under an unrecognised
        // section fall through every branch below and are ignored.
        if (line[0] == '[') {
            std::string_view name = line.substr(1);
            size_t close = name.find(']');
            if (close != std::string_view::npos) name = name.substr(0, close);
            section = AsciiLower(TrimWs(name));
        } else if (size_t eq = line.find('='); eq != std::string_view::npos) {
            std::string key = AsciiLower(TrimWs(line.substr(0, eq)));
            std::string value(TrimWs(line.substr(eq + 1)));
            const std::string& s = section;
            // The routing keys are checked before the section branches. "socks" is also accepted
            // before any section header, where s is still empty.
            bool routing = s == "proxy" || s == "vpn";
            if ((s.empty() || routing) && (key == "socks" || key == "socks_proxy")) {
                socksProxy = value;
            } else if (routing && (key == "game_host" || key == "game_server")) {
                gameHost = value;
            } else if (routing && key == "game_port") {
                gamePort = AtoiC(value);
            } else if (routing && (key == "udp_listen" || key == "game_udp_listen")) {
                udpListenPort = AtoiC(value);
            } else if (s == "launcher") {
                if (key == "server") launcherServer = value;
                else if (key == "port") launcherPort = AtoiC(value);
            } else if (s == "auth") {
                if (key == "base") authBase = value;
                else if (key == "webauth") webAuthUrl = value;
                else if (key == "files") filesBase = value;
                else if (key == "allow_http") allowHttp = Bool(value);
            } else if (s == "update") {
                // The literal "off" empties updateBase instead of storing the word.
                if (key == "base") updateBase = value == "off" ? std::string() : value;
                else if (key == "self") selfUpdate = Bool(value);
            } else if (s == "urls") {
                std::string* field = key == "news"       ? &newsUrl
                                     : key == "site"     ? &siteUrl
                                     : key == "cabinet"  ? &cabinetUrl
                                     : key == "register" ? &registerUrl
                                     : key == "forum"    ? &forumUrl
                                     : key == "support"  ? &supportUrl
                                     : key == "forgot"   ? &forgotUrl
                                     : key == "feed"     ? &feedUrl
                                     : key == "eula"     ? &eulaUrl
                                     : key == "profile"  ? &profileUrl
                                     : key == "report"   ? &reportUrl
                                                         : nullptr;
                // Keys not in the table map to nullptr and are dropped.
                if (field) *field = value;
            } else if (s == "servers") {
                if (key == "playable") playable = value;
            } else if (s == "client") {
                if (key == "exe") clientExe = value;
                else if (key == "exe_override") clientExeOverride = value;
                else if (key == "drive_login") driveLogin = Bool(value);
                else if (key == "login_delay_ms") loginDelayMs = AtoiC(value);
            } else if (s.size() > 7 && StartsWith(s, "server.")) {
                std::string id = s.substr(7);
                for (auto& srv : servers) {
                    if (srv.id != id) continue;
                    if (key == "dir") srv.dir = value;
                    else if (key == "update") HostPort(value, srv.updateHost, srv.updatePort);
                    else if (key == "game") HostPort(value, srv.gameHost, srv.gamePort);
                    else if (key == "fast") srv.fastChannel = value;
                    break;
                }
            }
        }
        if (end == text.size()) break;
    }
}

// The read is limited by kSmallFileCap. On failure the current values stay untouched and the
// caller sees false.
bool Config::Load(const std::wstring& path) {
    std::string text;
    if (!ReadFileAll(path, text, kSmallFileCap)) return false;
    LoadText(text);
    return true;
}

const GameServerCfg* Config::Server(std::string_view id) const {
    for (const auto& s : servers)
        if (s.id == id) return &s;
    return nullptr;
}

// call_once makes concurrent first calls construct exactly one Config.
Config& Cfg() {
    std::call_once(g_cfgOnce, [] { g_cfg = new Config(); });
    return *g_cfg;
}

// Assigns into the existing object rather than replacing it, so references previously taken from
// Cfg see the reset values.
void ResetConfigForTest() { Cfg() = Config(); }

// Removes CR anywhere, not only at line ends, and trims only the tail. A CRLF file with extra
// trailing blank lines therefore equals the LF built-in text, but leading or inner whitespace
// differences still count.
std::string CfgNorm(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out.push_back(c);
    while (!out.empty() && (out.back() == '\t' || out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Loading this text overrides some constructor defaults, for instance login_delay_ms 4000 becomes
// 6000 and exe_override becomes runner.exe.
std::string BuiltinConfigText() {
    std::string auth = build::kAuthBase;
    std::string s1 = build::kServer1Addr, s2 = build::kServer2Addr;
    return "[auth]\n"
           "base=" + auth + "\n"
           "files=" + auth + "/gamefiles\n"
           "\n"
           "[urls]\n"
           "news=" + auth + "/launcher/news\n"
           "\n"
           "[client]\n"
           "exe=Client.exe\n"
           "exe_override=runner.exe\n"
           "drive_login=0\n"
           "login_delay_ms=6000\n"
           "\n"
           "[server.vornik]\n"
           "dir=vornik\n"
           "update=" + s1 + ":60010\n"
           "game=" + s1 + ":60000\n"
           "\n"
           "[server.zerkal]\n"
           "dir=zerkal\n"
           "update=" + s2 + ":60010\n"
           "game=" + s2 + ":60000\n";
}

// The file is written with CR LF line ends, and the comparison goes through CfgNorm, so
// line-ending differences alone never trigger a rewrite.
bool RestoreLauncherCfg(const std::wstring& dir) {
    std::string builtin = BuiltinConfigText();
    std::string disk;
    disk.reserve(builtin.size() + 32);
    for (char c : builtin) {
        if (c == '\n') disk.push_back('\r');
        disk.push_back(c);
    }
    std::wstring path = JoinPath(dir, L"Launcher.cfg");
    std::string current;
    bool wrote = false, ok = true;
    if (ReadFileAll(path, current, kSmallFileCap)) {
        if (CfgNorm(current) != CfgNorm(builtin)) {
            wrote = true;
            ok = WriteFileAtomic(path, disk);
            if (ok) Log("Launcher.cfg: был изменён — восстановлен из лаунчера (своё — в Launcher.local.cfg)");
        }
    } else {
        wrote = true;
        ok = WriteFileAtomic(path, disk);
        if (ok) Log("Launcher.cfg: не найден — создан заново");
    }
    if (!ok) Log("Launcher.cfg: не удалось записать — работаем со встроенными настройками");
    // Client.autologin.exe is removed whenever a write was attempted, even when that write failed.
    if (wrote) RemoveFile(JoinPath(dir, L"Client.autologin.exe"));
    return ok;
}

void LoadLauncherConfig(const std::wstring& dir, bool builtinOnly) {
    Config& cfg = Cfg();
    std::wstring main = JoinPath(dir, L"Launcher.cfg");
    // A Launcher.cfg that exists but cannot be read falls back to the
    // built-in text as well.
    if (builtinOnly || !(PathExists(main) && cfg.Load(main))) cfg.LoadText(BuiltinConfigText());
    std::wstring local = JoinPath(dir, L"Launcher.local.cfg");
    // Applied after the main file so its keys override it; a missing local file is silent.
    if (PathExists(local) && cfg.Load(local)) Log("Launcher.local.cfg: применены свои настройки");
}

}  // namespace dkl
