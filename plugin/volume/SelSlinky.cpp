// The curve volume's construction, frame count and reference-curve frames.
#include "volume/SelSlinky.h"

#include "frame/messages.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>

namespace plovenstrand {

static const char kModule[] = "SelSlinky";

namespace {

// 2^-23: shorter vectors are treated as having no direction.
constexpr float kEps = 1.1920928955078125e-07f;
// 1 - 2^-23: dot products of unit vectors beyond it count as aligned.
constexpr float kAligned = 0.99999988079071044921875f;
// The single-precision values nearest to 180 / pi (one unit in the last place
// below it) and to pi / 180 that the frames have always been built with.
constexpr float kDegreesPerRadian = 57.2957763671875f;
constexpr float kRadiansPerDegree = 0.01745329238474369f;

// Selectors of the evaluated curve and the icon's own transformation.
constexpr int32_t kEvaluatedGeometry = SAA_GEOMETRY_EVALUATED;

constexpr Vec3f kAxisX{1.0f, 0.0f, 0.0f};
constexpr Vec3f kAxisY{0.0f, 1.0f, 0.0f};

// The largest frame count whose rest frames still fit one user-data record
// (a 32-bit byte count).
constexpr int64_t kMaxFrameCount = INT32_MAX / static_cast<int64_t>(sizeof(SaaMatrix));

void setFrame(SaaMatrix frame, Vec3f u, const Vec3f &t, const double origin[3]) {
    Vec3f b = cross(u, t);
    float bLength = length(b);
    if (!(bLength >= kEps)) {
        // A normal along the tangent (or not a number) spans no frame.
        u = anyPerpendicular(t);
        b = cross(u, t);
        bLength = length(b);
    }
    b = {b.x / bLength, b.y / bLength, b.z / bLength};
    const float rows[3][3] = {{u.x, u.y, u.z}, {t.x, t.y, t.z}, {b.x, b.y, b.z}};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) frame[r][c] = rows[r][c];
        frame[r][3] = 0.0f;
    }
    for (int c = 0; c < 3; ++c) frame[3][c] = static_cast<float>(origin[c]);
    frame[3][3] = 1.0f;
}

// A tangent as evaluated, in single precision. Only its direction is used and
// its length only tested against 2^-23, so one too long for the squares of its
// single-precision components is shortened first; one that is not a number
// has no direction.
Vec3f evaluatedTangent(const SaaPoint &t) {
    const double largest = std::max({std::fabs(t.x), std::fabs(t.y), std::fabs(t.z)});
    if (!std::isfinite(largest)) return {0.0f, 0.0f, 0.0f};
    if (largest <= 0x1p60) return {static_cast<float>(t.x), static_cast<float>(t.y), static_cast<float>(t.z)};
    return {static_cast<float>(t.x / largest), static_cast<float>(t.y / largest), static_cast<float>(t.z / largest)};
}

bool finiteFrame(const SaaMatrix frame) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(frame[r][c])) return false;
    return true;
}

// (p / w) mapped by m as a point, in double precision.
void mapPosition(const SaaPoint &p, const SaaMatrix m, double out[3]) {
    const double x = p.x / p.w, y = p.y / p.w, z = p.z / p.w;
    for (int c = 0; c < 3; ++c) out[c] = x * m[0][c] + y * m[1][c] + z * m[2][c] + m[3][c];
}

