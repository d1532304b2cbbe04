#include "ui/account_screens.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <optional>

#include <algorithm>
#include <cstring>

#include "account/flows.h"
#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "support/app_scope.h"
#include "support/test_support.h"
#include "support/ui_harness.h"
#include "ui/kit.h"
#include "util/files.h"

namespace dkl {
namespace {

TEST(AccountRows, CurrentFirstOthersInRememberedOrder) {
    const std::vector<SavedAccount> known = {{"new@draskel.example", "t1"},
                                             {"Mid@Draskel.example", "t2"},
                                             {"old@draskel.example", "t3"}};
    // The signed-in spelling differs in ASCII case only.
    auto rows =
        BuildAccountRows(known, "mid@draskel.example",
                         {"old@draskel.example", "MID@draskel.example", "old@draskel.example"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].login, "Mid@Draskel.example");
    EXPECT_TRUE(rows[0].current);
    EXPECT_EQ(rows[0].device, "t2");
    EXPECT_EQ(rows[0].inGame, 1);
    EXPECT_EQ(rows[1].login, "new@draskel.example");
    EXPECT_FALSE(rows[1].current);
    EXPECT_EQ(rows[1].inGame, 0);
    EXPECT_EQ(rows[2].login, "old@draskel.example");
    EXPECT_EQ(rows[2].inGame, 2);

    // Nobody signed in: nothing is current, order unchanged.
    rows = BuildAccountRows(known, "", {});
    for (const auto& r : rows) EXPECT_FALSE(r.current);
    EXPECT_EQ(rows[0].login, "new@draskel.example");

    // Non-ASCII letters are not folded.
    rows = BuildAccountRows({{"ёж", "a"}, {"Ёж", "b"}}, "Ёж", {"ёж"});
    EXPECT_EQ(rows[0].device, "b");
    EXPECT_TRUE(rows[0].current);
    EXPECT_EQ(rows[0].inGame, 0);
    EXPECT_FALSE(rows[1].current);
    EXPECT_EQ(rows[1].inGame, 1);
}

TEST(AccountRows, ReadsApplicationState) {
    ResetAppStateForTest();
    {
        std::lock_guard lk(g_mu);
        g_known = {{"a@draskel.example", "ta"}, {"b@draskel.example", "tb"}};
        g_account = "b@draskel.example";
        g_running.push_back(RunningClient{1, "b@draskel.example", 0, -1, 0});
        g_running.push_back(RunningClient{2, "B@draskel.example", 1, -1, 0});
    }
    const auto rows = AccountRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].login, "b@draskel.example");
    EXPECT_EQ(rows[0].inGame, 2);
    EXPECT_EQ(InGameText(rows[0].inGame), "в игре ×2");
    ResetAppStateForTest();
}

