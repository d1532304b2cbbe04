/*
 * Keeps each game copy's Game/autoexec.cfg usable and loads and saves its set key "value" lines
 * for the settings page. EnsureGameCfg writes a window-mode default when the file is absent, or
 * empty while no client of the copy runs; otherwise it sets logfile (under Wine) and r_lensflare
 * to "1" in place. LoadGameCfg runs EnsureGameCfg, then fills g_gameCfg with the text, the parsed
 * values and a baseline copy in orig. SaveGameCfg rereads the file, rewrites only values that
 * differ from orig and appends keys the file lacks, so the player's other lines and line ends
 * survive. Every read is retried briefly because the game may hold the file.
 */
#include "game/game_cfg.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/state.h"
#include "config/config.h"
#include "game/copies.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {

// Shared by LoadGameCfg and SaveGameCfg: the save trusts the idx and orig left by the last load.
GameCfg g_gameCfg;
// Cleared by each LoadGameCfg.
bool g_gameCfgDirty = false;
std::string g_gameCfgMsg;

namespace {

// Up to five reads with 60 ms between them, so at most four waits of 240 ms in total.
constexpr int kReadAttempts = 5;
constexpr int kRetryMs = 60;

// Work area override for tests; a width of 0 means no override.
std::atomic<int> g_testW{0}, g_testH{0};

// One line of the file with its own line end.
struct Line {
    // The line without its line end; a lone CR that is not followed by LF stays in the body.
    std::string body;
    // True only when a CR came right before the LF.
    bool cr = false;
    bool lf = false;
};

// Example: "a\r\nb" gives {a, cr, lf} and {b}. A trailing newline adds no empty last line, and
// empty text gives no lines.
std::vector<Line> SplitLines(const std::string& text) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        Line l;
        if (nl == std::string::npos) {
            l.body = text.substr(pos);
            pos = text.size();
        } else {
            l.body = text.substr(pos, nl - pos);
            l.lf = true;
            pos = nl + 1;
        }
        if (l.lf && !l.body.empty() && l.body.back() == '\r') {
            l.body.pop_back();
            l.cr = true;
        }
        lines.push_back(std::move(l));
    }
    return lines;
}

// Rebuilds the exact original bytes, so lines left unchanged are written back identical.
std::string Join(const Line& l) {
    return l.body + (l.cr ? "\r" : "") + (l.lf ? "\n" : "");
}

// The value goes between the quotes as given, with no escaping.
std::string SetForm(const std::string& key, const std::string& value) {
    return "set " + key + " \"" + value + "\"";
}

// Puts a new value between the quotes of a set line. Whatever else the line
// holds (further commands, comments, text after a lone CR) is the player's
// and stays byte for byte.
void ReplaceSetValue(std::string& body, const std::string& value) {
    // Precondition: ParseSetLine accepted this body. The same searches then find the span it read,
    // so "set r_mode \"4\" // x" with "6" becomes "set r_mode \"6\" // x".
    size_t blank = body.find(' ', 4);
    size_t q1 = body.find('"', blank);
    size_t q2 = body.find('"', q1 + 1);
    body.replace(q1 + 1, q2 - q1 - 1, value);
}

// The game may hold the file for a moment: a few reads, unless it is gone.
bool ReadWithRetries(const std::wstring& path, std::string& out, bool& missing) {
    // Only a failed read of a file that is absent counts as missing; other failures, such as a
    // file the game holds, are retried.
    missing = false;
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
        if (ReadFileAll(path, out)) return true;
        if (GameCfgFileMissing(path)) {
            missing = true;
            return false;
        }
        if (attempt < kReadAttempts) GameCfgSleepMs(kRetryMs);
    }
    return false;
}

// Tests only that the client executable exists; the size and time are ignored.
bool HasClient(int idx) {
    uint64_t size = 0, mtime = 0;
    return FileSizeMtime(JoinPath(CopyDir(idx), Widen(Cfg().clientExe)), size, mtime);
}

void WriteDefault(int idx, const std::wstring& path, bool wine) {
    // Falls back to 1024x768 when the work area is unknown.
    int w = 1024, h = 768;
    if (!DesktopWorkArea(w, h)) {
        w = 1024;
        h = 768;
    }
    // Keeps the last entry from 3 to 9 that fits the work area less 16x40. On a 1920x1040 area
    // (limit 1904x1000) with the second default table, 1152x864 at 7 fits and 1280x1024 does not,
    // so r_mode is 7. If nothing fits, the choice stays 4.
    int maxW = w - 16, maxH = h - 40;
    std::vector<std::string> res = ResTable(idx);
    int choice = 4;
    for (int i = 3; i <= 9 && i < static_cast<int>(res.size()); ++i) {
        int rw = 0, rh = 0;
        if (std::sscanf(res[i].c_str(), "%dx%d", &rw, &rh) == 2 && rw <= maxW && rh <= maxH)
            choice = i;
    }
    std::string text = "// Draskel launcher: default settings (window mode)\r\n" +
                       SetForm("r_fullscreen", "0") + "\r\n" +
                       SetForm("r_mode", std::to_string(choice)) + "\r\n";
    if (wine) text += SetForm("logfile", "1") + "\r\n";
    std::string p = Narrow(path);
    if (WriteFileAtomic(path, text)) {
        const char* entry = choice < static_cast<int>(res.size()) ? res[choice].c_str() : "?";
        Log("настройки игры: нет %s — созданы (в окне, %s)", p.c_str(), entry);
    } else {
        Log("настройки игры: не удалось создать %s", p.c_str());
    }
}

}  // namespace

