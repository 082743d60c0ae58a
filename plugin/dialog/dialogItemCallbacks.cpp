// The effect's dialog: preparing it for Setup and Edit, and the callbacks of
// its items.
#include "dialogItemCallbacks.h"

#include "DialogViewer.h"
#include "dialog/settingsFile.h"
#include "effect/Effect.h"
#include "frame/EffectInstanceData.h"
#include "frame/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace plovenstrand {

static const char kModule[] = "dialogItemCallbacks";

namespace {

enum DialogItem : int32_t {
    itemApply = 1,
    itemDocumentation = 10,
    itemEffectName = 13,
    itemImmediateFx = 14,
    itemDiameter = 16,
    itemTargetScene = 19,
    itemVisibleOnly = 20,
    itemTargetSelected = 21,
    itemTargetVertices = 25,
    itemTaggedOnly = 26,
    itemTargetCluster = 27,
    itemTargetObject = 28,
    itemObjectOptions = 39,
    itemAdditiveFx = 42,
    itemStartDamping = 49,
    itemDeformOption = 62,
    itemOrthographic = 65,
    itemPerspective = 66,
    itemShaded = 67,
    itemWireGrid = 68,
    itemRevert = 71,
    itemDefaults = 72,
    itemLoadPath = 74,
    itemSavePath = 76,
    itemInactive = 77,
};

// The items that choose the affected elements, in the order they are set.
constexpr int32_t kAffectedElementItems[] = {15, 16, 17, 18, 19, 21, 25, 27, 28, 72, 73};
// Transform options that only make sense for objects under the deformation
// option, and those that need objects alone.
constexpr int32_t kDeformOptionItems[] = {30, 31, 32, 33, 34, 35};
constexpr int32_t kObjectItems[] = {36, 37};
// The damping options; 47 and 51 are not read here, a change only redraws.
constexpr int32_t kDampingItems[] = {45, 47, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60};
constexpr int32_t kViewItems[] = {itemOrthographic, itemPerspective, itemShaded, itemWireGrid};

constexpr float kDefaultDiameter = 5.0f;

// Created by the first dialog of the process and kept for its whole life:
// freed only when the library is unloaded (or the process ends), so that an
// unloaded plug-in leaves nothing behind.
DialogViewer *viewer = nullptr;
struct ViewerRelease {
    ~ViewerRelease() {
        delete viewer;
        viewer = nullptr;
    }
} viewerRelease;

// --- Item access: failures are reported; the caller says what a failed read counts as ---

SaaBoolean readState(CustomContext context, int32_t item, SaaBoolean onFailure) {
    SaaBoolean value = 0;
    const SaaStatus status = SAA_dialogitemGetStateValue(context, item, &value);
    if (status != 0) {
        SDK_ERROR("SAA_dialogitemGetStateValue", status);
        return onFailure;
    }
    return value;
}

SaaBoolean readEnabled(CustomContext context, int32_t item, SaaBoolean onFailure) {
    SaaBoolean value = 0;
    const SaaStatus status = SAA_dialogitemGetEnabled(context, item, &value);
    if (status != 0) {
        SDK_ERROR("SAA_dialogitemGetEnabled", status);
        return onFailure;
    }
    return value;
}

void setEnabled(CustomContext context, int32_t item, bool enabled) {
    const SaaStatus status = SAA_dialogitemSetEnabled(context, item, enabled ? 1 : 0);
    if (status != 0) SDK_ERROR("SAA_dialogitemSetEnabled", status);
}

void setState(CustomContext context, int32_t item, SaaBoolean value) {
    const SaaStatus status = SAA_dialogitemSetStateValue(context, item, value);
    if (status != 0) SDK_ERROR("SAA_dialogitemSetStateValue", status);
}

// The float of an item; `value` keeps what it held when the read fails.
void readFloat(CustomContext context, int32_t item, float &value) {
    float read = value;
    const SaaStatus status = SAA_dialogitemGetFloatValue(context, item, &read);
    if (status != 0)
        SDK_ERROR("SAA_dialogitemGetFloatValue", status);
    else
        value = read;
}

void writeFloat(CustomContext context, int32_t item, float value) {
    const SaaStatus status = SAA_dialogitemSetFloatValue(context, item, value);
    if (status != 0) SDK_ERROR("SAA_dialogitemSetFloatValue", status);
}

SaaStatus addCallback(CustomContext context, int32_t item, SaaDialogCallback callback, void *userData) {
    const SaaStatus status = SAA_dialogitemAddCallback(context, item, callback, userData);
    return status != 0 ? SDK_ERROR("SAA_dialogitemAddCallback", status) : 0;
}

void drawViewer(CustomContext context) {
    if (viewer == nullptr) {
        INTERNAL_ERROR();
        return;
    }
    viewer->draw(context);
}

// After the options changed as a whole (revert, defaults, load).
void refreshEnabledStates(CustomContext context) {
    scopeCallback(context, itemTargetScene, nullptr);
    kindCallback(context, itemTargetVertices, nullptr);
}

// The path in a settings-file item, or a status (reported).
SaaStatus readPath(CustomContext context, int32_t item, char (&path)[SAA_NAME_LENGTH]) {
    path[0] = '\0';
    const SaaStatus status = SAA_dialogitemGetStringValue(context, item, SAA_NAME_LENGTH, path);
    if (status != 0) return SDK_ERROR("SAA_dialogitemGetStringValue", status);
    path[SAA_NAME_LENGTH - 1] = '\0';
    return 0;
}

SaaStatus closeFile(std::FILE *file, const char *path) {
    if (std::fclose(file) != 0) {
        errorMessage("Cannot close file %s.", path);
        return statusFileError;
    }
    return 0;
}

}  // namespace

