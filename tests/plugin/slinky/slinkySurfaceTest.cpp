// The slinky surface on the effect's icon: the tube, its caps and connecting
// rows, the clamped ring and the display mode.
#include "slinkyScene.h"

#include <cmath>

using namespace slinkytest;
using saahost::geom::NurbsSurface;
using saahost::geom::SplineType;

namespace {

class SlinkySurface : public SlinkyScene {
protected:
    const NurbsSurface &surface() { return std::get<NurbsSurface>(model(icon).base); }
    const Point4 &point(int row, int j) { return surface().points[static_cast<size_t>(row) * 20 + j]; }
    static double distance(const Point4 &p, const SaaMatrix frame) {
        return std::sqrt((p.x - frame[3][0]) * (p.x - frame[3][0]) + (p.y - frame[3][1]) * (p.y - frame[3][1]) +
                         (p.z - frame[3][2]) * (p.z - frame[3][2]));
    }
    // A linear spline along Y from the origin, `spans` spans of `spanLength`.
    ElementId lineCurve(int spans, double spanLength) {
        std::vector<Point4> vertices;
        for (int i = 0; i <= spans; ++i) vertices.push_back(at(0, i * spanLength, 0));
        return addSpline(SplineType::Linear, vertices);
    }
};

struct TubeCase {
    const char *name;
    bool nurbs;
    SplineType splineType;
    int vertices;
    bool closed;
    int rows;       // rows the tube is built with
    int countV;     // rows handed to the host
    int vKnots;
};

const TubeCase kTubeCases[] = {
    {"openNurbsFourVertices", true, SplineType::Linear, 4, false, 16, 16, 18},
    {"closedNurbsFiveVertices", true, SplineType::Linear, 5, true, 16, 15, 16},
    {"openBezierFourVertices", false, SplineType::Bezier, 4, false, 34, 34, 36},
    {"closedCardinalSixVertices", false, SplineType::Cardinal, 6, true, 19, 18, 19},
    {"openLinearTwoVertices", false, SplineType::Linear, 2, false, 10, 10, 12},
};

class SlinkyTube : public SlinkySurface, public ::testing::WithParamInterface<TubeCase> {};

TEST_P(SlinkyTube, CountsKnotsAndDegrees) {
    const TubeCase &c = GetParam();
    std::vector<Point4> vertices;
    for (int i = 0; i < c.vertices; ++i)
        vertices.push_back(at(4.0 * std::cos(i * 1.2), 3.0 * i, 4.0 * std::sin(i * 1.2)));
    const ElementId curve = c.nurbs ? addNurbs(3, vertices, c.closed) : addSpline(c.splineType, vertices, c.closed);
    auto volume = volumeOn(curve);
    volume->setStartDamping(0.4f);
    ASSERT_EQ(volume->updateShape(), 0);

    EXPECT_EQ(volume->slinkyCtrlPtCount(), c.rows * 20);
    const NurbsSurface &s = surface();
    EXPECT_EQ(s.degreeU, 2);
    EXPECT_EQ(s.degreeV, 3);
    EXPECT_TRUE(s.closedU);
    EXPECT_EQ(s.closedV, c.closed);
    EXPECT_EQ(s.countU, 20);
    EXPECT_EQ(s.countV, c.countV);
    ASSERT_EQ(static_cast<int>(s.knotsV.size()), c.vKnots);
    for (int i = 0; i < c.vKnots; ++i) EXPECT_EQ(s.knotsV[i], i / 3) << i;
    const std::vector<double> uKnots = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10};
    EXPECT_EQ(s.knotsU, uKnots);
    for (const Point4 &p : s.points) ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    // The display steps survive the edit.
    EXPECT_EQ(s.stepU, 5);
    EXPECT_EQ(s.stepV, 5);
}

INSTANTIATE_TEST_SUITE_P(Tubes, SlinkyTube, ::testing::ValuesIn(kTubeCases),
                         [](const ::testing::TestParamInfo<TubeCase> &row) { return row.param.name; });

