// Exit codes of the command-line host; docs/cli.md lists them for scripts.
#pragma once

namespace saahost::cli {

enum ExitCode : int {
    kExitSuccess = 0,
    kExitInternalError = 1,    // a fault of the program itself
    kExitUsage = 2,            // the command line is wrong
    kExitBadInput = 3,         // the scene file (or a file it refers to) is missing or wrong
    kExitPluginNotLoaded = 4,  // the effect plug-in or its description cannot be loaded
    kExitDeclined = 5,         // the effect refused to be created (Setup or Init declined)
    kExitRunFailed = 6,        // the effect failed: an entry point failed or reported an error
    kExitOutputFailed = 7,     // a result file could not be written
    kExitServerFailed = 8,     // `view`: its page's server cannot start
    kExitInterrupted = 130     // the caller asked the run to stop (RunOptions::stopRequested)
};

}  // namespace saahost::cli
