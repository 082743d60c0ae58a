/*
 * Checks how a SelElemVertices is built from gathered points, moves the vertices of a model, and
 * survives a save and a restore. The fixture puts a model in an emulated host, hands the element
 * an array of points in world space, changes the model or the settings, calls move and reads the
 * host's geometry back. The record tests go through two records on the icon, a header and a points
 * record, whose keys join the save number to a tag; some are saved by the element, others written
 * or altered byte by byte. The host's status log and the injected SDK faults are shared state, so
 * a test clears the log before it judges new messages and sets a fault just before the call it
 * aims at.
 */
#include "elements/SelElemVertices.h"

#include "elementsFixture.h"
#include "frame/byteOrder.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace plovenstrand::testing {
namespace {

using saahost::Geometry;
using saahost::geom::Point4;

// A quad mesh of four vertices, translated by 10 along X at gathering.
const std::vector<Point4> kQuad = {{0, 0, 0, 1}, {1, 0, 0, 1}, {1, 1, 0, 0.5}, {0, 1, 0, 1}};

// Helpers that bring a model, its gathered points and the element together. They rely on the
// scene, icon and scene handle of the base fixture, so the meshes of one test live in the same
// scene.
class VerticesTest : public ElementsTest {
protected:
    // Makes one polygon that names the vertices 0 to n-1 in order, so the mesh has one face
    // whatever its vertex count. The translation is set after creation and must stay in step with
    // the offset given to gathered(), as both default to 10.
    ElementHandle createMesh(const std::vector<Point4> &vertices, double translateX = 10.0) {
        saahost::Mesh mesh;
        mesh.vertices = vertices;
        mesh.polygonSizes = {static_cast<int32_t>(vertices.size())};
        for (int32_t i = 0; i < static_cast<int32_t>(vertices.size()); ++i) mesh.polygonVertices.push_back(i);
        saahost::Model &created = scene_->createModel("mesh", mesh);
        created.local.translation = {translateX, 0, 0};
        return scene_->handleOf(created.id());
    }

    // Returns the host's own array, not a copy: writing through it edits the model, and a
    // reference kept by a test shows what a later move wrote. The model must still hold a shape
    // with vertices, because the pointer is dereferenced unchecked.
    std::vector<Point4> &vertices(const ElementHandle &handle, Geometry geometry) {
        return *saahost::vertexArray(model(handle).shape(geometry));
    }

    // Points as the gathering makes them: world position at gathering (the
    // model translated by `offsetX`), ratio and frame.
    static SelPoint *gathered(const std::vector<Point4> &base, const std::vector<int32_t> &indices,
                              const std::vector<int32_t> &frames, double offsetX = 10.0) {
        // The tests do not free this array. It goes to the constructor of an element, which takes
        // it over, so one array must not be given to two elements.
        auto *points = new SelPoint[indices.size()];
        for (size_t n = 0; n < indices.size(); ++n) {
            const int32_t i = indices[n];
            // An index outside the base has no vertex to copy and gets the point (7, 7, 7, 1).
            // This lets a test gather indices such as -1 or 4 on a quad without reading past the
            // array.
            const Point4 p = (i >= 0 && i < static_cast<int32_t>(base.size())) ? base[i] : Point4{7, 7, 7, 1};
            // The offset goes to x alone and w is copied as it is. With the default offset, vertex
            // 1 at (1, 0, 0) is gathered at (11, 0, 0). When frames are given there must be one
            // for each index; an empty list gives frame 0 to all points.
            points[n] = SelPoint{i, 0, {p.x + offsetX, p.y, p.z, p.w}, 0.25f, frames.empty() ? 0 : frames[n]};
        }
        return points;
    }

