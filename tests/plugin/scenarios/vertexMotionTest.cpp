// The effect's main job, end to end: a mesh near a straight reference curve,
// the effect clamped at frame 2 through its Clamp curve, the curve moved at
// frame 3, and every vertex checked against a position worked out by hand.
//
// The curve (scenarioFixture.h) has five frames, at x = 0 ... 4 on the X axis,
// each with tangent +X, normal -Y and binormal +Z; the default volume
// diameter 5 gives a radius of 2.5 around each frame's origin.
#include "scenarioFixture.h"

namespace plovenstrand::scenarios {
namespace {

enum class Motion {
    Translation,  // the curve moves by (1, 2, 3)
    Turn,         // the curve, placed at (1, 2, 0), turns by 90 degrees about Z
    Bend,         // the tip vertex moves from (4, 0, 0) to (3, 1, 0)
    ModelMove     // the curve stays; the mesh moves by (0, 0, 5)
};

struct MotionCase {
    const char *name;
    std::vector<CustomValue> values;
    Motion motion;
    double scaling;        // the mesh's placement: uniform scaling, then translation
    Vec3 translation;
    std::vector<Point4> vertices;  // in the mesh's own space
    int inside;                    // how many of them the volume takes in
    std::vector<Vec3> moved;       // world positions at frame 3
    double iconScalingX = 1.0;     // the icon's own X scaling from the start
    const char *frameCount = "";   // HVN_PLOVENSTRAND_NB_FRAMES, when not empty
};

const MotionCase kCases[] = {
    // Weight 1 everywhere: the gathered vertices move by exactly (1, 2, 3),
    // through a mesh scaled by 2 and moved by (1, 0, 0). World positions at
    // clamp: (1, 1, 0), (2, -1, 1), (3, 0, 0), (1, 4, 0) 4 away from the
    // curve, (-2.6, 0, 0) 2.6 beyond the first frame.
    {"TranslationCarriesFullWeightVertices", fullWeight(), Motion::Translation, 2.0, {1, 0, 0},
     {{0, 0.5, 0, 1}, {0.5, -0.5, 0.5, 1}, {1, 0, 0, 1}, {0, 2, 0, 1}, {-1.8, 0, 0, 1}},
     3,
     {{2, 3, 3}, {3, 1, 4}, {4, 2, 3}, {1, 4, 0}, {-2.6, 0, 0}}},
    // Default damping (type 3, no start damping): points on the curve (ratio
    // 0) weigh 1; (2, 1.25, 0) lies 1.25 / 2.5 = 0.5 out, where the type-3
    // curve gives 0.5; (2, 0, 3) is 3 away, outside.
    {"DefaultDampingMovesPointsOnTheCurveFully", {}, Motion::Translation, 1.0, {},
     {{0, 0, 0, 1}, {4, 0, 0, 1}, {2, 1.25, 0, 1}, {2, 0, 3, 1}},
     3,
     {{1, 2, 3}, {5, 2, 3}, {2.5, 2.25, 1.5}, {2, 0, 3}}},
    // A quarter turn about the first frame's origin (1, 2, 0): offsets from
    // it go (x, y, z) -> (-y, x, z). (2, 3, 0) is offset (1, 1, 0) -> (-1, 1, 0);
    // (4, 2, 1): (3, 0, 1) -> (0, 3, 1); (3, 1.5, -1): (2, -0.5, -1) ->
    // (0.5, 2, -1); (1, 6, 0) is 4 from the nearest frame, outside.
    {"QuarterTurnAboutTheFirstFrame", fullWeight(), Motion::Turn, 1.0, {},
     {{2, 3, 0, 1}, {4, 2, 1, 1}, {3, 1.5, -1, 1}, {1, 6, 0, 1}},
     3,
     {{0, 3, 0}, {1, 5, 1}, {1.5, 4, -1}, {1, 6, 0}}},
    // The same turn with the frame option off: points follow only their
    // frame's origin. Frame 1 goes from (2, 2, 0) to (1, 3, 0), frame 3 from
    // (4, 2, 0) to (1, 5, 0); frame 0 stays.
    {"WithoutFrameDeformationPointsFollowTheOrigins", fullWeight({off("argDeformOption")}), Motion::Turn, 1.0, {},
     {{2, 3, 0, 1}, {4, 2, 1, 1}, {1, 2, 0.5, 1}},
     3,
     {{1, 4, 0}, {1, 5, 1}, {1, 2, 0.5}}},
    // Damping type 2, Start Damping 40: (2, 1.75, 0) has ratio 1.75 / 2.5 =
    // 0.7 and weight (1 - 0.7) / (1 - 0.4) = 0.5, so it moves by (0.5, 1, 1.5);
    // (1, 0, 0.5) has ratio 0.2, within the start damping: weight 1; (3, 0,
    // -2.5) lies on the border, ratio 1, weight 0; (0, -3, 0) is outside.
    {"StartDampingHalvesTheMove", {on("dampingSpl1"), number("StDamp", 40)}, Motion::Translation, 1.0, {},
     {{2, 1.75, 0, 1}, {1, 0, 0.5, 1}, {3, 0, -2.5, 1}, {0, -3, 0, 1}},
     3,
     {{2.5, 2.75, 1.5}, {2, 2, 3.5}, {3, 0, -2.5}, {0, -3, 0}}},
    // The same with Power 50: weights 0.25 and 0.5.
    {"PowerFiftyHalvesItAgain", {on("dampingSpl1"), number("StDamp", 40), number("Power", 50)}, Motion::Translation,
     1.0, {},
     {{2, 1.75, 0, 1}, {1, 0, 0.5, 1}, {3, 0, -2.5, 1}, {0, -3, 0, 1}},
     3,
     {{2.25, 2.25, 0.75}, {1.5, 1, 2}, {3, 0, -2.5}, {0, -3, 0}}},
    // Bending: the last span turns to +Y, so frames 3 and 4 turn a quarter
    // about Z (normal +X, tangent +Y) and frame 4 moves to (3, 1, 0); frames 0
    // to 2 stay. (4.5, 0.5, 0) is offset (0.5, 0.5, 0) from frame 4, turned to
    // (-0.5, 0.5, 0) from (3, 1, 0); (4, 0, 1) is offset (0, 0, 1) -> (3, 1, 1);
    // (3, -0.5, 0) belongs to frame 3: (0, -0.5, 0) -> (0.5, 0, 0) from
    // (3, 0, 0); (1, 0.5, 0.5) belongs to frame 1, which did not move.
    {"BendCarriesTheTipWithItsFrame", fullWeight(), Motion::Bend, 1.0, {},
     {{4.5, 0.5, 0, 1}, {4, 0, 1, 1}, {3, -0.5, 0, 1}, {1, 0.5, 0.5, 1}},
     4,
     {{2.5, 1.5, 0}, {3, 1, 1}, {3.5, 0, 0}, {1, 0.5, 0.5}}},
    // The icon's X scaling 2 doubles the frames' normal (-Y) rows: 3.75 along
    // Y is 1.875 in frame units, inside with ratio 0.75 (weight 1 here);
    // 3.75 along the binormal (Z) stays outside.
    {"IconScalingWidensTheVolumeAlongTheNormal", fullWeight(), Motion::Translation, 1.0, {},
     {{2, 3.75, 0, 1}, {2, 0, 3.75, 1}, {1, 0, 0, 1}},
     2,
     {{3, 5.75, 3}, {2, 0, 3.75}, {2, 2, 3}},
     2.0},
    // The curve stays and the mesh moves by (0, 0, 5): gathered vertices are
    // held toward their rest points by their weight, the others go with the
    // mesh. (1, 0, 0.5), ratio 0.2, weight 1: held; (2, 1.75, 0), weight 0.5:
    // halfway from (2, 1.75, 5) back to (2, 1.75, 0); (1, 4, 0) is outside.
    {"GatheredVerticesStayWithTheCurveWhenTheModelMoves", {on("dampingSpl1"), number("StDamp", 40)},
     Motion::ModelMove, 1.0, {},
     {{1, 0, 0.5, 1}, {2, 1.75, 0, 1}, {1, 4, 0, 1}},
     2,
     {{1, 0, 0.5}, {2, 1.75, 2.5}, {1, 4, 5}}},
    // 401 frames, 0.01 apart: the points of the bent span follow frames along
    // it. The frame at x = 3.5 goes to (3, 0.5, 0), turned a quarter about Z
    // like the tip's: (3.5, 0.3, 0), offset (0, 0.3, 0), goes to (2.7, 0.5, 0);
    // (3.8, -0.2, 0.4), offset (0, -0.2, 0.4) from x = 3.8, to (3.2, 0.8, 0.4).
    {"ManyFramesFollowTheBendClosely", fullWeight(), Motion::Bend, 1.0, {},
     {{3.5, 0.3, 0, 1}, {3.8, -0.2, 0.4, 1}, {4.5, 0.5, 0, 1}, {1, 0.5, 0.5, 1}},
     4,
     {{2.7, 0.5, 0}, {3.2, 0.8, 0.4}, {2.5, 1.5, 0}, {1, 0.5, 0.5}},
     1.0,
     "400"},
};

class VertexMotion : public Scenario, public ::testing::WithParamInterface<MotionCase> {
protected:
    // Keys the curve (or the mesh) at rest at frame 2 and moved at frame 3.
    void keyMotion(ElementId curve, ElementId model, Motion motion) {
        switch (motion) {
        case Motion::Translation:
            keyTranslation(curve, 2, {0, 0, 0});
            keyTranslation(curve, 3, {1, 2, 3});
            break;
        case Motion::Turn:
            scene_->model(curve).local.translation = {1, 2, 0};
            scene_->animate(curve, saahost::Channel::RotationZ).setKey(2, 0);
            scene_->animate(curve, saahost::Channel::RotationZ).setKey(3, 90);
            break;
        case Motion::Bend:
            scene_->animateVertex(curve, 4, 0).setKey(2, 4);
            scene_->animateVertex(curve, 4, 0).setKey(3, 3);
            scene_->animateVertex(curve, 4, 1).setKey(2, 0);
            scene_->animateVertex(curve, 4, 1).setKey(3, 1);
            break;
        case Motion::ModelMove:
            keyTranslation(model, 2, {0, 0, 0});
            keyTranslation(model, 3, {0, 0, 5});
            break;
        }
    }
};

TEST_P(VertexMotion, GatheredVerticesFollowTheCurve) {
    const MotionCase &c = GetParam();
    const ElementId curve = spine();
    const ElementId model = mesh("blob", c.vertices, c.scaling, c.translation);
    std::vector<Vec3> rest;
    for (const Point4 &v : c.vertices)
        rest.push_back(Vec3{v.x * c.scaling + c.translation.x, v.y * c.scaling + c.translation.y,
                            v.z * c.scaling + c.translation.z});
    if (c.frameCount[0] != '\0') setenv("HVN_PLOVENSTRAND_NB_FRAMES", c.frameCount, 1);
    const CustomContext context = create(curve, c.values);
    scene_->model(effect(context).icon).local.scaling.x = c.iconScalingX;
    keyClamp(context, 1, 0);
    keyClamp(context, 2, 1);
    keyMotion(curve, model, c.motion);
    const double tolerance = 1e-5;

    scene_->setCurrentFrame(1);
    EXPECT_EQ(effect(context).results[0].size(), 1u);
    expectWorld(model, rest, 0.0, "frame 1, unclamped");

    scene_->setCurrentFrame(2);
    EXPECT_EQ(shown(kInfo, std::to_string(c.inside) + " vertice(s) from 1 model(s) clamped."), 1);
    EXPECT_EQ(shown(kInfo, "plovenstrand clamped."), 1);
    expectWorld(model, rest, tolerance, "frame 2, clamped, the curve at rest");

    scene_->setCurrentFrame(3);
    expectWorld(model, c.moved, tolerance, "frame 3, the curve moved");

    // Back at the rest pose the vertices are where they were: each move
    // starts again from the rest points, nothing accumulates.
    scene_->setCurrentFrame(2);
    expectWorld(model, rest, tolerance, "frame 2 again");
    scene_->setCurrentFrame(3);
    expectWorld(model, c.moved, tolerance, "frame 3 again");
    EXPECT_EQ(errorsShown(), 0);
    EXPECT_EQ(effect(context).lastUpdateStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(Scenes, VertexMotion, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MotionCase> &row) { return std::string(row.param.name); });

}  // namespace
}  // namespace plovenstrand::scenarios
