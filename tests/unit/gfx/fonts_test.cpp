// Font fallback order and glyph coverage. One scenario per process: the
// font folders are scanned once.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gfx/fonts.h"
#include "gfx/gfx.h"
#include "gfx/resources.h"
#include "support/test_support.h"

namespace dkl {
namespace {

bool FromFile(const ImFont* f, const char* name) {
    return f && f->ConfigData && std::strstr(f->ConfigData->Name, name) != nullptr;
}

TEST(Fonts, SemiboldFromTheUserFolderBoldAndRegularEmbedded) {
    test::TempDir home;
    // Only the semibold face is installed, in the per-user folder, with the
    // name's case changed.
    const std::string_view ttf = EmbeddedResource(kResFontRegular);
    test::WriteFile(home / L".fonts/SeguiSB.TTF", std::string(ttf));
    setenv("HOME", home.narrow().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    ASSERT_FALSE(FindSystemFont("seguisb.ttf").empty());
    if (!FindSystemFont("segoeui.ttf").empty() || !FindSystemFont("tahoma.ttf").empty() ||
        !FindSystemFont("arial.ttf").empty() || !FindSystemFont("segoeuib.ttf").empty() ||
        !FindSystemFont("tahomabd.ttf").empty())
        GTEST_SKIP() << "this system has its own copies of the preferred fonts";

    ASSERT_TRUE(GfxInitHeadless());
    const GfxFontSet& f = GfxFonts();
    ASSERT_TRUE(f.regular && f.semibold && f.bold);
    EXPECT_TRUE(FromFile(f.semibold, "SeguiSB.TTF")) << f.semibold->ConfigData->Name;
    EXPECT_NE(f.bold, f.semibold);
    EXPECT_NE(f.regular, f.bold);
    EXPECT_EQ(ImGui::GetIO().FontDefault, f.regular);
    EXPECT_FLOAT_EQ(f.regular->FontSize, 14.0f);

    // Every face carries the glyphs of the launcher's texts.
    const char* samples[] = {"Ж", "ё", "№", "—", "–", "…", "•", "«", "»", "‹", "›", "×", "·",
                             "→", "←", "“", "”", "©"};
    for (ImFont* font : {f.regular, f.semibold, f.bold}) {
        for (const char* s : samples) {
            unsigned int c = 0;
            ImTextCharFromUtf8(&c, s, nullptr);
            EXPECT_NE(font->FindGlyphNoFallback(ImWchar(c)), nullptr) << s;
        }
    }
    GfxShutdown();
}

}  // namespace
}  // namespace dkl
