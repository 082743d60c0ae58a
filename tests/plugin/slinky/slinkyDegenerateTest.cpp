// Degenerate geometry: curves that reverse, stop, collapse onto a plane or a
// line, or lie far outside the usual range of coordinates. Whatever the curve,
// the volume hands on only finite frames, a finite icon surface and finite
// motions, or refuses with its message; and no frame index leaves the frames.
// A seeded sweep over random curves, and the cases it or a review found, kept
// as named rows.
#include "slinkyScene.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

using namespace slinkytest;
using plovenstrand::tubeFrameIndex;
using saahost::geom::NurbsSurface;
using saahost::geom::SplineType;
using saahost::geom::Vec3;

namespace {

const char kOutOfRange[] = "icon cannot follow curve: its coordinates are out of range.";

enum class Kind { Linear, Cardinal, BSpline, Bezier, Nurbs2, Nurbs3 };

struct CurveCase {
    std::string name;
    Kind kind = Kind::Linear;
    bool closed = false;
    std::vector<Point4> vertices;
    int step = 5;
    std::string frames;  // HVN_PLOVENSTRAND_NB_FRAMES, empty for none
    Vec3 curveScaling{1, 1, 1};
    Vec3 curveRotation{0, 0, 0};
    Vec3 iconScaling{1, 1, 1};
    bool oneFrame = false;  // restored with a single rest frame
    // Only curves or icons beyond the range of single-precision frames may be
    // refused; every other curve must give its frames.
    bool mayRefuse = true;
};

std::ostream &operator<<(std::ostream &out, const CurveCase &c) { return out << c.name; }

class DegenerateCurves : public SlinkyScene {
protected:
    ElementId build(const CurveCase &c) {
        if (c.frames.empty())
            unsetenv("HVN_PLOVENSTRAND_NB_FRAMES");
        else
            setFrames(c.frames.c_str());
        ElementId curve;
        switch (c.kind) {
        case Kind::Nurbs2:
        case Kind::Nurbs3:
            curve = addNurbs(c.kind == Kind::Nurbs2 ? 2 : 3, c.vertices, c.closed, c.step);
            break;
        default: {
            const SplineType types[] = {SplineType::Linear, SplineType::Cardinal, SplineType::BSpline,
                                        SplineType::Bezier};
            curve = addSpline(types[static_cast<int>(c.kind)], c.vertices, c.closed, c.step);
        }
        }
        model(curve).local.scaling = c.curveScaling;
        model(curve).local.rotation = c.curveRotation;
        addIcon();
        model(icon).local.scaling = c.iconScaling;
        return curve;
    }

    static ::testing::AssertionResult finiteFrames(const SaaMatrix *frames, int count) {
        if (frames == nullptr) return ::testing::AssertionFailure() << "no frames";
        for (int k = 0; k < count; ++k)
            for (int i = 0; i < 16; ++i)
                if (!std::isfinite(frames[k][i / 4][i % 4]))
                    return ::testing::AssertionFailure() << "frame " << k << " [" << i / 4 << "][" << i % 4
                                                         << "] = " << frames[k][i / 4][i % 4];
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult finiteSurface() {
        const auto &surface = std::get<NurbsSurface>(model(icon).base);
        for (size_t p = 0; p < surface.points.size(); ++p) {
            const Point4 &q = surface.points[p];
            if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w))
                return ::testing::AssertionFailure() << "icon control point " << p << " is not finite";
        }
        for (double k : surface.knotsV)
            if (!std::isfinite(k)) return ::testing::AssertionFailure() << "icon knot not finite";
        return ::testing::AssertionSuccess();
    }
    // A step that failed did so with the volume's refusal, nothing else.
    ::testing::AssertionResult refusedOrDone(SaaStatus status, bool mayRefuse = true) {
        if (status == 0) return ::testing::AssertionSuccess();
        ++refusals_;
        std::ostringstream log;
        for (const auto &entry : saahost::Host::instance().statusLog()) log << "\n  " << entry.text;
        if (!mayRefuse) return ::testing::AssertionFailure() << "refused with status " << status << log.str();
        if (status == plovenstrand::SelSlinky::kOutOfRangeStatus && logHas(kOutOfRange))
            return ::testing::AssertionSuccess();
        // An icon scaled to nothing across cannot be inverted by the host.
        if (logContains("SAA_matrixInvert returned error " + std::to_string(status) + " ("))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "status " << status << log.str();
    }

