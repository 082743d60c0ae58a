// The curve volume's point test and frame motions, and the origin tree that
// speeds up the nearest-frame search without changing its answer.
#include "slinkyScene.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

using namespace slinkytest;
using plovenstrand::FrameOriginTree;
using plovenstrand::nearestFrameLinear;
using saahost::geom::SplineType;

namespace {

class CurveDeformation : public SlinkyScene {
protected:
    // A linear spline through (0, i, 0), i = 0..25, one frame on each vertex.
    ElementId unitSpacedCurve() {
        std::vector<Point4> vertices;
        for (int i = 0; i <= 25; ++i) vertices.push_back(at(0, i, 0));
        setFrames("-1");
        return addSpline(SplineType::Linear, vertices);
    }
    static SelPoint untouched() {
        SelPoint p;
        p.vertexIndex = 77;
        p.reserved = 5;
        for (double &c : p.point) c = -1.0;
        p.ratio = -1.0f;
        p.frame = -9;
        return p;
    }
    static void expectIdentity(const SaaMatrix m, double tolerance, int k) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(m[i][j], i == j ? 1.0 : 0.0, tolerance) << k << " " << i << j;
    }
    static void mapPoint(const SaaMatrix m, const double p[3], double out[3]) {
        for (int c = 0; c < 3; ++c) out[c] = p[0] * m[0][c] + p[1] * m[1][c] + p[2] * m[2][c] + m[3][c];
    }
};

TEST_F(CurveDeformation, BorderTiesOriginAndFourthCoordinate) {
    auto volume = volumeOn(unitSpacedCurve());
    ASSERT_EQ(volume->captureRest(), 0);
    ASSERT_EQ(volume->frameCount(), 26);
    volume->setSize(5.0f);  // radius 2.5

    struct Case {
        const char *name;
        double point[4];
        SaaBoolean inside;
        int frame;
        float ratio;
    };
    const Case cases[] = {
        {"border is inside with ratio 1", {2.5, 7.0, 0.0, 1.0}, 1, 7, 1.0f},
        {"on an origin ratio 0", {0.0, 12.0, 0.0, 1.0}, 1, 12, 0.0f},
        {"equal distance keeps the lower frame", {0.5, 3.5, 0.0, 1.0}, 1, 3, static_cast<float>(std::sqrt(0.5) / 2.5)},
        {"fourth coordinate is copied, not used", {0.0, 4.0, 1.5, -7.25}, 1, 4, 0.6f},
        {"beyond the end cap's rounding", {0.0, 27.0, 0.0, 1.0}, 1, 25, 0.8f},
        {"just beyond the border", {2.5000001, 7.0, 0.0, 1.0}, 0, 0, 0.0f},
        {"beyond the end", {0.0, 27.6, 0.0, 1.0}, 0, 0, 0.0f},
        {"not a number", {std::nan(""), 1.0, 0.0, 1.0}, 0, 0, 0.0f},
        {"infinitely far", {std::numeric_limits<double>::infinity(), 1.0, 0.0, 1.0}, 0, 0, 0.0f},
    };
    for (const Case &c : cases) {
        SelPoint out = untouched();
        EXPECT_EQ(volume->containsPoint(c.point, out), c.inside) << c.name;
        if (c.inside) {
            EXPECT_EQ(out.frame, c.frame) << c.name;
            EXPECT_FLOAT_EQ(out.ratio, c.ratio) << c.name;
            for (int i = 0; i < 4; ++i) EXPECT_EQ(out.point[i], c.point[i]) << c.name;
        } else {
            const SelPoint before = untouched();
            EXPECT_EQ(out.frame, before.frame) << c.name;
            EXPECT_EQ(out.ratio, before.ratio) << c.name;
            EXPECT_EQ(out.point[0], before.point[0]) << c.name;
        }
        // The caller's bytes are never written.
        EXPECT_EQ(out.vertexIndex, 77);
        EXPECT_EQ(out.reserved, 5);
    }
}

