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

// Rest frames whose axes meet at angles this far from square (cosine) give
// no point cutoff.
constexpr double kCutoffCosine = 0x1p-10;

constexpr int32_t kLeafSize = FrameOriginTree::kLeafSize;
constexpr int kLeafVectors = kLeafSize / 4;
// Each split leaves at most half of a node's origins plus a leaf on either
// side, and an inner node splits twice: from 2^31 origins no path is longer
// than 16 nodes. A visit replaces a node by at most four children.
constexpr int kMaxStack = 4 * 32;

using Floats4 = float __attribute__((vector_size(16)));
using Masks4 = int32_t __attribute__((vector_size(16)));

inline Floats4 splat(float x) { return Floats4{x, x, x, x}; }
inline Floats4 load4(const float *p) {
    Floats4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Lane by lane a < b ? a : b, and a > b ? a : b (no vector ?: in every compiler).
inline Floats4 select(Masks4 take, Floats4 a, Floats4 b) {
    return reinterpret_cast<Floats4>((take & reinterpret_cast<Masks4>(a)) | (~take & reinterpret_cast<Masks4>(b)));
}
inline Floats4 lesser(Floats4 a, Floats4 b) { return select(a < b, a, b); }
inline Floats4 greater(Floats4 a, Floats4 b) { return select(a > b, a, b); }
inline float smallestLane(Floats4 v) {
    const float a = v[0] < v[1] ? v[0] : v[1];
    const float b = v[2] < v[3] ? v[2] : v[3];
    return a < b ? a : b;
}

// originDistance2 for four origins at once: the same operations in the same
// order, lane by lane.
inline Floats4 originDistances2(Floats4 ox, Floats4 oy, Floats4 oz, Floats4 px, Floats4 py, Floats4 pz) {
    const Floats4 dx = ox - px;
    const Floats4 dy = oy - py;
    const Floats4 dz = oz - pz;
    return dx * dx + dy * dy + dz * dz;
}

bool finiteOrigin(const SaaMatrix frame) {
    return std::isfinite(frame[3][0]) && std::isfinite(frame[3][1]) && std::isfinite(frame[3][2]);
}

// Where a node's origins are split in two: at half, rounded up to whole
// leaves while that leaves some on the right, so that leaves are full.
int32_t splitPoint(int32_t count) {
    const int64_t half = (static_cast<int64_t>(count / 2) + kLeafSize - 1) / kLeafSize * kLeafSize;
    return half < count ? static_cast<int32_t>(half) : count / 2;
}

// The parts an inner node over `count` origins has: its halves, each halved
// again when it is more than a leaf. Fills up to four counts; gives how many.
int splitCounts(int32_t count, int32_t (&parts)[4]) {
    int n = 0;
    const int32_t half = splitPoint(count);
    for (const int32_t part : {half, count - half}) {
        if (part > kLeafSize) {
            const int32_t quarter = splitPoint(part);
            parts[n++] = quarter;
            parts[n++] = part - quarter;
        } else {
            parts[n++] = part;
        }
    }
    return n;
}

// Nodes and leaves of the tree over `count` origins, as buildSubtree makes it.
void countTree(int32_t count, int64_t &nodes, int64_t &leaves) {
    if (count <= kLeafSize) {
        ++leaves;
        return;
    }
    ++nodes;
    int32_t parts[4];
    const int n = splitCounts(count, parts);
    for (int c = 0; c < n; ++c) countTree(parts[c], nodes, leaves);
}

void originBounds(const SaaMatrix *frames, const int32_t *order, int32_t count, float (&low)[3], float (&high)[3]) {
    for (int a = 0; a < 3; ++a) {
        low[a] = FLT_MAX;
        high[a] = -FLT_MAX;
    }
    for (int32_t j = 0; j < count; ++j) {
        const float *o = frames[order[j]][3];
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], o[a]);
            high[a] = std::max(high[a], o[a]);
        }
    }
}

