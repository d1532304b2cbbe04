// Text and availability choices of the settings pages, and the game page's
// loading duty, kept free of drawing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/state.h"
#include "config/config.h"
#include "game/copies.h"
#include "net/socks_bridge.h"
#include "ui/main_screen.h"
#include "ui/settings_screens.h"
#include "util/files.h"
#include "util/tick.h"

namespace dkl {
namespace {

// Shared period, in milliseconds of TickCount, for both the reload retry of a file that is not
// loaded and the running-game check in GameCfgPageTick.
constexpr uint32_t kRetryMs = 1000;

// A null result means the key is missing, which each Cfg reader below turns into its default.
const std::string* Value(const GameCfg& cfg, const std::string& key) {
    return cfg.Get(key);
}

}  // namespace

// --- Launcher settings page -------------------------------------------------

std::string ScaleLabel(int pct) {
    return pct == 0 ? "Авто" : std::to_string(pct) + "%";
}

bool ScaleClickChanges(int current, int entry) {
    return current != entry;
}

// Amber only when the switch is off but Launcher.cfg still holds a non-empty address, so the
// player sees that it is still in effect.
NoteLine SocksNote(bool useSocks, const std::string& cfgSocks) {
    if (useSocks || cfgSocks.empty())
        return {"Если провайдер закрывает игровые порты (VPN, v2rayN)", false};
    return {"Сейчас включён в Launcher.cfg: " + cfgSocks, true};
}

NoteLine SocksFieldNote(bool useSocks, const std::string& field, const std::string& cfgSocks) {
    // At the next start an address that does not parse is silently ignored
    // (the connection goes direct), so say so while the player can fix it.
    if (useSocks) {
        std::string host;
        int port = 0;
        // An empty field is not flagged here; only text that ParseHostPort rejects gets the amber
        // warning.
        if (!field.empty() && !ParseHostPort(field, host, port))
            return {"нужен адрес вида хост:порт", true};
        // With the switch on and no address in the field or in Launcher.cfg there is nothing to
        // connect through.
        if (field.empty() && cfgSocks.empty()) return {"укажите адрес хост:порт", true};
    }
    return {"применится после перезапуска", false};
}

namespace {

constexpr float kSocksFieldY = 384;
constexpr float kLimitRowGap = 22;  // below the SOCKS field, at its row pitch

// Maps y linearly so that kTop stays put and kReports + extra lands on kReports: without the admin
// row k = 324 / 339 ≈ 0.956, and a reports row shifted to 477 comes back to 138 + 339·k = 462;
// with it k = 324 / 389.
float Squeeze(float y, bool adminRow) {
    constexpr float kTop = 138, kReports = 462;
    const float extra = kLimitRowHeight + (adminRow ? kAdminRowHeight : 0);
    const float k = (kReports - kTop) / (kReports - kTop + extra);
    return kTop + (y - kTop) * k;
}

}  // namespace

float LauncherRowY(float y, bool adminRow) {
    // Only rows below the SOCKS field (y > 384) move down to make room for the limit row before
    // the squeeze.
    return Squeeze(y > kSocksFieldY ? y + kLimitRowHeight : y, adminRow);
}

float LauncherLimitRowY(bool adminRow) {
    // Unsqueezed it sits at 384 + 22 = 406; without the admin row that becomes 138 + 268·0.956 ≈
    // 394.1.
    return Squeeze(kSocksFieldY + kLimitRowGap, adminRow);
}

std::string LimitLabel(int kb) {
    // Zero and negative values both read as no limit.
    if (kb <= 0) return "без ограничения";
    char buf[32];
    // 512 → "512 КБ/с", 2048 → "2 МБ/с" (exact multiple), 1536 → "1.5 МБ/с".
    if (kb < 1024)
        std::snprintf(buf, sizeof buf, "%d КБ/с", kb);
    else if (kb % 1024 == 0)
        std::snprintf(buf, sizeof buf, "%d МБ/с", kb / 1024);
    else
        std::snprintf(buf, sizeof buf, "%.1f МБ/с", kb / 1024.0);
    return buf;
}

// Inserts the stored value before the first list entry at least as large: 3000 lands in front of
// 5120 with index 5; 512 matches an entry and adds nothing (index 2); 30000 exceeds them all and
// is appended (index 8); a negative value is clamped to 0.
LimitChoice DownloadLimitChoice(int kb) {
    kb = std::max(0, kb);
    LimitChoice c;
    bool placed = false;
    for (int v : kLimitsKb) {
        if (!placed && kb <= v) {
            c.index = int(c.values.size());
            if (kb != v) {
                c.labels.push_back(LimitLabel(kb));
                c.values.push_back(kb);
            }
            placed = true;
        }
        c.labels.push_back(LimitLabel(v));
        c.values.push_back(v);
    }
    if (!placed) {
        c.index = int(c.values.size());
        c.labels.push_back(LimitLabel(kb));
        c.values.push_back(kb);
    }
    return c;
}

std::string FilesRowText(const std::string& serverName, bool updatingThis, bool copyOk) {
    // An update in progress takes precedence over the copy's checked state.
    const char* state = updatingThis ? "идёт проверка и загрузка файлов…"
                        : copyOk     ? "файлы в порядке"
                                     : "файлы не проверены";
    return serverName + ": " + state;
}

bool CheckButtonEnabled(bool updating, bool demo) {
    return !updating && !demo;
}

const char* AdminUpdatesNote(bool noUpdates) {
    return noUpdates
               ? "Выключено: вход без обновлений на всех серверах (только для администраторов)"
               : "Только для администраторов: если выключить, вход на все серверы без "
                 "обновлений";
}

std::string ReportButtonLabel(bool busy) {
    return busy ? "Отчёт отправляется…" : "Отправить отчёт";
}

std::string AuthHostText(const std::string& authBase) {
    // Without "://" the base is returned unchanged.
    const size_t p = authBase.find("://");
    return p == std::string::npos ? authBase : authBase.substr(p + 3);
}

std::string AboutText(const std::string& version, int build, const std::string& authBase) {
    return "Версия " + version + ", сборка " + std::to_string(build) + "  ·  авторизация " +
           AuthHostText(authBase);
}

// --- Game settings page -----------------------------------------------------

std::string CopyDisplayName(int idx) {
    return ServerTable(idx).name;
}

std::string GameSettingsTitle(int idx) {
    return std::string("НАСТРОЙКИ ИГРЫ · ") + ServerTable(idx).upper;
}

std::string RelativeCopyDir(const std::wstring& copyDir, const std::wstring& exeDir) {
    // The prefix must be followed by a separator and at least one more character, so "C:\games2"
    // is not treated as lying inside "C:\games".
    if (!exeDir.empty() && copyDir.size() > exeDir.size() + 1 &&
        copyDir.compare(0, exeDir.size(), exeDir) == 0) {
        const wchar_t sep = copyDir[exeDir.size()];
        if (sep == L'/' || sep == L'\\') return Narrow(copyDir.substr(exeDir.size() + 1));
    }
    return Narrow(copyDir);
}

ResChoice ResolutionChoice(const std::vector<std::string>& table, int mode) {
    ResChoice c;
    const int n = int(table.size());
    // A mode below 3, above 9 or past the table's end gets its own front entry, labelled from the
    // table when the index exists, else "режим N"; index then stays 0 because the loop never
    // matches it.
    if (mode < 3 || mode > 9 || mode >= n) {
        c.labels.push_back(mode >= 0 && mode < n ? table[size_t(mode)]
                                                 : "режим " + std::to_string(mode));
        c.modes.push_back(mode);
    }
    // With mode 5 and a 10-entry table there is no front entry and index becomes 2, after modes 3
    // and 4.
    for (int i = 3; i <= 9 && i < n; ++i) {
        if (i == mode) c.index = int(c.labels.size());
        c.labels.push_back(table[size_t(i)]);
        c.modes.push_back(i);
    }
    return c;
}

int CfgInt(const GameCfg& cfg, const std::string& key, int def) {
    const std::string* v = Value(cfg, key);
    // A present but non-numeric value reads as 0 through atoi, not as the default.
    return v ? std::atoi(v->c_str()) : def;
}

double CfgNumber(const GameCfg& cfg, const std::string& key, double def) {
    const std::string* v = Value(cfg, key);
    return v ? std::atof(v->c_str()) : def;
}

bool CfgFlag(const GameCfg& cfg, const std::string& key, bool def) {
    const std::string* v = Value(cfg, key);
    // A present key counts as on unless its value is exactly "0".
    return v ? *v != "0" : def;
}

int ColourChoice(int colourBits) {
    // 32 or more → 2, 24 to 31 → 1, anything lower (including 0) → 0.
    if (colourBits >= 32) return 2;
    if (colourBits >= 24) return 1;
    return 0;
}

std::string GammaValue(double gamma) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", gamma);
    return buf;
}

