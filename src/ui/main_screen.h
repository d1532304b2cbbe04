// The main screen: title bar, navigation rail, server list, hero card, news
// column and bottom bar. The Draw… functions run on the UI thread once per
// frame; the text and availability choices are plain functions of the state
// below them, so they can be checked without a window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/site.h"
#include "update/progress.h"

namespace dkl {

// --- Drawing (UI thread, inside the frame driver's root window) ---------
void DrawTop(int phase);
void DrawRail(int phase);
void DrawServers(int phase);
void DrawHero(int phase);
void DrawNews(int phase);
void DrawBottom(int phase);

// Site links of the current feed, each empty one filled from the
// configuration (ratings has no fallback).
SiteLinks Links();

// --- Static server table ------------------------------------------------
struct ServerInfo {
    const char* name;   // display name
    const char* upper;  // display name in capitals
    const char* badge;  // empty for the test server
    const char* line1;
    const char* line2;
};
// 0 and 1: the game servers; 2: the test server.
const ServerInfo& ServerTable(int index);

// --- Title bar: server state indicator ----------------------------------
enum class Indicator { Checking, NoData, AllUp, NoneUp, SomeDown };
struct IndicatorText {
    Indicator kind = Indicator::Checking;
    std::string title;  // next to the dot
    std::string tip;    // tooltip
};
// feedTried: a feed fetch has finished at least once.
IndicatorText ServerIndicator(bool feedTried, const Feed& feed);
// "0.1.0 · сб. 33"
std::string VersionText();

// --- Server rows --------------------------------------------------------
enum class RowStatus { NoData, Online, Offline };
RowStatus ServerRowStatus(const Feed& feed, std::string_view id);

// --- Hero card ----------------------------------------------------------
// The message shown instead of the hero rows, or empty when the hero of
// serverId is shown. hero receives that hero.
std::string HeroMessage(bool signedIn, bool loading, const Profile& profile,
                        std::string_view serverId, HeroInfo* hero);
// "—", "%lld мин" (at least 1), "%lld ч %lld мин", "%lld д %lld ч".
std::string FormatPlayTime(int64_t seconds);

// --- Bottom bar ---------------------------------------------------------
// Everything the progress area reads about the selected copy.
struct CopyView {
    std::string serverName;
    bool noUpdates = false;    // updates switched off for an administrator
    bool copyPresent = false;  // the copy holds the client executable
    std::string selfUpdateStatus;
    bool tried = false;          // a check was started in this run
    bool ok = false;             // verified up to date
    bool paused = false;
    bool updatingThis = false;   // the update worker runs on this copy
    bool updatingOther = false;  // the update worker runs on another copy
    UpProgress prog;
};
struct ProgressText {
    std::string title;
    std::string detail;
    float fraction = 0;  // progress bar when above 0
    bool error = false;
};
// etaSeconds: the remaining time of a download, below 0 while unknown.
ProgressText BottomProgress(const CopyView& copy, double bytesPerSecond, double etaSeconds = -1);

// The pause zone of the bottom bar: hidden unless an update of the selected
// copy runs (pause) or was paused by the player (resume).
enum class PauseZone { Hidden, Pause, Resume };
PauseZone PauseControl(const CopyView& copy);
// "Поставить на паузу" / "Продолжить обновление", empty when hidden.
std::string PauseTip(PauseZone zone);

// "%.0f КБ/с" below 1 MiB/s, else "%.1f МБ/с".
std::string FormatSpeed(double bytesPerSecond);

// "осталось несколько секунд", "осталось 15 с" (5-second steps), "осталось
// 3 мин", "осталось 1 ч 20 мин", "осталось больше суток"; empty below 0.
std::string FormatEta(double seconds);

// Download speed: sampled at most once per second as bytes per elapsed
// time, each sample averaged with the previous value; 0 when no download runs.
// With the total it also estimates the remaining time.
class SpeedMeter {
public:
    double Update(uint32_t tick, uint64_t doneBytes, bool downloading) {
        return Update(tick, doneBytes, 0, downloading);
    }
    double Update(uint32_t tick, uint64_t doneBytes, uint64_t totalBytes, bool downloading);
    double Value() const { return speed_; }
    // Seconds left at the current speed, counting down between samples;
    // below 0 until two samples are in (the first second of a download,
    // new or resumed, is mostly connecting).
    double Eta() const { return eta_; }

private:
    bool started_ = false;
    uint32_t lastTick_ = 0;
    uint64_t lastBytes_ = 0;
    double speed_ = 0;
    int samples_ = 0;
    double eta_ = -1;
};

// Demonstration mode: the bottom bar shows this speed (bytes per second)
// instead of a measured one; 0 measures again.
void PinSpeedForDemo(double bytesPerSecond);

// The play button's inputs for the selected copy.
struct PlayView {
    int phase = 0;
    std::string serverName;
    bool playPendingThis = false;  // a Play waits for this copy's check
    bool testPending = false;      // a test-server play waits
    bool inGameHere = false;       // this account runs a client of this server
    bool eulaRequired = false;
    bool playable = true;          // listed in the configured "playable" ids
    bool updatingThis = false;
    bool updating = false;         // any update runs
    bool verified = false;
    // The play request starts the client without a check: updates off for an
    // administrator with the client present, demonstration mode, or a client
    // already running from the copy (its files are in use).
    bool startsWithoutCheck = false;
};
std::string PlayLabel(const PlayView& v);
enum class PlayBlock { None, NotSignedIn, Launching, Eula, NotPlayable, InGame, Updating, NotVerified };
// The first rule that refuses the play, or None.
PlayBlock PlayBlocker(const PlayView& v);
std::string PlayTip(PlayBlock block, const std::string& serverName);
// The configured "playable" list (comma-separated ids, spaces ignored);
// an empty list allows every server.
bool ServerPlayable(std::string_view playableList, std::string_view id);

}  // namespace dkl
