// `plovenstrand view`: run a scene, then serve a page on 127.0.0.1 that plays
// the result and re-runs the scene with the values set on the page, until
// Ctrl-C.
#pragma once

#include <iosfwd>
#include <string>

namespace saahost::cli {

struct ViewOptions {
    std::string scenePath;
    int port = 0;  // 0: any free port
};

// Returns the exit code (exitCodes.h). The address and the first run's
// messages go to out, problems to err.
int runView(const ViewOptions &options, std::ostream &out, std::ostream &err);

}  // namespace saahost::cli
