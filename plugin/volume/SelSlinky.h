// The curve volume: the selection volume that follows the reference curve.
// The curve is sampled into a row of coordinate frames (rest frames taken at
// clamp, current frames at every update of the effect); a point belongs to
// the volume when it lies within the radius of its nearest rest frame, and it
// is carried from that rest frame to the matching current frame. The effect's
// icon shows the volume as a thick-walled NURBS tube (the slinky surface).
//
// Frames are 4x4 float matrices used with row vectors: row 0 the normal U,
// row 1 the unit tangent T, row 2 the binormal B, row 3 the origin on the
// curve, all in world coordinates.
#pragma once

#include "volume/SelVolume.h"

#include <cfloat>
#include <cstdint>

namespace plovenstrand {

// --- Frame math on plain values ---

struct Vec3f {
    float x, y, z;
};

inline float dot(const Vec3f &a, const Vec3f &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3f cross(const Vec3f &a, const Vec3f &b);
float length(const Vec3f &v);
// v / |v|, or `fallback` when |v| is below 2^-23.
Vec3f normalised(const Vec3f &v, const Vec3f &fallback);
// A unit vector across the unit vector t: (ty, -tx, 0) normalised, or the X
// axis when t lies along Z.
Vec3f anyPerpendicular(const Vec3f &t);
// v / |v| without a length test.
Vec3f normalisedUnchecked(const Vec3f &v);
// The part of v perpendicular to the unit vector axis (v - (v.axis) axis),
// in the component form the frames are built with.
Vec3f perpendicularPart(const Vec3f &v, const Vec3f &axis);
// v times the upper-left 3x3 part of m (a direction: no translation).
Vec3f mapDirection(const Vec3f &v, const SaaMatrix m);

// The frame a group of the tube is built on: group i of m spread evenly over
// frames 0 to lastFrame, rounded to the nearest. Computed in single precision
// as the surface has always been, and kept within the frames even where that
// precision rounds lastFrame up (above 2^24 frames).
int32_t tubeFrameIndex(int32_t group, int32_t groups, int32_t lastFrame);

// Squared distance from a frame's origin to (px, py, pz), in single precision.
// The nearest-frame search and its index both measure with this one function.
inline float originDistance2(float ox, float oy, float oz, float px, float py, float pz) {
    const float dx = ox - px;
    const float dy = oy - py;
    const float dz = oz - pz;
    return dx * dx + dy * dy + dz * dz;
}

// Index of the frame whose origin is nearest to (px, py, pz): the first frame
// with the smallest distance. -1 when no distance is below the largest float
// (no frames, or a point or origins that are not finite).
int32_t nearestFrameLinear(const SaaMatrix *frames, int32_t count, float px, float py, float pz);

// A bounding-volume tree over the frame origins that answers the same question
// as nearestFrameLinear, with the same answer for every point, without
// measuring every frame. It prunes a box only when even its nearest possible
// origin measures more than the best distance found, with the box bound
// computed by the same single-precision operations as the frame distances, so
// rounding can never prune the frame the linear search would pick.
//
// Each inner node holds the boxes of up to four children side by side and
// each leaf up to sixteen origins, so that a visit measures four boxes or
// four origins per vector operation without a branch per axis.
class FrameOriginTree {
public:
    FrameOriginTree() = default;
    ~FrameOriginTree();
    FrameOriginTree(const FrameOriginTree &) = delete;
    FrameOriginTree &operator=(const FrameOriginTree &) = delete;

    // Builds over the origins of `frames`; false (and empty) when memory is
    // short or no origin is finite.
    bool build(const SaaMatrix *frames, int32_t count);
    void clear();
    bool ready() const { return leaves_ != nullptr; }
    // As nearestFrameLinear over the frames the tree was built on, among the
    // frames that measure at most `limit2`: -1 when none does. `hint`, a
    // frame likely to be near (the answer for a neighbouring point), only
    // makes the search faster: the answer is the same whatever it is.
    int32_t nearest(float px, float py, float pz, float limit2 = FLT_MAX, int32_t hint = -1) const;

    // Origins per leaf.
    static constexpr int32_t kLeafSize = 16;

private:
    struct Node;
    struct Leaf;
    // Builds the subtree over order[first, first + count): a node index, or
    // ~leaf index for a leaf.
    int32_t buildSubtree(int32_t *order, int32_t first, int32_t count, const SaaMatrix *frames);

    Node *nodes_ = nullptr;
    int32_t nodeCount_ = 0;
    Leaf *leaves_ = nullptr;
    int32_t leafCount_ = 0;
    int32_t root_ = 0;          // as buildSubtree returns it
    float *frameOrigins_ = nullptr;  // x, y, z of every frame, by frame index, for the hint
    int32_t frameCount_ = 0;
};

// --- The curve volume ---

class SelSlinky : public SelVolume {
public:
    // Reads the curve's model type and allocates the frames; computes none.
    SelSlinky(CustomContext context, const SceneHandle &scene, const ElementHandle &iconElement,
              const ElementHandle &referenceCurve, SaaStatus &status);
    ~SelSlinky() override;

    // --- The volume interface ---
    ElementHandle *referenceElement() override;
    // Switches the icon between the clamped ring (display step 2) and the tube.
    void showClamped(SaaBoolean clamped) override;
    // One matrix per frame taking the rest frame onto the current one; null
    // when a rest frame cannot be inverted.
    const SaaMatrix *motionMatrices() override;
    int32_t motionMatrixCount() const override { return frameCount_; }
    SaaStatus loadUserData(const SaaMatrix clampInverse) override;
    SaaStatus saveUserData() override;
    void destroyUserData() override;
    // Recounts and reallocates the frames, then takes the rest frames.
    SaaStatus captureRest() override;
    SaaBoolean containsPoint(const double point[4], SelPoint &out) override;
    bool splitsPointTest() const override { return true; }
    int32_t nearestFrame(const double point[4], PointSearch &search) const override;
    SaaBoolean finishPoint(const double point[4], int32_t frame, SelPoint &out) override;
    bool finishesAnywhere() override;
    bool prepareFinish(int32_t frame) override;
    SaaBoolean finishPrepared(const double point[4], int32_t frame, SelPoint &out) const override;
    // Recomputes the current frames and rebuilds the icon's surface.
    SaaStatus updateShape() override;

    // --- Frames ---
    // Curve spans the frame count is based on (at least 1).
    SaaStatus countSpans(int32_t &spans);
    // Sets frameCount from the display step or HVN_PLOVENSTRAND_NB_FRAMES and
    // replaces the three frame arrays.
    SaaStatus allocateFrames();
    // Fills `frames` (selFrames or curFrames) from the curve as it is now.
    SaaStatus computeFrames(SaaMatrix *frames);

    // --- Read access ---
    const ElementHandle &referenceCurve() const { return referenceCurve_; }
    int32_t referenceCurveType() const { return referenceCurveType_; }
    int32_t frameCount() const { return frameCount_; }
    const SaaMatrix *selFrames() const { return selFrames_; }
    const SaaMatrix *curFrames() const { return curFrames_; }
    const float *referenceTangent() const { return referenceTangent_; }
    const float *referenceNormal() const { return referenceNormal_; }
    int32_t slinkyCtrlPtCount() const { return slinkyCtrlPtCount_; }
    const SaaPoint *slinkyCtrlPts() const { return slinkyCtrlPts_; }
    int32_t slinkyVKnotCount() const { return slinkyVKnotCount_; }
    const double *slinkyVKnots() const { return slinkyVKnots_; }
    // True while the point test uses the origin tree rather than the linear search.
    bool pointIndexReady() const { return originTree_.ready(); }

    // Frame counts above this make the point test index the rest frames.
    static constexpr int32_t kIndexedFrameCount = 48;
    // Returned with the message "%s cannot follow %s: its coordinates are out
    // of range." when the curve or the icon cannot give finite frames.
    static constexpr SaaStatus kOutOfRangeStatus = 6;

private:
    bool isSpline() const { return referenceCurveType_ == SAA_MODEL_SPLINE; }
    // Makes the three frame arrays hold `count` frames: they are allocated
    // again only when the count changes (or one is absent), so that the
    // motions the effect holds stay readable across a clamp. On a failure
    // every array not yet allocated is left absent, so that no array is ever
    // shorter than frameCount.
    SaaStatus replaceFrameArrays(int64_t count);
    // Frames that left the single-precision range: the message, and the status
    // that refuses them.
    SaaStatus outOfRangeError();
    void freeFrameArrays();
    // Reads the NURBS curve's knots into refCurveKnots; gives the domain.
    SaaStatus readKnotRange(SaaBoolean closed, double &u0, double &uEnd);
    // The point test's index and cutoff follow selFrames: cleared whenever
    // the rest frames change, rebuilt once they are complete.
    void clearPointIndex();
    void rebuildPointIndex();
    // A squared distance from the point (single precision, as the frames are
    // measured) beyond which no rest frame can hold it; FLT_MAX when the rest
    // frames give no such bound.
    float pointCutoff(const double point[4]) const;
    // The inverse of rest frame k, inverted once per set of rest frames and
    // kept: the gathering and every motion reuse it. A failed inversion is
    // reported and not kept (the next use tries again); null then. Without
    // the cache (memory short) the inverse is made in `scratch` each time.
    const SaaMatrix *restInverse(int32_t k, SaaMatrix &scratch);
    // Sizes the inverses' cache for the rest frames' count (no SDK call):
    // false when memory is short.
    bool keepRestInverses();
    // The point test past the search, with the inverse of the point's frame.
    SaaBoolean finishWith(const SaaMatrix &inverse, const double point[4], int32_t frame, SelPoint &out) const;

    // Surface (slinkySurface.cpp).
    void buildRing(const SaaMatrix frame, float innerScale, float outerScale);
    SaaStatus buildClampedRing(const SaaMatrix iconInverse, float innerScale, float outerScale);
    SaaStatus buildTube(const SaaMatrix iconInverse, float innerScale, float outerScale);

    ElementHandle referenceCurve_;
    int32_t referenceCurveType_ = 0;
    int32_t frameCount_ = 0;
    SaaMatrix *selFrames_ = nullptr;
    SaaMatrix *curFrames_ = nullptr;
    SaaMatrix *moveGlbFrames_ = nullptr;
    float referenceTangent_[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float referenceNormal_[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int32_t slinkyCtrlPtCount_ = 0;
    SaaPoint *slinkyCtrlPts_ = nullptr;
    int32_t slinkyVKnotCount_ = 0;
    double *slinkyVKnots_ = nullptr;
    SaaPoint ringBuffer_[40] = {};
    int32_t curveKnotCount_ = 0;
    double *refCurveKnots_ = nullptr;

    // Index over the origins of selFrames, rebuilt whenever they change.
    FrameOriginTree originTree_;
    // Where containsPoint's searches start: the last point tested and its
    // frame. The points after it, near it on a mesh, mostly keep its frame
    // after measuring only its neighbours along the curve.
    PointSearch search_;
    // With few rest frames: their origins side by side, for the plain search.
    bool linearOriginsReady_ = false;
    // The frames next to the search's last one on either side, measured
    // first by the rows' search.
    static constexpr int32_t kNearestWindow = 2;
    // The nearest rest frame to the point by the rows, starting from the
    // search's last point.
    int32_t nearestInRows(float px, float py, float pz, PointSearch &search) const;
    // x, y, z rows of kIndexedFrameCount origins, the rows padded with copies of the last one.
    alignas(16) float linearOrigins_[3][kIndexedFrameCount] = {};
    // The rest frames' inverses, each valid while its flag is set; the flags
    // are cleared with the point index, the arrays kept while the count holds.
    SaaMatrix *restInverses_ = nullptr;
    uint8_t *restInverseKept_ = nullptr;
    int32_t restInverseCount_ = 0;
    // What the point cutoff needs to know of the rest frames: bounds on the
    // largest and smallest stretch of their axes, the largest origin
    // coordinate; usable only while the frames are finite, with axes nearly
    // perpendicular and none collapsed.
    bool cutoffUsable_ = false;
    double cutoffStretchMax_ = 0.0;
    double cutoffStretchMin_ = 0.0;
    double cutoffOriginMax_ = 0.0;
    // 2^-12 x the conditioning / the smallest stretch, kept to spare two divisions per point.
    double cutoffInverseErrorScale_ = 0.0;
    // A squared distance below every point's cutoff (the largest stretch
    // times the radius, squared): a point that near its nearest frame needs
    // no cutoff of its own.
    float cutoffFloor() const;
};

// nearestFrameLinear over the first `count` (1 to kIndexedFrameCount) origins
// laid out as x, y and z rows, the rows padded after `count` with copies of
// the last origin: the distances are measured four at once.
int32_t nearestOriginInRows(const float (&origins)[3][SelSlinky::kIndexedFrameCount], int32_t count, float px,
                            float py, float pz);
// The smallest squared distance (as the search measures it) from the point to
// any of the `count` origins whose index lies more than `window` from
// `frame`; FLT_MAX when there is none.
float smallestOriginDistanceBeyond(const float (&origins)[3][SelSlinky::kIndexedFrameCount], int32_t count, float px,
                                   float py, float pz, int32_t frame, int32_t window);

}  // namespace plovenstrand
