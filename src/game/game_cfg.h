// The game client's settings file Game/autoexec.cfg of a copy: default file,
// repairs, a key/value model for the settings page and line-preserving saves.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dkl {

struct GameCfg {
    int idx = -1;                                           // copy whose file is loaded; -1 none
    bool loaded = false;                                    // read and not empty
    bool unreadable = false;                                // exists but could not be read
    std::string text;                                       // content as last read
    std::vector<std::pair<std::string, std::string>> vals;  // file order, page additions at the end
    std::vector<std::pair<std::string, std::string>> orig;  // vals right after loading

    // Replaces the value of the first pair with this key, else appends one.
    void Set(const std::string& key, const std::string& value);
    // Value of the first pair with this key, or nullptr.
    const std::string* Get(const std::string& key) const;
};

// The settings page's model (UI thread).
extern GameCfg g_gameCfg;
extern bool g_gameCfgDirty;
extern std::string g_gameCfgMsg;

// CopyDir(idx) + Game/autoexec.cfg.
std::wstring GameCfgPath(int idx);
// One line without its line end: set <key> "<value>".
bool ParseSetLine(std::string_view line, std::string& key, std::string& value);
// Fills g_gameCfg for the copy; calls EnsureGameCfg first.
void LoadGameCfg(int idx);
// Writes the keys changed since loading into the file of g_gameCfg.idx.
bool SaveGameCfg();
// Creates the default file or repairs the settings the launcher insists on.
void EnsureGameCfg(int idx);
// 13 "WxH" names; r_mode is an index into this list.
std::vector<std::string> ResTable(int idx);

// True when the copy's client runs under Wine here (a Windows executable).
bool ClientUnderWine(const std::wstring& copyDir);

// Desktop area without panels; false when it cannot be had.
bool DesktopWorkArea(int& width, int& height);
// Replaces the desktop area (tests); width 0 restores the real one.
void SetWorkAreaForTest(int width, int height);

// Platform facts of this module.
// The desktop area as the system reports it (DesktopWorkArea without a
// test's replacement).
bool SystemWorkArea(int& width, int& height);
// True when the file or one of its folders does not exist.
bool GameCfgFileMissing(const std::wstring& path);
void GameCfgSleepMs(int ms);

}  // namespace dkl