TEST(AccountScreens, AccountsLinkText) {
    struct Case {
        int phase;
        bool addMode;
        size_t rows;
        const char* want;
    } cases[] = {
        {NeedLogin, false, 0, ""},
        {NeedLogin, false, 2, "Сохранённые: 2"},
        {Boot, false, 1, "Сохранённые: 1"},  // shown, but inactive
        {Failed, false, 3, "Сохранённые: 3"},
        {Authed, false, 1, "Ещё аккаунт"},
        {Authed, false, 2, "Сменить аккаунт"},
        {Launching, false, 2, "Сменить аккаунт"},
        {Launched, false, 0, "Ещё аккаунт"},
        {Authed, true, 2, "Отмена"},
        {NeedLogin, true, 0, "Отмена"},
        {Clearing, true, 2, ""},
        {Launching, true, 2, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AccountsLinkText(c.phase, c.addMode, c.rows), c.want)
            << c.phase << " " << c.addMode << " " << c.rows;
    EXPECT_TRUE(IsBusyPhase(Boot));
    EXPECT_TRUE(IsBusyPhase(Clearing));
    EXPECT_TRUE(IsBusyPhase(Launching));
    EXPECT_FALSE(IsBusyPhase(Launched));
    EXPECT_FALSE(IsBusyPhase(Failed));
}

TEST(AccountScreens, LoginButton) {
    struct Case {
        int phase;
        bool web;
        const char* login;
        const char* pass;
        const char* label;
        bool enabled;
        bool dimmed;
    } cases[] = {
        {NeedLogin, false, "a", "p", "ВОЙТИ", true, false},
        {NeedLogin, false, "", "p", "ВОЙТИ", false,
         true},  // Enter with an empty login does nothing
        {NeedLogin, false, "a", "", "ВОЙТИ", false, true},
        {Failed, false, "a", "p", "ВОЙТИ", true, false},
        {Authed, false, "a", "p", "ВОЙТИ", true, false},  // add mode
        {Boot, false, "a", "p", "ПРОВЕРЯЕМ ВХОД…", false, false},
        {Clearing, false, "a", "", "ПРОВЕРЯЕМ…", false, false},  // keeps its look
        {Clearing, true, "", "", "ЖДЁМ БРАУЗЕР…", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(LoginButtonLabel(c.phase, c.web), c.label) << c.phase;
        EXPECT_EQ(LoginButtonEnabled(c.phase, c.login, c.pass), c.enabled) << c.phase;
        EXPECT_EQ(LoginButtonDimmed(c.phase, c.login, c.pass), c.dimmed) << c.phase;
    }
    EXPECT_STREQ(LoginTitle(true), "ДОБАВИТЬ АККАУНТ");
    EXPECT_STREQ(LoginTitle(false), "ВХОД В АККАУНТ");
    EXPECT_STREQ(CardNote(true), "Вход сохранён на этом компьютере");
    EXPECT_STREQ(CardNote(false), "Вход до закрытия лаунчера");
}

TEST(AccountScreens, KeyboardHintAndMessageLine) {
    EXPECT_STREQ(KeyboardHint({true, true}), "Caps Lock и русская раскладка");
    EXPECT_STREQ(KeyboardHint({true, false}), "Включён Caps Lock");
    EXPECT_STREQ(KeyboardHint({false, true}), "Русская раскладка клавиатуры");
    EXPECT_STREQ(KeyboardHint({false, false}), "");
    // Layout group names as the window layer reports them.
    EXPECT_TRUE(IsRussianLayoutName("Russian"));
    EXPECT_TRUE(IsRussianLayoutName("Russian (phonetic)"));
    EXPECT_FALSE(IsRussianLayoutName("English (US)"));
    EXPECT_FALSE(IsRussianLayoutName(""));

    auto m = LoginMessage("Включён Caps Lock", "неверный пароль", true);
    EXPECT_EQ(m.kind, MsgKind::Hint);
    EXPECT_EQ(m.text, "Включён Caps Lock");
    m = LoginMessage("", "неверный пароль", true);
    EXPECT_EQ(m.kind, MsgKind::Error);
    EXPECT_EQ(m.text, "неверный пароль");
    EXPECT_EQ(LoginMessage("", "проверяем", false).kind, MsgKind::Info);
    EXPECT_EQ(LoginMessage("", "", true).kind, MsgKind::None);
}

TEST(AccountScreens, MenuGeometry) {
    struct Case {
        size_t rows;
        int shown;
        float addTop;
        float bottom;
    } cases[] = {
        {0, 0, 342, 404}, {1, 1, 394, 456}, {6, 6, 614, 676}, {7, 6, 614, 676}, {20, 6, 614, 676},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MenuShownRows(c.rows), c.shown) << c.rows;
        EXPECT_FLOAT_EQ(MenuAddTop(c.rows), c.addTop) << c.rows;
        EXPECT_FLOAT_EQ(MenuBottom(c.rows), c.bottom) << c.rows;
    }
}

TEST(AccountScreens, AvatarLetterAndInGameText) {
    struct Case {
        std::string login, want;
    } cases[] = {
        {"demo@draskel.example", "D"},
        {"Zed", "Z"},
        {"", "?"},
        {"7hunter", "7"},
        {"ёжик", "ё"},  // two-byte letter kept whole, not upper-cased
        {"€uro", "€"},
        {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80"},
        {"\xD0", "\xD0"},  // never more than the login
        {"\xE2\x82", "\xE2\x82"},
    };
    for (const auto& c : cases) EXPECT_EQ(AvatarLetter(c.login), c.want) << c.login;
    EXPECT_EQ(InGameText(0), "");
    EXPECT_EQ(InGameText(1), "в игре");
    EXPECT_EQ(InGameText(3), "в игре ×3");
}

// The account menu, driven through real frames of the UI library.
class AccountMenuUi : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ui.ok());
        scope_.emplace(L"", data.path(), L"");
        // A forgotten account's logout goes to a closed loopback port.
        Cfg().authBase = "https://127.0.0.1:9";
        std::lock_guard lk(g_mu);
        for (int i = 0; i < 7; ++i)
            g_known.push_back(
                {"user" + std::to_string(i) + "@draskel.example", "dev" + std::to_string(i)});
        g_account = "user3@draskel.example";
        g_device = "dev3";
    }
    void TearDown() override { scope_.reset(); }
    void Draw(int phase) {
        ui.Frame([phase] {
            if (g_accMenu) DrawAccountMenu(phase);
        });
    }

    test::TempDir data;
    test::HeadlessUi ui;
    std::optional<test::AppScope> scope_;
};

