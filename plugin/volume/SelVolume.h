// The selection volume: the region of space that decides which elements the
// effect deforms, its "Affected Elements" options, the gathering of affected
// vertices or objects, the results registered with the host, and the table of
// selected elements. The curve volume (SelSlinky) is the concrete volume.
#pragma once

#include "elements/SelElem.h"
#include "saaSdk.h"

#include <cstdint>
#include <cstdio>

namespace plovenstrand {

class DampingSpl;
class SelVolume;

// Transform flags: how a selected whole object follows the deformation.
enum TransformFlag : int32_t {
    transformStoS = 0x01,  // the object's scaling follows the deformation's scaling
    transformRtoR = 0x02,  // the object's rotation follows the deformation's rotation
    transformStoT = 0x04,  // the deformation's scaling moves the object's position
    transformRtoT = 0x08,  // the deformation's rotation moves the object's position
    transformTtoT = 0x10,  // the deformation's translation moves the object's position
    transformDefault = 0x1C,
};

enum TargetScope : int32_t { targetScopeScene = 1, targetScopeSelection = 2 };
enum TargetKind : int32_t { targetKindVertices = 1, targetKindCluster = 2, targetKindObjects = 3 };

// What a volume's nearest-frame search keeps from one point to the next on
// one thread: the points of a mesh come one near the other.
struct PointSearch {
    int32_t lastNearest = -1;  // the frame the last search by the tree found
    // The last point searched by the rows, its frame, and how far (at least)
    // every origin beyond the frames next to it lies from that point.
    float x = 0.0f, y = 0.0f, z = 0.0f;
    int32_t rowsFrame = -1;
    double othersBeyond = 0.0;
};

// The eight dialog options that getDialogOptions / setDialogOptions move.
struct VolumeOptions {
    int32_t targetScope = targetScopeScene;
    SaaBoolean visibleOnly = 1;
    SaaBoolean rememberSel = 0;
    int32_t targetKind = targetKindVertices;
    SaaBoolean taggedOnly = 0;
    int32_t transformFlags = transformDefault;
    float selVolumeSize = 5.0f;
    SaaBoolean argDeformOption = 1;
};

// User data of a selected element's destroy callback, one per result index
// in one block; pair 0 is never registered.
struct DestroyCallbackData {
    // Null once the volume has let go of the block while the host still held
    // some of its callbacks (their removal failed): those lead nowhere.
    SelVolume *volume;
    int32_t index;
    // The element the callback is registered on; empty when none is, or once
    // that element is being destroyed. The callback is removed from it even
    // when its constraint null is gone and the object can no longer be found.
    ElementHandle watched;
    // In pair 0 of a block the volume let go of: how many of its callbacks
    // the host still holds. The last of them to be called frees the block.
    int32_t pending;
};

class SelVolume {
public:
    SelVolume(CustomContext context, const SceneHandle &scene, const ElementHandle &iconElement,
              SaaStatus &status);
    // Frees the table, the results and the callback data; the selected elements
    // themselves are deleted by releaseSelectedElements before.
    virtual ~SelVolume();
    SelVolume(const SelVolume &) = delete;
    SelVolume &operator=(const SelVolume &) = delete;

    // --- The volume interface: slots 1 to 9 in this order, the destructor
    // being slot 0; the volume's own additions follow them ---
    virtual ElementHandle *referenceElement();
    virtual void showClamped(SaaBoolean clamped) = 0;
    // One motion matrix per frame, or null.
    virtual const SaaMatrix *motionMatrices();
    virtual SaaStatus loadUserData(const SaaMatrix clampInverse);
    virtual SaaStatus saveUserData();
    virtual void destroyUserData();
    virtual SaaStatus captureRest() = 0;
    // point: world x, y, z, w. Fills `out` (point, ratio, frame) when inside.
    virtual SaaBoolean containsPoint(const double point[4], SelPoint &out) = 0;
    virtual SaaStatus updateShape() = 0;

