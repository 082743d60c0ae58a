// What `runScene` hands to a caller in the same process (the Python module)
// besides its printed lines: the evaluated frames, the status bar and the
// gathering, or where the input was wrong.
#pragma once

#include "animationExport.h"
#include "gathering.h"
#include "sceneReader.h"
#include "scene/Host.h"

#include <optional>
#include <vector>

namespace saahost::cli {

struct RunResult {
    // Every evaluated frame, recorded as the glb and OBJ exports record them.
    std::optional<io::Recording> recording;
    std::vector<StatusBarEntry> status;  // the status bar of the run, in order
    effect::Gathering gathering;         // empty when it was not read (with --fail rules)
    // The message of a scene file (or a file it refers to) that was refused,
    // with its position; set with kExitBadInput.
    std::optional<io::Diagnostic> refused;
};

}  // namespace saahost::cli
