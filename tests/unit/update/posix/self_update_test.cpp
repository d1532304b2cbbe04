// The launcher's own update: the check of the "launcher" channel against the
// fake update service, the watcher's timing by kicks and stops, the clean-up
// of set-aside files, the restart's arguments and the frame's restart step.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/state.h"
#include "config/config.h"
#include "support/app_scope.h"
#include "support/sync_fixture.h"
#include "support/test_support.h"
#include "support/ui_harness.h"
#include "update/self_update.h"
#include "util/files.h"
#include "util/tick.h"
#include "util/version.h"

namespace dkl {
namespace {

using test::ReadFile;
using test::WriteFile;

// Two tiny shell scripts stand for the running build and the offered one; they differ only in
// content, so ReadFile of the executable tells which one is installed.
const std::string kOldExe = "#!/bin/sh\necho build 33\n";
const std::string kNewExe = "#!/bin/sh\necho build 34\n";

// Polls for a condition with a generous bound; false when it never came.
bool Eventually(const std::function<bool()>& cond) {
    // 6000 polls 20 ms apart bound the wait to about two minutes; the call after the loop gives
    // the condition one last look.
    for (int i = 0; i < 6000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// Only the permission bits; if stat fails, the zeroed struct yields 0 and the 0755 checks fail.
mode_t Mode(const std::wstring& path) {
    struct stat st {};
    ::stat(Narrow(path).c_str(), &st);
    return st.st_mode & 0777;
}

class SelfUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The cases below are built around build 33 being the running one: 32 and 33 are not
        // newer, 34 and 35 are.
        ASSERT_EQ(AppBuild(), 33);
        // The optional lets TearDown end the app scope explicitly, after the service is gone.
        scope_.emplace(app_, dir_ / L"data", dir_ / L"data");
        // The service starts pointed at a tree that does not exist; each Publish later switches it
        // to a real tree through Control.
        fake_ = std::make_unique<test::FakeUpdateService>(dir_ / L"none");
        ASSERT_TRUE(fake_->ok());
        Cfg().updateBase = fake_->base();
        PutOldLauncher();
        // Self-update is aimed at the test's executable before any check can run.
        SelfUpdateSetExeForTest(exe_);
    }
    void TearDown() override {
        // The reverse of SetUp: self-update state and the executable override are cleared before
        // the service and the scope go away.
        SelfUpdateResetForTest();
        SelfUpdateSetExeForTest(L"");
        fake_.reset();
        scope_.reset();
    }

    void PutOldLauncher() {
        WriteFile(exe_, kOldExe);
        ::chmod(Narrow(exe_).c_str(), 0755);
        // Each case starts without a dklauncher.fastidx left in the launcher folder by an earlier
        // case.
        RemoveFile(app_ + L"/dklauncher.fastidx");
    }

    // Publishes a launcher channel holding files, signed with the key of
    // role, and serves it.
    void Publish(const std::string& meta, const std::string& role = "launcher",
                 const std::map<std::string, std::string>& files = {{"dklauncher", kNewExe}},
                 int version = 1) {
        // Numbered folders per call, so no Publish reuses an earlier tree: the second call of a
        // test writes src2 and tree2.
        const std::wstring src = dir_ / Widen("src" + std::to_string(++trees_));
        const std::wstring tree = dir_ / Widen("tree" + std::to_string(trees_));
        test::WriteTree(src, files);
        // The role picks the signing key; "game" produces the signature-rejection case.
        std::string extra = "--key " + test::DevKeyPath(role);
        // An empty meta leaves the --meta option out entirely, as in the "no meta" case.
        if (!meta.empty()) extra += " --meta " + meta;
        ASSERT_TRUE(test::PublishTree(src, tree, "launcher", version, extra));
        // Points the service at the newly published tree.
        ASSERT_TRUE(fake_->Control(R"({"tree": ")" + Narrow(tree) + R"("})"));
    }

    // Each check asks for the launcher manifest, so the count of these requests counts checks.
    int ManifestRequests() { return int(fake_->Ranges("/channels/launcher/manifest.dkm").size()); }

    // Log lines written since the last call.
    std::string NewLog() {
        std::string all = test::LogText();
        // The min keeps substr in range if the log is ever shorter than what was already seen.
        std::string fresh = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return fresh;
    }

    test::TempDir dir_;
    const std::wstring app_ = dir_ / L"app";
    const std::wstring exe_ = app_ + L"/dklauncher";
    std::optional<test::AppScope> scope_;
    std::unique_ptr<test::FakeUpdateService> fake_;
    int trees_ = 0;
    size_t seen_ = 0;
};

TEST_F(SelfUpdateTest, OnlyANewerBuildSignedForTheLauncherIsInstalled) {
    struct Case {
        const char* what;
        std::string meta;
        std::string role;
        bool installs;
        std::string version;
        std::string logs;  // expected log text; empty: no "самообновление" line at all
    };
    // Only a build above 33, given as a JSON number inside an object and signed with the launcher
    // key, installs; malformed meta is dropped without a log line, while the wrong key is logged
    // as a rejection.
    const Case cases[] = {
        {"same build", R"({"build":33,"version":"0.1.0"})", "launcher", false, "", ""},
        {"older build", R"({"build":32,"version":"0.0.9"})", "launcher", false, "", ""},
        {"meta is not an object", "[]", "launcher", false, "", ""},
        {"build as a string", R"({"build":"34"})", "launcher", false, "", ""},
        {"version not a string", R"({"build":34,"version":7})", "launcher", false, "", ""},
        {"build beyond 64 bits", R"({"build":1e300})", "launcher", false, "", ""},
        {"no meta", "", "launcher", false, "", ""},
        {"signed with the game key", R"({"build":34})", "game", false, "",
         "самообновление: подпись обновления не сходится — обновление отклонено"},
        {"newer build without a version", R"({"build":34})", "launcher", true, "",
         "самообновление: доступна сборка 34 (), у нас 33"},
        {"newer build", R"({"build":35,"version":"0.2.0"})", "launcher", true, "0.2.0",
         "самообновление: доступна сборка 35 (0.2.0), у нас 33"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SelfUpdateResetForTest();
        PutOldLauncher();
        Publish(c.meta, c.role);
        // Discards log text from earlier cases and from publishing, so only this check's output is
        // examined.
        NewLog();
        SelfUpdateCheckOnce();
        const std::string log = NewLog();
        // The "unset" marker shows that SelfUpdateReady fills the version when it returns true:
        // the installing case without a version expects it replaced by "".
        std::string version = "unset";
        EXPECT_EQ(SelfUpdateReady(version), c.installs);
        EXPECT_EQ(ReadFile(exe_), c.installs ? kNewExe : kOldExe);
        if (c.logs.empty()) {
            EXPECT_EQ(log.find("самообновление"), std::string::npos) << log;
            EXPECT_EQ(SelfUpdateStatus(), "");
        } else {
            EXPECT_NE(log.find(c.logs), std::string::npos) << log;
        }
        if (c.installs) {
            EXPECT_EQ(version, c.version);
            // There are only two installing cases: the one without a version offers build 34, the
            // other 35.
            const std::string build = c.version.empty() ? "34" : "35";
            EXPECT_NE(log.find("самообновление: установлена сборка " + build + ", файлов 1"),
                      std::string::npos)
                << log;
            EXPECT_EQ(SelfUpdateStatus(), "Лаунчер обновлён до сборки " + build + " — перезапуск…");
            EXPECT_EQ(Mode(exe_), 0755u) << "the new build stays executable";
        }
    }
}

// A signed offer of a higher build whose files leave the running executable
// as it is must not restart the launcher into the same build (which would
// see the offer again and restart for ever), nor be offered again until the
// channel publishes another version.
TEST_F(SelfUpdateTest, AnOfferThatLeavesTheExecutableUnchangedIsNoNewBuild) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        const char* line;
    };
    const Case cases[] = {
        {"nothing to write",
         {{"dklauncher", kOldExe}},
         "самообновление: сборка 34 не меняет лаунчер (файлов 0), перезапуска не будет"},
        {"other files only",
         {{"dklauncher", kOldExe}, {"readme.txt", "new notes"}},
         "самообновление: сборка 34 не меняет лаунчер (файлов 1), перезапуска не будет"},
    };
    // Every Publish in this test is a new channel version: the first case publishes versions 2 and
    // 3, the second 4 and 5.
    int version = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SelfUpdateResetForTest();
        PutOldLauncher();
        // The second case starts with no readme.txt in the launcher folder, so its published
        // readme is a file that must be written.
        RemoveFile(app_ + L"/readme.txt");
        Publish(R"({"build":34,"version":"0.1.1"})", "launcher", c.files, ++version);
        NewLog();
        SelfUpdateCheckOnce();
        std::string log = NewLog();
        std::string v;
        EXPECT_FALSE(SelfUpdateReady(v));
        EXPECT_EQ(SelfUpdateStatus(), "");
        EXPECT_EQ(ReadFile(exe_), kOldExe);
        // The logged count is of files actually written: 0 when only the unchanged executable is
        // offered, 1 with the readme.
        EXPECT_NE(log.find(c.line), std::string::npos) << log;