    // Builds on points taken from kQuad at offset 10, so the mesh should come from
    // createMesh(kQuad) with its default translation. The element is returned even when the
    // expected status is a failure, which lets a caller simply drop it.
    std::unique_ptr<SelElemVertices> build(const ElementHandle &mesh, SaaBoolean modellingTool,
                                           const std::vector<int32_t> &indices, const std::vector<int32_t> &frames = {},
                                           SaaStatus expected = 0) {
        // The starting value is neither 0 nor a status that the tests expect, so the check below
        // passes only if the constructor has stored a status of its own.
        SaaStatus status = 6;
        auto element = std::make_unique<SelElemVertices>(sceneHandle_, icon_, mesh, modellingTool,
                                                         static_cast<int32_t>(indices.size()),
                                                         gathered(kQuad, indices, frames), status);
        EXPECT_EQ(status, expected);
        return element;
    }
};

// Coordinates get a tolerance because they pass through matrices of floats. The weight w is
// compared exactly, as a move must hand it back untouched; vertex 2 of the quad has 0.5 there to
// make a reset to 1 visible.
void expectPoint(const Point4 &actual, double x, double y, double z, double w, const std::string &what) {
    EXPECT_NEAR(actual.x, x, 1e-5) << what;
    EXPECT_NEAR(actual.y, y, 1e-5) << what;
    EXPECT_NEAR(actual.z, z, 1e-5) << what;
    EXPECT_EQ(actual.w, w) << what;
}

// After gathering at X translation 10, the model moved to 20 and both of its
// geometries moved by d = (0, 0, 7). Each row gives the expected offset of
// the gathered vertices from their original positions.
struct MoveCase {
    const char *name;
    SaaBoolean modellingTool;
    SaaBoolean additive;
    float weight;
    double motionY;     // curve motion: translation (0, motionY, 0)
    double hierarchyZ;  // hierarchy matrix: translation (0, 0, hierarchyZ)
    // Offset from kQuad in the model's own space, not in world space. A vertex that was left alone
    // therefore shows (0, 0, 7), the shift given to the geometry after gathering.
    double expected[3];
};

class VerticesMoveTable : public VerticesTest, public ::testing::WithParamInterface<MoveCase> {};

// Gathers vertices 0 to 2, disturbs the model, moves once and compares with the row. The order
// matters: the element must be built while the model is still at 10, since it keeps the inverse of
// the matrix it finds then, and the changes that follow are what tells the clamp point, the
// current vertex and the rest point apart.
TEST_P(VerticesMoveTable, BlendsFromStartTowardsMovedRestPoint) {
    const MoveCase &c = GetParam();
    const ElementHandle mesh = createMesh(kQuad);
    auto element = build(mesh, c.modellingTool, {0, 1, 2});
    model(mesh).local.translation = {20, 0, 0};
    // The modelling tool writes the base geometry, otherwise the evaluated one. Reading the other
    // geometry here would compare vertices that the pass did not write directly.
    const Geometry written = c.modellingTool ? Geometry::Base : Geometry::Evaluated;
    for (Geometry g : {Geometry::Base, Geometry::Evaluated})
        for (Point4 &v : vertices(mesh, g)) v.z += 7;

    SaaMatrix motion, hierarchy;
    translation(motion, 0, c.motionY, 0);
    translation(hierarchy, 0, 0, c.hierarchyZ);
    const DampingSpl damping = constantWeight(c.weight);
    EXPECT_EQ(element->move(motion, FrameMotions{nullptr, 0}, damping, c.additive, hierarchy), 0);

    for (int i = 0; i < 3; ++i)
        expectPoint(vertices(mesh, written)[i], kQuad[i].x + c.expected[0], kQuad[i].y + c.expected[1],
                    kQuad[i].z + c.expected[2], kQuad[i].w, "vertex " + std::to_string(i));
    // Vertex 3 was not among the points, so it must keep its current position with the shift of 7,
    // not go back to its place at clamping, even though its neighbours were rewritten.
    expectPoint(vertices(mesh, written)[3], kQuad[3].x, kQuad[3].y, kQuad[3].z + 7, kQuad[3].w, "not gathered");
    // The host mirrors base writes into the evaluated geometry, not back.
    if (!c.modellingTool)
        for (int i = 0; i < 4; ++i)
            expectPoint(vertices(mesh, Geometry::Base)[i], kQuad[i].x, kQuad[i].y, kQuad[i].z + 7, kQuad[i].w, "base");
    EXPECT_TRUE(statusLog().empty());
}

// Worked example for a weight of 0.5 and a motion of 5 along Y. The rest point of a vertex lies at
// x + 10 in the world, which is x - 10 for a model now at 20, so the target offset is (-10, 5, 0).
// Starting from the current vertex at (0, 0, 7), half way is (-5, 2.5, 3.5); starting from the
// clamp point at (0, 0, 0), it is (-5, 2.5, 0). An additive move adds the motions to the start
// instead: (0, 0, 7) plus 5 in Y and 1 in Z gives (0, 5, 8).
INSTANTIATE_TEST_SUITE_P(
    Cases, VerticesMoveTable,
    ::testing::Values(MoveCase{"WeightZeroLeavesTheModel", 0, 0, 0.0f, 5, 0, {0, 0, 7}},
                      MoveCase{"WeightZeroWritesBackStartPointsInModellingMode", 1, 0, 0.0f, 5, 0, {0, 0, 0}},
                      MoveCase{"WeightOneIdentityMotionsGivesRestPointInModelSpace", 0, 0, 1.0f, 0, 0, {-10, 0, 0}},
                      MoveCase{"WeightOneFollowsCurveMotion", 0, 0, 1.0f, 5, 0, {-10, 5, 0}},
                      MoveCase{"HalfWeightFromCurrentVertex", 0, 0, 0.5f, 5, 0, {-5, 2.5, 3.5}},
                      MoveCase{"HalfWeightFromClampPointInModellingMode", 1, 0, 0.5f, 5, 0, {-5, 2.5, 0}},
                      MoveCase{"AdditiveMovesCurrentVertexThroughHierarchy", 0, 1, 1.0f, 5, 1, {0, 5, 8}},
                      MoveCase{"AdditiveModellingStartsFromClampPoint", 1, 1, 1.0f, 5, 1, {0, 5, 1}}),
    [](const ::testing::TestParamInfo<MoveCase> &row) { return std::string(row.param.name); });

TEST_F(VerticesTest, EachPointFollowsItsFrameOrTheCurveWhenItsFrameIsNotInTheTable) {
    const ElementHandle mesh = createMesh(kQuad);
    // Frame -1 (version-1 data) and frame 3 (beyond a 3-frame table) take the
    // curve motion; vertex indices outside the model are never touched.
    auto element = build(mesh, 0, {0, 1, 2, 3, -1, 4}, {0, 2, -1, 3, 1, 1});
    SaaMatrix frames[3];
    // Frame k lifts by 100 * (k + 1) along Z while the curve motion goes along Y, so a result
    // tells which matrix was used: frame 2 gives z = 300, and a point that fell back to the curve
    // gives y + 5 with z = 0.
    for (int k = 0; k < 3; ++k) translation(frames[k], 0, 0, 100.0 * (k + 1));
    SaaMatrix motion, identity;
    translation(motion, 0, 5, 0);
    setIdentity(identity);
    const DampingSpl damping = constantWeight(1.0f);

    ASSERT_EQ(element->move(motion, FrameMotions{frames, 3}, damping, 0, identity), 0);
    const std::vector<Point4> &v = vertices(mesh, Geometry::Evaluated);
    // The indices -1 and 4 must neither write a vertex nor make the array grow.
    ASSERT_EQ(v.size(), 4u);
    expectPoint(v[0], 0, 0, 100, 1, "frame 0");
    expectPoint(v[1], 1, 0, 300, 1, "frame 2");
    expectPoint(v[2], 1, 6, 0, 0.5, "frame -1");
    expectPoint(v[3], 0, 6, 0, 1, "frame 3 of 3");

    // Without a table every point takes the curve motion.
    vertices(mesh, Geometry::Evaluated) = kQuad;
    // The count still says 3 while the table pointer is null. The pointer decides: frames 0 and 2,
    // which had their own matrices above, now take the curve motion.
    ASSERT_EQ(element->move(motion, FrameMotions{nullptr, 3}, damping, 0, identity), 0);
    for (int i = 0; i < 4; ++i) expectPoint(v[i], kQuad[i].x, kQuad[i].y + 5, kQuad[i].z, kQuad[i].w, "no table");
}

// The points' damping values are kept from one move to the next: each pass
// after a change of a setting they depend on must use the new values. Two
// points at distances 0.25 and 0.75 (frame motion: translation by 1 along Y)
// are moved once with the first damping, then with the second: each vertex
// moves by its weight under the second damping.
struct DampingChange {
    const char *name;
    float power, startDamping;
    DampingType type;
    SaaBoolean invertX, invertY;
};

class VerticesDampingChange : public VerticesTest, public ::testing::WithParamInterface<DampingChange> {};

// Moves the same element twice with a change of settings in between. The mesh stands at
// translation 0 and the points are gathered at offset 0, so world and model space agree and the
// expected height needs no conversion.
TEST_P(VerticesDampingChange, TheNextMoveUsesTheNewWeights) {
    const DampingChange &c = GetParam();
    const ElementHandle mesh = createMesh(kQuad, 0.0);
    SelPoint *points = gathered(kQuad, {0, 1}, {0, 0}, 0.0);
    // gathered() gives 0.25 to each point. A second distance on the other side of the middle makes
    // a change of curve shape or an inversion show on two different weights.
    points[1].ratio = 0.75f;
    SaaStatus status = 6;
    SelElemVertices element(sceneHandle_, icon_, mesh, 0, 2, points, status);
    ASSERT_EQ(status, 0);
    SaaMatrix identity, lift;
    setIdentity(identity);
    translation(lift, 0, 1, 0);

    DampingSpl damping;
    damping.setOptions(0.5f, 0.1f, dampingBezier1, 0, 0);
    ASSERT_EQ(element.move(identity, FrameMotions{&lift, 1}, damping, 0, identity), 0);
    damping.setOptions(c.power, c.startDamping, c.type, c.invertX, c.invertY);
    // A copy, not a reference: the second move starts from where the first one left the vertices,
    // and the host's array is about to be overwritten.
    const std::vector<Point4> before = vertices(mesh, Geometry::Evaluated);
    ASSERT_EQ(element.move(identity, FrameMotions{&lift, 1}, damping, 0, identity), 0);

    for (int i = 0; i < 2; ++i) {
        const float ratio = i == 0 ? 0.25f : 0.75f;
        // The product is formed before it is widened to double. The comparison below allows just a
        // few units in the last place, so widening the factors first could round to another weight
        // and fail.
        const double weight = static_cast<double>(damping.evaluate(&sceneHandle_, ratio) * damping.power());
        // From the current vertex towards the rest point lifted by 1.
        const double expectedY = before[i].y + weight * ((kQuad[i].y + 1.0) - before[i].y);
        EXPECT_DOUBLE_EQ(vertices(mesh, Geometry::Evaluated)[i].y, expectedY) << "vertex " << i;
    }
}

// The first row repeats the first settings and is the control, where kept values may be used
// again. Each other row changes a single setting, so a failure names the one whose change went
// unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Settings, VerticesDampingChange,
    ::testing::Values(DampingChange{"Unchanged", 0.5f, 0.1f, dampingBezier1, 0, 0},
                      DampingChange{"Type", 0.5f, 0.1f, dampingLinear, 0, 0},
                      DampingChange{"StartDamping", 0.5f, 0.5f, dampingBezier1, 0, 0},
                      DampingChange{"InvertX", 0.5f, 0.1f, dampingBezier1, 1, 0},
                      DampingChange{"InvertY", 0.5f, 0.1f, dampingBezier1, 0, 1},
                      DampingChange{"Power", 0.9f, 0.1f, dampingBezier1, 0, 0}),
    [](const ::testing::TestParamInfo<DampingChange> &row) { return std::string(row.param.name); });

