// The effect object: one per live effect instance. It owns the curve volume
// and the damping spline, holds the options and the clamping state, and is
// found again from the effect's icon through the HVNEffectPtr record.
#pragma once

#include "damping/DampingSpl.h"
#include "saaSdk.h"
#include "volume/SelVolume.h"

#include <cstdint>
#include <cstdio>

namespace plovenstrand {

class Effect {
public:
    // Registers the icon, Clamp-curve and reference-curve callbacks, builds the
    // curve volume, reads the options, restores a saved clamping state or
    // registers the icon as the head of each result list, and attaches the
    // pointer record. `status` is 0 when the effect is usable; the object is
    // returned in every case. Once ownedByIcon, the callbacks refer to it and
    // the icon's destroy callback frees it; before, nothing refers to it and
    // the caller frees it.
    Effect(CustomContext context, const SceneHandle &scene, const ElementHandle &icon, SaaStatus &status);
    ~Effect();
    Effect(const Effect &) = delete;
    Effect &operator=(const Effect &) = delete;

    // --- Options ---
    SaaStatus readCustomValues(CustomContext context);
    // Between the options and the dialog ("apply", "revert", "defaults").
    SaaStatus readDialog(CustomContext context);
    SaaStatus writeDialog(CustomContext context) const;
    static SaaStatus setDialogDefaults(CustomContext context, const SceneHandle &scene, const ElementHandle &icon);

    // Whether every construction step succeeded. A half-built effect stays
    // until its icon goes, but refuses to clamp, unclamp, update and save:
    // each refusal shows the internal-error message, since the status it
    // returns tells the host that its step failed and was reported.
    bool built() const { return built_ != 0; }
    // Whether the icon's destroy callback is registered, and so frees the object.
    bool ownedByIcon() const { return ownedByIcon_ != 0; }
    // The effect objects of this process that are not yet freed.
    static int32_t liveCount();

    // --- The icon's records ---
    // The live effect of an icon, or null (status 0) when it has none.
    static SaaStatus findEffect(const SceneHandle &scene, const ElementHandle &icon, Effect *&effect);
    // Removes the icon's pointer record, if any: a restored icon carries the
    // address of an object of the run that saved it.
    static SaaStatus removePointerRecord(const SceneHandle &scene, const ElementHandle &icon);
    // Whether the icon carries the HVNEffectClamped marker.
    static SaaStatus hasClampedMarker(const SceneHandle &scene, const ElementHandle &icon, SaaBoolean &flag);
    // A 2-byte marker record: present while value is nonzero. Failures are
    // reported only.
    void setIconMarker(const char *tag, SaaBoolean value);

    // --- Update (once per result index and evaluation) ---
    SaaStatus update(CustomContext context, int32_t index);
    // At the effect's own result: the curve, frame and hierarchy motions that
    // every element move of this evaluation uses.
    SaaStatus initMove(CustomContext context);

    // --- Clamping ---
    SaaStatus clamp(CustomContext context);
    SaaStatus unclamp(CustomContext context);
    // The Clamp curve steps from 0 to 1 and back: constant interpolation.
    void setClampInterpolation();

    // --- Persistence ---
    // Alternately the beginning and the end of a scene save.
    SaaStatus save(CustomContext context);
    // The clamping-state record of a restored effect, in every size written.
    SaaStatus loadClampState();
    void destroyClampState();
    // The settings file: the volume's, the damping spline's and the effect's
    // blocks, between the dialog and the file.
    static SaaStatus saveBlock(CustomContext context, std::FILE *file);
    static SaaStatus loadBlock(CustomContext context, std::FILE *file, const SceneHandle &scene,
                               const ElementHandle &icon);

    // --- Read access ---
    const SceneHandle &scene() const { return scene_; }
    const ElementHandle &icon() const { return icon_; }
    const ElementHandle &referenceCurve() const { return referenceCurve_; }
    SelVolume *volume() const { return volume_; }
    const DampingSpl &damping() const { return damping_; }
    const UserCurveRef &userCurve() const { return damping_.userCurve(); }
    SaaBoolean immediateFx() const { return immediateFx_; }
    SaaBoolean additiveFx() const { return additiveFx_; }
    SaaBoolean lockClamping() const { return lockClamping_; }
    SaaBoolean clamped() const { return clamped_; }
    const SaaMatrix &clampInverse() const { return clampInverse_; }
    const ElementHandle &clampParent() const { return clampParent_; }
    const SaaMatrix &clampParentMatrix() const { return clampParentMatrix_; }
    int32_t hierarchyState() const { return hierarchyState_; }
    const SaaMatrix &moveMatrix() const { return moveMatrix_; }
    const SaaMatrix *motion() const { return motion_; }
    const SaaMatrix &parentChange() const { return parentChange_; }
    SaaBoolean savingScene() const { return savingScene_; }

    // --- Callbacks (user data: the effect) ---
    static SaaStatus clampCallback(CustomContext context, const char *curveName, void *effect);
    static SaaStatus iconDestroyCallback(CustomContext context, const SceneHandle *scene,
                                         const ElementHandle *element, void *effect);
    static SaaStatus referenceCurveDestroyCallback(CustomContext context, const SceneHandle *scene,
                                                   const ElementHandle *element, void *effect);

private:
    SaaStatus construct(CustomContext context);
    SaaStatus restoreClampedState(CustomContext context);
    SaaStatus attachPointerRecord();
    SaaStatus readParent(ElementHandle &parent, SaaBoolean &isRoot);
    void forgetReferenceCurveCallback(CustomContext context);
    static bool isLive(const void *address);

    SceneHandle scene_;
    ElementHandle icon_;
    ElementHandle referenceCurve_;
    SelVolume *volume_ = nullptr;
    DampingSpl damping_;
    SaaBoolean immediateFx_ = 0;
    SaaBoolean additiveFx_ = 0;
    SaaBoolean lockClamping_ = 0;
    SaaBoolean clamped_ = 0;
    SaaMatrix clampInverse_;
    ElementHandle clampParent_;
    SaaMatrix clampParentMatrix_;
    // 1 same parent as when clamped; 0 reparented since; -1 reparented and
    // saved so; -2 clamped by an older version that kept no parent data.
    int32_t hierarchyState_ = 1;
    SaaMatrix moveMatrix_;
    const SaaMatrix *motion_ = nullptr;  // owned by the volume
    SaaMatrix parentChange_;
    SaaBoolean savingScene_ = 0;
    // Set once the reference-curve destroy callback has been registered and
    // while it may still be called.
    SaaBoolean referenceCurveWatched_ = 0;
    SaaBoolean ownedByIcon_ = 0;
    SaaBoolean built_ = 0;
    // The chain of live effects, so that a callback the host could not
    // remove can tell a freed effect from a live one.
    Effect *nextLive_ = nullptr;
    static Effect *firstLive_;
};

}  // namespace plovenstrand