        // The next checks of the same channel version say nothing more and
        // install nothing.
        for (int i = 0; i < 2; ++i) SelfUpdateCheckOnce();
        log = NewLog();
        EXPECT_EQ(log.find("самообновление"), std::string::npos) << log;
        EXPECT_FALSE(SelfUpdateReady(v));

        // A new version of the channel is looked at again, and a real new
        // executable installs.
        Publish(R"({"build":35,"version":"0.2.0"})", "launcher", {{"dklauncher", kNewExe}},
                ++version);
        SelfUpdateCheckOnce();
        EXPECT_TRUE(SelfUpdateReady(v));
        EXPECT_EQ(ReadFile(exe_), kNewExe);
    }
}

TEST_F(SelfUpdateTest, UnreachableServiceIsSilentAndBrokenBlobKeepsTheOldBuild) {
    Publish(R"({"build":34})");
    // A 503 on the manifest is an unreachable service, and the check logs nothing for it.
    ASSERT_TRUE(fake_->Control(R"({"manifest_status": 503})"));
    NewLog();
    SelfUpdateCheckOnce();
    EXPECT_EQ(NewLog().find("самообновление"), std::string::npos);

    // The manifest is served again while the corrupt setting spoils the downloads, so the check
    // fails at the dklauncher blob.
    ASSERT_TRUE(fake_->Control(R"({"manifest_status": 0, "corrupt": {"*": -1}})"));
    SelfUpdateCheckOnce();
    const std::string log = NewLog();
    EXPECT_NE(log.find("самообновление: ошибка: не удалось скачать dklauncher"), std::string::npos)
        << log;
    std::string version;
    EXPECT_FALSE(SelfUpdateReady(version));
    EXPECT_EQ(SelfUpdateStatus(), "");
    EXPECT_EQ(ReadFile(exe_), kOldExe);
    EXPECT_EQ(Mode(exe_), 0755u);
    // A failed install leaves no .dknew file beside the executable.
    EXPECT_FALSE(PathExists(exe_ + L".dknew"));

    // The next check installs once the service is sound again.
    ASSERT_TRUE(fake_->Control(R"({"corrupt": {}})"));
    SelfUpdateCheckOnce();
    EXPECT_TRUE(SelfUpdateReady(version));
    EXPECT_EQ(ReadFile(exe_), kNewExe);
}