// Puts the `at` origins of order[0, count) lowest along their widest axis first.
void partition(const SaaMatrix *frames, int32_t *order, int32_t count, int32_t at) {
    float low[3], high[3];
    originBounds(frames, order, count, low, high);
    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (static_cast<double>(high[a]) - low[a] > static_cast<double>(high[axis]) - low[axis]) axis = a;
    std::nth_element(order, order + at, order + count,
                     [frames, axis](int32_t a, int32_t b) { return frames[a][3][axis] < frames[b][3][axis]; });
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

// Each lane keeps the first smallest distance it saw and where, then the
// lanes are compared.
int32_t nearestOriginInRows(const float (&origins)[3][SelSlinky::kIndexedFrameCount], int32_t count, float px,
                            float py, float pz) {
    static_assert(SelSlinky::kIndexedFrameCount % 4 == 0, "rows of whole vectors");
    const Floats4 x = splat(px), y = splat(py), z = splat(pz);
    // A distance must be below the largest float, as in the plain search; one
    // that is not a number never compares below anything.
    Floats4 smallest = splat(FLT_MAX);
    Masks4 where = {-1, -1, -1, -1};
    Masks4 index = {0, 1, 2, 3};
    const int vectors = (count + 3) / 4;
    for (int v = 0; v < vectors; ++v, index += 4) {
        const Floats4 d2 = originDistances2(load4(&origins[0][4 * v]), load4(&origins[1][4 * v]),
                                            load4(&origins[2][4 * v]), x, y, z);
        const Masks4 closer = d2 < smallest;  // strictly: a lane keeps its first smallest
        smallest = select(closer, d2, smallest);
        where = (closer & index) | (~closer & where);
    }
    float best = FLT_MAX;
    int32_t nearest = -1;
    for (int lane = 0; lane < 4; ++lane) {
        if (where[lane] < 0) continue;
        if (smallest[lane] < best || (smallest[lane] == best && where[lane] < nearest)) {
            best = smallest[lane];
            nearest = where[lane];
        }
    }
    return nearest;
}

float smallestOriginDistanceBeyond(const float (&origins)[3][SelSlinky::kIndexedFrameCount], int32_t count, float px,
                                   float py, float pz, int32_t frame, int32_t window) {
    const Floats4 x = splat(px), y = splat(py), z = splat(pz);
    Floats4 smallest = splat(FLT_MAX);
    Masks4 index = {0, 1, 2, 3};
    const Masks4 counted = {count, count, count, count};
    const Masks4 first = {frame - window, frame - window, frame - window, frame - window};
    const Masks4 last = {frame + window, frame + window, frame + window, frame + window};
    const int vectors = (count + 3) / 4;
    for (int v = 0; v < vectors; ++v, index += 4) {
        const Floats4 d2 = originDistances2(load4(&origins[0][4 * v]), load4(&origins[1][4 * v]),
                                            load4(&origins[2][4 * v]), x, y, z);
        // Not the padding (copies of the last origin), not the window.
        const Masks4 counts = (index < counted) & ((index < first) | (index > last));
        smallest = select(counts & (d2 < smallest), d2, smallest);
    }
    return smallestLane(smallest);
}

struct FrameOriginTree::Node {
    // Boxes of the four children, lane by lane; a missing child's box is
    // empty (low +inf, high -inf) and measures infinitely far.
    Floats4 low[3], high[3];
    int32_t child[4];  // as buildSubtree returns them
};

struct FrameOriginTree::Leaf {
    // The origins by increasing frame index, padded with copies of the last.
    Floats4 x[kLeafVectors], y[kLeafVectors], z[kLeafVectors];
    int32_t frame[kLeafSize];
};

FrameOriginTree::~FrameOriginTree() { clear(); }

void FrameOriginTree::clear() {
    delete[] nodes_;
    delete[] leaves_;
    delete[] frameOrigins_;
    nodes_ = nullptr;
    leaves_ = nullptr;
    frameOrigins_ = nullptr;
    nodeCount_ = 0;
    leafCount_ = 0;
    root_ = 0;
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

    int64_t nodes = 0, leaves = 0;
    countTree(finite, nodes, leaves);
    int32_t *order = new (std::nothrow) int32_t[static_cast<size_t>(finite)];
    nodes_ = new (std::nothrow) Node[static_cast<size_t>(std::max<int64_t>(nodes, 1))];
    leaves_ = new (std::nothrow) Leaf[static_cast<size_t>(leaves)];
    frameOrigins_ = new (std::nothrow) float[static_cast<size_t>(count) * 3];
    if (order == nullptr || nodes_ == nullptr || leaves_ == nullptr || frameOrigins_ == nullptr) {
        delete[] order;
        clear();
        return false;
    }
    for (int32_t i = 0, j = 0; i < count; ++i) {
        for (int a = 0; a < 3; ++a) frameOrigins_[3 * i + a] = frames[i][3][a];
        if (finiteOrigin(frames[i])) order[j++] = i;
    }
    frameCount_ = count;
    root_ = buildSubtree(order, 0, finite, frames);
    delete[] order;
    return true;
}

int32_t FrameOriginTree::buildSubtree(int32_t *order, int32_t first, int32_t count, const SaaMatrix *frames) {
    if (count <= kLeafSize) {
        const int32_t index = leafCount_++;
        Leaf &leaf = leaves_[index];
        // Within a leaf the first smallest distance is then the lowest frame.
        std::sort(order + first, order + first + count);
        for (int32_t s = 0; s < kLeafSize; ++s) {
            const int32_t frame = order[first + std::min(s, count - 1)];
            leaf.x[s / 4][s % 4] = frames[frame][3][0];
            leaf.y[s / 4][s % 4] = frames[frame][3][1];
            leaf.z[s / 4][s % 4] = frames[frame][3][2];
            leaf.frame[s] = frame;
        }
        return ~index;
    }
    // The same splits as countTree: halves, then halves of the halves.
    int32_t parts[4];
    const int n = splitCounts(count, parts);
    const int32_t half = splitPoint(count);
    partition(frames, order + first, count, half);
    if (half > kLeafSize) partition(frames, order + first, half, splitPoint(half));
    if (count - half > kLeafSize) partition(frames, order + first + half, count - half, splitPoint(count - half));

    const int32_t index = nodeCount_++;
    int32_t childFirst = first;
    for (int c = 0; c < 4; ++c) {
        float low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
        int32_t child = 0;
        if (c < n) {
            originBounds(frames, order + childFirst, parts[c], low, high);
            child = buildSubtree(order, childFirst, parts[c], frames);
            childFirst += parts[c];
        }
        Node &node = nodes_[index];
        for (int a = 0; a < 3; ++a) {
            node.low[a][c] = low[a];
            node.high[a][c] = high[a];
        }
        node.child[c] = child;
    }
    return index;
}

int32_t FrameOriginTree::nearest(float px, float py, float pz, float limit2, int32_t hint) const {
    // A point that is not finite measures no distance below the largest float.
    if (!(std::isfinite(px) && std::isfinite(py) && std::isfinite(pz)) || leaves_ == nullptr) return -1;
    // Like the linear search, a frame must measure below the largest float.
    if (!(limit2 < FLT_MAX)) limit2 = std::nextafter(FLT_MAX, 0.0f);
    float best = limit2;
    constexpr int32_t kNone = INT32_MAX;  // above every frame, so that any tie replaces it
    int32_t nearest = kNone;
    // Starting from a frame within the limit prunes more from the start and
    // changes nothing else: every frame that measures less, or as much with
    // a lower index, still replaces it. (An origin that is not finite
    // measures no distance within the limit.)
    if (hint >= 0 && hint < frameCount_) {
        const float *o = frameOrigins_ + 3 * static_cast<size_t>(hint);
        const float d2 = originDistance2(o[0], o[1], o[2], px, py, pz);
        if (d2 <= best) {
            best = d2;
            nearest = hint;
        }
    }
    const Floats4 x = splat(px), y = splat(py), z = splat(pz);
    const Floats4 zero = splat(0.0f);
    int32_t stack[kMaxStack];
    int top = 0;
    stack[top++] = root_;
    while (top > 0) {
        const int32_t at = stack[--top];
        if (at < 0) {
            const Leaf &leaf = leaves_[~at];
            Floats4 d2[kLeafVectors];
            Floats4 smallest = originDistances2(leaf.x[0], leaf.y[0], leaf.z[0], x, y, z);
            d2[0] = smallest;
            for (int v = 1; v < kLeafVectors; ++v) {
                d2[v] = originDistances2(leaf.x[v], leaf.y[v], leaf.z[v], x, y, z);
                smallest = lesser(smallest, d2[v]);
            }
            const float leafBest = smallestLane(smallest);
            if (leafBest > best) continue;
            int s = 0;
            while (d2[s / 4][s % 4] != leafBest) ++s;
            const int32_t frame = leaf.frame[s];
            // Equal distances keep the lower index.
            if (leafBest < best || frame < nearest) {
                best = leafBest;
                nearest = frame;
            }
            continue;
        }
        // Every origin in a box measures at least the box's bound: the gap
        // along each axis is rounded like the difference it bounds.
        const Node &node = nodes_[at];
        const Floats4 gx = greater(greater(node.low[0] - x, x - node.high[0]), zero);
        const Floats4 gy = greater(greater(node.low[1] - y, y - node.high[1]), zero);
        const Floats4 gz = greater(greater(node.low[2] - z, z - node.high[2]), zero);
        const Floats4 bounds = gx * gx + gy * gy + gz * gz;
        // Equal bounds are still visited: they may hold a lower index at the same distance.
        const Masks4 near = bounds <= splat(best);
        int32_t children[4];
        float childBounds[4];
        int count = 0;
        for (int c = 0; c < 4; ++c) {
            if (near[c] == 0) continue;
            // The farther children go below on the stack, so that the nearest
            // is visited first and the others are pruned more often.
            int k = count++;
            for (; k > 0 && childBounds[k - 1] < bounds[c]; --k) {
                children[k] = children[k - 1];
                childBounds[k] = childBounds[k - 1];
            }
            children[k] = node.child[c];
            childBounds[k] = bounds[c];
        }
        for (int k = 0; k < count; ++k) stack[top++] = children[k];
    }
    return nearest == kNone ? -1 : nearest;
}

void SelSlinky::clearPointIndex() {
    originTree_.clear();
    cutoffUsable_ = false;
    search_ = PointSearch{};
    linearOriginsReady_ = false;
    if (restInverseKept_ != nullptr) std::memset(restInverseKept_, 0, static_cast<size_t>(restInverseCount_));
}

bool SelSlinky::keepRestInverses() {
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
    return restInverseKept_ != nullptr;
}

const SaaMatrix *SelSlinky::restInverse(int32_t k, SaaMatrix &scratch) {
    const bool cached = keepRestInverses();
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
        for (int32_t k = 0; k < kIndexedFrameCount; ++k)
            for (int a = 0; a < 3; ++a) linearOrigins_[a][k] = selFrames_[std::min(k, frameCount_ - 1)][3][a];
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
    cutoffInverseErrorScale_ = 0x1p-12 * (cutoffStretchMax_ / cutoffStretchMin_) / cutoffStretchMin_;
    cutoffUsable_ = true;
}

float SelSlinky::cutoffFloor() const {
    if (!cutoffUsable_) return FLT_MAX;
    const double radius = selVolumeSize_ * 0.5f;
    // pointCutoff adds only non-negative allowances to this, and a relative
    // 2^-16 on top, far above any rounding: a floor for every point. Without
    // a positive radius those allowances can shrink, so none is taken.
    if (!(radius > 0.0)) return 0.0f;
    const double floor = cutoffStretchMax_ * radius;
    const double floor2 = floor * floor;
    return floor2 < FLT_MAX ? static_cast<float>(floor2) : 0.0f;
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
    // The inverse's error grows with the rest frames' conditioning and
    // shrinks with their smallest stretch (cutoffInverseErrorScale).
    const double inverseError = cutoffInverseErrorScale_ * (3.0 * pointMax + 3.0 * cutoffOriginMax_ + radius);
    const double pointRounding = 0x1p-23 * pointMax;
    const double limit = (cutoffStretchMax_ * (radius + inverseError) + pointRounding) * (1.0 + 0x1p-16);
    const double limit2 = limit * limit;
    if (!(limit2 < FLT_MAX)) return FLT_MAX;
    // The next float up (what nextafter towards FLT_MAX gives, without the
    // library call): limit2 rounds to a float in [0, FLT_MAX].
    const float rounded = static_cast<float>(limit2);
    if (rounded == FLT_MAX) return FLT_MAX;
    uint32_t bits;
    std::memcpy(&bits, &rounded, sizeof bits);
    bits += 1;
    float above;
    std::memcpy(&above, &bits, sizeof above);
    return above;
}

// --- Point test ---

int32_t SelSlinky::nearestInRows(float px, float py, float pz, PointSearch &search) const {
    // Distances in double from the single-precision point and origins; the
    // margin covers the rounding of the single-precision search (a few units
    // in the last place of a squared distance) many times over.
    constexpr double kMargin = 0x1p-16;
    constexpr int32_t kWindow = kNearestWindow;
    if (search.rowsFrame >= 0) {
        const int32_t f = search.rowsFrame;
        const double sx = double(px) - search.x, sy = double(py) - search.y, sz = double(pz) - search.z;
        const double step = std::sqrt(sx * sx + sy * sy + sz * sz);
        const double fx = double(linearOrigins_[0][f]) - px, fy = double(linearOrigins_[1][f]) - py,
                     fz = double(linearOrigins_[2][f]) - pz;
        const double toFrame = std::sqrt(fx * fx + fy * fy + fz * fz);
        // Every origin beyond the window lies at least othersBeyond - step
        // from this point: nearer than that to the hint's frame, only the
        // window's frames can compete, and they are measured as the search
        // measures them. A point that is not finite fails either test.
        if (toFrame * (1.0 + kMargin) + step * (1.0 + kMargin) < search.othersBeyond) {
            const float own =
                originDistance2(linearOrigins_[0][f], linearOrigins_[1][f], linearOrigins_[2][f], px, py, pz);
            bool nearest = true;
            for (int32_t k = std::max(0, f - kWindow); k <= std::min(frameCount_ - 1, f + kWindow); ++k) {
                // Strictly nearer: the search keeps the lower index on a tie.
                if (k != f && !(own < originDistance2(linearOrigins_[0][k], linearOrigins_[1][k],
                                                      linearOrigins_[2][k], px, py, pz)))
                    nearest = false;
            }
            if (nearest) return f;
        }
    }
    const int32_t frame = nearestOriginInRows(linearOrigins_, frameCount_, px, py, pz);
    search.rowsFrame = -1;
    if (frame >= 0 && std::isfinite(px) && std::isfinite(py) && std::isfinite(pz)) {
        const float beyond = smallestOriginDistanceBeyond(linearOrigins_, frameCount_, px, py, pz, frame, kWindow);
        if (beyond > 0.0f && beyond < FLT_MAX) {
            search.x = px, search.y = py, search.z = pz;
            search.rowsFrame = frame;
            search.othersBeyond = std::sqrt(double(beyond)) * (1.0 - kMargin);
        }
    }
    return frame;
}

SaaBoolean SelSlinky::containsPoint(const double point[4], SelPoint &out) {
    const int32_t frame = nearestFrame(point, search_);
    return frame < 0 ? 0 : finishPoint(point, frame, out);
}

int32_t SelSlinky::nearestFrame(const double point[4], PointSearch &search) const {
    if (selFrames_ == nullptr || frameCount_ < 1) return -1;
    const float px = static_cast<float>(point[0]);
    const float py = static_cast<float>(point[1]);
    const float pz = static_cast<float>(point[2]);
    // Points that no frame origin comes near are outside whichever frame is
    // nearest, and are turned away without a search or an inversion. A point
    // within the floor of every cutoff needs none of its own.
    const float floor = cutoffFloor();
    int32_t frame;
    if (originTree_.ready()) {
        // The nearest frame within the floor is the nearest within the
        // point's cutoff when there is one: the search bounded by the floor
        // prunes more.
        frame = originTree_.nearest(px, py, pz, floor, search.lastNearest);
        if (frame < 0 && floor < FLT_MAX)
            frame = originTree_.nearest(px, py, pz, pointCutoff(point), search.lastNearest);
        if (frame >= 0) search.lastNearest = frame;
    } else {
        frame = linearOriginsReady_ ? nearestInRows(px, py, pz, search)
                                    : nearestFrameLinear(selFrames_, frameCount_, px, py, pz);
        if (frame >= 0) {
            const float *o = selFrames_[frame][3];
            const float d2 = originDistance2(o[0], o[1], o[2], px, py, pz);
            if (!(d2 <= floor) && d2 > pointCutoff(point)) frame = -1;
        }
    }
    // No frame near enough, or no finite distance (a point or frames that are
    // not finite): outside.
    return frame;
}

SaaBoolean SelSlinky::finishPoint(const double point[4], int32_t frame, SelPoint &out) {
    if (selFrames_ == nullptr || frame < 0 || frame >= frameCount_) return 0;
    SaaMatrix scratch;
    const SaaMatrix *frameInverse = restInverse(frame, scratch);
    if (frameInverse == nullptr) return 0;
    return finishWith(*frameInverse, point, frame, out);
}

bool SelSlinky::finishesAnywhere() { return selFrames_ != nullptr && frameCount_ >= 1 && keepRestInverses(); }

bool SelSlinky::prepareFinish(int32_t frame) {
    if (selFrames_ == nullptr || frame < 0 || frame >= frameCount_ || !keepRestInverses()) return false;
    if (restInverseKept_[frame] != 0) return true;
    SaaMatrix scratch;
    return restInverse(frame, scratch) != nullptr;
}

SaaBoolean SelSlinky::finishPrepared(const double point[4], int32_t frame, SelPoint &out) const {
    return finishWith(restInverses_[frame], point, frame, out);
}

SaaBoolean SelSlinky::finishWith(const SaaMatrix &inverse, const double point[4], int32_t frame, SelPoint &out) const {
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
