#include <gtest/gtest.h>

#include "net/crypto.h"
#include "report/report_platform.h"
#include "report/scrub.h"
#include "util/strings.h"

namespace dkl {
namespace {

using report_platform::Identity;

// A fixed machine identity so results do not depend on who runs the tests.
class ScrubTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UseIdentity({L"/home/Vasya", L"Vasya", L"VASYA-PC"});
        SetMachineFactsForTest([] {
            return MachineFacts{"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "debian:12", 0x1234abcd,
                                "GenuineIntel", 0x906ea};
        });
    }
    void TearDown() override {
        report_platform::SetIdentityForTest(nullptr);
        SetMachineFactsForTest(nullptr);
    }
    static void UseIdentity(Identity id) {
        report_platform::SetIdentityForTest([id] { return id; });
    }
};

TEST_F(ScrubTest, RulesFromIdentityAndLogins) {
    Scrubber s({"ab", "Pilot@Mail.example", "pilot@mail.example", "vasya", "abc"});
    // "ab" is too short; the second spelling of the login adds nothing; the
    // user name came first, so "vasya" stays <user>.
    std::vector<std::pair<std::string, std::string>> want = {{AsciiLower(DeviceHwid()), "***"},
                                                             {"pilot@mail.example", "<login>"},
                                                             {"/home/vasya", "%USERPROFILE%"},
                                                             {"vasya-pc", "<pc>"},
                                                             {"vasya", "<user>"},
                                                             {"abc", "<login>"}};
    EXPECT_EQ(s.rules(), want);

    UseIdentity({L"", L"ab", L"pc"});            // short names leave no rules
    EXPECT_EQ(Scrubber({}).rules().size(), 1u);  // the device id stays
}

TEST_F(ScrubTest, PlantedSecretsAreRemoved) {
    Scrubber s({"hero.player@gmail.example", "Zhenya_77"});
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        // profile path before the user name inside it, either separator
        {"open /home/Vasya/.config/Draskel/launcher.log",
         "open %USERPROFILE%/.config/Draskel/launcher.log"},
        {"C:/HOME/VASYA/Games", "C:%USERPROFILE%/Games"},
        {"user vasya on VASYA-PC", "user <user> on <pc>"},
        // logins, whatever their case
        {"вход: HERO.PLAYER@gmail.example, ok", "вход: <login>, ok"},
        {"switched to zhenya_77\n", "switched to <login>\n"},
        // values after secret keys: query strings, JSON, headers, XML
        {"GET /x?login=bob&password=hunter2&x=1", "GET /x?login=***&password=***&x=1"},
        {R"({"token": "d3v1c3t0k3n", "ok": true})", R"({"token": "***", "ok": true})"},
        {"<akey>77aa88</akey>", "<akey>***</akey>"},
        {"ticket=T-1234;next", "ticket=***;next"},
        {"device_token: 0f0f0f0f", "device_token: ***"},
        {"session_id='s3cr3t'", "session_id='***'"},
        {"passport=123", "passport=***"},
        {"Password : qwerty", "Password : ***"},
        // a password typed into the login field ends up as the login's value
        {"попытка входа: login=Qwerty!2024 — отказ", "попытка входа: login=*** — отказ"},
        // e-mail addresses
        {"write to ivan.petrov+x@yandex.example now", "write to <email> now"},
        {"a@b.cd", "<email>"},
        {"support@draskel.example", "support@draskel.example"},
        {"Pilot.Demo@draskel.example", "<email>"},
    };
    for (const auto& c : cases) EXPECT_EQ(s.Apply(c.in), c.want) << c.in;
}

