// The six entry points, through the real shared plug-in loaded by the host.
#include "pluginHost.h"

#include <gtest/gtest.h>

namespace plovenstrand::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using SplineType = saahost::geom::SplineType;

// Compared as a whole by shown(), so any change to the plug-in's wording has to be made here too.
const char kSelectionWarning[] = "One curve must be selected to create the Plovenstrand.d101 effect.";

class EntryPoints : public PluginHost {};

TEST_F(EntryPoints, SetupRefusesAnythingButOneCurve) {
    const ElementId first = spline(SplineType::Linear, 3, "first");
    const ElementId second = spline(SplineType::Linear, 3, "second");
    const ElementId square = mesh();
    const struct {
        const char *name;
        std::vector<ElementId> selection;
    } cases[] = {{"nothing", {}}, {"two curves", {first, second}}, {"a mesh", {square}}};
    for (const auto &c : cases) {
        saahost::Host::instance().clearStatusLog();
        // Starts at a value that is neither 0 nor a likely context, so the 0 expected below must
        // have been written during the refused creation.
        CustomContext context = -1;
        EXPECT_EQ(create(c.selection, context), statusDeclined) << c.name;
        EXPECT_EQ(context, 0) << c.name;
        EXPECT_TRUE(shown(SAA_STATUSBAR_WARNING, kSelectionWarning)) << c.name;
        // One entry exactly: a refusal is reported once and brings no further message with it.
        EXPECT_EQ(statusLog().size(), 1u) << c.name;
    }
    EXPECT_TRUE(scene_->effects().empty());
}

// Each row makes one curve and either expects an effect (minimum 0) or a refusal that names the
// minimum. For NURBS rows the minimum is the degree plus one, so degree 3 needs 4 points and
// degree 1 accepts 2; being closed does not lower it.
TEST_F(EntryPoints, SetupChecksTheCurvesControlPoints) {
    const struct {
        const char *name;
        bool isNurbs;
        // For spline rows this number is cast to SplineType, so the rows depend on the numeric
        // values of that enum; for NURBS rows it is the degree.
        int typeOrDegree;
        int count;
        bool closed;
        int minimum;  // 0: accepted
    } cases[] = {
        {"linear spline, 2 points", false, 0, 2, false, 0},
        {"linear spline, 1 point", false, 0, 1, false, 2},
        {"Bezier spline, 2 points", false, 1, 2, false, 0},
        {"B-spline, 3 points", false, 2, 3, false, 4},
        {"B-spline, 4 points", false, 2, 4, false, 0},
        {"cardinal spline, 3 points", false, 3, 3, false, 4},
        {"NURBS degree 3, 3 points", true, 3, 3, true, 4},
        {"NURBS degree 3, 4 points", true, 3, 4, false, 0},
        {"NURBS degree 1, 2 points", true, 1, 2, false, 0},
    };
    for (const auto &c : cases) {
        saahost::Host::instance().clearStatusLog();
        // The distance from the start of the table is the row index, so every curve gets its own
        // name: the second row makes curve1, and its message must read "Reference curve curve1
        // must at least have 2 control points to be valid."
        const std::string name = std::string("curve") + std::to_string(&c - cases);
        const ElementId curve = c.isNurbs ? nurbs(c.typeOrDegree, c.count, c.closed, name)
                                          : spline(static_cast<SplineType>(c.typeOrDegree), c.count, name);
        CustomContext context = 0;
        const SaaStatus status = create({curve}, context);
        if (c.minimum == 0) {
            EXPECT_EQ(status, 0) << c.name;
            EXPECT_NE(context, 0) << c.name;
            // Effects of earlier accepted rows are not removed, so the effect is looked up by the
            // context just returned.
            const saahost::EffectInstance *effect = scene_->findEffect(context);
            ASSERT_NE(effect, nullptr) << c.name;
            // The reference curve is expected at index 1 of the effect's arguments, not at index
            // 0.
            EXPECT_EQ(effect->arguments[1], curve) << c.name;
        } else {
            EXPECT_EQ(status, statusDeclined) << c.name;
            EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR, "Reference curve " + name + " must at least have " +
                                                       std::to_string(c.minimum) + " control points to be valid."))
                << c.name;
        }
    }
}