// Moves the two end vertices of a Bezier curve and leaves the middle one alone. Vertex i owns the
// handles 2i and 2i + 1; they must follow it by the same displacement, with their own w kept.
TEST_F(VerticesTest, BezierHandlesKeepTheirOffsetsAndWeights) {
    saahost::geom::SplineCurve spline;
    spline.type = saahost::geom::SplineType::Bezier;
    spline.vertices = {{0, 0, 0, 1}, {1, 0.5, 0, 1}, {2, 0, 0, 1}};
    spline.handles = {{-0.3, 0.1, 0, 0.5}, {0.3, -0.1, 0.2, 2}, {0.7, 0.6, 0, 1},
                      {1.3, 0.4, 0, 1},    {1.7, 0.2, 0.1, 3},  {2.3, -0.2, 0, 0.25}};
    saahost::Model &created = scene_->createModel("bezier", spline);
    const ElementHandle curve = scene_->handleOf(created.id());

    SaaStatus status = 6;
    SelElemVertices element(sceneHandle_, icon_, curve, 0, 2, gathered(spline.vertices, {0, 2}, {}, 0.0), status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(element.isBezier());

    SaaMatrix motion, identity;
    // The motion turns as well as shifts. If the handles were sent through this matrix on their
    // own, their offsets from the vertex would turn too and the checks at 1e-12 would fail. The
    // temporary arrays live until the end of the full expression, so their data() pointers are
    // good for the call.
    ASSERT_EQ(SAA_matrixCreateTransformations(std::array<float, 4>{1, 1, 1, 1}.data(),
                                              std::array<float, 4>{20, 0, 35, 1}.data(),
                                              std::array<float, 4>{0.5f, 3, -1, 1}.data(), motion),
              0);
    setIdentity(identity);
    const DampingSpl damping = constantWeight(0.75f);
    ASSERT_EQ(element.move(motion, FrameMotions{nullptr, 0}, damping, 0, identity), 0);

    const auto &moved = std::get<saahost::geom::SplineCurve>(created.evaluated);
    for (int i : {0, 2}) {
        // Without this check the offset comparisons would also pass on a curve that did not move
        // at all.
        EXPECT_GT(std::fabs(moved.vertices[i].y - spline.vertices[i].y), 0.5) << "vertex " << i << " moved";
        for (int h : {2 * i, 2 * i + 1}) {
            EXPECT_NEAR(moved.handles[h].x - moved.vertices[i].x, spline.handles[h].x - spline.vertices[i].x, 1e-12);
            EXPECT_NEAR(moved.handles[h].y - moved.vertices[i].y, spline.handles[h].y - spline.vertices[i].y, 1e-12);
            EXPECT_NEAR(moved.handles[h].z - moved.vertices[i].z, spline.handles[h].z - spline.vertices[i].z, 1e-12);
            EXPECT_EQ(moved.handles[h].w, spline.handles[h].w);
        }
    }
    // These two handles belong to vertex 1, which was not gathered, so they are compared exactly
    // and not within a tolerance.
    for (int h : {2, 3}) {
        EXPECT_EQ(moved.handles[h].x, spline.handles[h].x);
        EXPECT_EQ(moved.handles[h].y, spline.handles[h].y);
    }
}

TEST_F(VerticesTest, NormalsAreRecomputedUnlessSetByHand) {
    for (saahost::NormalsFlag flag : {saahost::NormalsFlag::Computed, saahost::NormalsFlag::User}) {
        const ElementHandle mesh = createMesh(kQuad);
        for (Geometry g : {Geometry::Base, Geometry::Evaluated}) {
            auto &shape = std::get<saahost::Mesh>(model(mesh).shape(g));
            shape.normalsFlag = flag;
            // The value (9, 9, 9) is not of unit length, so a recomputed normal cannot be mistaken
            // for it. It goes to both geometries along with the flag.
            shape.normals.assign(4, saahost::geom::Vec3{9, 9, 9});
        }
        auto element = build(mesh, 0, {0, 1});
        SaaMatrix motion, identity;
        translation(motion, 0, 0, 1);
        setIdentity(identity);
        ASSERT_EQ(element->move(motion, FrameMotions{nullptr, 0}, constantWeight(1.0f), 0, identity), 0);
        const auto &normals = saahost::vertexNormals(std::get<saahost::Mesh>(model(mesh).evaluated));
        ASSERT_EQ(normals.size(), 4u);
        // Looks at vertex 3, which is not gathered. Its polygon changes shape when vertices 0 and
        // 1 move, so its normal has to be computed again as well.
        const bool kept = normals[3].x == 9 && normals[3].y == 9 && normals[3].z == 9;
        EXPECT_EQ(kept, flag == saahost::NormalsFlag::User) << "normals flag " << static_cast<int>(flag);
    }
}

// A pass of many points runs over threads only when its points name distinct
// vertices in order, as a gathering packs them; restored points that repeat
// a vertex (each additive move of it starts where the last one left it) move in order
// on one thread. Either way the vertices are those of one thread, to the bit.
TEST_F(VerticesTest, MovesTheSameOnAnyNumberOfThreads) {
    constexpr int32_t kPoints = 70000;
    struct Case {
        const char *name;
        int32_t vertexCount;
        int32_t (*index)(int32_t point);
    };
    // In the second case n % 3 sends 70000 points to three of the four vertices: vertex 0 is named
    // 23334 times, vertices 1 and 2 are named 23333 times each. Splitting such a pass between
    // threads would have them write the same vertex.
    for (const Case &c : {Case{"in order", kPoints, [](int32_t n) { return n; }},
                          Case{"repeating vertices", 4, [](int32_t n) { return n % 3; }}}) {
        std::vector<Point4> moved[2];
        for (int run = 0; run < 2; ++run) {
            setenv("HVN_PLOVENSTRAND_THREADS", run == 0 ? "1" : "2", 1);
            // Both runs start from a fresh mesh with the same base, so the thread count is the one
            // thing that differs between the two results.
            std::vector<Point4> base(static_cast<size_t>(c.vertexCount));
            for (int32_t v = 0; v < c.vertexCount; ++v) base[v] = {0.001 * v, std::sin(0.01 * v), 0, 1};
            const ElementHandle mesh = createMesh(base);
            auto *points = new SelPoint[kPoints];
            for (int32_t n = 0; n < kPoints; ++n) {
                const Point4 &p = base[c.index(n)];
                points[n] = SelPoint{c.index(n), 0, {p.x + 10, p.y, p.z, p.w}, 0.25f, 0};
            }
            SaaStatus status = 6;
            SelElemVertices element(sceneHandle_, icon_, mesh, 0, kPoints, points, status);
            ASSERT_EQ(status, 0) << c.name;
            SaaMatrix motion, identity;
            translation(motion, 0.5, 1, 0);
            setIdentity(identity);
            // The move is additive, so with repeated vertices each result depends on the one
            // before it. An absolute move would restart from the same rest point and show less of
            // a wrong order.
            ASSERT_EQ(element.move(motion, FrameMotions{nullptr, 0}, constantWeight(0.5f), 1, identity), 0) << c.name;
            moved[run] = vertices(mesh, Geometry::Evaluated);
        }
        unsetenv("HVN_PLOVENSTRAND_THREADS");
        ASSERT_EQ(moved[0].size(), moved[1].size());
        // Compares bytes, not values, so a difference in the last bit or in the sign of a zero is
        // caught.
        EXPECT_EQ(std::memcmp(moved[0].data(), moved[1].data(), moved[0].size() * sizeof(Point4)), 0) << c.name;
    }
}

TEST_F(VerticesTest, ModelThatBecameANullIsOnlyTraced) {
    const ElementHandle mesh = createMesh(kQuad);
    auto element = build(mesh, 0, {0});
    // The shapes are emptied after construction, so the element was built on a mesh and has to
    // notice the null when it moves. That is not an error: the pass returns 0, leaves the status
    // log empty and writes the trace line.
    model(mesh).base = std::monostate{};
    model(mesh).evaluated = std::monostate{};
    traceMode = 'A';
    SaaMatrix motion;
    setIdentity(motion);
    ::testing::internal::CaptureStderr();
    const SaaStatus status = element->move(motion, FrameMotions{nullptr, 0}, constantWeight(1.0f), 0, motion);
    const std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "EFFECT icon: Ignore null mesh\n");
    EXPECT_TRUE(statusLog().empty());
}

