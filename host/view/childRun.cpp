/*
 * Starts the program's own executable as a child, collects its stdout and stderr through two
 * pipes, and reports its exit code or signal. run() forks under the mutex, drains the pipes
 * without it, and only then waits for the child. stopAll() can therefore come from another thread
 * during a run: its kill closes the child's pipe ends, which lets run() finish. running_ has room
 * for one process id, so calls to run() on one object must not overlap.
 */
#include "childRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace saahost::cli {

namespace {

// Reads both pipes until the child has closed them.
void readAll(int outFd, int errFd, std::string &out, std::string &err) {
    // Both pipes are polled together: reading one to its end first could leave the child blocked
    // on the other once that is full.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *texts[2] = {&out, &err};
    int open = 2;
    char buffer[8192];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                // poll() skips negative descriptors, so a finished pipe no longer wakes the loop.
                // An interrupted read is simply tried again in the next round.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

std::string signalText(int signalNumber) {
    const char *name = strsignal(signalNumber);
    return "signal " + std::to_string(signalNumber) + (name ? std::string(" (") + name + ")" : "");
}

ChildResult ChildRuns::run(const std::vector<std::string> &arguments) {
    ChildResult result;
    // Everything the child needs is made before fork: after it, in a program
    // with threads, the child may only call what is safe in a signal handler.
    static const char kSelf[] = "/proc/self/exe";
    std::vector<std::string> args{"plovenstrand"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // argv points into the strings of args, so args must not change from here until execv.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of the new program; the dup2 copies made in the
    // child do not carry the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.errors = std::string("error: cannot start a run: ") + std::strerror(errno) + "\n";
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        result.errors = std::string("error: cannot start a run: ") + std::strerror(errno) + "\n";
        close(out[0]), close(out[1]);
        return result;
    }
    const pid_t parent = getpid();
    pid_t pid = -1;
    {
        // The stopped_ test, the fork and the store to running_ share one lock, so stopAll()
        // either prevents the start or finds the process id to kill.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            close(out[0]), close(out[1]), close(err[0]), close(err[1]);
            result.signal = SIGKILL;
            return result;
        }
        pid = fork();
        if (pid == 0) {
            // The child dies with the program, takes the signals the program
            // blocked, and has no stdin.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal would come; a changed
            // parent id reveals that.
            if (getppid() != parent) _exit(127);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // An ignored signal stays ignored across execv, so the default is restored here.
            signal(SIGPIPE, SIG_DFL);
            int devNull = open("/dev/null", O_RDONLY);
            if (devNull >= 0) dup2(devNull, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execv(kSelf, argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the parent.
            _exit(127);
        }
        running_ = pid;
    }
    // The parent's write ends must go before readAll(), or the pipes would never report their end.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]), close(err[0]);
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = -1;
        result.errors = std::string("error: cannot start a run: ") + std::strerror(errno) + "\n";
        return result;
    }
    readAll(out[0], err[0], result.output, result.errors);
    close(out[0]);
    close(err[0]);
    // Waited for without reaping first, so that stopAll() never signals a
    // process id the system has given to another.
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before waitpid frees the process id for reuse.
        running_ = -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only one field is set: a child ended by signal 11 leaves exitCode at -1.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

void ChildRuns::stopAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    // The test matters: kill() with -1 would signal every process the program is allowed to
    // signal.
    if (running_ > 0) kill(running_, SIGKILL);
}

}  // namespace saahost::cli
