// `run --skin`: which deformed meshes of a run can be written as linear-blend
// skinning, and their skins.
//
// A mesh qualifies when the effect deformed it in its normal mode (not
// additive, not as a modelling tool), its base geometry is not animated, the
// effect's options stayed the same through the run and the effect clamped
// once and never unclamped. Its vertices' frames and rest points come from the
// records the effect writes on its icon while the scene is saved (the plan
// runs one save and writes nothing); weights and the frames' motions are
// fitted to the recorded positions (skinFit.h).
#pragma once

#include "animationExport.h"

#include <string>
#include <vector>

namespace saahost::cli {

class SkinPlan {
public:
    explicit SkinPlan(CustomContext effect) : effect_(effect) {}

    // After each evaluated frame: notes the effect's clamping and options.
    void observe(Scene &scene);

    // After the run: the skins of the deformed meshes that fit, and for each
    // deformed mesh that does not a line naming it and the reason. Runs the
    // effect's save steps to read its records.
    io::Skins make(Scene &scene, const io::Recording &recording, std::vector<std::string> &notes);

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

}  // namespace saahost::cli
