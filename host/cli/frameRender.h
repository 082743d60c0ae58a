// Pictures of evaluated frames (`plovenstrand run --render`): each recorded
// frame drawn offscreen with OSMesa and written as a PNG file.
//
// One fixed camera frames the whole recording (the bounds of every frame's
// geometry), so that the pictures of a run line up. Meshes and surfaces are
// lit, one colour per model (or their recorded vertex colours); curves are lines, the reference curve stands
// out; the effect's volume is a light translucent grid over the rest.
#pragma once

#include "animationExport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace saahost::cli {

struct RenderOptions {
    int width = 640;
    int height = 480;
    ElementId referenceCurve = kNoElement;  // drawn in its own colour
};

// The colour of the empty picture, RGB.
constexpr uint8_t kRenderBackground[3] = {44, 50, 60};

// The first mesh's or surface's colour before lighting, RGB; the following
// ones take the next colours of a small palette.
constexpr uint8_t kRenderFirstModel[3] = {222, 118, 84};

enum class RenderResult {
    Written,
    NoContext,   // the offscreen OpenGL context could not be made
    WriteFailed  // a PNG file could not be written
};

// Writes an RGB picture, row after row from the top, as a PNG file (whole or
// not at all). False with the reason in `error` when it cannot.
bool writeRgbPng(const std::vector<uint8_t> &rgb, int width, int height, const std::string &path, std::string &error);

// Draws every recorded frame into the file pathOf(frame) names. Stops at the
// first failure with its reason in `error`.
RenderResult renderFrames(const io::Recording &recording, const RenderOptions &options,
                          const std::function<std::string(int32_t frame)> &pathOf, std::string &error);

}  // namespace saahost::cli
