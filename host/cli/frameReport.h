// --print-frames: the reference curve and the effect's volume at each frame,
// as one JSON object per line (JSON Lines), for inspection and for scripts.
#pragma once

#include "scene/Scene.h"

#include <iosfwd>

namespace saahost::cli {

// {"frame": F, "curve": {...}, "volume": {...}}: the curve's display samples
// in world space; the icon's clamped flag (display step 2) and, for each of
// its rings that lie on a frame of the volume, the ring's origin, normal and
// binormal axes and its outer and inner radius, in world space.
void printFrameReport(std::ostream &out, Scene &scene, int32_t frame, CustomContext effect, ElementId curve);

}  // namespace saahost::cli