TEST_F(VerticesTest, ChangedVertexCountWarnsAtEveryMoveAndChangesNothing) {
    const ElementHandle mesh = createMesh(kQuad);
    auto element = build(mesh, 0, {0, 1, 2, 3});
    // Both geometries grow to five vertices, while the element was built on four. The gathered
    // indices 0 to 3 are still in range, so the count alone must stop the move.
    for (Geometry g : {Geometry::Base, Geometry::Evaluated}) vertices(mesh, g).push_back({5, 5, 5, 1});
    SaaMatrix motion, identity;
    translation(motion, 1, 2, 3);
    setIdentity(identity);
    for (int pass = 0; pass < 2; ++pass)
        EXPECT_EQ(element->move(motion, FrameMotions{nullptr, 0}, constantWeight(1.0f), 0, identity), 0);
    ASSERT_EQ(statusLog().size(), 2u);
    EXPECT_EQ(statusLog()[1].level, SAA_STATUSBAR_WARNING);
    EXPECT_EQ(statusLog()[1].text,
              "icon cannot deform mesh anymore since vertices were added or removed after clamping.");
    for (int i = 0; i < 4; ++i)
        expectPoint(vertices(mesh, Geometry::Evaluated)[i], kQuad[i].x, kQuad[i].y, kQuad[i].z, kQuad[i].w,
                    "unchanged");
}