    // The volume's life on the curve: current frames and the tube, a clamp,
    // the curve moved, the motions, the point test and the clamped ring.
    void exercise(const CurveCase &c) {
        SCOPED_TRACE(c.name);
        const ElementId curve = build(c);
        SaaStatus status = 6;
        auto volume = makeVolume(curve, status);
        ASSERT_EQ(status, 0);
        if (c.oneFrame) {
            // Only a restored effect has a single frame (any display step
            // gives two or more).
            auto &records = scene->find(icon)->userData;
            const int32_t head[10] = {4, 1, 0, 0x3F800000, 0, 0x3F800000, 0x3F800000, 0, 0, 0};
            const SaaMatrix frame = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 3, 1}};
            const auto *h = reinterpret_cast<const uint8_t *>(head);
            const auto *f = reinterpret_cast<const uint8_t *>(frame);
            records["HVNRefModelData"] = saahost::UserDataRecord{std::vector<uint8_t>(h, h + sizeof head), false};
            records["HVNSelFrames"] = saahost::UserDataRecord{std::vector<uint8_t>(f, f + sizeof frame), false};
            const SaaMatrix identity = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
            ASSERT_EQ(volume->loadUserData(identity), 0);
            volume->destroyUserData();
            ASSERT_EQ(volume->frameCount(), 1);
        }
        const int n = volume->frameCount();
        volume->setStartDamping(0.5f);

        EXPECT_TRUE(refusedOrDone(volume->updateShape(), c.mayRefuse));
        EXPECT_TRUE(finiteFrames(volume->curFrames(), n));
        EXPECT_TRUE(finiteSurface());
        // A restored single frame stays the rest frame; any other case clamps.
        const SaaStatus rest = c.oneFrame ? 0 : volume->captureRest();
        EXPECT_TRUE(refusedOrDone(rest, c.mayRefuse));
        ASSERT_EQ(volume->frameCount(), n);
        EXPECT_TRUE(finiteFrames(volume->selFrames(), n));

        // The curve moves and turns a little since the clamp.
        model(curve).local.translation = {0.25, -0.5, 0.125};
        model(curve).local.rotation = {c.curveRotation.x + 10, c.curveRotation.y, c.curveRotation.z - 5};
        const SaaStatus shape = volume->updateShape();
        EXPECT_TRUE(refusedOrDone(shape, c.mayRefuse));
        EXPECT_TRUE(finiteFrames(volume->curFrames(), n));
        EXPECT_TRUE(finiteSurface());

        for (SaaBoolean deform : {1, 0}) {
            volume->setArgDeform(deform);
            const SaaMatrix *motions = volume->motionMatrices();
            if (motions != nullptr) {
                EXPECT_TRUE(finiteFrames(motions, volume->motionMatrixCount()));
            }
        }

        if (rest == 0) {
            // Points on, beside and between the rest frames' origins.
            const SaaMatrix *frames = volume->selFrames();
            const int stride = n > 64 ? n / 64 : 1;
            for (int k = 0; k < n; k += stride) {
                const double o[3] = {frames[k][3][0], frames[k][3][1], frames[k][3][2]};
                const int next = k + 1 < n ? k + 1 : k;
                const double points[3][4] = {
                    {o[0], o[1], o[2], 1.0},
                    {o[0] + 1.0, o[1] - 0.5, o[2] + 0.25, 1.0},
                    {(o[0] + frames[next][3][0]) / 2, (o[1] + frames[next][3][1]) / 2,
                     (o[2] + frames[next][3][2]) / 2, 1.0}};
                for (const auto &p : points) {
                    SelPoint out{};
                    if (!volume->containsPoint(p, out)) continue;
                    ASSERT_TRUE(out.ratio >= 0.0f && out.ratio <= 1.0f) << "frame " << k << " ratio " << out.ratio;
                    ASSERT_TRUE(out.frame >= 0 && out.frame < n) << out.frame;
                }
            }
        }

        // The clamped ring at either end.
        volume->showClamped(1);
        for (double y : {0.0, 1.0}) {
            model(icon).local.translation = {0, y, 0};
            EXPECT_TRUE(refusedOrDone(volume->updateShape(), c.mayRefuse));
            EXPECT_TRUE(finiteSurface());
        }
        volume->showClamped(0);
    }

    int refusals_ = 0;  // steps refused, for the sweep's report
};