TEST_F(SlinkySurface, StraightTubeRingsRowsAndCaps) {
    // Two vertices 10 apart on Y: one span, main rows 3 and 6, caps 0-2 and 7-9.
    const ElementId curve = lineCurve(1, 10.0);
    auto volume = volumeOn(curve);
    volume->setSize(5.0f);
    volume->setStartDamping(0.4f);
    ASSERT_EQ(volume->updateShape(), 0);
    const SaaMatrix *frames = volume->curFrames();
    const SaaMatrix &start = frames[0];
    const SaaMatrix &end = frames[volume->frameCount() - 1];

    const double h = std::sqrt(0.5);
    for (int j = 0; j < 20; ++j) {
        const bool inner = j < 9;
        const double radius = inner ? 1.0 : 2.5;
        const Point4 &p = point(3, j);
        // Points of weight 1 lie on the circle, the others on its square's corners.
        const double expected = p.w == 1.0 ? radius : radius * std::sqrt(2.0);
        EXPECT_NEAR(distance(p, start), expected, 1e-5) << j;
        EXPECT_NEAR(p.y, 0.0, 1e-6);
        EXPECT_TRUE(p.w == 1.0 || std::fabs(p.w - h) < 1e-15) << j;
        EXPECT_NEAR(distance(point(6, j), end), expected, 1e-5) << j;
        // Connecting rows a third and two thirds of the way.
        EXPECT_NEAR(point(4, j).y, 10.0 / 3, 1e-5) << j;
        EXPECT_NEAR(point(5, j).y, 20.0 / 3, 1e-5) << j;
        EXPECT_EQ(point(4, j).w, p.w);
        // Caps: the axis points at the ends, a radius beyond the end frames.
        EXPECT_NEAR(point(0, j).x, 0.0, 1e-6);
        EXPECT_NEAR(point(0, j).z, 0.0, 1e-6);
        EXPECT_NEAR(point(0, j).y, -radius, 1e-5) << j;
        EXPECT_NEAR(point(9, j).y, 10.0 + radius, 1e-5) << j;
        EXPECT_EQ(point(0, j).w, p.w);
        const double cap = p.w == 1.0 ? 0.804737854124365 : 0.5690355937288492;
        for (int r : {1, 2, 7, 8}) EXPECT_DOUBLE_EQ(point(r, j).w, cap) << r << " " << j;
        // Row 2 lies between the ring point and its corner Q, row 1 between Q and the axis.
        EXPECT_NEAR(point(2, j).x, p.x, 1e-6);
        EXPECT_NEAR(point(2, j).y, -radius * std::sqrt(2.0) / (1 + std::sqrt(2.0)), 1e-5);
    }
}

// A restored effect can have a single frame: every group of the tube lies on
// it, and it carries both caps (the end cap's rows were once left unwritten).
TEST_F(SlinkySurface, OneFrameOpenCurveBuildsBothCaps) {
    const ElementId curve = lineCurve(1, 10.0);
    auto volume = volumeOn(curve);
    const int32_t head[10] = {4, 1, 0, 0x3F800000, 0, 0x3F800000, 0x3F800000, 0, 0, 0};
    const SaaMatrix frame = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    auto &records = scene->find(icon)->userData;
    const auto *h = reinterpret_cast<const uint8_t *>(head);
    const auto *f = reinterpret_cast<const uint8_t *>(frame);
    records["HVNRefModelData"] = saahost::UserDataRecord{std::vector<uint8_t>(h, h + sizeof head), false};
    records["HVNSelFrames"] = saahost::UserDataRecord{std::vector<uint8_t>(f, f + sizeof frame), false};
    ASSERT_EQ(volume->loadUserData(frame), 0);
    ASSERT_EQ(volume->frameCount(), 1);
    volume->setSize(5.0f);
    volume->setStartDamping(0.4f);
    ASSERT_EQ(volume->updateShape(), 0);

    // One span: rows 0-2 the start cap, 3 and 6 the main rows, 7-9 the end cap.
    ASSERT_EQ(volume->slinkyCtrlPtCount(), 200);
    const SaaPoint *points = volume->slinkyCtrlPts();
    for (int j = 0; j < 20; ++j) {
        const double radius = j < 9 ? 1.0 : 2.5;
        const SaaPoint &startAxis = points[j];
        const SaaPoint &endAxis = points[9 * 20 + j];
        EXPECT_NEAR(startAxis.y, -radius, 1e-6) << j;
        EXPECT_NEAR(endAxis.y, radius, 1e-6) << j;
        EXPECT_NEAR(endAxis.x, 0.0, 1e-6) << j;
        EXPECT_NEAR(endAxis.z, 0.0, 1e-6) << j;
        EXPECT_EQ(endAxis.w, points[6 * 20 + j].w) << j;
        const double cap = points[6 * 20 + j].w == 1.0 ? 0.804737854124365 : 0.5690355937288492;
        for (int r : {7, 8}) EXPECT_DOUBLE_EQ(points[r * 20 + j].w, cap) << r << " " << j;
        EXPECT_NEAR(points[7 * 20 + j].y, radius * std::sqrt(2.0) / (1 + std::sqrt(2.0)), 1e-5) << j;
    }
}

