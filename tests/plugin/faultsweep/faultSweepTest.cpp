// The fault sweep: the full scenario of faultScenario.h runs once without a
// fault, counting every SDK call by function; then once for each chosen
// (function, n-th call), with that one call failing. Each faulty run goes in
// a child process of its own, so that a crash or a sanitizer report names its
// case and the sweep goes on; the child ends with a leak check.
//
// Which calls: every call of a function called at most kEveryCallUpTo times;
// for one called more often, the first kEveryCallUpTo calls and the last
// (later calls of a much-called function repeat the same code path).
//
// The regression rows below run single cases of the sweep in the test
// process itself, one per defect the sweep found.
#include "faultScenario.h"

#include "../dialog/offscreenContext.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
// OSMesa keeps framebuffers it allocated for the process.
extern "C" const char *__lsan_default_suppressions() { return "leak:libOSMesa.so\n"; }
#endif

namespace plovenstrand::faultsweep {
namespace {

constexpr int kEveryCallUpTo = 2;

std::vector<int> callsToFail(int count) {
    std::vector<int> calls;
    for (int n = 1; n <= count && n <= kEveryCallUpTo; ++n) calls.push_back(n);
    if (count > kEveryCallUpTo) calls.push_back(count);
    return calls;
}

// Cases that fail on defects being fixed on other branches; each names its
// defect. Emptied as the fixes arrive. call 0 stands for every call.
struct Known {
    Targets targets;
    const char *function;
    int call;
    const char *defect;
};
const std::vector<Known> kKnown = {};

const Known *known(Targets targets, const Fault &fault) {
    for (const Known &entry : kKnown)
        if (entry.targets == targets && fault.function == entry.function && (entry.call == 0 || entry.call == fault.call))
            return &entry;
    return nullptr;
}

std::string describe(Targets targets, const Fault &fault) {
    return std::string("[") + nameOf(targets) + "] " + fault.function + " call " + std::to_string(fault.call);
}

// Runs the case in a child process. Empty when it passed; otherwise what
// went wrong with what the child wrote (sanitizer reports with their stacks).
std::string runIsolated(Targets targets, const Fault &fault, const Baseline &baseline) {
    char path[] = "/tmp/faultsweep-case-XXXXXX";
    const int out = mkstemp(path);
    if (out < 0) return "cannot make a file for the child's output";
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        alarm(120);  // a hang is a failure too
        const RunResult result = runScenario(targets, fault, &baseline);
        for (const std::string &problem : result.problems) std::fprintf(stderr, "PROBLEM: %s\n", problem.c_str());
        std::fprintf(stderr, "FIRED IN: %s\n", result.firedIn.c_str());
        const bool leaked = leakedMemory();
        std::fflush(stderr);
        _exit(result.problems.empty() && !leaked ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    close(out);
    unlink(path);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    std::string outcome = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                              : "exit status " + std::to_string(WEXITSTATUS(status));
    return outcome + "\n" + text.str();
}

class FaultSweep : public ::testing::TestWithParam<Targets> {};

TEST_P(FaultSweep, EveryChosenCallFailsCleanly) {
    const Targets targets = GetParam();
    const RunResult first = runScenario(targets, std::nullopt, nullptr);
    ASSERT_TRUE(first.problems.empty()) << "the run without a fault: " << ::testing::PrintToString(first.problems);
    ASSERT_FALSE(leakedMemory()) << "the run without a fault leaks";
    const Baseline &baseline = first.observed;
    ASSERT_FALSE(baseline.probe.empty());

    const auto started = std::chrono::steady_clock::now();
    int tried = 0, failed = 0, knownFailed = 0, totalCalls = 0;
    std::vector<std::string> fixedKnown;
    for (const auto &[function, count] : baseline.callCounts) {
        totalCalls += count;
        for (int n : callsToFail(count)) {
            const Fault fault{function, n};
            ++tried;
            const std::string report = runIsolated(targets, fault, baseline);
            const Known *isKnown = known(targets, fault);
            if (report.empty()) {
                if (isKnown != nullptr) fixedKnown.push_back(describe(targets, fault) + " (" + isKnown->defect + ")");
                continue;
            }
            if (isKnown != nullptr) {
                ++knownFailed;
                std::printf("known: %s: %s\n", describe(targets, fault).c_str(), isKnown->defect);
                continue;
            }
            ++failed;
            ADD_FAILURE() << describe(targets, fault) << ": " << report.substr(0, 6000);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("fault sweep [%s]: %zu SDK functions, %d calls in the run; %d cases tried, %d failed, %d known, "
                "%.1f s\n",
                nameOf(targets), baseline.callCounts.size(), totalCalls, tried, failed, knownFailed, seconds);
    EXPECT_TRUE(fixedKnown.empty()) << "known cases that pass now, to take off the list: "
                                    << ::testing::PrintToString(fixedKnown);
}

INSTANTIATE_TEST_SUITE_P(, FaultSweep, ::testing::Values(Targets::Vertices, Targets::Objects),
                         [](const ::testing::TestParamInfo<Targets> &param) {
                             return param.param == Targets::Vertices ? "Vertices" : "Objects";
                         });

// ---- Regression rows: single sweep cases, each named after its defect ----------
struct Row {
    const char *name;
    Targets targets;
    const char *function;
    int call;
};

class FaultRegression : public ::testing::TestWithParam<Row> {
protected:
    static const Baseline &baseline(Targets targets) {
        static std::map<Targets, Baseline> made;
        auto found = made.find(targets);
        if (found == made.end()) found = made.emplace(targets, runScenario(targets, std::nullopt, nullptr).observed).first;
        return found->second;
    }
};

TEST_P(FaultRegression, FailsCleanly) {
    const Row &row = GetParam();
    const Baseline &expected = baseline(row.targets);
    ASSERT_GE(expected.callCounts.count(row.function) ? expected.callCounts.at(row.function) : 0, row.call)
        << row.function << " is no longer called that often: choose the call again";
    const RunResult result = runScenario(row.targets, Fault{row.function, row.call}, &expected);
    EXPECT_TRUE(result.problems.empty()) << ::testing::PrintToString(result.problems);
    EXPECT_FALSE(leakedMemory());
}

const Row kRows[] = {
    {"Placeholder", Targets::Vertices, "SAA_customContextGetIcon", 1},
};

INSTANTIATE_TEST_SUITE_P(, FaultRegression, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &row) { return std::string(row.param.name); });

}  // namespace
}  // namespace plovenstrand::faultsweep

int main(int argc, char **argv) {
    // The dialog draws its falloff into the drawing area the host makes
    // current; llvmpipe renders on the calling thread so that children
    // forked by the sweep can draw too.
    setenv("LP_NUM_THREADS", "0", 1);
    plovenstrand::testing::OffscreenContext area(521, 521);
    if (!area.usable()) {
        std::fprintf(stderr, "no OSMesa context\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
