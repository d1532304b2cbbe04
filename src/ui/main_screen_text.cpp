// Text and availability choices of the main screen, kept free of drawing.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/state.h"
#include "ui/main_screen.h"
#include "util/files.h"
#include "util/version.h"

namespace dkl {
namespace {

// The order must match ServerTable's indices. Entries 0 and 1 are the game servers that
// FeedServerName maps from "vornik" and "zerkal". Entry 2 is the test server, whose badge and
// description lines are empty.
const ServerInfo kServers[3] = {
    {"Ворник", "ВОРНИК", "РЕКОМЕНДУЕМ", "Стабильный сервер для тех,", "кто только начинает свой путь."},
    {"Зеркаль", "ЗЕРКАЛЬ", "КЛАССИКА", "Легендарный сервер", "для опытных пилотов."},
    {"Тестовый", "ТЕСТОВЫЙ", "", "", ""},
};

// Formats with two long long arguments into a 64-byte buffer, so output longer than 63 bytes is
// cut off. Callers whose format uses one value pass 0 as the second; snprintf ignores extra
// arguments.
std::string Printf(const char* fmt, long long a, long long b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// Returns 0 when the total is 0, so no bar is drawn before the total is known. Otherwise the ratio
// is capped at 1: 3 of 4 gives 0.75, and 5 of 4 gives 1.
float Fraction(uint64_t done, uint64_t total) {
    if (total == 0) return 0;
    return std::min(1.0f, float(double(done) / double(total)));
}

// Display name of a feed entry: ours for the known ids, else the site's.
std::string FeedServerName(const ServerStatus& s) {
    // The id stands in when the site sends no title, so any entry with a non-empty id gets a
    // non-empty name.
    if (s.id == "vornik") return kServers[0].name;
    if (s.id == "zerkal") return kServers[1].name;
    return s.title.empty() ? s.id : s.title;
}

}  // namespace

// Clamps the index, so -1 reads entry 0 and 7 reads the test server. The result refers to static
// storage.
const ServerInfo& ServerTable(int index) { return kServers[std::clamp(index, 0, 2)]; }

IndicatorText ServerIndicator(bool feedTried, const Feed& feed) {
    // The checks run in order: no finished fetch yet, then a failed or empty feed, then the up and
    // down counts.
    if (!feedTried) return {Indicator::Checking, "Проверка…", "Проверяем состояние серверов"};
    if (!feed.ok || feed.servers.empty())
        return {Indicator::NoData, "Нет связи",
                "Сайт игры не ответил — онлайн и новости не обновляются"};
    const ServerStatus* down = nullptr;
    size_t up = 0;
    // Only the first down server is remembered. With A up, B down and C down, the result is
    // SomeDown, naming B.
    for (const auto& s : feed.servers) {
        if (s.up)
            ++up;
        else if (!down)
            down = &s;
    }
    if (!down) return {Indicator::AllUp, "Серверы в сети", "Все игровые серверы работают"};
    if (up == 0) return {Indicator::NoneUp, "Нет серверов", "Игровые серверы сейчас недоступны"};
    std::string name = FeedServerName(*down);
    return {Indicator::SomeDown, "Сбой: " + name, "Сервер «" + name + "» сейчас недоступен"};
}

std::string VersionText() { return std::string(AppVersion()) + " · сб. " + std::to_string(AppBuild()); }

RowStatus ServerRowStatus(const Feed& feed, std::string_view id) {
    // The first entry with a matching id decides. A failed feed with an empty list reports NoData
    // for every id.
    for (const auto& s : feed.servers)
        if (s.id == id) return s.up ? RowStatus::Online : RowStatus::Offline;
    return RowStatus::NoData;
}

std::string HeroMessage(bool signedIn, bool loading, const Profile& profile,
                        std::string_view serverId, HeroInfo* hero) {
    // Only the first profile entry for serverId counts. If that entry has no hero, the loop stops
    // and the result is "Нет героя", the same as having no entry at all. hero may be null and is
    // written only when a hero is found.
    if (!signedIn) return "Не в игре";
    // A refresh keeps showing the hero it already has.
    if (loading && !profile.ok) return "Загрузка…";
    if (!profile.ok) return "Нет данных";
    for (const auto& h : profile.heroes) {
        if (h.server != serverId) continue;
        if (!h.hasHero) break;
        if (hero) *hero = h;
        return {};
    }
    return "Нет героя";
}

std::string FormatPlayTime(int64_t s) {
    // Worked values: 59 s gives "1 мин" because of the minimum of 1; 3725 s gives "1 ч 2 мин";
    // 90000 s gives "1 д 1 ч".
    if (s <= 0) return "—";
    if (s < 3600) return Printf("%lld мин", std::max<long long>(1, s / 60), 0);
    if (s < 86400) return Printf("%lld ч %lld мин", s / 3600, (s % 3600) / 60);
    return Printf("%lld д %lld ч", s / 86400, (s % 86400) / 3600);
}

std::string FormatSpeed(double bps) {
    char buf[48];
    // Below 1 MiB/s the value is shown in whole KiB/s, so 1048575 B/s shows as "1024 КБ/с". From 1
    // MiB/s up it is shown in tenths of MiB/s.
    if (bps < 1048576.0)
        std::snprintf(buf, sizeof buf, "%.0f КБ/с", bps / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f МБ/с", bps / 1048576.0);
    return buf;
}

std::string FormatEta(double s) {
    if (s < 0) return {};
    if (s < 5) return "осталось несколько секунд";
    // Rounds up to a multiple of 5: 12.3 s gives ceil(2.46)=3, shown as "осталось 15 с"; 54 s
    // gives 55 s.
    if (s < 55) return Printf("осталось %lld с", (long long)std::ceil(s / 5) * 5, 0);
    // From 55 s on, time rounds up to whole minutes: 55 s gives 1 min and 4800 s gives 80, shown
    // as "1 ч 20 мин". 1440 minutes or more shows as more than a day.
    const long long m = (long long)std::ceil(s / 60);
    if (m < 60) return Printf("осталось %lld мин", m, 0);
    if (m < 24 * 60) return Printf("осталось %lld ч %lld мин", m / 60, m % 60);
    return "осталось больше суток";
}

double SpeedMeter::Update(uint32_t tick, uint64_t doneBytes, uint64_t totalBytes,
                          bool downloading) {
    // When no download runs, the meter resets fully, so the next download starts a fresh baseline
    // and ETA.
    if (!downloading) {
        started_ = false;
        speed_ = 0;
        samples_ = 0;
        eta_ = -1;
        return 0;
    }
    // The first call of a download only records the baseline and returns the previous speed, which
    // is 0 after a reset.
    if (!started_) {
        started_ = true;
        lastTick_ = tick;
        lastBytes_ = doneBytes;
        return speed_;
    }
    // Unsigned subtraction keeps dt right when the 32-bit tick wraps around. Calls less than 1000
    // ms apart return the cached speed and take no sample.
    uint32_t dt = tick - lastTick_;
    if (dt < 1000) return speed_;
    // A retried blob rolls the byte count back: that second counts as 0.
    double sample = doneBytes >= lastBytes_ ? double(doneBytes - lastBytes_) * 1000.0 / dt : 0.0;
    // The new sample is averaged with the old speed: 2 MB/s before and 4 MB/s measured gives 3. A
    // zero speed takes the sample as it is.
    speed_ = speed_ > 0 ? (speed_ + sample) / 2 : sample;
    lastTick_ = tick;
    lastBytes_ = doneBytes;
    ++samples_;
    const double remaining = totalBytes > doneBytes ? double(totalBytes - doneBytes) : 0.0;
    // A known total with nothing left gives 0. An unknown total, fewer than two samples or no
    // speed gives -1, which hides the ETA.
    if (totalBytes > 0 && remaining == 0) {
        eta_ = 0;
    } else if (totalBytes == 0 || samples_ < 2 || speed_ <= 0) {
        eta_ = -1;
    } else {
        // Half the estimate carried on (counted down), half the new one: the
        // shown time neither jumps with each second's speed nor lags far.
        const double fresh = remaining / speed_;
        // Worked example: an old ETA of 100 s, dt of 1 s and a fresh 80 s give (99+80)/2 = 89.5 s.
        eta_ = eta_ < 0 ? fresh : (std::max(0.0, eta_ - dt / 1000.0) + fresh) / 2;
    }
    return speed_;
}

ProgressText BottomProgress(const CopyView& c, double bps, double eta) {
    ProgressText t;
    const UpProgress& p = c.prog;
    auto ofTotal = [](uint64_t done, uint64_t total) {
        return HumanBytes(done) + " из " + HumanBytes(total);
    };
    // The first matching case decides: updates off with the copy present, then paused, updating
    // this copy, verified, not yet tried, and finally the error.
    if (c.noUpdates && c.copyPresent) {
        t.title = c.serverName + ": обновления выключены";
        t.detail = c.selfUpdateStatus.empty()
                       ? "Админ: вход без проверки файлов (Настройки → Файлы игры)"
                       : c.selfUpdateStatus;
        return t;
    }
    // Paused first: the worker may still be winding down after the pause.
    // A sync that finished before it saw the pause leaves the copy verified.
    if (c.paused && !c.ok) {
        t.title = "Обновление на паузе";
        t.detail = "Обновление: " + ofTotal(p.doneBytes, p.totalBytes);
        t.fraction = Fraction(p.doneBytes, p.totalBytes);
        return t;
    }
    if (c.updatingThis) {
        // Bytes are shown only when the progress phase is 2 and a byte total is known. Every other
        // state of a running update shows the file check, by file count when known.
        if (p.phase == 2 && p.totalBytes > 0) {
            t.title = "Обновление: " + ofTotal(p.doneBytes, p.totalBytes);
            if (bps > 0) t.detail = FormatSpeed(bps);
            // The ETA is added only after a speed, so it never appears alone.
            if (bps > 0 && eta >= 0) t.detail += " · " + FormatEta(eta);
            t.fraction = Fraction(p.doneBytes, p.totalBytes);
        } else {
            t.title = "Проверка файлов игры…";
            if (p.totalFiles > 0) {
                t.detail = std::to_string(p.doneFiles) + " из " + std::to_string(p.totalFiles) + " файлов";
                t.fraction = Fraction(p.doneFiles, p.totalFiles);
            } else {
                t.detail = "Сверяем с сервером";
            }
        }
        return t;
    }
    if (c.ok) {
        t.title = c.serverName.empty() ? "Клиент обновлён" : c.serverName + ": клиент обновлён";
        t.detail = "Файлы игры совпадают с сервером";
        t.fraction = 1;
        return t;
    }
    if (!c.tried) {
        // No check has started for this copy in this run. It is either waiting for another copy's
        // update or about to start.
        t.title = c.updatingOther ? "Ожидает — обновляется другая копия" : "Скоро начнётся проверка файлов";
        return t;
    }
    // The remaining state: tried, not verified, not paused and not updating. The worker's text is
    // used when it has one.
    t.title = "Ошибка обновления";
    t.detail = p.text.empty() ? "Проверьте подключение и повторите" : p.text;
    t.error = true;
    return t;
}

PauseZone PauseControl(const CopyView& c) {
    // Uses the same paused-and-not-verified rule as BottomProgress, so the resume button and the
    // paused title always appear together.
    if (c.paused && !c.ok) return PauseZone::Resume;
    if (c.updatingThis) return PauseZone::Pause;
    return PauseZone::Hidden;
}

std::string PauseTip(PauseZone zone) {
    switch (zone) {
        case PauseZone::Pause: return "Поставить на паузу";
        case PauseZone::Resume: return "Продолжить обновление";
        case PauseZone::Hidden: break;
    }
    return {};
}

std::string PlayLabel(const PlayView& v) {
    if (v.phase == Launching) return "Запуск…";
    if (v.playPendingThis || v.testPending) return "Проверка…";
    if (v.inGameHere) return "В игре";
    return "Играть";
}

PlayBlock PlayBlocker(const PlayView& v) {
    // The rules are checked in order, and the first match wins.
    if (!IsSignedIn(v.phase)) return PlayBlock::NotSignedIn;
    // A play flow is already starting a client: a second press would start
    // another one for the same account.
    if (v.phase == Launching) return PlayBlock::Launching;
    if (v.eulaRequired) return PlayBlock::Eula;
    if (!v.playable) return PlayBlock::NotPlayable;
    if (v.inGameHere) return PlayBlock::InGame;
    // These two still block a start without a check. Only the later verification rules are skipped
    // by startsWithoutCheck.
    if (v.updatingThis || v.playPendingThis) return PlayBlock::Updating;
    if (v.startsWithoutCheck) return PlayBlock::None;
    if (v.updating && !v.verified) return PlayBlock::Updating;
    if (!v.verified) return PlayBlock::NotVerified;
    return PlayBlock::None;
}

std::string PlayTip(PlayBlock block, const std::string& serverName) {
    // Launching and None have no tip and return an empty string.
    switch (block) {
        case PlayBlock::NotSignedIn: return "Сначала войдите в аккаунт";
        case PlayBlock::Eula: return "Примите лицензионное соглашение";
        case PlayBlock::NotPlayable: return "Сервер «" + serverName + "» в этой сборке недоступен";
        case PlayBlock::InGame:
            return "Этот аккаунт уже в игре. Чтобы играть параллельно, переключитесь на другой аккаунт";
        case PlayBlock::Updating: return "Дождитесь окончания обновления";
        case PlayBlock::NotVerified: return "Файлы игры не проверены — обновите клиент";
        case PlayBlock::Launching:
        case PlayBlock::None: break;
    }
    return {};
}

bool ServerPlayable(std::string_view list, std::string_view id) {
    // Spaces are removed first, so " vornik , zerkal " matches the same ids as "vornik,zerkal".
    std::string ids;
    for (char ch : list)
        if (ch != ' ') ids += ch;
    if (ids.empty()) return true;
    size_t start = 0;
    // Each comma-separated segment is compared to id. Using <= also checks the segment after a
    // trailing comma, which is empty.
    while (start <= ids.size()) {
        size_t comma = ids.find(',', start);
        if (comma == std::string::npos) comma = ids.size();
        if (std::string_view(ids).substr(start, comma - start) == id) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace dkl
