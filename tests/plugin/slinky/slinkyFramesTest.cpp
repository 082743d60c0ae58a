// The curve volume's frame count and reference-curve frames.
#include "slinkyScene.h"

#include <cmath>

using namespace slinkytest;
using plovenstrand::Vec3f;
using saahost::geom::SplineType;

namespace {

class SlinkyFrames : public SlinkyScene {
protected:
    // Frame rows are unit and perpendicular while the icon is unscaled.
    static void expectOrthonormal(const SaaMatrix frame, const char *what) {
        const Vec3f u = row(frame, 0), t = row(frame, 1), b = row(frame, 2);
        EXPECT_NEAR(plovenstrand::length(u), 1.0, 1e-5) << what;
        EXPECT_NEAR(plovenstrand::length(t), 1.0, 1e-5) << what;
        EXPECT_NEAR(plovenstrand::length(b), 1.0, 1e-5) << what;
        EXPECT_NEAR(plovenstrand::dot(u, t), 0.0, 1e-5) << what;
        EXPECT_NEAR(plovenstrand::dot(u, b), 0.0, 1e-5) << what;
        EXPECT_NEAR(plovenstrand::dot(t, b), 0.0, 1e-5) << what;
        // Right-handed: U x T = B.
        EXPECT_TRUE(near3(plovenstrand::cross(u, t), b.x, b.y, b.z, 1e-5)) << what;
    }
    // A straight open linear spline from (0, 0, 0) to (0, length, 0).
    ElementId straightCurve(double length = 10.0, int step = 5) {
        return addSpline(SplineType::Linear, {at(0, 0, 0), at(0, length, 0)}, false, step);
    }
};

struct CountCase {
    const char *name;
    const char *variable;  // HVN_PLOVENSTRAND_NB_FRAMES, null when unset
    bool nurbs;
    SplineType splineType;
    int vertices;
    bool closed;
    int step;
    int spans;
    int frames;
};

const CountCase kCountCases[] = {
    {"defaultIsStepSquaredPlusOne", nullptr, false, SplineType::Linear, 2, false, 5, 1, 26},
    {"defaultIgnoresSpans", nullptr, false, SplineType::Linear, 6, false, 3, 5, 10},
    {"positiveVariable", "10", false, SplineType::Linear, 2, false, 5, 1, 11},
    {"negativeVariablePerNurbsSpan", "-4", true, SplineType::Linear, 7, false, 5, 4, 17},
    {"notANumberCountsAsZero", "abc", false, SplineType::Linear, 2, false, 5, 1, 26},
    {"leadingSpaceAndTrailingText", "  7x", false, SplineType::Linear, 2, false, 5, 1, 8},
    {"closedSplineSpansAreVertices", "-2", false, SplineType::Cardinal, 4, true, 5, 4, 9},
    {"openBSplineWithThreeVerticesHasOneSpan", "-4", false, SplineType::BSpline, 3, false, 5, 1, 5},
    {"bezierSpans", "-1", false, SplineType::Bezier, 4, false, 5, 3, 4},
    {"closedNurbs", "-1", true, SplineType::Linear, 5, true, 5, 5, 6},
    {"stepZeroGivesOneFrame", nullptr, false, SplineType::Linear, 2, false, 0, 1, 1},
    {"stepZeroClosed", nullptr, false, SplineType::Cardinal, 5, true, 0, 5, 1},
};

class SlinkyFrameCount : public SlinkyFrames, public ::testing::WithParamInterface<CountCase> {};

TEST_P(SlinkyFrameCount, SpansAndFrames) {
    const CountCase &c = GetParam();
    if (c.variable != nullptr) setFrames(c.variable);
    std::vector<Point4> vertices;
    for (int i = 0; i < c.vertices; ++i)
        vertices.push_back(at(3.0 * std::cos(i * 0.9), 2.0 * i, 3.0 * std::sin(i * 0.9)));
    const int step = c.step > 0 ? c.step : 1;
    const ElementId curve =
        c.nurbs ? addNurbs(3, vertices, c.closed, step) : addSpline(c.splineType, vertices, c.closed, step);
    if (c.step == 0) {
        // This host keeps steps of at least 1; another one may report 0.
        for (auto *shape : {&model(curve).base, &model(curve).evaluated})
            std::get<saahost::geom::SplineCurve>(*shape).step = 0;
    }
    auto volume = volumeOn(curve);
    int32_t spans = 0;
    EXPECT_EQ(volume->countSpans(spans), 0);
    EXPECT_EQ(spans, c.spans);
    EXPECT_EQ(volume->frameCount(), c.frames);
    EXPECT_EQ(volume->motionMatrixCount(), c.frames);
    // Construction computes no frames and captures nothing.
    EXPECT_EQ(volume->referenceTangent()[3], 0.0f);
    // Frames are computed for every count, a single frame included.
    EXPECT_EQ(volume->captureRest(), 0);
    for (int k = 0; k < volume->frameCount(); ++k) expectOrthonormal(volume->selFrames()[k], c.name);
}

INSTANTIATE_TEST_SUITE_P(Counts, SlinkyFrameCount, ::testing::ValuesIn(kCountCases),
                         [](const ::testing::TestParamInfo<CountCase> &row) { return row.param.name; });

TEST_F(SlinkyFrames, StraightLinearSplineGivesAxisFramesEvenlySpaced) {
    auto volume = volumeOn(straightCurve());
    ASSERT_EQ(volume->frameCount(), 26);
    ASSERT_EQ(volume->captureRest(), 0);
    EXPECT_TRUE(logHas("icon using 26 coordinate frames.", SAA_STATUSBAR_INFO));
    for (int k = 0; k < 26; ++k) {
        const SaaMatrix &f = volume->selFrames()[k];
        EXPECT_TRUE(near3(row(f, 0), 1, 0, 0)) << k;
        EXPECT_TRUE(near3(row(f, 1), 0, 1, 0)) << k;
        EXPECT_TRUE(near3(row(f, 2), 0, 0, 1)) << k;
        EXPECT_TRUE(near3(row(f, 3), 0, 10.0 * k / 25, 0)) << k;
        EXPECT_EQ(f[0][3], 0.0f);
        EXPECT_EQ(f[3][3], 1.0f);
    }
    // The reference tangent is captured once, in the curve's own coordinates.
    EXPECT_TRUE(near3({volume->referenceTangent()[0], volume->referenceTangent()[1], volume->referenceTangent()[2]},
                      0, 1, 0));
    EXPECT_EQ(volume->referenceTangent()[3], 1.0f);
    EXPECT_TRUE(near3({volume->referenceNormal()[0], volume->referenceNormal()[1], volume->referenceNormal()[2]},
                      1, 0, 0));
}

TEST_F(SlinkyFrames, NurbsFramesRunOverTheKnotDomain) {
    // An open clamped NURBS curve starts and ends at its end vertices.
    const ElementId curve = addNurbs(3, {at(0, 0, 0), at(1, 3, 0), at(-1, 6, 1), at(2, 9, 0), at(0, 12, 0)});
    auto volume = volumeOn(curve);
    ASSERT_EQ(volume->captureRest(), 0);
    const int last = volume->frameCount() - 1;
    EXPECT_TRUE(near3(row(volume->selFrames()[0], 3), 0, 0, 0));
    EXPECT_TRUE(near3(row(volume->selFrames()[last], 3), 0, 12, 0, 1e-4));
    for (int k = 0; k <= last; ++k) expectOrthonormal(volume->selFrames()[k], "nurbs");
}

TEST_F(SlinkyFrames, ZeroLengthFirstTangentsTakeTheFirstUsableOne) {
    // The first span has no length: its tangents are zero, the frames start
    // on the first vertex with the direction of the second span.
    const ElementId curve = addSpline(SplineType::Linear, {at(2, 1, 0), at(2, 1, 0), at(2, 1, 8)});
    auto volume = volumeOn(curve);
    ASSERT_EQ(volume->captureRest(), 0);
    const SaaMatrix &first = volume->selFrames()[0];
    EXPECT_TRUE(near3(row(first, 3), 2, 1, 0));
    EXPECT_TRUE(near3(row(first, 1), 0, 0, 1));
    EXPECT_TRUE(near3({volume->referenceTangent()[0], volume->referenceTangent()[1], volume->referenceTangent()[2]},
                      0, 0, 1));
    for (int k = 0; k < volume->frameCount(); ++k) expectOrthonormal(volume->selFrames()[k], "zero tangents");
}

TEST_F(SlinkyFrames, CurveWithoutVerticesStillGivesFrames) {
    // This host builds no curve without vertices; one may lose them afterwards.
    const ElementId curve = addSpline(SplineType::Linear, {at(0, 0, 0), at(0, 1, 0)});
    for (auto *shape : {&model(curve).base, &model(curve).evaluated})
        std::get<saahost::geom::SplineCurve>(*shape).vertices.clear();
    setTransform(curve, {1, 1, 1}, {0, 0, 0}, {1, 2, 3});
    auto volume = volumeOn(curve);
    ASSERT_EQ(volume->frameCount(), 26);
    ASSERT_EQ(volume->captureRest(), 0);
    for (int k = 0; k < 26; ++k) {
        const SaaMatrix &f = volume->selFrames()[k];
        EXPECT_TRUE(near3(row(f, 3), 1, 2, 3)) << k;
        EXPECT_TRUE(near3(row(f, 1), 0, 1, 0)) << k;
        EXPECT_TRUE(near3(row(f, 0), 1, 0, 0)) << k;
    }
}

TEST_F(SlinkyFrames, ClosedCurvesMeetThemselves) {
    // A planar circle and a closed curve that climbs and falls (its carried
    // normal comes back turned, and the closing spreads the turn).
    const double pi = std::acos(-1.0);
    for (bool planar : {true, false}) {
        std::vector<Point4> vertices;
        for (int i = 0; i < 8; ++i) {
            const double a = 2 * pi * i / 8;
            const double z = planar ? 0.0 : 6.0 * std::sin(a) * std::sin(a) * std::cos(a) + 2.0 * std::sin(a);
            vertices.push_back(at(5 * std::cos(a), 5 * std::sin(a), z));
        }
        const ElementId curve = addSpline(SplineType::Cardinal, vertices, true, 6);
        auto volume = volumeOn(curve);
        ASSERT_EQ(volume->captureRest(), 0);
        const int last = volume->frameCount() - 1;
        const SaaMatrix &f0 = volume->selFrames()[0];
        const SaaMatrix &fl = volume->selFrames()[last];
        EXPECT_TRUE(near3(row(fl, 3), f0[3][0], f0[3][1], f0[3][2], 1e-4)) << planar;
        EXPECT_TRUE(near3(row(fl, 1), f0[1][0], f0[1][1], f0[1][2], 1e-4)) << planar;
        EXPECT_TRUE(near3(row(fl, 0), f0[0][0], f0[0][1], f0[0][2], 1e-4)) << planar;
        for (int k = 0; k <= last; ++k) expectOrthonormal(volume->selFrames()[k], planar ? "planar" : "climbing");
    }
}

TEST_F(SlinkyFrames, NormalFollowsTheCurveAndTurnsByTheSmallestRotation) {
    const ElementId curve = straightCurve();
    auto volume = volumeOn(curve);
    ASSERT_EQ(volume->updateShape(), 0);  // captures the reference direction (0, 1, 0)

    // The whole curve turned by 90 degrees about Z: the normal turns with it.
    setTransform(curve, {1, 1, 1}, {0, 0, 90}, {0, 0, 0});
    ASSERT_EQ(volume->captureRest(), 0);
    EXPECT_TRUE(near3(row(volume->selFrames()[0], 0), 0, 1, 0));
    EXPECT_TRUE(near3(row(volume->selFrames()[0], 1), -1, 0, 0));
    EXPECT_TRUE(near3(row(volume->selFrames()[5], 3), -2, 0, 0));
    setTransform(curve, {1, 1, 1}, {0, 0, 0}, {0, 0, 0});

    // Only the start direction changes, to (1, 0, 1) / sqrt 2: the normal
    // (1, 0, 0) turns about Y x T by the angle between them.
    auto bend = [&](double x, double y, double z) {
        for (auto *shape : {&model(curve).base, &model(curve).evaluated})
            std::get<saahost::geom::SplineCurve>(*shape).vertices[1] = at(x, y, z);
    };
    bend(10, 0, 10);
    ASSERT_EQ(volume->captureRest(), 0);
    const double h = std::sqrt(0.5);
    EXPECT_TRUE(near3(row(volume->selFrames()[0], 1), h, 0, h));
    EXPECT_TRUE(near3(row(volume->selFrames()[0], 0), 0.5, -h, -0.5));
    expectOrthonormal(volume->selFrames()[0], "bent");

    // A failed rotation is reported; the frames go on with (Ty, -Tx, 0).
    failCall("SAA_matrixCreateAxisRotation");
    ASSERT_EQ(volume->captureRest(), 0);
    EXPECT_TRUE(logContains("SOFTIMAGE|SDK function SAA_matrixCreateAxisRotation returned error 6 (SelSlinky line"));
    EXPECT_TRUE(near3(row(volume->selFrames()[0], 0), 0, -1, 0));

    // A start direction that reverses exactly keeps the carried normal.
    bend(0, -10, 0);
    ASSERT_EQ(volume->captureRest(), 0);
    EXPECT_TRUE(near3(row(volume->selFrames()[0], 1), 0, -1, 0));
    EXPECT_TRUE(near3(row(volume->selFrames()[0], 0), 1, 0, 0));
}

TEST_F(SlinkyFrames, IconScalingAndRollShapeTheNormalAndBinormal) {
    const ElementId curve = straightCurve();
    auto volume = volumeOn(curve);
    ASSERT_EQ(volume->captureRest(), 0);
    SaaMatrix before;
    plovenstrand::copyMatrix(before, volume->selFrames()[7]);

    setTransform(icon, {2, 3, 1}, {0, 0, 0}, {0, 0, 0});
    ASSERT_EQ(volume->captureRest(), 0);
    const SaaMatrix &scaled = volume->selFrames()[7];
    EXPECT_TRUE(near3(row(scaled, 0), 2 * before[0][0], 2 * before[0][1], 2 * before[0][2]));
    EXPECT_TRUE(near3(row(scaled, 1), before[1][0], before[1][1], before[1][2]));  // Y scaling unused
    EXPECT_TRUE(near3(row(scaled, 2), before[2][0], before[2][1], before[2][2]));
    EXPECT_TRUE(near3(row(scaled, 3), before[3][0], before[3][1], before[3][2]));

    setTransform(icon, {1, 1, 1}, {30, 90, 45}, {0, 0, 0});  // only the Y rotation rolls
    ASSERT_EQ(volume->captureRest(), 0);
    const SaaMatrix &rolled = volume->selFrames()[7];
    EXPECT_TRUE(near3(row(rolled, 0), -before[2][0], -before[2][1], -before[2][2]));
    EXPECT_TRUE(near3(row(rolled, 2), before[0][0], before[0][1], before[0][2]));
    EXPECT_TRUE(near3(row(rolled, 1), before[1][0], before[1][1], before[1][2]));
}

TEST_F(SlinkyFrames, FailuresAreReportedAndReturned) {
    const ElementId curve = straightCurve();
    auto volume = volumeOn(curve);
    saahost::Host::instance().clearStatusLog();
    failCall("SAA_curveEvalTangent", 3, 13);
    EXPECT_EQ(volume->captureRest(), 13);
    EXPECT_TRUE(logContains("SOFTIMAGE|SDK function SAA_curveEvalTangent returned error 13 (SelSlinky line"));

    failCall("SAA_modelGetScaling", 1, 13);
    EXPECT_EQ(volume->updateShape(), 13);

    // A failed model type leaves the volume unbuilt with the SDK's status.
    SaaStatus status = 0;
    failCall("SAA_modelGetType", 1, 13);
    auto broken = makeVolume(curve, status);
    EXPECT_EQ(status, 13);
    EXPECT_EQ(broken->frameCount(), 0);
    EXPECT_EQ(broken->selFrames(), nullptr);
}

TEST_F(SlinkyFrames, TooManyFramesForARecordAreRefused) {
    // The rest frames must fit one user-data record (a 32-bit byte count).
    auto volume = volumeOn(straightCurve());
    setFrames("40000000");
    EXPECT_EQ(volume->captureRest(), 70);
    EXPECT_TRUE(logHas("Cannot allocate memory for icon (data selFrames).", SAA_STATUSBAR_ERROR));
    EXPECT_EQ(volume->frameCount(), 0);
    EXPECT_EQ(volume->selFrames(), nullptr);
    EXPECT_EQ(volume->curFrames(), nullptr);
    // Nothing uses the missing frames.
    SelPoint point{};
    const double origin[4] = {0, 0, 0, 1};
    EXPECT_EQ(volume->containsPoint(origin, point), 0);
    EXPECT_EQ(volume->motionMatrices(), nullptr);
    EXPECT_NE(volume->updateShape(), 0);
    // A later count that fits makes the volume usable again.
    setFrames("4");
    EXPECT_EQ(volume->captureRest(), 0);
    EXPECT_EQ(volume->frameCount(), 5);
}

TEST(SlinkyFrameMath, PerpendicularPartAndNormalisation) {
    const Vec3f axis = plovenstrand::normalised({1, 2, 2}, {0, 1, 0});
    const Vec3f v{3, -1, 4};
    const Vec3f p = plovenstrand::perpendicularPart(v, axis);
    const float along = plovenstrand::dot(v, axis);
    EXPECT_TRUE(near3(p, v.x - along * axis.x, v.y - along * axis.y, v.z - along * axis.z));
    EXPECT_NEAR(plovenstrand::dot(p, axis), 0.0, 1e-5);
    // Shorter than 2^-23: the fallback.
    EXPECT_TRUE(near3(plovenstrand::normalised({1e-8f, 0, 0}, {0, 0, 1}), 0, 0, 1, 0));
    EXPECT_TRUE(near3(plovenstrand::normalised({2e-7f, 0, 0}, {0, 0, 1}), 1, 0, 0, 1e-6));
}

}  // namespace