TEST_F(CurveDeformation, IconScalingStretchesTheCrossSection) {
    const ElementId curve = addSpline(SplineType::Linear, {at(0, 0, 0), at(0, 10, 0)});
    setTransform(addIcon(), {2, 1, 1}, {0, 0, 0}, {0, 0, 0});
    auto volume = volumeOn(curve);
    ASSERT_EQ(volume->captureRest(), 0);
    const SaaMatrix &f = volume->selFrames()[10];  // origin (0, 4, 0)
    ASSERT_FLOAT_EQ(f[3][1], 4.0f);
    SelPoint out = untouched();
    const double alongNormal[4] = {3.75, 4.0, 0.0, 1.0};  // 1.5 r
    EXPECT_EQ(volume->containsPoint(alongNormal, out), 1);
    EXPECT_EQ(out.frame, 10);
    EXPECT_FLOAT_EQ(out.ratio, 0.75f);
    const double alongBinormal[4] = {0.0, 4.0, 3.75, 1.0};
    EXPECT_EQ(volume->containsPoint(alongBinormal, out), 0);
}

TEST_F(CurveDeformation, FailedInversionIsReportedAndTheMotionPassRefused) {
    auto volume = volumeOn(unitSpacedCurve());
    ASSERT_EQ(volume->captureRest(), 0);
    ASSERT_EQ(volume->updateShape(), 0);
    SelPoint out = untouched();
    const double p[4] = {0.0, 3.0, 0.0, 1.0};
    failCall("SAA_matrixInvert");
    EXPECT_EQ(volume->containsPoint(p, out), 0);
    EXPECT_EQ(out.frame, -9);
    EXPECT_TRUE(logContains("SAA_matrixInvert returned error 6 (curveDeformation line"));

    failCall("SAA_matrixInvert", 4, 13);
    EXPECT_EQ(volume->motionMatrices(), nullptr);
    EXPECT_TRUE(logContains("SAA_matrixInvert returned error 13 (curveDeformation line"));
    // Option off needs no inversion.
    volume->setArgDeform(0);
    failCall("SAA_matrixInvert", 1, 13);
    EXPECT_NE(volume->motionMatrices(), nullptr);
}

// The effect keeps the motion matrices from one pass to the next; a clamp
// that keeps the frame count must leave them where they are (an update that
// fails after a re-clamp still hands them to the elements), and only a new
// count allocates the frames again.
TEST_F(CurveDeformation, AClampOfTheSameCountKeepsTheFrameArrays) {
    auto volume = volumeOn(unitSpacedCurve());
    ASSERT_EQ(volume->captureRest(), 0);
    ASSERT_EQ(volume->updateShape(), 0);
    const SaaMatrix *motions = volume->motionMatrices();
    const SaaMatrix *rest = volume->selFrames();
    ASSERT_NE(motions, nullptr);

    ASSERT_EQ(volume->captureRest(), 0);
    EXPECT_EQ(volume->selFrames(), rest);
    expectIdentity(motions[25], 1e-6, 25);  // still readable (ASan checks the read)
    EXPECT_EQ(volume->motionMatrices(), motions);

    setFrames("-2");
    ASSERT_EQ(volume->captureRest(), 0);
    EXPECT_EQ(volume->frameCount(), 51);
    ASSERT_EQ(volume->updateShape(), 0);
    const SaaMatrix *more = volume->motionMatrices();
    ASSERT_NE(more, nullptr);
    expectIdentity(more[50], 1e-5, 50);
}

