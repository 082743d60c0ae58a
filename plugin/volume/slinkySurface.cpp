// The slinky surface: the effect's icon drawn as a thick-walled NURBS tube
// around the current frames (outer wall at the volume's border, inner wall
// where the damping starts, half-spheres over the ends of an open curve), or,
// while clamped, as one flat ring at the frame the icon's Y translation picks.
#include "volume/SelSlinky.h"

#include "frame/messages.h"

#include <climits>
#include <cmath>
#include <initializer_list>
#include <new>

namespace plovenstrand {

static const char kModule[] = "slinkySurface";

namespace {

constexpr int kRingPoints = 20;
constexpr int kInnerPoints = 9;  // points 0..8 form the inner circle
// A clamped icon has display step 2; any other step shows the tube.
constexpr int32_t kClampedStep = 2;
constexpr int32_t kTubeStep = 10;

constexpr double kHalfRoot2 = 0.70710678118654757;
constexpr double kRoot2 = 1.4142135623730951;
constexpr double kOnePlusRoot2 = 2.414213562373095;
constexpr float kRingFactor = 0.2f;  // the template radius 2.5 times this is 0.5
constexpr float kOneThird = 0.3333333432674408f;

struct TemplatePoint {
    double x, z, weight;
};

// Cross-section in the frame's normal (x) / binormal (z) plane, radius 2.5:
// the inner nine-point rational circle, then the outer one run the other way
// round with its first and last points doubled.
constexpr TemplatePoint kTemplate[] = {
    {2.5, 0.0, 1.0},  {2.5, -2.5, kHalfRoot2}, {0.0, -2.5, 1.0}, {-2.5, -2.5, kHalfRoot2}, {-2.5, 0.0, 1.0},
    {-2.5, 2.5, kHalfRoot2}, {0.0, 2.5, 1.0}, {2.5, 2.5, kHalfRoot2}, {2.5, 0.0, 1.0},
    {2.5, 0.0, 1.0},  {2.5, 0.0, 1.0},  {2.5, 2.5, kHalfRoot2}, {0.0, 2.5, 1.0}, {-2.5, 2.5, kHalfRoot2},
    {-2.5, 0.0, 1.0}, {-2.5, -2.5, kHalfRoot2}, {0.0, -2.5, 1.0}, {2.5, -2.5, kHalfRoot2}, {2.5, 0.0, 1.0},
    {2.5, 0.0, 1.0},
};
static_assert(sizeof kTemplate / sizeof kTemplate[0] == kRingPoints, "one template point per ring point");

// Cap weights: the template weight times (1 + sqrt 2) / 3, which raises the
// rational quadratic quarter arc to degree 3.
constexpr double kCapWeightFull = 0.804737854124365;
constexpr double kCapWeightHalf = 0.5690355937288492;
double capWeight(int j) { return kTemplate[j].weight == 1.0 ? kCapWeightFull : kCapWeightHalf; }

constexpr double kUKnots[21] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10};

bool finitePoints(const SaaPoint *points, int32_t count) {
    for (int32_t p = 0; p < count; ++p)
        if (!std::isfinite(points[p].x) || !std::isfinite(points[p].y) || !std::isfinite(points[p].z) ||
            !std::isfinite(points[p].w))
            return false;
    return true;
}

void mapPoint(SaaPoint &p, const SaaMatrix m) {
    const double x = p.x, y = p.y, z = p.z;
    p.x = x * m[0][0] + y * m[1][0] + z * m[2][0] + m[3][0];
    p.y = x * m[0][1] + y * m[1][1] + z * m[2][1] + m[3][1];
    p.z = x * m[0][2] + y * m[1][2] + z * m[2][2] + m[3][2];
}

}  // namespace

int32_t tubeFrameIndex(int32_t group, int32_t groups, int32_t lastFrame) {
    const float position =
        static_cast<float>(group) / static_cast<float>(groups) * static_cast<float>(lastFrame) + 0.5f;
    if (!(position > 0.0f)) return 0;
    // lastFrame itself may round up in single precision.
    if (position >= static_cast<float>(lastFrame)) return lastFrame;
    return static_cast<int32_t>(position);
}

void SelSlinky::buildRing(const SaaMatrix frame, float innerScale, float outerScale) {
    for (int j = 0; j < kRingPoints; ++j) {
        const double scale = j < kInnerPoints ? innerScale : outerScale;
        SaaPoint &p = ringBuffer_[j];
        p.x = kTemplate[j].x * scale;
        p.y = 0.0;
        p.z = kTemplate[j].z * scale;
        p.w = kTemplate[j].weight;
        mapPoint(p, frame);
    }
}