// Forms that leaked before: header schemes, passwords with spaces, bare
// keys, encoded or spelt-out addresses, and this machine's secrets as free
// text.
TEST_F(ScrubTest, LeakFormsAreMasked) {
    const std::string hwid = DeviceHwid();
    Scrubber s({}, {"d3v1c3-t0k3n-remembered", "short"});
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"Authorization: Bearer eyJhbGciOi.J9-abc_123\r\nHost: x", "Authorization: ***\r\nHost: x"},
        {"authorization=Basic dXNlcjpwYXNz", "authorization=***"},
        {"GET /uid.php?rsid=5f3c9a1b77&mode=login", "GET /uid.php?rsid=***&mode=login"},
        {"authproxy: ticket 3f9a0c12deadbeef выдан", "authproxy: ticket *** выдан"},
        {"token QUJDREVGR0hJSktMTU5PUFFSU1RVVg==.", "token ***."},
        {"password=correct horse battery staple\nnext", "password=***\nnext"},
        {"?pwd=a b c&x=1", "?pwd=***&x=1"},
        {"pass: 'it is me' ok", "pass: '***' ok"},
        {"<Password>open sesame</Password>", "<Password>***</Password>"},
        {"to=ivan.pupkin%40mail.example&y=2", "to=<email>&y=2"},
        {"ivan.pupkin(at)mail.example, Ivan[AT]mail.example", "<email>, <email>"},
        {"id " + hwid + " end", "id *** end"},
        {"remembered D3V1C3-T0K3N-REMEMBERED here", "remembered *** here"},
        // What is no secret stays.
        {"ticket expired, token refresh scheduled", "ticket expired, token refresh scheduled"},
        {"signal 11 at 0x7f00", "signal 11 at 0x7f00"},
        {"short word", "short word"},
        {"50%40 of it", "50%40 of it"},
    };
    for (const Case& c : cases) EXPECT_EQ(s.Apply(c.in), c.want) << c.in;
}

TEST_F(ScrubTest, MaskSecretsKeepsWhatIsNoValue) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"password:", "password:"},            // key at the very end
        {"token=''", "token=''"},              // empty quoted value
        {"token= \n", "token= \n"},            // space then line break
        {"mypassword=x", "mypassword=x"},      // glued to a word
        {"my_password=x", "my_password=x"},    // joined by '_'
        {"my password=x", "my password=***"},  // a word of its own
        {"signal 11 received", "signal 11 received"},
        {"signal: 11", "signal: ***"},  // starts with "sig"
        {"<token >x", "<token >x"},     // '>' only right after the name
        {"token>x", "token>x"},         // '>' only for an element
        {"pass = \"open sesame\" end", "pass = \"***\" end"},
        {"secret=\"unterminated", "secret=\"***"},
    };
    for (const auto& c : cases) {
        std::string t = c.in;
        MaskSecrets(t);
        EXPECT_EQ(t, c.want) << c.in;
    }
}

TEST_F(ScrubTest, EmailRule) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"user@localhost", "user@localhost"},  // no dot in the domain
        {"@host.example", "@host.example"},    // nothing before '@'
        {"x@a.bc", "<email>"},                 // one-letter local part, 4-byte domain
        {"x@a.b", "x@a.b"},                    // domain of 3 bytes
        {"a@b.cd and c@d.ef", "<email> and <email>"},
        {"news@DRASKEL.example", "news@DRASKEL.example"},
    };
    for (const auto& c : cases) {
        std::string t = c.in;
        MaskEmails(t);
        EXPECT_EQ(t, c.want) << c.in;
    }
}

TEST_F(ScrubTest, ReplacementsAreNotSearchedAgainAndTextKeepsItsBytes) {
    Scrubber s({"login"});
    // "<login>" holds the login itself: the rule must not run into it again.
    EXPECT_EQ(s.Apply("login LOGIN"), "<login> <login>");
    EXPECT_EQ(s.Apply(""), "");
    const std::string plain = "Обновление завершено: 12 файлов, 3.5 МБ\r\n";
    EXPECT_EQ(s.Apply(plain), plain);
    EXPECT_EQ(ScrubText("ticket: abc", {}), "ticket: ***");
}

}  // namespace
}  // namespace dkl
