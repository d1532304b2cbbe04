// The first stage: when it probes, what each probe answer leads to, and the
// re-exec into the sidecar, run against the real fake sidecar program.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dkx87.h"
#include "fake_mach.h"
#include "shim_fixture.h"

namespace dkx87test {
namespace {

// Expected error output for the "refused" mode, whose last probe line the shim quotes inside the
// parentheses.
const char kRefusal[] =
    "dkx87: x87sidecar не поддерживает эту Rosetta (Rosetta 1.0 lacks the x87 hook), игра идёт "
    "без ускорения x87\n";

// Adds to ShimTest a library folder built on demand and a reader for the last probe's pid.
class FirstStage : public ShimTest {
  protected:
    // The library's folder with the sidecar beside it, as installed.
    std::string LibDir() {
        std::string lib = PathIn("lib");
        // Built on the first call only, so repeated calls within one test share one sidecar copy.
        if (access(lib.c_str(), F_OK) != 0) {
            mkdir(lib.c_str(), 0755);
            CopyFakeSidecar(lib + "/x87sidecar");
        }
        return lib;
    }

    // Pid of the last probe the fake sidecar recorded in out, or 0.
    static pid_t ProbePid(const std::string& out) {
        // The fake sidecar records "probe <path> <pid>" for each probe. The loop keeps the last
        // pid, giving 0 when no probe ran.
        std::istringstream in(ReadFile(out));
        std::string word, path;
        long pid = 0;
        while (in >> word) {
            if (word == "probe") in >> path >> pid;
        }
        return pid_t(pid);
    }
};

// Each case starts from the game's command line under Rosetta with a sidecar beside the library,
// changes one thing, and checks whether a probe ran. Since "refused" makes any probe end in the
// refusal message, err also tells probing from not probing.
TEST_F(FirstStage, ProbesOnlyTheGameUnderRosettaWithASidecar) {
    const std::string lib = LibDir();
    const std::string other = PathIn("other");
    mkdir(other.c_str(), 0755);
    WriteFile(other + "/x87sidecar", "not runnable", 0644);
    // Used to build second-stage names that point at another process or lack the dot before this
    // pid.
    const std::string pid = std::to_string(getpid());

    struct Case {
        const char* what;
        std::function<void(FakeSystem&)> tweak;
        bool probes;
    } cases[] = {
        {"the game under Rosetta", [](FakeSystem&) {}, true},
        {"no WINELOADERNOEXEC", [](FakeSystem&) { Unset("WINELOADERNOEXEC"); }, false},
        {"DK_X87=0", [](FakeSystem&) { Set("DK_X87", "0"); }, false},
        {"DK_X87=0ff", [](FakeSystem&) { Set("DK_X87", "0ff"); }, false},
        {"DK_X87=1", [](FakeSystem&) { Set("DK_X87", "1"); }, true},
        {"DK_X87 empty", [](FakeSystem&) { Set("DK_X87", ""); }, true},
        {"already re-executed", [](FakeSystem&) { Set("DK_X87_STAGE", "1"); }, false},
        {"stage marker empty", [](FakeSystem&) { Set("DK_X87_STAGE", ""); }, false},
        {"not translated", [](FakeSystem& f) { f.translated = 0; }, false},
        {"translation unknown", [](FakeSystem& f) { f.translated_rc = -1; }, false},
        {"no sidecar beside the library",
         [&](FakeSystem& f) { f.own_image = PathIn("dkx87.dylib"); }, false},
        {"sidecar not executable", [&](FakeSystem& f) { f.own_image = other + "/dkx87.dylib"; },
         false},
        {"library file unknown", [](FakeSystem& f) { f.own_image.reset(); }, false},
        {"library name without folder", [](FakeSystem& f) { f.own_image = "dkx87.dylib"; }, false},
        {"DK_X87_SIDECAR full path",
         [&](FakeSystem& f) {
             f.own_image.reset();
             // With no library path known, an absolute DK_X87_SIDECAR still lets the probe run;
             // the relative one in the next case does not.
             Set("DK_X87_SIDECAR", lib + "/x87sidecar");
         },
         true},
        {"DK_X87_SIDECAR relative", [](FakeSystem&) { Set("DK_X87_SIDECAR", "lib/x87sidecar"); },
         false},
        {"only argument 0", [](FakeSystem& f) { f.args = {"wine64-preloader"}; }, false},
        {"game as argument 0 only",
         [](FakeSystem& f) {
             // Argument 0 is never taken as the game, even when it names it.
             f.args = {"Client.exe", "--windowed"};
         },
         false},
        {"game as argument 4",
         [](FakeSystem& f) {
             // Argument 4 is not looked at, while the argument-3 case below probes.
             f.args = {"wine", "a", "b", "c", "Client.exe"};
         },
         false},
        {"game as argument 3",
         [](FakeSystem& f) {
             f.args = {"wine", "a", "b", "Game/Client.exe", "6907"};
         },
         true},
        {"full path in capitals",
         [](FakeSystem& f) {
             // Matching ignores case: the upper-case path still ends in the game's name.
             f.args = {"wine", "C:\\GAMES\\DRASKEL\\GAME\\CLIENT.EXE"};
         },
         true},
        {"exactly the name",
         [](FakeSystem& f) {
             f.args = {"wine", "Client.exe"};
         },
         true},
        {"name cut short",
         [](FakeSystem& f) {
             // An argument shorter than the name can't end with it, so no probe runs.
             f.args = {"wine", "lient.exe"};
         },
         false},
        {"other ending",
         [](FakeSystem& f) {
             // A trailing extra suffix means the argument no longer ends with the name.
             f.args = {"wine", "Client.exe.bak"};
         },
         false},
        {"second stage for another process",
         [&](FakeSystem&) { Set("X87_SIDECAR_BOOTSTRAP", "com.example.x87.1" + pid); }, false},
        {"second stage name without a dot",
         [&](FakeSystem&) { Set("X87_SIDECAR_BOOTSTRAP", "x87-" + pid); }, false},
        {"second stage name empty", [](FakeSystem&) { Set("X87_SIDECAR_BOOTSTRAP", ""); }, true},
    };
    // n gives every case its own output file, so one case's probe record can't be read as
    // another's.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what a previous case's tweak may have set; the loader flag and the sidecar's
        // settings are set afresh below.
        for (const char* v : {"DK_X87", "DK_X87_STAGE", "DK_X87_SIDECAR", "X87_SIDECAR_BOOTSTRAP"})
            Unset(v);
        const std::string out = PathIn("out" + std::to_string(n++));
        Set("WINELOADERNOEXEC", "1");
        Set("FAKE_SIDECAR_MODE", "refused");
        Set("FAKE_SIDECAR_OUT", out);
        // A new FakeSystem per case resets loader facts and counters.
        FakeSystem f;
        // By default the library sits beside the sidecar that LibDir built; tweaks may move or
        // drop this path.
        f.own_image = lib + "/dkx87.dylib";
        c.tweak(f);

        dkx87_handshake(f.sys());

        // A nonzero pid means the fake sidecar was started with --probe.
        EXPECT_EQ(ProbePid(out) != 0, c.probes);
        EXPECT_EQ(f.err, c.probes ? kRefusal : "");
        // The first stage makes no Mach calls, whether or not it probes.
        EXPECT_EQ(f.mach_calls, 0);
    }
}

// Calls dkx87_run_probe directly for each mode. It checks the verdict and the quoted last line,
// that text keeps its terminator inside the buffer, and that the child is gone afterwards.
TEST_F(FirstStage, ProbeVerdictFromTheLastLine) {
    const std::string sidecar = LibDir() + "/x87sidecar";
    struct Case {
        const char* mode;
        int64_t clock_step;
        dkx87_probe_result result;
        // For "big-refused" the last line is printf("%080d", 99): 80 characters, 78 zeros then 99.
        // The verdict follows that last line and not the earlier "supported".
        std::string line;
    } cases[] = {
        {"supported", 0, DKX87_PROBE_SUPPORTED, "supported rosetta=2"},
        {"crlf", 0, DKX87_PROBE_SUPPORTED, "supported"},
        {"big", 0, DKX87_PROBE_SUPPORTED, "supported"},
        {"big-refused", 0, DKX87_PROBE_REFUSED, std::string(78, '0') + "99"},
        {"refused", 0, DKX87_PROBE_REFUSED, "Rosetta 1.0 lacks the x87 hook"},
        {"late-word", 0, DKX87_PROBE_REFUSED, "not supported on this machine"},
        {"empty", 0, DKX87_PROBE_REFUSED, ""},
        // Once the sidecar has answered and hangs, the clock jumps 2 s at
        // each reading: the 5 s deadline passes within a few poll cycles.
        {"hang", 2, DKX87_PROBE_TIMED_OUT, "supported"},
        {"close-hang", 2, DKX87_PROBE_TIMED_OUT, "supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string out = PathIn(std::string("out-") + c.mode);
        Set("FAKE_SIDECAR_MODE", c.mode);
        Set("FAKE_SIDECAR_OUT", out);
        FakeSystem f;
        f.clock_step = c.clock_step;
        // Gating the clock on the output file keeps the timeout from starting before the child
        // writes "ready"; modes with step 0 leave the clock still.
        f.clock_gate = out;
        dkx87_probe probe{};

        dkx87_run_probe(f.sys(), sidecar.c_str(), &probe);

        EXPECT_EQ(probe.result, c.result);
        EXPECT_EQ(probe.line, c.line);
        // Whatever the size of the output, the stored text must end before the array does.
        EXPECT_LT(std::string(probe.text).size(), sizeof probe.text);
        // Started as "<path> --probe", and never left behind: reaped, even
        // when it had to be killed.
        EXPECT_EQ(ReadFile(out).rfind("probe " + sidecar + " ", 0), 0u);
        pid_t pid = ProbePid(out);
        ASSERT_GT(pid, 0);
        // Signal 0 only tests for existence. An unreaped zombie would still be found, so ESRCH
        // shows the child was waited for.
        EXPECT_EQ(kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

// Runs the whole dkx87_handshake through each probe failure: a refusal, no output, a hang, a file
// that isn't a program, and a missing file. Each must yield exactly one message and leave the
// environment as the game needs it.
TEST_F(FirstStage, EveryFailedProbeLetsTheGameRunWithAMessage) {
    const std::string lib = LibDir();
    // Marked executable but holding bytes no loader accepts, so exec fails with the "Exec format
    // error" quoted below.
    WriteFile(PathIn("garbage"), std::string("\x7f\x01\x02 not a program", 18), 0755);
    struct Case {
        std::string sidecar;
        const char* mode;
        int64_t clock_step;
        std::string err;
    } cases[] = {
        {lib + "/x87sidecar", "refused", 0, kRefusal},
        {lib + "/x87sidecar", "late-word", 0,
         "dkx87: x87sidecar не поддерживает эту Rosetta (not supported on this machine), игра "
         "идёт без ускорения x87\n"},
        {lib + "/x87sidecar", "empty", 0,
         "dkx87: x87sidecar не запустился, игра идёт без ускорения x87\n"},
        {lib + "/x87sidecar", "hang", 2,
         "dkx87: x87sidecar не ответил на проверку, игра идёт без ускорения x87\n"},
        {PathIn("garbage"), "", 0,
         "dkx87: x87sidecar не запускается (Exec format error), игра идёт без ускорения x87\n"},
        {PathIn("missing"), "", 0,
         "dkx87: x87sidecar не запускается (No such file or directory), игра идёт без ускорения "
         "x87\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sidecar + " " + c.mode);
        const std::string out = PathIn("out" + std::to_string(n++));
        Set("WINELOADERNOEXEC", "1");
        Set("DK_X87_SIDECAR", c.sidecar);
        Set("FAKE_SIDECAR_MODE", c.mode);
        Set("FAKE_SIDECAR_OUT", out);
        FakeSystem f;
        f.clock_step = c.clock_step;
        // Only the "hang" case has a step, so only its clock moves once the answer is out.
        f.clock_gate = out;

        dkx87_handshake(f.sys());

        EXPECT_EQ(f.err, c.err);
        // The loader flag is back and no stage marker is left after any failed probe.
        EXPECT_EQ(Get("WINELOADERNOEXEC"), "1");
        EXPECT_FALSE(Get("DK_X87_STAGE").has_value());
    }
}

// The probe passes but the exec fails. The flag comes back as "1" although it was "yes", and
// DK_X87_STAGE stays "1".
TEST_F(FirstStage, FailedExecRestoresTheLoaderFlagAndKeepsTheStageMarker) {
    // The sidecar passes the probe and then takes away its own execute bit.
    const std::string sidecar = PathIn("x87sidecar");
    // Its own copy, because "unexec" clears the execute bit of the file it was started from.
    CopyFakeSidecar(sidecar);
    Set("WINELOADERNOEXEC", "yes");
    Set("DK_X87_SIDECAR", sidecar);
    Set("FAKE_SIDECAR_MODE", "unexec");
    Set("DK_X87_DEBUG", PathIn("trace"));
    FakeSystem f;

    dkx87_handshake(f.sys());

    EXPECT_EQ(f.err, "dkx87: execv " + sidecar + ": Permission denied\n");
    EXPECT_EQ(Get("WINELOADERNOEXEC"), "1");
    EXPECT_EQ(Get("DK_X87_STAGE"), "1");
    // The re-exec line was traced with the flag removed and the marker set; "-" marks an unset
    // variable.
    EXPECT_NE(ReadFile(PathIn("trace")).find(" reexec noexec=- coop=- stage=1 "),
              std::string::npos);
}

// Forked because a successful handshake replaces the process with the sidecar. The fake's
// --cooperative run then exits 0, and 42 would mean the handshake returned.
TEST_F(FirstStage, ReexecRunsTheSidecarCooperativelyWithTheWholeCommandLine) {
    const std::string lib = LibDir();
    const std::string out = PathIn("out");
    const std::string trace = PathIn("trace");
    Set("WINELOADERNOEXEC", "1");
    Set("FAKE_SIDECAR_MODE", "big");
    Set("FAKE_SIDECAR_OUT", out);
    Set("DK_X87_DEBUG", trace);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FakeSystem f;
        // A lower-case path still matches; these arguments must reach the sidecar after its path
        // and --cooperative.
        f.args = {"A0", "C:\\Draskel\\client.exe"};
        f.own_image = lib + "/dkx87.dylib";
        dkx87_handshake(f.sys());
        _exit(42);  // only reached when the process did not become the sidecar
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the stage returned instead of exec";

    const std::string sidecar = lib + "/x87sidecar";
    // The sidecar's path comes first, then --cooperative, then the game's whole command line.
    // DK_X87_STAGE is 1 and WINELOADERNOEXEC is gone.
    std::string want_out = "arg " + sidecar +
                           "\narg --cooperative\narg A0\narg C:\\Draskel\\client.exe\n"
                           "DK_X87_STAGE=1\nWINELOADERNOEXEC=(unset)\n";
    std::string got_out = ReadFile(out);
    // The first line is the probe's record; everything after it comes from the cooperative run.
    ASSERT_EQ(got_out.rfind("probe " + sidecar + " ", 0), 0u);
    EXPECT_EQ(got_out.substr(got_out.find('\n') + 1), want_out);

    const std::string id = std::to_string(child);
    // Both trace lines carry the child's pid, so the exec kept the process. The constructor saw
    // noexec=1; at re-exec the flag is unset and stage=1.
    EXPECT_EQ(ReadFile(trace),
              id + " ctor noexec=1 coop=- stage=- argv: [A0] [C:\\Draskel\\client.exe]\n" + id +
                  " reexec noexec=- coop=- stage=1 argv: [A0] [C:\\Draskel\\client.exe]\n");
}

}  // namespace
}  // namespace dkx87test