DialogViewer *dialogViewer() { return viewer; }

// --- Preparing the dialog ---

SaaStatus prepareNewDialog(CustomContext context, EffectInstanceData *record) {
    enableAffectedElementItems(context, 1);
    const SaaStatus status = prepareDialog(context, record);
    if (status != 0) return status;
    setEnabled(context, itemRevert, false);
    viewer->damping().resetUserCurve();
    return 0;
}

SaaStatus prepareEditDialog(CustomContext context, EffectInstanceData *record) {
    if (record == nullptr) return INTERNAL_ERROR();
    Effect *effect = nullptr;
    SaaStatus status = Effect::findEffect(record->scene, record->icon, effect);
    if (status != 0) return status;
    if (effect == nullptr) return INTERNAL_ERROR();

    // A clamped effect keeps its choice of affected elements locked.
    SaaBoolean clamped = 0;
    if (Effect::hasClampedMarker(record->scene, record->icon, clamped) != 0) clamped = 0;
    enableAffectedElementItems(context, clamped ? 0 : 1);

    if ((status = prepareDialog(context, record)) != 0) return status;
    setEnabled(context, itemRevert, true);
    if ((status = addCallback(context, itemRevert, revertCallback, effect)) != 0) return status;
    if ((status = addCallback(context, itemApply, applyCallback, effect)) != 0) return status;
    viewer->damping().copyUserCurve(effect->damping());
    return 0;
}

void enableAffectedElementItems(CustomContext context, SaaBoolean enabled) {
    for (int32_t item : kAffectedElementItems) setEnabled(context, item, enabled != 0);
}

