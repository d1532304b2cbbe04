/*
 * Gathers the machine and network facts that go into a report. SystemInfo fills a JSON object from
 * the survey_platform queries, GpuInfo and GameRootFlags, leaving out keys whose query failed.
 * NetworkCheck probes the site, auth and update endpoints taken from Cfg(), derives the clock skew
 * from the site's Date header and pings the given hosts. Every probe writes a JSON entry and also
 * appends a readable line to the caller's text, so both stay in step.
 */
#include "report/survey.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwctype>

#include "config/config.h"
#include "net/http.h"
#include "report/report_platform.h"
#include "report/survey_platform.h"
#include "util/files.h"
#include "util/tick.h"

namespace dkl {
namespace {

using nlohmann::json;

// Each endpoint GET may wait up to 12 s.
constexpr int kEndpointTimeoutMs = 12000;

// One GET; the object for "network" and the line for "network.txt".
json CheckEndpoint(const char* label, const std::string& url, std::string& text,
                   HttpRawResult* reply = nullptr) {
    // The duration is measured with TickCount around the request, so a timed-out request reports
    // roughly the whole timeout.
    const uint32_t start = TickCount();
    HttpRawResult r = HttpRequestRaw("GET", url, kEndpointTimeoutMs);
    const uint32_t ms = TicksSince(start);
    json o = {{"url", url}, {"status", r.status}, {"ms", ms}};
    if (!r.error.empty()) o["error"] = r.error;
    // The text line reads "label: url → status, N мс". A status of 0 becomes the no-answer text,
    // and any transport error is appended in parentheses.
    text += std::string(label) + ": " + url + " → " +
            (r.status ? std::to_string(r.status) : std::string("нет ответа")) + ", " +
            std::to_string(ms) + " мс" + (r.error.empty() ? std::string() : " (" + r.error + ")") +
            "\n";
    // The reply is moved out only after its fields have been copied into the JSON and the text
    // line.
    if (reply) *reply = std::move(r);
    return o;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The calendar is shifted so that years start in March, putting February's leap day at the end
    // of the year. Tracing 1970-01-01 gives y = 1969, era 4, yoe 369, doy 306 and doe 135080. Then
    // 4 × 146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// Case and separator are normalised first, so "D:/Games/OneDrive" and "d:\games\onedrive" both set
// onedrive. "\program files" also matches "\program files (x86)".
json GameRootFlags(const std::wstring& dir, bool networkDrive) {
    std::wstring low = dir;
    for (wchar_t& c : low) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        if (c == L'/') c = L'\\';
    }
    const std::string utf8 = Narrow(dir);
    bool nonAscii = false;
    // Non-ASCII is judged on the UTF-8 bytes: any byte at or above 0x80 sets the flag.
    for (unsigned char c : utf8) nonAscii = nonAscii || c >= 0x80;
    auto has = [&](const wchar_t* s) { return low.find(s) != std::wstring::npos; };
    return {{"program_files", has(L"\\program files")},
            {"onedrive", has(L"onedrive")},
            {"desktop_or_downloads", has(L"\\desktop") || has(L"\\downloads")},
            {"non_ascii_path", nonAscii},
            {"network_drive", networkDrive}};
}

bool ParseDateHeader(const std::string& headers, int64_t& unixSeconds) {
    size_t at = headers.find("Date:");
    // Only these two exact spellings are looked for.
    if (at == std::string::npos) at = headers.find("date:");
    if (at == std::string::npos) return false;
    char wday[4] = {}, mon[4] = {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The text after "Date:" is expected in the form "Wdy, DD Mon YYYY hh:mm:ss". All seven fields
    // must convert. The zone name after the seconds is not read, and the time is taken as UTC.
    if (std::sscanf(headers.c_str() + at + 5, " %3s, %d %3s %d %d:%d:%d", wday, &day, mon, &year,
                    &hour, &minute, &second) != 7)
        return false;
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(mon, kMonths[i]) == 0) month = i + 1;
    // Seconds may reach 60 to allow a leap second. The year is not checked.
    if (month == 0 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60)
        return false;
    // Whole days times 86400, plus the time of day. For example, 01:02:03 adds 3723 seconds.
    unixSeconds = DaysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 +
                  minute * 60 + second;
    return true;
}

json SystemInfo(const std::wstring& launcherDir, std::string& gpuText) {
    namespace sp = survey_platform;
    json o = json::object();
    o["os"] = sp::OsText();
    if (std::string cpu = sp::CpuName(); !cpu.empty()) o["cpu"] = cpu;
    o["cpu_threads"] = sp::CpuThreads();
    uint64_t total = 0, avail = 0;
    if (sp::Memory(total, avail))
        o["ram"] = HumanBytes(total) + " (свободно " + HumanBytes(avail) + ")";
    // The first adapter's summary goes both into gpuText for the caller and into the "gpu" key.
    o["gpus"] = GpuInfo(gpuText);
    o["gpu"] = gpuText;
    uint64_t freeBytes = 0, volume = 0;
    if (sp::DiskSpace(launcherDir, freeBytes, volume))
        o["disk_free"] = HumanBytes(freeBytes) + " из " + HumanBytes(volume);
    if (std::string loc = sp::LocaleName(); !loc.empty()) o["locale"] = loc;
    o["utc_offset_min"] = sp::UtcOffsetMinutes();
    // Integer division truncates, so 5,400,000 ms of uptime is reported as 1 hour.
    o["uptime_h"] = sp::UptimeMs() / 3600000;
    o["admin"] = sp::IsAdmin();
    o["game_root_flags"] = GameRootFlags(launcherDir, sp::IsNetworkDrive(launcherDir));
    o["antivirus"] = sp::Antivirus();
    o["compat_layers"] = sp::CompatLayers();
    if (std::string proxy; sp::SystemProxy(proxy)) o["system_proxy"] = proxy;
    return o;
}

json NetworkCheck(const std::vector<std::string>& hosts, std::string& text) {
    const Config& cfg = Cfg();
    json o = json::object();
    if (!cfg.siteUrl.empty()) {
        HttpRawResult reply;
        // Only the site check keeps the raw reply, because its headers are needed for the clock
        // comparison.
        o["сайт"] = CheckEndpoint("сайт", cfg.siteUrl, text, &reply);
        int64_t server = 0;
        if (reply.status != 0 && ParseDateHeader(reply.headers, server)) {
            // A positive skew means the local clock is ahead of the server. For example, local
            // 1000 and server 990 give 10.
            const int64_t skew = static_cast<int64_t>(std::time(nullptr)) - server;
            o["clock_skew_s"] = skew;
            text += "разница часов с сервером: " + std::to_string(skew) + " с\n";
        }
    }
    if (!cfg.authBase.empty())
        o["авторизатор"] = CheckEndpoint("авторизатор", cfg.authBase + "/", text);
    if (!cfg.updateBase.empty())
        o["обновления"] =
            CheckEndpoint("обновления", cfg.updateBase + "/channels/vornik/manifest.dkm", text);

    json ping = json::object();
    for (const std::string& host : hosts) {
        // Empty names and repeats are skipped, so each host is pinged once. Its map value is
        // PingHost's result, including the negative codes.
        if (host.empty() || ping.contains(host)) continue;
        const int rtt = PingHost(host);
        ping[host] = rtt;
        text += "ping " + host + ": " +
                (rtt >= 0 ? std::to_string(rtt) + " мс" : std::string("нет ответа")) + "\n";
    }
    o["ping"] = std::move(ping);
    // Only whether a SOCKS proxy is configured is recorded, never its address.
    o["socks"] = cfg.socksProxy.empty() ? "нет" : "задан";
    return o;
}

}  // namespace dkl
