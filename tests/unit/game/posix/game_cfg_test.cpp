/*
 * Tests how the launcher creates, repairs, loads and saves a copy's game settings file, and how it
 * reads the resolution table. GameCfgTest puts a shell-script client into each of three copy
 * folders before every test, because EnsureGameCfg depends on the client existing and on its first
 * bytes. Most tests write the file at Cfgp, call EnsureGameCfg, LoadGameCfg or SaveGameCfg, and
 * then compare the file bytes and the log text. Comparing inode numbers shows whether a file was
 * replaced or left alone.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "app/state.h"
#include "config/config.h"
#include "game/copies.h"
#include "game/game_cfg.h"
#include "support/game_cfg_fixture.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

// environ is passed to posix_spawn so the spawned process inherits this process's environment.
extern char** environ;

namespace dkl {
namespace {

using test::ReadFile;
using test::WriteFile;

// Each test starts with a shell-script client in copies 0 to 2. That client counts as native, not
// Windows.
class GameCfgTest : public test::GameCfgFixture {
  protected:
    void SetUp() override {
        GameCfgFixture::SetUp();
        for (int i = 0; i < 3; ++i) SetClient(i, "#!/bin/sh\n");
    }
    // Replaces copy idx's client, whose file name comes from the configuration. The first bytes
    // written here decide which cases count as Wine.
    void SetClient(int idx, const std::string& content) {
        WriteFile(JoinPath(CopyDir(idx), Widen(Cfg().clientExe)), content);
    }
    // st starts zeroed, so a failed stat yields inode 0.
    static unsigned long Inode(const std::wstring& p) {
        struct stat st {};
        ::stat(Narrow(p).c_str(), &st);
        return st.st_ino;
    }
};

// Each case gives a line, whether ParseSetLine accepts it, and the key and value it should yield.
// As the cases show, a line must begin with lowercase set and one blank, and the key runs to the
// next blank. The value lies between the first two quotes, so whatever follows the closing quote
// is ignored.
TEST(GameCfgParse, SetLines) {
    struct Case {
        const char* line;
        bool ok;
        const char* key;
        const char* value;
    } cases[] = {
        {"set r_mode \"4\"", true, "r_mode", "4"},
        {"set r_gamma \"1.25\" // note", true, "r_gamma", "1.25"},
        {"set name  x \"a b\"", true, "name", "a b"},  // value is between the first two quotes
        {"set  r_mode \"4\"", true, "", "4"},          // two blanks: empty key
        {"set r_mode \"\"", true, "r_mode", ""},
        {"Set r_mode \"4\"", false, "", ""},
        {" set r_mode \"4\"", false, "", ""},
        {"set r_mode", false, "", ""},      // no blank after the key
        {"set r_mode 4", false, "", ""},    // no quotes
        {"set r_mode \"4", false, "", ""},  // one quote
        {"// set r_mode \"4\"", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        // k and v start as ? so that a parser which accepts a line without writing them fails the
        // checks. They are only checked for accepted lines.
        std::string k = "?", v = "?";
        EXPECT_EQ(ParseSetLine(c.line, k, v), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(k, c.key) << c.line;
            EXPECT_EQ(v, c.value) << c.line;
        }
    }
}

// For each work area and copy, this deletes the settings file and lets EnsureGameCfg create it.
// The file holds window mode and the r_mode index of the entry chosen for that desktop, plus
// logfile on for a Windows client only. Copies 0 and 2 pick different indices on the same
// 1920x1040 area because each copy has its own resolution table.
TEST_F(GameCfgTest, DefaultFileFitsTheDesktop) {
    struct Case {
        int w, h, idx;
        bool wine;
        const char* mode;
        const char* entry;
    } cases[] = {
        {1920, 1040, 0, false, "7", "1152x864"},
        {1920, 1040, 2, false, "6", "1600x900"},
        {1366, 728, 1, true, "4", "800x600"},
        {640, 480, 0, false, "4", "800x600"},  // nothing fits: choice 4 stays
    };
    for (const auto& c : cases) {
        RemoveFile(Cfgp(c.idx));
        SetWorkAreaForTest(c.w, c.h);
        // MZ starts a Windows executable and ELF a native one. The string is split after \x7f so
        // that the hex escape does not swallow the letters E and F.
        SetClient(c.idx, c.wine ? "MZ\x90"
                                : "\x7f"
                                  "ELF");
        EnsureGameCfg(c.idx);
        std::string want = std::string("// Draskel launcher: default settings (window mode)\r\n") +
                           "set r_fullscreen \"0\"\r\nset r_mode \"" + c.mode + "\"\r\n" +
                           (c.wine ? "set logfile \"1\"\r\n" : "");
        EXPECT_EQ(ReadFile(Cfgp(c.idx)), want) << c.w << "x" << c.h << " idx " << c.idx;
        // The creation log line must name the file path and the chosen entry, for example 1152x864
        // in the first case.
        EXPECT_NE(test::LogText().find("настройки игры: нет " + Narrow(Cfgp(c.idx)) +
                                       " — созданы (в окне, " + c.entry + ")"),
                  std::string::npos);
    }
}

// No file is written when the copy has no client or while g_shot is set. Indices 3 and -1 fall
// outside the three copies. The final call shows that copy 0 still gets its file afterwards.
TEST_F(GameCfgTest, NothingWithoutClientInDemoOrOutOfRange) {
    RemoveFile(JoinPath(CopyDir(1), L"Client.exe"));
    EnsureGameCfg(1);
    EXPECT_FALSE(PathExists(Cfgp(1)));
    g_shot = true;
    EnsureGameCfg(0);
    EXPECT_FALSE(PathExists(Cfgp(0)));
    g_shot = false;
    EnsureGameCfg(3);
    EnsureGameCfg(-1);
    EnsureGameCfg(0);
    EXPECT_TRUE(PathExists(Cfgp(0)));
}

// The client file is a copy of sleep, so a real process runs from copy 0's folder and
// GameRunningIn can find it.
TEST_F(GameCfgTest, EmptyFileGetsTheDefaultOnlyWhileTheGameIsNotRunning) {
    // A real process runs from the copy's client executable.
    std::wstring client = JoinPath(CopyDir(0), L"Client.exe");
    WriteFile(client, ReadFile(L"/bin/sleep"));
    ::chmod(Narrow(client).c_str(), 0755);
    std::string exe = Narrow(client), arg = "30";
    char* argv[] = {exe.data(), arg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    // Polls up to 200 times at 10 ms, about two seconds, for the process to show up before
    // asserting.
    for (int i = 0; i < 200 && !GameRunningIn(CopyDir(0)); ++i) usleep(10000);
    ASSERT_TRUE(GameRunningIn(CopyDir(0)));

    // While the game runs, EnsureGameCfg must leave the empty file as it is.
    WriteFile(Cfgp(), "");
    EnsureGameCfg(0);
    EXPECT_EQ(ReadFile(Cfgp()), "");
    kill(pid, SIGKILL);
    // waitpid reaps the killed child so that it no longer counts as running when EnsureGameCfg
    // checks again.
    waitpid(pid, nullptr, 0);
    EnsureGameCfg(0);
    EXPECT_NE(ReadFile(Cfgp()).find("set r_mode \"7\"\r\n"), std::string::npos);
}

// Each case writes a file, runs EnsureGameCfg and expects only values changed in place.
// r_lensflare becomes 1 on any system and logfile becomes 1 for a Windows client. A missing
// logfile line is appended with CRLF, and an unterminated last line gets a CRLF first. All other
// text and each line's own ending stay untouched.
TEST_F(GameCfgTest, Repairs) {
    struct Case {
        const char* name;
        bool wine;
        std::string before, after;
    } cases[] = {
        {"lens flare on every system, line ends kept", false,
         "// c\r\nset r_lensflare \"0\"\r\nset logfile \"0\"\nset r_mode \"3\"",
         "// c\r\nset r_lensflare \"1\"\r\nset logfile \"0\"\nset r_mode \"3\""},
        {"Wine: logfile forced on", true, "set logfile \"0\"\r\nset r_mode \"3\"\r\n",
         "set logfile \"1\"\r\nset r_mode \"3\"\r\n"},
        {"Wine: missing logfile appended after an unterminated line", true, "set r_mode \"3\"",
         "set r_mode \"3\"\r\nset logfile \"1\"\r\n"},
        {"Wine: missing logfile appended", true, "set r_mode \"3\"\n",
         "set r_mode \"3\"\nset logfile \"1\"\r\n"},
        {"the player's text around the value is kept", false,
         "set r_lensflare \"0\"; set com_maxfps \"125\" // keep 125 fps\r\n",
         "set r_lensflare \"1\"; set com_maxfps \"125\" // keep 125 fps\r\n"},
        {"text after a lone CR is kept", true,
         "set logfile \"0\"\rset r_lensflare \"0\" // old\r\n",
         "set logfile \"1\"\rset r_lensflare \"0\" // old\r\n"},
        {"nothing to repair", true, "set logfile \"1\"\nset r_lensflare \"1\"\n",
         "set logfile \"1\"\nset r_lensflare \"1\"\n"},
    };
    for (const auto& c : cases) {
        // Only the leading bytes differ between the Wine and the native cases here.
        SetClient(0, c.wine ? "MZ" : "#!");
        WriteFile(Cfgp(), c.before);
        unsigned long ino = Inode(Cfgp());
        EnsureGameCfg(0);
        EXPECT_EQ(ReadFile(Cfgp()), c.after) << c.name;
        // A file with nothing to repair must keep its inode, which shows it was not replaced.
        if (c.before == c.after) {
            EXPECT_EQ(Inode(Cfgp()), ino) << c.name << ": rewritten without need";
        }
    }
    // Across the cases, the log must hold one line for each kind of repair.
    std::string log = test::LogText();
    EXPECT_NE(log.find("настройки игры: r_lensflare 0 -> 1"), std::string::npos);
    EXPECT_NE(log.find("настройки игры: журнал игры включён (Wine)"), std::string::npos);
}

// r_mode appears twice, so vals keeps it in its first position, before show_fps, but with the
// later value 5. The comment line and the junk line add nothing. Loading clears the dirty flag and
// makes orig equal vals.
TEST_F(GameCfgTest, LoadTakesTheLastValueAtTheFirstPlace) {
    WriteFile(Cfgp(),
              "// x\r\nset r_mode \"3\"\r\nset show_fps \"1\"\r\nset r_mode \"5\"\r\njunk\r\n");
    // Set beforehand so that the check below proves LoadGameCfg clears it.
    g_gameCfgDirty = true;
    LoadGameCfg(0);
    EXPECT_TRUE(g_gameCfg.loaded);
    EXPECT_FALSE(g_gameCfgDirty);
    EXPECT_EQ(g_gameCfg.idx, 0);
    using P = std::pair<std::string, std::string>;
    std::vector<P> want = {P{"r_mode", "5"}, P{"show_fps", "1"}};
    EXPECT_EQ(g_gameCfg.vals, want);
    EXPECT_EQ(g_gameCfg.orig, want);
}

// Each case loads a file, sets values and saves. Only changed lines are rewritten, and only the
// text between their quotes. A key found twice is rewritten on both lines. Missing keys are
// appended with CRLF when the file uses CRLF and with LF in the LF and unterminated files. An
// unterminated last line gets a break only when something is appended.
TEST_F(GameCfgTest, SaveRewritesOnlyChangedLines) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::pair<std::string, std::string>> set;
        std::string want;
    } cases[] = {
        {"CRLF kept, new key appended with CRLF",
         "// h\r\nset r_mode \"3\"\r\nset r_gamma \"1.00\"\r\n",
         {{"r_mode", "5"}, {"show_fps", "1"}},
         "// h\r\nset r_mode \"5\"\r\nset r_gamma \"1.00\"\r\nset show_fps \"1\"\r\n"},
        {"LF file gets LF",
         "set r_mode \"3\"\n",
         {{"music_volume", "75"}},
         "set r_mode \"3\"\nset music_volume \"75\"\n"},
        {"unterminated last line, key appended",
         "set r_mode \"3\"",
         {{"show_fps", "0"}},
         "set r_mode \"3\"\nset show_fps \"0\"\n"},
        {"unterminated last line, nothing appended",
         "set a \"1\"\nset r_mode \"3\"",
         {{"r_mode", "4"}},
         "set a \"1\"\nset r_mode \"4\""},
        {"key twice: both lines",
         "set r_mode \"3\"\r\nx\r\nset r_mode \"4\"\r\n",
         {{"r_mode", "6"}},
         "set r_mode \"6\"\r\nx\r\nset r_mode \"6\"\r\n"},
        {"only the value between the quotes changes",
         "set r_mode  \"3\" ; set com_maxfps \"125\" // keep 125 fps\r\nset a \"1\"\rtail\r\n",
         {{"r_mode", "5"}, {"a", "2"}},
         "set r_mode  \"5\" ; set com_maxfps \"125\" // keep 125 fps\r\nset a \"2\"\rtail\r\n"},
        {"mixed ends: each line keeps its own",
         "set r_mode \"3\"\nset b \"1\"\r\n",
         {{"r_mode", "8"}},
         "set r_mode \"8\"\nset b \"1\"\r\n"},
    };
    for (const auto& c : cases) {
        WriteFile(Cfgp(), c.file);
        LoadGameCfg(0);
        for (const auto& [k, v] : c.set) g_gameCfg.Set(k, v);
        EXPECT_TRUE(SaveGameCfg()) << c.name;
        EXPECT_EQ(ReadFile(Cfgp()), c.want) << c.name;
    }
}

// While g_shot is set, SaveGameCfg returns false and the file keeps r_mode 3.
TEST_F(GameCfgTest, DemonstrationNeverSaves) {
    WriteFile(Cfgp(), "set r_mode \"3\"\n");
    LoadGameCfg(0);
    g_gameCfg.Set("r_mode", "6");
    g_shot = true;
    EXPECT_FALSE(SaveGameCfg());
    g_shot = false;
    EXPECT_EQ(ReadFile(Cfgp()), "set r_mode \"3\"\n");
}

TEST_F(GameCfgTest, SaveTakesTheCurrentFileAndSkipsNoChange) {
    WriteFile(Cfgp(), "set r_mode \"3\"\n");
    LoadGameCfg(0);
    unsigned long ino = Inode(Cfgp());
    // Setting the loaded value again counts as no change, so the save succeeds and the inode stays
    // the same.
    g_gameCfg.Set("r_mode", "3");  // same value: nothing changed
    EXPECT_TRUE(SaveGameCfg());
    EXPECT_EQ(Inode(Cfgp()), ino);

    // The game rewrote the file after loading: its lines survive the save.
    WriteFile(Cfgp(), "set r_mode \"3\"\nset sound_volume \"40\"\n");
    // SaveGameCfg merges into the file as it is now, not into the text read at load. 6 differs
    // from the loaded 3, so only that line changes.
    g_gameCfg.Set("r_mode", "6");
    EXPECT_TRUE(SaveGameCfg());
    EXPECT_EQ(ReadFile(Cfgp()), "set r_mode \"6\"\nset sound_volume \"40\"\n");
    EXPECT_NE(test::LogText().find("настройки игры сохранены: " + Narrow(Cfgp())),
              std::string::npos);
}

TEST_F(GameCfgTest, UnreadableFile) {
    // A folder in the file's place cannot be read but does exist.
    EnsureDir(Cfgp());
    LoadGameCfg(0);
    // Reading fails, so the state is marked unreadable and not loaded. A later save returns false,
    // and both failures leave their own log line.
    EXPECT_TRUE(g_gameCfg.unreadable);
    EXPECT_FALSE(g_gameCfg.loaded);
    g_gameCfg.Set("r_mode", "5");
    EXPECT_FALSE(SaveGameCfg());
    std::string log = test::LogText();
    EXPECT_NE(log.find("настройки игры: не удалось прочитать " + Narrow(Cfgp())),
              std::string::npos);
    EXPECT_NE(log.find("настройки игры: не сохранены — не удалось прочитать " + Narrow(Cfgp())),
              std::string::npos);
}

// ResTable gives 13 entries. They are the built-in ones unless copy 0's rendererx86.dll holds a
// plausible table.
TEST_F(GameCfgTest, ResolutionTable) {
    std::wstring dll = JoinPath(CopyDir(0), L"rendererx86.dll");
    // Writes 13 records of 16 bytes from offset 170000, each starting with width and then height
    // as 32-bit ints. Record r is (1000+r)x(700+r), or 100 wide when r is badRecord. The table
    // ends at 170000 + 13*16 = 170208.
    auto makeDll = [&](int badRecord, size_t size) {
        std::string data(size, '\0');
        for (int r = 0; r < 13; ++r) {
            int32_t wh[2] = {r == badRecord ? 100 : 1000 + r, 700 + r};
            std::memcpy(&data[170000 + 16 * r], wh, 8);
        }
        WriteFile(dll, data);
    };
    // Without the DLL the built-in tables apply: copy 0's entry 4 is 800x600 and copy 2's entry 6
    // is 1600x900.
    std::vector<std::string> builtin = ResTable(0);
    ASSERT_EQ(builtin.size(), 13u);
    EXPECT_EQ(builtin[4], "800x600");
    EXPECT_EQ(ResTable(2)[6], "1600x900");

    makeDll(-1, 170208);
    std::vector<std::string> fromDll = ResTable(0);
    ASSERT_EQ(fromDll.size(), 13u);
    // Entries come straight from the records in order: record 0 is 1000x700 and record 12 is
    // 1012x712.
    EXPECT_EQ(fromDll[0], "1000x700");
    EXPECT_EQ(fromDll[12], "1012x712");

    makeDll(5, 170208);  // one implausible record: the whole table is dropped
    EXPECT_EQ(ResTable(0), builtin);
    // One byte short of the table's end at 170208, which is enough to reject the file.
    makeDll(-1, 170207);  // too short
    EXPECT_EQ(ResTable(0), builtin);
}

}  // namespace
}  // namespace dkl
