// One evaluation: animation, operator-curve callbacks, constraints and the
// update list.
#include "recordingEffect.h"

#include <cstring>

namespace hosttest {
namespace {

using EvaluationTest = EffectTest;

// What the Clamp callback saw, as an effect's clamp step would read it.
struct ClampWatch {
    int calls = 0;
    std::vector<float> values;
    bool setFrameAgain = true;
    bool callAfterwards = false;  // calls the host after its evaluation
};

SaaStatus onClamp(CustomContext context, const char *curveName, void *data) {
    auto &watch = *static_cast<ClampWatch *>(data);
    ++watch.calls;
    SceneHandle scene{};
    ElementHandle icon{}, curve{};
    int32_t frame = 0;
    double seconds = 0;
    float value = -1;
    SAA_sceneGetCurrent(&scene);
    SAA_customContextGetIcon(context, &icon);
    curve.word[2] = -1;
    if (SAA_cusOperatorFcurveGet(&scene, &icon, curveName, &curve) != statusSuccess) return statusFailed;
    SAA_sceneGetPlayCtrlCurrentFrame(&scene, &frame);
    SAA_frame2Seconds(&scene, frame, &seconds);
    SAA_fcurveEval(&scene, &curve, seconds, &value);
    watch.values.push_back(value);
    // Seeing the new state at once means evaluating the same frame again.
    if (!watch.setFrameAgain) return statusSuccess;
    const SaaStatus status = SAA_sceneSetPlayCtrlCurrentFrame(&scene, frame);
    if (watch.callAfterwards) SAA_sceneGetPlayCtrlCurrentFrame(&scene, &frame);
    return status;
}

TEST_F(EvaluationTest, ClampCallbackRunsOnChangesAndDoesNotLoop) {
    ClampWatch watch;
    recording.init = [&](CustomContext context) {
        addPlaceholders(context);
        return SAA_cusOperatorAddFcurveCallback(0, 0, "Clamp", context, onClamp, &watch);
    };
    const CustomContext context = createEffect();
    FunctionCurve &clamp = *scene->findCurve(scene->findEffect(context)->findOperatorCurve("Clamp"));
    clamp.setKey(1, 0);
    clamp.setKey(10, 1);
    clamp.setInterpolation(Interpolation::Constant);

    struct Step {
        int32_t frame;
        int calls;           // callbacks so far
        size_t ownUpdates;   // Update calls for the own result in this step
    };
    const Step steps[] = {
        {1, 1, 1},   // first look at the curve; the callback's frame set is the frame's evaluation
        {1, 1, 1},   // same value: no callback
        {5, 1, 1},   // constant interpolation: still 0
        {10, 2, 1},  // reaches 1
        {12, 2, 1},  // stays 1
    };
    for (const Step &step : steps) {
        recording.updateIndices.clear();
        scene->setCurrentFrame(step.frame);
        EXPECT_EQ(watch.calls, step.calls) << "frame " << step.frame;
        EXPECT_EQ(std::count(recording.updateIndices.begin(), recording.updateIndices.end(), 1), step.ownUpdates)
            << "frame " << step.frame;
    }
    EXPECT_EQ(watch.values, (std::vector<float>{0, 1}));

    // Changing the keys calls back even when the value stays.
    clamp.setKey(20, 1);
    scene->evaluate();
    EXPECT_EQ(watch.calls, 3);
    const ElementHandle curve = handle(clamp.id());
    ASSERT_EQ(SAA_fcurveSetInterpolation(&sceneHandle, &curve, SAA_INTERPOLATION_CONSTANT), statusSuccess);
    scene->evaluate();
    EXPECT_EQ(watch.calls, 3) << "setting the interpolation it already has changes nothing";
}

// The evaluation a callback asks for at the frame being evaluated stands for
// the frame's own, unless the host was called after it: then the frame is
// evaluated again with what that call may have changed.
TEST_F(EvaluationTest, ACallbacksEvaluationStandsUntilTheHostIsCalledAgain) {
    struct Case {
        bool setFrameAgain, callAfterwards;
        size_t ownUpdates;
    };
    for (const Case &c : {Case{false, false, 1}, Case{true, false, 1}, Case{true, true, 2}}) {
        SetUp();  // a fresh host for each case
        ClampWatch watch;
        watch.setFrameAgain = c.setFrameAgain;
        watch.callAfterwards = c.callAfterwards;
        recording.init = [&](CustomContext context) {
            addPlaceholders(context);
            return SAA_cusOperatorAddFcurveCallback(0, 0, "Clamp", context, onClamp, &watch);
        };
        const CustomContext context = createEffect();
        scene->findCurve(scene->findEffect(context)->findOperatorCurve("Clamp"))->setKey(1, 1);
        recording.updateIndices.clear();
        scene->setCurrentFrame(1);
        EXPECT_EQ(watch.calls, 1);
        EXPECT_EQ(std::count(recording.updateIndices.begin(), recording.updateIndices.end(), 1), c.ownUpdates)
            << "frame set again " << c.setFrameAgain << ", host called afterwards " << c.callAfterwards;
    }
}

// What an operator-curve callback reads of a model's evaluated vertex 1.
struct ShapeWatch {
    ElementId model = kNoElement;
    std::vector<double> heights;
};

SaaStatus onClampReadShape(CustomContext, const char *, void *data) {
    auto &watch = *static_cast<ShapeWatch *>(data);
    SceneHandle scene{};
    SAA_sceneGetCurrent(&scene);
    Scene &current = *Host::instance().currentScene();
    const ElementHandle model = current.handleOf(watch.model);
    SaaPoint p{};
    const SaaStatus status = SAA_modelGetVertices(&scene, &model, SAA_GEOMETRY_EVALUATED, 1, 1, &p);
    watch.heights.push_back(p.y);
    return status;
}

// The callbacks run before the evaluated geometry is rebuilt: keyed vertices
// must already be in it, or an effect clamping there would take the shape of
// the previous evaluation for the shape of this frame.
TEST_F(EvaluationTest, CallbacksSeeTheKeyedVerticesOfTheirFrame) {
    ShapeWatch watch;
    watch.model = addSpline("wire", geom::SplineType::Linear, {{0, 0, 0, 1}, {1, 0, 0, 1}}).id();
    scene->animateVertex(watch.model, 1, 1).setKey(1, 0);
    scene->animateVertex(watch.model, 1, 1).setKey(3, 2);
    recording.init = [&](CustomContext context) {
        addPlaceholders(context);
        return SAA_cusOperatorAddFcurveCallback(0, 0, "Clamp", context, onClampReadShape, &watch);
    };
    const CustomContext context = createEffect();
    FunctionCurve &clamp = *scene->findCurve(scene->findEffect(context)->findOperatorCurve("Clamp"));
    clamp.setKey(1, 0);
    clamp.setKey(3, 1);
    clamp.setInterpolation(Interpolation::Constant);
    scene->setCurrentFrame(1);
    scene->setCurrentFrame(3);
    EXPECT_EQ(watch.heights, (std::vector<double>{0, 2}));
}

// An update reads a mesh's evaluated vertices as the base's of its frame
// (keyed vertices included), though the host copies them only when they are
// read; what it does not write is the base's after the evaluation; a frame it
// writes whole and the next one it leaves alone give the base back.
TEST_F(EvaluationTest, UpdatesReadTheBaseAndWhatTheyLeaveIsTheBase) {
    const ElementId mesh = addMesh("sheet").id();
    scene->animateVertex(mesh, 2, 1).setKey(1, 0);
    scene->animateVertex(mesh, 2, 1).setKey(3, 4);
    enum class Write { Nothing, First, All };
    Write write = Write::Nothing;
    std::vector<std::vector<SaaPoint>> read;
    bool updated = false;  // the effect's first Update of an evaluation only
    recording.update = [&](CustomContext) {
        if (updated) return statusSuccess;
        updated = true;
        const ElementHandle model = handle(mesh);
        std::vector<SaaPoint> points(4);
        EXPECT_EQ(SAA_modelGetVertices(&sceneHandle, &model, SAA_GEOMETRY_EVALUATED, 0, 4, points.data()), statusSuccess);
        read.push_back(points);
        for (SaaPoint &p : points) p.x += 10;
        const int32_t count = write == Write::All ? 4 : write == Write::First ? 1 : 0;
        if (count > 0) {
            EXPECT_EQ(SAA_modelSetVertices(&sceneHandle, &model, SAA_GEOMETRY_EVALUATED, 0, count, points.data()),
                      statusSuccess);
        }
        return statusSuccess;
    };
    recording.init = addPlaceholders;
    createEffect();
    const auto evaluated = [&] { return std::get<Mesh>(scene->model(mesh).shape(Geometry::Evaluated)).vertices; };
    const auto base = [&] { return std::get<Mesh>(scene->model(mesh).base).vertices; };
    const auto same = [](const std::vector<geom::Point4> &a, const std::vector<geom::Point4> &b) {
        return std::memcmp(a.data(), b.data(), a.size() * sizeof(geom::Point4)) == 0;
    };

    const auto evaluateAt = [&](int32_t frame, Write what) {
        write = what;
        updated = false;
        scene->setCurrentFrame(frame);
        EXPECT_TRUE(updated) << "frame " << frame;
    };
    evaluateAt(1, Write::All);
    EXPECT_EQ(evaluated()[3].x, 10);
    evaluateAt(3, Write::First);
    EXPECT_EQ(read.back()[2].y, 4);  // this frame's key, not the last frame's
    EXPECT_EQ(read.back()[3].x, 0);  // the base's, not the last frame's write
    const std::vector<geom::Point4> shown = evaluated(), rest = base();
    EXPECT_EQ(shown[0].x, 10);  // written
    EXPECT_TRUE(same(std::vector<geom::Point4>(shown.begin() + 1, shown.end()),
                     std::vector<geom::Point4>(rest.begin() + 1, rest.end())));
    evaluateAt(2, Write::All);
    evaluateAt(3, Write::Nothing);
    EXPECT_TRUE(same(evaluated(), base()));
    EXPECT_FALSE(scene->model(mesh).evaluatedVerticesPending);  // settled when the evaluation ends
}

TEST_F(EvaluationTest, AnUpdateThatSetsTheFrameDoesNotRecurse) {
    recording.init = addPlaceholders;
    recording.update = [](CustomContext) {
        SceneHandle current{};
        SAA_sceneGetCurrent(&current);
        int32_t frame = 0;
        SAA_sceneGetPlayCtrlCurrentFrame(&current, &frame);
        return SAA_sceneSetPlayCtrlCurrentFrame(&current, frame + 1);
    };
    createEffect();
    recording.updateIndices.clear();
    scene->setCurrentFrame(1);
    EXPECT_EQ(recording.updateIndices.size(), 3u);
    EXPECT_EQ(scene->currentFrame(), 4);
}

TEST_F(HostTest, FunctionCurvesInterpolateAtSecondsOfThePlayControl) {
    Model &null = addNull("animated");
    FunctionCurve &curve = scene->animate(null.id(), Channel::TranslationY);
    curve.setKey(0, 0);
    curve.setKey(10, 10);
    curve.setKey(20, 0);
    const ElementHandle h = handle(curve.id());
    double seconds = 0;
    ASSERT_EQ(SAA_frame2Seconds(&sceneHandle, 12, &seconds), statusSuccess);
    EXPECT_DOUBLE_EQ(seconds, 0.5);

    struct Case {
        int32_t interpolation;
        double frame;
        float expected;
    };
    // Spline at frame 5: Hermite between (0, 0) slope 1 and (10, 10) slope 0
    // gives 0.125 * 10 * 1 + 0.5 * 10 = 6.25.
    const Case cases[] = {
        {SAA_INTERPOLATION_CONSTANT, 15, 10}, {SAA_INTERPOLATION_LINEAR, 15, 5}, {SAA_INTERPOLATION_SPLINE, 5, 6.25f},
        {SAA_INTERPOLATION_SPLINE, 10, 10},   {SAA_INTERPOLATION_LINEAR, -3, 0}, {SAA_INTERPOLATION_LINEAR, 30, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(SAA_fcurveSetInterpolation(&sceneHandle, &h, c.interpolation), statusSuccess);
        float value = -1;
        ASSERT_EQ(SAA_fcurveEval(&sceneHandle, &h, c.frame / 24.0, &value), statusSuccess);
        EXPECT_FLOAT_EQ(value, c.expected) << "interpolation " << c.interpolation << " frame " << c.frame;
    }
    EXPECT_EQ(SAA_fcurveSetInterpolation(&sceneHandle, &h, 3), statusBadArgument);

    // The evaluation applies the curve to the channel; a keyed Set adds a key.
    scene->setCurrentFrame(10);
    EXPECT_FLOAT_EQ(static_cast<float>(null.local.translation.y), 10);
    const ElementHandle n = handle(null.id());
    ASSERT_EQ(SAA_modelSetTranslation(&sceneHandle, &n, 1, 1, 0, 0, 4, 0), statusSuccess);
    EXPECT_EQ(curve.keys().size(), 3u);
    EXPECT_FLOAT_EQ(curve.valueAt(10), 4);
    EXPECT_EQ(scene->findCurve(null.channelCurves[static_cast<size_t>(Channel::TranslationX)])->keys().size(), 1u);
}

TEST_F(HostTest, ConstrainedObjectsFollowTheirActiveNull) {
    Model &null = addNull("C_cube");
    Model &cube = addNull("cube");
    Model &holder = addNull("holder");
    holder.local.rotation = {0, 0, 90};
    holder.local.translation = {5, 0, 0};
    Model &child = addNull("child", holder.id());
    const ElementHandle n = handle(null.id()), c = handle(cube.id()), ch = handle(child.id());
    ASSERT_EQ(SAA_relationCreate(&sceneHandle, 1, &n, 1, &c, SAA_RELATION_CNS_POSITION, 0), statusSuccess);
    ASSERT_EQ(SAA_relationCreate(&sceneHandle, 1, &n, 1, &ch, SAA_RELATION_CNS_ORIENTATION, 0), statusSuccess);
    ASSERT_EQ(SAA_relationCreate(&sceneHandle, 1, &n, 1, &ch, SAA_RELATION_CNS_SCALING, 0), statusSuccess);

    // propagate 1 moves the followers at once, propagate 0 at the next
    // evaluation.
    ASSERT_EQ(SAA_modelSetTranslation(&sceneHandle, &n, 1, 0, 1, 1, 2, 3), statusSuccess);
    EXPECT_EQ(cube.local.translation.z, 3);
    ASSERT_EQ(SAA_modelSetTranslation(&sceneHandle, &n, 1, 0, 0, 4, 5, 6), statusSuccess);
    EXPECT_EQ(cube.local.translation.z, 3);
    ASSERT_EQ(SAA_modelSetRotation(&sceneHandle, &n, 1, 0, 0, 10, 20, 30), statusSuccess);
    ASSERT_EQ(SAA_modelSetScaling(&sceneHandle, &n, 1, 0, 0, 2, 3, 4), statusSuccess);
    scene->evaluate();
    EXPECT_EQ(cube.local.translation.z, 6);
    EXPECT_EQ(cube.local.rotation.x, 0) << "only the position follows";

    // The parented child follows in global values.
    float x, y, z;
    ASSERT_EQ(SAA_modelGetRotation(&sceneHandle, &ch, SAA_MATRIX_GLOBAL, &x, &y, &z), statusSuccess);
    EXPECT_NEAR(x, 10, 1e-3);
    EXPECT_NEAR(y, 20, 1e-3);
    EXPECT_NEAR(z, 30, 1e-3);
    ASSERT_EQ(SAA_modelGetScaling(&sceneHandle, &ch, SAA_MATRIX_GLOBAL, &x, &y, &z), statusSuccess);
    EXPECT_NEAR(y, 3, 1e-4);
    ASSERT_EQ(SAA_modelGetTranslation(&sceneHandle, &ch, SAA_MATRIX_GLOBAL, &x, &y, &z), statusSuccess);
    EXPECT_NEAR(x, 5, 1e-4) << "its position is its own";

    // Switched off, the relation still ties the two but moves nothing.
    const int32_t off = 0;
    ASSERT_EQ(SAA_relationSetActive(&sceneHandle, 1, &n, 1, &c, SAA_RELATION_CNS_POSITION, &off), statusSuccess);
    ASSERT_EQ(SAA_modelSetTranslation(&sceneHandle, &n, 1, 0, 1, 7, 8, 9), statusSuccess);
    scene->evaluate();
    EXPECT_EQ(cube.local.translation.z, 6);
    EXPECT_EQ(SAA_relationSetActive(&sceneHandle, 1, &c, 1, &n, SAA_RELATION_CNS_POSITION, &off), statusNotFound);
    // Creating an existing relation again gives back the one there is, as it was.
    const size_t relationCount = scene->relations().size();
    ASSERT_EQ(SAA_relationCreate(&sceneHandle, 1, &n, 1, &c, SAA_RELATION_CNS_POSITION, 0), statusSuccess);
    EXPECT_EQ(scene->relations().size(), relationCount);
    scene->evaluate();
    EXPECT_EQ(cube.local.translation.z, 6) << "still switched off";

    struct Query {
        ElementHandle element;
        int32_t side, type;
        std::vector<ElementId> expected;
    };
    const Query queries[] = {
        {n, 1, SAA_RELATION_CNS_POSITION, {cube.id()}},
        {n, 1, SAA_RELATION_CNS_SCALING, {child.id()}},
        {c, 0, SAA_RELATION_CNS_POSITION, {null.id()}},
        {c, 1, SAA_RELATION_CNS_POSITION, {}},
        {c, 0, SAA_RELATION_CNS_ORIENTATION, {}},
    };
    for (const Query &q : queries) {
        int32_t cookie = 0, count = -1;
        ASSERT_EQ(SAA_relationGetNbElementsExtended(&sceneHandle, &q.element, q.side, q.type, 0, 0, &cookie, &count),
                  statusSuccess);
        ASSERT_EQ(count, static_cast<int32_t>(q.expected.size()));
        std::vector<ElementHandle> found(q.expected.size());
        ASSERT_EQ(SAA_relationGetElementsExtended(&sceneHandle, &q.element, q.type, 0, 0, cookie, count, found.data()),
                  statusSuccess);
        for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].word[2], q.expected[i]);
        EXPECT_EQ(SAA_relationGetElementsExtended(&sceneHandle, &q.element, q.type, 0, 0, cookie, count + 1,
                                                  found.data()),
                  statusBadArgument);
    }
}

TEST_F(EvaluationTest, UpdateListTellsWhatTheEvaluationChanged) {
    recording.init = addPlaceholders;
    const CustomContext context = createEffect();
    const ElementId curve = scene->selection().front();
    const ElementHandle curveHandle = handle(curve);
    ASSERT_EQ(SAA_customContextAddArgument(context, 1, &curveHandle), statusSuccess);
    Model &mesh = addMesh("mesh");
    const ElementHandle m = handle(mesh.id());
    ASSERT_EQ(SAA_customContextAddResult(context, 0, &m), statusSuccess);
    Model &null = addNull("null");
    FunctionCurve &driver = scene->animate(null.id(), Channel::RotationY);
    driver.setKey(1, 45);
    scene->createRelation(ConstraintType::Position, {null.id()}, {mesh.id()});
    ASSERT_EQ(SAA_updatelistGet(&sceneHandle), statusNoUpdateList);

    scene->evaluate();
    ASSERT_EQ(SAA_updatelistGet(&sceneHandle), statusSuccess);
    int32_t count = 0;
    ASSERT_EQ(SAA_updatelistGetNbElements(&sceneHandle, &count), statusSuccess);
    ASSERT_EQ(count, 4);
    std::vector<ElementHandle> elements(4);
    std::vector<int32_t> relations(4), activeCounts(4);
    ASSERT_EQ(SAA_updatelistGetElements(&sceneHandle, count, elements.data()), statusSuccess);
    ASSERT_EQ(SAA_updatelistGetRelations(&sceneHandle, count, relations.data()), statusSuccess);
    ASSERT_EQ(SAA_updatelistGetNbActiveElements(&sceneHandle, count, activeCounts.data()), statusSuccess);
    std::vector<ElementHandle> active(5);
    ASSERT_EQ(SAA_updatelistGetActiveElements(&sceneHandle, count, activeCounts.data(), active.data()), statusSuccess);

    const ElementId icon = scene->findEffect(context)->icon;
    const std::vector<std::pair<ElementId, int32_t>> expected = {
        {null.id(), kUpdateAnimation}, {icon, kUpdateCustomEffect}, {mesh.id(), kUpdateCustomEffect},
        {mesh.id(), SAA_RELATION_CNS_POSITION}};
    const std::vector<ElementId> expectedActive = {driver.id(), curve, icon, null.id()};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(elements[i].word[2], expected[i].first) << i;
        EXPECT_EQ(relations[i], expected[i].second) << i;
        EXPECT_EQ(activeCounts[i], 1) << i;
        EXPECT_EQ(active[i].word[2], expectedActive[i]) << i;
    }