SaaStatus SelSlinky::updateShape() {
    SaaStatus status = computeFrames(curFrames_);
    if (status != 0) return status;

    int32_t type = 0;
    status = SAA_modelGetType(&scene_, &iconElement_, &type);
    if (status != 0) return SDK_ERROR("SAA_modelGetType", status);
    if (type != SAA_MODEL_NURBS_SURFACE) {
        warningMessage("Cannot reset %s geometry since it was converted and is not a NURBS surface anymore.",
                       elementName(iconElement_, 0));
        return 0;
    }
    int32_t uStep = 0, vStep = 0;
    status = SAA_nurbsSurfaceGetStep(&scene_, &iconElement_, &uStep, &vStep);
    if (status != 0) return SDK_ERROR("SAA_nurbsSurfaceGetStep", status);
    SaaMatrix iconMatrix, iconInverse;
    status = SAA_modelGetMatrix(&scene_, &iconElement_, SAA_MATRIX_GLOBAL, iconMatrix);
    if (status != 0) return SDK_ERROR("SAA_modelGetMatrix", status);
    status = SAA_matrixInvert(iconMatrix, iconInverse);
    if (status != 0) return SDK_ERROR("SAA_matrixInvert", status);

    // Times the template radius 2.5: the outer circle gets the volume's radius,
    // the inner one the radius where the damping starts.
    const float outerScale = selVolumeSize_ * kRingFactor;
    const float innerScale = startDamping_ * outerScale;
    status = uStep == kClampedStep ? buildClampedRing(iconInverse, innerScale, outerScale)
                                   : buildTube(iconInverse, innerScale, outerScale);
    if (status != 0) return status;

    // Editing the surface resets its display steps, which carry the display mode.
    status = SAA_nurbsSurfaceSetStep(&scene_, &iconElement_, uStep, vStep);
    if (status != 0) return SDK_ERROR("SAA_nurbsSurfaceSetStep", status);
    return 0;
}

SaaStatus SelSlinky::buildClampedRing(const SaaMatrix iconInverse, float innerScale, float outerScale) {
    const int32_t last = frameCount_ - 1;
    int32_t k = 0;
    float tx = 0.0f, ty = 0.0f, tz = 0.0f;
    SaaStatus status = SAA_modelGetTranslation(&scene_, &iconElement_, SAA_MATRIX_LOCAL, &tx, &ty, &tz);
    if (status != 0) {
        SDK_ERROR("SAA_modelGetTranslation", status);
    } else {
        // Snap the icon to the frame positions spread from 0 to 1 along its Y axis.
        const float position = ty * static_cast<float>(last) + 0.5f;
        if (position >= static_cast<float>(last))
            k = last;
        else if (position > 0.0f)  // also keeps a NaN out of the conversion
            k = static_cast<int32_t>(position);
        const float snapped = last > 0 ? static_cast<float>(k) / static_cast<float>(last) : 0.0f;
        status = SAA_modelSetTranslation(&scene_, &iconElement_, 1, 0, 0, tx, snapped, tz);
        if (status != 0) SDK_ERROR("SAA_modelSetTranslation", status);
    }

    SaaMatrix ring;
    multiplyMatrices(ring, curFrames_[k], iconInverse);
    buildRing(ring, innerScale, outerScale);
    for (int j = 0; j < kRingPoints; ++j) ringBuffer_[kRingPoints + j] = ringBuffer_[j];
    // The host is never handed a point that is not finite.
    if (!finitePoints(ringBuffer_, 2 * kRingPoints)) return outOfRangeError();

    const int32_t degrees[2] = {2, 1};
    const SaaBoolean closed[2] = {1, 0};
    const int32_t counts[2] = {kRingPoints, 2};
    status = SAA_nurbsSurfaceEditExtended(&scene_, &iconElement_, 0, 0, degrees, 2, closed, counts, ringBuffer_);
    if (status != 0) return SDK_ERROR("SAA_nurbsSurfaceEditExtended", status);
    const double vKnots[2] = {0.0, 1.0};
    status = SAA_nurbsSurfaceSetKnots(&scene_, &iconElement_, 0, 0, 21, 2, kUKnots, vKnots);
    if (status != 0) return SDK_ERROR("SAA_nurbsSurfaceSetKnots", status);
    return 0;
}

