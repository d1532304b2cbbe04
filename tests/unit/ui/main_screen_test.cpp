/*
 * Unit tests for the main screen's formatting and decision helpers, followed by click tests that
 * drive its drawing functions through a headless UI. The table-driven tests pass plain inputs to
 * each helper and compare the returned text, fraction or enum. These helpers cover play time,
 * speed and time-left text, the speed meter, server status, the hero card, the bottom progress
 * bar, the pause control, the play button rules and the playable-server list. The MainScreenClicks
 * fixture builds an application scope over a temporary directory in SetUp and drops it in
 * TearDown. Each click test hands the harness a draw lambda and a point, then reads shared globals
 * such as g_server, g_nav and g_status, taking g_mu where the code guards them.
 */
#include "ui/main_screen.h"

#include <gtest/gtest.h>
#include <optional>

#include <functional>

#include "account/flows.h"
#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "game/copies.h"
#include "support/process_helpers.h"
#include "support/app_scope.h"
#include "support/test_support.h"
#include "support/ui_harness.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tick.h"

namespace dkl {
namespace {

// Zero or negative seconds render as a dash. Below an hour the minutes are truncated but never
// shown as less than 1, so 1 s and 119 s both give "1 мин". From an hour the text is hours and
// minutes, and from a day it is days and hours. For example, 1128600 s is 13 days (1123200 s) plus
// 5400 s, and that remainder truncates to 1 hour.
TEST(MainScreen, PlayTimeFormats) {
    struct Case {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "—"},           {-30, "—"},          {1, "1 мин"},        {59, "1 мин"},
        {119, "1 мин"},     {3599, "59 мин"},    {3600, "1 ч 0 мин"}, {86399, "23 ч 59 мин"},
        {86400, "1 д 0 ч"}, {90000, "1 д 1 ч"}, {1128600, "13 д 1 ч"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatPlayTime(c.seconds), c.text) << c.seconds;
}

// Rates below 1048576 bytes per second are shown in kilobytes of 1024 bytes, rounded: 512000/1024
// is 500, and 1048575/1024 is 1023.999, which shows as 1024. From one MiB per second the rate is
// shown in megabytes with one decimal.
TEST(MainScreen, SpeedFormat) {
    EXPECT_EQ(FormatSpeed(0), "0 КБ/с");
    EXPECT_EQ(FormatSpeed(512000), "500 КБ/с");
    EXPECT_EQ(FormatSpeed(1048575), "1024 КБ/с");  // still below one MiB per second
    EXPECT_EQ(FormatSpeed(1048576), "1.0 МБ/с");
    EXPECT_EQ(FormatSpeed(5.5 * 1048576), "5.5 МБ/с");
}

// This overload of Update takes a tick, a byte count and an active flag. The first active call
// only sets a baseline. A sample is taken once at least 1000 ticks have passed, and each sample is
// averaged with the previous value.
TEST(MainScreen, SpeedMeterSamplesOncePerSecondAndAverages) {
    SpeedMeter m;
    // 0xFFFFFC00 is 1024 below 2^32, so from t0 + 1024 the uint32_t tick has wrapped. Elapsed time
    // must therefore come from unsigned subtraction for the later samples to be right.
    const uint32_t t0 = 0xFFFFFC00u;  // the tick wraps around during the test
    EXPECT_EQ(m.Update(t0, 0, true), 0);
    EXPECT_EQ(m.Update(t0 + 500, 600000, true), 0);  // under a second: no sample
    // 1048576 bytes over 1000 ticks gives exactly 1 MiB/s, and there is no earlier sample to
    // average with.
    EXPECT_DOUBLE_EQ(m.Update(t0 + 1000, 1048576, true), 1048576.0);
    // 3 MiB in the next second: averaged with the previous value.
    EXPECT_DOUBLE_EQ(m.Update(t0 + 2000, 4 * 1048576, true), 2 * 1048576.0);
    // A retried blob rolls the count back: that second counts as nothing.
    EXPECT_DOUBLE_EQ(m.Update(t0 + 3000, 1048576, true), 1048576.0);
    // Two seconds for 2 MiB: bytes per elapsed time.
    EXPECT_DOUBLE_EQ(m.Update(t0 + 5000, 3 * 1048576, true), 1048576.0);
    // An inactive update returns 0 and clears the stored value, which Value() then confirms.
    EXPECT_EQ(m.Update(t0 + 5100, 3 * 1048576, false), 0);
    EXPECT_EQ(m.Value(), 0);
    // After a pause the first sample starts afresh.
    EXPECT_EQ(m.Update(t0 + 9000, 3 * 1048576, true), 0);
    // The resumed baseline was taken at t0 + 9000. This sample is 1 MiB over one second and is not
    // averaged with anything from before the pause.
    EXPECT_DOUBLE_EQ(m.Update(t0 + 10000, 4 * 1048576, true), 1048576.0);
}

// A negative input means unknown and gives empty text, and under 5 s gives "a few seconds". From 5
// to 54 s the value rounds up to a multiple of five, so 12 becomes 15 and 54 becomes 55. From 55 s
// it rounds up to whole minutes, so 61 becomes 2 min. 3541 s rounds up to 60 minutes, which is
// shown as "1 ч 0 мин". Anything above 86340 s (23 h 59 min) is "more than a day".
TEST(MainScreen, EtaFormat) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {-1, ""},  // not known yet
        {0, "осталось несколько секунд"},
        {4.9, "осталось несколько секунд"},
        {5, "осталось 5 с"},
        {12, "осталось 15 с"},  // steps of five seconds
        {54, "осталось 55 с"},
        {55, "осталось 1 мин"},
        {61, "осталось 2 мин"},  // minutes round up
        {3540, "осталось 59 мин"},
        {3541, "осталось 1 ч 0 мин"},
        {5400, "осталось 1 ч 30 мин"},
        {86340, "осталось 23 ч 59 мин"},
        {86341, "осталось больше суток"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatEta(c.seconds), c.text) << c.seconds;
}

// This four-argument Update also takes the total byte count, from which Eta() derives the time
// left. Eta() returns a negative value while no estimate exists.
TEST(MainScreen, EtaWaitsForTwoSamplesCountsDownAndStartsAfreshOnResume) {
    SpeedMeter m;
    const uint64_t total = 100 * 1048576;
    // 0xFFFFF000 is 4096 below 2^32, so the tick wraps after the fourth one-second step.
    uint32_t t = 0xFFFFF000u;  // wraps around on the way
    m.Update(t, 0, total, true);
    // The first second (mostly connecting) gives a speed but no estimate.
    m.Update(t += 1000, 1048576, total, true);
    EXPECT_LT(m.Eta(), 0);
    m.Update(t += 1000, 2 * 1048576, total, true);
    // The two samples of 1 MiB/s average to 1 MiB/s, and 100 − 2 MiB remain, which gives 98 s.
    EXPECT_DOUBLE_EQ(m.Eta(), 98.0);  // 98 MiB at 1 MiB/s
    // A steady second later it has counted down by one.
    m.Update(t += 1000, 3 * 1048576, total, true);
    EXPECT_DOUBLE_EQ(m.Eta(), 97.0);
    // One second four times as fast moves it only part of the way.
    m.Update(t += 1000, 7 * 1048576, total, true);
    // That second brings 4 MiB, so the speed averages (1 + 4) / 2 = 2.5 MiB/s with 93 MiB left.
    // The bounds show the estimate lies strictly between the raw 93 / 2.5 = 37.2 s and a plain
    // countdown to 96 s, so the estimate itself is smoothed.
    EXPECT_GT(m.Eta(), 93.0 / 2.5);
    EXPECT_LT(m.Eta(), 96.0);
    // Paused: no estimate; resumed: the first second does not count.
    m.Update(t += 100, 7 * 1048576, total, false);
    EXPECT_LT(m.Eta(), 0);
    // After the pause the total and the done count both change. This call is only a fresh
    // baseline, so the earlier progress plays no part.
    m.Update(t += 5000, 0, 50 * 1048576, true);
    m.Update(t += 1000, 4 * 1048576, 50 * 1048576, true);
    EXPECT_LT(m.Eta(), 0);
    m.Update(t += 1000, 6 * 1048576, 50 * 1048576, true);
    EXPECT_DOUBLE_EQ(m.Eta(), 44.0 / 3.0);  // (4 + 2) / 2 MiB/s
    // Everything in: nothing left, whatever the speed.
    m.Update(t += 1000, 50 * 1048576, 50 * 1048576, true);
    // Once the done count equals the total, the estimate is zero whatever the measured speed.
    EXPECT_DOUBLE_EQ(m.Eta(), 0.0);
}

// Builds a feed marked ok. Each server entry uses the id for its first two fields, the up flag as
// given, and a last field of 100 when up and -1 when down.
Feed FeedWith(std::vector<std::pair<const char*, bool>> servers) {
    Feed f;
    f.ok = true;
    for (auto& [id, up] : servers) f.servers.push_back({id, id, up, up ? 100 : -1});
    return f;
}

// When no check has been tried yet, the result is Checking whatever the feed says. A feed that is
// not ok, or that lists no servers, gives NoData. With one server down, the title and tip show its
// display name ("Зеркаль"). That name does not come from the feed, whose name field FeedWith sets
// to the id.
TEST(MainScreen, ServerIndicatorTexts) {
    struct Case {
        bool tried;
        Feed feed;
        Indicator kind;
        const char* title;
        const char* tip;
    } cases[] = {
        {false, FeedWith({{"vornik", true}}), Indicator::Checking, "Проверка…", "Проверяем состояние серверов"},
        {true, Feed(), Indicator::NoData, "Нет связи",
         "Сайт игры не ответил — онлайн и новости не обновляются"},
        {true, FeedWith({}), Indicator::NoData, "Нет связи",
         "Сайт игры не ответил — онлайн и новости не обновляются"},
        {true, FeedWith({{"vornik", true}, {"zerkal", true}}), Indicator::AllUp, "Серверы в сети",
         "Все игровые серверы работают"},
        {true, FeedWith({{"vornik", false}, {"zerkal", false}}), Indicator::NoneUp, "Нет серверов",
         "Игровые серверы сейчас недоступны"},
        {true, FeedWith({{"vornik", true}, {"zerkal", false}}), Indicator::SomeDown, "Сбой: Зеркаль",
         "Сервер «Зеркаль» сейчас недоступен"},
        {true, FeedWith({{"vornik", false}, {"zerkal", true}}), Indicator::SomeDown, "Сбой: Ворник",
         "Сервер «Ворник» сейчас недоступен"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        IndicatorText t = ServerIndicator(cases[i].tried, cases[i].feed);
        EXPECT_EQ(t.kind, cases[i].kind);
        EXPECT_EQ(t.title, cases[i].title);
        EXPECT_EQ(t.tip, cases[i].tip);
    }
}

// A server id missing from the feed, or any id in a default feed, gives NoData; otherwise the
// entry's up flag picks Online or Offline.
TEST(MainScreen, ServerRowStatusFromFeed) {
    Feed f = FeedWith({{"vornik", true}});
    EXPECT_EQ(ServerRowStatus(f, "vornik"), RowStatus::Online);
    EXPECT_EQ(ServerRowStatus(f, "zerkal"), RowStatus::NoData);
    EXPECT_EQ(ServerRowStatus(FeedWith({{"zerkal", false}}), "zerkal"), RowStatus::Offline);
    EXPECT_EQ(ServerRowStatus(Feed(), "vornik"), RowStatus::NoData);
}

// The expected messages depend on the arguments in this order of checks. A false first flag gives
// "Не в игре" whatever the profile. With a default profile, the second flag picks "loading" or "no
// data". A server with no entry, or with hasHero false, gives "Нет героя". A found hero returns
// empty text and is copied into *out.
TEST(MainScreen, HeroCardMessages) {
    Profile p;
    p.ok = true;
    HeroInfo v;
    v.server = "vornik";
    v.hasHero = true;
    v.hero = "Ястреб";
    HeroInfo z;
    z.server = "zerkal";  // account without a hero there
    p.heroes = {v, z};

    HeroInfo got;
    // With the first flag false, the loaded profile is ignored.
    EXPECT_EQ(HeroMessage(false, false, p, "vornik", &got), "Не в игре");
    EXPECT_EQ(HeroMessage(true, true, Profile(), "vornik", &got), "Загрузка…");
    EXPECT_EQ(HeroMessage(true, false, Profile(), "vornik", &got), "Нет данных");
    EXPECT_EQ(HeroMessage(true, false, p, "zerkal", &got), "Нет героя");
    Profile onlyV = p;
    onlyV.heroes.pop_back();
    // Removing the zerkal entry entirely gives the same text as an entry without a hero.
    EXPECT_EQ(HeroMessage(true, false, onlyV, "zerkal", &got), "Нет героя");
    EXPECT_EQ(HeroMessage(true, false, p, "vornik", &got), "");
    EXPECT_EQ(got.hero, "Ястреб");
    // A refresh of a loaded profile keeps the hero on screen.
    EXPECT_EQ(HeroMessage(true, true, p, "vornik", &got), "");
}

// Builds an update progress record; the file counts and the text default to zero and empty, and
// the phase numbers used below are plain integers.
UpProgress Prog(int phase, uint64_t done, uint64_t total, uint32_t df = 0, uint32_t tf = 0,
                const char* text = "") {
    UpProgress p;
    p.phase = phase;
    p.doneBytes = done;
    p.totalBytes = total;
    p.doneFiles = df;
    p.totalFiles = tf;
    p.text = text;
    return p;
}

// Each case starts from a copy of base and changes only what its lambda sets, with eta defaulting
// to -1 for unknown. The cases show which state wins. The admin "updates off" state beats a
// running update, but falls back to the not-started text when no copy is present. A self-update
// status replaces the admin hint. A copy that is both verified and paused shows as updated.
TEST(MainScreen, BottomBarProgressTexts) {
    CopyView base;
    base.serverName = "Ворник";
    base.copyPresent = true;

    struct Case {
        const char* what;
        CopyView v;
        double bps;
        double eta;
        const char* title;
        const char* detail;
        float fraction;
        bool error;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, auto edit, double bps, const char* title, const char* detail,
                   float fraction, bool error = false, double eta = -1) {
        CopyView v = base;
        edit(v);
        cases.push_back({what, v, bps, eta, title, detail, fraction, error});
    };
    add("admin without updates", [](CopyView& v) { v.noUpdates = true; v.updatingThis = true; }, 0,
        "Ворник: обновления выключены", "Админ: вход без проверки файлов (Настройки → Файлы игры)", 0);
    add("admin, self-update status replaces the hint",
        [](CopyView& v) { v.noUpdates = true; v.selfUpdateStatus = "Загружаем новую версию лаунчера"; }, 0,
        "Ворник: обновления выключены", "Загружаем новую версию лаунчера", 0);
    add("admin without a copy yet", [](CopyView& v) { v.noUpdates = true; v.copyPresent = false; }, 0,
        "Скоро начнётся проверка файлов", "", 0);
    add("not started", [](CopyView&) {}, 0, "Скоро начнётся проверка файлов", "", 0);
    add("another copy updates", [](CopyView& v) { v.updatingOther = true; }, 0,
        "Ожидает — обновляется другая копия", "", 0);
    add("checking, no count yet", [](CopyView& v) { v.updatingThis = true; v.prog = Prog(1, 0, 0); }, 0,
        "Проверка файлов игры…", "Сверяем с сервером", 0);
    // In the checking phase the fraction comes from files, 25 / 100 = 0.25. Without a file total,
    // the fraction is 0 and the detail is a generic line.
    add("checking files", [](CopyView& v) { v.updatingThis = true; v.prog = Prog(1, 0, 0, 25, 100); }, 0,
        "Проверка файлов игры…", "25 из 100 файлов", 0.25f);
    // In the download phase the fraction comes from bytes: 1572864 / 6291456 = 0.25. The title
    // gives both sizes in MB to one decimal, and the detail carries the speed.
    add("downloading", [](CopyView& v) { v.updatingThis = true; v.prog = Prog(2, 1572864, 6291456); },
        2.5 * 1048576, "Обновление: 1.5 МБ из 6.0 МБ", "2.5 МБ/с", 0.25f);
    // An eta of 9.4 s rounds up to the next five-second step and is appended to the speed as
    // "осталось 10 с".
    add("downloading, time left known",
        [](CopyView& v) { v.updatingThis = true; v.prog = Prog(2, 1572864, 6291456); }, 512000,
        "Обновление: 1.5 МБ из 6.0 МБ", "500 КБ/с · осталось 10 с", 0.25f, false, 9.4);
    // Sizes under a kilobyte show in bytes, while 2048 shows as "2 КБ" without a decimal. With
    // zero speed the detail is empty.
    add("downloading, no speed yet", [](CopyView& v) { v.updatingThis = true; v.prog = Prog(2, 512, 2048); },
        0, "Обновление: 512 Б из 2 КБ", "", 0.25f);
    // A paused copy in phase 5 still shows its byte progress, 1 MiB of 4 MiB = 0.25, and is not
    // flagged as an error, despite the cancel text.
    add("paused", [](CopyView& v) { v.tried = true; v.paused = true; v.prog = Prog(5, 1048576, 4194304, 0, 0, "Отменено"); },
        0, "Обновление на паузе", "Обновление: 1.0 МБ из 4.0 МБ", 0.25f);
    add("paused, the worker still winding down",
        [](CopyView& v) { v.tried = v.paused = v.updatingThis = true; v.prog = Prog(2, 3145728, 4194304); }, 0,
        "Обновление на паузе", "Обновление: 3.0 МБ из 4.0 МБ", 0.75f);
    add("paused after the last file: the copy is verified",
        [](CopyView& v) { v.tried = v.paused = v.ok = true; v.prog = Prog(4, 0, 0); }, 0,
        "Ворник: клиент обновлён", "Файлы игры совпадают с сервером", 1);
    add("admin without updates, paused earlier", [](CopyView& v) { v.noUpdates = v.paused = true; }, 0,
        "Ворник: обновления выключены", "Админ: вход без проверки файлов (Настройки → Файлы игры)", 0);
    add("verified", [](CopyView& v) { v.tried = true; v.ok = true; v.prog = Prog(4, 0, 0); }, 0,
        "Ворник: клиент обновлён", "Файлы игры совпадают с сервером", 1);
    add("failed with a message",
        [](CopyView& v) { v.tried = true; v.prog = Prog(5, 0, 0, 0, 0, "нет связи с сервером"); }, 0,
        "Ошибка обновления", "нет связи с сервером", 0, true);
    // A failure with no message of its own falls back to advice to check the connection.
    add("failed without a message", [](CopyView& v) { v.tried = true; v.prog = Prog(5, 0, 0); }, 0,
        "Ошибка обновления", "Проверьте подключение и повторите", 0, true);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgressText t = BottomProgress(c.v, c.bps, c.eta);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.detail, c.detail);
        EXPECT_FLOAT_EQ(t.fraction, c.fraction);
        EXPECT_EQ(t.error, c.error);
    }
}

