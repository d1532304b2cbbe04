// The handshake's wire layout, checked against bytes written out by hand from
// the message tables, and the probe's last-line rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dkx87.h"
#include "fake_mach.h"
#include "shim_fixture.h"

namespace dkx87test {
namespace {

// Checks the handshake's message codec against the fixture's golden bytes. The built request must
// equal GoldenRequest() byte for byte, and a reply is accepted only with a success code, the
// expected size and the expected id. dkx87_last_line must return the last line that is left once
// trailing line ends are stripped. Each test is a table whose trace text names the failing case.
TEST(CoopMessage, RequestBytes) {
    uint8_t got[DKX87_REQUEST_SIZE];
    // Filling with 0xee first makes any byte the builder leaves unwritten show up as a mismatch,
    // instead of passing by chance as zero.
    std::memset(got, 0xee, sizeof got);
    dkx87_build_request(got, kServicePort, kFirstReplyPort, kTaskPort, kThreadPort);
    EXPECT_EQ(std::vector<uint8_t>(got, got + sizeof got), GoldenRequest());
}

TEST(CoopMessage, ReplyAcceptedOnlyWithIdSizeAndSuccess) {
    struct Case {
        const char* what;
        int kr;
        size_t patch_at;  // 0: none
        uint8_t patch;
        bool accepted;
    } cases[] = {
        {"as sent", 0, 0, 0, true},         {"receive failed", 0x10004003, 0, 0, false},
        {"size 60", 0, 4, 0x3c, false},     {"size 52", 0, 4, 0x34, false},
        {"request id", 0, 20, 0x21, false}, {"id high byte", 0, 23, 0x79, false},
    };
    for (const auto& c : cases) {
        // The zeroed buffer means bytes past the golden reply read as 0 and not as leftovers from
        // the previous case.
        uint8_t buf[DKX87_REPLY_BUFFER] = {};
        auto bytes = GoldenReply();
        std::memcpy(buf, bytes.data(), bytes.size());
        // Offset 4 is the header's size word and 20..23 its id. Offset 0 stands for no patch,
        // which works only because no case patches byte 0.
        if (c.patch_at) buf[c.patch_at] = c.patch;
        dkx87_reply r{};
        ASSERT_EQ(dkx87_parse_reply(c.kr, buf, &r) == 1, c.accepted) << c.what;
        // For rejected replies only the verdict is checked, not the range fields.
        if (!c.accepted) continue;
        EXPECT_EQ(r.start[0], 0x140001000u);
        EXPECT_EQ(r.length[0], 0x2000u);
        EXPECT_EQ(r.start[1], 0x7ff812345000u);
        EXPECT_EQ(r.length[1], 0x40u);
    }
}

TEST(ProbeOutput, LastLineAfterTrailingLineEnds) {
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"supported\n", "supported"},
        {"checking\r\nsupported\r\n\r\n", "supported"},
        {"supported\nRosetta too old\n", "Rosetta too old"},
        {"no line end", "no line end"},
        {"\n\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string buf = c.text;
        EXPECT_STREQ(dkx87_last_line(buf.data()), c.line) << c.text;
    }
}

}  // namespace
}  // namespace dkx87test