    ASSERT_EQ(SAA_updatelistClear(&sceneHandle), statusSuccess);
    EXPECT_EQ(SAA_updatelistGet(&sceneHandle), statusNoUpdateList);
    EXPECT_EQ(SAA_updatelistGetNbElements(&sceneHandle, &count), statusNoUpdateList);
}

}  // namespace
}  // namespace hosttest

namespace hosttest {
namespace {

// A keyed Bezier vertex carries both its handles: the curve keeps its shape
// around the vertex instead of kinking (the base and the evaluated curve).
TEST_F(HostTest, KeyedBezierVertexMovesItsHandles) {
    geom::SplineCurve bezier;
    bezier.type = geom::SplineType::Bezier;
    for (int i = 0; i < 3; ++i) bezier.vertices.push_back(geom::Point4{double(i), 0, 0, 1});
    for (int i = 0; i < 3; ++i) {
        bezier.handles.push_back(geom::Point4{i - 0.3, 0.1 * i, 0, 1});
        bezier.handles.push_back(geom::Point4{i + 0.3, -0.1 * i, 0.2, 1});
    }
    Model &curve = scene->createModel("bezier", bezier);
    scene->animateVertex(curve.id(), 1, 1).setKey(1, 0);
    scene->animateVertex(curve.id(), 1, 1).setKey(5, 2);
    scene->animateVertex(curve.id(), 1, 0).setKey(1, 1);
    scene->animateVertex(curve.id(), 1, 0).setKey(5, -1);
    for (int32_t frame : {3, 5, 2, 1}) {
        scene->setCurrentFrame(frame);
        for (Geometry g : {Geometry::Base, Geometry::Evaluated}) {
            const auto &shape = std::get<geom::SplineCurve>(curve.shape(g));
            const double t = (frame - 1) / 4.0;
            EXPECT_NEAR(shape.vertices[1].y, 2 * t, 1e-12);
            for (int k : {0, 1}) {
                const geom::Point4 &h = shape.handles[2 + std::size_t(k)], &rest = bezier.handles[2 + std::size_t(k)];
                EXPECT_NEAR(h.x - shape.vertices[1].x, rest.x - 1, 1e-12) << "frame " << frame;
                EXPECT_NEAR(h.y - shape.vertices[1].y, rest.y, 1e-12) << "frame " << frame;
                EXPECT_NEAR(h.z, rest.z, 1e-12);
            }
            // The other vertices' handles stay where they were.
            EXPECT_NEAR(shape.handles[0].x, -0.3, 1e-12);
            EXPECT_NEAR(shape.handles[5].x, 2.3, 1e-12);
        }
    }
}

}  // namespace
}  // namespace hosttest
