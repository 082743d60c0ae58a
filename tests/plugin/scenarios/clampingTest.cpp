// Clamping scenarios through the host and the loaded plug-in: unclamping and
// lock clamping, additive deformation under a reparented curve, the modelling
// tool, tagged and cluster vertices, and what the gathering reports.
//
// Unless a test says otherwise: the straight curve of scenarioFixture.h,
// weight 1 inside the volume, the effect clamped at frame 2 and the curve
// moved by (1, 2, 3) at frame 3.
#include "scenarioFixture.h"

namespace plovenstrand::scenarios {
namespace {

const std::string kNothingInside =
    "No vertices clamped. Make sure the dialog box \"Affected Elements\" options are properly set.";

class Clamping : public Scenario {
protected:
    // The effect on the curve, clamped at frame 2, the curve moved at frame 3.
    CustomContext clampedAtTwo(ElementId curve, const std::vector<CustomValue> &values) {
        const CustomContext context = create(curve, values);
        keyClamp(context, 1, 0);
        keyClamp(context, 2, 1);
        keyTranslation(curve, 2, {0, 0, 0});
        keyTranslation(curve, 3, {1, 2, 3});
        return context;
    }
};

// --- Unclamping and lock clamping ---

class Unclamping : public Clamping, public ::testing::WithParamInterface<bool> {};

TEST_P(Unclamping, ZeroOnTheClampCurveReleasesTheVerticesUnlessLocked) {
    const bool locked = GetParam();
    const ElementId curve = spine();
    const ElementId model = mesh("blob", {{1, 1, 0, 1}, {3, -1, 0.5, 1}, {1, 4, 0, 1}});
    const CustomContext context =
        clampedAtTwo(curve, locked ? fullWeight({on("lockClamping")}) : fullWeight());
    keyClamp(context, 4, 0);

    const std::vector<Vec3> base{{1, 1, 0}, {3, -1, 0.5}, {1, 4, 0}};
    const std::vector<Vec3> moved{{2, 3, 3}, {4, 1, 3.5}, {1, 4, 0}};
    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    scene_->setCurrentFrame(3);
    expectWorld(model, moved, 1e-5, "frame 3, clamped");

    // The curve stays moved; the Clamp curve reads 0 from frame 4 on.
    for (int frame : {4, 5}) {
        scene_->setCurrentFrame(frame);
        expectWorld(model, locked ? moved : base, 1e-5, "frame " + std::to_string(frame));
    }
    EXPECT_EQ(shown(kInfo, "plovenstrand unclamped."), locked ? 0 : 1);
    EXPECT_EQ(effect(context).results[0].size(), locked ? 2u : 1u);
    EXPECT_EQ(errorsShown(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lock, Unclamping, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &row) {
                             return std::string(row.param ? "LockClampingKeepsThemDeformed" : "BackToTheBase");
                         });

// --- Clamping again ---

class Reclamping : public Clamping, public ::testing::WithParamInterface<bool> {};

// Clamped at frame 2, the curve moved along X at frame 3, unclamped at 4,
// clamped again at 5 where the curve now is, lifted by 1 along Z at 6: the
// second clamp starts from the vertices' base positions and the curve's new
// pose, with or without the remembered selection.
TEST_P(Reclamping, ASecondClampStartsFromTheCurvesNewPose) {
    const bool remember = GetParam();
    const ElementId curve = spine();
    const ElementId model = mesh("blob", {{1, 1, 0, 1}, {3, -1, 0.5, 1}, {1, 4, 0, 1}});
    const CustomContext context = create(curve, remember ? fullWeight({on("rememberSel")}) : fullWeight());
    for (auto [frame, value] : {std::pair{1, 0.0f}, {2, 1.0f}, {4, 0.0f}, {5, 1.0f}}) keyClamp(context, frame, value);
    keyTranslation(curve, 2, {0, 0, 0});
    keyTranslation(curve, 3, {1, 0, 0});
    keyTranslation(curve, 5, {1, 0, 0});
    keyTranslation(curve, 6, {1, 0, 1});

    const std::vector<Vec3> base{{1, 1, 0}, {3, -1, 0.5}, {1, 4, 0}};
    const std::vector<std::vector<Vec3>> expected{
        base, base, {{2, 1, 0}, {4, -1, 0.5}, {1, 4, 0}}, base, base, {{1, 1, 1}, {3, -1, 1.5}, {1, 4, 0}}};
    for (int frame = 1; frame <= 6; ++frame) {
        scene_->setCurrentFrame(frame);
        expectWorld(model, expected[size_t(frame - 1)], 1e-5, "frame " + std::to_string(frame));
    }
    EXPECT_EQ(shown(kInfo, "2 vertice(s) from 1 model(s) clamped."), 2);
    EXPECT_EQ(shown(kInfo, "plovenstrand unclamped."), 1);
    const std::vector<ElementId> results{effect(context).icon, model};
    EXPECT_EQ(effect(context).results[0], results);
    EXPECT_EQ(errorsShown(), 0);
}

INSTANTIATE_TEST_SUITE_P(Remember, Reclamping, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &row) {
                             return std::string(row.param ? "RememberedSelection" : "FreshSelection");
                         });

// The curve's tip and a mesh vertex are keyed to move between frames 2 and
// 3, and the effect clamps at frame 3: it must take the curve and the mesh as
// they are at frame 3, so that nothing moves there. At frame 5 the keys are
// back to those of frame 2: the unbent tip carries vertex 0 (offset
// (1, 0.5, 0) in the bent tip frame at (3, 1, 0)) to (4, 0, 0) + 1 x (0, -1, 0)
// + 0.5 x (1, 0, 0); vertex 1 stays at its rest point, whatever its key says.
TEST_F(Clamping, ClampTakesTheShapesOfItsOwnFrame) {
    const ElementId curve = spine();
    const ElementId model = mesh("blob", {{4, 1.5, 0, 1}, {1, 1, 0, 1}});
    for (int frame : {2, 5}) {
        scene_->animateVertex(curve, 4, 0).setKey(frame, 4);
        scene_->animateVertex(curve, 4, 1).setKey(frame, 0);
        scene_->animateVertex(model, 1, 2).setKey(frame, 0);
    }
    for (int frame : {3, 4}) {
        scene_->animateVertex(curve, 4, 0).setKey(frame, 3);
        scene_->animateVertex(curve, 4, 1).setKey(frame, 1);
        scene_->animateVertex(model, 1, 2).setKey(frame, 0.5f);
    }
    const CustomContext context = create(curve, fullWeight());
    keyClamp(context, 1, 0);
    keyClamp(context, 3, 1);

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    scene_->setCurrentFrame(3);
    EXPECT_EQ(shown(kInfo, "2 vertice(s) from 1 model(s) clamped."), 1);
    expectWorld(model, {{4, 1.5, 0}, {1, 1, 0.5}}, 1e-5, "frame 3, the clamp");
    scene_->setCurrentFrame(4);
    expectWorld(model, {{4, 1.5, 0}, {1, 1, 0.5}}, 1e-5, "frame 4, nothing moved");
    scene_->setCurrentFrame(5);
    expectWorld(model, {{4.5, -1, 0}, {1, 1, 0.5}}, 1e-5, "frame 5, the tip unbent");
    EXPECT_EQ(errorsShown(), 0);
}

// --- Models that change after clamping ---

TEST_F(Clamping, BezierHandlesMoveWithTheirVertices) {
    // Damping type 2, Start Damping 40: vertex 0 at (2, 1.75, 0) weighs 0.5
    // and moves by (0.5, 1, 1.5), vertex 1 at (3, -1, 0) weighs 1 and moves
    // by (1, 2, 3); each vertex's handles move by what their vertex moves.
    const ElementId curve = spine();
    saahost::geom::SplineCurve wire;
    wire.type = saahost::geom::SplineType::Bezier;
    wire.vertices = {{2, 1.75, 0, 1}, {3, -1, 0, 1}};
    wire.handles = {{1.5, 1.75, 0, 1}, {2.5, 2, 0, 1}, {2.5, -1, 0.5, 1}, {3.5, -1, -0.5, 1}};
    const ElementId model = scene_->createModel("wire", wire).id();
    clampedAtTwo(curve, {on("dampingSpl1"), number("StDamp", 40)});

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    scene_->setCurrentFrame(3);
    const auto &moved = std::get<saahost::geom::SplineCurve>(scene_->model(model).evaluated);
    const std::vector<Vec3> vertices{{2.5, 2.75, 1.5}, {4, 1, 3}};
    const std::vector<Vec3> handles{{2, 2.75, 1.5}, {3, 3, 1.5}, {3.5, 1, 3.5}, {4.5, 1, 2.5}};
    expectWorld(model, vertices, 1e-5, "frame 3");
    ASSERT_EQ(moved.handles.size(), handles.size());
    for (size_t i = 0; i < handles.size(); ++i) {
        EXPECT_NEAR(moved.handles[i].x, handles[i].x, 1e-5) << "handle " << i;
        EXPECT_NEAR(moved.handles[i].y, handles[i].y, 1e-5) << "handle " << i;
        EXPECT_NEAR(moved.handles[i].z, handles[i].z, 1e-5) << "handle " << i;
    }
    EXPECT_EQ(errorsShown(), 0);
}

TEST_F(Clamping, ADestroyedModelLeavesTheOthersMoving) {
    const ElementId curve = spine();
    const ElementId gone = mesh("gone", {{1, 1, 0, 1}, {2, -1, 0, 1}});
    const ElementId kept = mesh("kept", {{3, 1, 0, 1}, {3, -1, 0.5, 1}});
    const CustomContext context = clampedAtTwo(curve, fullWeight());
    keyClamp(context, 5, 0);

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    EXPECT_EQ(shown(kInfo, "4 vertice(s) from 2 model(s) clamped."), 1);
    scene_->setCurrentFrame(3);
    scene_->destroyBranch(gone);
    scene_->setCurrentFrame(4);
    expectWorld(kept, {{4, 3, 3}, {4, 1, 3.5}}, 1e-5, "frame 4, after the other model went");
    EXPECT_EQ(effect(context).lastUpdateStatus, 0);
    scene_->setCurrentFrame(5);
    EXPECT_EQ(shown(kInfo, "plovenstrand unclamped."), 1);
    expectWorld(kept, {{3, 1, 0}, {3, -1, 0.5}}, 0.0, "frame 5, unclamped");
    EXPECT_EQ(errorsShown(), 0);
}

TEST_F(Clamping, AddedVerticesStopTheMovesWithAWarning) {
    const ElementId curve = spine();
    const ElementId model = mesh("blob", {{1, 1, 0, 1}, {3, -1, 0.5, 1}, {1, 4, 0, 1}});
    clampedAtTwo(curve, fullWeight());
    const std::string warning =
        "plovenstrand cannot deform blob anymore since vertices were added or removed after clamping.";

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    scene_->setCurrentFrame(3);
    expectWorld(model, {{2, 3, 3}, {4, 1, 3.5}, {1, 4, 0}}, 1e-5, "frame 3");
    saahost::vertexArray(scene_->model(model).base)->push_back(Point4{2, 0, 0, 1});
    for (int frame : {4, 5}) {
        scene_->setCurrentFrame(frame);
        expectWorld(model, {{1, 1, 0}, {3, -1, 0.5}, {1, 4, 0}, {2, 0, 0}}, 0.0, "frame " + std::to_string(frame));
        EXPECT_EQ(shown(kWarning, warning), frame - 3);
    }
    EXPECT_EQ(errorsShown(), 0);
}

// --- Additive deformation and the curve's parent ---

struct ParentCase {
    const char *name;
    bool additive;
    // At frames 3 (under the old parent), 4 and 5 (under another) and 6
    // (back under the old one): whether the vertices move, where vertex 0 is
    // and how many warnings have been shown.
    bool moves[4];
    Vec3 vertex0[4];
    int warnings[4];
};

// Vertex 0 starts at (1, 1, 0) and its own animation lifts it to z = 0.25 at
// frame 3. Additive: that position plus the curve's (1, 2, 3). Not additive:
// the rest point plus (1, 2, 3), whatever the model did since.
const ParentCase kParentCases[] = {
    {"AdditiveWaitsForTheOldParent", true,
     {true, false, false, true},
     {{2, 3, 3.25}, {1, 1, 0.25}, {1, 1, 0.25}, {2, 3, 3.25}},
     {0, 1, 2, 2}},
    {"PlainDeformationIgnoresTheParent", false,
     {true, true, true, true},
     {{2, 3, 3}, {2, 3, 3}, {2, 3, 3}, {2, 3, 3}},
     {0, 0, 0, 0}},
};

class Reparenting : public Clamping, public ::testing::WithParamInterface<ParentCase> {};

TEST_P(Reparenting, TheCurveLeavesItsParentAndComesBack) {
    const ParentCase &c = GetParam();
    const std::string warning =
        "plovenstrand cannot apply an additive deformation since it was reparented after clamping. Unclamp then "
        "reclamp plovenstrand within its new hierarchy to use the \"Additive Deformation\" option.";
    const ElementId oldParent = scene_->createModel("holder", saahost::Shape{}).id();
    const ElementId newParent = scene_->createModel("other", saahost::Shape{}).id();
    const ElementId curve = spine();
    scene_->setParent(curve, oldParent);
    const ElementId model = mesh("blob", {{1, 1, 0, 1}, {3, -1, 0.5, 1}, {1, 4, 0, 1}});
    scene_->animateVertex(model, 0, 2).setKey(2, 0);
    scene_->animateVertex(model, 0, 2).setKey(3, 0.25f);
    clampedAtTwo(curve, c.additive ? fullWeight({on("additiveFx")}) : fullWeight());

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    for (int step = 0; step < 4; ++step) {
        const int frame = 3 + step;
        if (frame == 4) scene_->setParent(curve, newParent);
        if (frame == 6) scene_->setParent(curve, oldParent);
        scene_->setCurrentFrame(frame);
        // Vertex 1 has no animation of its own: (3, -1, 0.5) + (1, 2, 3) when
        // it moves; vertex 2 lies outside.
        const std::vector<Vec3> expected{c.vertex0[step], c.moves[step] ? Vec3{4, 1, 3.5} : Vec3{3, -1, 0.5},
                                         {1, 4, 0}};
        expectWorld(model, expected, 1e-5, "frame " + std::to_string(frame));
        EXPECT_EQ(shown(kWarning, warning), c.warnings[step]) << "frame " << frame;
    }
    EXPECT_EQ(errorsShown(), 0);
}

INSTANTIATE_TEST_SUITE_P(Parents, Reparenting, ::testing::ValuesIn(kParentCases),
                         [](const ::testing::TestParamInfo<ParentCase> &row) { return std::string(row.param.name); });

// The curve and the mesh share a parent that moves by (0, 0, 5) at frame 3,
// while the curve moves by (1, 2, 3) under it. The mesh's vertices come in at
// (0, 0, 5) higher; the additive deformation takes the parent's move out of
// them before it carries them with the curve, so that they move with the
// parent once: to v + (1, 2, 8), as a plain deformation of the rest points does.
class MovingParent : public Clamping, public ::testing::WithParamInterface<bool> {};

TEST_P(MovingParent, TheParentsMoveCountsOnce) {
    const ElementId holder = scene_->createModel("holder", saahost::Shape{}).id();
    keyTranslation(holder, 2, {0, 0, 0});
    keyTranslation(holder, 3, {0, 0, 5});
    const ElementId curve = spine();
    scene_->setParent(curve, holder);
    const ElementId model = mesh("blob", {{1, 1, 0, 1}, {3, -1, 0.5, 1}, {1, 4, 0, 1}});
    scene_->setParent(model, holder);
    clampedAtTwo(curve, GetParam() ? fullWeight({on("additiveFx")}) : fullWeight());

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    scene_->setCurrentFrame(3);
    // The mesh's own space is the world moved by the parent's (0, 0, 5).
    std::vector<Vec3> world;
    for (const Point4 &v : *saahost::vertexArray(scene_->model(model).evaluated))
        world.push_back(Vec3{v.x, v.y, v.z + 5});
    const std::vector<Vec3> expected{{2, 3, 8}, {4, 1, 8.5}, {1, 4, 5}};
    ASSERT_EQ(world.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(world[i].x, expected[i].x, 1e-5) << "vertex " << i;
        EXPECT_NEAR(world[i].y, expected[i].y, 1e-5) << "vertex " << i;
        EXPECT_NEAR(world[i].z, expected[i].z, 1e-5) << "vertex " << i;
    }
    for (const auto &entry : saahost::Host::instance().statusLog())
        EXPECT_EQ(entry.level, kInfo) << entry.text;
}

INSTANTIATE_TEST_SUITE_P(Additive, MovingParent, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &row) {
                             return std::string(row.param ? "Additive" : "Plain");
                         });

// --- The modelling tool ---

std::vector<Vec3> baseVertices(saahost::Scene &scene, ElementId model) {
    std::vector<Vec3> out;
    for (const Point4 &v : *saahost::vertexArray(scene.model(model).base)) out.push_back(Vec3{v.x, v.y, v.z});
    return out;
}

void expectNear(const std::vector<Vec3> &got, const std::vector<Vec3> &expected, const std::string &where) {
    ASSERT_EQ(got.size(), expected.size()) << where;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].x, expected[i].x, 1e-5) << where << ", vertex " << i;
        EXPECT_NEAR(got[i].y, expected[i].y, 1e-5) << where << ", vertex " << i;
        EXPECT_NEAR(got[i].z, expected[i].z, 1e-5) << where << ", vertex " << i;
    }
}

