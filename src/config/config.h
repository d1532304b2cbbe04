// Deployment settings: built-in defaults, overlaid by Launcher.cfg and then
// by Launcher.local.cfg beside the executable.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace dkl {

struct GameServerCfg {
    std::string id;
    std::string dir;
    std::string updateHost;
    int updatePort = 0;
    std::string gameHost;
    int gamePort = 0;
    std::string fastChannel;
};

struct Config {
    std::string launcherServer;
    int launcherPort = 60010;
    std::string authBase;
    std::string webAuthUrl;
    std::string filesBase;
    std::string updateBase;
    bool selfUpdate = true;
    std::string newsUrl;
    std::string siteUrl;
    std::string cabinetUrl;
    std::string registerUrl;
    std::string forumUrl;
    std::string supportUrl;
    std::string forgotUrl;
    std::string feedUrl;
    std::string eulaUrl;
    std::string profileUrl;
    std::string reportUrl;
    std::string playable;
    std::string clientExe = "Client.exe";
    std::string clientExeOverride;
    bool driveLogin = false;
    int loginDelayMs = 4000;
    bool allowHttp = false;
    std::string socksProxy;
    std::string gameHost;
    int gamePort = 60000;
    int udpListenPort = 60000;
    std::array<GameServerCfg, 3> servers;

    Config();  // built-in defaults

    // Applies a configuration text on top of the current values.
    void LoadText(std::string_view text);
    // Reads a file whole and applies it; an unreadable file changes nothing.
    bool Load(const std::wstring& path);
    // The entry with exactly this id, or nullptr.
    const GameServerCfg* Server(std::string_view id) const;
};

// The one process-wide configuration.
Config& Cfg();
// Restores the built-in defaults (tests).
void ResetConfigForTest();

// Text with every CR removed and trailing tabs, line feeds and spaces cut.
std::string CfgNorm(std::string_view text);
// The built-in configuration text (LF line ends), the content of Launcher.cfg.
std::string BuiltinConfigText();

// Makes Launcher.cfg in dir equal the built-in text (CR LF on disk), with
// the log lines of each case; deletes Client.autologin.exe when it had to
// write. False when the file differs and could not be rewritten.
bool RestoreLauncherCfg(const std::wstring& dir);
// Loads Launcher.cfg (or the built-in text) and then Launcher.local.cfg.
// builtinOnly skips Launcher.cfg: after a failed restore its content is not
// the launcher's.
void LoadLauncherConfig(const std::wstring& dir, bool builtinOnly = false);

}  // namespace dkl
