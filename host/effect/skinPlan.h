// `run --skin`: which deformed meshes of a run can be written as linear-blend
// skinning, and their skins.
//
// A mesh qualifies when the effect deformed it in its normal mode (not
// additive, not as a modelling tool), its base geometry is not animated, the
// effect's options stayed the same through the run and the effect clamped
// once and never unclamped. Its vertices' frames and weights come from the
// effect's records (effectRecords.h), read in the run's one scene save; the
// joints' motions follow from the recorded positions (skinFit.h).
#pragma once

#include "animationExport.h"
#include "effectRecords.h"

#include <string>
#include <vector>

namespace saahost::effect {

class SkinPlan {
public:
    explicit SkinPlan(CustomContext effect) : effect_(effect) {}

    // After each evaluated frame: notes the effect's clamping and options.
    void observe(Scene &scene);

    // After the run: the skins of the deformed meshes that fit, and for each
    // deformed mesh that does not a line naming it and the reason. `records`
    // are the effect's, read after the last frame.
    io::Skins make(Scene &scene, const io::Recording &recording, const EffectRecords &records,
                   std::vector<std::string> &notes);

private:
    // Why no mesh of the run can be skinned; empty when they may be.
    std::string runReason() const;

    CustomContext effect_;
    bool observed_ = false;
    bool effectLost_ = false;
    bool clamped_ = false;
    int clampings_ = 0;
    int unclampings_ = 0;
    bool additive_ = false;
    bool modellingTool_ = false;
    bool optionsChanged_ = false;
    std::vector<CustomValue> firstValues_;
};

}  // namespace saahost::effect