TEST_F(Clamping, ModellingToolChangesTheBaseGeometryForGood) {
    const ElementId curve = spine();
    const ElementId model = mesh("blob", {{1, 1, 0, 1}, {3, -1, 0.5, 1}, {1, 4, 0, 1}});
    const CustomContext context = clampedAtTwo(curve, fullWeight({on("immediateFx")}));
    keyClamp(context, 4, 0);
    const std::vector<Vec3> moved{{2, 3, 3}, {4, 1, 3.5}, {1, 4, 0}};

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    scene_->setCurrentFrame(3);
    expectNear(baseVertices(*scene_, model), moved, "base at frame 3");
    expectWorld(model, moved, 1e-5, "frame 3");
    // Each evaluation starts from the vertices as they were at clamp time:
    // evaluating again does not move them further.
    scene_->evaluate();
    expectNear(baseVertices(*scene_, model), moved, "base at frame 3, evaluated again");

    // Unclamped, and even back before the clamp, the model keeps its new shape.
    scene_->setCurrentFrame(4);
    EXPECT_EQ(shown(kInfo, "plovenstrand unclamped."), 1);
    scene_->setCurrentFrame(1);
    expectNear(baseVertices(*scene_, model), moved, "base at frame 1 after unclamping");
    expectWorld(model, moved, 1e-5, "frame 1 after unclamping");
    EXPECT_EQ(errorsShown(), 0);
}