TEST_F(SelfUpdateTest, SwitchedOffOrWithoutBaseNothingIsChecked) {
    Publish(R"({"build":34})");
    struct Case {
        bool self;
        bool base;
        const char* line;
    };
    // Either switch alone keeps the watcher from checking; the logged line shows the self flag and
    // the build, and the start, kick and stop go through the watcher's whole lifecycle.
    for (const Case& c : {Case{false, true, "самообновление выключено (self=0, build=33)"},
                          Case{true, false, "самообновление выключено (self=1, build=33)"}}) {
        SCOPED_TRACE(c.line);
        Cfg().selfUpdate = c.self;
        Cfg().updateBase = c.base ? fake_->base() : "";
        NewLog();
        SelfUpdateStart();
        SelfUpdateKick();
        SelfUpdateStop();
        EXPECT_NE(NewLog().find(c.line), std::string::npos);
        SelfUpdateResetForTest();
    }
    // Across both cases the service saw no manifest request at all.
    EXPECT_EQ(ManifestRequests(), 0);
    EXPECT_EQ(ReadFile(exe_), kOldExe);
}

TEST_F(SelfUpdateTest, AKickDuringACheckBringsASecondCheckRightAfterIt) {
    Publish(R"({"build":33})");
    // Holding the manifest keeps the first check waiting inside its request, so the kick below
    // lands during a check.
    ASSERT_TRUE(fake_->Control(R"({"manifest_hold": true})"));
    SelfUpdateStart();
    // The first check waits in the manifest request: kick now.
    ASSERT_TRUE(Eventually([&] { return ManifestRequests() == 1; }));
    SelfUpdateKick();
    ASSERT_TRUE(fake_->Control(R"({"manifest_hold": false})"));
    // The kick made during the check brings exactly one more check once the held one finishes.
    EXPECT_TRUE(Eventually([&] { return ManifestRequests() == 2; }));
    // A kick while the watcher waits out its 30 minutes checks at once too.
    SelfUpdateKick();
    EXPECT_TRUE(Eventually([&] { return ManifestRequests() == 3; }));
    SelfUpdateStop();
    // Stopping adds no further request.
    EXPECT_EQ(ManifestRequests(), 3);
}

