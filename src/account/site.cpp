/*
 * Fetches the game site's feed, profile and licence agreement as JSON and reads them leniently: a
 * document counts only when its "ok" member is the boolean true, members that are missing or of
 * the wrong type fall back to defaults, and a JSON error while reading discards everything read so
 * far. Display texts pass through CleanText and links through Https. FetchBytes and
 * DecodeImageCover fetch and decode news pictures, the decoding being left to DecodeCover.
 */
#include "account/site.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "account/picture.h"
#include "config/config.h"
#include "net/http.h"
#include "net/loopback.h"
#include "util/log.h"

namespace dkl {
namespace {

using json = nlohmann::json;
// Only these two keys of "servers" are read, in this order, so output order follows this array
// rather than the JSON; any other server key is ignored.
constexpr const char* kServerIds[] = {"vornik", "zerkal"};

// Only a JSON boolean counts: "ok": 1 or "ok": "true" give false, as does a document that is not
// an object.
bool OkMember(const json& r) {
    if (!r.is_object()) return false;
    auto it = r.find("ok");
    return it != r.end() && it->is_boolean() && it->get<bool>();
}

// def is returned both when the key is absent and when its value is not a boolean.
bool BoolMember(const json& o, const char* key, bool def) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() ? it->get<bool>() : def;
}

// Dropped blocks: U+2300-23FF, U+2B00-2BFF, U+2600-27BF, the variation selectors U+FE00-FE0F, the
// zero-width joiner U+200D, the combining keycap U+20E3, and every code point from U+1F000 upward.
bool Dropped(uint32_t cp) {
    return (cp >= 0x2300 && cp <= 0x23FF) || (cp >= 0x2B00 && cp <= 0x2BFF) || (cp >= 0x2600 && cp <= 0x27BF) ||
           (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0x200D || cp == 0x20E3 || cp >= 0x1F000;
}

}  // namespace

std::string Https(const std::string& url) {
    if (url.rfind("http://", 0) == 0) return "https://" + url.substr(7);
    return url;
}

// Decodes each UTF-8 sequence from its lead byte to a code point, but only to decide whether to
// drop it; kept sequences are copied as raw bytes.
std::string CleanText(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        size_t len = 1;
        uint32_t cp = c;
        if (c >= 0x80) {
            if ((c & 0xE0) == 0xC0) {
                len = 2;
                cp = c & 0x1F;
            } else if ((c & 0xF0) == 0xE0) {
                len = 3;
                cp = c & 0x0F;
            } else if ((c & 0xF8) == 0xF0) {
                len = 4;
                cp = c & 0x07;
            } else {
                // A continuation byte with no lead, or a byte of 0xF8 or above, is kept and counts
                // as one character.
                out.push_back(static_cast<char>(c));  // stray byte
                ++i;
                continue;
            }
            // A sequence cut off by the end of the input ends the output there; its partial bytes
            // are not copied.
            if (i + len > in.size()) break;  // incomplete tail
            // Continuation bytes are not checked for their 10xxxxxx form; only their low six bits
            // are taken.
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
        }
        // Every dropped range lies at U+2300 or above, which needs at least three bytes, so
        // shorter sequences skip the test.
        if (len >= 3 && Dropped(cp)) {
            i += len;
            continue;
        }
        // Skips a leading space and any space after another; since a dropped character leaves no
        // byte, "a 😀 b" becomes "a b".
        if (cp == ' ' && (out.empty() || out.back() == ' ')) {
            ++i;
            continue;
        }
        out.append(in.substr(i, len));
        i += len;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Waits at most 10 s for the feed.
Feed FetchFeed() {
    Feed f;
    HttpResult r = HttpRequest("GET", Cfg().feedUrl, "", "", 10000);
    // Any status outside 2xx is logged with the request's error text and gives an empty feed with
    // ok false.
    if (r.status < 200 || r.status > 299) {
        Log("feed: HTTP %d %s", r.status, EscapeForLog(r.error).c_str());
        return f;
    }
    // With its third argument false, parse returns a discarded value instead of throwing on bad
    // JSON.
    json doc = json::parse(r.body, nullptr, false);
    if (doc.is_discarded()) {
        Log("feed: не JSON");
        return f;
    }
    try {
        // A document without "ok": true is returned empty, and nothing is logged.
        if (!OkMember(doc)) return f;
        auto servers = doc.find("servers");
        if (servers != doc.end() && servers->is_object()) {
            for (const char* id : kServerIds) {
                auto e = servers->find(id);
                // A listed server absent from the document is left out rather than reported as
                // down.
                if (e == servers->end() || !e->is_object()) continue;
                ServerStatus s;
                s.id = id;
                s.title = JsonText(*e, "title", id);
                s.up = BoolMember(*e, "up", false);
                // online stays at -1 unless the member is an integer; a float or a string leaves
                // it untouched.
                auto on = e->find("online");
                if (on != e->end() && on->is_number_integer())
                    s.online = on->is_number_unsigned() ? static_cast<int32_t>(on->get<uint64_t>())
                                                        : static_cast<int32_t>(on->get<int64_t>());
                f.servers.push_back(std::move(s));
            }
        }
        auto news = doc.find("news");
        if (news != doc.end() && news->is_array()) {
            for (const auto& e : *news) {
                if (!e.is_object()) continue;
                NewsItem n;
                // Texts are cleaned, while url and image are only upgraded to https.
                n.title = CleanText(JsonText(e, "title", ""));
                n.date = CleanText(JsonText(e, "date", ""));
                n.excerpt = CleanText(JsonText(e, "excerpt", ""));
                n.url = Https(JsonText(e, "url", ""));
                n.image = Https(JsonText(e, "image", ""));
                f.news.push_back(std::move(n));
            }
        }
        auto links = doc.find("links");
        if (links != doc.end() && links->is_object()) {
            f.links.site = JsonText(*links, "site", "");
            f.links.cabinet = JsonText(*links, "cabinet", "");
            f.links.registerUrl = JsonText(*links, "register", "");
            f.links.forgot = JsonText(*links, "forgot", "");
            f.links.support = JsonText(*links, "support", "");
            f.links.news = JsonText(*links, "news", "");
            f.links.ratings = JsonText(*links, "ratings", "");
        }
        // Set once every section has been read, even when servers, news and links are all absent.
        f.ok = true;
    } catch (const json::exception&) {
        Log("feed: не JSON");
        // Returning a fresh Feed drops any servers or news already collected.
        return Feed();
    }
    return f;
}

Profile FetchProfile(const ProfileToken& token) {
    Profile p;
    // A token with no email, no signature or an exp of 0 or less never reaches the network.
    if (token.email.empty() || token.sig.empty() || token.exp <= 0) {
        p.error = "нет подписи профиля";
        return p;
    }
    std::string url = Cfg().profileUrl;
    // Uses '&' when profileUrl already carries a query.
    url += url.find('?') == std::string::npos ? "?" : "&";
    // The email is URL-encoded; exp and sig are appended as they are.
    url += "email=" + UrlEncode(token.email) + "&exp=" + std::to_string(token.exp) + "&sig=" + token.sig;
    HttpResult r = HttpRequest("GET", url, "", "", 12000);
    // The status is not checked: an error response whose body is JSON with a false "ok" still
    // supplies its "error" text, and any non-JSON body gives the generic error.
    json doc = json::parse(r.body, nullptr, false);
    if (doc.is_discarded()) {
        p.error = "профиль недоступен";
        return p;
    }
    try {
        if (!OkMember(doc)) {
            p.error = JsonText(doc, "error", "профиль недоступен");
            return p;
        }
        p.email = JsonText(doc, "email", "");
        auto servers = doc.find("servers");
        if (servers != doc.end() && servers->is_object()) {
            for (const char* id : kServerIds) {
                auto e = servers->find(id);
                if (e == servers->end() || !e->is_object()) continue;
                HeroInfo h;
                h.server = id;
                h.title = JsonText(*e, "title", id);
                h.hasHero = BoolMember(*e, "has_hero", false);
                h.hero = JsonText(*e, "hero", "");
                h.clan = JsonText(*e, "clan", "");
                h.lastLogin = JsonText(*e, "last_login", "");
                h.level = static_cast<int32_t>(JsonInt(*e, "level"));
                h.jets = JsonInt(*e, "jets");
                h.playSeconds = JsonInt(*e, "play_seconds");
                auto rank = e->find("rank");
                // rank stays -1 unless the member is an integer.
                if (rank != e->end() && rank->is_number_integer())
                    h.rank = static_cast<int32_t>(rank->is_number_unsigned() ? static_cast<int64_t>(rank->get<uint64_t>())
                                                                             : rank->get<int64_t>());
                p.heroes.push_back(std::move(h));
            }
        }
        p.ok = true;
    } catch (const json::exception&) {
        // Aggregate order is ok, error, email, heroes, so the partly read heroes are discarded.
        return Profile{false, "профиль недоступен", {}, {}};
    }
    return p;
}

EulaDoc FetchEula() {
    EulaDoc d;
    HttpResult r = HttpRequest("GET", Cfg().eulaUrl, "", "", 15000);
    // Status 0 carries the request's own error text; any other non-2xx status is reported by its
    // number.
    if (r.status == 0) {
        d.error = r.error;
        return d;
    }
    if (r.status < 200 || r.status > 299) {
        d.error = "сайт ответил HTTP " + std::to_string(r.status);
        return d;
    }
    json doc = json::parse(r.body, nullptr, false);
    if (doc.is_discarded()) {
        d.error = "некорректный ответ сайта";
        return d;
    }
    try {
        if (!OkMember(doc)) {
            d.error = "сайт не отдал текст соглашения";
            return d;
        }
        d.version = JsonText(doc, "version", "");
        d.date = JsonText(doc, "date", "");
        d.title = CleanText(JsonText(doc, "title", "Лицензионное соглашение"));
        d.subtitle = CleanText(JsonText(doc, "subtitle", ""));
        d.url = Https(JsonText(doc, "url", ""));
        auto intro = doc.find("intro");
        // Non-string entries of intro and of items are skipped, not reported as errors.
        if (intro != doc.end() && intro->is_array())
            for (const auto& p : *intro)
                if (p.is_string()) d.intro.push_back(CleanText(p.get<std::string>()));
        auto secs = doc.find("sections");
        if (secs != doc.end() && secs->is_array()) {
            for (const auto& s : *secs) {
                if (!s.is_object()) continue;
                EulaSection sec;
                sec.title = CleanText(JsonText(s, "title", ""));
                auto items = s.find("items");
                if (items != s.end() && items->is_array())
                    for (const auto& it : *items)
                        if (it.is_string()) sec.items.push_back(CleanText(it.get<std::string>()));
                d.sections.push_back(std::move(sec));
            }
        }
    } catch (const json::exception&) {
        EulaDoc bad;
        bad.error = "некорректный ответ сайта";
        return bad;
    }
    // A document needs a version and at least one section, though a section with no items still
    // counts.
    d.ok = !d.version.empty() && !d.sections.empty();
    if (!d.ok) d.error = "текст соглашения пуст";
    return d;
}

// An empty URL sends no request; failure and an empty body both return an empty string.
std::string FetchBytes(const std::string& url, int timeoutMs) {
    if (url.empty()) return {};
    HttpResult r = HttpRequest("GET", url, "", "", timeoutMs);
    if (r.status < 200 || r.status > 299) return {};
    return std::move(r.body);
}

bool DecodeImageCover(const std::string& bytes, int width, int height, std::vector<uint8_t>& out) {
    // Repeats DecodeCover's own argument checks, so a bad call fails without a log line and only
    // decode failures are logged.
    if (bytes.empty() || width < 1 || height < 1) return false;
    if (DecodeCover(bytes, width, height, out)) return true;
    Log("image: не удалось раскодировать картинку (%u байт)", static_cast<unsigned>(bytes.size()));
    return false;
}

}  // namespace dkl
