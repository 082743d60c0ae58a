// The gathered vertices of one model: moved at every update by the motion of
// each vertex's frame, weighted by the damping, and kept across a scene save
// as two records on the effect's icon.
#pragma once

#include "damping/DampingSpl.h"
#include "elements/SelElem.h"
#include "saaSdk.h"

#include <cstdint>

namespace plovenstrand {

// A frame's motion followed by the model's inverse deformation.
struct FrameTarget {
    double m[4][3];
};

class SelElemVertices : public SelElem {
public:
    // After a gathering. points (count entries, allocated with new[]) pass to
    // the object whatever the status; a nonzero status means the caller
    // deletes the object.
    SelElemVertices(const SceneHandle &scene, const ElementHandle &icon, const ElementHandle &model,
                    SaaBoolean modellingTool, int32_t count, SelPoint *points, SaaStatus &status);
    // The same, also taking over `workingVertices` (allocated with new[],
    // null or `workingCount` entries): the gathering's copy of the model's
    // vertices, used as the element's working copy when the counts agree.
    SelElemVertices(const SceneHandle &scene, const ElementHandle &icon, const ElementHandle &model,
                    SaaBoolean modellingTool, int32_t count, SelPoint *points, SaaPoint *workingVertices,
                    int32_t workingCount, SaaStatus &status);
    ~SelElemVertices() override;

    // Reads all vertices once, moves the gathered ones, writes all back. A
    // point whose vertex index lies outside the model is skipped; a point whose
    // frame is not in the table follows the curve motion.
    SaaStatus move(const SaaMatrix curveMotion, const FrameMotions &frameMotions, const DampingSpl &damping,
                   SaaBoolean additive, const SaaMatrix hierarchy) override;
    // The version-3 header and the points under the index's tags.
    void saveUserData(int32_t index) override;
    void destroyUserData(int32_t index) override;

    // --- Read access ---
    SaaBoolean modellingTool() const { return modellingTool_; }
    const SaaMatrix &restInverse() const { return restInverse_; }
    int32_t count() const { return count_; }
    const SelPoint *points() const { return points_; }
    int32_t vertexCount() const { return vertexCount_; }
    int32_t modelType() const { return modelType_; }
    SaaBoolean isBezier() const { return isBezier_; }

private:
    friend SelElem *loadSelElemVertices(const SceneHandle &scene, const ElementHandle &icon, int32_t index,
                                        const ElementHandle &model, SaaBoolean modellingTool);
    // Empty object, filled from saved data by readUserData.
    SelElemVertices(const SceneHandle &scene, const ElementHandle &icon, const ElementHandle &model,
                    SaaBoolean modellingTool);
    SaaStatus readUserData(int32_t index);
    SaaStatus readHeader(const char *tag, int32_t size, int32_t &version);
    SaaStatus readPoints(const char *tag, int32_t version);
    SaaStatus prepareBuffers();
    // Makes dampingValues_ hold the damping of each point's distance under
    // these settings, evaluating them again only when the settings changed.
    void refreshDampingValues(const DampingSpl &damping);
    // The frame motions premultiplied for this pass, or null when the pass
    // applies them in turn (no motions, more frames than points, memory short).
    const FrameTarget *prepareFrameTargets(const FrameMotions &frameMotions, const SaaMatrix deformationInverse);

    SaaBoolean modellingTool_ = 0;
    SaaMatrix restInverse_ = {};
    int32_t count_ = 0;
    SelPoint *points_ = nullptr;
    int32_t vertexCount_ = 0;
    SaaPoint *vertices_ = nullptr;
    int32_t modelType_ = 0;
    SaaBoolean isBezier_ = 0;
    SaaPoint *handles_ = nullptr;
    // Whether prepareBuffers ran to its end: the model's type is known and
    // every buffer the move needs exists.
    bool buffersPrepared_ = false;
    // Damping value of each point (before the power), for the settings kept
    // beside it; computed at the first move after gathering or loading.
    float *dampingValues_ = nullptr;
    // Room for the damping's table of outcomes (many points only), or null.
    float *dampingTable_ = nullptr;
    bool dampingValuesReady_ = false;
    DampingCurveSettings dampingValuesSettings_ = {};
    FrameTarget *frameTargets_ = nullptr;
    int32_t frameTargetCapacity_ = 0;
    // Whether the points name distinct vertices in increasing order, found
    // at the first move: only then does a move pass use several threads.
    bool pointsOrderKnown_ = false;
    bool pointsInOrder_ = false;
};

// Rebuilds the vertices of result `index` from the records saved on the icon,
// then removes the records. Null when there are none or the build failed.
SelElem *loadSelElemVertices(const SceneHandle &scene, const ElementHandle &icon, int32_t index,
                             const ElementHandle &model, SaaBoolean modellingTool);

}  // namespace plovenstrand
