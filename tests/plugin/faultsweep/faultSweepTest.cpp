// The fault sweep: the full scenario of faultScenario.h runs once without a
// fault, counting every SDK call by function; then once for each chosen
// (function, n-th call), with that one call failing. Each faulty run goes in
// a child process of its own, so that a crash or a sanitizer report names its
// case and the sweep goes on; the child ends with a leak check.
//
// Which calls: for each function, its first kEveryCallUpTo calls, its last
// call, and the first call from each place in the code that calls it (its
// call sites, told apart by return address in the run without a fault); with
// FAULTSWEEP_EVERY_STEP set (a longer run), also its first call in each step
// of the scenario. Later calls from one site mostly repeat the same code
// path: the next vertex, the next frame.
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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
// OSMesa keeps framebuffers it allocated for the process.
extern "C" const char *__lsan_default_suppressions() { return "leak:libOSMesa.so\n"; }
#endif

namespace plovenstrand::faultsweep {
namespace {

constexpr int kEveryCallUpTo = 2;

// The calls of function to fail, in order: the first kEveryCallUpTo, the
// last, the first from each call site (which must then come from that site),
// and with FAULTSWEEP_EVERY_STEP the first one of each step of the scenario.
std::vector<Fault> callsToFail(const Baseline &baseline, const std::string &function) {
    const int count = baseline.callCounts.at(function);
    std::map<int, const void *> calls;
    for (int n = 1; n <= count && n <= kEveryCallUpTo; ++n) calls.emplace(n, nullptr);
    calls.emplace(count, nullptr);
    const auto sites = baseline.callSites.find(function);
    if (sites != baseline.callSites.end())
        for (const saahost::Faults::CallSite &site : sites->second) calls[site.firstCall] = site.caller;
    if (std::getenv("FAULTSWEEP_EVERY_STEP") != nullptr) {
        for (size_t s = 0; s < baseline.countsAtStep.size(); ++s) {
            const auto &atStart = baseline.countsAtStep[s].second;
            const auto found = atStart.find(function);
            const int before = found == atStart.end() ? 0 : found->second;
            if (before < count) calls.emplace(before + 1, nullptr);
        }
    }
    std::vector<Fault> faults;
    for (const auto &[call, site] : calls) faults.push_back(Fault{function, call, site});
    return faults;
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

// A call number counted from the end: -1 is the last call of the run.
int fromEnd(int call, const Baseline &baseline, const std::string &function) {
    if (call >= 0) return call;
    const auto found = baseline.callCounts.find(function);
    return found == baseline.callCounts.end() ? 0 : found->second + call + 1;
}

const Known *known(Targets targets, const Fault &fault, const Baseline &baseline) {
    for (const Known &entry : kKnown)
        if (entry.targets == targets && fault.function == entry.function &&
            (entry.call == 0 || fromEnd(entry.call, baseline, entry.function) == fault.call))
            return &entry;
    return nullptr;
}

std::string describe(Targets targets, const Fault &fault) {
    std::string text = std::string("[") + nameOf(targets) + "] " + fault.function + " call " + std::to_string(fault.call);
    if (fault.site != nullptr) text += " (the first from " + describeSite(fault.site) + ")";
    return text;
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
    int tried = 0, failed = 0, knownFailed = 0, totalCalls = 0, sites = 0, pluginSites = 0;
    std::vector<std::string> fixedKnown;
    for (const auto &[function, count] : baseline.callCounts) totalCalls += count;
    for (const auto &[function, found] : baseline.callSites) {
        sites += static_cast<int>(found.size());
        for (const saahost::Faults::CallSite &site : found)
            pluginSites += describeSite(site.caller).rfind("libplovenstrand_d101.so+", 0) == 0 ? 1 : 0;
    }
    for (const auto &[function, count] : baseline.callCounts) {
        for (const Fault &fault : callsToFail(baseline, function)) {
            ++tried;
            const std::string report = runIsolated(targets, fault, baseline);
            const Known *isKnown = known(targets, fault, baseline);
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
    std::printf("fault sweep [%s]: %zu SDK functions, %d calls in the run from %d call sites (%d in the plug-in); "
                "%d cases tried, %d failed, %d known, %.1f s\n",
                nameOf(targets), baseline.callCounts.size(), totalCalls, sites, pluginSites, tried, failed, knownFailed,
                seconds);
    EXPECT_GT(pluginSites, 0) << "no call site was found in the plug-in";
    EXPECT_TRUE(fixedKnown.empty()) << "known cases that pass now, to take off the list: "
                                    << ::testing::PrintToString(fixedKnown);
}

INSTANTIATE_TEST_SUITE_P(, FaultSweep, ::testing::Values(Targets::Vertices, Targets::Objects),
                         [](const ::testing::TestParamInfo<Targets> &param) {
                             return param.param == Targets::Vertices ? "Vertices" : "Objects";
                         });

// ---- Regression rows: single sweep cases, each named after its defect ----------
// The call is the (inStep+1)-th one in the named step when step is given,
// else call (-1 the last of the run).
struct Row {
    const char *name;
    Targets targets;
    const char *function;
    int call;
    const char *step = nullptr;
    int inStep = 0;
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

int firstCallInStep(const Baseline &baseline, const std::string &function, const std::string &step) {
    for (size_t s = 0; s < baseline.countsAtStep.size(); ++s) {
        if (baseline.countsAtStep[s].first != step) continue;
        const auto &atStart = baseline.countsAtStep[s].second;
        const auto found = atStart.find(function);
        return (found == atStart.end() ? 0 : found->second) + 1;
    }
    return 0;
}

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
    const int call = row.step != nullptr ? firstCallInStep(expected, row.function, row.step) + row.inStep
                                         : fromEnd(row.call, expected, row.function);
    ASSERT_GE(expected.callCounts.count(row.function) ? expected.callCounts.at(row.function) : 0, call)
        << row.function << " is no longer called that often: choose the call again";
    ASSERT_GE(call, 1);
    const std::string report = runIsolated(row.targets, Fault{row.function, call}, expected);
    EXPECT_TRUE(report.empty()) << describe(row.targets, Fault{row.function, call}) << ": " << report;
}

// A call of -1 is the last of the run.
const Row kRows[] = {
    // Cleanup returned before releasing the instance record when it could
    // not get the icon for its trace.
    {"CleanupWithoutTheIconStillFreesTheRecord", Targets::Vertices, "SAA_customContextGetIcon", -1},
    // The icon's destroy callback left the reference curve's callback, with
    // the freed effect as its data, when the curve's validity could not be
    // asked.
    {"DestroyedEffectLeavesNoCallbackOnTheCurve", Targets::Vertices, "SAA_elementIsValid", -1},
    // A selected model's destroy callback that could not read the result
    // count kept the dead model: errors at every later update and release.
    {"DeletedModelIsDroppedWhenTheResultCountFails", Targets::Vertices, "SAA_customContextGetNbResults", 0,
     "delete model"},
    // The same callback returned before dropping the model when it could not
    // get the icon, which only names its trace lines.
    {"DeletedModelIsDroppedWhenTheIconCannotBeHad", Targets::Vertices, "SAA_customContextGetIcon", 0, "delete model"},
    // The icon's destroy callback kept the effect alive, with its callbacks,
    // when it could not get the context's icon to compare.
    {"DestroyedIconFreesTheEffectWithoutTheContextsIcon", Targets::Vertices, "SAA_customContextGetIcon", 0,
     "destroy icon"},
    // Cleanup lost the instance record when the host could not be asked for
    // it (the first effect's Cleanup runs when the saved scene is closed).
    {"CleanupThatCannotFetchTheRecordStillFreesIt", Targets::Vertices, "SAA_customContextGetInstanceData", 0,
     "restore"},
    // A release that could not remove every result left them in the host's
    // lists; the next gathering read them back as its own (a null of the
    // released selection taken for a new one: error 13 at the reparenting).
    {"FailedReleaseLeavesNoResultsToTheNextObjectGathering", Targets::Objects, "SAA_customContextRemoveResult", 0,
     "reclamp"},
    // The null parent's callback that could not be added was removed all the
    // same at the release: a second failure message for nothing.
    {"NullParentThatWasNotWatchedIsNotUnwatched", Targets::Objects, "SAA_elementAddCallback", 0, "clamp", 2},
    // The reference curve's callback that the host would not remove at the
    // icon's destruction asked the dead context for its icon when the curve
    // went with the scene: an SDK error at close.
    {"CurveCallbackLeftAfterTheIconStaysQuiet", Targets::Vertices, "SAA_elementRemoveCallback", -1},
    // A settings file whose saving failed halfway was left cut short; loading
    // it showed an internal error besides the failure.
    {"FailedSettingsSaveLeavesNoFileCutShort", Targets::Vertices, "SAA_dialogitemGetStateValue", 0, "dialog", 45},
    // The reference curve that could not be asked about when the first
    // scene closed was gone already: its callback's removal showed a second
    // error.
    {"CurveGoneWithTheSceneIsNoSecondFailure", Targets::Vertices, "SAA_elementIsValid", 0, "restore"},
    // The null parent's destroy callback returned before letting the objects
    // go when it could not get the icon, which only names its trace lines:
    // errors for the dead null at every later release.
    {"NullParentIsLetGoWithoutTheIcon", Targets::Objects, "SAA_customContextGetIcon", 0, "delete null parent"},
    // A model whose destroy callback could not be added was deleted
    // unnoticed; the release then cleared the dead model: error 13.
    {"UnwatchedModelDeletedIsNotClearedAtTheRelease", Targets::Vertices, "SAA_elementAddCallback", 3},
    // A null parent whose destroy callback could not be added was deleted
    // unnoticed: every later update asked about each object's gone null
    // (error 13), and the release destroyed the gone branch.
    {"UnwatchedNullParentDeletedIsNoticed", Targets::Objects, "SAA_elementAddCallback", 0, "reclamp", 2},
    // A record the save could not write was removed all the same at the end
    // of the save: a second failure for each record that was never there.
    {"UnwrittenVertexHeaderIsNotRemovedAfterTheSave", Targets::Vertices, "SAA_elementSetUserData", 0, "save", 3},
    {"UnwrittenVertexPointsAreNotRemovedAfterTheSave", Targets::Vertices, "SAA_elementSetUserData", 0, "save", 4},
    {"UnwrittenRestFramesLeaveNoElementRecordToRemove", Targets::Vertices, "SAA_elementSetUserData", 0, "save", 2},
    {"UnwrittenObjectRecordIsNotRemovedAfterTheSave", Targets::Objects, "SAA_elementSetUserData", 0, "save", 3},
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
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    plovenstrand::testing::OffscreenContext area(521, 521);
    if (!area.usable()) {
        std::fprintf(stderr, "no OSMesa context\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
