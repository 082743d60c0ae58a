// Running the built programs from tests: a shell command line, its exit code
// and what it printed.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace testsupport {

// s in single quotes for the shell, inner quotes escaped.
inline std::string shellQuoted(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct ProgramOutcome {
    int code = -1;       // exit code; -1 when the command did not exit normally
    std::string output;  // stdout and stderr together
};

// Runs the command line in the shell with stderr joined to stdout.
inline ProgramOutcome runShell(const std::string &command) {
    ProgramOutcome result;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace testsupport
