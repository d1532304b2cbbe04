// The document of a channel manifest, read without its signature line. The
// launcher reaches it only through FastParseManifest once the signature
// holds; the fuzz targets call it directly.
#pragma once

#include <string>
#include <string_view>

#include "update/manifest.h"

namespace dkl {

bool FastParseManifestBody(std::string_view body, const std::string& channel,
                           FastManifest& manifest, std::string& error);

}  // namespace dkl