// Height is stored before width so that a reader that sees width > 0 also sees the height.
void SetWorkAreaForTest(int width, int height) {
    g_testH = height;
    g_testW = width;
}

bool DesktopWorkArea(int& width, int& height) {
    if (g_testW.load() > 0) {
        width = g_testW;
        height = g_testH;
        return true;
    }
    return SystemWorkArea(width, height);
}

// Linear search. A repeated key overwrites its earlier value and keeps its first position.
void GameCfg::Set(const std::string& key, const std::string& value) {
    for (auto& kv : vals)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    vals.emplace_back(key, value);
}

// The pointer points into vals and is invalidated when Set appends.
const std::string* GameCfg::Get(const std::string& key) const {
    for (const auto& kv : vals)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

std::wstring GameCfgPath(int idx) {
    return JoinPath(CopyDir(idx), L"Game/autoexec.cfg");
}

// "set r_mode \"4\"" gives key "r_mode" and value "4". The line must begin with lower-case "set "
// and hold two quotes after the key's blank.
bool ParseSetLine(std::string_view line, std::string& key, std::string& value) {
    if (line.substr(0, 4) != "set ") return false;
    size_t blank = line.find(' ', 4);
    if (blank == std::string_view::npos) return false;
    size_t q1 = line.find('"', blank);
    if (q1 == std::string_view::npos) return false;
    size_t q2 = line.find('"', q1 + 1);
    if (q2 == std::string_view::npos) return false;
    key.assign(line.substr(4, blank - 4));
    value.assign(line.substr(q1 + 1, q2 - q1 - 1));
    return true;
}

// Reads 13 records of 16 bytes each, starting at byte 170000, and takes each record's first two
// little-endian 32-bit ints as width and height. The size test guarantees 170000 + 16*13 = 170208
// bytes.
std::vector<std::string> ResTable(int idx) {
    std::string dll;
    if (ReadFileAll(JoinPath(CopyDir(idx), L"rendererx86.dll"), dll) && dll.size() > 170207) {
        std::vector<std::string> out;
        for (int r = 0; r < 13; ++r) {
            const auto* p = reinterpret_cast<const unsigned char*>(dll.data() + 170000 + 16 * r);
            auto le = [](const unsigned char* b) {
                return static_cast<int32_t>(
                    static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                    static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
            };
            int32_t w = le(p), h = le(p + 4);
            // A value out of range stops the scan. Fewer than 13 records then falls back to the
            // fixed tables, and copy 2 has its own table.
            if (w < 200 || w > 8000 || h < 150 || h > 5000) break;
            out.push_back(std::to_string(w) + "x" + std::to_string(h));
        }
        if (out.size() == 13) return out;
    }
    if (idx == 2)
        return {"320x240",   "640x360",  "856x480",   "960x540",   "1024x576",
                "1280x720",  "1600x900", "1920x1080", "2560x1440", "3840x2160",
                "2048x1536", "856x480",  "1024x480"};
    return {"320x240",  "400x300",   "512x384",   "640x480",   "800x600", "960x720", "1024x768",
            "1152x864", "1280x1024", "1600x1200", "2048x1536", "856x480", "1024x480"};
}

void EnsureGameCfg(int idx) {
    // Does nothing when g_shot is set, for indexes outside 0..2, or when the copy has no client
    // executable.
    if (g_shot || idx < 0 || idx > 2 || !HasClient(idx)) return;
    std::wstring path = GameCfgPath(idx);
    std::string p = Narrow(path);
    bool wine = ClientUnderWine(CopyDir(idx));
    if (GameCfgFileMissing(path)) {
        WriteDefault(idx, path, wine);
        return;
    }
    std::string text;
    bool missing = false;
    // A file that exists but cannot be read is left untouched.
    if (!ReadWithRetries(path, text, missing)) return;
    if (text.empty()) {
        // An empty file is replaced only while no client of this copy runs.
        if (!GameRunningIn(CopyDir(idx))) WriteDefault(idx, path, wine);
        return;
    }
    std::vector<Line> lines = SplitLines(text);
    bool changed = false, haveLogfile = false;
    // Every matching line is handled, so duplicate logfile or r_lensflare lines are all set to
    // "1".
    for (auto& l : lines) {
        std::string key, value;
        if (!ParseSetLine(l.body, key, value)) continue;
        if (key == "logfile") {
            haveLogfile = true;
            if (wine && value != "1") {
                ReplaceSetValue(l.body, "1");
                changed = true;
                Log("настройки игры: журнал игры включён (Wine)");
            }
        } else if (key == "r_lensflare" && value != "1") {
            ReplaceSetValue(l.body, "1");
            changed = true;
            Log("настройки игры: %s %s -> %s", key.c_str(), value.c_str(), "1");
        }
    }
    std::string out;
    for (const auto& l : lines) out += Join(l);
    // Ends an unterminated last line before appending, and the new line uses CRLF.
    if (wine && !haveLogfile) {
        if (!out.empty() && out.back() != '\n') out += "\r\n";
        out += SetForm("logfile", "1") + "\r\n";
        changed = true;
        Log("настройки игры: журнал игры включён (Wine)");
    }
    // Writes only when something changed.
    if (changed && !WriteFileAtomic(path, out))
        Log("настройки игры: не удалось записать %s", p.c_str());
}

void LoadGameCfg(int idx) {
    // The reset comes first, so any failed or empty read leaves loaded false and no values.
    // unreadable is set only when the file exists.
    g_gameCfg = GameCfg{};
    g_gameCfg.idx = idx;
    g_gameCfgDirty = false;
    EnsureGameCfg(idx);
    std::wstring path = GameCfgPath(idx);
    std::string text;
    bool missing = false;
    if (!ReadWithRetries(path, text, missing)) {
        if (!missing) {
            g_gameCfg.unreadable = true;
            Log("настройки игры: не удалось прочитать %s", Narrow(path).c_str());
        }
        return;
    }
    if (text.empty()) return;
    g_gameCfg.text = text;
    g_gameCfg.loaded = true;
    // For duplicate keys the last line's value wins, through Set.
    for (const auto& l : SplitLines(text)) {
        std::string key, value;
        if (ParseSetLine(l.body, key, value)) g_gameCfg.Set(key, value);
    }
    // The baseline that SaveGameCfg compares against to find edits.
    g_gameCfg.orig = g_gameCfg.vals;
}

bool SaveGameCfg() {
    int idx = g_gameCfg.idx;
    if (idx < 0 || idx > 2) return false;
    // The demonstration's page shows sample values, not the copy's file.
    if (g_shot) {
        Log("настройки игры: демонстрация — файл не сохраняется");
        return false;
    }
    std::wstring path = GameCfgPath(idx);
    std::string text;
    bool missing = false;
    // A missing file is saved from empty text, so every changed key is appended.
    if (!ReadWithRetries(path, text, missing)) {
        if (!missing) {
            Log("настройки игры: не сохранены — не удалось прочитать %s", Narrow(path).c_str());
            return false;
        }
        text.clear();
    }
    std::vector<std::pair<std::string, std::string>> changed;
    // Collects values that differ from orig, plus keys orig lacks. For example, orig r_mode=4 and
    // vals r_mode=6 gives {r_mode, 6}.
    for (const auto& kv : g_gameCfg.vals) {
        bool same = false;
        for (const auto& o : g_gameCfg.orig)
            if (o.first == kv.first) {
                same = o.second == kv.second;
                break;
            }
        if (!same) changed.push_back(kv);
    }
    if (changed.empty()) return true;

    // Uses CRLF if the file has any CRLF, else LF, which also applies to empty or missing files.
    const char* eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::vector<bool> written(changed.size(), false);
    std::string out;
    // Each line that holds a changed key gets the new value, so duplicate lines stay in agreement.
    for (auto& l : SplitLines(text)) {
        std::string key, value;
        if (ParseSetLine(l.body, key, value)) {
            for (size_t c = 0; c < changed.size(); ++c)
                if (changed[c].first == key) {
                    ReplaceSetValue(l.body, changed[c].second);
                    written[c] = true;
                    break;
                }
        }
        out += Join(l);
    }
    // Keys with no line in the file are appended at the end, in vals order.
    bool appendAny = false;
    for (bool w : written) appendAny |= !w;
    // A line end is added to an unterminated last line only when keys follow.
    if (appendAny && !out.empty() && out.back() != '\n') out += eol;
    for (size_t c = 0; c < changed.size(); ++c)
        if (!written[c]) out += SetForm(changed[c].first, changed[c].second) + eol;
    // A failed atomic write returns false without a log entry.
    if (!WriteFileAtomic(path, out)) return false;
    Log("настройки игры сохранены: %s", Narrow(path).c_str());
    return true;
}

}  // namespace dkl