TEST_F(VerticesTest, SdkFailuresStopConstructionAndMoveWithTheirStatus) {
    // Each of these calls is made while an element is built. The fault hits the first call after
    // it is set, hence the mesh is created before it and the log is cleared first, so that a
    // message left by the previous round cannot satisfy the check.
    for (const char *call :
         {"SAA_modelGetDeformationMatrix", "SAA_matrixInvert", "SAA_modelGetNbVertices", "SAA_modelGetType"}) {
        saahost::Host::instance().clearStatusLog();
        const ElementHandle mesh = createMesh(kQuad);
        faults().failCall(call, 1, statusElementNotValid);
        build(mesh, 0, {0}, {}, statusElementNotValid);
        EXPECT_TRUE(logged(SAA_STATUSBAR_ERROR,
                           std::string("SOFTIMAGE|SDK function ") + call + " returned error 13 (SelElemVertices line "))
            << call;
    }
    const ElementHandle mesh = createMesh(kQuad);
    auto element = build(mesh, 0, {0});
    SaaMatrix identity;
    setIdentity(identity);
    faults().failCall("SAA_modelSetVertices", 1, statusElementNotValid);
    EXPECT_EQ(element->move(identity, FrameMotions{nullptr, 0}, constantWeight(1.0f), 0, identity),
              statusElementNotValid);
    // An unreadable model type skips the pass without failing the update.
    faults().failCall("SAA_modelGetType", 1, statusElementNotValid);
    EXPECT_EQ(element->move(identity, FrameMotions{nullptr, 0}, constantWeight(1.0f), 0, identity), 0);
}

// --- Saved records ---

TEST_F(VerticesTest, SaveAndLoadRestoreTheElementAndRemoveTheRecords) {
    const ElementHandle mesh = createMesh(kQuad);
    auto element = build(mesh, 1, {3, 1}, {4, 2});
    element->saveUserData(10);
    // The key is the save number as eight hexadecimal digits followed by the tag, so 10 becomes
    // 0000000A. The counts are asserted first because indexing a map with a missing key would add
    // an empty record.
    ASSERT_EQ(iconRecords().count("0000000AHVNSelElemVData"), 1u);
    ASSERT_EQ(iconRecords().count("0000000AHVNSelVertices"), 1u);
    // The header is 4 bytes of version, 64 of matrix, 4 of point count and 4 of vertex count, 76
    // in total. Two points of 48 bytes make the 96 of the other record.
    EXPECT_EQ(iconRecords()["0000000AHVNSelElemVData"].bytes.size(), 76u);
    EXPECT_EQ(iconRecords()["0000000AHVNSelVertices"].bytes.size(), 96u);

    std::unique_ptr<SelElem> loaded(loadSelElemVertices(sceneHandle_, icon_, 10, mesh, 1));
    ASSERT_NE(loaded, nullptr);
    auto *vertices = dynamic_cast<SelElemVertices *>(loaded.get());
    ASSERT_NE(vertices, nullptr);
    EXPECT_EQ(vertices->modellingTool(), 1);
    EXPECT_EQ(vertices->vertexCount(), 4);
    EXPECT_EQ(vertices->modelType(), SAA_MODEL_MESH);
    EXPECT_EQ(std::memcmp(vertices->restInverse(), element->restInverse(), sizeof(SaaMatrix)), 0);
    ASSERT_EQ(vertices->count(), 2);
    // A point is 4 + 4 + 32 + 4 + 4 = 48 bytes with no padding in between, which is what makes a
    // byte comparison of whole points meaningful.
    EXPECT_EQ(std::memcmp(vertices->points(), element->points(), 2 * sizeof(SelPoint)), 0);
    EXPECT_TRUE(iconRecords().empty());

    element->saveUserData(1);
    element->destroyUserData(1);
    EXPECT_TRUE(iconRecords().empty());
    // With no records on the icon there is nothing to restore, and the result is null.
    EXPECT_EQ(loadSelElemVertices(sceneHandle_, icon_, 1, mesh, 1), nullptr);
}

// Hand-made records of each version, in this machine's byte order or the
// other one: the model was at translation (10, 0, 0), two points.
struct RecordCase {
    int32_t version;
    bool oldHeader;  // the 60-byte header of versions 1 and 2
    bool swapped;
};

class VerticesRecordTable : public VerticesTest, public ::testing::WithParamInterface<RecordCase> {};

// Writes both records by hand, optionally reverses each number in place, and expects the loader to
// give the same element for all versions. What differs is the frame: version 1 has none, so its
// points come back with -1, the value that makes a move use the curve motion.
TEST_P(VerticesRecordTable, ReadsEveryVersionInEitherByteOrder) {
    const RecordCase &c = GetParam();
    const ElementHandle mesh = createMesh(kQuad);
    // The doubles show whether precision was lost on the way: 0.1 would change and 1e300 would
    // overflow if they passed through a float. The comparison below is exact.
    const SelPoint expected[2] = {{2, 0, {11.5, 0.1, -3.25, 1}, 0.75f, 5}, {0, 0, {10, 1e-9, 1e300, 0.5}, 0.0f, 0}};

    RecordBytes header;
    header.put(c.version);
    if (c.oldHeader) {
        // The old header holds three groups of four floats in place of the inverse matrix; the
        // last group carries the translation of 10. The loader has to build the matrix and invert
        // it, which gives the -10 expected in row 3, column 0.
        for (float v : {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 10.0f, 0.0f, 0.0f, 1.0f}) header.put(v);
    } else {
        SaaMatrix inverse;
        translation(inverse, -10, 0, 0);
        header.put(inverse);
    }
    header.put(int32_t{2});
    header.put(int32_t{4});
    RecordBytes points;
    for (const SelPoint &p : expected) {
        points.put(p.vertexIndex);
        points.put(int32_t{-555});
        points.put(p.point);
        points.put(p.ratio);
        if (c.version == 1) {
            points.put(int32_t{777});  // never read
        } else {
            points.put(p.frame);
        }
        // Version 2 entries are 56 bytes long, the same 48 followed by 8 that hold no value.
        if (c.version == 2) points.pad(8);
    }
    const size_t entry = c.version == 2 ? 56 : 48;
    if (c.swapped) {
        // The arguments are offset, size of a number and how many follow. The old header has 12
        // floats after the version, so its two counts start at 4 + 48 = 52; with a matrix of 16
        // floats they start at 4 + 64 = 68.
        header.reverse(0, 4);
        if (c.oldHeader) {
            header.reverse(4, 4, 12);
            header.reverse(52, 4, 2);
        } else {
            header.reverse(4, 4, 16);
            header.reverse(68, 4, 2);
        }
        for (size_t n = 0; n < 2; ++n) {
            // Two 4-byte fields, then the four doubles at 8, then ratio and frame at 40. The entry
            // size is the step between points, so version 2 skips its last 8 bytes.
            points.reverse(n * entry, 4, 2);
            points.reverse(n * entry + 8, 8, 4);
            points.reverse(n * entry + 40, 4, 2);
        }
    }
    // The flag stored beside the bytes tells the host that the record comes from the other byte
    // order.
    iconRecords()["00000007HVNSelElemVData"] = {header.bytes, c.swapped};
    iconRecords()["00000007HVNSelVertices"] = {points.bytes, c.swapped};

    std::unique_ptr<SelElem> loaded(loadSelElemVertices(sceneHandle_, icon_, 7, mesh, 0));
    ASSERT_NE(loaded, nullptr);
    auto *vertices = static_cast<SelElemVertices *>(loaded.get());
    EXPECT_EQ(vertices->vertexCount(), 4);
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col)
            EXPECT_NEAR(vertices->restInverse()[r][col],
                        (r == col ? 1.0f : 0.0f) + (r == 3 && col == 0 ? -10.0f : 0.0f), 1e-6);
    ASSERT_EQ(vertices->count(), 2);
    for (int n = 0; n < 2; ++n) {
        const SelPoint &p = vertices->points()[n];
        EXPECT_EQ(p.vertexIndex, expected[n].vertexIndex);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(p.point[k], expected[n].point[k]);
        EXPECT_EQ(p.ratio, expected[n].ratio);
        EXPECT_EQ(p.frame, c.version == 1 ? -1 : expected[n].frame);
    }
    EXPECT_TRUE(iconRecords().empty());
    EXPECT_TRUE(statusLog().empty());
}