TEST_F(SelfUpdateTest, StopDuringADownloadCancelsIt) {
    std::mt19937 rng(7);
    // 2 << 20 is 2097152 random bytes, shown as 2.0 MB in the status; random data does not shrink,
    // so at the throttled rate the download is still running when it is stopped.
    std::string big(2 << 20, '\0');
    for (char& ch : big) ch = static_cast<char>(rng());
    Publish(R"({"build":34,"version":"0.1.1"})", "launcher", {{"dklauncher", "#!/bin/sh\n" + big}});
    ASSERT_TRUE(fake_->Control(R"({"throttle_kbps": 32})"));
    SelfUpdateStart();
    std::string status;
    // Waits until the status reports download progress out of 2.0 MB, which proves the download is
    // under way.
    ASSERT_TRUE(Eventually([&] {
        status = SelfUpdateStatus();
        return status.rfind("Обновление лаунчера: ", 0) == 0 &&
               status.find(" из 2.0 МБ") != std::string::npos;
    })) << status;
    NewLog();
    SelfUpdateStop();
    // Cancellation is logged as an error, and neither the status nor the executable keeps a trace
    // of it.
    EXPECT_NE(NewLog().find("самообновление: ошибка: Отменено"), std::string::npos);
    EXPECT_EQ(SelfUpdateStatus(), "");
    std::string version;
    EXPECT_FALSE(SelfUpdateReady(version));
    EXPECT_EQ(ReadFile(exe_), kOldExe);
}