// Paused wins over a running worker and over another copy updating. A verified copy hides the
// control even when a pause was requested. Another copy updating on its own also hides it.
TEST(MainScreen, PauseZone) {
    struct Case {
        const char* what;
        bool updatingThis, updatingOther, paused, ok;
        PauseZone zone;
        const char* tip;
    } cases[] = {
        {"idle", false, false, false, false, PauseZone::Hidden, ""},
        {"verified", false, false, false, true, PauseZone::Hidden, ""},
        {"another copy updates", false, true, false, false, PauseZone::Hidden, ""},
        {"this copy updates", true, false, false, false, PauseZone::Pause, "Поставить на паузу"},
        {"paused, worker winding down", true, false, true, false, PauseZone::Resume, "Продолжить обновление"},
        {"paused", false, false, true, false, PauseZone::Resume, "Продолжить обновление"},
        {"paused while another copy updates", false, true, true, false, PauseZone::Resume,
         "Продолжить обновление"},
        {"finished before the pause took effect", false, false, true, true, PauseZone::Hidden, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CopyView v;
        v.updatingThis = c.updatingThis;
        v.updatingOther = c.updatingOther;
        v.paused = c.paused;
        v.ok = c.ok;
        EXPECT_EQ(PauseControl(v), c.zone);
        // PauseTip takes the zone alone, so the tip follows from the zone with no other state.
        EXPECT_EQ(PauseTip(PauseControl(v)), c.tip);
    }
}

// Each case starts from a signed-in, verified state and changes only what its lambda sets. The
// label reads "Запуск…" while launching, "В игре" when already in game here, "Проверка…" while a
// play or test request waits, and "Играть" otherwise. A pending test changes the label but blocks
// nothing.
TEST(MainScreen, PlayButtonLabelAndRules) {
    PlayView ready;
    ready.phase = Authed;
    ready.serverName = "Зеркаль";
    ready.verified = true;

    struct Case {
        const char* what;
        PlayView v;
        const char* label;
        PlayBlock block;
        const char* tip;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, auto edit, const char* label, PlayBlock block, const char* tip) {
        PlayView v = ready;
        edit(v);
        cases.push_back({what, v, label, block, tip});
    };
    add("ready", [](PlayView&) {}, "Играть", PlayBlock::None, "");
    add("launched counts as signed in", [](PlayView& v) { v.phase = Launched; }, "Играть", PlayBlock::None, "");
    add("nobody signed in", [](PlayView& v) { v.phase = NeedLogin; }, "Играть", PlayBlock::NotSignedIn,
        "Сначала войдите в аккаунт");
    add("restoring", [](PlayView& v) { v.phase = Boot; v.verified = false; }, "Играть",
        PlayBlock::NotSignedIn, "Сначала войдите в аккаунт");
    add("launching", [](PlayView& v) { v.phase = Launching; }, "Запуск…", PlayBlock::Launching, "");
    add("licence first", [](PlayView& v) { v.eulaRequired = true; v.verified = false; }, "Играть",
        PlayBlock::Eula, "Примите лицензионное соглашение");
    add("not in this build", [](PlayView& v) { v.playable = false; }, "Играть", PlayBlock::NotPlayable,
        "Сервер «Зеркаль» в этой сборке недоступен");
    add("already in game", [](PlayView& v) { v.inGameHere = true; }, "В игре", PlayBlock::InGame,
        "Этот аккаунт уже в игре. Чтобы играть параллельно, переключитесь на другой аккаунт");
    // This copy updating blocks play even when the copy could start without a check, as the last
    // case confirms.
    add("this copy updates", [](PlayView& v) { v.updating = v.updatingThis = true; v.verified = false; },
        "Играть", PlayBlock::Updating, "Дождитесь окончания обновления");
    add("play waits for the check", [](PlayView& v) { v.playPendingThis = true; v.updating = true; },
        "Проверка…", PlayBlock::Updating, "Дождитесь окончания обновления");
    // Another copy updating blocks play only while this copy is unverified and cannot start
    // without a check.
    add("not verified, another copy updates", [](PlayView& v) { v.updating = true; v.verified = false; },
        "Играть", PlayBlock::Updating, "Дождитесь окончания обновления");
    add("verified, another copy updates", [](PlayView& v) { v.updating = true; }, "Играть",
        PlayBlock::None, "");
    add("not verified", [](PlayView& v) { v.verified = false; }, "Играть", PlayBlock::NotVerified,
        "Файлы игры не проверены — обновите клиент");
    add("test play waits", [](PlayView& v) { v.testPending = true; }, "Проверка…", PlayBlock::None, "");
    add(
        "not verified, starts without a check",
        [](PlayView& v) {
            v.verified = false;
            v.startsWithoutCheck = true;
        },
        "Играть", PlayBlock::None, "");
    add(
        "not verified, starts without a check, another copy updates",
        [](PlayView& v) {
            v.verified = false;
            v.startsWithoutCheck = true;
            v.updating = true;
        },
        "Играть", PlayBlock::None, "");
    add(
        "starts without a check, but this copy updates",
        [](PlayView& v) {
            v.verified = false;
            v.startsWithoutCheck = true;
            v.updating = v.updatingThis = true;
        },
        "Играть", PlayBlock::Updating, "Дождитесь окончания обновления");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PlayLabel(c.v), c.label);
        EXPECT_EQ(PlayBlocker(c.v), c.block);
        // PlayTip takes the block and the server name, which appears only in the NotPlayable tip.
        EXPECT_EQ(PlayTip(PlayBlocker(c.v), c.v.serverName), c.tip);
    }
}

