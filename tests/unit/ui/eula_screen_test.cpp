#include "ui/eula_screen.h"

#include <gtest/gtest.h>

#include <mutex>

#include "account/flows.h"
#include "app/state.h"
#include "support/ui_harness.h"

namespace dkl {
namespace {

TEST(EulaScreen, ClauseLabels) {
    struct Case {
        const char* item;
        const char* label;
    } cases[] = {
        {"2.1. Игрок обязуется", "2.1."},
        {"12. Текст", "12."},
        {"123456. x", "123456."},  // the space at position 7 still counts
        {"1234567. x", ""},        // first space after position 7
        {"А 1. текст", ""},        // begins with a letter
        {"2.1 Без точки", ""},     // no full stop before the space
        {"5.", ""},                // no space at all
        {" 1. отступ", ""},
        {"3.Слитно с текстом", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EulaClauseLabel(c.item), c.label) << c.item;
    EXPECT_EQ(EulaLayoutKey("3"), "3|668");
    EXPECT_EQ(EulaLayoutKey("2026-11"), "2026-11|668");
}

TEST(EulaScreen, ReadToEndAndFade) {
    struct Case {
        float content, scroll, max;
        bool read, fade;
    } cases[] = {
        {346, 0, 0, true, false},  // fits: read at once
        {200, 0, 0, true, false},
        {800, 0, 0, false, false},  // first frame: nothing scrollable known yet
        {800, 0, 454, false, true},
        {800, 449, 454, false, true},
        {800, 450, 454, true, false},  // within 4 pixels of the end
        {800, 454, 454, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EulaSeenToEnd(c.content, c.scroll, c.max), c.read)
            << c.content << " " << c.scroll;
        EXPECT_EQ(EulaFadeShown(c.content, c.scroll, c.max), c.fade)
            << c.content << " " << c.scroll;
    }
}

TEST(EulaScreen, HeaderTexts) {
    EulaDoc doc;
    EXPECT_EQ(EulaSubtitle(doc), "Условия использования игры Draskel");
    doc.subtitle = "Редакция для игроков";
    EXPECT_EQ(EulaSubtitle(doc), "Редакция для игроков");
    EXPECT_EQ(EulaInfoLine("1 ноября 2026", "demo@draskel.example"),
              "Редакция от 1 ноября 2026   ·   Аккаунт: demo@draskel.example");
    EXPECT_EQ(EulaInfoLine("", "demo@draskel.example"), "Аккаунт: demo@draskel.example");
}

EulaDoc SampleDoc(int clauses) {
    EulaDoc d;
    d.ok = true;
    d.version = "7";
    d.intro = {"Первый абзац введения.", "Второй абзац введения."};
    EulaSection s1;
    s1.title = "1. Общие положения";
    for (int i = 1; i <= clauses; ++i)
        s1.items.push_back("1." + std::to_string(i) + ". Пункт соглашения номер " +
                           std::to_string(i) + ".");
    EulaSection s2;
    s2.title = "2. Обязанности";
    s2.items = {"\xE2\x80\xA2 Не передавать пароль третьим лицам.", "\xE2\x80\xA2",
                "Пункт без номера."};
    d.sections = {s1, s2};
    return d;
}

TEST(EulaScreen, LayoutKindsGapsLabels) {
    test::HeadlessUi ui;  // wrapping measures with the launcher's fonts
    ASSERT_TRUE(ui.ok());
    EulaDoc doc = SampleDoc(2);
    // A clause long enough to wrap onto several lines.
    std::string longClause = "1.3.";
    for (int i = 0; i < 40; ++i) longClause += " слово";
    doc.sections[0].items.push_back(longClause);

    const auto lines = LayoutEula(doc);
    struct Want {
        int kind;
        float gap, indent;
        const char* label;
    };
    const Want head[] = {
        {0, 0, 0, ""},                         // first line of the list
        {0, 8, 0, ""},                         // next paragraph
        {1, 20, 0, ""},                        // section title
        {0, 6, 0, "1.1."},                     // first item of its section
        {0, 7, 0, "1.2."}, {0, 7, 0, "1.3."},  // long clause, first line
    };
    ASSERT_GT(lines.size(), std::size(head) + 2);
    for (size_t i = 0; i < std::size(head); ++i) {
        EXPECT_EQ(lines[i].kind, head[i].kind) << i;
        EXPECT_FLOAT_EQ(lines[i].gap, head[i].gap) << i;
        EXPECT_FLOAT_EQ(lines[i].indent, head[i].indent) << i;
        EXPECT_EQ(lines[i].label, head[i].label) << i;
    }
    EXPECT_EQ(lines[2].text, "1. Общие положения");
    EXPECT_EQ(lines[5].text.rfind("1.3. слово", 0), 0u);
    // Continuation lines of the long clause: no label, no gap.
    size_t i = 6;
    int continuation = 0;
    for (; i < lines.size() && lines[i].kind == 0; ++i, ++continuation) {
        EXPECT_EQ(lines[i].label, "");
        EXPECT_FLOAT_EQ(lines[i].gap, 0);
    }
    EXPECT_GE(continuation, 1);
    ASSERT_LT(i + 3, lines.size() + 1);
    EXPECT_EQ(lines[i].kind, 1);  // second section
    EXPECT_FLOAT_EQ(lines[i].gap, 20);
    // The bullet item: kind 2, indented, the bullet itself dropped.
    EXPECT_EQ(lines[i + 1].kind, 2);
    EXPECT_FLOAT_EQ(lines[i + 1].indent, 16);
    EXPECT_FLOAT_EQ(lines[i + 1].gap, 3);
    EXPECT_EQ(lines[i + 1].text, "Не передавать пароль третьим лицам.");
    // The bullet character alone is an ordinary clause.
    EXPECT_EQ(lines[i + 2].kind, 0);
    EXPECT_EQ(lines[i + 2].text, "\xE2\x80\xA2");
    EXPECT_FLOAT_EQ(lines[i + 2].gap, 7);
    EXPECT_EQ(lines[i + 3].label, "");
    EXPECT_EQ(lines.size(), i + 4);

    float h = 10;
    for (const auto& l : lines) h += l.gap + 20;
    EXPECT_FLOAT_EQ(EulaContentHeight(lines), h);
}

// The screen through real frames of the UI library.
class EulaUi : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ui.ok());
        ResetAppStateForTest();
        ResetEulaScreenForTest();
        g_shot = true;  // no fetch from a test
        g_phase = Authed;
        std::lock_guard lk(g_mu);
        g_account = "fresh@draskel.example";
        g_eula.present = true;
        g_eula.accepted = false;
        g_eulaReset = true;
    }
    void TearDown() override {
        ResetAppStateForTest();
        ResetEulaScreenForTest();
    }
    void SetDoc(const EulaDoc& d) {
        std::lock_guard lk(g_mu);
        g_eulaDoc = d;
    }
    void Frame(int phase = Authed) {
        ui.Frame([phase] { DrawEula(phase); });
    }
    void ClickCheckBox() {
        ui.Click(179, 570, [] { DrawEula(Authed); });
    }
    // Scrolls the text with the mouse wheel over it, one frame per step.
    void Scroll(float steps, int frames) {
        ui.MoveTo(500, 360);
        for (int i = 0; i < frames; ++i) {
            ui.Wheel(steps);
            Frame();
        }
        Frame();
    }

