// Game site content: feed, profile with hero cards, licence agreement text,
// raw bytes (news pictures) and the picture decoder. Blocking; worker
// threads only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/auth.h"

namespace dkl {

struct ServerStatus {
    std::string id;
    std::string title;
    bool up = false;
    int32_t online = -1;
};

struct NewsItem {
    std::string title;
    std::string date;
    std::string excerpt;
    std::string url;
    std::string image;
};

struct SiteLinks {
    std::string site, cabinet, registerUrl, forgot, support, news, ratings;
};

struct Feed {
    bool ok = false;
    std::vector<ServerStatus> servers;
    std::vector<NewsItem> news;
    SiteLinks links;
};

struct HeroInfo {
    std::string server;
    std::string title;
    bool hasHero = false;
    std::string hero;
    std::string clan;
    std::string lastLogin;
    int32_t level = 0;
    int64_t jets = 0;
    int64_t playSeconds = 0;
    int32_t rank = -1;
};

struct Profile {
    bool ok = false;
    std::string error;
    std::string email;
    std::vector<HeroInfo> heroes;
};

struct EulaSection {
    std::string title;
    std::vector<std::string> items;
};

struct EulaDoc {
    bool ok = false;
    std::string error;
    std::string version;
    std::string date;
    std::string title;
    std::string subtitle;
    std::string url;
    std::vector<std::string> intro;
    std::vector<EulaSection> sections;
};

Feed FetchFeed();
Profile FetchProfile(const ProfileToken& token);
EulaDoc FetchEula();
std::string FetchBytes(const std::string& url, int timeoutMs);
// Scales the picture to cover width x height and crops the centre; out gets
// width*height*4 bytes of BGRA, rows top to bottom.
bool DecodeImageCover(const std::string& bytes, int width, int height, std::vector<uint8_t>& out);

// Drops pictographs and emoji, collapses runs of spaces, trims them.
std::string CleanText(std::string_view text);
// "http://…" becomes "https://…"; everything else is unchanged.
std::string Https(const std::string& url);

}  // namespace dkl
