// Scene, play control, selection, status bar and copy flags.
#include "sdkCall.h"

#include <cstring>

using namespace saahost;
using namespace saahost::sdk;

namespace {
// The only SDK version this host answers to.
constexpr char kSdkVersion[] = "SDKv1.71.6";
}  // namespace

extern "C" {

// The whole string must match, so a longer or shorter version is refused with statusBadArgument,
// as is a null pointer.
SaaStatus SAA_sceneInitInternal(const char *version) {
    return call(__func__, [&] {
        if (std::strcmp(&need(version), kSdkVersion) != 0) fail(statusBadArgument);
    });
}

// Takes the scene straight from the host, since the caller has no handle to check yet. Having no
// scene gives statusNotFound here, where currentScene() would give statusElementNotValid, and
// *scene is then left unwritten.
SaaStatus SAA_sceneGetCurrent(SceneHandle *scene) {
    return call(__func__, [&] {
        SceneHandle &out = need(scene);
        Scene *current = Host::instance().currentScene();
        if (current == nullptr) fail(statusNotFound);
        out = current->handle();
    });
}

SaaStatus SAA_sceneGetNbModels(const SceneHandle *scene, int32_t *count) {
    return call(__func__, [&] {
        // The parameter hides the function of the same name, hence the sdk:: qualifier.
        Scene &s = sdk::scene(scene);
        need(count) = static_cast<int32_t>(s.models().size());
    });
}

SaaStatus SAA_sceneGetModels(const SceneHandle *scene, int32_t count, ElementHandle *models) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const std::vector<ElementId> ids = s.models();
        // A count below the number of models returns the first ones; a larger one fails before
        // anything is written. With 3 models, 2 fills two handles and 4 is statusBadArgument.
        checkRange(0, count, ids.size());
        // A null array is accepted when count is 0, as nothing is stored.
        if (count > 0) need(models);
        for (int32_t i = 0; i < count; ++i) models[i] = s.handleOf(ids[static_cast<size_t>(i)]);
    });
}

SaaStatus SAA_sceneGetPlayCtrlCurrentFrame(const SceneHandle *scene, int32_t *frame) {
    // The right side of the assignment is evaluated first, so a bad scene handle is reported ahead
    // of a null frame.
    return call(__func__, [&] { need(frame) = sdk::scene(scene).currentFrame(); });
}

SaaStatus SAA_sceneSetPlayCtrlCurrentFrame(const SceneHandle *scene, int32_t frame) {
    return call(__func__, [&] { sdk::scene(scene).setCurrentFrame(frame); });
}

SaaStatus SAA_frame2Seconds(const SceneHandle *scene, int32_t frame, double *seconds) {
    return call(__func__, [&] { need(seconds) = sdk::scene(scene).frameToSeconds(frame); });
}

SaaStatus SAA_selectlistGetNbElements(const SceneHandle *scene, int32_t *count) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        need(count) = static_cast<int32_t>(s.selection().size());
    });
}

SaaStatus SAA_selectlistGetElements(const SceneHandle *scene, int32_t count, ElementHandle *elements) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const std::vector<ElementId> &selected = s.selection();
        checkRange(0, count, selected.size());
        if (count > 0) need(elements);
        for (int32_t i = 0; i < count; ++i) elements[i] = s.handleOf(selected[static_cast<size_t>(i)]);
    });
}

SaaStatus SAA_statusBarSet(const char *text, int32_t level) {
    return call(__func__, [&] {
        // need() yields a reference to the first character; &message below turns it back into the
        // string pointer.
        const char &message = need(text);
        // Both end levels are accepted, and a level outside them never reaches the host.
        if (level < SAA_STATUSBAR_INFO || level > SAA_STATUSBAR_ERROR) fail(statusBadArgument);
        Host::instance().showStatus(level, &message);
    });
}

SaaStatus SAA_copyFlagGet(uint32_t *flags) {
    return call(__func__, [&] { need(flags) = Host::instance().copyFlags(); });
}

SaaStatus SAA_copyFlagSet(uint32_t flags) {
    return call(__func__, [&] { Host::instance().setCopyFlags(flags); });
}

}  // extern "C"