// An empty or blank list allows every server. Otherwise the list splits on commas and blanks are
// ignored, including those inside an entry, which is why "zer kal" matches. An id must then match
// an entry exactly ("vorn" does not match vornik). Empty entries match nothing.
TEST(MainScreen, PlayableList) {
    struct Case {
        const char* list;
        const char* id;
        bool ok;
    } cases[] = {
        {"", "vornik", true},          {"   ", "zerkal", true},          {"vornik", "vornik", true},
        {"vornik", "zerkal", false},   {" vornik , zerkal ", "zerkal", true}, {"vorn", "vornik", false},
        {"vornik,", "vornik", true},   {",zerkal", "vornik", false},     {"zer kal", "zerkal", true},
    };
    for (const Case& c : cases) EXPECT_EQ(ServerPlayable(c.list, c.id), c.ok) << c.list << " / " << c.id;
}

TEST(MainScreen, VersionAndServerTable) {
    EXPECT_EQ(VersionText(), "0.1.0 · сб. 33");
    EXPECT_STREQ(ServerTable(0).name, "Ворник");
    EXPECT_STREQ(ServerTable(1).badge, "КЛАССИКА");
    EXPECT_STREQ(ServerTable(2).name, "Тестовый");
}


// --- Clicks on the main screen ----------------------------------------------

