// Clamping and unclamping through the Clamp curve, and the update that carries
// the clamped elements with the reference curve.
#include "effectFixture.h"

namespace plovenstrand::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Drives an effect through its Clamp curve and checks what clamping records and what later updates
// do with it. The fixture puts one mesh inside the volume and one far outside, so that a test can
// tell the elements that were gathered from those that were not. Keying the curve clamps or
// unclamps; after that the reference curve or its parent is moved and the scene evaluated, and the
// matrices, the result list and the evaluated vertices are compared. The order matters, since
// movement is measured from where the curve stood when it was clamped.
class EffectClamp : public EffectTest {
protected:
    void SetUp() override {
        EffectTest::SetUp();
        near_ = mesh("near", 1.0, 0.5);  // inside the volume (radius 2.5)
        far_ = mesh("far", 1.0, 40.0);   // far outside
    }
    // Sets the translation and does not add to it, so moveCurve(0, 0, 0) puts the curve back.
    // Vertices and matrices follow with the next evaluation.
    void moveCurve(double x, double y, double z) {
        scene_->model(curve_).local.translation = saahost::geom::Vec3{x, y, z};
    }
    ElementId near_ = saahost::kNoElement;
    ElementId far_ = saahost::kNoElement;
};

TEST_F(EffectClamp, ClampCurveAtOneClampsAndAtZeroUnclamps) {
    Effect &effect = create();
    saahost::Host::instance().clearStatusLog();
    setClamp(1.0f);
    EXPECT_NE(effect.clamped(), 0);
    // The state is kept twice, in the Effect and as a record on the icon. The record has size 2
    // while clamped and 0 afterwards, and both must change together.
    EXPECT_EQ(recordSize(icon_, kTagEffectClamped), 2);
    EXPECT_TRUE(shown(SAA_STATUSBAR_INFO, "plovenstrand clamped."));
    // The mesh inside became a result of list 0, after the icon.
    ASSERT_EQ(instance_->results[0].size(), 2u);
    EXPECT_EQ(instance_->results[0][1], near_);

    // Cleared so that the message looked for next can only come from unclamping.
    saahost::Host::instance().clearStatusLog();
    setClamp(0.0f);
    EXPECT_EQ(effect.clamped(), 0);
    EXPECT_EQ(recordSize(icon_, kTagEffectClamped), 0);
    EXPECT_TRUE(shown(SAA_STATUSBAR_INFO, "plovenstrand unclamped."));
    EXPECT_EQ(instance_->results[0].size(), 1u);
}

TEST_F(EffectClamp, ValuesThatDoNotSwitchChangeNothing) {
    Effect &effect = create();
    traceMode = 'A';
    // 0.5 unclamped, 0.0 unclamped, then 1.0 twice: the second time already clamped.
    const struct {
        float value;
        SaaBoolean clampedAfter;
        // The value 0.5 leaves the state as it finds it: unclamped in the first step, clamped in
        // the last. Of the four steps, the change to 1.0 alone may trace a clamp update.
        bool traced;
    } steps[] = {{0.5f, 0, false}, {0.0f, 0, false}, {1.0f, 1, true}, {0.5f, 1, false}};
    for (const auto &step : steps) {
        // Captured anew for each step, so that the text of the step that clamps is not found again
        // in the next one.
        CaptureStderr();
        setClamp(step.value);
        const std::string trace = GetCapturedStderr();
        EXPECT_EQ(effect.clamped(), step.clampedAfter) << step.value;
        EXPECT_EQ(trace.find("Before clamp update frame") != std::string::npos, step.traced) << step.value;
    }
}