std::string VolumeValue(double volume) {
    char buf[32];
    // std::round takes halves away from zero (74.5 → "75"), so the text does not depend on how
    // printf rounds exact halves.
    std::snprintf(buf, sizeof buf, "%.0f", std::round(volume));
    return buf;
}

float GameRowsScale(float firstY, bool loaded, int warnLines) {
    // Spacing of the loaded rows from the video section down to the
    // warning line, and the lowest centre line the warning's last line may
    // take above the save row's buttons.
    constexpr float kLoadedSpan = 316, kLastWarnY = 481, kLineGap = 14;
    if (!loaded || warnLines <= 0) return 1;
    // With firstY 150 and 3 warning lines room is 481 − 28 − 150 = 303, giving 303 / 316 ≈ 0.96;
    // with 2 lines room is 317 and the factor is capped at 1.
    const float room = kLastWarnY - float(warnLines - 1) * kLineGap - firstY;
    return std::min(1.0f, room / kLoadedSpan);
}

NotLoadedText GameCfgNotLoaded(bool updatingThis) {
    if (updatingThis)
        return {"Идёт загрузка файлов игры этого сервера.",
                "Настройки появятся здесь сразу после загрузки."};
    return {"Файлы игры этого сервера ещё не скачаны.",
            "Выберите сервер на главной — лаунчер скачает игру, и настройки появятся здесь."};
}

