/*
 * Checks the problem-report bundle under a fake home and Wine prefix. Files are planted where the
 * launcher and the game copies keep them. BuildReportZipImpl packs them, and the real unzip tool
 * unpacks the result so the checks see the archive as a user would. Secrets must vanish from every
 * file, file name and the metadata while ordinary text stays. Logs are cut to a tail, dumps are
 * picked by age and size, and each entry either fits under the archive limit whole or is left out.
 */
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "report/bundle.h"
#include "report/report_platform.h"
#include "report/scrub.h"
#include "support/report_fixture.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/strings.h"

namespace dkl {
namespace {

using nlohmann::json;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Sets both access and modification times to t in whole seconds, so dump selection can be driven
// by file age.
void SetMtime(const std::wstring& path, time_t t) {
    timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(Narrow(path).c_str(), tv), 0);
}

// Runs the real unzip: every file of the archive with its bytes.
std::vector<std::pair<std::string, std::string>> Unzip(const std::string& zip, const TempDir& tmp) {
    // Writes the zip under tmp and extracts it with unzip -qq -o (quiet, overwrite). It then lists
    // the regular files through find and sort to get a stable order. substr(2) strips the leading
    // "./" that find prints.
    const std::wstring zipPath = tmp / L"out.zip";
    WriteFile(zipPath, zip);
    const std::string dir = Narrow(tmp / L"unzipped");
    const std::string cmd = "unzip -qq -o '" + Narrow(zipPath) + "' -d '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::pair<std::string, std::string>> out;
    std::string list = Narrow(tmp / L"list.txt");
    std::system(("cd '" + dir + "' && find . -type f | sort > '" + list + "'").c_str());
    std::istringstream names(ReadFile(Widen(list)));
    for (std::string n; std::getline(names, n);)
        out.push_back({n.substr(2), ReadFile(Widen(dir + "/" + n.substr(2)))});
    return out;
}

// A minimal PE32 image whose import table names the given DLLs.
std::string PeWithImports(const std::vector<std::string>& dlls) {
    // Builds a 1024-byte image. The MZ header's field at 0x3C points to the PE signature at 0x80.
    // The file header declares one section and a 0xE0-byte optional header. The PE32 optional
    // header points its import directory at RVA 0x1000, and the single section maps RVA 0x1000 to
    // file offset 0x200.
    std::string f(1024, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = char(v >> (8 * i));
    };
    auto put16 = [&](size_t at, uint16_t v) {
        f[at] = char(v);
        f[at + 1] = char(v >> 8);
    };
    f[0] = 'M';
    f[1] = 'Z';
    const size_t pe = 0x80, opt = pe + 24;
    put32(0x3C, pe);
    f.replace(pe, 4, std::string("PE\0\0", 4));
    put16(pe + 6, 1);             // one section
    put16(pe + 20, 0xE0);         // optional header size
    put16(opt, 0x10B);            // PE32
    // Data directories begin 96 bytes into a PE32 optional header. Entry 1, 8 bytes further on, is
    // the import table.
    put32(opt + 96 + 8, 0x1000);  // import directory
    const size_t sec = opt + 0xE0;
    put32(sec + 8, 0x200);  // virtual size
    put32(sec + 12, 0x1000);
    put32(sec + 16, 0x200);  // raw size
    put32(sec + 20, 0x200);  // raw pointer
    // Import descriptors are 20 bytes each, starting at file offset 0x200, and field 12 holds the
    // name RVA. Names are stored from offset 0x300 and turned back into RVAs. For example, the
    // first name at 0x300 gets 0x1000+0x300-0x200 = 0x1100. The zero bytes left after the last
    // descriptor and after each name end the table and the strings.
    size_t nameAt = 0x300;
    for (size_t i = 0; i < dlls.size(); ++i) {
        put32(0x200 + i * 20 + 12, uint32_t(0x1000 + nameAt - 0x200));
        f.replace(nameAt, dlls[i].size(), dlls[i]);
        nameAt += dlls[i].size() + 1;
    }
    return f;
}

class BundleTest : public test::ReportFixture {
  protected:
    // Creates the home, config and games directories through the fixture. It saves WINEPREFIX
    // before pointing it at a directory under the test root and clears WINEHOMEDIR.
    void SetUp() override {
        SetUpHome(L"home/vasya.k", L".config/Draskel", L"Games/Draskel");
        oldPrefix_ = std::getenv("WINEPREFIX") ? std::getenv("WINEPREFIX") : "";
        setenv("WINEPREFIX", Narrow(root_ / L"wineprefix").c_str(), 1);
        unsetenv("WINEHOMEDIR");
    }
    void TearDown() override {
        ReportFixture::TearDown();
        // An empty saved value is restored as unset, so a variable that had been set to an empty
        // string ends up unset.
        if (oldPrefix_.empty())
            unsetenv("WINEPREFIX");
        else
            setenv("WINEPREFIX", oldPrefix_.c_str(), 1);
    }
    // Runs the whole build and expects success. Progress texts go into steps when given and the
    // zip into zipOut, and the metadata JSON comes back parsed.
    json Build(const ReportRequest& req, std::string* zipOut = nullptr,
               std::vector<std::string>* steps = nullptr) {
        std::string zip, meta;
        EXPECT_TRUE(BuildReportZipImpl(req, zip, meta, [&](const std::string& s) {
            if (steps) steps->push_back(s);
        }));
        if (zipOut) *zipOut = zip;
        return json::parse(meta);
    }
    std::string oldPrefix_;
};

// Each planted secret is searched for, ignoring ASCII case, across the metadata and every unzipped
// name and body.
const char* const kSecrets[] = {
    "hero.player@gmail.example",   // known login (e-mail)
    "Zhenya_77",                   // known login (plain)
    "friend.mail@yandex.example",  // someone's address in a log
    "9f8e7d6c5b4a3921",            // device token
    "TKT-5551234",                 // ticket
    "Hunter2Secret",               // password typed into the login field
    "Qwerty12345",                 // password in a logged query string
    "Pa55w0rdXml",                 // password in the client's configuration
    "AKEY0123456789",              // akey in a game log
    "sessCookie42",                // cookie in a copied request
    "vasya.k",                     // user name (also in file names)
    "VASYA-DESKTOP",               // computer name
    "pilot.demo@draskel.example",  // the demo account
};

// Plants secrets in the launcher log, settings, local configuration, a game log, the client
// configuration and several file names. It then requires that none of them, nor the home path,
// survives unzip. The scrubbers' placeholders and the neutral text must remain, and the names,
// metadata and progress steps must come out exactly as listed.
TEST_F(BundleTest, PlantedSecretsDoNotSurviveUnzip) {
    const std::wstring copy = JoinPath(exe_, L"vornik");
    const std::string homeU8 = Narrow(home_);
    WriteFile(JoinPath(data_, L"launcher.log"),
              "2026-01-05 10:00:00.000 DKLauncher 0.1.0 (сборка 33) старт\r\n"
              "2026-01-05 10:00:01.000 вход: hero.player@gmail.example, устройство "
              "device=9f8e7d6c5b4a3921\r\n"
              "2026-01-05 10:00:02.000 authproxy: ticket: TKT-5551234 выдан\r\n"
              "2026-01-05 10:00:03.000 попытка входа: login=Hunter2Secret отказ\r\n"
              "2026-01-05 10:00:04.000 GET /launcher/clear?login=x&password=Qwerty12345&v=2\r\n"
              "2026-01-05 10:00:05.000 письмо от friend.mail@yandex.example, копия "
              "pilot.demo@draskel.example\r\n"
              "2026-01-05 10:00:06.000 открыт " +
                  homeU8 +
                  "/Games/Draskel/vornik на VASYA-DESKTOP\r\n"
                  "2026-01-05 10:00:07.000 Cookie: sessCookie42\r\n"
                  "2026-01-05 10:00:08.000 Обновление завершено: 12 файлов\r\n");
    WriteFile(JoinPath(data_, L"settings.ini"),
              "remember=1\nlast_login=Zhenya_77\nsocks=\nreports=1\n");
    WriteFile(JoinPath(exe_, L"Launcher.local.cfg"), "allow_http=1\n; владелец vasya.k\n");
    WriteFile(JoinPath(copy, L"Game/logfile_vasya.k.txt"),
              "Игра запущена\nakey=AKEY0123456789\nпуть " + homeU8 + "\\Games\n");
    WriteFile(
        JoinPath(copy, L"Game/ClientConfig.xml"),
        "<Config>\n  <Login>hero.player@gmail.example</Login>\n  <Password>Pa55w0rdXml</Password>\n"
        "  <Rambler>127.0.0.1:8455</Rambler>\n</Config>\n");
    WriteFile(JoinPath(copy, L"Client.exe"), PeWithImports({"KERNEL32.dll"}));
    WriteFile(JoinPath(copy, L"Game/vasya.k_hook.asi"), "x");
    WriteFile(JoinPath(copy, L"Client.exe.vasya.k.dmp"), "MDMP dump bytes");

    ReportRequest req;
    req.kind = "manual";
    req.summary = "Отчёт от hero.player@gmail.example";
    req.server = 0;
    req.copies = {{"vornik", copy, false}};
    req.logins = {"hero.player@gmail.example", "Zhenya_77"};
    req.pingHosts = {};
    req.stateText = "фаза: Authed\nстрока состояния: вошли как Zhenya_77\n";

    std::string zip;
    std::vector<std::string> steps;
    json meta = Build(req, &zip, &steps);
    const auto files = Unzip(zip, root_);

    // Metadata, names and bodies are joined and lowercased once, so each secret needs a single
    // search.
    std::string everything = meta.dump();
    for (const auto& [name, body] : files) everything += "\n" + name + "\n" + body;
    const std::string low = AsciiLower(everything);
    for (const char* secret : kSecrets)
        EXPECT_EQ(low.find(AsciiLower(secret)), std::string::npos) << "survived: " << secret;
    EXPECT_EQ(low.find(AsciiLower(homeU8)), std::string::npos);

    // What is not secret is still there.
    for (const char* kept :
         {"DKLauncher 0.1.0 (сборка 33) старт", "Обновление завершено: 12 файлов", "Игра запущена",
          "<Rambler>127.0.0.1:8455</Rambler>", "%USERPROFILE%/Games/Draskel", "на <pc>",
          "login=***", "password=***&v=2", "ticket: ***", "<email>", "фаза: Authed", "allow_http=1",
          "журнал Windows недоступен"})
        EXPECT_NE(everything.find(kept), std::string::npos) << "lost: " << kept;

    // Names arrive sorted by find | sort. The user name in file names becomes "_user_" in the dump
    // path and "<user>" in the game copy.
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.first);
    const std::vector<std::string> want = {"dumps/Client.exe._user_.dmp",
                                           "game-vornik/Game/ClientConfig.xml",
                                           "game-vornik/Game/logfile_<user>.txt",
                                           "game-vornik/files.txt",
                                           "launcher/Launcher.local.cfg",
                                           "launcher/launcher.log",
                                           "launcher/settings.ini",
                                           "launcher/state.txt",
                                           "network.txt",
                                           "report.json",
                                           "windows/crash-events.txt"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(meta["kind"], "manual");
    EXPECT_EQ(meta["server"], "vornik");
    EXPECT_EQ(meta["format"], "wide");
    EXPECT_EQ(meta["launcher_build"], 33);
    EXPECT_FALSE(meta.contains("error_code"));
    // The foreign file is reported under its scrubbed base name.
    EXPECT_EQ(meta["copies"][0]["foreign_files"], json::array({"<user>_hook.asi"}));
    // No Wine prefix to search: a DLL not beside the client is not called missing.
    EXPECT_EQ(meta["copies"][0]["missing_dlls"], json::array());
    EXPECT_EQ(meta["dumps"][0]["name"], "Client.exe.<user>.dmp");
    EXPECT_EQ(meta["bundle_files"].size(), want.size() - 1);  // all but report.json
    // Progress steps arrive in this fixed order, with packing last.
    EXPECT_EQ(steps,
              (std::vector<std::string>{"собираем сведения о системе…",
                                        "собираем журналы лаунчера…", "собираем журналы игры…",
                                        "ищем сведения о вылетах…", "проверяем связь с серверами…",
                                        "прикладываем дампы падений игры…", "упаковываем…"}));
}

// Each log is cut to the 2 MiB limit given to AddText, plus a notice line. In the first case the 3
// MiB file's last 2 MiB begin at offset 1048576, 100 bytes before the newline that ends the 'a'
// run. The tail therefore starts at "FIRST line", whose remaining 2097051 bytes fit. A file with
// no newline keeps text from the cut itself, and a small file is copied whole with no notice.
TEST_F(BundleTest, LogTailsStartOnALineBoundary) {
    struct Case {
        const char* what;
        std::string log;
        std::string wantStart;
    } cases[] = {
        {"3 MiB with lines",
         std::string(1048576 + 100, 'a') + "\nFIRST line\n" + std::string(2097039, 'c') + "\n",
         "[... начало файла обрезано, показаны последние 2.0 МБ ...]\nFIRST line\n"},
        {"no break near the cut", std::string(2 * 1048576 + 10, 'x'),
         "[... начало файла обрезано, показаны последние 2.0 МБ ...]\nxxxx"},
        {"small file whole", "one\ntwo\n", "one\ntwo\n"},
    };
    for (const auto& c : cases) {
        WriteFile(JoinPath(data_, L"launcher.log"), c.log);
        Bundle b;
        Scrubber s({});
        AddText(b, s, "launcher/launcher.log", JoinPath(data_, L"launcher.log"), 2097152);
        std::string zip;
        ASSERT_TRUE(b.Finish(zip));
        const auto files = Unzip(zip, root_);
        ASSERT_EQ(files.size(), 1u) << c.what;
        EXPECT_EQ(files[0].second.substr(0, c.wantStart.size()), c.wantStart) << c.what;
        EXPECT_LE(files[0].second.size(), 2097152u + 100) << c.what;
    }
}

// Covers dump selection, the DLL and foreign-file findings for a classic-layout copy, the summary
// of an empty copy, and which metadata keys vanish when no server is chosen.
TEST_F(BundleTest, DumpsCopiesAndSummaryRules) {
    const std::wstring wide = JoinPath(exe_, L"zerkal"),
                       classic = JoinPath(exe_, L"zerkal_classic");
    const std::wstring empty = JoinPath(exe_, L"test");
    EnsureDir(JoinPath(classic, L"Game"));
    EnsureDir(empty);
    const time_t now = std::time(nullptr);
    // Three recent game dumps (newest two go in), one too old, one empty.
    WriteFile(JoinPath(classic, L"Game/a.dmp"), "A");
    SetMtime(JoinPath(classic, L"Game/a.dmp"), now - 300);
    // The colon stays in the metadata name but becomes an underscore in the archive path, as
    // dumps/b_1.mdmp shows below.
    WriteFile(JoinPath(classic, L"Dumps/b:1.mdmp"), "BB");
    SetMtime(JoinPath(classic, L"Dumps/b:1.mdmp"), now - 100);
    WriteFile(JoinPath(classic, L"c.dmp"), "CCC");
    SetMtime(JoinPath(classic, L"c.dmp"), now - 200);
    WriteFile(JoinPath(classic, L"old.dmp"), "O");
    SetMtime(JoinPath(classic, L"old.dmp"), now - 8 * 86400);
    WriteFile(JoinPath(classic, L"zero.dmp"), "");
    // Launcher dump of 0 bytes is listed as skipped.
    const std::wstring launcherDump = JoinPath(data_, L"crash/launcher-20260101-000000.dmp");
    WriteFile(launcherDump, "");
    // The client imports an API set, a DLL beside it, a system DLL and one
    // that exists nowhere.
    WriteFile(JoinPath(classic, L"Client.exe"),
              PeWithImports({"API-MS-Win-Core-Synch-l1-2-0.dll", "present.dll", "user32.dll",
                             "nothere.dll"}));
    // An upper-case file beside the client still satisfies present.dll, and USER32.dll in the
    // prefix's system32 satisfies user32.dll. Only nothere.dll is reported, and the API set name
    // is not reported.
    WriteFile(JoinPath(classic, L"PRESENT.DLL"), "x");
    WriteFile(root_ / L"wineprefix/drive_c/windows/system32/USER32.dll", "x");
    // Neither of these two files belongs to the copy, so both appear in foreign_files under their
    // base names.
    WriteFile(JoinPath(classic, L"Game/d3d9.dll"), "x");
    WriteFile(JoinPath(classic, L"dxvk.conf"), "x");

    ReportRequest req;
    req.kind = "crash";
    req.errorCode = "game_crash_C0000005";
    req.server = 1;
    req.checkNetwork = false;
    req.installId = "0c6f2a52-1d1e-4c4b-9a39-2b8a4c1c7f00";
    req.launcherDump = launcherDump;
    req.copies = {{"zerkal", classic, true}, {"test", empty, false}};
    std::string zip;
    json meta = Build(req, &zip);

    EXPECT_EQ(meta["server"], "zerkal");
    EXPECT_EQ(meta["format"], "classic");
    EXPECT_EQ(meta["error_code"], "game_crash_C0000005");
    EXPECT_EQ(meta["install_id"], req.installId);
    EXPECT_FALSE(meta.contains("network"));
    // The 0-byte launcher dump comes first, listed as skipped for size. The game dumps follow
    // newest first; a.dmp at 300 s old is the third and is dropped.
    EXPECT_EQ(meta["dumps"], json::parse(R"([
        {"name": "launcher-20260101-000000.dmp", "skipped": "size", "size": 0},
        {"name": "b:1.mdmp", "size": 2},
        {"name": "c.dmp", "size": 3}])"));
    const json& c0 = meta["copies"][0];
    EXPECT_EQ(c0["installed"], true);
    EXPECT_EQ(c0["missing_dlls"], json::array({"nothere.dll"}));
    EXPECT_EQ(c0["foreign_files"], json::array({"dxvk.conf", "d3d9.dll"}));
    // The client's size is the 1024 bytes of the PE image.
    EXPECT_EQ(c0["client_exe"]["size"], 1024);
    // An empty copy directory yields only slug, layout flag, the scrubbed dir and installed=false.
    EXPECT_EQ(
        meta["copies"][1],
        json::parse(
            R"({"slug": "test", "classic": false, "dir": "%USERPROFILE%/Games/Draskel/test", "installed": false})"));

    const auto files = Unzip(zip, root_);
    std::map<std::string, std::string> byName(files.begin(), files.end());
    EXPECT_EQ(byName.count("dumps/b_1.mdmp"), 1u);
    EXPECT_EQ(byName["dumps/c.dmp"], "CCC");
    EXPECT_EQ(byName.count("dumps/a.dmp"), 0u);
    const std::string& listing = byName["game-zerkal-classic/files.txt"];
    // files.txt prints each file with its size right-aligned in a padded column.
    EXPECT_NE(listing.find("Client.exe                                               1024  "),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("Game/d3d9.dll"), std::string::npos) << listing;

    // Without a server, neither server nor format.
    req.server = -1;
    // With game dumps off and no launcher dump, the dumps list is empty but present.
    req.gameDumps = false;
    req.launcherDump.clear();
    meta = Build(req);
    EXPECT_FALSE(meta.contains("server"));
    EXPECT_FALSE(meta.contains("format"));
    EXPECT_EQ(meta["dumps"], json::array());
}

// Trace of the limit: the 30 MiB of noise fits, and its archived size exceeds 30 MiB. 61 MiB of
// text is estimated at about 20.3 MiB, which is already too much. The 25 MiB noise slice is
// estimated at about 8.3 MiB, but its real size does not fit. The short text still fits.
TEST_F(BundleTest, LimitLeavesOutWholeEntries) {
    // Random bytes do not compress: the assumed ratio of 3 lets the second
    // block in, its real size does not.
    std::string noise(30 * 1048576, '\0');
    // A fixed-seed linear congruential generator. The top byte of each state gives bytes that
    // deflate cannot shrink, and the bytes are the same on every run.
    uint32_t x = 12345;
    for (char& c : noise) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    Bundle b;
    EXPECT_TRUE(b.Add("noise1.bin", noise));
    EXPECT_GT(b.archiveSize, 30u * 1048576);
    // 61 MiB of text counts as 20.3 MiB: over the limit by the estimate alone.
    EXPECT_FALSE(b.Add("text.txt", std::string(61 * 1048576, 'a')));
    // This entry is refused as a whole, leaving archiveSize as it was before the attempt.
    EXPECT_FALSE(b.Add("noise2.bin", std::string_view(noise).substr(0, 25 * 1048576)));
    EXPECT_TRUE(b.Add("small.txt", "still fits"));
    EXPECT_LE(b.archiveSize, kBundleLimit);
    std::string zip;
    ASSERT_TRUE(b.Finish(zip));
    EXPECT_LE(zip.size(), kBundleLimit);
    // Finish adds little beyond the running archiveSize: less than 4 KiB.
    EXPECT_NEAR(double(zip.size()), double(b.archiveSize), 4096.0);
    // files lists only the accepted entries, with uncompressed sizes: 30 MiB is 31457280 bytes,
    // and the short text is 10.
    EXPECT_EQ(
        b.files,
        json::parse(
            R"([{"name": "noise1.bin", "size": 31457280}, {"name": "small.txt", "size": 10}])"));
}

}  // namespace
}  // namespace dkl