TEST_F(EffectClamp, LockedEffectStaysClampedButTheFrameIsSetAgain) {
    Effect &effect = create({{"lockClamping", state(1)}});
    setClamp(1.0f);
    ASSERT_NE(effect.clamped(), 0);
    // Tracing starts after the first clamp, so the captured text belongs to the attempt to unclamp
    // alone.
    traceMode = 'A';
    saahost::Host::instance().clearStatusLog();
    CaptureStderr();
    setClamp(0.0f);
    const std::string trace = GetCapturedStderr();
    EXPECT_NE(effect.clamped(), 0);
    EXPECT_EQ(recordSize(icon_, kTagEffectClamped), 2);
    EXPECT_FALSE(shown(SAA_STATUSBAR_INFO, "plovenstrand unclamped."));
    // Both trace lines must name the current frame: the update goes through its frame steps and
    // ends where it started, although the lock keeps the effect clamped.
    const int frame = scene_->currentFrame();
    EXPECT_NE(trace.find("EFFECT plovenstrand: Before clamp update frame " + std::to_string(frame) + "\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("EFFECT plovenstrand: After clamp update frame " + std::to_string(frame) + "\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("Update list relations:\n"), std::string::npos) << trace;
}

TEST_F(EffectClamp, TimingTraceShowsOnlyTheClampTime) {
    create();
    traceMode = 'T';
    CaptureStderr();
    setClamp(1.0f);
    // The whole output is compared, so any further trace line in this mode would fail the test.
    EXPECT_EQ(GetCapturedStderr(), "EFFECT plovenstrand: Clamp time 0\n");
    CaptureStderr();
    setClamp(0.0f);
    EXPECT_EQ(GetCapturedStderr(), "EFFECT plovenstrand: Declamp time 0\n");
}

TEST_F(EffectClamp, RootCurveClampsWithAnIdentityParent) {
    moveCurve(0, 0, 3);
    Effect &effect = create();
    setClamp(1.0f);
    // A parent word of -1 marks a curve that had no parent when it was clamped.
    EXPECT_EQ(effect.clampParent().word[2], -1);
    expectIdentity(effect.clampParentMatrix());
    // clampInverse undoes the curve's translation.
    EXPECT_NEAR(effect.clampInverse()[3][2], -3.0f, 1e-6f);
    // Not moved since: the curve motion is the identity, and so is the
    // hierarchy change of a curve that is a root then and now.
    expectIdentity(effect.moveMatrix(), 1e-6f);
    expectIdentity(effect.parentChange());
    EXPECT_EQ(effect.hierarchyState(), 1);
}

TEST_F(EffectClamp, ParentedCurveKeepsItsParentsMatrix) {
    const ElementId parent = null("holder");
    scene_->model(parent).local.translation = saahost::geom::Vec3{0, 0, 5};
    scene_->setParent(curve_, parent, true);
    Effect &effect = create();
    setClamp(1.0f);
    EXPECT_EQ(effect.clampParent().word[2], parent);
    // The translation is in the last row of the matrix, so [3][2] is the holder's z of 5. The
    // parent has not moved since clamping, which is why the change below is the identity.
    EXPECT_EQ(effect.clampParentMatrix()[3][2], 5.0f);
    expectIdentity(effect.parentChange(), 1e-6f);
}

TEST_F(EffectClamp, UnclampedEffectComputesNothingAndMovesNothing) {
    Effect &effect = create();
    moveCurve(0, 2, 0);
    scene_->evaluate();
    // The curve has moved by 2, yet the matrix stays the identity, because there is no clamped
    // position to measure from.
    expectIdentity(effect.moveMatrix());
    EXPECT_EQ(effect.motion(), nullptr);
    EXPECT_EQ(evaluatedVertices(near_)[0].y, 0.5);
    // The own update still sets the Clamp curve to step from key to key.
    EXPECT_EQ(scene_->findCurve(instance_->findOperatorCurve("Clamp"))->interpolation(),
              saahost::Interpolation::Constant);
}

TEST_F(EffectClamp, ClampedElementsFollowTheCurve) {
    Effect &effect = create();
    setClamp(1.0f);
    moveCurve(0, 2, 0);
    scene_->evaluate();
    EXPECT_EQ(instance_->lastUpdateStatus, 0);
    EXPECT_NEAR(effect.moveMatrix()[3][1], 2.0f, 1e-6f);
    EXPECT_NE(effect.motion(), nullptr);
    // Each vertex moves up by a damped part of the curve's motion; the far
    // mesh is not touched.
    for (const Point4 &vertex : evaluatedVertices(near_)) {
        // The mesh starts at y = 0.5 and the curve rises by 2, so a vertex that followed fully
        // would reach 2.5. It must rise by more than 0.1 and may not pass that height.
        EXPECT_GT(vertex.y, 0.5 + 0.1) << vertex.x << "," << vertex.z;
        EXPECT_LE(vertex.y, 2.5 + 1e-6) << vertex.x << "," << vertex.z;
    }
    for (const Point4 &vertex : evaluatedVertices(far_)) EXPECT_EQ(vertex.y, 40.0);

    // Unclamped: the vertices are left where the model has them.
    setClamp(0.0f);
    scene_->evaluate();
    for (const Point4 &vertex : evaluatedVertices(near_)) EXPECT_EQ(vertex.y, 0.5);
}

TEST_F(EffectClamp, ReparentingSuspendsOnlyTheAdditiveDeformation) {
    const char *reparented =
        "plovenstrand cannot apply an additive deformation since it was reparented after clamping. Unclamp then "
        "reclamp plovenstrand within its new hierarchy to use the \"Additive Deformation\" option.";
    const ElementId holder = null("holder");
    // Runs the same moves without and with the additive option. The warning and the suspended
    // motion are expected in the second round, the state change in both.
    for (int16_t additive : {0, 1}) {
        Effect &effect = create({{"additiveFx", state(additive)}});
        setClamp(1.0f);
        scene_->setParent(curve_, holder, true);
        // Cleared after the new parent is set, so that the warning must come from the evaluation.
        saahost::Host::instance().clearStatusLog();
        scene_->evaluate();
        // State 0 means that the curve's parent is no longer the one it had when clamped; 1 means
        // that it is.
        EXPECT_EQ(effect.hierarchyState(), 0) << additive;
        EXPECT_EQ(shown(SAA_STATUSBAR_WARNING, reparented), additive != 0) << additive;
        if (!additive) {
            EXPECT_TRUE(statusLog().empty());
        }

        // Moved under its new parent: only the non-additive effect moves the mesh.
        scene_->model(holder).local.translation = saahost::geom::Vec3{0, 1, 0};
        scene_->evaluate();
        const double y = evaluatedVertices(near_)[0].y;
        if (additive) {
            // Exact equality, because a suspended deformation leaves the vertex untouched instead
            // of moving it by very little.
            EXPECT_EQ(y, 0.5);
        } else {
            EXPECT_GT(y, 0.5);
        }

        // Back under no parent, as when clamped: the warning ends and moves resume.
        scene_->model(holder).local.translation = saahost::geom::Vec3{0, 0, 0};
        scene_->setParent(curve_, saahost::kNoElement, true);
        moveCurve(0, 1, 0);
        saahost::Host::instance().clearStatusLog();
        scene_->evaluate();
        EXPECT_EQ(effect.hierarchyState(), 1) << additive;
        EXPECT_FALSE(shown(SAA_STATUSBAR_WARNING, reparented)) << additive;
        EXPECT_GT(evaluatedVertices(near_)[0].y, 0.5) << additive;

        // The next round creates its own effect and must find the curve at the origin; the
        // reference to this round's effect is not used after this.
        scene_->destroyEffect(context_);
        moveCurve(0, 0, 0);
    }
}

TEST_F(EffectClamp, FailedGatheringLeavesTheEffectUnclamped) {
    Effect &effect = create();
    // The failure hits one call. clamp is called directly here, and not through the Clamp curve,
    // so that its status can be checked.
    saahost::Host::instance().faults().failCall("SAA_modelGetMatrix", 1, statusBadArgument);
    EXPECT_EQ(effect.clamp(context_), statusBadArgument);
    EXPECT_EQ(effect.clamped(), 0);
    EXPECT_EQ(recordSize(icon_, kTagEffectClamped), 0);
    EXPECT_TRUE(shownStarting("SOFTIMAGE|SDK function SAA_modelGetMatrix returned error 22 (Effect line "));
    // The same effect can be clamped again without any repair, so the failed attempt left nothing
    // behind that blocks it.
    ASSERT_EQ(effect.clamp(context_), 0);
    EXPECT_NE(effect.clamped(), 0);
}

}  // namespace
}  // namespace plovenstrand::testing
