// The two settings pages that replace the main page: the launcher's own
// settings (page 1) and the game settings of one copy (page 2). The Draw…
// functions run on the UI thread inside the frame driver's root window with
// the frame's phase snapshot; the text and availability choices are plain
// functions below them so they can be checked without a window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "game/game_cfg.h"

namespace dkl {

// --- Drawing (UI thread) -------------------------------------------------
void DrawSettings(int phase);
void DrawGameSettings(int phase);

// --- Launcher settings page ---------------------------------------------
// Window scale choices in percent; 0 is automatic.
inline constexpr int kScales[5] = {0, 100, 125, 150, 175};
// "Авто" for 0, else "125%".
std::string ScaleLabel(int pct);
// Clicking a scale entry changes the preference only when it is not the
// current one.
bool ScaleClickChanges(int current, int entry);

struct NoteLine {
    std::string text;
    bool amber = false;  // else the secondary colour
};
// The line under the SOCKS switch: the configured address while it is in
// effect, else the hint.
NoteLine SocksNote(bool useSocks, const std::string& cfgSocks);
// What the player is told beside the address field: the restart hint, or
// (amber) a warning that the address will not work.
NoteLine SocksFieldNote(bool useSocks, const std::string& field, const std::string& cfgSocks);

// "<server>: <state>" of the game files row.
std::string FilesRowText(const std::string& serverName, bool updatingThis, bool copyOk);
bool CheckButtonEnabled(bool updating, bool demo);
// Shown while updates are off / on for an administrator.
const char* AdminUpdatesNote(bool noUpdates);
std::string ReportButtonLabel(bool busy);
// Auth base without its scheme ("https://a.example/x" → "a.example/x").
std::string AuthHostText(const std::string& authBase);
std::string AboutText(const std::string& version, int build, const std::string& authBase);

// Rows of the launcher page are laid out for a page without the download
// limit row (under the SOCKS address field, which moves the rows below it
// down by kLimitRowHeight) and without the administrators' row. With them,
// the rows above the reports section move closer together (the section
// itself stays) so that the page keeps to its panel: this is the y of a row
// then.
float LauncherRowY(float y, bool adminRow);
// The y of the download limit row.
float LauncherLimitRowY(bool adminRow);
inline constexpr float kLimitRowHeight = 15;
// Height the administrators' row with its two-line note takes.
inline constexpr float kAdminRowHeight = 50;

// The download limit choices in KiB per second; 0 is no limit.
inline constexpr int kLimitsKb[8] = {0, 256, 512, 1024, 2048, 5120, 10240, 20480};
// "без ограничения", "512 КБ/с", "2 МБ/с", "1.5 МБ/с".
std::string LimitLabel(int kb);
// The stepper of the limit row: the list, with a stored value that is not
// in it (an edited settings.ini) in its place by size.
struct LimitChoice {
    std::vector<std::string> labels;
    std::vector<int> values;  // KiB per second of each label
    int index = 0;            // the current one
};
LimitChoice DownloadLimitChoice(int kb);

// Whether the Windows code page for programs without Unicode is the Cyrillic
// one; the game client shows "????" otherwise. Platform layer.
bool SystemAnsiIsCyrillic();
// POSIX: the code page Wine gives a program under this locale name
// ("ru_RU.UTF-8") is the Cyrillic one.
bool LocaleUsesCyrillicAnsi(std::string_view locale);

// --- Game settings page ---------------------------------------------------
// "Тестовый" / the server's name, and the page title in capitals.
std::string CopyDisplayName(int idx);
std::string GameSettingsTitle(int idx);
// The copy folder relative to the launcher folder; the whole path when it
// lies elsewhere.
std::string RelativeCopyDir(const std::wstring& copyDir, const std::wstring& exeDir);

// The "Разрешение" choice: list entries 3..9, with the current mode in front
// when it lies outside them.
struct ResChoice {
    std::vector<std::string> labels;
    std::vector<int> modes;  // r_mode value of each label
    int index = 0;           // the current one
};
ResChoice ResolutionChoice(const std::vector<std::string>& table, int mode);

// Values of the settings model (missing keys read as their defaults).
int CfgInt(const GameCfg& cfg, const std::string& key, int def);
double CfgNumber(const GameCfg& cfg, const std::string& key, double def);
// "0" is off, any other value on.
bool CfgFlag(const GameCfg& cfg, const std::string& key, bool def);
// Colour depth choice 0..2 ("16 бит", "24 бит", "32 бит") from r_colourbits.
int ColourChoice(int colourBits);
// r_colourbits and r_depthbits written for a choice.
inline constexpr const char* kColour[3] = {"16", "24", "32"};
inline constexpr const char* kDepth[3] = {"16", "24", "24"};
std::string GammaValue(double gamma);    // "1.25"
std::string VolumeValue(double volume);  // "75"

// Game page: the factor by which the rows from firstY (the video section)
// down to the compatibility section are pressed together so that a
// code-page warning of warnLines lines still ends above the save row.
float GameRowsScale(float firstY, bool loaded, int warnLines);

// The two lines shown instead of the rows while the file is not loaded.
struct NotLoadedText {
    const char* line1;
    const char* line2;
};
NotLoadedText GameCfgNotLoaded(bool updatingThis);

enum class MsgTone { Secondary, Amber, Green };
struct PageMessage {
    std::string text;
    MsgTone tone = MsgTone::Secondary;
};
// The message beside the save buttons.
PageMessage GameCfgMessage(bool running, const std::string& msg);
bool SaveEnabled(bool dirty, bool running);
bool ResetEnabled(bool dirty);

// What the game page keeps between frames: the resolution list of the copy
// shown and the last reload and running-game checks.
struct GameCfgPageState {
    int resIdx = -1;
    std::vector<std::string> res;
    uint32_t cfgPollTick = 0;
    bool runKnown = false;
    uint32_t runTick = 0;
    bool running = false;
};
// The page's loading duty for copy idx, once per frame: loads another copy's
// file at once, retries a file that is not loaded at most once a second
// (not while this copy is being updated, and only once the client is
// there), and checks once a second whether the copy's game runs.
void GameCfgPageTick(GameCfgPageState& st, int idx);
// The page's save and cancel actions.
void GameCfgSave(int idx);
void GameCfgCancel(int idx);
// The state DrawGameSettings keeps (tests).
GameCfgPageState& GameCfgPageStateForTest();

}  // namespace dkl