class MainScreenClicks : public ::testing::Test {
  protected:
    // The scope is built here rather than in the constructor so that TearDown can destroy it
    // explicitly. If the headless UI failed to start, the assertion ends the test.
    void SetUp() override {
        scope_.emplace(L"", dir_.path(), L"");
        ASSERT_TRUE(ui_.ok());
    }
    // Resetting the optional here destroys the scope before ui_. Without it, members would be
    // destroyed in reverse order, and ui_ would go first.
    void TearDown() override { scope_.reset(); }
    // Every click in this fixture passes true as the harness's fourth argument.
    void Click(float x, float y, const std::function<void()>& draw) { ui_.Click(x, y, draw, true); }

    test::TempDir dir_;
    std::optional<test::AppScope> scope_;
    test::HeadlessUi ui_;
};

// Removing the prefs file before the repeat click proves that selecting the row already chosen
// writes nothing.
TEST_F(MainScreenClicks, ServerRowSelectsAndSavesOnlyOnChange) {
    auto draw = [] { DrawServers(NeedLogin); };
    Click(800, 250, draw);  // the second row
    EXPECT_EQ(g_server, 1);
    EXPECT_EQ(UserPrefs().server, "zerkal");
    EXPECT_TRUE(PathExists(PrefsPath()));

    // The selected row again: nothing changes, nothing is saved.
    RemoveFile(PrefsPath());
    Click(800, 250, draw);
    EXPECT_EQ(g_server, 1);
    EXPECT_FALSE(PathExists(PrefsPath()));

    Click(800, 150, draw);
    EXPECT_EQ(g_server, 0);
    EXPECT_EQ(UserPrefs().server, "vornik");
}

