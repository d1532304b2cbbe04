// The second stage against the fake kernel and its in-process sidecar: the
// request it hands over, what each kind of answer leads to, and the failures
// before the answer. The game always goes on; only the messages differ.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dkx87.h"
#include "fake_mach.h"
#include "shim_fixture.h"

namespace dkx87test {
namespace {

// The outcome written when the handshake ends without a usable reply; the test looks for it in err
// to choose the expected trace event.
const char kNoAnswer[] = "dkx87: x87sidecar не ответил, игра идёт без ускорения x87\n";
const char kHandedOver[] = "coop: handed over task+thread ports; blocking for reply\n";

// Environment of a process started by the sidecar: the loader flag on, a service name ending in
// this pid, and X87_LOGS present though empty, so the "coop:" lines are written.
class SecondStage : public ShimTest {
  protected:
    SecondStage() : service_("com.example.x87sidecar." + std::to_string(getpid())) {
        Set("WINELOADERNOEXEC", "1");
        Set("X87_SIDECAR_BOOTSTRAP", service_);
        Set("X87_LOGS", "");
    }
    // Carries the current pid, because the shim reports its own process.
    std::string Enabled() const {
        return "dkx87: ускорение x87 включено (pid " + std::to_string(getpid()) + ")\n";
    }
    const std::string service_;
};

// Takes the bytes by value so each call patches a fresh copy of the golden reply.
std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}

TEST_F(SecondStage, AnswersOfTheSidecar) {
    // Zeroes everything from byte 40 on. Such a reply is still accepted and reported as success,
    // but nothing is flushed.
    std::vector<uint8_t> no_ranges = GoldenReply();
    std::fill(no_ranges.begin() + 40, no_ranges.end(), 0);
    // Size word 60 with the bytes cut to 60: the reply is rejected although its id and status are
    // unchanged.
    std::vector<uint8_t> size60 = Patched(GoldenReply(), 4, 60);
    size60.resize(60);
    std::vector<uint8_t> oversized = GoldenReply();
    // Longer than DKX87_REPLY_BUFFER, so Receive answers kRcvTooLarge and drops the message.
    oversized.resize(DKX87_REPLY_BUFFER + 8);
    using Flushes = std::vector<std::pair<uint64_t, uint64_t>>;
    // The golden reply's two ranges, each flushed as (start, length).
    const Flushes both = {{0x140001000, 0x2000}, {0x7ff812345000, 0x40}};

    struct Case {
        const char* what;
        Sidecar mode;
        std::vector<uint8_t> reply;
        std::string err;
        Flushes flushes;
        // Only the late reply, stamped past the deadline, is still queued afterwards.
        size_t left_queued;
    } cases[] = {
        {"valid reply", Sidecar::Reply, GoldenReply(),
         std::string(kHandedOver) + "coop: handshake reply received; continuing\n" + Enabled(),
         both, 0},
        {"valid reply without ranges",
         Sidecar::Reply,
         no_ranges,
         std::string(kHandedOver) + "coop: handshake reply received; continuing\n" + Enabled(),
         {},
         0},
        {"size 60",
         Sidecar::Reply,
         size60,
         std::string(kHandedOver) +
             "coop: no handshake reply (kr=0x0 id=0x78383722); continuing unhooked\n" + kNoAnswer,
         {},
         0},
        {"wrong id",
         Sidecar::Reply,
         Patched(GoldenReply(), 20, 0x23),
         std::string(kHandedOver) +
             "coop: no handshake reply (kr=0x0 id=0x78383723); continuing unhooked\n" + kNoAnswer,
         {},
         0},
        {"larger than the buffer",
         Sidecar::Reply,
         oversized,
         std::string(kHandedOver) +
             "coop: no handshake reply (kr=0x10004004 id=0x0); continuing unhooked\n" + kNoAnswer,
         {},
         0},
        {"gone without a reply",
         Sidecar::Gone,
         {},
         std::string(kHandedOver) + "coop: sidecar gone without a reply; continuing unhooked\n" +
             kNoAnswer,
         {},
         0},
        {"never answers",
         Sidecar::Silent,
         {},
         std::string(kHandedOver) +
             "coop: no handshake reply (kr=0x10004003 id=0x0); continuing unhooked\n" + kNoAnswer,
         {},
         0},
        {"answers after the time-out",
         Sidecar::Late,
         GoldenReply(),
         std::string(kHandedOver) +
             "coop: no handshake reply (kr=0x10004003 id=0x0); continuing unhooked\n" + kNoAnswer,
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again each round because the shim removes the variable once it has acted on it.
        Set("X87_SIDECAR_BOOTSTRAP", service_);
        // One trace file per case, named after the case.
        Set("DK_X87_DEBUG", PathIn(c.what));
        FakeSystem f;
        f.StartSidecar(service_, c.mode, c.reply);

        dkx87_handshake(f.sys());

        // Every case hands over the same request before the answers differ.
        EXPECT_EQ(f.Request(), GoldenRequest());
        // The shim asks for 30000 ms. Silent and Late move virtual time past it, so no case really
        // waits.
        EXPECT_EQ(f.receive_timeout_ms, 30000u);
        EXPECT_EQ(f.err, c.err);
        EXPECT_EQ(f.flushes, c.flushes);
        EXPECT_EQ(f.Undelivered(kFirstReplyPort), c.left_queued);
        // Dealt with either way: the marker goes, the first stage never ran.
        EXPECT_FALSE(Get("X87_SIDECAR_BOOTSTRAP").has_value());
        EXPECT_EQ(f.translated_queries, 0);
        // The trace event follows from whether the case ends in the no-answer message.
        const bool unhooked = c.err.find(kNoAnswer) != std::string::npos;
        const std::string event = unhooked ? " coop-unhooked " : " coop-enabled ";
        EXPECT_NE(ReadFile(PathIn(c.what)).find(event + "noexec=1 coop=" + service_),
                  std::string::npos);
    }
}

// Without X87_LOGS only the outcome line is written: success, no answer, or nothing when the
// service isn't registered.
TEST_F(SecondStage, WithoutLogsOnlyTheOutcomeIsWritten) {
    Unset("X87_LOGS");
    {
        FakeSystem f;
        f.StartSidecar(service_, Sidecar::Reply, GoldenReply());
        dkx87_handshake(f.sys());
        EXPECT_EQ(f.err, Enabled());
        EXPECT_EQ(f.flushes.size(), 2u);
    }
    // The previous handshake removed the variable, so it must be set again.
    Set("X87_SIDECAR_BOOTSTRAP", service_);
    {
        FakeSystem f;
        f.StartSidecar(service_, Sidecar::Silent);
        dkx87_handshake(f.sys());
        EXPECT_EQ(f.err, kNoAnswer);
    }
    Set("X87_SIDECAR_BOOTSTRAP", service_);
    {
        FakeSystem f;  // no sidecar registered
        dkx87_handshake(f.sys());
        // With logs off, a failed look-up writes nothing.
        EXPECT_EQ(f.err, "");
    }
}

// Failures up to the send. None reaches the sidecar, nothing is flushed, and X87_SIDECAR_BOOTSTRAP
// stays set.
TEST_F(SecondStage, FailuresBeforeTheAnswerHandNothingOver) {
    struct Case {
        const char* what;
        bool sidecar;
        // Injected return codes for the three calls, where 0 means success.
        int bootstrap_port_kr, allocate_kr, send_kr;
        std::string err;
        std::string event;  // the trace line's event
    } cases[] = {
        {"no sidecar registered", false, 0, 0, 0,
         "coop: bootstrap_look_up(" + service_ + ") failed 0x44e\n", "coop-no-sidecar"},
        {"no bootstrap port", true, 5, 0, 0, "", ""},
        {"no reply port", true, 0, 3, 0, "coop: reply port allocation failed 0x3\n",
         "coop-no-reply-port"},
        {"send refused", true, 0, 0, 0x10000003, "coop: handshake send failed 0x10000003\n",
         "coop-send-failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Set("X87_SIDECAR_BOOTSTRAP", service_);
        Set("DK_X87_DEBUG", PathIn(c.what));
        FakeSystem f;
        if (c.sidecar) f.StartSidecar(service_, Sidecar::Reply, GoldenReply());
        f.bootstrap_port_kr = c.bootstrap_port_kr;
        f.allocate_kr = c.allocate_kr;
        f.send_kr = c.send_kr;

        dkx87_handshake(f.sys());

        // The unknown service yields kUnknownService, 1102, which is printed as 0x44e.
        EXPECT_EQ(f.err, c.err);
        EXPECT_TRUE(f.Request().empty());
        EXPECT_TRUE(f.flushes.empty());
        // The marker is kept when nothing was handed over.
        EXPECT_EQ(Get("X87_SIDECAR_BOOTSTRAP"), service_);
        EXPECT_EQ(f.translated_queries, 0);
        // One line for the constructor, one for the failure when it says more.
        const std::string trace = ReadFile(PathIn(c.what));
        // A failed bootstrap port leaves only the constructor's trace line; each other failure
        // adds one named event line.
        EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), c.event.empty() ? 1 : 2);
        if (!c.event.empty()) {
            EXPECT_NE(trace.find(" " + c.event + " noexec=1 coop=" + service_), std::string::npos);
        }
    }
}

// Only the prefix, a dot and exactly this pid count. Leading zeros, spaces, signs, suffixes, a
// missing pid, a wrapped value or a missing dot all make the shim do nothing and keep the
// variable.
TEST_F(SecondStage, OnlyTheProcessNamedInTheServiceAnswers) {
    const std::string pid = std::to_string(getpid());
    const std::string names[] = {
        "com.example.x87sidecar.1" + pid,
        "com.example.x87sidecar." + pid + "x",
        "com.example.x87sidecar. " + pid,
        "com.example.x87sidecar.-" + pid,
        "com.example.x87sidecar." + pid + ".next",
        "com.example.x87sidecar.",
        // pid + 2^32: a parser that wraps would take it for ours.
        "com.example.x87sidecar." + std::to_string(getpid() + 4294967296LL),
        "x87sidecar" + pid,
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        Set("X87_SIDECAR_BOOTSTRAP", name);
        FakeSystem f;
        f.StartSidecar(name, Sidecar::Reply, GoldenReply());

        dkx87_handshake(f.sys());

        // No Mach calls at all: the name is turned down before the look-up, though the sidecar is
        // registered under that very name.
        EXPECT_EQ(f.mach_calls, 0);
        EXPECT_EQ(f.translated_queries, 0);
        EXPECT_EQ(f.err, "");
        EXPECT_EQ(Get("X87_SIDECAR_BOOTSTRAP"), name);
    }
}

}  // namespace
}  // namespace dkx87test
