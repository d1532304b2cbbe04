/*
 * Keeps one Prefs record in a function-local static, loads and saves settings.ini as key=value
 * lines, and stores saved accounts in session.bin encrypted through ProtectData. PrefsSetReadOnly
 * switches on a flag that makes PrefsSave, SessionSave and SessionClear skip disk writes, while
 * the loaders still read. PrefsLoad overlays the file onto whatever the record already holds, so
 * absent keys keep their earlier or default values.
 */
#include "config/prefs.h"

#include <string_view>

#include "config/protect.h"
#include "dkl/build_settings.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace dkl {
namespace {

Prefs& PrefsStorage() {
    static Prefs p;
    return p;
}

// Checked only by the three write paths below; loading ignores it.
bool g_readOnly = false;

bool Bool(std::string_view v) { return v == "1" || v == "true"; }

// A trailing '\n' produces no final empty piece, but inner blank lines do. For example, "a\n\nb\n"
// gives {"a", "", "b"} and empty text gives no lines. CR characters are kept.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

Prefs& UserPrefs() { return PrefsStorage(); }
void ResetPrefsForTest() {
    PrefsStorage() = Prefs();
    g_readOnly = false;
}

void PrefsSetReadOnly(bool on) {
    g_readOnly = on;
}

std::wstring PrefsPath() { return JoinPath(AppDataDir(), L"settings.ini"); }
std::wstring SessionPath() { return JoinPath(AppDataDir(), L"session.bin"); }

void PrefsLoad() {
    Prefs& p = UserPrefs();
    std::string text;
    // The legacy saved_login.txt is consulted only when settings.ini cannot be read and no login
    // is already set; nothing else is restored from it.
    if (!ReadFileAll(PrefsPath(), text, kSmallFileCap)) {
        // An older launcher kept only the last login, in its own file.
        std::string old;
        if (p.lastLogin.empty() &&
            ReadFileAll(JoinPath(AppDataDir(), L"saved_login.txt"), old, kSmallFileCap))
            p.lastLogin = std::string(TrimWs(old));
        return;
    }
    // Keys match case-sensitively, unlike Config. Lines without '=' and unknown keys are skipped,
    // and a repeated key leaves its last value.
    for (std::string_view line : SplitLines(text)) {
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view k = TrimWs(line.substr(0, eq));
        std::string v(TrimWs(line.substr(eq + 1)));
        if (k == "remember") p.remember = Bool(v);
        else if (k == "minimize_on_play") p.minimizeOnPlay = Bool(v);
        else if (k == "server") p.server = v;
        else if (k == "last_login") p.lastLogin = v;
        else if (k == "use_socks") p.useSocks = Bool(v);
        else if (k == "socks") p.socks = v;
        else if (k == "ui_scale") p.uiScale = AtoiC(v);
        else if (k == "dpi_fix") p.dpiFix = Bool(v);
        else if (k == "classic_vornik") p.classicVornik = Bool(v);
        else if (k == "classic_zerkal") p.classicZerkal = Bool(v);
        else if (k == "admin_login") p.adminLogin = v;
        else if (k == "admin_no_updates") p.adminNoUpdates = Bool(v);
        else if (k == "reports") p.reports = AtoiC(v);
        else if (k == "reports_consent_ver") p.reportsConsentVer = AtoiC(v);
        else if (k == "install_id") p.installId = v;
        else if (k == "download_limit") p.downloadLimitKb = AtoiC(v);
    }
}

// Integers go through std::to_string, and booleans are always written as "1" or "0", which Bool
// reads back.
std::string PrefsText(const Prefs& p) {
    auto b = [](bool v) { return v ? "1" : "0"; };
    // Values end at the line; a line break inside a stored text would forge
    // the next key.
    auto s = [](const std::string& v) {
        std::string out;
        for (char c : v)
            if (c != '\n' && c != '\r') out.push_back(c);
        return out;
    };
    std::string t;
    t += "remember=" + std::string(b(p.remember)) + "\n";
    t += "minimize_on_play=" + std::string(b(p.minimizeOnPlay)) + "\n";
    t += "server=" + s(p.server) + "\n";
    t += "last_login=" + s(p.lastLogin) + "\n";
    t += "use_socks=" + std::string(b(p.useSocks)) + "\n";
    t += "socks=" + s(p.socks) + "\n";
    t += "ui_scale=" + std::to_string(p.uiScale) + "\n";
    t += "dpi_fix=" + std::string(b(p.dpiFix)) + "\n";
    t += "classic_vornik=" + std::string(b(p.classicVornik)) + "\n";
    t += "classic_zerkal=" + std::string(b(p.classicZerkal)) + "\n";
    t += "admin_login=" + s(p.adminLogin) + "\n";
    t += "admin_no_updates=" + std::string(b(p.adminNoUpdates)) + "\n";
    t += "reports=" + std::to_string(p.reports) + "\n";
    t += "reports_consent_ver=" + std::to_string(p.reportsConsentVer) + "\n";
    t += "install_id=" + s(p.installId) + "\n";
    t += "download_limit=" + std::to_string(p.downloadLimitKb) + "\n";
    return t;
}

bool PrefsSave() {
    if (g_readOnly) {
        Log("prefs: демонстрация — настройки не сохраняются");
        return false;
    }
    // The whole record is rewritten each time, never appended.
    if (WriteFileAtomic(PrefsPath(), PrefsText(UserPrefs()))) return true;
    Log("prefs: не удалось сохранить настройки");
    return false;
}

bool SessionSave(const std::vector<SavedAccount>& list) {
    if (g_readOnly) {
        Log("session: демонстрация — входы не сохраняются");
        return false;
    }
    // This returns true before the read-only check inside SessionClear can matter, because the
    // read-only case has already returned above.
    if (list.empty()) {
        SessionClear();
        return true;
    }
    // The "DKL2" header marks the multi-account format, one "login TAB device" line each. Entries
    // missing either field are skipped, so a list of only such entries stores just the header,
    // which SessionLoad then reports as false.
    std::string plain = "DKL2\n";
    for (const auto& a : list) {
        if (a.login.empty() || a.device.empty()) continue;
        plain += a.login + "\t" + a.device + "\n";
    }
    std::string blob;
    unsigned long err = 0;
    std::wstring dir = AppDataDir();
    // AppDataDir is the key folder passed on, so the key material lives beside session.bin.
    if (!ProtectData(dir, plain, build::kSessionEntropy, blob, err)) {
        Log("session: DPAPI не зашифровал вход (err=%lu)", err);
        return false;
    }
    return WriteFileAtomic(SessionPath(), blob);
}

bool SessionLoad(std::vector<SavedAccount>& list) {
    // The list is cleared first, so every failure returns with it empty.
    list.clear();
    std::string blob;
    if (!ReadFileAll(SessionPath(), blob, kSmallFileCap)) return false;
    std::string plain;
    unsigned long err = 0;
    if (!UnprotectData(AppDataDir(), blob, build::kSessionEntropy, plain, err)) {
        Log("session: сохранённый вход не расшифрован (err=%lu) — нужен новый вход", err);
        return false;
    }
    std::vector<std::string_view> lines = SplitLines(plain);
    // Strips one trailing CR per line so files with CR LF endings parse the same.
    for (auto& l : lines)
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!lines.empty() && lines[0] == "DKL2") {
        for (size_t i = 1; i < lines.size(); ++i) {
            // The split is at the first tab, so a device token may itself contain tabs.
            size_t tab = lines[i].find('\t');
            if (tab == std::string_view::npos) continue;
            std::string_view login = lines[i].substr(0, tab), dev = lines[i].substr(tab + 1);
            if (login.empty() || dev.empty()) continue;
            list.push_back({std::string(login), std::string(dev)});
        }
    } else if (lines.size() >= 2 && !lines[0].empty() && !lines[1].empty()) {
        list.push_back({std::string(lines[0]), std::string(lines[1])});
    }
    return !list.empty();
}

void SessionClear() {
    if (g_readOnly) {
        Log("session: демонстрация — входы не сохраняются");
        return;
    }
    RemoveFile(SessionPath());
}

}  // namespace dkl