TEST_F(CurveDeformation, MotionsCarryRestFramesOntoCurrentOnes) {
    const ElementId curve = addSpline(SplineType::Cardinal, {at(0, -3, 0), at(0, 0, 0), at(1, 4, 0.5), at(0, 8, 2),
                                                             at(-1, 12, 0), at(0, 15, 0)});
    auto volume = volumeOn(curve);
    ASSERT_EQ(volume->updateShape(), 0);
    ASSERT_EQ(volume->captureRest(), 0);
    ASSERT_EQ(volume->updateShape(), 0);
    const int n = volume->frameCount();
    ASSERT_EQ(volume->motionMatrixCount(), n);

    // Nothing moved: identities.
    const SaaMatrix *g = volume->motionMatrices();
    ASSERT_NE(g, nullptr);
    for (int k = 0; k < n; ++k) expectIdentity(g[k], 2e-5, k);

    // The curve moved by t: pure translations by t, with the option off and on.
    setTransform(curve, {1, 1, 1}, {0, 0, 0}, {1.5, -2, 4});
    ASSERT_EQ(volume->updateShape(), 0);
    for (SaaBoolean on : {0, 1}) {
        volume->setArgDeform(on);
        g = volume->motionMatrices();
        ASSERT_NE(g, nullptr);
        for (int k = 0; k < n; ++k) {
            const double tolerance = on ? 2e-5 : 1e-6;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 4; ++j) EXPECT_NEAR(g[k][i][j], i == j ? 1.0 : 0.0, tolerance) << k;
            EXPECT_NEAR(g[k][3][0], 1.5, 1e-5);
            EXPECT_NEAR(g[k][3][1], -2.0, 1e-5);
            EXPECT_NEAR(g[k][3][2], 4.0, 1e-5);
            EXPECT_EQ(g[k][3][3], 1.0f);
        }
    }

    // Turned by 90 degrees about Z through the first frame's origin (the
    // curve's own origin): each point near a frame turns with it.
    setTransform(curve, {1, 1, 1}, {0, 0, 90}, {0, 0, 0});
    ASSERT_EQ(volume->updateShape(), 0);
    volume->setArgDeform(1);
    g = volume->motionMatrices();
    ASSERT_NE(g, nullptr);
    for (int k = 0; k < n; k += 3) {
        const SaaMatrix &rest = volume->selFrames()[k];
        // A point off the curve, in the rest frame's own coordinates (0.7, 0.2, -0.4).
        const double local[3] = {0.7, 0.2, -0.4};
        double p[3], moved[3];
        mapPoint(rest, local, p);
        mapPoint(g[k], p, moved);
        EXPECT_NEAR(moved[0], -p[1], 1e-4) << k;
        EXPECT_NEAR(moved[1], p[0], 1e-4) << k;
        EXPECT_NEAR(moved[2], p[2], 1e-4) << k;
    }
    // With the option off the point only follows its frame's origin.
    volume->setArgDeform(0);
    g = volume->motionMatrices();
    for (int k = 0; k < n; ++k) {
        const SaaMatrix &rest = volume->selFrames()[k];
        const SaaMatrix &current = volume->curFrames()[k];
        for (int c = 0; c < 3; ++c) EXPECT_EQ(g[k][3][c], current[3][c] - rest[3][c]);
        EXPECT_EQ(g[k][0][0], 1.0f);
        EXPECT_EQ(g[k][0][1], 0.0f);
    }
}

// --- The origin tree against the linear search ---

// Random frames with origins in a few shapes that stress the pruning: a
// coarse lattice (many exact ties), clusters of duplicates, a long thin line,
// values far apart, and origins that are not finite.
std::vector<float> randomOrigins(std::mt19937 &random, int count, int shape) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> lattice(-4, 4);
    std::vector<float> o;
    for (int i = 0; i < count; ++i) {
        float x, y, z;
        switch (shape) {
        case 0: x = float(lattice(random)); y = float(lattice(random)); z = float(lattice(random)); break;
        case 1: x = 0.5f * float(lattice(random) / 3); y = 0.25f; z = float(lattice(random) % 2); break;
        case 2: x = 1e-3f * unit(random); y = 100.0f * unit(random); z = 1e-3f * unit(random); break;
        case 3: x = 1e6f * unit(random); y = 1e-3f * unit(random); z = std::ldexp(unit(random), lattice(random) * 16); break;  // squares overflow
        default: x = 10.0f * unit(random); y = 10.0f * unit(random); z = 10.0f * unit(random); break;
        }
        if (shape == 4 && i % 17 == 3) x = std::numeric_limits<float>::quiet_NaN();
        if (shape == 4 && i % 23 == 5) y = std::numeric_limits<float>::infinity();
        o.insert(o.end(), {x, y, z});
    }
    return o;
}