SaaStatus SelSlinky::buildTube(const SaaMatrix iconInverse, float innerScale, float outerScale) {
    SaaBoolean closed = 0;
    SaaStatus status = SAA_curveGetClosed(&scene_, &referenceCurve_, &closed);
    if (status != 0) return SDK_ERROR("SAA_curveGetClosed", status);
    int32_t vertices = 0;
    status = SAA_modelGetNbVertices(&scene_, &referenceCurve_, &vertices);
    if (status != 0) return SDK_ERROR("SAA_modelGetNbVertices", status);

    // Spans of the tube: one group of three rows per curve span (three per
    // Bezier span, whose handles bend it within the span).
    int64_t spans = vertices;
    if (isSpline()) {
        int32_t type = 0;
        status = SAA_splineGetType(&scene_, &referenceCurve_, &type);
        if (status != 0) return SDK_ERROR("SAA_splineGetType", status);
        if (!closed) spans = (type == SAA_SPLINE_LINEAR || type == SAA_SPLINE_BEZIER) ? vertices - 1 : vertices - 3;
        if (type == SAA_SPLINE_BEZIER) spans *= 3;
    } else if (!closed) {
        spans = vertices - 1;
    }
    if (spans < 1) spans = 1;
    const int64_t rowCount = 3 * spans + 1 + (closed ? 0 : 6);
    if (rowCount * kRingPoints + 2 > INT32_MAX) {
        // The host counts control points and knots in 32 bits.
        return allocationError(elementName(iconElement_, 0), "slinkyCtrlPts");
    }
    const int32_t m = static_cast<int32_t>(spans);
    const int32_t rows = static_cast<int32_t>(rowCount);
    const int32_t pointCount = rows * kRingPoints;

    if (pointCount != slinkyCtrlPtCount_) {
        slinkyCtrlPtCount_ = pointCount;
        delete[] slinkyCtrlPts_;
        slinkyCtrlPts_ = new (std::nothrow) SaaPoint[static_cast<size_t>(pointCount)];
        if (slinkyCtrlPts_ == nullptr) {
            slinkyCtrlPtCount_ = 0;
            return allocationError(elementName(iconElement_, 0), "slinkyCtrlPts");
        }
    }
    SaaPoint *points = slinkyCtrlPts_;
    auto row = [points](int32_t r) { return points + static_cast<int64_t>(r) * kRingPoints; };
    auto inside = [pointCount](int32_t r, int j) { return static_cast<int64_t>(r) * kRingPoints + j < pointCount; };

    const float radius = selVolumeSize_ * 0.5f;
    const float innerRadius = startDamping_ * radius;
    const int32_t first = closed ? 0 : 3;
    const int32_t lastFrame = frameCount_ - 1;
    int32_t previousK = 0;
    for (int32_t i = 0; i <= m; ++i) {
        const int32_t k = tubeFrameIndex(i, m, lastFrame);
        const SaaMatrix &frame = curFrames_[k];
        const int32_t main = first + 3 * i;
        buildRing(frame, innerScale, outerScale);
        for (int j = 0; j < kRingPoints; ++j) row(main)[j] = ringBuffer_[j];

        if (i > 0) {
            // Cubic handles along the two frames' tangents, long enough that
            // the segment moves as fast at its middle as at its ends.
            const float *tp = curFrames_[previousK][1];
            const float *tc = frame[1];
            const float s[3] = {tp[0] + tc[0], tp[1] + tc[1], tp[2] + tc[2]};
            const float a = 16.0f - (s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
            const float twoA = 2.0f * a;
            for (int j = 0; j < kRingPoints; ++j) {
                const SaaPoint &pp = row(main - 3)[j];
                const SaaPoint &pc = row(main)[j];
                const float d[3] = {static_cast<float>(pc.x - pp.x), static_cast<float>(pc.y - pp.y),
                                    static_cast<float>(pc.z - pp.z)};
                const float b = 12.0f * (s[0] * d[0] + s[1] * d[1] + s[2] * d[2]);
                const float root = std::sqrt(b * b + 144.0f * a * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
                float handle = (root - b) / twoA * kOneThird;
                if (!std::isfinite(handle)) {
                    // Rows too far apart for single-precision squares: the
                    // same handle in double precision.
                    const double dd[3] = {pc.x - pp.x, pc.y - pp.y, pc.z - pp.z};
                    const double bd = 12.0 * (s[0] * dd[0] + s[1] * dd[1] + s[2] * dd[2]);
                    const double rootd =
                        std::sqrt(bd * bd + 144.0 * a * (dd[0] * dd[0] + dd[1] * dd[1] + dd[2] * dd[2]));
                    handle = static_cast<float>((rootd - bd) / (2.0 * a) / 3.0);
                }
                const float offsetP[3] = {handle * tp[0], handle * tp[1], handle * tp[2]};
                const float offsetC[3] = {handle * tc[0], handle * tc[1], handle * tc[2]};
                row(main - 2)[j] = {pp.x + offsetP[0], pp.y + offsetP[1], pp.z + offsetP[2], pp.w};
                row(main - 1)[j] = {pc.x - offsetC[0], pc.y - offsetC[1], pc.z - offsetC[2], pc.w};
            }
        }

        // Half-spheres: each cap column is a quarter circle about the frame's
        // origin from the ring point to the axis point. A curve of one frame
        // has both caps on it.
        for (const bool start : {true, false}) {
            if (closed || k != (start ? 0 : lastFrame)) continue;
            const double sign = start ? -1.0 : 1.0;
            const float *o = frame[3];
            const float *t = frame[1];
            for (int j = 0; j < kRingPoints; ++j) {
                const SaaPoint &p = row(main)[j];
                const double rho = j < kInnerPoints ? innerRadius : radius;
                const double v[3] = {sign * rho * t[0], sign * rho * t[1], sign * rho * t[2]};
                const SaaPoint e{o[0] + v[0], o[1] + v[1], o[2] + v[2], p.w};
                const SaaPoint q{p.x + v[0], p.y + v[1], p.z + v[2], 0.0};
                const SaaPoint nearE{(e.x + kRoot2 * q.x) / kOnePlusRoot2, (e.y + kRoot2 * q.y) / kOnePlusRoot2,
                                     (e.z + kRoot2 * q.z) / kOnePlusRoot2, capWeight(j)};
                const SaaPoint nearP{(p.x + kRoot2 * q.x) / kOnePlusRoot2, (p.y + kRoot2 * q.y) / kOnePlusRoot2,
                                     (p.z + kRoot2 * q.z) / kOnePlusRoot2, capWeight(j)};
                const int32_t capRows[3] = {start ? 0 : main + 3, start ? 1 : main + 2, start ? 2 : main + 1};
                const SaaPoint capPoints[3] = {e, nearE, nearP};
                for (int c = 0; c < 3; ++c)
                    if (inside(capRows[c], j)) row(capRows[c])[j] = capPoints[c];
            }
        }
        previousK = k;
    }

    // The host shows the icon through its own matrix.
    for (int32_t p = 0; p < pointCount; ++p) mapPoint(points[p], iconInverse);
    if (!finitePoints(points, pointCount)) return outOfRangeError();

    const int32_t vCount = closed ? rows : rows + 2;
    if (vCount != slinkyVKnotCount_) {
        slinkyVKnotCount_ = vCount;
        delete[] slinkyVKnots_;
        slinkyVKnots_ = new (std::nothrow) double[static_cast<size_t>(vCount)];
        if (slinkyVKnots_ == nullptr) {
            slinkyVKnotCount_ = 0;
            return allocationError(elementName(iconElement_, 0), "slinkyVKnots");
        }
    }
    for (int32_t v = 0; v < vCount; ++v) slinkyVKnots_[v] = v / 3;

    const int32_t degrees[2] = {2, 3};
    const SaaBoolean closedFlags[2] = {1, closed};
    // A closed tube leaves out its last main row, which repeats the first.
    const int32_t counts[2] = {kRingPoints, closed ? rows - 1 : rows};
    status = SAA_nurbsSurfaceEditExtended(&scene_, &iconElement_, 0, 0, degrees, 2, closedFlags, counts, points);
    if (status != 0) return SDK_ERROR("SAA_nurbsSurfaceEditExtended", status);
    status = SAA_nurbsSurfaceSetKnots(&scene_, &iconElement_, 0, 0, 21, vCount, kUKnots, slinkyVKnots_);
    if (status != 0) return SDK_ERROR("SAA_nurbsSurfaceSetKnots", status);
    return 0;
}

void SelSlinky::showClamped(SaaBoolean clamped) {
    int32_t type = 0;
    SaaStatus status = SAA_modelGetType(&scene_, &iconElement_, &type);
    if (status != 0) {
        SDK_ERROR("SAA_modelGetType", status);
        return;
    }
    if (type != SAA_MODEL_NURBS_SURFACE) {
        warningMessage("Cannot reset %s geometry since it was converted and is not a NURBS surface anymore.",
                       elementName(iconElement_, 0));
        return;
    }
    const int32_t step = clamped ? kClampedStep : kTubeStep;
    status = SAA_nurbsSurfaceSetStep(&scene_, &iconElement_, step, step);
    if (status != 0) SDK_ERROR("SAA_nurbsSurfaceSetStep", status);
}

}  // namespace plovenstrand
