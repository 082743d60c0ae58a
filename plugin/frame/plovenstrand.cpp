// The entry points: one step of the effect's life each. Every failure is
// reported where it happens; the entry point only turns it into the status
// the host expects.
#include "plovenstrand.h"

#include "EffectInstanceData.h"
#include "dialog/dialogItemCallbacks.h"
#include "effect/Effect.h"
#include "messages.h"

#include <new>

namespace plovenstrand {

static const char kModule[] = "plovenstrand";

namespace {

const char kSdkVersion[] = "SDKv1.71.6";
const char kProductId[] = "Plovenstrand.d101";
// Copy flag: the effect is copied with its results. A copy of this effect
// would share the original's selected elements, so it is switched off.
constexpr uint32_t kCopyWithResults = 0x40000u;

enum : int32_t { minimumSplinePoints = 2, minimumCubicSplinePoints = 4 };

SaaStatus getIcon(CustomContext context, ElementHandle &icon) {
    icon = emptyElement();
    const SaaStatus status = SAA_customContextGetIcon(context, &icon);
    if (status != 0) SDK_ERROR("SAA_customContextGetIcon", status);
    return status;
}

// The scene steps that Setup and Init share.
SaaStatus startScene(SceneHandle &scene) {
    SaaStatus status = SAA_sceneInitInternal(kSdkVersion);
    if (status != 0) return SDK_ERROR("SAA_sceneInit", status);
    status = SAA_sceneGetCurrent(&scene);
    if (status != 0) return SDK_ERROR("SAA_sceneGetCurrent", status);
    return 0;
}

void traceStep(const char *step, const ElementHandle &icon) {
    if (fullTrace()) trace("EFFECT %s: %s\n", elementName(icon, 0), step);
}

// The control points a curve needs before frames can be built along it, or
// 0 with a nonzero status.
SaaStatus minimumControlPoints(const SceneHandle &scene, const ElementHandle &curve, int32_t modelType,
                               int32_t &minimum) {
    minimum = 0;
    if (modelType == SAA_MODEL_SPLINE) {
        int32_t splineType = -1;
        const SaaStatus status = SAA_splineGetType(&scene, &curve, &splineType);
        if (status != 0) return SDK_ERROR("SAA_splineGetType", status);
        minimum = (splineType == SAA_SPLINE_LINEAR || splineType == SAA_SPLINE_BEZIER) ? minimumSplinePoints
                                                                                       : minimumCubicSplinePoints;
        return 0;
    }
    int32_t degree = 0;
    const SaaStatus status = SAA_nurbsCurveGetDegree(&scene, &curve, &degree);
    if (status != 0) return SDK_ERROR("SAA_nurbsCurveGetDegree", status);
    minimum = degree + 1;
    return 0;
}

SaaStatus setup(CustomContext context) {
    readTraceSwitch();
    SceneHandle scene;
    if (startScene(scene) != 0) return statusFailed;
    ElementHandle icon;
    if (getIcon(context, icon) != 0) return statusFailed;
    traceStep("Setup", icon);

    SaaStatus status = statusInternalError;
    EffectInstanceData *record = createInstanceData(context, status);
    if (record == nullptr) return statusFailed;

    int32_t selected = 0;
    status = SAA_selectlistGetNbElements(&scene, &selected);
    if (status != 0) {
        SDK_ERROR("SAA_selectlistGetNbElements", status);
        return statusFailed;
    }
    if (selected != 1) {
        warningMessage("One curve must be selected to create the %s effect.", kProductId);
        return statusDeclined;
    }
    ElementHandle curve = emptyElement();
    status = SAA_selectlistGetElements(&scene, 1, &curve);
    if (status != 0) {
        SDK_ERROR("SAA_selectlistGetElements", status);
        return statusFailed;
    }
    int32_t modelType = -1;
    status = SAA_modelGetType(&scene, &curve, &modelType);
    if (status != 0) {
        SDK_ERROR("SAA_modelGetType", status);
        return statusFailed;
    }
    if (modelType != SAA_MODEL_SPLINE && modelType != SAA_MODEL_NURBS_CURVE) {
        warningMessage("One curve must be selected to create the %s effect.", kProductId);
        return statusDeclined;
    }

    int32_t controlPoints = 0;
    status = SAA_modelGetNbVertices(&scene, &curve, &controlPoints);
    if (status != 0) {
        SDK_ERROR("SAA_modelGetNbVertices", status);
        return statusFailed;
    }
    int32_t minimum = 0;
    if (minimumControlPoints(scene, curve, modelType, minimum) != 0) return statusFailed;
    if (controlPoints < minimum) {
        errorMessage("Reference curve %s must at least have %d control points to be valid.", elementName(curve, 1),
                     minimum);
        return statusDeclined;
    }

    status = SAA_customContextAddArgument(context, 1, &curve);
    if (status != 0) {
        SDK_ERROR("SAA_customContextAddArgument", status);
        return statusFailed;
    }
    return prepareNewDialog(context, record) != 0 ? statusFailed : 0;
}

SaaStatus init(CustomContext context) {
    readTraceSwitch();
    SceneHandle scene;
    if (startScene(scene) != 0) return statusFailed;
    ElementHandle icon;
    if (getIcon(context, icon) != 0) return statusFailed;
    traceStep("Init", icon);

    // A restored icon carries the pointer record of the run that saved it.
    // It goes before anything can fail, so that no entry point ever finds an
    // address of that run; a restored effect gets its instance record only
    // after this.
    if (Effect::removePointerRecord(scene, icon) != 0) return statusFailed;

    // A restored effect has no record yet: Setup did not run for it.
    SaaStatus status = statusInternalError;
    EffectInstanceData *record = fetchInstanceData(context, status);
    if (status != 0) return statusFailed;
    if (record == nullptr) {
        record = createInstanceData(context, status);
        if (record == nullptr) return statusFailed;
    }

    status = statusInternalError;
    auto *effect = new (std::nothrow) Effect(context, scene, icon, status);
    if (effect == nullptr) {
        allocationError(elementName(icon, 0), "effect");
        return statusDeclined;
    }
    // A half-built effect is kept once its icon owns it: the callbacks
    // registered while it was built refer to it, and the icon's destroy
    // callback frees it. Before that, nothing refers to it.
    if (status != 0) {
        if (!effect->ownedByIcon()) delete effect;
        return statusFailed;
    }

    uint32_t flags = 0;
    status = SAA_copyFlagGet(&flags);
    if (status != 0) {
        SDK_ERROR("SAA_copyFlagGet", status);
        return 0;
    }
    status = SAA_copyFlagSet(flags & ~kCopyWithResults);
    if (status != 0) SDK_ERROR("SAA_copyFlagSet", status);
    return 0;
}

SaaStatus edit(CustomContext context) {
    ElementHandle icon;
    if (getIcon(context, icon) != 0) return statusFailed;
    traceStep("Edit", icon);
    SaaStatus status = statusInternalError;
    EffectInstanceData *record = fetchInstanceData(context, status);
    if (status != 0) return statusFailed;
    if (record == nullptr) {
        INTERNAL_ERROR();
        return statusDeclined;
    }
    return prepareEditDialog(context, record) != 0 ? statusFailed : 0;
}

// The instance record and the live effect, or a status for the entry point.
SaaStatus findRecordAndEffect(CustomContext context, EffectInstanceData *&record, Effect *&effect) {
    effect = nullptr;
    SaaStatus status = statusInternalError;
    record = fetchInstanceData(context, status);
    if (status != 0) return statusFailed;
    if (record == nullptr) {
        INTERNAL_ERROR();
        return statusDeclined;
    }
    if (Effect::findEffect(record->scene, record->icon, effect) != 0) return statusFailed;
    if (effect == nullptr) {
        INTERNAL_ERROR();
        return statusDeclined;
    }
    return 0;
}

SaaStatus update(CustomContext context) {
    ElementHandle icon;
    if (getIcon(context, icon) != 0) return statusFailed;
    int32_t index = -1;
    SaaStatus status = SAA_customContextGetCurrentResultIndex(context, &index);
    if (status != 0) {
        SDK_ERROR("SAA_customContextGetCurrentResultIndex", status);
        return statusFailed;
    }
    if (fullTrace()) trace("EFFECT %s: Update index %d\n", elementName(icon, 0), index);
    if (index < 0) {
        INTERNAL_ERROR();
        return 0;
    }

    EffectInstanceData *record = nullptr;
    Effect *effect = nullptr;
    status = findRecordAndEffect(context, record, effect);
    if (status != 0) return status;

    ElementHandle arguments[3] = {emptyElement(), emptyElement(), emptyElement()};
    status = SAA_customContextGetArguments(context, 3, arguments);
    if (status != 0) {
        SDK_ERROR("SAA_customContextGetArguments", status);
        return statusFailed;
    }
    const ElementHandle &curve = arguments[1];
    int32_t modelType = -1;
    status = SAA_modelGetType(&record->scene, &curve, &modelType);
    if (status != 0) {
        SDK_ERROR("SAA_modelGetType", status);
        return statusFailed;
    }
    if (modelType == SAA_MODEL_NULL) {
        warningMessage("Disabling %s since its reference curve %s was deleted into a null.", elementName(icon, 0),
                       elementName(curve, 1));
        return statusDeclined;
    }
    return effect->update(context, index) != 0 ? statusFailed : 0;
}

SaaStatus save(CustomContext context) {
    ElementHandle icon;
    if (getIcon(context, icon) != 0) return statusFailed;
    traceStep("Save", icon);
    EffectInstanceData *record = nullptr;
    Effect *effect = nullptr;
    const SaaStatus status = findRecordAndEffect(context, record, effect);
    if (status != 0) return status;
    return effect->save(context) != 0 ? statusFailed : 0;
}

SaaStatus cleanup(CustomContext context) {
    // The record is released even when the icon cannot be had for the trace,
    // and the failed query still fails the step; the record is fetched once,
    // since a second query that fails would lose it.
    ElementHandle icon;
    const SaaStatus iconStatus = getIcon(context, icon);
    if (iconStatus == 0) traceStep("Cleanup", icon);
    const SaaStatus released = releaseInstanceData(context);
    return iconStatus == 0 && released == 0 ? 0 : statusFailed;
}

}  // namespace
}  // namespace plovenstrand

extern "C" {

SaaStatus plovenstrandSetup(CustomContext context) { return plovenstrand::setup(context); }
SaaStatus plovenstrandInit(CustomContext context) { return plovenstrand::init(context); }
SaaStatus plovenstrandEdit(CustomContext context) { return plovenstrand::edit(context); }
SaaStatus plovenstrandUpdate(CustomContext context) { return plovenstrand::update(context); }
SaaStatus plovenstrandSave(CustomContext context) { return plovenstrand::save(context); }
SaaStatus plovenstrandCleanup(CustomContext context) { return plovenstrand::cleanup(context); }

}