// An empty feed falls back to the configuration. The news link then falls back to the site URL,
// not to newsUrl. A filled feed supplies site from its first field, cabinet from its second and
// news from its sixth.
TEST_F(MainScreenClicks, LinksFallBackToTheSitesPages) {
    const Config& c = Cfg();
    ASSERT_NE(c.siteUrl, c.newsUrl);  // the news URL of the configuration is the auth service's
    struct Case {
        SiteLinks feed;
        std::string site, news, cabinet;
    } cases[] = {
        {SiteLinks{}, c.siteUrl, c.siteUrl, c.cabinetUrl},
        {SiteLinks{"https://s.example/", "https://s.example/me", "", "", "", "https://s.example/n",
                   ""},
         "https://s.example/", "https://s.example/n", "https://s.example/me"},
    };
    for (const Case& k : cases) {
        {
            // g_feed is shared state guarded by g_mu, so the test writes it under the lock before
            // Links() reads it.
            std::lock_guard lk(g_mu);
            g_feed.links = k.feed;
        }
        SiteLinks l = Links();
        EXPECT_EQ(l.site, k.site);
        EXPECT_EQ(l.news, k.news) << "«Все новости» opens the site's news page";
        EXPECT_EQ(l.cabinet, k.cabinet);
    }
}

// The gear opens page 2 with the settings index of that row. The selected server stays 0 and no
// prefs file appears, so the click is not passed on to the row.
TEST_F(MainScreenClicks, RowGearOpensGameSettingsWithoutSelectingTheRow) {
    auto draw = [] { DrawServers(NeedLogin); };
    Click(962, 222, draw);  // the gear of the second row
    EXPECT_EQ(g_nav, 2);
    EXPECT_EQ(g_cfgIdx, 1);
    EXPECT_EQ(g_server, 0);
    EXPECT_FALSE(PathExists(PrefsPath()));
}