    // The number of matrices motionMatrices gives.
    virtual int32_t motionMatrixCount() const { return 0; }
    // The point test in two halves, so that a large gathering can spread the
    // costly one over worker threads. `nearestFrame` gives the frame that
    // may hold the point (-1: outside); it calls no SDK function and changes
    // nothing in the volume, so any thread may run it with a `search` of its
    // own. `finishPoint`, on the thread the host called, completes the test
    // of a point with that frame. Together they answer as containsPoint
    // does. A volume that does not split its test gathers on one thread.
    virtual bool splitsPointTest() const { return false; }
    virtual int32_t nearestFrame(const double point[4], PointSearch &search) const;
    virtual SaaBoolean finishPoint(const double point[4], int32_t frame, SelPoint &out);
    // finishPoint split in turn, where the volume can: `prepareFinish`, on
    // the host's thread and in the points' order, makes ready what finishing
    // with `frame` needs, with the SDK calls and reports finishPoint would
    // make (false: the point is outside); `finishPrepared`, on any thread
    // after that, completes the test as finishPoint would. False from
    // `finishesAnywhere` (the default; also when memory is short): only
    // finishPoint may be used.
    virtual bool finishesAnywhere() { return false; }
    virtual bool prepareFinish(int32_t frame);
    virtual SaaBoolean finishPrepared(const double point[4], int32_t frame, SelPoint &out) const;

    // --- Options ---
    SaaStatus readCustomValues(CustomContext context);
    SaaStatus readStartDamping(CustomContext context);
    SaaStatus readDialog(CustomContext context);
    SaaStatus writeDialog(CustomContext context) const;
    static SaaStatus setDialogDefaults(CustomContext context);
    static SaaStatus getDialogOptions(CustomContext context, VolumeOptions &options);
    static SaaStatus setDialogOptions(CustomContext context, const VolumeOptions &options);
    // The "SelVolume 3" settings block, between the dialog and the file.
    static SaaStatus saveBlock(CustomContext context, std::FILE *file);
    static SaaStatus loadBlock(CustomContext context, std::FILE *file);

    // --- Gathering and results ---
    SaaStatus selectElements(CustomContext context, SaaBoolean modellingTool, int32_t exclusionCount,
                             const ElementHandle *exclusions);
    SaaStatus readResults(CustomContext context);
    // 0 nothing to do, 1 the effect's own update, 2 move the element.
    int32_t classifyUpdate(int32_t index);
    SaaStatus moveElement(int32_t index, const SaaMatrix curveMotion, const FrameMotions &frameMotions,
                          const DampingSpl &damping, SaaBoolean additive, const SaaMatrix hierarchy);

    // --- Release, restore, save ---
    void releaseSelectedElements(CustomContext context, SaaBoolean destroying);
    void releaseResults(CustomContext context, SaaBoolean keepVertexResults);
    SaaStatus restoreSelectedElements(CustomContext context, SaaBoolean modellingTool);
    void saveElementsUserData();
    void destroyElementsUserData();
    void onSelectedElementDestroyed(CustomContext context, const SceneHandle &scene,
                                    const ElementHandle &element, int32_t index);