    test::HeadlessUi ui;
};

TEST_F(EulaUi, ShortTextCountsAsReadAtOnce) {
    SetDoc(SampleDoc(1));
    Frame();
    EXPECT_TRUE(g_eulaReadEnd);
    ClickCheckBox();
    EXPECT_TRUE(g_eulaChecked);
}

TEST_F(EulaUi, LongTextMustBeScrolledToTheEnd) {
    SetDoc(SampleDoc(60));
    Frame();
    Frame();
    EXPECT_FALSE(g_eulaReadEnd);
    ClickCheckBox();
    EXPECT_FALSE(g_eulaChecked);  // not tickable yet

    Scroll(-1, 3);
    EXPECT_FALSE(g_eulaReadEnd);
    Scroll(-5, 200);
    EXPECT_TRUE(g_eulaReadEnd);
    Scroll(+5, 200);  // back up: stays read
    EXPECT_TRUE(g_eulaReadEnd);
    ClickCheckBox();
    EXPECT_TRUE(g_eulaChecked);

    // A new edition starts over: tick and read state cleared, the text back
    // at the top (the scroll position reached before must not count).
    Scroll(-5, 200);
    {
        std::lock_guard lk(g_mu);
        g_eulaDoc.version = "8";
        g_eulaReset = true;
    }
    for (int i = 0; i < 5; ++i) Frame();
    EXPECT_FALSE(g_eulaChecked);
    EXPECT_FALSE(g_eulaReadEnd);
    EXPECT_EQ(g_eulaLinesKey, "8|668");
}

TEST_F(EulaUi, HiddenInAddModeKeepsTickAndReadState) {
    SetDoc(SampleDoc(1));
    Frame();
    ClickCheckBox();
    ASSERT_TRUE(g_eulaChecked);
    g_addMode = true;
    g_accMenu = true;
    Frame();
    EXPECT_TRUE(g_accMenu);  // the screen is hidden: it leaves the menu alone
    g_addMode = false;
    Frame();
    EXPECT_FALSE(g_accMenu);  // while it shows, the menu stays closed
    EXPECT_TRUE(g_eulaChecked);
    EXPECT_TRUE(g_eulaReadEnd);
}

TEST_F(EulaUi, AcceptNeedsTheTickAndDeclineSignsOut) {
    SetDoc(SampleDoc(1));
    Frame();
    // Without the tick the accept button does not react.
    ui.Click(723, 614, [] { DrawEula(Authed); });
    EXPECT_FALSE(g_eulaBusy);

    ui.Click(257, 614, [] { DrawEula(Authed); });
    EXPECT_EQ(g_phase, NeedLogin);
    std::lock_guard lk(g_mu);
    EXPECT_EQ(g_status, "без принятия лицензионного соглашения играть нельзя");
    EXPECT_TRUE(g_statusIsError);
    EXPECT_TRUE(g_account.empty());
}

TEST_F(EulaUi, BusyAcceptanceDisablesEverything) {
    SetDoc(SampleDoc(1));
    Frame();
    g_eulaBusy = true;
    ClickCheckBox();
    EXPECT_FALSE(g_eulaChecked);
    ui.Click(257, 614, [] { DrawEula(Authed); });
    EXPECT_EQ(g_phase, Authed);
    g_eulaBusy = false;
}

TEST_F(EulaUi, FailedFetchOffersRetry) {
    EulaDoc failed;
    failed.error = "нет связи с сайтом";
    SetDoc(failed);
    Frame();
    // "Повторить" below the message empties the document for a new fetch.
    ui.Click(506, 375, [] { DrawEula(Authed); });
    std::lock_guard lk(g_mu);
    EXPECT_TRUE(g_eulaDoc.error.empty());
    EXPECT_FALSE(g_eulaDoc.ok);
}

}  // namespace
}  // namespace dkl
