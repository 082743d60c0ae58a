// A small effect plug-in for the host's tests: it reports each entry point on
// the status bar, so that a test sees what the host called and in what order.
#include "saaSdk.h"

#include <cstdio>

namespace {

// The status of the report is dropped, so a failing status bar call does not change what an entry
// point returns.
void report(int32_t level, const char *text) { SAA_statusBarSet(text, level); }

}  // namespace

extern "C" {

// The selected element becomes the effect's argument. A selection of any size but one is declined
// before the context is touched, while a failing SDK call gives statusFailed, so a test can tell
// the two apart.
SAA_API SaaStatus hosttestSetup(CustomContext context) {
    SceneHandle scene{};
    int32_t count = 0;
    if (SAA_sceneGetCurrent(&scene) != statusSuccess || SAA_selectlistGetNbElements(&scene, &count) != statusSuccess) {
        return statusFailed;
    }
    if (count != 1) {
        report(SAA_STATUSBAR_WARNING, "hosttest needs one selected element");
        return statusDeclined;
    }
    ElementHandle selected{};
    selected.word[2] = -1;
    if (SAA_selectlistGetElements(&scene, 1, &selected) != statusSuccess ||
        SAA_customContextAddArgument(context, 1, &selected) != statusSuccess) {
        return statusFailed;
    }
    report(SAA_STATUSBAR_INFO, "hosttest Setup");
    return statusSuccess;
}

// The icon is added as a result to each of the lists 0, 1 and 2. A failure stops at once and
// leaves the earlier lists filled.
SAA_API SaaStatus hosttestInit(CustomContext context) {
    ElementHandle icon{};
    if (SAA_customContextGetIcon(context, &icon) != statusSuccess) return statusFailed;
    for (int32_t list = 0; list < 3; ++list) {
        if (SAA_customContextAddResult(context, list, &icon) != statusSuccess) return statusFailed;
    }
    report(SAA_STATUSBAR_INFO, "hosttest Init");
    return statusSuccess;
}

SAA_API SaaStatus hosttestEdit(CustomContext) {
    report(SAA_STATUSBAR_INFO, "hosttest Edit");
    return statusSuccess;
}

// The message carries the result index and the frame, so updates can be told apart: index 2 at
// frame 5 gives "hosttest Update 2 frame 5".
SAA_API SaaStatus hosttestUpdate(CustomContext context) {
    SceneHandle scene{};
    int32_t index = -1, frame = 0;
    if (SAA_sceneGetCurrent(&scene) != statusSuccess ||
        SAA_customContextGetCurrentResultIndex(context, &index) != statusSuccess ||
        SAA_sceneGetPlayCtrlCurrentFrame(&scene, &frame) != statusSuccess) {
        return statusFailed;
    }
    // The fixed text is 23 characters and each number at most 11, so with the end mark 46 bytes
    // are enough.
    char text[64];
    std::snprintf(text, sizeof text, "hosttest Update %d frame %d", index, frame);
    report(SAA_STATUSBAR_INFO, text);
    return statusSuccess;
}

SAA_API SaaStatus hosttestSave(CustomContext) {
    report(SAA_STATUSBAR_INFO, "hosttest Save");
    return statusSuccess;
}

SAA_API SaaStatus hosttestCleanup(CustomContext) {
    report(SAA_STATUSBAR_INFO, "hosttest Cleanup");
    return statusSuccess;
}

}  // extern "C"