TEST(FrameOriginTreeProperty, SameFrameAsTheLinearSearchForEveryPoint) {
    std::mt19937 random(20240611);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> lattice(-8, 8);
    for (int shape = 0; shape <= 4; ++shape) {
        for (int count : {1, 2, 7, 9, 26, 31, 48, 200, 1001, 5000}) {
            const std::vector<float> o = randomOrigins(random, count, shape);
            std::vector<float> framesStorage(static_cast<size_t>(count) * 16, 0.0f);
            auto *frames = reinterpret_cast<SaaMatrix *>(framesStorage.data());
            for (int k = 0; k < count; ++k) {
                for (int c = 0; c < 3; ++c) frames[k][3][c] = o[3 * k + c];
                frames[k][3][3] = 1.0f;
            }
            // The search over origins side by side that few frames use, its
            // rows padded as the volume pads them.
            constexpr int kRowsMax = plovenstrand::SelSlinky::kIndexedFrameCount;
            float rows[3][kRowsMax] = {};
            if (count <= kRowsMax)
                for (int k = 0; k < kRowsMax; ++k)
                    for (int c = 0; c < 3; ++c) rows[c][k] = o[3 * std::min(k, count - 1) + c];
            FrameOriginTree tree;
            const bool anyFinite = [&] {
                for (int k = 0; k < count; ++k)
                    if (std::isfinite(o[3 * k]) && std::isfinite(o[3 * k + 1]) && std::isfinite(o[3 * k + 2]))
                        return true;
                return false;
            }();
            ASSERT_EQ(tree.build(frames, count), anyFinite);
            if (!anyFinite) continue;
            for (int q = 0; q < 3000; ++q) {
                float p[3];
                const int kind = q % 5;
                for (float &c : p) {
                    if (kind == 0) c = 0.5f * float(lattice(random));          // ties between lattice origins
                    else if (kind == 1) c = 12.0f * unit(random);
                    else if (kind == 2) c = 1e7f * unit(random);               // far away
                    else c = 0.0f;
                }
                if (kind == 3) {  // exactly on an origin
                    const int k = q % count;
                    for (int c = 0; c < 3; ++c) p[c] = o[3 * k + c];
                }
                if (kind == 4 && q % 50 == 4) p[q % 3] = std::numeric_limits<float>::quiet_NaN();
                if (kind == 4 && q % 50 == 9) p[q % 3] = -std::numeric_limits<float>::infinity();
                const int expected = nearestFrameLinear(frames, count, p[0], p[1], p[2]);
                if (count <= kRowsMax) {
                    ASSERT_EQ(plovenstrand::nearestOriginInRows(rows, count, p[0], p[1], p[2]), expected)
                        << "rows: shape " << shape << " count " << count << " point " << p[0] << " " << p[1] << " "
                        << p[2];
                    // The smallest distance to the frames beyond a window
                    // around one frame.
                    const int window = q % 3, around = q % count;
                    float others = FLT_MAX;
                    for (int k = 0; k < count; ++k) {
                        const float d2 = plovenstrand::originDistance2(o[3 * k], o[3 * k + 1], o[3 * k + 2], p[0],
                                                                       p[1], p[2]);
                        if (std::abs(k - around) > window && d2 < others) others = d2;
                    }
                    ASSERT_EQ(plovenstrand::smallestOriginDistanceBeyond(rows, count, p[0], p[1], p[2], around, window),
                              others)
                        << "rows: shape " << shape << " count " << count << " window " << window;
                }
                ASSERT_EQ(tree.nearest(p[0], p[1], p[2]), expected)
                    << "shape " << shape << " count " << count << " point " << p[0] << " " << p[1] << " " << p[2];
                // A hint (the answer, a neighbour, any frame, one out of range)
                // never changes the answer.
                for (int hint : {expected, expected + 1, q % count, count, -1})
                    ASSERT_EQ(tree.nearest(p[0], p[1], p[2], FLT_MAX, hint), expected)
                        << "shape " << shape << " count " << count << " hint " << hint;
                // With a limit: the same frame when it measures within it (the
                // limit itself included), none otherwise.
                if (expected >= 0) {
                    const float *e = frames[expected][3];
                    const float d2 = plovenstrand::originDistance2(e[0], e[1], e[2], p[0], p[1], p[2]);
                    for (float limit2 : {d2, std::nextafter(d2, 0.0f), 2.0f * d2, 0.5f * d2}) {
                        ASSERT_EQ(tree.nearest(p[0], p[1], p[2], limit2), d2 <= limit2 ? expected : -1)
                            << "shape " << shape << " count " << count << " limit " << limit2;
                        ASSERT_EQ(tree.nearest(p[0], p[1], p[2], limit2, (expected + q) % count),
                                  d2 <= limit2 ? expected : -1)
                            << "shape " << shape << " count " << count << " limit " << limit2 << " with a hint";
                    }
                }
            }
        }
    }
}