    // --- Read access ---
    const SceneHandle &scene() const { return scene_; }
    const ElementHandle &iconElement() const { return iconElement_; }
    float selVolumeSize() const { return selVolumeSize_; }
    float startDamping() const { return startDamping_; }
    SaaBoolean argDeformOption() const { return argDeformOption_; }
    int32_t targetScope() const { return targetScope_; }
    SaaBoolean visibleOnly() const { return visibleOnly_; }
    SaaBoolean rememberSel() const { return rememberSel_; }
    int32_t targetKind() const { return targetKind_; }
    SaaBoolean taggedOnly() const { return taggedOnly_; }
    int32_t transformFlags() const { return transformFlags_; }
    int32_t selectedCount() const { return selectedCount_; }
    SelElem *selectedAt(int32_t index) const {
        return (selected_ != nullptr && index >= 0 && index < selectedCount_) ? selected_[index] : nullptr;
    }
    int32_t vertexResultCount() const { return vertexResultCount_; }
    int32_t objectResultCount() const { return objectResultCount_; }
    int32_t liveResultCount() const { return liveResultCount_; }
    const ElementHandle &nullParent() const { return nullParent_; }
    SaaBoolean nullParentGone() const { return nullParentGone_; }

protected:
    SceneHandle scene_;
    ElementHandle iconElement_;
    float selVolumeSize_ = 5.0f;
    float startDamping_ = 5.0f;
    SaaBoolean argDeformOption_ = 1;
    int32_t targetScope_ = targetScopeScene;
    SaaBoolean visibleOnly_ = 1;
    SaaBoolean rememberSel_ = 0;
    int32_t targetKind_ = targetKindVertices;
    SaaBoolean taggedOnly_ = 0;
    int32_t transformFlags_ = transformDefault;
    int32_t selectedCount_ = 0;
    SelElem **selected_ = nullptr;
    int32_t vertexResultCount_ = 1;
    int32_t objectResultCount_ = 1;
    int32_t liveResultCount_ = 0;
    ElementHandle *results_ = nullptr;
    ElementHandle nullParent_;
    DestroyCallbackData *destroyCallbackData_ = nullptr;
    SaaBoolean nullParentGone_ = 0;
    // The null parent's destroy callback is registered (its adding may fail).
    SaaBoolean nullParentWatched_ = 0;
    // A release could not remove every result: the host's lists still hold
    // some, which the next gathering must not take for its own.
    SaaBoolean resultsLeftInHost_ = 0;

private:
    friend SaaStatus nullParentDestroyCallback(CustomContext context, const SceneHandle *scene,
                                               const ElementHandle *element, void *volume);

    // Number of handles in `results` (the three lists together), so that an
    // index from the host can be checked against what was read.
    int32_t resultTotal_ = 0;

    // The eight dialog options as one record, and back.
    VolumeOptions currentOptions() const;
    void adoptOptions(const VolumeOptions &options);
    void selectModelVertices(CustomContext context, SaaBoolean modellingTool, int32_t exclusionCount,
                             const ElementHandle *exclusions, int32_t index, const ElementHandle &model,
                             int32_t &modelCounter, int32_t &vertexCounter);
    void selectObject(CustomContext context, int32_t exclusionCount, const ElementHandle *exclusions,
                      int32_t index, const ElementHandle &model, int32_t &modelCounter);
    SaaStatus createConstraintNull(CustomContext context, const ElementHandle &model, ElementHandle &null);
    void handTransformFlagsToObjects();
    // Live results as counted by readResults (list-0 models, list-1 nulls
    // that still hold their object), and the model constrained to a null.
    int32_t countLiveResults();
    bool constrainedModel(const ElementHandle &null, ElementHandle &model) const;
    // Deletes the selected elements and empties their slots; the table stays.
    void deleteSelectedElements();
    // Undoes a fresh gathering that failed after it began registering: its
    // elements, results, callbacks and constraint nulls go.
    void abandonGathering(CustomContext context);
    // Removes the results a failed release left in the host's lists 0 and 1
    // (each after its placeholder).
    SaaStatus removeLeftoverResults(CustomContext context);
    // Removes the selected elements' destroy callbacks and frees their data.
    void removeDestroyCallbacks(CustomContext context);
    // The null parent is gone: the objects' results stand for nothing.
    void forgetObjectResults();
    // The null parent is unwatched and gone: as its destroy callback would.
    void noticeUnwatchedNullParentGone();
    // Whether a constraint null is gone or going with the null parent's branch.
    bool constraintNullGoesWithParent(const ElementHandle &null);
    // Whether the model of vertex result `index` has no destroy callback.
    bool modelMayBeGoneUnnoticed(int32_t index) const;
    bool stillExists(const ElementHandle &element);
};

// Destroy callbacks registered on selected models / objects and on the null
// parent (user data: the callback data pair / the volume).
SaaStatus selectedElementDestroyCallback(CustomContext context, const SceneHandle *scene,
                                         const ElementHandle *element, void *pair);
SaaStatus nullParentDestroyCallback(CustomContext context, const SceneHandle *scene,
                                    const ElementHandle *element, void *volume);

inline bool sameElement(const ElementHandle &a, const ElementHandle &b) { return a.word[2] == b.word[2]; }
inline bool isEmpty(const ElementHandle &element) { return element.word[2] == -1; }
inline ElementHandle emptyElement() { return ElementHandle{{0, 0, -1, 0, 0}}; }

}  // namespace plovenstrand