TEST_F(SlinkySurface, TubeFollowsTheIconInverse) {
    // The host shows the surface through the icon's matrix: mapped back, the
    // tube stands where the frames are.
    const ElementId curve = lineCurve(1, 10.0);
    setTransform(addIcon(), {1, 1, 1}, {0, 0, 30}, {3, -2, 1});
    auto volume = volumeOn(curve);
    ASSERT_EQ(volume->updateShape(), 0);
    const auto global = scene->globalMatrix(icon);
    const SaaMatrix &start = volume->curFrames()[0];
    for (int j : {9, 12, 14}) {
        // Outer circle points: 2.5 along U, B, -U.
        const Point4 &p = point(3, j);
        const auto world = saahost::geom::transformPoint(global, {p.x, p.y, p.z});
        const int axis = j == 12 ? 2 : 0;
        const double sign = j == 14 ? -1.0 : 1.0;
        EXPECT_NEAR(world.x, start[3][0] + sign * 2.5 * start[axis][0], 1e-4) << j;
        EXPECT_NEAR(world.y, start[3][1] + sign * 2.5 * start[axis][1], 1e-4) << j;
        EXPECT_NEAR(world.z, start[3][2] + sign * 2.5 * start[axis][2], 1e-4) << j;
    }
}

TEST_F(SlinkySurface, MoreSpansThanFramesWriteEveryRow) {
    // Nine spans, five frames: groups share frames and their connecting rows
    // coincide with the main rows.
    setFrames("4");
    const ElementId curve = lineCurve(9, 1.0);
    auto volume = volumeOn(curve);
    ASSERT_EQ(volume->frameCount(), 5);
    ASSERT_EQ(volume->updateShape(), 0);
    ASSERT_EQ(surface().countV, 34);
    for (const Point4 &p : surface().points) ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.w));
    // Groups 8 and 9 (main rows 27 and 30) both lie on the last frame.
    for (int j = 0; j < 20; ++j) {
        EXPECT_NEAR(point(28, j).y, point(27, j).y, 1e-6);
        EXPECT_NEAR(point(29, j).y, point(30, j).y, 1e-6);
        EXPECT_NEAR(point(30, j).y, 9.0, 1e-5);
        EXPECT_GT(point(33, j).y, 9.0);  // the end cap after the last group
    }
}

TEST_F(SlinkySurface, StartDampingZeroCollapsesTheInnerWall) {
    const ElementId curve = lineCurve(1, 10.0);
    auto volume = volumeOn(curve);
    volume->setStartDamping(0.0f);
    ASSERT_EQ(volume->updateShape(), 0);
    for (int j = 0; j < 9; ++j) {
        EXPECT_NEAR(distance(point(3, j), volume->curFrames()[0]), 0.0, 1e-6);
        EXPECT_NEAR(distance(point(0, j), volume->curFrames()[0]), 0.0, 1e-6);
    }
    EXPECT_NEAR(distance(point(3, 9), volume->curFrames()[0]), 2.5, 1e-5);
}

struct RingCase {
    float iconY;
    int frame;
    float snapped;
};

