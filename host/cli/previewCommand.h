// `plovenstrand preview`: open the effect's dialog in an offscreen OpenGL
// drawing area, let its damping viewer draw, and write the picture as PNG.
#pragma once

#include <iosfwd>
#include <string>

namespace saahost::cli {

struct PreviewOptions {
    std::string scenePath;  // take the effect and its options from this file; empty: the options below
    float power = 100.0f;         // percent
    float startDamping = 0.0f;    // percent
    std::string curve = "2";      // damping curve: "user" or "1" to "6"
    bool invertX = false;
    bool invertY = false;
    std::string outPath;          // the PNG file
    int width = 521;              // the dialog's width: 521 or 652
    bool shaded = false;          // lit surface instead of the wire grid
    bool orthographic = false;    // camera across the curve instead of the perspective one
    int scale = 1;                // each pixel of the viewer's picture becomes scale x scale pixels
    std::string pluginPath;       // empty: the file's, else next to the program
    std::string descriptionPath;  // empty: the file's, else next to the program
};

// Draws and writes the picture; returns the exit code (exitCodes.h). The
// effect's messages go to out, problems to err.
int runPreview(const PreviewOptions &options, std::ostream &out, std::ostream &err);

}  // namespace saahost::cli
