// A selected element: something the effect moves at every update (the
// vertices of one model, or one whole object), and the per-vertex record.
#pragma once

#include "saaSdk.h"

#include <cstdint>

namespace plovenstrand {

class DampingSpl;

// One gathered point, 48 bytes, stored unchanged in the vertices' user data.
struct SelPoint {
    int32_t vertexIndex;  // index in the model's vertex array; -1 when unused
    int32_t reserved;
    double point[4];      // world position at gathering (x, y, z, w)
    float ratio;          // normalised distance: 0 on the curve, 1 at the border
    int32_t frame;        // index of the nearest rest frame; -1 when unknown
};
static_assert(sizeof(SelPoint) == 48, "SelPoint is a stored record");

// The frame motions of one move pass: one matrix per frame, or none.
struct FrameMotions {
    const SaaMatrix *matrices;  // null when the motions could not be computed
    int32_t count;              // number of matrices
    // The motion for a stored frame index, or null when the index does not fit.
    const SaaMatrix *at(int32_t frame) const {
        return (matrices != nullptr && frame >= 0 && frame < count) ? &matrices[frame] : nullptr;
    }
};

class SelElem {
public:
    SelElem(const SceneHandle &scene, const ElementHandle &iconElement, const ElementHandle &movedElement)
        : scene_(scene), iconElement_(iconElement), movedElement_(movedElement) {}
    virtual ~SelElem() = default;
    SelElem(const SelElem &) = delete;
    SelElem &operator=(const SelElem &) = delete;

    // Moves the element for this evaluation. curveMotion: the reference curve's
    // motion since clamping; frameMotions: one motion per frame; additive: add
    // to what the model already does; hierarchy: the reparenting correction.
    virtual SaaStatus move(const SaaMatrix curveMotion, const FrameMotions &frameMotions,
                           const DampingSpl &damping, SaaBoolean additive, const SaaMatrix hierarchy) = 0;
    // Writes / removes the element's records on the icon under its index's tags.
    virtual void saveUserData(int32_t index) = 0;
    virtual void destroyUserData(int32_t index) = 0;

    const ElementHandle &movedElement() const { return movedElement_; }
    const ElementHandle &iconElement() const { return iconElement_; }

protected:
    SceneHandle scene_;
    ElementHandle iconElement_;
    ElementHandle movedElement_;
    // The records (one bit each, in the order the element writes them) that
    // its last save wrote: the end of the save removes only those, so that a
    // record the host would not take is not reported a second time as one
    // that cannot be removed.
    uint32_t savedRecords_ = 0;
};

}  // namespace plovenstrand
