// The plug-in's own lists of what it has made and not yet freed (its live
// effect objects, its instance records), read from outside. Both hang on
// globals of the plug-in, so LeakSanitizer counts everything on them as
// reachable for the process's life: a run that leaves one behind leaks it
// unseen. The sweep asks these after the scene has closed instead.
#pragma once

#include <string>

namespace plovenstrand::faultsweep {

struct PluginLists {
    bool found = false;  // false (with error) when the symbols cannot be had
    std::string error;
    bool effectsLeft = false;  // an effect object is still alive
    bool recordsLeft = false;  // an instance record is still known
};

// The heads of both lists in the loaded plug-in at libraryPath, found through
// the symbol table of its file (they are not exported).
PluginLists pluginLists(const std::string &libraryPath);

}  // namespace plovenstrand::faultsweep
