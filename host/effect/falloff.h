// The host's model of this effect's falloff: the weight the effect gives a
// gathered vertex or object, its falloff ("damping") of the normalised
// distance from the curve, times Power. The host computes it from the
// effect's custom values by the damping rules the effect documents
// (docs/scene-format.md, "How the falloff works"), so that the report, the
// colours, the preview and the skin can use it without asking the plug-in.
// It is a model: a test checks it against the plug-in's real motion (a
// rigid slide moves each gathered vertex by exactly its weight).
#pragma once

#include "scene/Effect.h"

#include <vector>

namespace saahost::effect {

struct FalloffOptions {
    float power = 1.0f;         // Power / 100
    float startDamping = 0.0f;  // StDamp / 100, within 0..1
    int curve = 3;              // 1 the user curve, 2 the straight line, 3..7 the built-in curves 2..6
    bool invertX = false;
    bool invertY = false;
};

// The options as the effect's custom values give them now.
FalloffOptions falloffOptionsOf(const EffectInstance &effect);
// The same from custom values alone (a panel's, before any run).
FalloffOptions falloffOptionsOf(const std::vector<CustomValue> &values);

// The falloff alone (0..1) at a normalised distance (0 on the curve, 1 at
// the volume's border); 0 for a distance outside 0..1.
float falloff(const FalloffOptions &options, float ratio);

// The weight of the move: falloff times Power.
inline float falloffWeight(const FalloffOptions &options, float ratio) {
    return falloff(options, ratio) * options.power;
}

}  // namespace saahost::effect
