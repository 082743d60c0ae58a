/*
 * Evaluates a curve by finding the two keys around a frame and blending between them, and edits
 * the key list. setKey() keeps the keys sorted with one per frame; valueAt() relies on that for
 * its binary search and for dividing by the distance between two keys.
 */
#include "FunctionCurve.h"

#include <algorithm>

namespace saahost {

namespace {
// Slope at key i: Catmull-Rom inside, one-sided at the two ends.
double slopeAt(const std::vector<Key> &keys, size_t i) {
    const size_t last = keys.size() - 1;
    const Key &before = keys[i == 0 ? 0 : i - 1];
    const Key &after = keys[i == last ? last : i + 1];
    const double span = after.frame - before.frame;
    // For the keys (0, 0), (10, 10), (20, 0) the slope is 10 / 10 = 1 at the first and (0 - 0) /
    // 20 = 0 at the middle one.
    return span > 0 ? (static_cast<double>(after.value) - before.value) / span : 0.0;
}
}  // namespace

float FunctionCurve::valueAt(double frame) const {
    if (keys_.empty()) return defaultValue;
    if (frame <= keys_.front().frame) return keys_.front().value;
    if (frame >= keys_.back().frame) return keys_.back().value;
    // The key after the frame; the one before exists since frame > front.
    const auto next = std::upper_bound(keys_.begin(), keys_.end(), frame,
                                       [](double f, const Key &key) { return f < key.frame; });
    const size_t i1 = static_cast<size_t>(next - keys_.begin());
    const size_t i0 = i1 - 1;
    const Key &k0 = keys_[i0];
    const Key &k1 = keys_[i1];
    const double span = k1.frame - k0.frame;
    const double t = (frame - k0.frame) / span;
    switch (interpolation_) {
    case Interpolation::Constant:
        return k0.value;
    case Interpolation::Linear:
        return static_cast<float>(k0.value + t * (static_cast<double>(k1.value) - k0.value));
    case Interpolation::Spline: {
        // The slopes are per frame, so span scales them to t's range of 0 to 1. With keys (0, 0),
        // (10, 10), (20, 0), frame 5 gives t = 0.5 and 0.125 * 10 * 1 + 0.5 * 10 = 6.25, where
        // linear gives 5.
        const double t2 = t * t, t3 = t2 * t;
        const double h00 = 2 * t3 - 3 * t2 + 1, h10 = t3 - 2 * t2 + t;
        const double h01 = -2 * t3 + 3 * t2, h11 = t3 - t2;
        return static_cast<float>(h00 * k0.value + h10 * span * slopeAt(keys_, i0) + h01 * k1.value +
                                  h11 * span * slopeAt(keys_, i1));
    }
    }
    return k0.value;
}

void FunctionCurve::setKey(double frame, float value) {
    // The first key not before the frame is either the one to overwrite or the place where
    // inserting keeps the order.
    auto at = std::lower_bound(keys_.begin(), keys_.end(), frame,
                               [](const Key &key, double f) { return key.frame < f; });
    if (at != keys_.end() && at->frame == frame) {
        at->value = value;
    } else {
        keys_.insert(at, Key{frame, value});
    }
    ++revision_;
}

void FunctionCurve::clearKeys() {
    keys_.clear();
    ++revision_;
}

void FunctionCurve::setInterpolation(Interpolation interpolation) {
    if (interpolation_ != interpolation) {
        interpolation_ = interpolation;
        ++revision_;
    }
}

}  // namespace saahost
