// A whole selected object. The object follows a hidden null through scaling,
// orientation and position constraints; the effect moves the null, and the
// transform flags decide which constraints are active.
#pragma once

#include "elements/SelElem.h"
#include "saaSdk.h"

#include <cstdint>

namespace plovenstrand {

class SelElemObject : public SelElem {
public:
    // After a gathering: gives the null the object's transformation and
    // constrains the object to it. A nonzero status means the caller deletes
    // the object; the null and any constraint already made stay.
    SelElemObject(const SceneHandle &scene, const ElementHandle &icon, const ElementHandle &object,
                  const ElementHandle &null, const SelPoint &sample, SaaStatus &status);
    // Leaves the host alone: the null and its constraints outlive the object.
    ~SelElemObject() override = default;

    // Moves the null by the sample's deformation weighted by the damping.
    // Only the curve motion, the frame motions and the damping are used; a
    // sample whose frame is not in the table follows the curve motion.
    SaaStatus move(const SaaMatrix curveMotion, const FrameMotions &frameMotions, const DampingSpl &damping,
                   SaaBoolean additive, const SaaMatrix hierarchy) override;
    // The 80-byte record under the index's tag; failures are reported only.
    void saveUserData(int32_t index) override;
    void destroyUserData(int32_t index) override;

    // Stores the transform flags and switches the three constraints with them.
    void setConstraintsActive(int32_t flags);

    // --- Read access ---
    const ElementHandle &null() const { return null_; }
    const float *restScaling() const { return restScaling_; }
    const float *restRotation() const { return restRotation_; }
    const float *restTranslation() const { return restTranslation_; }
    const SelPoint &sample() const { return sample_; }
    int32_t transformFlags() const { return transformFlags_; }

private:
    friend SelElem *loadSelElemObject(const SceneHandle &scene, const ElementHandle &icon, int32_t index,
                                      const ElementHandle &null);
    // Empty object, filled from the saved record by readUserData.
    SelElemObject(const SceneHandle &scene, const ElementHandle &icon, const ElementHandle &object,
                  const ElementHandle &null);
    SaaStatus readUserData(int32_t index);
    bool isSound() const;
    // Reports that the null would leave the float range; returns the status.
    SaaStatus outOfRangeError() const;
    static constexpr SaaStatus kOutOfRangeStatus = 6;

    ElementHandle null_;
    float restScaling_[4] = {};
    float restRotation_[4] = {};
    float restTranslation_[4] = {};
    SelPoint sample_ = {};
    int32_t transformFlags_ = 0;
};

// Rebuilds the object of result `index` from its saved record, then removes
// the record. Null when the null lost its object, there is no record or the
// build failed.
SelElem *loadSelElemObject(const SceneHandle &scene, const ElementHandle &icon, int32_t index,
                           const ElementHandle &null);

// The first model constrained to the null (scaling, then orientation, then
// position constraints). 0 when found, 3 when none (model's identity -1), or
// the SDK status.
SaaStatus findConstrainedModel(const SceneHandle &scene, const ElementHandle &icon, const ElementHandle &null,
                               ElementHandle &model);

}  // namespace plovenstrand