// The generated names need to be unique within the suite: the version number and the suffix for
// swapped records tell the six rows apart.
INSTANTIATE_TEST_SUITE_P(Versions, VerticesRecordTable,
                         ::testing::Values(RecordCase{3, false, false}, RecordCase{3, false, true},
                                           RecordCase{2, true, false}, RecordCase{2, true, true},
                                           RecordCase{1, true, false}, RecordCase{1, true, true}),
                         [](const ::testing::TestParamInfo<RecordCase> &row) {
                             return "Version" + std::to_string(row.param.version) +
                                    (row.param.swapped ? "OtherByteOrder" : "");
                         });

// Each row has one thing wrong. With a count of 2 the points record must be 2 * 48 = 96 bytes in
// versions 1 and 3 and 2 * 56 = 112 in version 2, so the first two rows each carry the size of the
// other layout and the third is one byte short. A refusal still removes both records.
TEST_F(VerticesTest, RecordsOfUnexpectedSizeOrVersionAreRejectedAndRemoved) {
    const ElementHandle mesh = createMesh(kQuad);
    struct Bad {
        const char *name;
        int32_t version;
        size_t headerSize;
        size_t pointsSize;
    };
    // count 2 in every header.
    for (const Bad &bad :
         {Bad{"version 2 with 48-byte entries", 2, 60, 96}, Bad{"version 3 with 56-byte entries", 3, 76, 112},
          Bad{"version 1 with a short record", 1, 60, 95}, Bad{"unknown version", 4, 76, 96},
          Bad{"header of another size", 3, 72, 96}}) {
        saahost::Host::instance().clearStatusLog();
        RecordBytes header;
        header.put(bad.version);
        if (bad.headerSize == 60) {
            for (float v : {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}) header.put(v);
        } else if (bad.headerSize == 76) {
            SaaMatrix identity;
            setIdentity(identity);
            header.put(identity);
        } else {
            // Version, count and vertex count take 12 bytes, so the padding brings the header to
            // exactly the size the row asks for.
            header.pad(bad.headerSize - 12);
        }
        header.put(int32_t{2});
        header.put(int32_t{4});
        iconRecords()["00000003HVNSelElemVData"] = {header.bytes, false};
        iconRecords()["00000003HVNSelVertices"] = {std::vector<uint8_t>(bad.pointsSize, 0), false};
        EXPECT_EQ(loadSelElemVertices(sceneHandle_, icon_, 3, mesh, 0), nullptr) << bad.name;
        EXPECT_TRUE(logged(SAA_STATUSBAR_ERROR, "Halvane effect internal error (SelElemVertices line ")) << bad.name;
        EXPECT_TRUE(iconRecords().empty()) << bad.name;
    }
}

