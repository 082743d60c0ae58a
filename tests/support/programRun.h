// Running the built programs from tests: a shell command line, its exit code
// and what it printed.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the command line in the shell with a limit on the size of any file it
// writes (RLIMIT_FSIZE), SIGXFSZ ignored: a write beyond the limit fails with
// "File too large", as on a full disk. Stdout and stderr go through a pipe,
// which the limit does not touch.
inline ProgramOutcome runShellWithFileSizeLimit(const std::string &command, rlim_t bytes) {
    ProgramOutcome result;
    int output[2];
    if (pipe(output) != 0) return result;
    const pid_t child = fork();
    if (child == 0) {
        close(output[0]);
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        const rlimit limit{bytes, bytes};
        signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(output[1]);
    std::array<char, 4096> buffer;
    ssize_t n;
    while ((n = read(output[0], buffer.data(), buffer.size())) > 0) result.output.append(buffer.data(), std::size_t(n));
    close(output[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace testsupport
