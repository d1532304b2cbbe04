#include "gfx/fonts.h"

#include <imgui.h>

#include <string_view>

#include "gfx/resources.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

// Latin, Latin-1, Cyrillic, general punctuation (dashes, quotes, bullet,
// ellipsis, ‹ ›), the rouble and number signs, arrows, and a few shapes.
const ImWchar kRanges[] = {
    0x0020, 0x00FF,  // Basic Latin + Latin-1 (« » × · ©)
    0x0400, 0x052F,  // Cyrillic + supplement
    0x2010, 0x205E,  // general punctuation
    0x20AC, 0x20BD,  // euro .. rouble
    0x2116, 0x2122,  // № and ™
    0x2190, 0x21FF,  // arrows
    0x2212, 0x2212,  // minus
    0x25A0, 0x25CF,  // squares, triangles, circles
    0,
};

ImFont* FromFile(ImFontAtlas* atlas, const char* fileName, float px) {
    const std::wstring path = FindSystemFont(fileName);
    if (path.empty()) return nullptr;
    ImFontConfig cfg;
    cfg.OversampleH = 2;
    ImFont* f = atlas->AddFontFromFileTTF(Narrow(path).c_str(), px, &cfg, kRanges);
    if (f) Log("шрифт %s: %s", fileName, Narrow(path).c_str());
    return f;
}

ImFont* FromResource(ImFontAtlas* atlas, int id, float px) {
    const std::string_view data = EmbeddedResource(id);
    if (data.size() < 12) return nullptr;
    ImFontConfig cfg;
    cfg.OversampleH = 2;
    cfg.FontDataOwnedByAtlas = false;  // the executable keeps the bytes
    return atlas->AddFontFromMemoryTTF(const_cast<char*>(data.data()), int(data.size()), px, &cfg,
                                       kRanges);
}

}  // namespace

const unsigned short* LauncherGlyphRanges() { return kRanges; }

void AddLauncherFonts(ImFontAtlas* atlas, float px, GfxFontSet& out) {
    ImFont* regular = FromFile(atlas, "segoeui.ttf", px);
    if (!regular) regular = FromFile(atlas, "tahoma.ttf", px);
    if (!regular) regular = FromFile(atlas, "arial.ttf", px);
    if (!regular) regular = FromResource(atlas, kResFontRegular, px);
    if (!regular) {
        ImFontConfig cfg;
        cfg.SizePixels = px;
        regular = atlas->AddFontDefault(&cfg);
    }

    ImFont* semibold = FromFile(atlas, "seguisb.ttf", px);
    ImFont* bold = FromFile(atlas, "segoeuib.ttf", px);
    if (!bold) bold = FromFile(atlas, "tahomabd.ttf", px);
    if (bold) {
        if (!semibold) semibold = bold;
    } else {
        bold = FromResource(atlas, kResFontBold, px);
        if (!bold && semibold) bold = semibold;
        if (!semibold) semibold = bold;
        if (!semibold) semibold = bold = regular;
    }
    out.regular = regular;
    out.semibold = semibold;
    out.bold = bold;
    ImGui::GetIO().FontDefault = regular;
}

void RebuildFonts(ImFontAtlas* atlas, float px) {
    for (ImFontConfig& cfg : atlas->ConfigData) cfg.SizePixels = px;
    // The next texture request rasterises the glyphs again at the new size.
    atlas->ClearTexData();
}

}  // namespace dkl