PageMessage GameCfgMessage(bool running, const std::string& msg) {
    // A running game overrides any saved message, since saving is blocked then.
    if (running)
        return {"Игра запущена — настройки можно изменить после её закрытия", MsgTone::Amber};
    if (!msg.empty())
        return {msg, msg.rfind("Не удалось", 0) == 0 ? MsgTone::Amber : MsgTone::Green};
    return {"Применится при запуске игры", MsgTone::Secondary};
}

bool SaveEnabled(bool dirty, bool running) {
    return dirty && !running;
}
bool ResetEnabled(bool dirty) {
    return dirty;
}

void GameCfgPageTick(GameCfgPageState& st, int idx) {
    const bool updatingThis = g_updating && g_updIdx == idx;
    // Switching copies reloads at once, drops the old copy's message and restarts the retry timer
    // so a missing file is retried only a full second later.
    if (g_gameCfg.idx != idx) {
        LoadGameCfg(idx);
        g_gameCfgMsg.clear();
        st.res = ResTable(idx);
        st.resIdx = idx;
        st.cfgPollTick = TickCount();
        st.runKnown = false;  // the lock of the copy shown before does not apply
    } else if (!g_gameCfg.loaded && TicksSince(st.cfgPollTick) >= kRetryMs) {
        st.cfgPollTick = TickCount();
        // Loading is attempted only once the client executable exists in the copy's folder and no
        // update of this copy is running.
        if (!updatingThis && PathExists(JoinPath(CopyDir(idx), Widen(Cfg().clientExe)))) {
            LoadGameCfg(idx);
            st.res = ResTable(idx);
            st.resIdx = idx;
        }
    }
    // Covers a page state that is new (resIdx starts at −1) while the loaded file already belongs
    // to idx, so neither branch above ran.
    if (st.resIdx != idx) {
        st.res = ResTable(idx);
        st.resIdx = idx;
    }
    // runKnown cleared on a copy switch forces the check in the same call instead of after a
    // second.
    if (!st.runKnown || TicksSince(st.runTick) >= kRetryMs) {
        st.runKnown = true;
        st.runTick = TickCount();
        st.running = GameRunningIn(CopyDir(idx));
    }
}

void GameCfgSave(int idx) {
    if (SaveGameCfg()) {
        g_gameCfgMsg = "Сохранено — применится при запуске игры";
        // Reloads the file just written so the page shows what is on disk.
        LoadGameCfg(idx);
    } else {
        g_gameCfgMsg = "Не удалось сохранить файл настроек";
    }
}

void GameCfgCancel(int idx) {
    // Cancel drops the edits by reading the file again and clears the message.
    LoadGameCfg(idx);
    g_gameCfgMsg.clear();
}

bool LocaleUsesCyrillicAnsi(std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    const size_t end = locale.find_first_of("_.@");
    // With no "_", "." or "@" find_first_of gives npos and the whole string is the language, so
    // "C" compares as "C" and matches nothing.
    const std::string_view lang = locale.substr(0, end);
    const bool latinScript = locale.find("@latin") != std::string_view::npos;
    static constexpr std::string_view kCyrillic[] = {"ru", "uk", "be", "bg", "mk", "sr", "kk",
                                                     "ky", "mn", "tt", "tg", "ba", "sah"};
    for (std::string_view c : kCyrillic)
        if (lang == c) return !latinScript;
    return false;
}

}  // namespace dkl
