// Function curves: keyed values over frames, evaluated with constant, linear
// or spline interpolation. They animate transformation channels and vertex
// coordinates of models, and they are the curves of an effect's custom
// operator ("Clamp").
#pragma once

#include "Element.h"

namespace saahost {

enum class Interpolation : int32_t {
    Constant = SAA_INTERPOLATION_CONSTANT,  // 0: the value of the last key at or before the frame
    Linear = SAA_INTERPOLATION_LINEAR,      // 1
    Spline = SAA_INTERPOLATION_SPLINE       // 2: cubic Hermite, Catmull-Rom slopes, one-sided at the ends
};

struct Key {
    double frame = 0;
    float value = 0;
};

class FunctionCurve : public Element {
public:
    // Before the first key the curve holds the first value, after the last
    // key the last one; without keys it is defaultValue.
    float valueAt(double frame) const;

    const std::vector<Key> &keys() const { return keys_; }
    // Adds a key, or replaces the value of the key at that frame.
    void setKey(double frame, float value);
    void clearKeys();
    // Grows with every change of the keys or of the interpolation, so that a
    // watcher can tell that the curve changed without comparing keys.
    uint64_t revision() const { return revision_; }

    Interpolation interpolation() const { return interpolation_; }
    void setInterpolation(Interpolation interpolation);

    float defaultValue = 0;

private:
    friend class Scene;
    FunctionCurve(ElementId id, int64_t nameOwner) : Element(ElementKind::FunctionCurve, id, nameOwner) {}
    std::vector<Key> keys_;  // sorted by frame, one key per frame
    Interpolation interpolation_ = Interpolation::Spline;
    uint64_t revision_ = 0;
};

}  // namespace saahost