// A saved element whose records were damaged after a sound save: each
// damage is refused with the internal error and the records still go.
TEST_F(VerticesTest, DamagedRecordsAreRefused) {
    const ElementHandle mesh = createMesh(kQuad);
    const double nan = std::nan(""), inf = HUGE_VAL;
    struct Damage {
        const char *name;
        const char *tag;  // the record changed
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    // The type of the argument sets how many bytes are replaced: 8 for the double nan, 4 for a
    // float or an int32_t.
    auto bytesOf = [](auto value) {
        std::vector<uint8_t> bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        return bytes;
    };
    // The header holds count 2 and vertex count 4; points of 48 bytes.
    const std::vector<Damage> damages = {
        {"rest x not a number", "HVNSelVertices", 8, bytesOf(nan)},
        {"rest w infinite", "HVNSelVertices", 48 + 32, bytesOf(inf)},
        {"ratio below 0", "HVNSelVertices", 40, bytesOf(-0.25f)},
        {"ratio above 1", "HVNSelVertices", 48 + 40, bytesOf(1.5f)},
        {"ratio not a number", "HVNSelVertices", 40, bytesOf(std::nanf(""))},
        {"inverse not finite", "HVNSelElemVData", 4 + 4 * 5, bytesOf(std::numeric_limits<float>::infinity())},
        {"more points than vertices", "HVNSelElemVData", 72, bytesOf(int32_t{1})},
    };
    for (const Damage &damage : damages) {
        saahost::Host::instance().clearStatusLog();
        // A load removes the records, so each round has to build and save a sound element before
        // damaging it.
        auto element = build(mesh, 1, {3, 1});
        element->saveUserData(3);
        std::vector<uint8_t> &record = iconRecords()[std::string("00000003") + damage.tag].bytes;
        std::copy(damage.bytes.begin(), damage.bytes.end(), record.begin() + static_cast<std::ptrdiff_t>(damage.offset));
        EXPECT_EQ(loadSelElemVertices(sceneHandle_, icon_, 3, mesh, 0), nullptr) << damage.name;
        EXPECT_TRUE(logged(SAA_STATUSBAR_ERROR, "Halvane effect internal error (SelElemVertices line ")) << damage.name;
        EXPECT_TRUE(iconRecords().empty()) << damage.name;
    }
}

// A stored vertex count that is not the model's (a damaged record, or a model
// changed outside the saved scene) must not size any buffer: the element loads,
// warns at each move like any model whose vertices changed, and touches nothing.
TEST_F(VerticesTest, StoredVertexCountOtherThanTheModelsAllocatesNothing) {
    const ElementHandle mesh = createMesh(kQuad);
    auto element = build(mesh, 0, {0, 1});
    element->saveUserData(3);
    std::vector<uint8_t> &header = iconRecords()["00000003HVNSelElemVData"].bytes;
    const int32_t hostile = std::numeric_limits<int32_t>::max();  // 64 GiB of working copies
    // Offset 72 is the vertex count, the last field of the 76-byte header.
    std::memcpy(header.data() + 72, &hostile, 4);
    saahost::Host::instance().clearStatusLog();

    std::unique_ptr<SelElem> loaded(loadSelElemVertices(sceneHandle_, icon_, 3, mesh, 0));
    ASSERT_NE(loaded, nullptr);
    // Loading stays silent about the differing count; the warning comes from the move, which still
    // returns 0.
    EXPECT_TRUE(statusLog().empty());
    SaaMatrix identity;
    setIdentity(identity);
    EXPECT_EQ(loaded->move(identity, FrameMotions{nullptr, 0}, constantWeight(1.0f), 0, identity), 0);
    ASSERT_EQ(statusLog().size(), 1u);
    EXPECT_EQ(statusLog()[0].text,
              "icon cannot deform mesh anymore since vertices were added or removed after clamping.");
}

// Restored while the model had another vertex count, the element gets its
// buffers once the model has its clamp-time count again, and moves it then.
TEST_F(VerticesTest, RestoredWithAnotherVertexCountMovesOnceTheCountIsBack) {
    const ElementHandle mesh = createMesh(kQuad);
    // The temporary element is gone at the end of this statement, while its records stay on the
    // icon for the load below. They were saved with a vertex count of 4, before the mesh grows to
    // 5.
    build(mesh, 0, {0, 1})->saveUserData(3);
    for (Geometry geometry : {Geometry::Base, Geometry::Evaluated}) vertices(mesh, geometry).push_back({5, 5, 5, 1});
    std::unique_ptr<SelElem> loaded(loadSelElemVertices(sceneHandle_, icon_, 3, mesh, 0));
    ASSERT_NE(loaded, nullptr);

    SaaMatrix identity, lift;
    setIdentity(identity);
    translation(lift, 0, 5, 0);
    EXPECT_EQ(loaded->move(lift, FrameMotions{nullptr, 0}, constantWeight(1.0f), 0, identity), 0);
    EXPECT_TRUE(logged(SAA_STATUSBAR_WARNING, "icon cannot deform mesh anymore"));

    for (Geometry geometry : {Geometry::Base, Geometry::Evaluated}) vertices(mesh, geometry).pop_back();
    saahost::Host::instance().clearStatusLog();
    EXPECT_EQ(loaded->move(lift, FrameMotions{nullptr, 0}, constantWeight(1.0f), 0, identity), 0);
    EXPECT_TRUE(statusLog().empty());
    const std::vector<Point4> &moved = vertices(mesh, Geometry::Evaluated);
    for (int i = 0; i < 4; ++i)
        expectPoint(moved[i], kQuad[i].x, kQuad[i].y + (i < 2 ? 5 : 0), kQuad[i].z, kQuad[i].w,
                    "vertex " + std::to_string(i));
}

// A restored Bezier spline whose vertex count comes back prepares its buffers
// at that move; when a step of the preparation fails, the next move tries it
// again, so that the handles move with their vertices from then on.
struct PreparationFault {
    const char *name;
    const char *function;
    int call;  // counted from the move that finds the count back
};
class BezierPreparationRetry : public VerticesTest, public ::testing::WithParamInterface<PreparationFault> {};

// Saves a curve of three vertices, restores it while the model has four, then puts the third count
// back so that the next move has to prepare the buffers. One step of that preparation is made to
// fail, and the move after it must succeed in full.
TEST_P(BezierPreparationRetry, AFailedPreparationIsTriedAgain) {
    saahost::geom::SplineCurve spline;
    spline.type = saahost::geom::SplineType::Bezier;
    spline.vertices = {{0, 0, 0, 1}, {1, 0.5, 0, 1}, {2, 0, 0, 1}};
    spline.handles = {{-0.3, 0.1, 0, 0.5}, {0.3, -0.1, 0.2, 2}, {0.7, 0.6, 0, 1},
                      {1.3, 0.4, 0, 1},    {1.7, 0.2, 0.1, 3},  {2.3, -0.2, 0, 0.25}};
    saahost::Model &created = scene_->createModel("bezier", spline);
    const ElementHandle curve = scene_->handleOf(created.id());
    {
        SaaStatus status = 6;
        SelElemVertices gatheredElement(sceneHandle_, icon_, curve, 0, 2,
                                        gathered(spline.vertices, {0, 2}, {}, 0.0), status);
        ASSERT_EQ(status, 0);
        gatheredElement.saveUserData(1);
    }
    auto &base = std::get<saahost::geom::SplineCurve>(created.base);
    base.vertices.push_back({3, 0, 0, 1});
    // The added vertex brings its two handles, because the host's curve must keep two per vertex:
    // four vertices and eight handles here, and six handles again after the resize below.
    base.handles.insert(base.handles.end(), {{2.7, 0, 0, 1}, {3.3, 0, 0, 1}});
    created.evaluated = created.base;
    std::unique_ptr<SelElem> loaded(loadSelElemVertices(sceneHandle_, icon_, 1, curve, 0));
    ASSERT_NE(loaded, nullptr);
    base.vertices.pop_back();
    base.handles.resize(6);
    created.evaluated = created.base;

    SaaMatrix identity, lift;
    setIdentity(identity);
    translation(lift, 0, 5, 0);
    const DampingSpl damping = constantWeight(1.0f);
    faults().failCall(GetParam().function, GetParam().call, statusInternalError);
    EXPECT_NE(loaded->move(lift, FrameMotions{nullptr, 0}, damping, 0, identity), 0);
    saahost::Host::instance().clearStatusLog();
    // Puts back the vertices and handles of the base, so the offsets measured at the end do not
    // depend on anything the failed pass may have written.
    created.evaluated = created.base;
    ASSERT_EQ(loaded->move(lift, FrameMotions{nullptr, 0}, damping, 0, identity), 0);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty log.
    EXPECT_TRUE(statusLog().empty()) << statusLog().front().text;

    const auto &moved = std::get<saahost::geom::SplineCurve>(created.evaluated);
    for (int i : {0, 2}) {
        EXPECT_NEAR(moved.vertices[i].y, spline.vertices[i].y + 5, 1e-5) << "vertex " << i;
        for (int h : {2 * i, 2 * i + 1})
            EXPECT_NEAR(moved.handles[h].y - moved.vertices[i].y, spline.handles[h].y - spline.vertices[i].y, 1e-12)
                << "handle " << h;
    }
}

// The type of the model is asked more than once in this move. A failure of the first call skips
// the pass with status 0, as the test of SDK failures shows, so the fault is set on the second
// call, whose failure must reach the caller.
INSTANTIATE_TEST_SUITE_P(Steps, BezierPreparationRetry,
                         ::testing::Values(PreparationFault{"ModelType", "SAA_modelGetType", 2},
                                           PreparationFault{"SplineType", "SAA_splineGetType", 1}),
                         [](const ::testing::TestParamInfo<PreparationFault> &row) {
                             return std::string(row.param.name);
                         });

// A damping type outside the defined set (a dialog applied with no curve on)
// reports at every pass, once per point it cannot weigh, and weighs it 0.
TEST_F(VerticesTest, AnUndefinedDampingTypeIsReportedAtEveryPass) {
    const ElementHandle mesh = createMesh(kQuad);
    auto element = build(mesh, 0, {0, 1, 3});
    DampingSpl damping;
    damping.setOptions(1.0f, 0.0f, dampingNone, 0, 0);
    SaaMatrix identity, lift;
    setIdentity(identity);
    translation(lift, 0, 5, 0);
    // Several passes with the same settings matter because weights are kept between moves: a
    // weight that could not be computed must not be kept as a valid 0, or the second pass would
    // say nothing. Three points give three messages in each pass.
    for (int pass = 1; pass <= 3; ++pass) {
        saahost::Host::instance().clearStatusLog();
        EXPECT_EQ(element->move(lift, FrameMotions{nullptr, 0}, damping, 0, identity), 0);
        ASSERT_EQ(statusLog().size(), 3u) << "pass " << pass;
        // rfind with position 0 tests that the text begins with this prefix; the line number that
        // follows is left open.
        for (const auto &entry : statusLog())
            EXPECT_EQ(entry.text.rfind("Halvane effect internal error (DampingSpl line ", 0), 0u) << entry.text;
        expectPoint(vertices(mesh, Geometry::Evaluated)[1], 1, 0, 0, 1, "pass " + std::to_string(pass));
    }
}

// More points than one points record can hold cannot be kept.
TEST_F(VerticesTest, MorePointsThanARecordHoldsAreRefused) {
    const ElementHandle mesh = createMesh(kQuad);
    // 2147483647 / 48 is 44739242, so this is 44739243 points, or 2147483664 bytes, 17 more than
    // an int32_t can express.
    constexpr int32_t kTooMany = std::numeric_limits<int32_t>::max() / 48 + 1;
    SaaStatus status = 6;
    // The element frees the array, unread, when it refuses.
    SelElemVertices element(sceneHandle_, icon_, mesh, 0, kTooMany, new SelPoint[1], status);
    EXPECT_EQ(status, statusAllocationFailure);
    EXPECT_TRUE(logged(SAA_STATUSBAR_ERROR, "Cannot allocate memory for icon (data selVertices)."));
}

// A record whose removal at the end of a save failed is still on the icon:
// it is removed at the end of the next save, even when that save could not
// write it again, rather than carried into every later save.
TEST_F(VerticesTest, ARecordThatCouldNotBeRemovedIsRemovedAtTheNextSaveEnd) {
    const ElementHandle mesh = createMesh(kQuad);
    auto element = build(mesh, 0, {0, 1});
    element->saveUserData(3);
    // The first record destroyed at the end of a save is the header, so this fault leaves the
    // header behind while the points go.
    faults().failCall("SAA_elementDestroyUserData", 1, statusInternalError);
    element->destroyUserData(3);
    ASSERT_EQ(iconRecords().size(), 1u);
    ASSERT_EQ(iconRecords().count("00000003HVNSelElemVData"), 1u);

    // The header cannot be written this time, so what is on the icon is still the one from the
    // first save. The removal below must not depend on this save having succeeded.
    faults().failCall("SAA_elementSetUserData", 1, statusAllocationFailure);
    element->saveUserData(3);
    saahost::Host::instance().clearStatusLog();
    element->destroyUserData(3);
    EXPECT_TRUE(iconRecords().empty());
    EXPECT_TRUE(statusLog().empty()) << statusLog().front().text;
}

// A restore removes both records even when the size of the points record
// cannot be asked before its removal.
TEST_F(VerticesTest, ARestoreRemovesThePointsWhoseSizeCannotBeAsked) {
    const ElementHandle mesh = createMesh(kQuad);
    build(mesh, 0, {0, 1})->saveUserData(3);
    // The header twice, the points when read, then the points before their removal.
    faults().failCall("SAA_elementGetUserDataSize", 4, statusInternalError);
    std::unique_ptr<SelElem> loaded(loadSelElemVertices(sceneHandle_, icon_, 3, mesh, 0));
    EXPECT_NE(loaded, nullptr);
    EXPECT_TRUE(iconRecords().empty());
}

TEST_F(VerticesTest, FailedHeaderSaveStoresNoPoints) {
    const ElementHandle mesh = createMesh(kQuad);
    auto element = build(mesh, 0, {0});
    // The header is the first record written and the fault hits that write alone. A write of the
    // points would have succeeded, so finding no record shows that it was not tried.
    faults().failCall("SAA_elementSetUserData", 1, statusAllocationFailure);
    element->saveUserData(0);
    EXPECT_TRUE(iconRecords().empty());
    EXPECT_TRUE(logged(SAA_STATUSBAR_ERROR, "SOFTIMAGE|SDK function SAA_elementSetUserData returned error 70"));
}

}  // namespace
}  // namespace plovenstrand::testing