// The point test as first written: the linear search over every rest frame,
// then the chosen frame's inverse.
SaaBoolean referenceContains(const plovenstrand::SelSlinky &volume, const double point[4], SelPoint &out) {
    const int frame = nearestFrameLinear(volume.selFrames(), volume.frameCount(), float(point[0]), float(point[1]),
                                         float(point[2]));
    if (frame < 0) return 0;
    SaaMatrix inverse;
    if (SAA_matrixInvert(volume.selFrames()[frame], inverse) != 0) return 0;
    double local[3];
    for (int c = 0; c < 3; ++c)
        local[c] = inverse[1][c] * point[1] + inverse[2][c] * point[2] + inverse[0][c] * point[0] + inverse[3][c];
    const double d2 = local[0] * local[0] + local[1] * local[1] + local[2] * local[2];
    const float radius = volume.selVolumeSize() * 0.5f;
    if (d2 > double(radius) * radius) return 0;
    for (int c = 0; c < 4; ++c) out.point[c] = point[c];
    out.ratio = d2 > 0.0 ? float(std::sqrt(d2) / radius) : 0.0f;
    out.frame = frame;
    return 1;
}

struct VolumeCase {
    const char *name;
    const char *frames;           // HVN_PLOVENSTRAND_NB_FRAMES
    double offset;                // the curve's translation along (1, -0.3, 2)
    saahost::geom::Vec3 iconScaling;
    double iconRollDegrees;
    float size;
};

const VolumeCase kVolumeCases[] = {
    {"indexedUnscaled", "-40", 0.0, {1, 1, 1}, 0.0, 3.0f},
    {"indexedScaledAndRolled", "-40", 0.0, {3, 1, 0.5}, 30.0, 2.0f},
    {"indexedFarFromTheOrigin", "-8", 1e5, {1, 1, 1}, 0.0, 5.0f},
    {"linearFewFrames", "25", 0.0, {1, 1, 1}, 0.0, 6.0f},
    {"linearScaledFarFromTheOrigin", "25", 3e4, {0.2, 1, 4}, -75.0, 5.0f},
};

class VolumeProperty : public CurveDeformation, public ::testing::WithParamInterface<VolumeCase> {
protected:
    // The point test's answer against the first form's: inside or not, the
    // frame and the ratio.
    static ::testing::AssertionResult sameAnswer(plovenstrand::SelSlinky &volume, const double p[4], SaaBoolean &in) {
        SelPoint got = untouched(), expected = untouched();
        in = volume.containsPoint(p, got);
        const SaaBoolean reference = referenceContains(volume, p, expected);
        if (in == reference && got.frame == expected.frame && got.ratio == expected.ratio)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "inside " << int(in) << ", frame " << got.frame << ", ratio "
                                             << got.ratio << " against " << int(reference) << ", " << expected.frame
                                             << ", " << expected.ratio;
    }
};