// --- The found cases, each a named row ---

// A direction in which two exactly opposite unit tangents measure a product
// of exactly -(1 - 2^-23) in single precision, with a half-way vector of zero.
constexpr double kReversal[3] = {-0.95787637209290066, -0.82937329663614257, 0.77992735347643194};

std::vector<CurveCase> foundCases() {
    const Point4 d = at(kReversal[0], kReversal[1], kReversal[2]);
    const std::vector<Point4> twisted = {at(0, 0, 0), at(1, 2, 0.5), at(-1, 4, 1), at(2, 5, -1), at(3, 8, 2),
                                         at(0, 9, 0)};
    std::vector<CurveCase> rows;
    auto add = [&rows](CurveCase c) {
        c.mayRefuse = c.iconScaling.x == 0 || c.iconScaling.x > 1e20 || c.name.find("Magnitude3") != std::string::npos;
        rows.push_back(std::move(c));
    };
    {
        CurveCase c;
        c.name = "exactReversalOffAxis";
        c.vertices = {at(0, 0, 0), d, at(0, 0, 0)};
        add(c);
        c.name = "exactReversalOffAxisMidCurve";
        c.vertices = {at(-1, 0, 0), at(0, 0, 0), d, at(0, 0, 0), at(0, 0, 3)};
        add(c);
    }
    for (int axis = 0; axis < 3; ++axis) {
        for (double scale : {0.0, 1e-30}) {
            CurveCase c;
            c.name = std::string("curveScaled") + (scale == 0 ? "ToZero" : "Tiny") + "Along" + "XYZ"[axis];
            c.kind = Kind::Cardinal;
            c.vertices = twisted;
            (axis == 0 ? c.curveScaling.x : axis == 1 ? c.curveScaling.y : c.curveScaling.z) = scale;
            add(c);
        }
    }
    {
        CurveCase c;
        c.name = "curveScaledToZeroOnTwoAxes";
        c.kind = Kind::Nurbs3;
        c.vertices = twisted;
        c.curveScaling = {0, 1, 0};
        add(c);
        c.name = "curveScaledToZeroEverywhere";
        c.curveScaling = {0, 0, 0};
        add(c);
        c.name = "iconScaledToZeroAcross";
        c.curveScaling = {1, 1, 1};
        c.iconScaling = {0, 1, 0};
        add(c);
        c.name = "iconScaledTinyAcross";
        c.iconScaling = {1e-30, 1, 1e-30};
        add(c);
        c.name = "iconScaledHugeAcross";
        c.iconScaling = {1e30, 1, 1e30};
        add(c);
    }
    {
        CurveCase c;
        c.name = "coincidentControlPoints";
        c.kind = Kind::BSpline;
        c.vertices = {at(1, 1, 1), at(1, 1, 1), at(1, 1, 1), at(1, 1, 1), at(2, 3, 1), at(2, 3, 1)};
        add(c);
        c.name = "allControlPointsCoincident";
        c.kind = Kind::Nurbs3;
        c.vertices = {at(1, 2, 3), at(1, 2, 3), at(1, 2, 3), at(1, 2, 3)};
        add(c);
    }
    for (double magnitude : {1e-30, 1e18, 1e30, 1e38}) {
        CurveCase c;
        std::ostringstream name;
        name << "coordinatesOfMagnitude" << (magnitude < 1 ? "Minus" : "") << static_cast<int>(std::fabs(std::log10(magnitude)));
        c.name = name.str();
        c.kind = Kind::Cardinal;
        for (const Point4 &p : twisted) c.vertices.push_back(at(p.x * magnitude, p.y * magnitude, p.z * magnitude));
        add(c);
    }
    {
        CurveCase c;
        c.name = "oneFrameOpenCurve";
        c.vertices = twisted;
        c.oneFrame = true;
        add(c);
        c.name = "oneFrameClosedCurve";
        c.kind = Kind::Cardinal;
        c.closed = true;
        add(c);
        c.name = "twoThousandFramesOnOneSpan";
        c.kind = Kind::Linear;
        c.closed = false;
        c.oneFrame = false;
        c.vertices = {at(0, 0, 0), at(3, 4, 5)};
        c.frames = "2000";
        add(c);
    }
    return rows;
}