SaaStatus prepareDialog(CustomContext context, EffectInstanceData *record) {
    if (record == nullptr) return INTERNAL_ERROR();
    if (viewer == nullptr) {
        SaaStatus status = 0;
        viewer = new (std::nothrow) DialogViewer(status);
        if (viewer == nullptr) return allocationError(elementName(record->icon, 0), "dialogViewer");
        if (status != 0) {
            delete viewer;
            viewer = nullptr;
            return status;
        }
    }

    char name[SAA_NAME_LENGTH] = "";
    SaaStatus status = SAA_elementGetName(&record->scene, &record->icon, SAA_NAME_LENGTH, name);
    if (status != 0) return SDK_ERROR("SAA_elementGetName", status);
    name[SAA_NAME_LENGTH - 1] = '\0';
    status = SAA_dialogitemSetStringValue(context, itemEffectName, name);
    if (status != 0) return SDK_ERROR("SAA_dialogitemSetStringValue", status);

    refreshEnabledStates(context);
    setEnabled(context, itemInactive, false);

    struct Registration {
        int32_t item;
        SaaDialogCallback callback;
        void *userData;
    };
    const Registration first[] = {
        {itemTargetScene, scopeCallback, nullptr},     {itemTargetSelected, scopeCallback, nullptr},
        {itemTargetVertices, kindCallback, nullptr},   {itemTargetCluster, kindCallback, nullptr},
        {itemTargetObject, kindCallback, nullptr},     {itemDeformOption, deformOptionCallback, nullptr},
    };
    for (const Registration &registration : first)
        if ((status = addCallback(context, registration.item, registration.callback, registration.userData)) != 0)
            return status;
    for (int32_t item : kDampingItems)
        if ((status = addCallback(context, item, viewerCallback, nullptr)) != 0) return status;
    if ((status = addCallback(context, itemDiameter, diameterCallback, nullptr)) != 0) return status;
    if ((status = addCallback(context, itemStartDamping, startDampingCallback, nullptr)) != 0) return status;
    for (int32_t item : kViewItems)
        if ((status = addCallback(context, item, viewerCallback, nullptr)) != 0) return status;
    if ((status = addCallback(context, itemDefaults, defaultsCallback, record)) != 0) return status;
    if ((status = addCallback(context, itemLoadPath, loadCallback, record)) != 0) return status;
    if ((status = addCallback(context, itemSavePath, saveCallback, record)) != 0) return status;
    // The dialog works without its documentation button.
    addCallback(context, itemDocumentation, documentationCallback, nullptr);
    return 0;
}

// --- Enabled states ---

SaaStatus scopeCallback(CustomContext context, int32_t /*item*/, void * /*userData*/) {
    // "Visible only" means something only for the whole scene.
    const bool scene = readEnabled(context, itemTargetScene, 1) && readState(context, itemTargetScene, 1);
    setEnabled(context, itemVisibleOnly, scene);
    return 0;
}

SaaStatus kindCallback(CustomContext context, int32_t /*item*/, void * /*userData*/) {
    const bool vertices = readEnabled(context, itemTargetVertices, 1) && readState(context, itemTargetVertices, 1);
    setEnabled(context, itemTaggedOnly, vertices);

    // Whole objects are moved by constraints: neither a modelling tool nor
    // added on top of other deformations.
    const bool objects = readState(context, itemTargetObject, 0) != 0;
    if (objects) {
        setState(context, itemImmediateFx, 0);
        setState(context, itemAdditiveFx, 0);
    }
    setEnabled(context, itemImmediateFx, readEnabled(context, itemTargetObject, 1) && !objects);
    setEnabled(context, itemAdditiveFx, !objects);
    return deformOptionCallback(context, itemDeformOption, nullptr);
}

SaaStatus deformOptionCallback(CustomContext context, int32_t /*item*/, void * /*userData*/) {
    const bool objects = readState(context, itemTargetObject, 0) != 0;
    const bool deformOption = readState(context, itemDeformOption, 1) != 0;
    setEnabled(context, itemObjectOptions, objects);
    for (int32_t item : kDeformOptionItems) setEnabled(context, item, objects && deformOption);
    for (int32_t item : kObjectItems) setEnabled(context, item, objects);
    return 0;
}

// --- Viewer and numbers ---

SaaStatus viewerCallback(CustomContext context, int32_t item, void * /*userData*/) {
    if (viewer != nullptr) {
        switch (item) {
        case itemOrthographic: viewer->setPerspective(0); break;
        case itemPerspective: viewer->setPerspective(1); break;
        case itemShaded: viewer->setShaded(1); break;
        case itemWireGrid: viewer->setShaded(0); break;
        default: break;
        }
    }
    drawViewer(context);
    return 0;
}

SaaStatus diameterCallback(CustomContext context, int32_t /*item*/, void * /*userData*/) {
    float diameter = 0.0f;
    readFloat(context, itemDiameter, diameter);
    if (!(diameter > 0.0f)) {  // NaN as well
        errorMessage("Invalid Diameter value reset to default %.1f. Diameter must be greater than 0.0.",
                     kDefaultDiameter);
        writeFloat(context, itemDiameter, kDefaultDiameter);
    }
    return 0;
}

