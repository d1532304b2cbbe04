/*
 * Talks to the site's report service in two independent exchanges. FetchReportInfo does a GET on
 * Cfg().reportUrl and lays the JSON reply over the built-in ReportInfo defaults through
 * ApplyReportInfo. SendReport has BuildReportZipImpl produce the archive and metadata, wraps them
 * in a multipart body (ReportBoundary, ReportBody) and POSTs it to the same URL. It then reads the
 * service's JSON answer, or has ReportRefusalText turn a refusal into player text. Both functions
 * report failure through their result values.
 */
#include "report/service.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "dkl/build_settings.h"
#include "net/http.h"
#include "report/report_platform.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tick.h"

namespace dkl {
namespace {

using nlohmann::json;

// Milliseconds handed to HttpRequest: 10 s for the settings GET, 180 s for the upload, whose body
// carries the whole archive.
constexpr int kInfoTimeoutMs = 10000;
constexpr int kSendTimeoutMs = 180000;

// Trailing slashes are stripped first, so a site URL ending in "/" or "//" still gets exactly one
// slash before "privacy".
std::string PolicyUrl() {
    std::string s = build::kSiteUrl;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s + "/privacy#p-reports";
}

// A status of 0, which ReportRefusalText treats as no answer at all, is not 2xx either.
bool Ok2xx(int status) {
    return status >= 200 && status <= 299;
}

// Writes one text field of the multipart body: the "--boundary" line, the two part headers, a
// blank line, the content and a closing CRLF. ReportBody writes the final "--boundary--" line.
void TextPart(std::string& out, const std::string& boundary, const char* name,
              const std::string& content) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"";
    out += name;
    out += "\"\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    out += content;
    out += "\r\n";
}

}  // namespace

ReportInfo::ReportInfo()
    : title("Помогите нам сделать игру лучше"),
      text(
          "Если лаунчер или игра закроются с ошибкой, не обновятся или не подключатся к серверу, "
          "лаунчер может сам отправить нам короткий отчёт. По нему разработчики увидят, что "
          "именно случилось, и исправят это, даже если вы не успели нам написать."),
      points({"Отчёт анонимный: в нём нет логина, пароля, почты и имени пользователя Windows.",
              "Внутри только техническое: журналы лаунчера и игры, версии файлов, сведения о "
              "системе и видеокарте.",
              "Ничего не отправится без вашего согласия. Передумать можно в любой момент в "
              "настройках."}),
      accept("Отправлять отчёты"),
      decline("Не сейчас"),
      manualText(
          "Лаунчер соберёт журналы игры и лаунчера, сведения о системе и проверит связь с "
          "серверами. Опишите, что случилось, так мы быстрее найдём причину."),
      policyUrl(PolicyUrl()) {}

// Parsing with allow_exceptions false yields a discarded value instead of throwing on malformed
// JSON. In that case info keeps its defaults and fetched stays false.
void ApplyReportInfo(ReportInfo& info, const std::string& body) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return;
    // Any well-formed JSON marks the reply as fetched, including a bare array or number, which
    // then changes nothing else.
    info.fetched = true;
    if (!j.is_object()) return;
    // A value of the wrong type ends the reading; what came before stays.
    try {
        // Each key is optional. A present key of the wrong type, such as "enabled": "yes", throws
        // type_error, and the catch below ends the reading at that key.
        if (j.contains("enabled")) info.enabled = j["enabled"].get<bool>();
        if (j.contains("policy_url")) info.policyUrl = j["policy_url"].get<std::string>();
        if (j.contains("consent") && j["consent"].is_object()) {
            const json& c = j["consent"];
            if (c.contains("version")) info.consentVersion = c["version"].get<int>();
            if (c.contains("title")) info.title = c["title"].get<std::string>();
            if (c.contains("text")) info.text = c["text"].get<std::string>();
            if (c.contains("accept")) info.accept = c["accept"].get<std::string>();
            if (c.contains("decline")) info.decline = c["decline"].get<std::string>();
            // A points array replaces the defaults entirely, even when it is empty. Non-string
            // entries are dropped, so ["a", 3, "b"] gives two points.
            if (c.contains("points") && c["points"].is_array()) {
                info.points.clear();
                for (const json& p : c["points"])
                    if (p.is_string()) info.points.push_back(p.get<std::string>());
            }
        }
        if (j.contains("manual") && j["manual"].is_object() && j["manual"].contains("text"))
            info.manualText = j["manual"]["text"].get<std::string>();
    } catch (const json::exception&) {
    }
}

