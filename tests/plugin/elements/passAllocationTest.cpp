// A move pass allocates nothing: this program replaces the global operator
// new and delete with counting ones (countingAllocator.cpp), and counts what
// a pass of gathered vertices asks for, in the plug-in and in the host's SDK
// calls it makes.
#include "elements/SelElemVertices.h"

#include "elementsFixture.h"
#include "frame/workerThreads.h"

#include "countingAllocator.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <new>

namespace plovenstrand::testing {
namespace {

using saahost::geom::Point4;

struct PassCase {
    const char *name;
    bool bezierSpline;  // a Bezier spline (handles moved too) rather than a mesh
    SaaBoolean modellingTool;
    SaaBoolean additive;
    int32_t count = 64;  // vertices, each gathered
    int threads = 1;     // HVN_PLOVENSTRAND_THREADS
};

class PassAllocation : public ElementsTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(PassAllocation, AMovePassAllocatesNothing) {
    const PassCase &c = GetParam();
    const int32_t kCount = c.count;
    setenv("HVN_PLOVENSTRAND_THREADS", std::to_string(c.threads).c_str(), 1);
    std::vector<Point4> positions;
    for (int32_t i = 0; i < kCount; ++i) positions.push_back({0.1 * i, 0.05 * i, 0, 1});
    ElementHandle model;
    if (c.bezierSpline) {
        saahost::geom::SplineCurve spline;
        spline.type = saahost::geom::SplineType::Bezier;
        spline.vertices = positions;
        for (const Point4 &p : positions)
            spline.handles.insert(spline.handles.end(), {{p.x - 0.01, p.y, 0, 1}, {p.x + 0.01, p.y, 0, 1}});
        model = scene_->handleOf(scene_->createModel("spline", spline).id());
    } else {
        saahost::Mesh mesh;
        mesh.vertices = positions;
        for (int32_t i = 0; i + 2 < kCount; ++i) {
            mesh.polygonSizes.push_back(3);
            mesh.polygonVertices.insert(mesh.polygonVertices.end(), {i, i + 1, i + 2});
        }
        model = scene_->handleOf(scene_->createModel("mesh", mesh).id());
    }
    auto *points = new SelPoint[kCount];
    for (int32_t i = 0; i < kCount; ++i)
        points[i] = SelPoint{i, 0, {positions[i].x, positions[i].y, 0, 1}, static_cast<float>(i) / kCount, i % 3};
    SaaStatus status = 6;
    SelElemVertices element(sceneHandle_, icon_, model, c.modellingTool, kCount, points, status);
    ASSERT_EQ(status, 0);

    SaaMatrix identity, frames[3];
    setIdentity(identity);
    for (int k = 0; k < 3; ++k) translation(frames[k], 0, 0.1 * k, 0.2);
    DampingSpl damping;
    damping.setOptions(0.8f, 0.1f, dampingBezier2, 0, 0);
    // The first pass after gathering evaluates the damping.
    ASSERT_EQ(element.move(identity, FrameMotions{frames, 3}, damping, c.additive, identity), 0);

    // The count sees what the plug-in allocates.
    using testsupport::allocations::count;
    long before = count();
    delete[] new (std::nothrow) SelPoint[2];
    ASSERT_EQ(count() - before, 1);

    before = count();
    EXPECT_EQ(element.move(identity, FrameMotions{frames, 3}, damping, c.additive, identity), 0);
    EXPECT_EQ(count() - before, 0) << "a pass with the same damping";
    damping.setOptions(0.5f, 0.3f, dampingLinear, 1, 0);
    before = count();
    EXPECT_EQ(element.move(identity, FrameMotions{frames, 3}, damping, c.additive, identity), 0);
    EXPECT_EQ(count() - before, 0) << "a pass with a new damping";
    // Many points take their damping from a table of the curve's outcomes.
    damping.setOptions(0.5f, 0.2f, dampingBezier4, 0, 1);
    before = count();
    EXPECT_EQ(element.move(identity, FrameMotions{frames, 3}, damping, c.additive, identity), 0);
    EXPECT_EQ(count() - before, 0) << "a pass with a new damping curve";
    EXPECT_TRUE(statusLog().empty());
    unsetenv("HVN_PLOVENSTRAND_THREADS");
}

INSTANTIATE_TEST_SUITE_P(Cases, PassAllocation,
                         ::testing::Values(PassCase{"Mesh", false, 0, 0}, PassCase{"MeshModellingAdditive", false, 1, 1},
                                           PassCase{"BezierSpline", true, 0, 0},
                                           PassCase{"BezierSplineModelling", true, 1, 0},
                                           PassCase{"MeshOfManyPoints", false, 0, 0, kDampingTableFrom},
                                           // Enough points for two threads to share the pass.
                                           PassCase{"MeshOnTwoThreads", false, 0, 0, 2 * kWorkerChunk, 2},
                                           PassCase{"BezierSplineOnThreeThreads", true, 1, 1, 3 * kWorkerChunk, 3}),
                         [](const ::testing::TestParamInfo<PassCase> &row) { return std::string(row.param.name); });

// Nothing the plug-in does at a save, its end or a restore throws when memory
// runs out: what it cannot have it reports, and no exception reaches the host
// through the C boundary. The host's own SDK calls answer a status then.
TEST_F(ElementsTest, RecordsOnTheIconThrowNothingWhenMemoryRunsOut) {
    saahost::Mesh mesh;
    mesh.vertices = {{0, 0, 0, 1}, {1, 0, 0, 1}, {1, 1, 0, 1}};
    mesh.polygonSizes = {3};
    mesh.polygonVertices = {0, 1, 2};
    const ElementHandle model = scene_->handleOf(scene_->createModel("mesh", mesh).id());
    SaaStatus status = 6;
    SelElemVertices element(sceneHandle_, icon_, model, 0, 1, new SelPoint[1]{{1, 0, {1, 0, 0, 1}, 0.5f, 0}},
                            status);
    ASSERT_EQ(status, 0);
    struct Step {
        const char *name;
        std::function<void()> run;
    };
    // The steps are made before memory runs out: making them allocates.
    const Step steps[] = {
        {"save", [&] { element.saveUserData(10); }},
        {"end of the save", [&] { element.destroyUserData(10); }},
        {"restore", [&] { delete loadSelElemVertices(sceneHandle_, icon_, 10, model, 0); }},
    };
    for (const Step &step : steps) {
        testsupport::allocations::failAll(true);
        bool threw = false;
        try {
            step.run();
        } catch (...) {
            threw = true;
        }
        testsupport::allocations::failAll(false);
        EXPECT_FALSE(threw) << step.name;
    }
}

}  // namespace
}  // namespace plovenstrand::testing