TEST_F(EntryPoints, SetupReportsAFailedSdkCallAsFailed) {
    const ElementId curve = spline(SplineType::Linear, 3);
    // The fault is armed on SAA_sceneInitInternal, while the message names SAA_sceneInit. The
    // expected text stops before the line number, so edits that move lines in the plug-in do not
    // break the test.
    saahost::Host::instance().faults().failCall("SAA_sceneInitInternal", 1, statusBadArgument);
    CustomContext context = 0;
    EXPECT_EQ(create({curve}, context), statusFailed);
    EXPECT_TRUE(shownStarting("SOFTIMAGE|SDK function SAA_sceneInit returned error 22 (plovenstrand line "));

    saahost::Host::instance().faults().failCall("SAA_customContextAddArgument", 1, statusBadArgument);
    // The log still holds the first message, but the two prefixes name different functions, so the
    // check below cannot be met by the old entry.
    EXPECT_EQ(create({curve}, context), statusFailed);
    EXPECT_TRUE(shownStarting("SOFTIMAGE|SDK function SAA_customContextAddArgument returned error 22"));
}

TEST_F(EntryPoints, InitClearsOnlyTheCopyWithResultsFlag) {
    // With every bit set beforehand, any other bit that Init cleared would show as well.
    // 0xFFFFFFFF without 0x00040000 is 0xFFFBFFFF.
    saahost::Host::instance().setCopyFlags(0xFFFFFFFFu);
    CustomContext context = 0;
    ASSERT_EQ(create({spline(SplineType::Linear, 3)}, context), 0);
    EXPECT_EQ(saahost::Host::instance().copyFlags(), 0xFFFBFFFFu);

    // A failing flag call is reported and does not fail Init.
    for (const char *function : {"SAA_copyFlagGet", "SAA_copyFlagSet"}) {
        // The copy flag 0x40000 plus one unrelated bit: if either the read or the write fails,
        // both must still be set afterwards.
        saahost::Host::instance().setCopyFlags(0x40001u);
        saahost::Host::instance().clearStatusLog();
        saahost::Host::instance().faults().failCall(function, 1, statusBadArgument);
        ASSERT_EQ(create({spline(SplineType::Linear, 3, "other")}, context), 0) << function;
        EXPECT_EQ(saahost::Host::instance().copyFlags(), 0x40001u) << function;
        EXPECT_TRUE(shownStarting(std::string("SOFTIMAGE|SDK function ") + function + " returned error 22"))
            << function;
    }
}

TEST_F(EntryPoints, InitKeepsTheRecordThatSetupAttached) {
    void *afterSetup = nullptr;
    saahost::EffectCreation creation;
    CustomContext context = 0;
    // The callback runs inside create, so it sees the record before creation has finished. If Init
    // attached a record of its own, the pointer compared at the end would differ from this one.
    creation.editDialog = [&](CustomContext created) { afterSetup = scene_->findEffect(created)->instanceData; };
    ASSERT_EQ(create({spline(SplineType::Linear, 3)}, context, creation), 0);
    ASSERT_NE(afterSetup, nullptr);
    EXPECT_EQ(scene_->findEffect(context)->instanceData, afterSetup);
}

TEST_F(EntryPoints, UpdateOutsideAResultIsAnInternalErrorButNotAFailure) {
    CustomContext context = 0;
    ASSERT_EQ(create({spline(SplineType::Linear, 3)}, context), 0);
    // Update is called directly instead of through scene_->evaluate(). The message is required,
    // yet the status stays 0.
    saahost::Host::instance().clearStatusLog();
    // Outside an evaluation the host gives result index -1.
    EXPECT_EQ(type_->entryPoints.update(context), 0);
    EXPECT_TRUE(shownStarting("Halvane effect internal error (plovenstrand line "));
}

