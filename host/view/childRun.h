// Runs this program again as a child process (`/proc/self/exe` with its own
// arguments: no shell, each argument as it is), for the work that loads the
// effect plug-in: a crash of the plug-in ends the child, not the caller.
#pragma once

#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace saahost::cli {

struct ChildResult {
    int exitCode = -1;   // when it exited
    int signal = 0;      // when a signal ended it
    std::string output;  // what it printed on stdout
    std::string errors;  // and on stderr
};

class ChildRuns {
public:
    // Runs the program with `arguments` (after the program's name), stdin
    // from /dev/null, and waits for its end. Once stopAll() was called it
    // starts nothing and answers signal SIGKILL.
    ChildResult run(const std::vector<std::string> &arguments);

    // Kills the child running now, if any, and every later one at its start.
    void stopAll();

private:
    std::mutex mutex_;  // guards what follows
    pid_t running_ = -1;
    bool stopped_ = false;
};

// "signal 11 (Segmentation fault)".
std::string signalText(int signalNumber);

}  // namespace saahost::cli
