// The launcher's fonts: where they are looked up and how they are added to
// the UI library's font atlas.
#pragma once

#include <string>

#include "gfx/gfx.h"

struct ImFontAtlas;

namespace dkl {

// Full path of an installed font file with this name (case-insensitive),
// empty when none is installed. Platform layer.
std::wstring FindSystemFont(const std::string& fileName);

// Unicode ranges of every text the launcher draws (zero-terminated pairs).
const unsigned short* LauncherGlyphRanges();

// Adds the regular, semibold and bold faces to the atlas in their fallback
// order, rasterised at pixelSize. Never leaves a face empty.
void AddLauncherFonts(ImFontAtlas* atlas, float pixelSize, GfxFontSet& out);
// Sets a new rasterising size; the next texture request builds the glyphs
// again. ImFont pointers stay valid.
void RebuildFonts(ImFontAtlas* atlas, float pixelSize);

}  // namespace dkl