TEST_F(EntryPoints, UpdateDeclinesOnceTheCurveBecameANull) {
    const ElementId curve = spline(SplineType::Linear, 3, "spine");
    CustomContext context = 0;
    ASSERT_EQ(create({curve}, context), 0);
    // A first evaluation with the curve intact must succeed, so that the later refusal can only
    // come from the change of shape.
    scene_->evaluate();
    EXPECT_EQ(scene_->findEffect(context)->lastUpdateStatus, 0);

    // Both the base and the evaluated shape are emptied while the model itself stays in the scene,
    // which is why the warning can still name it as spine.
    scene_->model(curve).base = saahost::Shape{};
    scene_->model(curve).evaluated = saahost::Shape{};
    saahost::Host::instance().clearStatusLog();
    scene_->evaluate();
    EXPECT_EQ(scene_->findEffect(context)->lastUpdateStatus, statusDeclined);
    EXPECT_TRUE(shown(SAA_STATUSBAR_WARNING,
                      "Disabling plovenstrand since its reference curve spine was deleted into a null."));
}

TEST_F(EntryPoints, EntryPointsWithoutTheirRecordDecline) {
    CustomContext context = 0;
    ASSERT_EQ(create({spline(SplineType::Linear, 3)}, context), 0);
    // Calling the entry point by hand releases the record but leaves the effect in the scene, so
    // the context stays valid for the calls below and only the record is gone.
    ASSERT_EQ(type_->entryPoints.cleanup(context), 0);
    EXPECT_EQ(scene_->findEffect(context)->instanceData, nullptr);
    for (auto entry : {type_->entryPoints.edit, type_->entryPoints.save}) {
        saahost::Host::instance().clearStatusLog();
        EXPECT_EQ(entry(context), statusDeclined);
        EXPECT_TRUE(shownStarting("Halvane effect internal error (plovenstrand line "));
    }
    // A second Cleanup finds nothing to release.
    EXPECT_EQ(type_->entryPoints.cleanup(context), 0);
}

// Cleanup frees the record whatever query fails, and a failed query fails
// the step after its message.
TEST_F(EntryPoints, CleanupReleasesTheRecordAndFailsWithAFailedQuery) {
    for (const char *function : {"SAA_customContextGetIcon", "SAA_customContextGetInstanceData"}) {
        CustomContext context = 0;
        ASSERT_EQ(create({spline(SplineType::Linear, 3)}, context), 0);
        saahost::Host::instance().clearStatusLog();
        saahost::Host::instance().faults().failCall(function, 1, statusBadArgument);
        EXPECT_EQ(type_->entryPoints.cleanup(context), statusFailed) << function;
        // Holds for the second round too, where the failing call is the very query for the
        // instance data.
        EXPECT_EQ(scene_->findEffect(context)->instanceData, nullptr) << function;
        EXPECT_TRUE(shownStarting(std::string("SOFTIMAGE|SDK function ") + function + " returned error 22"))
            << function;
        // Removes the effect whose Cleanup was already called by hand, so the next round starts
        // without it.
        scene_->destroyEffect(context);
    }
}

TEST_F(EntryPoints, EditAndSaveRunOnALiveEffect) {
    CustomContext context = 0;
    ASSERT_EQ(create({spline(SplineType::Linear, 3)}, context), 0);
    EXPECT_EQ(scene_->editEffect(context), 0);
    EXPECT_EQ(scene_->saveEffects(nullptr), 0);
}

TEST_F(EntryPoints, FullTraceNamesEachStep) {
    // Set after SetUp has cleared the variable and before create, since the line for Setup is
    // expected as well; TearDown clears it again.
    setenv("HVN_PRINT_DEBUG_MESSAGES", "A", 1);
    CustomContext context = 0;
    // The capture has to span all three calls: create gives the Setup and Init lines, editEffect
    // the Edit line and destroyEffect the last. Each line is searched for separately, so other
    // output between them is allowed and their order is not checked.
    CaptureStderr();
    ASSERT_EQ(create({spline(SplineType::Linear, 3)}, context), 0);
    scene_->editEffect(context);
    scene_->destroyEffect(context);
    const std::string trace = GetCapturedStderr();
    for (const char *line : {"EFFECT plovenstrand: Setup\n", "EFFECT plovenstrand: Init\n",
                             "EFFECT plovenstrand: Edit\n", "EFFECT plovenstrand: Icon destroy callback\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line << " in\n" << trace;
}

}  // namespace
}  // namespace plovenstrand::testing