TEST_F(SelfUpdateTest, CleanupRemovesSetAsideFilesOfTheLauncherFolderOnly) {
    // The suffix is matched in either case, only in the launcher folder itself and only on files:
    // the file inside a subfolder, the bare "dkold" name and the directory all stay.
    const std::map<std::string, std::string> files = {
        {"dklauncher.dkold", "old build"},
        {"Launcher.cfg.DKOLD", "old cfg"},
        {"vornik/Client.exe.dkold", "a game copy's own"},
        {"dkold", "not a set-aside file"},
        {"notes.txt", "kept"},
    };
    test::WriteTree(app_, files);
    EnsureDir(app_ + L"/folder.dkold");
    SelfUpdateCleanup();
    EXPECT_FALSE(PathExists(app_ + L"/dklauncher.dkold"));
    EXPECT_FALSE(PathExists(app_ + L"/Launcher.cfg.DKOLD"));
    EXPECT_TRUE(PathExists(app_ + L"/vornik/Client.exe.dkold"));
    EXPECT_TRUE(PathExists(app_ + L"/dkold"));
    EXPECT_TRUE(PathExists(app_ + L"/notes.txt"));
    EXPECT_TRUE(IsDirectory(app_ + L"/folder.dkold"));
    EXPECT_EQ(ReadFile(exe_), kOldExe);
}

TEST(SelfUpdateArgs, OneStartOptionAndTheOtherArgumentsInOrder) {
    using V = std::vector<std::string>;
    struct Case {
        V own;
        bool minimized, background;
        V want;
    };
    // The result starts with --after-update= and the given number, then one start option, with
    // minimized taking precedence over background and normal used when neither is set, then the
    // own arguments in order, minus any earlier --after-update= and --start- options.
    const Case cases[] = {
        {{}, false, false, {"--after-update=4242", "--start-normal"}},
        {{}, true, true, {"--after-update=4242", "--start-minimized"}},
        {{}, false, true, {"--after-update=4242", "--start-background"}},
        {{"--hidden", "--scale=150", "a b"},
         false,
         false,
         {"--after-update=4242", "--start-normal", "--hidden", "--scale=150", "a b"}},
        // A launcher that was itself restarted passes none of its own start
        // options on.
        {{"--after-update=17", "--start-minimized", "--hidden", "--start-background",
          "--start-normal", "--after-update="},
         true,
         false,
         {"--after-update=4242", "--start-minimized", "--hidden"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SelfUpdateArgs(c.own, 4242, c.minimized, c.background), c.want);
}

TEST_F(SelfUpdateTest, FrameRestartsOnlyWhenNothingOfThePlayersRuns) {
    Publish(R"({"build":34,"version":"0.1.1"})");
    SelfUpdateCheckOnce();
    std::string version;
    ASSERT_TRUE(SelfUpdateReady(version));

    test::HeadlessUi ui;
    ASSERT_TRUE(ui.ok());
    struct Case {
        Phase phase;
        bool updating;
        bool restarts;
    };
    // Restarts happen only in NeedLogin, Authed and Failed, and never while g_updating is set, as
    // the last case shows for Authed.
    const Case cases[] = {
        {Boot, false, false},  {NeedLogin, false, true},  {Clearing, false, false},
        {Authed, false, true}, {Launching, false, false}, {Launched, false, false},
        {Failed, false, true}, {Authed, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(PhaseName(c.phase));
        // Clears the flags each case so a restart seen comes from this frame alone.
        g_restartForUpdate = g_wantClose = false;
        g_phase = c.phase;
        g_updating = c.updating;
        // No automatic check, feed or profile fetch: only the restart step acts.
        g_copyTried[g_server] = true;
        g_feedAt = g_profileAt = g_launchedAt = TickCount();
        NewLog();
        ui.Frame(AppFrame);
        EXPECT_EQ(g_restartForUpdate, c.restarts);
        EXPECT_EQ(AppWantClose(), c.restarts);
        // The version in the log line comes from the meta published above.
        EXPECT_EQ(NewLog().find("перезапуск для обновления лаунчера до 0.1.1") != std::string::npos,
                  c.restarts);
    }
    // Cleared so that later tests do not inherit an update marked as under way.
    g_updating = false;
}

}  // namespace
}  // namespace dkl