class FoundDegenerateCurve : public DegenerateCurves, public ::testing::WithParamInterface<CurveCase> {};

TEST_P(FoundDegenerateCurve, FiniteFramesSurfaceAndMotions) { exercise(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Regressions, FoundDegenerateCurve, ::testing::ValuesIn(foundCases()),
                         [](const ::testing::TestParamInfo<CurveCase> &row) { return row.param.name; });

// An exact reversal keeps the normal across it (the frames neither flip nor
// lose their normal).
TEST_F(DegenerateCurves, AnExactReversalKeepsTheNormal) {
    const ElementId curve = addSpline(SplineType::Linear, {at(0, 0, 0), at(kReversal[0], kReversal[1], kReversal[2]),
                                                           at(0, 0, 0)});
    auto volume = volumeOn(curve);
    ASSERT_EQ(volume->updateShape(), 0);
    ASSERT_EQ(volume->frameCount(), 26);
    const SaaMatrix *frames = volume->curFrames();
    ASSERT_TRUE(finiteFrames(frames, 26));
    // Frames 12 and 13 lie on either side of the turning vertex.
    EXPECT_LT(plovenstrand::dot(row(frames[12], 1), row(frames[13], 1)), -0.9999f);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(frames[13][0][c], frames[12][0][c]) << c;
}

// A curve flattened onto a line still gives unit, perpendicular axes.
TEST_F(DegenerateCurves, ACurveFlattenedOntoALineGivesUnitAxes) {
    const ElementId curve = addSpline(SplineType::Cardinal, {at(0, 0, 0), at(1, 2, 0.5), at(-1, 4, 1), at(2, 5, -1),
                                                             at(3, 8, 2), at(0, 9, 0)});
    model(curve).local.scaling = {0, 1, 0};
    auto volume = volumeOn(curve);
    ASSERT_EQ(volume->updateShape(), 0);
    const SaaMatrix *frames = volume->curFrames();
    for (int k = 0; k < volume->frameCount(); ++k) {
        const auto u = row(frames[k], 0), t = row(frames[k], 1), b = row(frames[k], 2);
        EXPECT_NEAR(plovenstrand::length(u), 1.0, 1e-5) << k;
        EXPECT_NEAR(plovenstrand::length(b), 1.0, 1e-5) << k;
        EXPECT_NEAR(plovenstrand::dot(u, t), 0.0, 1e-5) << k;
        EXPECT_NEAR(std::fabs(t.y), 1.0, 1e-5) << k;  // the curve now runs along Y
    }
}

// --- The sweep over random curves ---

CurveCase randomCase(std::mt19937 &random, int index) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    auto pick = [&random](int count) { return std::uniform_int_distribution<int>(0, count - 1)(random); };
    CurveCase c;
    c.kind = static_cast<Kind>(pick(6));
    const int least = c.kind == Kind::Linear || c.kind == Kind::Bezier ? 2 : 4;
    const int count = least + pick(6);
    const double magnitudes[] = {1.0, 1.0, 1.0, 1e-30, 1e-6, 1e6, 1e18, 1e30, 1e37};
    const double magnitude = magnitudes[pick(9)];

    std::vector<Point4> &v = c.vertices;
    v.push_back(at(unit(random) * magnitude, unit(random) * magnitude, unit(random) * magnitude));
    for (int i = 1; i < count; ++i) {
        const Point4 &last = v.back();
        switch (pick(6)) {
        case 0:  // back exactly along the span before, in any direction
            if (v.size() >= 2) {
                v.push_back(v[v.size() - 2]);
                break;
            }
            [[fallthrough]];
        case 1:  // almost back
            if (v.size() >= 2) {
                const Point4 back = v[v.size() - 2];
                const double tiny = magnitude * std::pow(10.0, -3 - pick(10));
                v.push_back(at(back.x + tiny * unit(random), back.y + tiny * unit(random), back.z + tiny * unit(random)));
                break;
            }
            [[fallthrough]];
        case 2:  // on the last one
            v.push_back(last);
            break;
        case 3: {  // along an axis
            Point4 next = last;
            (pick(3) == 0 ? next.x : pick(2) == 0 ? next.y : next.z) += magnitude * unit(random);
            v.push_back(next);
            break;
        }
        default:
            v.push_back(at(last.x + magnitude * unit(random), last.y + magnitude * unit(random),
                           last.z + magnitude * unit(random)));
        }
    }
    c.closed = count >= 4 && pick(4) == 0;

    auto scaling = [&]() {
        switch (pick(10)) {
        case 0: return 0.0;
        case 1: return 1e-30;
        case 2: return 1e-7;
        case 3: return -1.0;
        default: return 0.5 + (unit(random) + 1.0);
        }
    };
    c.curveScaling = {scaling(), scaling(), scaling()};
    c.curveRotation = {180 * unit(random), 180 * unit(random), 180 * unit(random)};
    if (pick(5) == 0) c.iconScaling = {scaling(), 1.0, scaling()};

    switch (pick(6)) {
    case 0: c.oneFrame = true; break;
    case 1: c.frames = std::to_string(1 + pick(200)); break;
    case 2: c.frames = std::to_string(-1 - pick(12)); break;
    case 3: c.frames = std::to_string(500 + pick(2500)); break;
    case 4: c.step = 1 + pick(2); break;
    default: c.step = 1 + pick(8);
    }
    // An icon all but flattened across takes the frames' inverses, and the
    // clamped ring's single-precision product with the icon's inverse, out of
    // range once the curve lies far enough out.
    c.mayRefuse = magnitude >= 1e30 || std::fabs(c.iconScaling.x) < 1e-6 || std::fabs(c.iconScaling.z) < 1e-6;
    std::ostringstream name;
    name << "random case " << index << " (kind " << static_cast<int>(c.kind) << ", " << count << " vertices, magnitude "
         << magnitude << (c.closed ? ", closed" : "") << ", frames '" << c.frames << "' step " << c.step
         << (c.oneFrame ? ", one restored frame" : "") << ")";
    c.name = name.str();
    return c;
}

