// The curve volume inside the loaded plug-in: a re-clamp whose surface update
// fails, and degenerate curves, never let an element read freed frames or
// write a vertex that is not finite.
#include "../scenarios/scenarioFixture.h"

#include <cmath>

namespace plovenstrand::scenarios {
namespace {

class SlinkyEffect : public Scenario {
protected:
    const std::vector<Point4> blob_{{1, 1, 0, 1}, {3, -1, 0.5, 1}, {1, 4, 0, 1}, {0.5, 0.5, 0.5, 1}};

    ::testing::AssertionResult finiteVertices(ElementId model) {
        const auto *vertices = saahost::vertexArray(scene_->model(model).evaluated);
        if (vertices == nullptr) return ::testing::AssertionFailure() << "no vertices";
        for (size_t i = 0; i < vertices->size(); ++i) {
            const Point4 &v = (*vertices)[i];
            if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z) || !std::isfinite(v.w))
                return ::testing::AssertionFailure() << "vertex " << i << " is not finite";
        }
        return ::testing::AssertionSuccess();
    }
};

// Clamped at 2, the curve moved at 3, unclamped at 4 and clamped again at 5
// where the surface update fails: the re-clamp keeps the frame count, so the
// motions the effect holds from before stay readable (they were freed and
// then read by the elements), and from 6 on the vertices follow the curve
// again.
class FailedSurfaceAtReclamp : public SlinkyEffect, public ::testing::WithParamInterface<const char *> {};

TEST_P(FailedSurfaceAtReclamp, ElementsNeverReadFreedFrames) {
    const char *function = GetParam();
    const ElementId curve = spine();
    const ElementId model = mesh("blob", blob_);
    const CustomContext context = create(curve, fullWeight());
    for (auto [frame, value] : {std::pair{1, 0.0f}, {2, 1.0f}, {4, 0.0f}, {5, 1.0f}}) keyClamp(context, frame, value);
    keyTranslation(curve, 2, {0, 0, 0});
    keyTranslation(curve, 3, {1, 0, 0});
    keyTranslation(curve, 5, {1, 0, 0});
    keyTranslation(curve, 6, {1, 0, 1});
    for (int frame = 1; frame <= 4; ++frame) scene_->setCurrentFrame(frame);
    ASSERT_EQ(errorsShown(), 0);

    saahost::Host::instance().faults().failCall(function, 1, 13);
    scene_->setCurrentFrame(5);
    const std::string message = std::string("SOFTIMAGE|SDK function ") + function + " returned error 13 (slinkySurface line";
    int reported = 0;
    for (const auto &entry : saahost::Host::instance().statusLog())
        reported += entry.text.rfind(message, 0) == 0 ? 1 : 0;
    EXPECT_EQ(reported, 1);
    EXPECT_TRUE(finiteVertices(model));

    // Clamped at 5 with the curve at (1, 0, 0); lifted by 1 along Z at 6.
    scene_->setCurrentFrame(6);
    std::vector<Vec3> lifted;
    for (const Point4 &p : blob_) lifted.push_back({p.x, p.y, p.z + 1});
    lifted[2].z = 0;  // (1, 4, 0) lies outside the volume
    expectWorld(model, lifted, 1e-5, "frame 6");
}

INSTANTIATE_TEST_SUITE_P(SurfaceCalls, FailedSurfaceAtReclamp,
                         ::testing::Values("SAA_nurbsSurfaceGetStep", "SAA_nurbsSurfaceEditExtended",
                                           "SAA_nurbsSurfaceSetKnots"),
                         [](const ::testing::TestParamInfo<const char *> &row) {
                             return std::string(row.param).substr(4);
                         });

// Degenerate reference curves through the whole effect: the vertices written
// back are finite at every frame, whether the effect deforms or refuses.
struct DegenerateCurve {
    const char *name;
    std::vector<Point4> vertices;
    Vec3 scaling;
};

class DegenerateReference : public SlinkyEffect, public ::testing::WithParamInterface<DegenerateCurve> {};

TEST_P(DegenerateReference, VerticesStayFinite) {
    const DegenerateCurve &c = GetParam();
    saahost::geom::SplineCurve line;
    line.type = saahost::geom::SplineType::Linear;
    line.step = 4;
    line.vertices = c.vertices;
    saahost::Model &curveModel = scene_->createModel("curve", line);
    curveModel.local.scaling = c.scaling;
    const ElementId curve = curveModel.id();
    // Vertices on and around the curve's own vertices.
    std::vector<Point4> around;
    for (const Point4 &v : c.vertices) {
        around.push_back({v.x * c.scaling.x, v.y * c.scaling.y, v.z * c.scaling.z, 1});
        around.push_back({v.x * c.scaling.x + 0.5, v.y * c.scaling.y, v.z * c.scaling.z - 0.5, 1});
    }
    const ElementId model = mesh("blob", around);
    const CustomContext context = create(curve, fullWeight({number("selVolumeSize", 3)}));
    keyClamp(context, 1, 0);
    keyClamp(context, 2, 1);
    scene_->animate(curve, saahost::Channel::RotationZ).setKey(2, 0);
    scene_->animate(curve, saahost::Channel::RotationZ).setKey(4, 30);
    keyTranslation(curve, 2, {0, 0, 0});
    keyTranslation(curve, 4, {1, -2, 0.5});
    for (int frame = 1; frame <= 4; ++frame) {
        scene_->setCurrentFrame(frame);
        ASSERT_TRUE(finiteVertices(model)) << "frame " << frame;
    }
}

// A direction in which exactly opposite unit tangents measure exactly -a.
const Point4 kTurn{-0.95787637209290066, -0.82937329663614257, 0.77992735347643194, 1};

const DegenerateCurve kDegenerateCurves[] = {
    {"exactReversalOffAxis", {{0, 0, 0, 1}, kTurn, {0, 0, 0, 1}}, {1, 1, 1}},
    {"flattenedOntoALine", {{0, 0, 0, 1}, {1, 2, 0.5, 1}, {-1, 4, 1, 1}, {2, 5, -1, 1}}, {0, 1, 0}},
    {"flattenedOntoAPlane", {{0, 0, 0, 1}, {1, 2, 0.5, 1}, {-1, 4, 1, 1}, {2, 5, -1, 1}}, {1, 1, 0}},
    {"flattenedToAPoint", {{0, 0, 0, 1}, {1, 2, 0.5, 1}, {-1, 4, 1, 1}}, {0, 0, 0}},
    {"coincidentVertices", {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {2, 2, 2, 1}}, {1, 1, 1}},
};

INSTANTIATE_TEST_SUITE_P(Curves, DegenerateReference, ::testing::ValuesIn(kDegenerateCurves),
                         [](const ::testing::TestParamInfo<DegenerateCurve> &row) { return std::string(row.param.name); });

}  // namespace
}  // namespace plovenstrand::scenarios