TEST_F(AccountMenuUi, AddEntryOpensTheFormInAddMode) {
    g_accMenu = true;
    std::strcpy(g_login, "user3@draskel.example");
    std::strcpy(g_pass, "secret");
    g_focusLogin = false;
    SetStatus("старое сообщение");
    // Seven rows: six shown, the add entry below them at 614.
    ui.Click(700, 630, [] {
        if (g_accMenu) DrawAccountMenu(Authed);
    });
    EXPECT_FALSE(g_accMenu);
    EXPECT_TRUE(g_addMode);
    EXPECT_TRUE(g_focusLogin);
    EXPECT_EQ(g_login[0], 0);
    for (char c : g_pass) ASSERT_EQ(c, 0);
    std::lock_guard lk(g_mu);
    EXPECT_EQ(g_status, "");
}

TEST_F(AccountMenuUi, BusyPhaseShowsButDoesNotReact) {
    g_accMenu = true;
    ui.Click(700, 630, [] {
        if (g_accMenu) DrawAccountMenu(Launching);
    });
    EXPECT_TRUE(g_accMenu);
    EXPECT_FALSE(g_addMode);
    // Forget mark of the second row (not current): nothing forgotten.
    ui.Click(551 + 301 - 15, 342 + 44 + 20.5f, [] {
        if (g_accMenu) DrawAccountMenu(Launching);
    });
    std::lock_guard lk(g_mu);
    EXPECT_EQ(g_known.size(), 7u);
}

TEST_F(AccountMenuUi, ForgetMarkForgetsThatAccountOnly) {
    g_accMenu = true;
    // Rows: user3 (current) first, then user0, user1, … With seven rows the
    // list scrolls and rows are 301 wide: the mark of row 1 is at x 551 + 286.
    ui.Click(551 + 301 - 15, 342 + 44 + 20.5f, [] {
        if (g_accMenu) DrawAccountMenu(Authed);
    });
    std::lock_guard lk(g_mu);
    ASSERT_EQ(g_known.size(), 6u);
    for (const auto& k : g_known) EXPECT_NE(k.device, "dev0");
    EXPECT_TRUE(g_knownDirty);
    EXPECT_EQ(g_account, "user3@draskel.example");
}

TEST_F(AccountMenuUi, CurrentRowDoesNotReact) {
    g_accMenu = true;
    g_phase = Authed;
    ui.Click(650, 342 + 20.5f, [] {
        if (g_accMenu) DrawAccountMenu(Authed);
    });
    EXPECT_EQ(g_phase, Authed);  // no switch started
    EXPECT_TRUE(g_accMenu);
}

TEST_F(AccountMenuUi, ClickOutsideOrEscapeCloses) {
    g_accMenu = true;
    ui.MoveTo(300, 300);
    Draw(Authed);
    EXPECT_TRUE(g_accMenu);
    ui.SetButton(true);
    Draw(Authed);  // closes on the press
    EXPECT_FALSE(g_accMenu);
    ui.SetButton(false);
    Draw(Authed);

    g_accMenu = true;
    ui.MoveTo(700, 500);
    Draw(Authed);
    ui.PressEscape();
    Draw(Authed);
    EXPECT_FALSE(g_accMenu);
}

TEST_F(AccountMenuUi, AccountsLinkFlipsTheMenuExceptWhenBusy) {
    // "Сменить аккаунт" ends 10 pixels left of 743; its zone reaches x 745.
    ui.Click(
        740, 321, [] { DrawAccountsLink(Authed); }, true);
    EXPECT_TRUE(g_accMenu);
    ui.Click(
        740, 321, [] { DrawAccountsLink(Authed); }, true);
    EXPECT_FALSE(g_accMenu);
    ui.Click(
        740, 321, [] { DrawAccountsLink(Boot); }, true);
    EXPECT_FALSE(g_accMenu);
}

TEST_F(AccountMenuUi, RememberToggleRemovesStoredSignInsAtOnce) {
    SaveKnownNow();
    ASSERT_TRUE(PathExists(SessionPath()));
    g_phase = Authed;
    ui.Click(
        600, 430, [] { DrawLoginAuthed(Authed); }, true);
    EXPECT_FALSE(UserPrefs().remember);
    EXPECT_FALSE(PathExists(SessionPath()));
    ui.Click(
        600, 430, [] { DrawLoginAuthed(Authed); }, true);
    EXPECT_TRUE(UserPrefs().remember);
    EXPECT_TRUE(PathExists(SessionPath()));
}

