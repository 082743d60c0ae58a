// `plovenstrand run` in the test process, with the plug-in and the effect's
// description built for the tests, and scratch folders for what it writes.
#pragma once

#include "runCommand.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace saahost::clitest {

struct InProcessRun {
    int code = -1;
    std::string out, err;
    std::string output() const { return out + err; }
};

// Runs with the test plug-in and description, without the progress line.
inline InProcessRun runInProcess(cli::RunOptions options) {
    options.pluginPath = CLI_TEST_PLUGIN;
    options.descriptionPath = CLI_TEST_DESCRIPTION;
    options.progress = false;
    std::ostringstream out, err;
    InProcessRun r;
    r.code = cli::runScene(options, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// An empty folder of the system's temporary folder, one per test process:
// ctest runs the cases of one test program side by side.
inline std::filesystem::path freshFolder(const std::string &area, const std::string &name) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("plovenstrand_" + area + "_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace saahost::clitest