ReportInfo FetchReportInfo() {
    ReportInfo info;
    const std::string url = Cfg().reportUrl;
    // With no URL configured, the service counts as switched off. fetched stays false and no
    // request is made.
    if (url.empty()) {
        info.enabled = false;
        return info;
    }
    HttpResult r = HttpRequest("GET", url, "", "", kInfoTimeoutMs);
    // On a refusal or network failure, the defaults come back with enabled still true and fetched
    // false.
    if (!Ok2xx(r.status)) return info;
    ApplyReportInfo(info, r.body);
    return info;
}

// Each number is printed as eight lower-case hex digits. For example, tick 0x1234 and pid 42 give
// "----dkreport000012340000002a", 28 characters, well inside the 48-byte buffer.
std::string ReportBoundary(uint32_t tick, uint32_t pid) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "----dkreport%08lx%08lx", static_cast<unsigned long>(tick),
                  static_cast<unsigned long>(pid));
    return buf;
}

std::string ReportBody(const std::string& boundary, const std::string& meta,
                       const std::string& comment, const std::string& contact,
                       const std::string& zip) {
    std::string out;
    // The extra 1024 bytes cover the delimiter and header lines, so the archive is appended
    // without a reallocation.
    out.reserve(zip.size() + meta.size() + comment.size() + contact.size() + 1024);
    TextPart(out, boundary, "meta", meta);
    // Meta is always written, even when empty. Comment and contact appear only when the player
    // gave them.
    if (!comment.empty()) TextPart(out, boundary, "comment", comment);
    if (!contact.empty()) TextPart(out, boundary, "contact", contact);
    if (!zip.empty()) {
        out += "--" + boundary + "\r\n";
        out += "Content-Disposition: form-data; name=\"bundle\"; filename=\"report.zip\"\r\n";
        out += "Content-Type: application/zip\r\n\r\n";
        out += zip;
        out += "\r\n";
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

// The body is parsed without exceptions; a non-JSON or non-object body leaves code empty. For
// example, 429 with {"error":"rate_limited"} gives the rate-limit text, while 503 with an HTML
// page gives "сайт ответил 503".
std::string ReportRefusalText(int status, const std::string& body, const std::string& transport) {
    std::string code;
    json j = json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string())
        code = j["error"].get<std::string>();
    if (code == "rate_limited") return "слишком много отчётов подряд, попробуйте позже";
    if (code == "too_big") return "отчёт слишком большой";
    if (code == "disabled") return "приём отчётов временно выключен";
    // Status 0 means no HTTP answer arrived, so the transport error text, or a fixed no-connection
    // text, is used instead.
    if (status != 0) return "сайт ответил " + std::to_string(status);
    return transport.empty() ? std::string("нет связи с сайтом") : transport;
}

ReportSendResult SendReport(const ReportRequest& request, const ReportProgress& progress) {
    ReportSendResult res;
    const std::string url = Cfg().reportUrl;
    if (url.empty()) {
        res.error = "отправка отчётов отключена";
        return res;
    }
    std::string zip, meta;
    if (!BuildReportZipImpl(request, zip, meta, progress)) {
        res.error = "не удалось собрать архив";
        return res;
    }
    // The size text is computed now, because zip is emptied before the upload. The same text is
    // reused in the log line.
    const std::string size = HumanBytes(zip.size());
    if (progress) progress("отправляем отчёт (" + size + ")…");

    const std::string boundary = ReportBoundary(TickCount(), report_platform::ProcessId());
    std::string body = ReportBody(boundary, meta, request.comment, request.contact, zip);
    // The body already holds its own copy of the archive. Releasing zip's buffer here keeps only
    // one copy in memory during the POST.
    zip.clear();
    zip.shrink_to_fit();
    HttpResult r =
        HttpRequest("POST", url, body, "multipart/form-data; boundary=" + boundary, kSendTimeoutMs);

    if (Ok2xx(r.status)) {
        json j = json::parse(r.body, nullptr, false);
        if (j.is_object()) {
            // A field of the wrong type counts as an invalid answer.
            try {
                // value() throws type_error when "ok" or "code" is present with another type. A
                // missing "ok" counts as false.
                res.ok = j.value("ok", false);
                res.code = j.value("code", std::string());
            } catch (const json::exception&) {
                res.ok = false;
                res.code.clear();
            }
        }
        if (res.ok) {
            Log("отчёт отправлен: %s (%s, %s)", EscapeForLog(res.code).c_str(),
                request.kind.c_str(), size.c_str());
            return res;
        }
        // Reached on a 2xx reply that is not a JSON object or whose "ok" is not true.
        res.error = "некорректный ответ сайта";
    } else {
        res.error = ReportRefusalText(r.status, r.body, r.error);
    }
    // The error text is passed through EscapeForLog before it goes into the log line, just as the
    // service-assigned code is on success.
    Log("отчёт: не отправлен — %s", EscapeForLog(res.error).c_str());
    return res;
}

}  // namespace dkl