// The browser sign-in link under the form: starts the flow, and while the
// browser is awaited it turns into the cancel link.
TEST_F(AccountMenuUi, BrowserSignInLinkStartsAndCancels) {
    {
        std::lock_guard lk(g_mu);
        g_known.clear();
        g_account.clear();
        g_device.clear();
    }
    g_focusLogin = false;  // a focused field would take the first click
    // Busy: no link, so a click starts nothing.
    g_phase = Boot;
    ui.Click(
        647, 509, [] { DrawLoginGuest(Boot); }, true);
    EXPECT_EQ(g_phase, Boot);
    EXPECT_FALSE(g_webWaiting);

    // The flow starts; the auth service is out of reach, so it ends at once
    // with the transport error.
    g_phase = NeedLogin;
    ui.Click(
        647, 509, [] { DrawLoginGuest(NeedLogin); }, true);
    test::AppScope::Settle();
    EXPECT_EQ(g_phase, NeedLogin);
    EXPECT_FALSE(g_webWaiting);
    {
        std::lock_guard lk(g_mu);
        EXPECT_FALSE(g_status.empty());
        EXPECT_TRUE(g_statusIsError);
    }

    // Waiting: the same place (one line lower under the message) cancels.
    g_phase = Clearing;
    g_webWaiting = true;
    g_webCancel = false;
    SetStatus("", false);
    ui.Click(
        647, 509, [] { DrawLoginGuest(Clearing); }, true);
    EXPECT_TRUE(g_webCancel);
    g_webWaiting = false;
}

// Horizontal extent of the glyphs of one colour drawn in the panel header
// band (y 312..330), read from the draw list as the UI library built it.
struct GlyphSpan {
    float l = 1e9f, r = -1e9f;
    int glyphs = 0;
};

GlyphSpan HeaderGlyphs(const ImDrawList* dl, int from, ImU32 colour) {
    GlyphSpan s;
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    for (int i = from; i + 3 < dl->VtxBuffer.Size;) {
        const ImDrawVert* v = &dl->VtxBuffer[i];
        if (v[0].uv.x == white.x && v[0].uv.y == white.y) {
            ++i;  // untextured shapes
            continue;
        }
        // A textured quad: one glyph, corners top-left .. bottom-right.
        const float cy = (v[0].pos.y + v[2].pos.y) / 2;
        if (v[0].col == colour && cy > 312 && cy < 330) {
            s.l = std::min(s.l, v[0].pos.x);
            s.r = std::max(s.r, v[2].pos.x);
            ++s.glyphs;
        }
        i += 4;
    }
    return s;
}

// After a sign-out with a remembered account the form shows its title and
// the "Сохранённые: 1" link side by side: neither may cover the other.
TEST(LoginHeader, TitleAndAccountsLinkDoNotOverlap) {
    test::HeadlessUi ui;
    ASSERT_TRUE(ui.ok());
    struct Case {
        const char* what;
        int phase;
        bool addMode;
        int remembered;
        ImU32 linkColour;
        int titleGlyphs;  // 0: either form of the title
    } cases[] = {
        {"signed out, one remembered", NeedLogin, false, 1, kLinkColour, 0},
        {"signed out, twelve remembered", NeedLogin, false, 12, kLinkColour, 0},
        {"signing in, one remembered", Clearing, false, 1, kMuted, 0},
        {"nobody remembered: the full title", NeedLogin, false, 0, 0, 12},
        {"adding an account: the full title", Authed, true, 1, kSecondary, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetAppStateForTest();
        {
            std::lock_guard lk(g_mu);
            for (int i = 0; i < c.remembered; ++i)
                g_known.push_back({"user" + std::to_string(i) + "@draskel.example", "dev"});
        }
        g_addMode = c.addMode;
        GlyphSpan title, link;
        ui.Frame(
            [&] {
                ImDrawList* dl = ImGui::GetWindowDrawList();
                const int from = dl->VtxBuffer.Size;
                DrawLoginGuest(c.phase);
                title = HeaderGlyphs(dl, from, kLight);
                if (c.linkColour) link = HeaderGlyphs(dl, from, c.linkColour);
            },
            true);
        ASSERT_GT(title.glyphs, 0);
        EXPECT_GE(title.l, 560);
        if (c.titleGlyphs) {
            EXPECT_EQ(title.glyphs, c.titleGlyphs);
        }
        if (!c.linkColour) continue;
        ASSERT_GT(link.glyphs, 0);
        EXPECT_LE(link.r, 745);
        EXPECT_GE(link.l - title.r, 4)
            << "title ends at " << title.r << ", link starts at " << link.l;
    }
    g_addMode = false;
    ResetAppStateForTest();
}

}  // namespace
}  // namespace dkl