TEST_F(MainScreenClicks, RailTitleGearAndClose) {
    // The title bar and the rail are drawn in one frame so that one harness can hit either of
    // them.
    auto top = [] {
        DrawTop(NeedLogin);
        DrawRail(NeedLogin);
    };
    Click(60, 142, top);  // "Настройки"
    EXPECT_EQ(g_nav, 1);
    Click(60, 106, top);  // "Главная"
    EXPECT_EQ(g_nav, 0);
    Click(904, 21, top);  // title-bar gear toggles the settings page
    EXPECT_EQ(g_nav, 1);
    // A second click on the same gear returns to the main page, and the close button is checked
    // only after that.
    Click(904, 21, top);
    EXPECT_EQ(g_nav, 0);
    EXPECT_FALSE(g_wantClose);
    Click(964, 21, top);
    EXPECT_TRUE(g_wantClose);
}

TEST_F(MainScreenClicks, PlayWithoutSignInAsksToSignIn) {
    // Starting from the settings page shows that a refused play also switches back to the main
    // page.
    g_nav = NavSettings;
    Click(840, 600, [] { DrawBottom(NeedLogin); });
    std::lock_guard lk(g_mu);
    EXPECT_EQ(g_status, "Войдите в аккаунт, чтобы играть");
    EXPECT_TRUE(g_statusIsError);
    EXPECT_EQ(g_nav, 0);
}