TEST_F(Clamping, ModellingToolRefusesAModelThatAnotherEffectDeforms) {
    // The first effect deforms "held" from frame 2 on; the second, a
    // modelling tool on a curve far away (y = 20), clamps at frame 2 after it.
    const ElementId first = spine("spineA");
    const ElementId held = mesh("held", {{1, 1, 0, 1}, {2, -1, 0, 1}});
    const ElementId second = spine("spineB", 20);
    const ElementId free = mesh("free", {{1, 21, 0, 1}, {3, 19, 0.5, 1}});
    const CustomContext a = create(first, fullWeight());
    keyClamp(a, 1, 0);
    keyClamp(a, 2, 1);
    const CustomContext b = clampedAtTwo(second, fullWeight({on("immediateFx")}));
    const std::string bName = scene_->find(effect(b).icon)->name();
    ASSERT_NE(bName, "plovenstrand");

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    EXPECT_EQ(shown(kWarning, bName + " cannot clamp the deformed model held. Check off the dialog box option \"Use "
                                      "as a Modelling Tool\" to apply a persistent effect."),
              1);
    EXPECT_EQ(shown(kInfo, "2 vertice(s) from 1 model(s) clamped."), 2);  // each effect its own model
    ASSERT_EQ(effect(b).results[0].size(), 2u);
    EXPECT_EQ(effect(b).results[0][1], free);

    scene_->setCurrentFrame(3);
    expectNear(baseVertices(*scene_, free), {{2, 23, 3}, {4, 21, 3.5}}, "the free model's base at frame 3");
    expectNear(baseVertices(*scene_, held), {{1, 1, 0}, {2, -1, 0}}, "the held model's base at frame 3");
    expectWorld(held, {{1, 1, 0}, {2, -1, 0}}, 1e-5, "the held model at frame 3, its curve at rest");
    EXPECT_EQ(errorsShown(), 0);
}