TEST_F(SlinkySurface, ClampedRingSnapsToTheFrameTheIconPoints) {
    setFrames("10");
    const ElementId curve = lineCurve(1, 10.0);
    auto volume = volumeOn(curve);
    ASSERT_EQ(volume->frameCount(), 11);
    volume->showClamped(1);
    EXPECT_EQ(surface().stepU, 2);
    EXPECT_EQ(surface().stepV, 2);

    const RingCase cases[] = {{0.43f, 4, 0.4f}, {-0.2f, 0, 0.0f}, {1.7f, 10, 1.0f}, {1.0f, 10, 1.0f}};
    for (const RingCase &c : cases) {
        setTransform(icon, {1, 1, 1}, {0, 0, 0}, {0.5, c.iconY, 0});
        ASSERT_EQ(volume->updateShape(), 0);
        EXPECT_FLOAT_EQ(static_cast<float>(model(icon).local.translation.y), c.snapped) << c.iconY;
        EXPECT_EQ(model(icon).local.translation.x, 0.5);
        const NurbsSurface &s = surface();
        EXPECT_EQ(s.countU, 20);
        ASSERT_EQ(s.countV, 2);
        EXPECT_EQ(s.degreeV, 1);
        EXPECT_EQ(s.knotsV, (std::vector<double>{0.0, 1.0}));
        EXPECT_EQ(s.stepU, 2);
        // The ring was placed through the icon's matrix as it was read.
        for (int j = 0; j < 20; ++j) {
            EXPECT_NEAR(point(0, j).y + c.iconY, c.frame * 1.0, 1e-5) << c.iconY;
            EXPECT_EQ(point(1, j).x, point(0, j).x);
            EXPECT_EQ(point(1, j).y, point(0, j).y);
        }
    }

    // Unclamped, the tube comes back.
    volume->showClamped(0);
    EXPECT_EQ(surface().stepU, 10);
    ASSERT_EQ(volume->updateShape(), 0);
    EXPECT_EQ(surface().countV, 10);
    EXPECT_EQ(surface().stepU, 10);

    // A failed translation read is reported; the first frame is shown.
    volume->showClamped(1);
    setTransform(icon, {1, 1, 1}, {0, 0, 0}, {0, 0.7, 0});
    failCall("SAA_modelGetTranslation");
    ASSERT_EQ(volume->updateShape(), 0);
    EXPECT_TRUE(logContains("SAA_modelGetTranslation returned error 6 (slinkySurface line"));
    EXPECT_NEAR(point(0, 0).y + 0.7, 0.0, 1e-5);
}

TEST_F(SlinkySurface, ConvertedIconOnlyWarns) {
    const ElementId curve = lineCurve(1, 10.0);
    saahost::Mesh mesh;
    mesh.vertices = {at(0, 0, 0), at(1, 0, 0), at(0, 1, 0)};
    mesh.polygonSizes = {3};
    mesh.polygonVertices = {0, 1, 2};
    icon = scene->createModel("icon", mesh).id();
    auto volume = volumeOn(curve);
    const char *warning = "Cannot reset icon geometry since it was converted and is not a NURBS surface anymore.";
    EXPECT_EQ(volume->updateShape(), 0);
    EXPECT_TRUE(logHas(warning, SAA_STATUSBAR_WARNING));
    // The current frames are still computed.
    EXPECT_TRUE(near3(row(volume->curFrames()[0], 1), 0, 1, 0));
    saahost::Host::instance().clearStatusLog();
    volume->showClamped(1);
    EXPECT_TRUE(logHas(warning, SAA_STATUSBAR_WARNING));
    EXPECT_EQ(std::get<saahost::Mesh>(model(icon).base).vertices.size(), 3u);
}

TEST_F(SlinkySurface, SurfaceFailuresAreReturned) {
    const ElementId curve = lineCurve(1, 10.0);
    auto volume = volumeOn(curve);
    failCall("SAA_nurbsSurfaceEditExtended", 1, 13);
    EXPECT_EQ(volume->updateShape(), 13);
    EXPECT_TRUE(logContains("SAA_nurbsSurfaceEditExtended returned error 13 (slinkySurface line"));
    failCall("SAA_nurbsSurfaceSetKnots", 1, 22);
    EXPECT_EQ(volume->updateShape(), 22);
    failCall("SAA_matrixInvert", 1, 6);
    EXPECT_EQ(volume->updateShape(), 6);
    // A failed step change leaves the display mode as it was.
    failCall("SAA_nurbsSurfaceSetStep", 1, 13);
    volume->showClamped(1);
    EXPECT_EQ(surface().stepU, 5);
}

}  // namespace