// The value of HVN_PLOVENSTRAND_NB_FRAMES as a decimal number (0 when absent
// or without digits), saturated to 32 bits.
int32_t framesVariable() {
    const char *text = std::getenv("HVN_PLOVENSTRAND_NB_FRAMES");
    if (text == nullptr) return 0;
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

// --- Frame math on plain values ---

Vec3f cross(const Vec3f &a, const Vec3f &b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float length(const Vec3f &v) {
    const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (l <= FLT_MAX || std::isnan(l)) return l;
    // The squares left the single-precision range: measure in double.
    return static_cast<float>(
        std::sqrt(static_cast<double>(v.x) * v.x + static_cast<double>(v.y) * v.y + static_cast<double>(v.z) * v.z));
}

Vec3f normalised(const Vec3f &v, const Vec3f &fallback) {
    const float l = length(v);
    // Not a number has no direction either.
    if (!(l >= kEps)) return fallback;
    if (l > FLT_MAX) {
        // Longer than the largest float: scale down before dividing.
        const float largest = std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
        if (!(largest <= FLT_MAX)) return fallback;
        return normalised({v.x / largest, v.y / largest, v.z / largest}, fallback);
    }
    return {v.x / l, v.y / l, v.z / l};
}

Vec3f anyPerpendicular(const Vec3f &t) { return normalised({t.y, -t.x, 0.0f}, kAxisX); }

Vec3f normalisedUnchecked(const Vec3f &v) {
    const float l = length(v);
    return {v.x / l, v.y / l, v.z / l};
}

Vec3f perpendicularPart(const Vec3f &v, const Vec3f &a) {
    return {(a.y * a.y + a.z * a.z) * v.x - a.x * a.y * v.y - a.x * a.z * v.z,
            (a.x * a.x + a.z * a.z) * v.y - a.x * a.y * v.x - a.y * a.z * v.z,
            (a.x * a.x + a.y * a.y) * v.z - a.x * a.z * v.x - a.y * a.z * v.y};
}

Vec3f mapDirection(const Vec3f &v, const SaaMatrix m) {
    return {v.x * m[0][0] + v.y * m[1][0] + v.z * m[2][0], v.x * m[0][1] + v.y * m[1][1] + v.z * m[2][1],
            v.x * m[0][2] + v.y * m[1][2] + v.z * m[2][2]};
}

// --- Construction ---

SelSlinky::SelSlinky(CustomContext context, const SceneHandle &scene, const ElementHandle &iconElement,
                     const ElementHandle &referenceCurve, SaaStatus &status)
    : SelVolume(context, scene, iconElement, status), referenceCurve_(referenceCurve) {
    if (status != 0) return;
    status = SAA_modelGetType(&scene_, &referenceCurve_, &referenceCurveType_);
    if (status != 0) {
        SDK_ERROR("SAA_modelGetType", status);
        return;
    }
    status = allocateFrames();
    if (status != 0) return;
    for (int i = 0; i < 4; ++i) referenceTangent_[i] = referenceNormal_[i] = 0.0f;
}

SelSlinky::~SelSlinky() {
    freeFrameArrays();
    delete[] slinkyCtrlPts_;
    delete[] slinkyVKnots_;
    delete[] refCurveKnots_;
    delete[] restInverses_;
    delete[] restInverseKept_;
}

ElementHandle *SelSlinky::referenceElement() { return &referenceCurve_; }

// --- Frame count ---

SaaStatus SelSlinky::countSpans(int32_t &spans) {
    SaaBoolean closed = 0;
    SaaStatus status = SAA_curveGetClosed(&scene_, &referenceCurve_, &closed);
    if (status != 0) return SDK_ERROR("SAA_curveGetClosed", status);
    int32_t vertices = 0;
    status = SAA_modelGetNbVertices(&scene_, &referenceCurve_, &vertices);
    if (status != 0) return SDK_ERROR("SAA_modelGetNbVertices", status);

    int32_t count = vertices;
    if (!closed) {
        if (isSpline()) {
            int32_t type = 0;
            status = SAA_splineGetType(&scene_, &referenceCurve_, &type);
            if (status != 0) return SDK_ERROR("SAA_splineGetType", status);
            count = (type == SAA_SPLINE_LINEAR || type == SAA_SPLINE_BEZIER) ? vertices - 1 : vertices - 3;
        } else {
            int32_t degree = 0;
            status = SAA_nurbsCurveGetDegree(&scene_, &referenceCurve_, &degree);
            if (status != 0) return SDK_ERROR("SAA_nurbsCurveGetDegree", status);
            count = vertices - degree;
        }
    }
    spans = count < 1 ? 1 : count;
    return 0;
}

void SelSlinky::freeFrameArrays() {
    delete[] selFrames_;
    delete[] curFrames_;
    delete[] moveGlbFrames_;
    selFrames_ = curFrames_ = moveGlbFrames_ = nullptr;
    clearPointIndex();
}

SaaStatus SelSlinky::replaceFrameArrays(int64_t count) {
    clearPointIndex();
    SaaMatrix **arrays[3] = {&selFrames_, &curFrames_, &moveGlbFrames_};
    static const char *const names[3] = {"selFrames", "curFrames", "moveGlbFrames"};
    if (count < 1 || count > kMaxFrameCount) {
        // More frames than a rest-frame record can hold cannot be kept.
        freeFrameArrays();
        frameCount_ = 0;
        return allocationError(elementName(iconElement_, 0), names[0]);
    }
    if (count == frameCount_ && selFrames_ != nullptr && curFrames_ != nullptr && moveGlbFrames_ != nullptr)
        return 0;
    frameCount_ = static_cast<int32_t>(count);
    for (int a = 0; a < 3; ++a) {
        delete[] *arrays[a];
        // Zeroed, so that frames not computed yet are never garbage.
        *arrays[a] = new (std::nothrow) SaaMatrix[static_cast<size_t>(count)]();
        if (*arrays[a] == nullptr) {
            // The later arrays would keep an older, possibly shorter size.
            for (int later = a + 1; later < 3; ++later) {
                delete[] *arrays[later];
                *arrays[later] = nullptr;
            }
            return allocationError(elementName(iconElement_, 0), names[a]);
        }
    }
    return 0;
}

SaaStatus SelSlinky::allocateFrames() {
    int32_t spans = 1;
    SaaStatus status = countSpans(spans);
    if (status != 0) return status;

    int32_t step = 0;
    if (isSpline()) {
        status = SAA_splineGetStep(&scene_, &referenceCurve_, &step);
        if (status != 0) return SDK_ERROR("SAA_splineGetStep", status);
    } else {
        status = SAA_nurbsCurveGetStep(&scene_, &referenceCurve_, &step);
        if (status != 0) return SDK_ERROR("SAA_nurbsCurveGetStep", status);
    }

    const int64_t v = framesVariable();
    int64_t count;
    if (v > 0)
        count = v + 1;
    else if (v < 0)
        count = 1 - v * spans;  // |v| frames per span, plus one
    else
        count = static_cast<int64_t>(step) * step + 1;
    return replaceFrameArrays(count);
}

// --- Frames ---

SaaStatus SelSlinky::readKnotRange(SaaBoolean closed, double &u0, double &uEnd) {
    int32_t count = 0;
    SaaStatus status = SAA_nurbsCurveGetNbKnots(&scene_, &referenceCurve_, &count);
    if (status != 0) return SDK_ERROR("SAA_nurbsCurveGetNbKnots", status);
    if (count < 0) count = 0;
    if (count != curveKnotCount_) {
        curveKnotCount_ = count;
        delete[] refCurveKnots_;
        refCurveKnots_ = new (std::nothrow) double[static_cast<size_t>(count)];
        if (refCurveKnots_ == nullptr) {
            curveKnotCount_ = 0;  // so that the next call allocates again
            return allocationError(elementName(iconElement_, 0), "refCurveKnots");
        }
    }
    if (count > 0) {
        status = SAA_nurbsCurveGetKnots(&scene_, &referenceCurve_, kEvaluatedGeometry, 0, count, refCurveKnots_);
        if (status != 0) return SDK_ERROR("SAA_nurbsCurveGetKnots", status);
    }

    int32_t first = 0, last = count - 1;
    if (!closed) {
        int32_t degree = 1;
        status = SAA_nurbsCurveGetDegree(&scene_, &referenceCurve_, &degree);
        if (status != 0) return SDK_ERROR("SAA_nurbsCurveGetDegree", status);
        first = degree - 1;
        last = count - degree;
    }
    if (count == 0) {
        // A curve without knots has no domain to sample.
        u0 = uEnd = 0.0;
        return 0;
    }
    // A degree that does not fit the knot count would index outside them.
    auto inRange = [count](int32_t i) { return i < 0 ? 0 : (i >= count ? count - 1 : i); };
    u0 = refCurveKnots_[inRange(first)];
    uEnd = refCurveKnots_[inRange(last)];
    return 0;
}

SaaStatus SelSlinky::computeFrames(SaaMatrix *frames) {
    if (frames == nullptr || frameCount_ < 1) return INTERNAL_ERROR();
    if (frames == selFrames_) clearPointIndex();
    const int32_t n = frameCount_;

    // Step 3: the curve as it is now.
    SaaMatrix m;
    SaaStatus status = SAA_modelGetMatrix(&scene_, &referenceCurve_, SAA_MATRIX_GLOBAL, m);
    if (status != 0) return SDK_ERROR("SAA_modelGetMatrix", status);
    int32_t vertices = 0;
    status = SAA_modelGetNbVertices(&scene_, &referenceCurve_, &vertices);
    if (status != 0) return SDK_ERROR("SAA_modelGetNbVertices", status);
    SaaBoolean closed = 0;
    status = SAA_curveGetClosed(&scene_, &referenceCurve_, &closed);
    if (status != 0) return SDK_ERROR("SAA_curveGetClosed", status);

    // Step 4: the parameter range.
    double u0 = 0.0, uEnd = 0.0;
    bool lastKeepsTangent = false;  // open linear spline: its end tangent is the last span's
    if (isSpline()) {
        if (closed) {
            uEnd = vertices;
        } else {
            int32_t type = 0;
            status = SAA_splineGetType(&scene_, &referenceCurve_, &type);
            if (status != 0) return SDK_ERROR("SAA_splineGetType", status);
            if (type == SAA_SPLINE_LINEAR) {
                uEnd = vertices - 1;
                lastKeepsTangent = true;
            } else if (type == SAA_SPLINE_BEZIER) {
                uEnd = vertices - 1;
            } else {
                uEnd = vertices - 3;
            }
        }
    } else {
        status = readKnotRange(closed, u0, uEnd);
        if (status != 0) return status;
    }
    if (uEnd < u0) uEnd = u0;
    // One frame has no step; it lies at the start like the first of many.
    const double du = n > 1 ? (uEnd - u0) / (n - 1) : 0.0;
    auto sample = [&](int32_t i) { return (i == n - 1 && i > 0) ? uEnd : i * du + u0; };

    auto evalPosition = [&](double u, double out[3]) -> SaaStatus {
        SaaPoint p{0.0, 0.0, 0.0, 1.0};
        if (vertices > 0) {
            const SaaStatus s = SAA_curveEvalPosition(&scene_, &referenceCurve_, kEvaluatedGeometry, 0, u, &p);
            if (s != 0) return SDK_ERROR("SAA_curveEvalPosition", s);
        }
        mapPosition(p, m, out);
        return 0;
    };
    auto evalTangent = [&](double u, const Vec3f &without, Vec3f &out) -> SaaStatus {
        if (vertices < 1) {
            out = without;
            return 0;
        }
        SaaPoint t{0.0, 0.0, 0.0, 0.0};
        const SaaStatus s = SAA_curveEvalTangent(&scene_, &referenceCurve_, kEvaluatedGeometry, 0, u, &t);
        if (s != 0) return SDK_ERROR("SAA_curveEvalTangent", s);
        out = evaluatedTangent(t);
        return 0;
    };

    // Step 5: the first frame.
    double origin[3];
    status = evalPosition(u0, origin);
    if (status != 0) return status;

    Vec3f t = kAxisY;
    for (int32_t i = 0; i < n; ++i) {
        Vec3f candidate{0.0f, 0.0f, 0.0f};
        status = evalTangent(sample(i), kAxisY, candidate);
        if (status != 0) return status;
        if (length(candidate) >= kEps) {
            t = normalised(candidate, kAxisY);
            break;
        }
    }
    if (referenceTangent_[3] == 0.0f) {
        referenceTangent_[0] = t.x;
        referenceTangent_[1] = t.y;
        referenceTangent_[2] = t.z;
        referenceTangent_[3] = 1.0f;
    }
    Vec3f tangent = normalised(mapDirection(t, m), kAxisY);
    const Vec3f storedTangent{referenceTangent_[0], referenceTangent_[1], referenceTangent_[2]};
    const Vec3f r = normalised(mapDirection(storedTangent, m), kAxisY);
    const Vec3f storedNormal = normalised({storedTangent.y, -storedTangent.x, 0.0f}, kAxisX);
    referenceNormal_[0] = storedNormal.x;
    referenceNormal_[1] = storedNormal.y;
    referenceNormal_[2] = storedNormal.z;
    Vec3f carried = mapDirection(storedNormal, m);
    if (!(length(carried) >= kEps))
        carried = anyPerpendicular(r);
    else
        carried = normalised(carried, kAxisX);
    // A curve matrix that flattens an axis can carry the normal onto the
    // start direction: then any normal across it will do.
    const Vec3f u0Normal = normalised(perpendicularPart(carried, r), anyPerpendicular(r));

    // Turn the carried normal by the smallest rotation taking the stored start
    // direction to the present one; a start that reversed exactly keeps it.
    Vec3f normal = u0Normal;
    const float d = dot(r, tangent);
    if (d >= -kAligned && d <= kAligned) {
        const float angle = std::acos(d) * kDegreesPerRadian;
        const Vec3f axis = cross(r, tangent);
        const float axisLength = length(axis);
        if (axisLength >= kEps) {
            const float axis4[4] = {axis.x / axisLength, axis.y / axisLength, axis.z / axisLength, 1.0f};
            SaaMatrix q;
            status = SAA_matrixCreateAxisRotation(angle, axis4, q);
            if (status == 0) {
                const Vec3f turned{u0Normal.x * q[0][0] + u0Normal.y * q[1][0] + u0Normal.z * q[2][0] + q[3][0],
                                   u0Normal.x * q[0][1] + u0Normal.y * q[1][1] + u0Normal.z * q[2][1] + q[3][1],
                                   u0Normal.x * q[0][2] + u0Normal.y * q[1][2] + u0Normal.z * q[2][2] + q[3][2]};
                normal = normalisedUnchecked(turned);
            } else {
                // Not fatal: any normal across the tangent still gives frames.
                SDK_ERROR("SAA_matrixCreateAxisRotation", status);
                normal = normalised({tangent.y, -tangent.x, 0.0f}, kAxisX);
            }
        }
    }
    setFrame(frames[0], normal, tangent, origin);

    // Step 6: carry the normal along the curve.
    for (int32_t i = 1; i < n; ++i) {
        const Vec3f previousTangent{frames[i - 1][1][0], frames[i - 1][1][1], frames[i - 1][1][2]};
        Vec3f previousNormal{frames[i - 1][0][0], frames[i - 1][0][1], frames[i - 1][0][2]};
        const double u = sample(i);
        status = evalPosition(u, origin);
        if (status != 0) return status;
        Vec3f evaluated{0.0f, 0.0f, 0.0f};
        status = evalTangent(u, {0.0f, 0.0f, 0.0f}, evaluated);
        if (status != 0) return status;

        tangent = previousTangent;
        if (length(evaluated) >= kEps)
            tangent = normalised(mapDirection(normalised(evaluated, kAxisY), m), previousTangent);
        if (lastKeepsTangent && i == n - 1) tangent = previousTangent;

        const float turn = dot(previousTangent, tangent);
        // Unit vectors rounded to single precision can be exactly opposite
        // and still measure a product of -a: the half-way vector is then zero,
        // and the turn is a reversal.
        const Vec3f sum{previousTangent.x + tangent.x, previousTangent.y + tangent.y, previousTangent.z + tangent.z};
        if (turn < -kAligned || (turn < kEps && !(length(sum) >= kEps))) {
            normal = previousNormal;
        } else {
            if (turn < kEps) {
                // A turn of 90 degrees or more: first bring the normal across
                // the half-way direction so that it does not flip.
                previousNormal = perpendicularPart(previousNormal, normalised(sum, tangent));
            }
            normal = normalised(perpendicularPart(previousNormal, tangent), anyPerpendicular(tangent));
        }
        setFrame(frames[i], normal, tangent, origin);
    }

    // Step 7: spread the twist of a closed curve so that its ends meet.
    if (closed && n > 1) {
        const Vec3f firstNormal{frames[0][0][0], frames[0][0][1], frames[0][0][2]};
        const Vec3f firstTangent{frames[0][1][0], frames[0][1][1], frames[0][1][2]};
        const Vec3f lastNormal{frames[n - 1][0][0], frames[n - 1][0][1], frames[n - 1][0][2]};
        const float meet = dot(lastNormal, firstNormal);
        if (!(meet > kAligned)) {
            float phi = std::acos(meet < -kAligned ? -1.0f : meet);
            if (dot(cross(lastNormal, firstNormal), firstTangent) < 0.0f) phi = -phi;
            const float intervals = static_cast<float>(n - 1);
            for (int32_t j = 0; j < n; ++j) {
                const float theta = (static_cast<float>(j) / intervals) * phi;
                const float c = std::cos(theta), s = std::sin(theta);
                const SaaMatrix k = {{c, 0.0f, -s, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {s, 0.0f, c, 0.0f},
                                     {0.0f, 0.0f, 0.0f, 1.0f}};
                SaaMatrix copy;
                copyMatrix(copy, frames[j]);
                multiplyMatrices(frames[j], k, copy);
            }
        }
    }

    // Step 8: the icon's X and Z scaling shape the cross-section, its Y
    // rotation rolls it about the tangent.
    float sx = 1.0f, sy = 1.0f, sz = 1.0f;
    status = SAA_modelGetScaling(&scene_, &iconElement_, SAA_MATRIX_LOCAL, &sx, &sy, &sz);
    if (status != 0) return SDK_ERROR("SAA_modelGetScaling", status);
    float rx = 0.0f, ry = 0.0f, rz = 0.0f;
    status = SAA_modelGetRotation(&scene_, &iconElement_, SAA_MATRIX_LOCAL, &rx, &ry, &rz);
    if (status != 0) return SDK_ERROR("SAA_modelGetRotation", status);
    const float roll = ry * kRadiansPerDegree;
    const float c = std::cos(roll), s = std::sin(roll);
    const SaaMatrix shape = {{c * sx, 0.0f, -s * sx, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {s * sz, 0.0f, c * sz, 0.0f},
                             {0.0f, 0.0f, 0.0f, 1.0f}};
    if (shape[0][0] != 1.0f || shape[0][2] != 0.0f || shape[2][0] != 0.0f || shape[2][2] != 1.0f) {
        for (int32_t j = 0; j < n; ++j) {
            SaaMatrix copy;
            copyMatrix(copy, frames[j]);
            multiplyMatrices(frames[j], shape, copy);
        }
    }

    // A curve or icon too far out or scaled too much for single precision
    // would hand infinities and NaNs on to the surface and the motions.
    for (int32_t j = 0; j < n; ++j) {
        if (finiteFrame(frames[j])) continue;
        for (int32_t k = 0; k < n; ++k) setIdentity(frames[k]);
        return outOfRangeError();
    }
    return 0;
}

SaaStatus SelSlinky::outOfRangeError() {
    errorMessage("%s cannot follow %s: its coordinates are out of range.", elementName(iconElement_, 0),
                 elementName(referenceCurve_, 1));
    return kOutOfRangeStatus;
}

SaaStatus SelSlinky::captureRest() {
    SaaStatus status = allocateFrames();
    if (status != 0) return status;
    infoMessage("%s using %d coordinate frames.", elementName(iconElement_, 0), frameCount_);
    status = computeFrames(selFrames_);
    if (status == 0) rebuildPointIndex();
    return status;
}

}  // namespace plovenstrand
