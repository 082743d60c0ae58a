// One full life of the effect, driven through the real shared plug-in as the
// host drives it, with at most one SDK call made to fail: creation, the
// dialog (open, apply, settings file saved, defaults, settings file loaded,
// revert), clamp, updates, a scene save and its restore, unclamp and reclamp
// without and with the remembered selection, the user deleting what the
// effect moves, a last clamp that shows whether the effect still works,
// destroying the icon, and closing the scene.
//
// A run gives every problem it saw, as text: a failure message missing,
// repeated, misplaced or of the wrong form; any other error on the status
// bar; callbacks or constraint nulls left behind when the icon is gone; an
// effect that no longer moves what it gathers as a run without the failure
// does; an effect object or instance record of the plug-in still alive once
// the scene is closed, or a context that ended with its instance data still
// set (the plug-in keeps both on lists of its own, which LeakSanitizer takes
// for reachable); and memory still allocated once the scene is closed
// (AddressSanitizer builds).
#pragma once

#include "scene/Host.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plovenstrand::faultsweep {

enum class Targets { Vertices, Objects };
const char *nameOf(Targets targets);

// The n-th call (from 1) of an SDK function fails with kInjectedStatus. When
// site is set, that call must come from there, as it did in the run without
// a fault (a run that takes another path is a problem of its own).
struct Fault {
    std::string function;
    int call = 0;
    const void *site = nullptr;
};
inline constexpr SaaStatus kInjectedStatus = statusBadArgument;

// What a run without a fault gives, for the runs with one to compare with.
struct Baseline {
    std::map<std::string, int> callCounts;  // SDK calls of the whole run, by function
    // The places each function was called from, with the first call from each.
    std::map<std::string, std::vector<saahost::Faults::CallSite>> callSites;
    // The counts when each step began, in the order of the steps.
    std::vector<std::pair<std::string, std::map<std::string, int>>> countsAtStep;
    std::vector<saahost::geom::Vec3> probe;  // where the last clamp took the kept element
};

struct RunResult {
    std::vector<std::string> problems;
    std::string firedIn;  // the step during which the fault fired
    Baseline observed;    // counts only when no fault was set
};

// Runs the scenario once. The effect type is loaded on first use (the
// library stays loaded for the process). The host is reset before and after.
RunResult runScenario(Targets targets, const std::optional<Fault> &fault, const Baseline *baseline);

// Where a call site lies: the file of its code and the offset in it
// ("libplovenstrand_d101.so+0x1f2a0", for addr2line).
std::string describeSite(const void *site);

// True when allocated memory is no longer reachable (reported on the
// standard error stream); always false without AddressSanitizer.
bool leakedMemory();

}  // namespace plovenstrand::faultsweep