SaaStatus startDampingCallback(CustomContext context, int32_t /*item*/, void * /*userData*/) {
    // A failed read leaves the largest float, which becomes 100.
    float startDamping = 3.402823466e38f;
    readFloat(context, itemStartDamping, startDamping);
    float corrected = startDamping;
    if (!(startDamping >= 0.0f))  // NaN as well
        corrected = 0.0f;
    else if (startDamping > 100.0f)
        corrected = 100.0f;
    if (!(corrected == startDamping)) {
        errorMessage("Invalid Start Damping value reset to %.1f. Start Damping must be between 0.0 and 100.0.",
                     corrected);
        writeFloat(context, itemStartDamping, corrected);
    }
    drawViewer(context);
    return 0;
}

// --- The effect and its defaults ---

SaaStatus revertCallback(CustomContext context, int32_t /*item*/, void *userData) {
    const Effect *effect = static_cast<const Effect *>(userData);
    if (effect == nullptr) return INTERNAL_ERROR();
    const SaaStatus status = effect->writeDialog(context);
    if (status != 0) return status;
    refreshEnabledStates(context);
    drawViewer(context);
    return 0;
}

SaaStatus applyCallback(CustomContext context, int32_t /*item*/, void *userData) {
    Effect *effect = static_cast<Effect *>(userData);
    if (effect == nullptr) {
        INTERNAL_ERROR();
        return statusFailed;
    }
    if (effect->readDialog(context) != 0) return statusFailed;

    // The changed effect is no longer a plain copy of its results.
    constexpr uint32_t kCopyWithResults = 0x40000u;
    uint32_t flags = 0;
    SaaStatus status = SAA_copyFlagGet(&flags);
    if (status != 0) {
        SDK_ERROR("SAA_copyFlagGet", status);
        return 0;
    }
    status = SAA_copyFlagSet(flags & ~kCopyWithResults);
    if (status != 0) SDK_ERROR("SAA_copyFlagSet", status);
    return 0;
}

SaaStatus defaultsCallback(CustomContext context, int32_t /*item*/, void *userData) {
    const EffectInstanceData *record = static_cast<const EffectInstanceData *>(userData);
    if (record == nullptr) return INTERNAL_ERROR();
    const SaaStatus status = Effect::setDialogDefaults(context, record->scene, record->icon);
    if (status != 0) return status;
    refreshEnabledStates(context);
    drawViewer(context);
    return 0;
}

// --- Settings files ---

SaaStatus loadCallback(CustomContext context, int32_t /*item*/, void *userData) {
    const EffectInstanceData *record = static_cast<const EffectInstanceData *>(userData);
    if (record == nullptr) return INTERNAL_ERROR();
    char path[SAA_NAME_LENGTH];
    SaaStatus status = readPath(context, itemLoadPath, path);
    if (status != 0) return status;
    std::FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        errorMessage("Cannot open file %s.", path);
        return statusFileError;
    }
    status = Effect::loadBlock(context, file, record->scene, record->icon);
    if (status != 0) {
        std::fclose(file);
        return status;
    }
    if ((status = closeFile(file, path)) != 0) return status;
    refreshEnabledStates(context);
    return 0;
}

SaaStatus saveCallback(CustomContext context, int32_t /*item*/, void *userData) {
    if (userData == nullptr) return INTERNAL_ERROR();
    char path[SAA_NAME_LENGTH];
    SaaStatus status = readPath(context, itemSavePath, path);
    if (status != 0) return status;
    // Written beside the path and put in its place once whole: a save that
    // fails leaves the previous file (or whatever the path named) as it was.
    SettingsFileWriter writer;
    std::FILE *file = writer.open(path);
    if (file == nullptr) {
        errorMessage("Cannot open file %s.", path);
        return statusFileError;
    }
    status = Effect::saveBlock(context, file);
    if (status != 0) {
        writer.abandon();
        return status;
    }
    if (!writer.commit()) {
        errorMessage("Cannot close file %s.", path);
        return statusFileError;
    }
    return 0;
}

// --- Documentation ---

SaaStatus documentationCallback(CustomContext /*context*/, int32_t /*item*/, void * /*userData*/) {
    // The user's own command, run as it stands: nothing of the dialog goes into it.
    const char *command = std::getenv("HVN_HTML_DOC");
    if (command == nullptr) return 0;
    if (std::system(command) == -1) {
        errorMessage("Cannot browse %s. System reported: %s", command, std::strerror(errno));
        return 0;
    }
    return statusDeclined;
}

}  // namespace plovenstrand
