// The curve volume's point test and the motion of its frames.
#include "volume/SelSlinky.h"

#include "frame/messages.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

namespace plovenstrand {

static const char kModule[] = "curveDeformation";

namespace {

// Origins per leaf of the origin tree: a leaf is scanned like the linear search.
constexpr int32_t kLeafSize = 16;
// Median splits halve the count at each level, so 32 levels hold any int32
// count; the traversal stack needs one entry per level plus one.
constexpr int kMaxDepth = 64;
// Rest frames whose axes meet at angles this far from square (cosine) give
// no point cutoff.
constexpr double kCutoffCosine = 0x1p-10;

int32_t treeNodeCount(int64_t count) {
    if (count <= kLeafSize) return 1;
    return 1 + treeNodeCount(count / 2) + treeNodeCount(count - count / 2);
}

bool finiteOrigin(const SaaMatrix frame) {
    return std::isfinite(frame[3][0]) && std::isfinite(frame[3][1]) && std::isfinite(frame[3][2]);
}

// How far p lies outside [low, high], rounded like the difference it bounds:
// every origin inside measures at least this far along the axis.
inline float axisGap(float p, float low, float high) {
    if (p < low) return low - p;
    if (p > high) return p - high;
    return 0.0f;
}

}  // namespace

// --- Nearest rest frame ---

int32_t nearestFrameLinear(const SaaMatrix *frames, int32_t count, float px, float py, float pz) {
    float best = FLT_MAX;
    int32_t nearest = -1;
    for (int32_t i = 0; i < count; ++i) {
        const float d2 = originDistance2(frames[i][3][0], frames[i][3][1], frames[i][3][2], px, py, pz);
        if (d2 < best) {  // strictly: equal distances keep the lower index
            best = d2;
            nearest = i;
        }
    }
    return nearest;
}

namespace {

// The same search over origins laid out side by side: the distances are
// measured all at once, then the first smallest is taken.
int32_t nearestOriginLinear(const float (&origins)[3][SelSlinky::kIndexedFrameCount], int32_t count, float px,
                            float py, float pz) {
    float d2[SelSlinky::kIndexedFrameCount];
    for (int32_t i = 0; i < count; ++i) d2[i] = originDistance2(origins[0][i], origins[1][i], origins[2][i], px, py, pz);
    float best = FLT_MAX;
    int32_t nearest = -1;
    for (int32_t i = 0; i < count; ++i) {
        if (d2[i] < best) {
            best = d2[i];
            nearest = i;
        }
    }
    return nearest;
}

}  // namespace

FrameOriginTree::~FrameOriginTree() { clear(); }

void FrameOriginTree::clear() {
    delete[] nodes_;
    delete[] order_;
    delete[] origins_;
    delete[] positionOf_;
    nodes_ = nullptr;
    order_ = nullptr;
    origins_ = nullptr;
    positionOf_ = nullptr;
    nodeCount_ = 0;
    originCount_ = 0;
    frameCount_ = 0;
}

bool FrameOriginTree::build(const SaaMatrix *frames, int32_t count) {
    clear();
    if (frames == nullptr || count < 1) return false;
    // An origin that is not finite never measures below the largest float, so
    // the linear search never picks it: the tree leaves it out.
    int32_t finite = 0;
    for (int32_t i = 0; i < count; ++i) finite += finiteOrigin(frames[i]) ? 1 : 0;
    if (finite == 0) return false;

    const int32_t nodes = treeNodeCount(finite);
    order_ = new (std::nothrow) int32_t[static_cast<size_t>(finite)];
    origins_ = new (std::nothrow) float[static_cast<size_t>(finite) * 3];
    nodes_ = new (std::nothrow) Node[static_cast<size_t>(nodes)];
    positionOf_ = new (std::nothrow) int32_t[static_cast<size_t>(count)];
    if (order_ == nullptr || origins_ == nullptr || nodes_ == nullptr || positionOf_ == nullptr) {
        clear();
        return false;
    }
    frameCount_ = count;
    originCount_ = finite;
    for (int32_t i = 0, j = 0; i < count; ++i) {
        if (!finiteOrigin(frames[i])) continue;
        order_[j++] = i;
    }
    frames_ = frames;
    nodeCount_ = 0;
    buildNode(0, finite, 0);
    frames_ = nullptr;
    // Leaves scan their origins from one contiguous block.
    for (int32_t i = 0; i < count; ++i) positionOf_[i] = -1;
    for (int32_t j = 0; j < finite; ++j) {
        const int32_t i = order_[j];
        positionOf_[i] = j;
        origins_[3 * j] = frames[i][3][0];
        origins_[3 * j + 1] = frames[i][3][1];
        origins_[3 * j + 2] = frames[i][3][2];
    }
    return true;
}

int32_t FrameOriginTree::buildNode(int32_t first, int32_t count, int32_t depth) {
    const int32_t index = nodeCount_++;
    Node &node = nodes_[index];
    for (int a = 0; a < 3; ++a) {
        node.low[a] = FLT_MAX;
        node.high[a] = -FLT_MAX;
    }
    for (int32_t j = first; j < first + count; ++j) {
        const float *o = frames_[order_[j]][3];
        for (int a = 0; a < 3; ++a) {
            node.low[a] = std::min(node.low[a], o[a]);
            node.high[a] = std::max(node.high[a], o[a]);
        }
    }
    node.first = first;
    node.count = count;
    node.right = -1;
    if (count <= kLeafSize || depth + 1 >= kMaxDepth) return index;

    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (static_cast<double>(node.high[a]) - node.low[a] > static_cast<double>(node.high[axis]) - node.low[axis])
            axis = a;
    const int32_t half = count / 2;
    const SaaMatrix *frames = frames_;
    std::nth_element(order_ + first, order_ + first + half, order_ + first + count,
                     [frames, axis](int32_t a, int32_t b) { return frames[a][3][axis] < frames[b][3][axis]; });
    node.count = 0;
    buildNode(first, half, depth + 1);
    const int32_t right = buildNode(first + half, count - half, depth + 1);
    node.right = right;
    return index;
}

int32_t FrameOriginTree::nearest(float px, float py, float pz, float limit2, int32_t hint) const {
    // Like the linear search, a frame must measure below the largest float.
    if (!(limit2 < FLT_MAX)) limit2 = std::nextafter(FLT_MAX, 0.0f);
    float best = limit2;
    int32_t nearest = -1;
    // Starting from a frame within the limit prunes more from the start and
    // changes nothing else: every frame that measures less, or as much with
    // a lower index, still replaces it.
    if (hint >= 0 && hint < frameCount_ && positionOf_[hint] >= 0) {
        const float *o = origins_ + 3 * positionOf_[hint];
        const float d2 = originDistance2(o[0], o[1], o[2], px, py, pz);
        if (d2 <= best) {
            best = d2;
            nearest = hint;
        }
    }
    auto bound = [&](const Node &node) {
        const float gx = axisGap(px, node.low[0], node.high[0]);
        const float gy = axisGap(py, node.low[1], node.high[1]);
        const float gz = axisGap(pz, node.low[2], node.high[2]);
        return gx * gx + gy * gy + gz * gz;
    };
    struct Pending {
        int32_t node;
        float bound;
    } stack[kMaxDepth + 1];
    int top = 0;
    stack[top++] = {0, bound(nodes_[0])};
    while (top > 0) {
        const Pending pending = stack[--top];
        // Equal bounds are still visited: they may hold a lower index at the same distance.
        if (pending.bound > best) continue;
        const Node &node = nodes_[pending.node];
        if (node.count > 0) {
            for (int32_t j = node.first; j < node.first + node.count; ++j) {
                const float *o = origins_ + 3 * j;
                const float d2 = originDistance2(o[0], o[1], o[2], px, py, pz);
                const int32_t frame = order_[j];
                if (d2 < best || (d2 == best && (nearest < 0 || frame < nearest))) {
                    best = d2;
                    nearest = frame;
                }
            }
            continue;
        }
        const int32_t left = pending.node + 1;
        const float leftBound = bound(nodes_[left]);
        const float rightBound = bound(nodes_[node.right]);
        // The nearer child is visited first so that the farther one is pruned more often.
        if (leftBound <= rightBound) {
            if (rightBound <= best) stack[top++] = {node.right, rightBound};
            if (leftBound <= best) stack[top++] = {left, leftBound};
        } else {
            if (leftBound <= best) stack[top++] = {left, leftBound};
            if (rightBound <= best) stack[top++] = {node.right, rightBound};
        }
    }
    return nearest;
}

void SelSlinky::clearPointIndex() {
    originTree_.clear();
    cutoffUsable_ = false;
    lastNearest_ = -1;
    linearOriginsReady_ = false;
    if (restInverseKept_ != nullptr) std::memset(restInverseKept_, 0, static_cast<size_t>(restInverseCount_));
}

const SaaMatrix *SelSlinky::restInverse(int32_t k, SaaMatrix &scratch) {
    if (restInverseCount_ != frameCount_) {
        // Sized on first use for these rest frames; on a count change only.
        delete[] restInverses_;
        delete[] restInverseKept_;
        restInverseCount_ = 0;
        restInverses_ = new (std::nothrow) SaaMatrix[static_cast<size_t>(frameCount_)];
        restInverseKept_ = new (std::nothrow) uint8_t[static_cast<size_t>(frameCount_)]();
        if (restInverses_ == nullptr || restInverseKept_ == nullptr) {
            delete[] restInverses_;
            delete[] restInverseKept_;
            restInverses_ = nullptr;
            restInverseKept_ = nullptr;
        } else {
            restInverseCount_ = frameCount_;
        }
    }
    const bool cached = restInverseKept_ != nullptr;
    if (cached && restInverseKept_[k] != 0) return &restInverses_[k];
    SaaMatrix &inverse = cached ? restInverses_[k] : scratch;
    const SaaStatus status = SAA_matrixInvert(selFrames_[k], inverse);
    if (status != 0) {
        SDK_ERROR("SAA_matrixInvert", status);
        return nullptr;
    }
    if (cached) restInverseKept_[k] = 1;
    return &inverse;
}

void SelSlinky::rebuildPointIndex() {
    clearPointIndex();
    if (selFrames_ == nullptr || frameCount_ < 1) return;
    // A few frames are measured faster than the tree is walked.
    if (frameCount_ > kIndexedFrameCount) {
        originTree_.build(selFrames_, frameCount_);
    } else {
        for (int32_t k = 0; k < frameCount_; ++k)
            for (int a = 0; a < 3; ++a) linearOrigins_[a][k] = selFrames_[k][3][a];
        linearOriginsReady_ = true;
    }

    double rowMax = 0.0, rowMin = DBL_MAX, originMax = 0.0;
    for (int32_t k = 0; k < frameCount_; ++k) {
        const SaaMatrix &f = selFrames_[k];
        double norms[3];
        for (int r = 0; r < 3; ++r) {
            double n2 = 0.0;
            for (int c = 0; c < 3; ++c) n2 += static_cast<double>(f[r][c]) * f[r][c];
            norms[r] = std::sqrt(n2);
            if (!(norms[r] > 0.0 && std::isfinite(norms[r]))) return;
            rowMin = std::min(rowMin, norms[r]);
            rowMax = std::max(rowMax, norms[r]);
        }
        for (int a = 0; a < 3; ++a) {
            for (int b = a + 1; b < 3; ++b) {
                const double cosine = (static_cast<double>(f[a][0]) * f[b][0] + static_cast<double>(f[a][1]) * f[b][1] +
                                       static_cast<double>(f[a][2]) * f[b][2]) /
                                      (norms[a] * norms[b]);
                if (!(std::fabs(cosine) <= kCutoffCosine)) return;
            }
            if (!std::isfinite(f[3][a])) return;
            originMax = std::max(originMax, static_cast<double>(std::fabs(f[3][a])));
        }
    }
    // With unit rows whose cosines are at most c, the singular values lie in
    // [sqrt(1 - 2c), sqrt(1 + 2c)] (Gershgorin on the rows' Gram matrix); the
    // rows' lengths scale them.
    cutoffStretchMax_ = rowMax * std::sqrt(1.0 + 2.0 * kCutoffCosine) * (1.0 + 0x1p-20);
    cutoffStretchMin_ = rowMin * std::sqrt(1.0 - 2.0 * kCutoffCosine) * (1.0 - 0x1p-20);
    cutoffOriginMax_ = originMax;
    cutoffUsable_ = true;
}

float SelSlinky::pointCutoff(const double point[4]) const {
    if (!cutoffUsable_) return FLT_MAX;
    const double pointMax = std::max({std::fabs(point[0]), std::fabs(point[1]), std::fabs(point[2])});
    if (!std::isfinite(pointMax)) return FLT_MAX;
    const double radius = selVolumeSize_ * 0.5f;
    // A point inside its nearest frame lies within the radius in the frame's
    // own coordinates, so at most radius x the largest stretch from the
    // origin. The allowances: the error of the frame's inverse and of the
    // local coordinates (taken 2^12 times larger than a single-precision
    // inversion makes it), the rounding of the point to single precision, and
    // the rounding of the measured distance.
    const double conditioning = cutoffStretchMax_ / cutoffStretchMin_;
    const double inverseError = 0x1p-12 * conditioning * (3.0 * pointMax + 3.0 * cutoffOriginMax_ + radius) /
                                cutoffStretchMin_;
    const double pointRounding = 0x1p-23 * pointMax;
    const double limit = (cutoffStretchMax_ * (radius + inverseError) + pointRounding) * (1.0 + 0x1p-16);
    const double limit2 = limit * limit;
    if (!(limit2 < FLT_MAX)) return FLT_MAX;
    return std::nextafter(static_cast<float>(limit2), FLT_MAX);
}

// --- Point test ---

SaaBoolean SelSlinky::containsPoint(const double point[4], SelPoint &out) {
    if (selFrames_ == nullptr || frameCount_ < 1) return 0;
    const float px = static_cast<float>(point[0]);
    const float py = static_cast<float>(point[1]);
    const float pz = static_cast<float>(point[2]);
    // Points that no frame origin comes near are outside whichever frame is
    // nearest, and are turned away without a search or an inversion.
    const float cutoff = pointCutoff(point);
    int32_t frame;
    if (originTree_.ready()) {
        frame = originTree_.nearest(px, py, pz, cutoff, lastNearest_);
        if (frame >= 0) lastNearest_ = frame;
    } else {
        frame = linearOriginsReady_ ? nearestOriginLinear(linearOrigins_, frameCount_, px, py, pz)
                                    : nearestFrameLinear(selFrames_, frameCount_, px, py, pz);
        if (frame >= 0) {
            const float *o = selFrames_[frame][3];
            if (originDistance2(o[0], o[1], o[2], px, py, pz) > cutoff) frame = -1;
        }
    }
    // No frame near enough, or no finite distance (a point or frames that are
    // not finite): outside.
    if (frame < 0) return 0;

    SaaMatrix scratch;
    const SaaMatrix *frameInverse = restInverse(frame, scratch);
    if (frameInverse == nullptr) return 0;
    const SaaMatrix &inverse = *frameInverse;
    const double x = point[0], y = point[1], z = point[2];
    double local[3];
    for (int c = 0; c < 3; ++c) local[c] = inverse[1][c] * y + inverse[2][c] * z + inverse[0][c] * x + inverse[3][c];
    const double d2 = local[0] * local[0] + local[1] * local[1] + local[2] * local[2];
    const float radius = selVolumeSize_ * 0.5f;
    // A distance that is not a number (an inverse beyond the float range) is
    // outside too: its ratio would carry the NaN into the elements.
    if (!(d2 <= static_cast<double>(radius) * radius)) return 0;

    for (int c = 0; c < 4; ++c) out.point[c] = point[c];
    out.ratio = d2 > 0.0 ? static_cast<float>(std::sqrt(d2) / radius) : 0.0f;
    out.frame = frame;
    return 1;
}

// --- Frame motions ---

const SaaMatrix *SelSlinky::motionMatrices() {
    if (selFrames_ == nullptr || curFrames_ == nullptr || moveGlbFrames_ == nullptr || frameCount_ < 1)
        return nullptr;
    if (argDeformOption_) {
        for (int32_t k = 0; k < frameCount_; ++k) {
            SaaMatrix scratch;
            const SaaMatrix *inverse = restInverse(k, scratch);
            if (inverse == nullptr) return nullptr;
            multiplyMatrices(moveGlbFrames_[k], *inverse, curFrames_[k]);
            // A rest frame almost too thin to invert can give a motion beyond
            // the float range; no element may be moved by it.
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    if (!std::isfinite(moveGlbFrames_[k][r][c])) {
                        outOfRangeError();
                        return nullptr;
                    }
        }
    } else {
        // Only the origins' displacement: points follow without turning or scaling.
        for (int32_t k = 0; k < frameCount_; ++k) {
            setIdentity(moveGlbFrames_[k]);
            for (int c = 0; c < 3; ++c) {
                moveGlbFrames_[k][3][c] = curFrames_[k][3][c] - selFrames_[k][3][c];
                if (!std::isfinite(moveGlbFrames_[k][3][c])) {
                    outOfRangeError();
                    return nullptr;
                }
            }
        }
    }
    return moveGlbFrames_;
}

}  // namespace plovenstrand