// --- Which vertices are candidates ---

struct TargetCase {
    const char *name;
    std::vector<CustomValue> options;
    std::vector<bool> moves;  // per vertex
};

// Four vertices, all inside; vertices 0 and 2 are tagged, the current
// cluster holds 1 and 3.
const TargetCase kTargetCases[] = {
    {"AllVertices", {}, {true, true, true, true}},
    {"TaggedOnly", {on("taggedOnly")}, {true, false, true, false}},
    {"ClusterVertices", {on("targetCluster")}, {false, true, false, true}},
    {"ClusterIgnoresTags", {on("targetCluster"), on("taggedOnly")}, {false, true, false, true}},
};

class Targets : public Clamping, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(Targets, OnlyTheCandidateVerticesMove) {
    const TargetCase &c = GetParam();
    const ElementId curve = spine();
    const std::vector<Vec3> base{{1, 1, 0}, {2, -1, 0}, {3, 0, 1}, {2, 0.5, -0.5}};
    std::vector<Point4> points;
    for (const Vec3 &v : base) points.push_back(Point4{v.x, v.y, v.z, 1});
    const ElementId model = mesh("blob", points);
    scene_->model(model).tagged = {1, 0, 1, 0};
    scene_->createCluster(model, "pair", {1, 3});
    clampedAtTwo(curve, fullWeight(c.options));

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    int count = 0;
    std::vector<Vec3> expected;
    for (size_t i = 0; i < base.size(); ++i) {
        count += c.moves[i];
        expected.push_back(c.moves[i] ? Vec3{base[i].x + 1, base[i].y + 2, base[i].z + 3} : base[i]);
    }
    EXPECT_EQ(shown(kInfo, std::to_string(count) + " vertice(s) from 1 model(s) clamped."), 1);
    scene_->setCurrentFrame(3);
    expectWorld(model, expected, 1e-5, "frame 3");
    EXPECT_EQ(errorsShown(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Targets, ::testing::ValuesIn(kTargetCases),
                         [](const ::testing::TestParamInfo<TargetCase> &row) { return std::string(row.param.name); });

TEST_F(Clamping, TheSelectedScopeTakesHiddenSelectedModelsOnly) {
    const ElementId curve = spine();
    const ElementId hidden = mesh("hidden", {{1, 1, 0, 1}, {2, -1, 0, 1}});
    scene_->model(hidden).nodeVisible = false;
    const ElementId visible = mesh("visible", {{3, 1, 0, 1}, {3, -1, 0.5, 1}});
    clampedAtTwo(curve, fullWeight({on("targetSelected")}));
    scene_->select({hidden});

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    EXPECT_EQ(shown(kInfo, "2 vertice(s) from 1 model(s) clamped."), 1);
    scene_->setCurrentFrame(3);
    expectWorld(hidden, {{2, 3, 3}, {3, 1, 3}}, 1e-5, "the selected model");
    expectWorld(visible, {{3, 1, 0}, {3, -1, 0.5}}, 0.0, "the model left out");
    EXPECT_EQ(errorsShown(), 0);
}

TEST_F(Clamping, PowerAndStartDampingAreReadAtEveryEvaluation) {
    // (2, 1.75, 0) has ratio 0.7: weight 1 with Start Damping 100, then 0.5
    // with Start Damping 40 (damping type 2), then 0.25 with Power 50.
    const ElementId curve = spine();
    const ElementId model = mesh("blob", {{2, 1.75, 0, 1}});
    const CustomContext context = clampedAtTwo(curve, fullWeight());
    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    scene_->setCurrentFrame(3);
    expectWorld(model, {{3, 3.75, 3}}, 1e-5, "Start Damping 100");
    ASSERT_EQ(scene_->setCustomValue(context, "StDamp", number("StDamp", 40).setting), 0);
    scene_->evaluate();
    expectWorld(model, {{2.5, 2.75, 1.5}}, 1e-5, "Start Damping 40");
    ASSERT_EQ(scene_->setCustomValue(context, "Power", number("Power", 50).setting), 0);
    scene_->evaluate();
    expectWorld(model, {{2.25, 2.25, 0.75}}, 1e-5, "Power 50");
    EXPECT_EQ(errorsShown(), 0);
}

TEST_F(Clamping, CurvesAndSurfacesMoveTheirControlVertices) {
    const ElementId curve = spine();
    saahost::geom::SplineCurve line;
    line.vertices = {{1, 1, 0, 1}, {2, 1, 0, 1}};
    saahost::geom::NurbsCurve arc;
    arc.degree = 3;
    arc.vertices = {{1, -1, 0, 1}, {2, -1, 0, 2}, {3, -1, 0, 1}, {4, -1, 0, 1}};
    saahost::geom::NurbsSurface patch;
    patch.degreeU = patch.degreeV = 1;
    patch.countU = patch.countV = 2;
    patch.points = {{1, 0, 1, 1}, {2, 0, 1, 1}, {1, 0, 2, 1}, {2, 0, 2, 1}};
    const ElementId models[] = {scene_->createModel("line", line).id(), scene_->createModel("arc", arc).id(),
                                scene_->createModel("patch", patch).id()};
    clampedAtTwo(curve, fullWeight());

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    EXPECT_EQ(shown(kInfo, "10 vertice(s) from 3 model(s) clamped."), 1);
    scene_->setCurrentFrame(3);
    // Each moves by (1, 2, 3); a NURBS weight (w) is carried over.
    expectWorld(models[0], {{2, 3, 3}, {3, 3, 3}}, 1e-5, "the spline");
    expectWorld(models[1], {{2, 1, 3}, {3, 1, 3}, {4, 1, 3}, {5, 1, 3}}, 1e-5, "the NURBS curve");
    expectWorld(models[2], {{2, 2, 4}, {3, 2, 4}, {2, 2, 5}, {3, 2, 5}}, 1e-5, "the NURBS surface");
    EXPECT_EQ((*saahost::vertexArray(scene_->model(models[1]).evaluated))[1].w, 2.0);
    EXPECT_EQ(errorsShown(), 0);
}

TEST_F(Clamping, MeshNormalsFollowTheMovedVertices) {
    // A square in the plane y = 1 faces -Y; the curve, placed at (1, 2, 0),
    // turns a quarter about Z at frame 3, and the square with it: it faces +X.
    const ElementId curve = spine();
    scene_->model(curve).local.translation = {1, 2, 0};
    const ElementId model = mesh("square", {{1, 1, 0, 1}, {2, 1, 0, 1}, {2, 1, 1, 1}, {1, 1, 1, 1}});
    const CustomContext context = create(curve, fullWeight());
    keyClamp(context, 1, 0);
    keyClamp(context, 2, 1);
    scene_->animate(curve, saahost::Channel::RotationZ).setKey(2, 0);
    scene_->animate(curve, saahost::Channel::RotationZ).setKey(3, 90);

    for (int frame = 1; frame <= 3; ++frame) scene_->setCurrentFrame(frame);
    expectWorld(model, {{2, 2, 0}, {2, 3, 0}, {2, 3, 1}, {2, 2, 1}}, 1e-5, "frame 3");
    const auto &normals = saahost::vertexNormals(std::get<saahost::Mesh>(scene_->model(model).evaluated));
    ASSERT_EQ(normals.size(), 4u);
    for (const Vec3 &n : normals) {
        EXPECT_NEAR(n.x, 1, 1e-5);
        EXPECT_NEAR(n.y, 0, 1e-5);
        EXPECT_NEAR(n.z, 0, 1e-5);
    }
    EXPECT_EQ(errorsShown(), 0);
}

// --- What the gathering reports ---

TEST_F(Clamping, CountsTheVerticesAndModelsInside) {
    const ElementId curve = spine();
    // Ten vertices along the curve half a unit off it, two far away.
    std::vector<Point4> ten;
    for (int k = 0; k < 10; ++k) ten.push_back(Point4{0.4 * k, 0.5, 0, 1});
    ten.push_back(Point4{0, 5, 0, 1});
    ten.push_back(Point4{2, -5, 0, 1});
    const ElementId a = mesh("ten", ten);
    mesh("none", {{0, 10, 0, 1}, {1, 10, 0, 1}, {0, 10, 1, 1}});
    const ElementId c = mesh("four", {{1, 0, 1, 1}, {2, 0, -1, 1}, {3, 1, 0, 1}, {4, -1, 0, 1}, {10, 0, 0, 1}});
    // Hidden models are left out of a scene-wide gathering.
    const ElementId hidden = mesh("hidden", {{1, 0, 0, 1}, {2, 0, 0, 1}});
    scene_->model(hidden).nodeVisible = false;
    const CustomContext context = clampedAtTwo(curve, fullWeight());

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    // The curve's own vertices and the icon's lie inside too, and are never
    // counted.
    EXPECT_EQ(shown(kInfo, "14 vertice(s) from 2 model(s) clamped."), 1);
    EXPECT_EQ(shown(kInfo, "plovenstrand clamped."), 1);
    EXPECT_EQ(shown(kWarning, kNothingInside), 0);
    const std::vector<ElementId> expected{effect(context).icon, a, c};
    EXPECT_EQ(effect(context).results[0], expected);
    EXPECT_EQ(errorsShown(), 0);
}

TEST_F(Clamping, NothingInsideWarnsAndStillClamps) {
    const ElementId curve = spine();
    const ElementId model = mesh("far", {{0, 10, 0, 1}, {1, 10, 0, 1}, {0, 10, 1, 1}});
    const CustomContext context = clampedAtTwo(curve, fullWeight());

    scene_->setCurrentFrame(1);
    scene_->setCurrentFrame(2);
    EXPECT_EQ(shown(kWarning, kNothingInside), 1);
    EXPECT_EQ(shown(kInfo, "plovenstrand clamped."), 1);
    EXPECT_EQ(effect(context).results[0].size(), 1u);
    scene_->setCurrentFrame(3);
    expectWorld(model, {{0, 10, 0}, {1, 10, 0}, {0, 10, 1}}, 0.0, "frame 3");
    EXPECT_EQ(errorsShown(), 0);
}

}  // namespace
}  // namespace plovenstrand::scenarios
