// `plovenstrand generate-tentacle`: writes the bundled example, a dense
// tapering tube (OBJ) and a scene in which an animated curve bends it.
#pragma once

#include <iosfwd>
#include <string>

namespace saahost::cli {

struct TentacleOptions {
    std::string outDir = ".";
    int rings = 400;     // along the tube
    int segments = 64;   // around it
};

// Writes tentacle.obj and tentacle.json into outDir; returns the exit code.
int generateTentacle(const TentacleOptions &options, std::ostream &out, std::ostream &err);

}  // namespace saahost::cli