TEST_F(DegenerateCurves, RandomCurvesGiveFiniteFramesSurfaceAndMotions) {
    std::mt19937 random(20261215);
    constexpr int kCases = 300;
    for (int i = 0; i < kCases; ++i) {
        const CurveCase c = randomCase(random, i);
        saahost::Host::instance().reset();
        scene = &saahost::Host::instance().newScene();
        icon = saahost::kNoElement;
        exercise(c);
        if (HasFatalFailure() || HasNonfatalFailure()) break;  // the first case that fails is the one to keep
    }
    std::printf("degenerate curves tried: %d, steps refused as out of range: %d\n", kCases, refusals_);
}

// --- The tube's frame index beyond 2^24 frames ---

// Building a tube on tens of millions of frames takes gigabytes; the index
// arithmetic is tried directly instead, for counts where single precision
// rounds the last frame up.
TEST(TubeFrameIndex, StaysWithinTheFramesForEveryCount) {
    const int32_t lastFrames[] = {0, 1, 25, (1 << 24) - 1, 1 << 24, (1 << 24) + 1, (1 << 24) + 3, (1 << 25) + 5,
                                  33554430, INT32_MAX - 1};
    const int32_t groupCounts[] = {1, 2, 3, 7, 100, 1000003};
    for (int32_t last : lastFrames) {
        for (int32_t m : groupCounts) {
            int32_t previous = 0;
            const int32_t stride = m > 1000 ? m / 997 : 1;
            for (int32_t i = 0; i <= m; i = (i == m) ? m + 1 : std::min(m, i + stride)) {
                const int32_t k = tubeFrameIndex(i, m, last);
                ASSERT_GE(k, previous) << "last frame " << last << ", group " << i << " of " << m;
                ASSERT_LE(k, last) << "last frame " << last << ", group " << i << " of " << m;
                previous = k;
            }
            EXPECT_EQ(tubeFrameIndex(0, m, last), 0);
            EXPECT_EQ(tubeFrameIndex(m, m, last), last) << "last frame " << last << ", " << m << " groups";
        }
    }
    // The first count that went one past the frames: 2^24 + 4 frames.
    EXPECT_EQ(tubeFrameIndex(1, 1, (1 << 24) + 3), (1 << 24) + 3);
    // Below 2^24 the index is the rounded position, as it has always been.
    EXPECT_EQ(tubeFrameIndex(1, 3, 25), 8);
    EXPECT_EQ(tubeFrameIndex(2, 3, 25), 17);
}

}  // namespace
