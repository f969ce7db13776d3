// Sidecar pairing: within each folder of a scan, finds the main file that a
// subtitle, lyrics or XMP file belongs to, so that the planner moves the
// sidecar wherever its main file goes. The files of one camera shot (RAW and
// JPEG, a live photo's clip, .THM and .AAE files) follow one of them too.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/domain.h"

namespace larkspur::engine {

// The follow map: sidecar file ID to main file ID. A sidecar with no
// matching main file, or with two or more, stays out. Never fails.
std::map<std::string, std::string> PairSidecars(
    const std::vector<domain::FileEntry>& files);

// Whether a main file's and a sidecar's names belong together, from their
// stems and soft stems.
bool stemsMatch(std::string_view mainStem, std::string_view sidecarStem,
                std::string_view mainSoft, std::string_view sidecarSoft);

// The stem without release and language tags, lower-cased, its fields joined
// with "."; the whole stem lower-cased when only tags remain.
std::string softStem(std::string_view stem);

// The sidecar extensions a main file's extension accepts; empty when the
// extension is no main file's. Both are lower-case with the dot.
const std::vector<std::string_view>& acceptedSidecars(std::string_view mainExt);

// Whether the extension is accepted as a sidecar by any main extension.
bool isSidecarExt(std::string_view ext);

}  // namespace larkspur::engine