// After a restart no copy is verified yet. Play still starts at once where
// the play request skips the check: updates off for an administrator, or a
// client of the copy already running (started before the restart).
TEST_F(MainScreenClicks, PlayWithoutACheckStartsTheClientFromTheButton) {
    // The executable directory and the log are moved into the temp directory. LogText() reads the
    // log back at the end, and all three settings are undone after the loop.
    SetExeDirForTest(dir_.path());
    LogInit(dir_.path());
    Cfg().authBase = "https://127.0.0.1:9";  // the session request fails at once
    uint32_t tick = 5000;
    // The lambda captures tick by reference, so each later change to tick is seen by the code
    // under test.
    SetTickSourceForTest([&tick] { return tick; });
    const std::wstring client = JoinPath(CopyDir(0), Widen(Cfg().clientExe));
    // /bin/sleep is copied under the client's executable name, so that a real process for copy 0
    // can be spawned in the second pass.
    test::CopyExecutable(L"/bin/sleep", client);

    for (bool admin : {true, false}) {
        SCOPED_TRACE(admin ? "administrator with updates off" : "client already running");
        // State and prefs are reset on each pass, so the administrator setting of the first pass
        // does not carry into the second.
        ResetAppStateForTest();
        ResetPrefsForTest();
        pid_t pid = -1;
        if (admin) {
            UserPrefs().adminNoUpdates = true;
            g_isAdmin = true;
        } else {
            pid = test::SpawnChild(Narrow(client), {"30"});
            // Polls for up to 2000 × 10 ms = 20 s until the spawned child is seen as running in
            // copy 0.
            for (int i = 0; i < 2000 && !GameRunningIn(CopyDir(0)); ++i) usleep(10000);
            ASSERT_TRUE(GameRunningIn(CopyDir(0)));
        }
        {
            std::lock_guard lk(g_mu);
            g_account = "demo@draskel.example";
            g_device = "device-token";
        }
        g_phase = Authed;
        tick += 5000;  // the running-client answer is asked afresh
        Click(840, 600, [] { DrawBottom(Authed); });
        // Both workers are waited for before the checks. If an update worker was started, it is
        // cancelled and joined so that it cannot outlive this pass.
        JoinAuthWorker();
        if (g_updWorker.joinable()) {
            g_cancel = true;
            g_updWorker.join();
        }
        if (pid > 0) test::KillChild(pid);

        EXPECT_FALSE(g_copyTried[0]) << "an update was started instead of the game";
        // After the click, no play request is left waiting for a check.
        EXPECT_EQ(g_playPending, -1);
        // The play worker ran: it asked the (unreachable) auth service for a
        // session and came back to Authed with its error.
        EXPECT_EQ(g_phase, Authed);
        std::lock_guard lk(g_mu);
        EXPECT_TRUE(g_statusIsError);
        EXPECT_FALSE(g_status.empty());
    }
    // The log line is written only in the administrator pass; the check runs once after both
    // passes.
    EXPECT_NE(test::LogText().find("запуск без обновлений (админ)"), std::string::npos);
    SetTickSourceForTest(nullptr);
    LogResetForTest();
    SetExeDirForTest(L"");
}

}  // namespace
}  // namespace dkl
