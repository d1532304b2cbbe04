// A texture handle as the graphics layer hands it out. Plain data, so the
// application state can hold textures without depending on the graphics.
#pragma once

namespace dkl {

// A texture with its size in pixels; all zero means "no texture".
struct Tex {
    void* id = nullptr;  // ImTextureID (the GL texture name)
    int w = 0;
    int h = 0;
    explicit operator bool() const { return id != nullptr; }
};

}  // namespace dkl
