// A small effect plug-in for the program's tests: it shows an error on the
// status bar from the entry point that CLITEST_ERROR_IN names (Init, Update
// or Save) and still returns success, as an effect that reports a fault and
// carries on does. The program must fail such a run whenever the error shows.
// For the page server's tests, Update also aborts while the file that
// CLITEST_ABORT_IF names exists, and sleeps a minute while the file that
// CLITEST_SLEEP_IF names exists.
#include "saaSdk.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void errorIf(const char *entryPoint) {
    const char *wanted = std::getenv("CLITEST_ERROR_IN");
    if (wanted != nullptr && std::strcmp(wanted, entryPoint) == 0) {
        char text[64] = "clitest error in ";
        std::strncat(text, entryPoint, sizeof text - std::strlen(text) - 1);
        SAA_statusBarSet(text, SAA_STATUSBAR_ERROR);
    }
}

bool fileNamedIn(const char *variable) {
    const char *file = std::getenv(variable);
    return file != nullptr && access(file, F_OK) == 0;
}

}  // namespace

extern "C" {

SAA_API SaaStatus clitestSetup(CustomContext context) {
    SceneHandle scene{};
    int32_t count = 0;
    if (SAA_sceneGetCurrent(&scene) != statusSuccess || SAA_selectlistGetNbElements(&scene, &count) != statusSuccess ||
        count != 1)
        return statusDeclined;
    ElementHandle selected{};
    if (SAA_selectlistGetElements(&scene, 1, &selected) != statusSuccess ||
        SAA_customContextAddArgument(context, 1, &selected) != statusSuccess)
        return statusFailed;
    return statusSuccess;
}

SAA_API SaaStatus clitestInit(CustomContext context) {
    // A new effect puts its icon at the head of each result list, so that
    // Update runs; a restored one finds its lists as they were saved.
    ElementHandle icon{};
    int32_t count = 0;
    if (SAA_customContextGetIcon(context, &icon) != statusSuccess ||
        SAA_customContextGetNbResults(context, &count) != statusSuccess)
        return statusFailed;
    for (int32_t list = 0; list < 3 && count == 0; ++list)
        if (SAA_customContextAddResult(context, list, &icon) != statusSuccess) return statusFailed;
    errorIf("Init");
    return statusSuccess;
}

SAA_API SaaStatus clitestEdit(CustomContext) { return statusSuccess; }

SAA_API SaaStatus clitestUpdate(CustomContext) {
    if (fileNamedIn("CLITEST_ABORT_IF")) std::abort();
    if (fileNamedIn("CLITEST_SLEEP_IF")) sleep(60);
    errorIf("Update");
    return statusSuccess;
}

SAA_API SaaStatus clitestSave(CustomContext) {
    errorIf("Save");
    return statusSuccess;
}

SAA_API SaaStatus clitestCleanup(CustomContext) { return statusSuccess; }

}  // extern "C"
