// Drawing of the main screen over the painted background. The background
// carries the static art (frames, icons, card pictures, the play button's
// face); this file draws texts, state marks and the click zones on top.
#include "ui/main_screen.h"

#include <imgui.h>

#include <cstring>

#include "app/state.h"
#include "account/flows.h"
#include "config/config.h"
#include "game/copies.h"
#include "game/play.h"
#include "gfx/window.h"
#include "ui/kit.h"
#include "update/orchestrator.h"
#include "util/files.h"
#include "util/tick.h"

namespace dkl {
namespace {

// Layout in design pixels; must match the painted background.
namespace lay {
// The drag strip covers the whole title band up to x 885, which includes the status pill (x 842 to
// 977) and the version text. DrawTop therefore submits it after them.
constexpr Rc kDrag{0, 0, 885, 66};
constexpr Rc kGear{891, 8, 917, 34};
constexpr Rc kMin{921, 8, 947, 34};
constexpr Rc kClose{951, 8, 977, 34};
constexpr Rc kStatusPill{842, 34, 977, 52};
// The dot sits 11 px inside the pill's left edge (842 + 11 = 853). y 43 is the pill's vertical
// centre, (34 + 52) / 2, so the status text drawn at the same y lines up with it.
constexpr float kDotX = 853, kDotY = 43;

// These are the row centres. DrawRail makes each row 34 px tall (cy ± 17), so row 0 spans y 89 to
// 123.
constexpr float kRailY[4] = {106, 142, 177, 212};
constexpr float kRailL = 14, kRailR = 124, kRailLabelX = 57;

constexpr float kServersHeadX = 553, kServersHeadY = 90;
// Both rows are 90 px tall with an 8 px gap between them (194 to 202).
constexpr Rc kServerRow[2] = {{538, 104, 986, 194}, {538, 202, 986, 292}};
constexpr float kServerTextX = 690;
// These are the centres of the 24 px gear squares. x 962 is 24 px in from the rows' right edge
// 986, and each y is 20 px below its row's top.
constexpr float kServerGear[2][2] = {{962, 124}, {962, 222}};

constexpr Rc kHero{760, 302, 986, 532};
// The hero text column starts 12 px right of the portrait, at x 858.
constexpr Rc kPortrait{776, 336, 846, 406};
constexpr float kHeroRowY[5] = {419, 437, 455, 473, 491};

constexpr Rc kNewsPanel{140, 294, 526, 536};
constexpr float kNewsHeadY = 312;
// Three 66 px cards with 4 px gaps, each holding a picture slot on its left.
constexpr Rc kNewsCard[3] = {{148, 324, 518, 390}, {148, 394, 518, 460}, {148, 464, 518, 530}};
// Picture widths per card. The shared text column is computed from slot 0 only: tx = 148 + 6 + 147
// + 12 = 313, leaving tw = 518 − 24 − 313 = 181.
constexpr int kNewsSlotW[3] = {147, 140, 146};

constexpr Rc kPlay{716, 562, 982, 642};
// The play label is centred at x 839, 10 px left of the button's middle (849).
constexpr float kPlayLabelX = 839;
constexpr Rc kPause{654, 588, 682, 616};
// Title and detail text get the bar's span as their width: 640 − 70 = 570.
constexpr float kProgX = 70, kProgTitleY = 586, kProgDetailY = 605;
constexpr Rc kProgBar{70, 622, 640, 627};
}  // namespace lay

// Indices match DrawRail's click handling. Entries 0 and 1 switch pages; entries 2 and 3 open the
// support and site links.
const char* const kRailLabels[4] = {"Главная", "Настройки", "Поддержка", "Сайт игры"};

// Every shape goes into whichever window is current when the draw function runs.
ImDrawList* Dl() { return ImGui::GetWindowDrawList(); }

// A zone that reacts on the press (not the release), for the window drag.
bool PressZone(const char* id, const Rc& rc) {
    ImGui::SetCursorScreenPos(rc.Min());
    ImGui::InvisibleButton(id, ImVec2(rc.W(), rc.H()));
    return ImGui::IsItemActivated();
}

// The active tint is painted first and the white hover wash on top, so an active, hovered icon
// shows both.
void IconHover(const Rc& rc, bool hovered, bool active) {
    if (active) Dl()->AddRectFilled(rc.Min(), rc.Max(), Accent(40), 6);
    if (hovered) Dl()->AddRectFilled(rc.Min(), rc.Max(), Rgba(255, 255, 255, 26), 6);
}

// NoData is shown in the same red as NoneUp. Checking, and any value not listed, falls through to
// the muted grey.
ImU32 IndicatorColour(Indicator k) {
    switch (k) {
        case Indicator::AllUp: return kGreen;
        case Indicator::SomeDown: return kAmber;
        case Indicator::NoneUp:
        case Indicator::NoData: return kErrorRed;
        case Indicator::Checking: break;
    }
    return kMuted;
}

// A client started before this launcher ran may be using the copy. Asked at
// most once a second: the answer walks the process list.
bool ClientRunsFrom(int idx) {
    // These three statics form a single cache slot shared by all callers. A different idx always
    // re-queries. For the same idx, a call at tick 5600 after a query at 5000 reuses the answer,
    // and one at 6000 or later asks again.
    static int s_idx = -1;
    static uint32_t s_at = 0;
    static bool s_runs = false;
    if (idx != s_idx || TicksSince(s_at) >= 1000) {
        s_idx = idx;
        s_at = TickCount();
        s_runs = GameRunningIn(CopyDir(idx));
    }
    return s_runs;
}

Feed FeedCopy(bool* tried) {
    // The feed is copied under g_mu, so drawing works on a snapshot while g_feed may change
    // elsewhere. Callers that don't need the tried flag pass null.
    std::lock_guard lk(g_mu);
    if (tried) *tried = g_feedTried;
    return g_feed;
}

}  // namespace

// Links sent with the feed win. Each empty one is filled from the configuration, so every field
// ends up either feed-supplied or configured.
SiteLinks Links() {
    SiteLinks l;
    {
        std::lock_guard lk(g_mu);
        l = g_feed.links;
    }
    const Config& c = Cfg();
    if (l.site.empty()) l.site = c.siteUrl;
    // The news page lives on the site; the configured news URL belongs to
    // the auth service.
    if (l.news.empty()) l.news = c.siteUrl;
    if (l.cabinet.empty()) l.cabinet = c.cabinetUrl;
    if (l.registerUrl.empty()) l.registerUrl = c.registerUrl;
    if (l.forgot.empty()) l.forgot = c.forgotUrl;
    if (l.support.empty()) l.support = c.supportUrl;
    return l;
}

void DrawTop(int) {
    bool hov = false;
    // The gear toggles between settings and main. From NavGameSettings it goes to NavSettings,
    // because that page is not NavSettings.
    if (Zone("##gear", lay::kGear, &hov)) g_nav = g_nav == NavSettings ? NavMain : NavSettings;
    IconHover(lay::kGear, hov, g_nav == NavSettings);
    if (Zone("##min", lay::kMin, &hov)) WinMinimize();
    IconHover(lay::kMin, hov, false);
    if (Zone("##close", lay::kClose, &hov)) g_wantClose = true;
    // Close gets its own red hover fill instead of IconHover.
    if (hov) Dl()->AddRectFilled(lay::kClose.Min(), lay::kClose.Max(), Rgba(200, 50, 60, 140), 6);

    bool tried = false;
    Feed feed = FeedCopy(&tried);
    IndicatorText ind = ServerIndicator(tried, feed);
    StatusDot(lay::kDotX, lay::kDotY, IndicatorColour(ind.kind), Rgba(1, 19, 28));
    // The title starts at x 864 and may use 977 − 8 − 864 = 105 px before Ellipsize shortens it.
    const float tx = lay::kDotX + 11;
    Txt(Regular(12), tx, lay::kDotY, kRowText, ind.title, AlignLeft, lay::kStatusPill.r - 8 - tx);
    bool tipHov = false;
    // The zone is disabled, so it never clicks. It only reports hover for the tooltip.
    Zone("##srvstate", lay::kStatusPill, &tipHov, false);
    if (tipHov) Tip(ind.tip);
    // The version text is right-aligned to end 10 px left of the pill, at x 832.
    Txt(Regular(11), lay::kStatusPill.l - 10, lay::kDotY, kMuted, VersionText(), AlignRight);
    // Last, so every control of the strip takes the mouse before the drag.
    if (PressZone("##drag", lay::kDrag)) WinStartDrag();
}

void DrawRail(int) {
    const int current = g_nav == NavSettings ? 1 : 0;  // the game settings page counts as "Главная"
    for (int i = 0; i < 4; ++i) {
        const float cy = lay::kRailY[i];
        const Rc rc{lay::kRailL, cy - 17, lay::kRailR, cy + 17};
        // Sixteen bytes hold "##nav" plus the single-digit index with room to spare.
        char id[16];
        std::snprintf(id, sizeof id, "##nav%d", i);
        bool hov = false;
        const bool clicked = Zone(id, rc, &hov);
        if (i == current) {
            // The corner colours run upper-left, upper-right, bottom-right, bottom-left. The
            // strong alpha on both left corners makes a fade from left to right.
            Dl()->AddRectFilledMultiColor(rc.Min(), rc.Max(), Accent(60), Accent(6), Accent(6), Accent(60));
            Glow(rc);
            // A 3 px accent bar on the row's left edge, inset 7 px at top and bottom.
            Dl()->AddRectFilled({rc.l, rc.t + 7}, {rc.l + 3, rc.b - 7}, kAccent, 1.5f);
        } else if (hov) {
            Dl()->AddRectFilled(rc.Min(), rc.Max(), Accent(22), 7);
        }
        Txt(Regular(13), lay::kRailLabelX, cy, i == current || hov ? kLight : kRowText, kRailLabels[i]);
        // Clicks are handled after the row is drawn, so the new page shows from the next frame.
        // Links() takes the lock, so it is called only on a click.
        if (!clicked) continue;
        if (i == 0) g_nav = NavMain;
        if (i == 1) g_nav = NavSettings;
        if (i == 2) OpenUrl(Links().support);
        if (i == 3) OpenUrl(Links().site);
    }
}

void DrawServers(int phase) {
    Txt(Bold(13), lay::kServersHeadX, lay::kServersHeadY, kLight, "ВЫБОР СЕРВЕРА");
    // The test-server link appears only for admins in the Authed phase.
    if (g_isAdmin && phase == Authed &&
        Link("##testsrv", Regular(12), lay::kServerRow[0].r - 8, lay::kServersHeadY, "Тестовый сервер  ›",
             AlignRight, kLinkColour))
        StartPlayTest(false);

    // One snapshot serves both rows' status.
    Feed feed = FeedCopy(nullptr);
    for (int i = 0; i < 2; ++i) {
        const ServerInfo& s = ServerTable(i);
        const Rc& rc = lay::kServerRow[i];
        const bool selected = g_server == i;
        const float gx = lay::kServerGear[i][0], gy = lay::kServerGear[i][1];
        const Rc gear{gx - 12, gy - 12, gx + 12, gy + 12};

        // The gear comes first so that it, not the row under it, takes the mouse.
        char id[16];
        std::snprintf(id, sizeof id, "##srvcfg%d", i);
        bool gearHov = false;
        if (Zone(id, gear, &gearHov)) {
            g_nav = NavGameSettings;
            g_cfgIdx = i;
        }
        std::snprintf(id, sizeof id, "##srv%d", i);
        bool hov = false;
        // The selected row is disabled, so clicking it again neither reselects nor saves prefs.
        // The row index i indexes both ServerTable and Cfg().servers, and prefs store the
        // configured id.
        if (Zone(id, rc, &hov, !selected)) {
            g_server = i;
            UserPrefs().server = Cfg().servers[i].id;
            PrefsSave();
        }
        if (selected) {
            Glow(rc);
            Dl()->AddRectFilled({rc.l, rc.t + 14}, {rc.l + 3, rc.b - 14}, kAccent, 1.5f);
        } else if (hov) {
            Dl()->AddRectFilled(rc.Min(), rc.Max(), Accent(14), 10);
        }

        const float x = lay::kServerTextX;
        const Fnt nameFont = Bold(16);
        Txt(nameFont, x, rc.t + 20, selected ? kLight : kRowText, s.upper);
        const Fnt bf = Semibold(10);
        // The badge starts 10 px after the measured name. Its width is the badge text plus 14 px,
        // which gives 7 px padding on each side. It spans y +12 to +28, centred on the name's line
        // at +20.
        const float bl = x + TextWidth(nameFont, s.upper) + 10;
        const Rc badge{bl, rc.t + 12, bl + TextWidth(bf, s.badge) + 14, rc.t + 28};
        Dl()->AddRectFilled(badge.Min(), badge.Max(), Accent(selected ? 46 : 24), 8);
        Dl()->AddRect(badge.Min(), badge.Max(), Accent(selected ? 150 : 90), 8, 0, 1.0f);
        Txt(bf, badge.Cx(), badge.Cy(), selected ? kLight : kRowText, s.badge, AlignCenter);
        Txt(Regular(12), x, rc.t + 40, kSecondary, s.line1);
        Txt(Regular(12), x, rc.t + 55, kSecondary, s.line2);

        // The status is looked up by the configured server id. NoData gets grey "Нет данных"; any
        // other result is shown as online green or unavailable red.
        const RowStatus st = ServerRowStatus(feed, Cfg().servers[i].id);
        const float sy = rc.t + 79;
        if (st == RowStatus::NoData) {
            StatusDot(x + 6, sy, kMuted, Rgba(1, 19, 28));
            Txt(Regular(12), x + 17, sy, kMuted, "Нет данных");
        } else {
            const bool on = st == RowStatus::Online;
            StatusDot(x + 6, sy, on ? kGreen : kErrorRed, Rgba(1, 19, 28));
            Txt(Regular(12), x + 17, sy, on ? kGreen : kErrorRed, on ? "Онлайн" : "Недоступен");
        }

        // The gear highlight and tooltip come after the row's text, so they paint on top of it.
        if (gearHov) {
            Dl()->AddRectFilled(gear.Min(), gear.Max(), Rgba(255, 255, 255, 30), 6);
            Tip("Настройки игры: разрешение, графика, звук");
        }
    }
}

void DrawHero(int phase) {
    const Rc& rc = lay::kHero;
    Txt(Bold(13), rc.l + 18, 321, kLight, "ВАШ ГЕРОЙ");

    Profile profile;
    {
        std::lock_guard lk(g_mu);
        profile = g_profile;
    }
    HeroInfo hero;
    // An empty message means the hero can be shown and hero has been filled. Otherwise the message
    // takes the name's place, and every row below shows a dash.
    const std::string msg =
        HeroMessage(IsSignedIn(phase), g_profileLoading, profile, Cfg().servers[g_server].id, &hero);
    const bool shown = msg.empty();
    // Name and server text run from x 858 to 972, a width of 114 px.
    const float nx = lay::kPortrait.r + 12, right = rc.r - 14;
    Txt(Semibold(13), nx, 358, shown ? kLight : kRowText, shown ? hero.hero : msg, AlignLeft, right - nx);
    Txt(Regular(11.5f), nx, 378, kSecondary, std::string("Сервер ") + ServerTable(g_server).name,
        AlignLeft, right - nx);

    const std::string dash = "—";
    // An empty clan reads "Без клана" and a negative rank reads "нет". Every value is a dash when
    // the hero isn't shown.
    const struct {
        const char* label;
        std::string value;
    } rows[5] = {
        {"Никнейм", shown ? hero.hero : dash},
        {"Уровень", shown ? std::to_string(hero.level) : dash},
        {"Клан", shown ? (hero.clan.empty() ? std::string("Без клана") : hero.clan) : dash},
        {"Время в игре", shown ? FormatPlayTime(hero.playSeconds) : dash},
        {"Рейтинг", shown ? (hero.rank < 0 ? std::string("нет") : std::to_string(hero.rank)) : dash},
    };
    for (int i = 0; i < 5; ++i) {
        const float y = lay::kHeroRowY[i];
        Txt(Regular(12), lay::kPortrait.l, y, kSecondary, rows[i].label);
        // Values are right-aligned at x 972 and ellipsized beyond 118 px.
        Txt(Semibold(12), right, y, shown ? kLight : kMuted, rows[i].value, AlignRight, 118);
    }

    if (Link("##heromore", Semibold(12.5f), rc.Cx(), 514, "Личный кабинет", AlignCenter, kLinkColour))
        OpenUrl(Links().cabinet);
}

void DrawNews(int) {
    const Rc& panel = lay::kNewsPanel;
    Txt(Bold(13), panel.l + 20, lay::kNewsHeadY, kLight, "ПОСЛЕДНИЕ НОВОСТИ");
    if (Link("##allnews", Regular(12), panel.r - 12, lay::kNewsHeadY, "Все новости", AlignRight, kLinkColour))
        OpenUrl(Links().news);

    bool tried = false;
    Feed feed = FeedCopy(&tried);
    for (int i = 0; i < 3; ++i) {
        const Rc& card = lay::kNewsCard[i];
        // Card 0's picture spans x 154 to 301 and is 56 px tall (card.t + 5 to card.t + 61).
        const Rc pic{card.l + 6, card.t + 5, card.l + 6 + float(lay::kNewsSlotW[i]), card.t + 61};
        // One text column for all cards, right of the widest picture.
        const float tx = card.l + 6 + float(lay::kNewsSlotW[0]) + 12, tw = card.r - 24 - tx;
        // Slots past the end of the feed keep their painted art. Only the first card carries text,
        // so with one news item, cards 1 and 2 stay bare. tried tells "no news" apart from "still
        // loading".
        if (i >= int(feed.news.size())) {
            // The painted default pictures stay; the first card says why.
            if (i == 0)
                Txt(Regular(12), tx, card.Cy(), kMuted, tried ? "Новостей пока нет" : "Загрузка новостей…",
                    AlignLeft, tw);
            continue;
        }
        const NewsItem& n = feed.news[size_t(i)];
        char id[16];
        std::snprintf(id, sizeof id, "##news%d", i);
        bool hov = false;
        if (Zone(id, card, &hov)) OpenUrl(n.url);
        // A picture is drawn only when the slot's loaded texture came from this item's image URL,
        // so a texture left from an earlier feed never shows on a different item.
        if (g_newsTex[i] && g_newsTexUrl[i] == n.image)
            Dl()->AddImageRounded(g_newsTex[i].id, pic.Min(), pic.Max(), {0, 0}, {1, 1}, IM_COL32_WHITE, 6);
        if (hov) Dl()->AddRect(card.Min(), card.Max(), Accent(130), 8, 0, 1.2f);
        Txt(Semibold(12.5f), tx, card.t + 15, hov ? kLight : kRowText, n.title, AlignLeft, tw);
        Para(Regular(11), tx, card.t + 32, tw, kSecondary, n.excerpt, 13, 2);
        if (!n.date.empty()) Txt(Regular(10.5f), tx, card.t + 57, kMuted, n.date, AlignLeft, tw);
    }
}

namespace {
// Zero leaves the measured speed in use. A positive value replaces it during downloads.
double g_demoSpeed = 0;
}  // namespace

void PinSpeedForDemo(double bytesPerSecond) {
    g_demoSpeed = bytesPerSecond;
}

void DrawBottom(int phase) {
    // Static, so the meter keeps its samples across frames.
    static SpeedMeter speed;
    // Read once, so the whole frame works from one set of values.
    const int idx = g_server;
    const bool updating = g_updating;
    const int updIdx = g_updIdx;

    CopyView cv;
    cv.serverName = ServerTable(idx).name;
    cv.noUpdates = NoUpdates();
    // The client executable is checked on disk only when updates are off.
    if (cv.noUpdates) cv.copyPresent = PathExists(JoinPath(CopyDir(idx), Widen(Cfg().clientExe)));
    // The launcher's own update status comes with the self-update watcher.
    cv.tried = g_copyTried[idx];
    cv.ok = g_copyOk[idx];
    cv.paused = g_copyPaused[idx];
    cv.updatingThis = updating && updIdx == idx;
    cv.updatingOther = updating && updIdx != idx;
    {
        std::lock_guard lk(g_mu);
        cv.prog = g_copyProg[idx];
    }
    // Speed counts as downloading only in progress phase 2 with a known total, for the selected
    // server's copy.
    const bool downloading = cv.updatingThis && cv.prog.phase == 2 && cv.prog.totalBytes > 0;
    double bps = speed.Update(TickCount(), cv.prog.doneBytes, cv.prog.totalBytes, downloading);
    double eta = speed.Eta();
    if (g_demoSpeed > 0 && downloading) {
        bps = g_demoSpeed;
        // doneBytes is clamped to the total so the remainder can't go negative. For example, a
        // total of 100 MB with 40 MB done at a pinned 10 MB/s gives 6 s.
        eta = double(cv.prog.totalBytes - std::min(cv.prog.doneBytes, cv.prog.totalBytes)) / bps;
    }
    const ProgressText pt = BottomProgress(cv, bps, eta);

    const float textW = lay::kProgBar.r - lay::kProgX;
    Txt(Semibold(14), lay::kProgX, lay::kProgTitleY, pt.error ? kErrorRed : kLight, pt.title, AlignLeft, textW);
    if (!pt.detail.empty())
        Txt(Regular(12), lay::kProgX, lay::kProgDetailY, kSecondary, pt.detail, AlignLeft, textW);
    // The fraction is capped at 1, so x1 = 70 + 570 × fraction; at 0.5 that is 355. The knob
    // appears only once the fill is over 6 px wide.
    if (pt.fraction > 0) {
        const Rc& b = lay::kProgBar;
        const float x1 = b.l + b.W() * std::min(pt.fraction, 1.0f);
        Dl()->AddRectFilled(b.Min(), {x1, b.b}, pt.error ? kErrorRed : Accent(230), 2.5f);
        if (x1 - b.l > 6) Dl()->AddCircleFilled({x1 - 2.5f, b.Cy()}, 3.5f, kLight, 12);
    }

    const PauseZone pause = PauseControl(cv);
    const Rc& pz = lay::kPause;
    if (pause != PauseZone::Hidden) {
        bool hov = false;
        // Pausing marks the copy paused and raises g_cancel so the running worker stops.
        if (Zone("##pause", pz, &hov)) {
            if (pause == PauseZone::Pause) {
                g_copyPaused[idx] = true;
                g_cancel = true;
            } else {
                // Does nothing until the paused worker has wound down.
                StartUpdate(idx, false);
            }
        }
        if (hov) {
            Dl()->AddCircleFilled({pz.Cx(), pz.Cy()}, 14, Rgba(255, 255, 255, 30), 24);
            Tip(PauseTip(pause));
        }
    }
    // The Resume and Hidden overlays are drawn whether or not the zone is hovered.
    if (pause == PauseZone::Resume) {
        // A play mark over the painted pause bars.
        Dl()->AddCircleFilled({pz.Cx(), pz.Cy()}, 9.5f, Rgba(2, 22, 30), 20);
        Dl()->AddTriangleFilled({pz.Cx() - 3.5f, pz.Cy() - 6}, {pz.Cx() - 3.5f, pz.Cy() + 6},
                                {pz.Cx() + 6, pz.Cy()}, kLight);
    } else if (pause == PauseZone::Hidden) {
        // The painted button is dimmed whenever it does nothing.
        Dl()->AddCircleFilled({pz.Cx(), pz.Cy()}, 14.5f, Rgba(2, 16, 22, 150), 24);
    }

    PlayView pv;
    pv.phase = phase;
    pv.serverName = cv.serverName;
    pv.playPendingThis = g_playPending == idx;
    pv.testPending = g_testPending;
    pv.updatingThis = cv.updatingThis;
    pv.updating = updating;
    pv.verified = cv.ok;
    pv.playable = ServerPlayable(Cfg().playable, Cfg().servers[idx].id);
    {
        std::lock_guard lk(g_mu);
        pv.eulaRequired = g_eula.present && !g_eula.accepted;
    }
    // These are computed only when signed in. ClientRunsFrom is the last operand of the ||, so the
    // process-list walk runs only when neither earlier condition holds.
    if (IsSignedIn(phase)) pv.inGameHere = RunningFor(AccountCopy(), idx);
    if (IsSignedIn(phase) && !pv.verified)
        pv.startsWithoutCheck = (cv.noUpdates && cv.copyPresent) || g_shot || ClientRunsFrom(idx);
    const PlayBlock block = PlayBlocker(pv);
    const bool usable = block == PlayBlock::None;

    const Rc& rc = lay::kPlay;
    bool hov = false;
    bool clicked = Zone("##play", rc, &hov, usable);
    // A disabled zone never reports a click, so a left press on a blocked, hovered button is
    // counted here. That lets the block reasons below act on it.
    if (!usable && hov && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) clicked = true;
    ButtonFx(rc, 8, hov, usable);
    Txt(Bold(20), lay::kPlayLabelX, rc.Cy(), kButtonLabel, PlayLabel(pv), AlignCenter);
    if (hov && !usable) {
        const std::string tip = PlayTip(block, pv.serverName);
        if (!tip.empty()) Tip(tip);
    }
    if (!clicked) return;
    // A sign-in block posts a status line and returns to the main page.
    if (block == PlayBlock::NotSignedIn) {
        SetStatus("Войдите в аккаунт, чтобы играть");
        g_nav = NavMain;
    }
    // Play starts only when nothing blocks it and CanLaunchMore allows another client for this
    // copy.
    if (block == PlayBlock::None && CanLaunchMore(idx, CopyServer(idx))) RequestPlay();
    // An unverified copy starts a check-and-update, unless an update is already running or g_shot
    // is set.
    if (block == PlayBlock::NotVerified && !updating && !g_shot) StartUpdate(idx, false);
}

}  // namespace dkl