// Whatever shortcuts the point test takes, every point gets what the first
// form gives it: inside or not, the frame and the ratio.
TEST_P(VolumeProperty, SameAnswerAsTheLinearPointTest) {
    const VolumeCase &c = GetParam();
    std::vector<Point4> vertices;
    for (int i = 0; i < 40; ++i)
        vertices.push_back(at(6 * std::cos(i * 0.7), 0.8 * i, 6 * std::sin(i * 0.7)));
    const ElementId curve = addSpline(SplineType::Cardinal, vertices);
    setTransform(curve, {1, 1, 1}, {0, 0, 0}, {c.offset, -0.3 * c.offset, 2 * c.offset});
    setTransform(addIcon(), c.iconScaling, {0, c.iconRollDegrees, 0}, {0, 0, 0});
    setFrames(c.frames);
    auto volume = volumeOn(curve);
    volume->setSize(c.size);
    ASSERT_EQ(volume->captureRest(), 0);
    EXPECT_EQ(volume->pointIndexReady(), volume->frameCount() > plovenstrand::SelSlinky::kIndexedFrameCount);
    const int n = volume->frameCount();
    const SaaMatrix *frames = volume->selFrames();
    const double radius = c.size * 0.5;

    std::mt19937 random(99);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> anyFrame(0, n - 1);
    const double nearBorder[] = {0.0, 1e-9, -1e-9, 1e-7, -1e-7, 1e-5, -1e-5, 1e-3, -1e-3, 0.2, -0.2, 3.0};
    int inside = 0, outside = 0;
    for (int q = 0; q < 20000; ++q) {
        double p[4] = {0, 0, 0, 1};
        const int kind = q % 4;
        const SaaMatrix &f = frames[anyFrame(random)];
        if (kind < 3) {
            // At a chosen local distance from a frame, in a random direction
            // of the frame's own coordinates.
            double local[3] = {unit(random), unit(random), unit(random)};
            const double length = std::sqrt(local[0] * local[0] + local[1] * local[1] + local[2] * local[2]);
            const double scale = kind == 2 ? radius * 4 * std::fabs(unit(random))
                                           : radius * (1.0 + nearBorder[q % 12]);
            for (double &l : local) l *= scale / length;
            for (int j = 0; j < 3; ++j) p[j] = local[0] * f[0][j] + local[1] * f[1][j] + local[2] * f[2][j] + f[3][j];
        } else {
            // Anywhere around the curve, and far beyond it.
            const double reach = (q % 8 == 3) ? 1e4 : 12.0;
            for (int j = 0; j < 3; ++j) p[j] = f[3][j] + reach * unit(random);
        }
        SaaBoolean in = 0;
        ASSERT_TRUE(sameAnswer(*volume, p, in)) << c.name << " point " << q;
        (in ? inside : outside) += 1;
    }
    // Both answers were given often.
    EXPECT_GT(inside, 3000) << c.name;
    EXPECT_GT(outside, 3000) << c.name;

    // Points in a row, as a mesh gives its vertices: small steps that cross
    // from one frame's reach to the next, come back, stay put, and jump.
    double p[4] = {frames[0][3][0], frames[0][3][1], frames[0][3][2], 1.0};
    const double steps[] = {0.0, 1e-7, 1e-4, 0.01, 0.05, 0.3};
    for (int q = 0; q < 20000; ++q) {
        const double length = radius * steps[q % 6];
        for (int j = 0; j < 3; ++j) p[j] += length * unit(random);
        if (q % 500 == 499) {
            const SaaMatrix &f = frames[anyFrame(random)];
            for (int j = 0; j < 3; ++j) p[j] = f[3][j] + radius * unit(random);
        }
        SaaBoolean in = 0;
        ASSERT_TRUE(sameAnswer(*volume, p, in)) << c.name << " walk " << q;
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeProperty, ::testing::ValuesIn(kVolumeCases),
                         [](const ::testing::TestParamInfo<VolumeCase> &row) { return row.param.name; });

}  // namespace
