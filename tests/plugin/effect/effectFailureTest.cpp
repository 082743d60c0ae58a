// The effect's failure paths: a restore or an Init that fails part way, a
// half-built effect, damaged clamping-state records, frame motions across a
// re-clamp, and a reference-curve callback the host could not remove.
#include "effectFixture.h"

#include <algorithm>
#include <array>
#include <map>

namespace plovenstrand::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class EffectFailure : public EffectTest {
protected:
    void SetUp() override {
        EffectTest::SetUp();
        near_ = mesh("near", 1.0, 0.5);  // inside the volume
    }
    void TearDown() override {
        unsetenv("HVN_PLOVENSTRAND_NB_FRAMES");
        EffectTest::TearDown();
    }

    // What a scene file keeps of an effect saved while clamped.
    struct SavedEffect {
        std::map<std::string, saahost::UserDataRecord> records;
        std::array<std::vector<ElementId>, 3> results;
        ElementId icon = saahost::kNoElement;
    };

    // Creates and clamps an effect, saves it, then destroys it: the saved
    // pointer record holds the address of a freed effect.
    SavedEffect saveClampedEffectAndDestroyIt() {
        create();
        setClamp(1.0f);
        SavedEffect saved;
        EXPECT_EQ(scene_->saveEffects([&] { saved.records = scene_->find(icon_)->userData; }), 0);
        saved.results = instance_->results;
        saved.icon = icon_;
        EXPECT_EQ(saved.records.count(kTagEffectPtr), 1u);
        scene_->destroyEffect(context_);
        return saved;
    }

    // Restores an effect on a new icon carrying these records, with the saved
    // results (the old icon replaced by the new one) and the Clamp curve at 1.
    SaaStatus restore(const SavedEffect &saved, CustomContext &context) {
        const ElementId icon = null("plovenstrand");
        scene_->find(icon)->userData = saved.records;
        saahost::EffectRestore restore;
        restore.icon = icon;
        restore.arguments = {icon, curve_, saahost::kNoElement};
        restore.results = saved.results;
        for (auto &list : restore.results)
            for (ElementId &result : list)
                if (result == saved.icon) result = icon;
        restore.curveKeys = {{"Clamp", {saahost::Key{double(scene_->currentFrame()), 1.0f}}}};
        const SaaStatus status = scene_->restoreEffect(*type_, restore, &context);
        instance_ = scene_->findEffect(context);
        icon_ = icon;
        return status;
    }

    // The effect object of an icon through its destroy callback, which holds
    // it even when no pointer record does.
    Effect *effectOfIcon(ElementId icon) {
        for (const saahost::ElementCallback &callback : scene_->find(icon)->callbacks)
            if (callback.callback == Effect::iconDestroyCallback) return static_cast<Effect *>(callback.userData);
        return nullptr;
    }

    std::array<std::vector<ElementId>, 3> placeholders() const { return {{{icon_}, {icon_}, {icon_}}}; }

    ElementId near_ = saahost::kNoElement;
};

// A failed restore must not leave the saved address on the icon: every later
// entry point would take it for a live effect.
TEST_F(EffectFailure, FailedRestoreLeavesNoPointerFromTheSavingRun) {
    const SavedEffect saved = saveClampedEffectAndDestroyIt();
    const struct {
        const char *name;
        const char *function;  // null: the record itself fails
        bool pointerRemoved;
    } cases[] = {
        {"clamping-state record of an unknown size", nullptr, true},
        {"icon callback refused", "SAA_elementAddCallback", true},
        {"arguments unreadable", "SAA_customContextGetArguments", true},
        {"restore state unreadable", "SAA_customContextGetState", true},
        {"stale pointer cannot be removed", "SAA_elementDestroyUserData", false},
    };
    for (const auto &c : cases) {
        SavedEffect damaged = saved;
        if (c.function == nullptr)
            damaged.records[kTagClampState].bytes.assign(100, 0);
        else
            saahost::Host::instance().faults().failCall(c.function, 1, statusBadArgument);
        CustomContext context = 0;
        EXPECT_EQ(restore(damaged, context), statusFailed) << c.name;
        EXPECT_EQ(recordSize(icon_, kTagEffectPtr) > 0, !c.pointerRemoved) << c.name;
        // Neither finds an effect: Save declines, Edit fails.
        EXPECT_EQ(type_->entryPoints.save(context), statusDeclined) << c.name;
        EXPECT_EQ(scene_->editEffect(context), c.pointerRemoved ? statusFailed : statusDeclined) << c.name;
    }
}

// Whatever construction step failed, the half-built effect that its
// callbacks keep alive neither clamps, nor updates, nor saves; each refusal
// is a failed step, and says so.
TEST_F(EffectFailure, HalfBuiltEffectRefusesToClampUpdateAndSave) {
    const struct {
        const char *function;
        int call;
    } cases[] = {
        {"SAA_customContextGetCustomValueList", 1},
        {"SAA_customContextGetState", 1},
        {"SAA_elementSetUserData", 1},  // the pointer record
    };
    for (const auto &c : cases) {
        // Saved without the save calls: no records; the icon heads each list.
        SavedEffect unclamped;
        unclamped.results = {{{unclamped.icon}, {unclamped.icon}, {unclamped.icon}}};
        saahost::Host::instance().faults().failCall(c.function, c.call, statusBadArgument);
        CustomContext context = 0;
        ASSERT_EQ(restore(unclamped, context), statusFailed) << c.function;
        Effect *effect = effectOfIcon(icon_);
        ASSERT_NE(effect, nullptr) << c.function;
        EXPECT_FALSE(effect->built()) << c.function;

        const auto &log = saahost::Host::instance().statusLog();
        auto refusalsShown = [&] {
            size_t shown = 0;
            for (const auto &entry : log)
                shown += entry.level == SAA_STATUSBAR_ERROR &&
                         entry.text.rfind("Halvane effect internal error (Effect line ", 0) == 0;
            return shown;
        };
        // The Clamp curve reads 1: the callback asks for a clamp, and its
        // refusal is reported as the callback's failure.
        saahost::Host::instance().clearStatusLog();
        scene_->evaluate();
        EXPECT_EQ(effect->clamped(), 0) << c.function;
        EXPECT_EQ(instance_->results, placeholders()) << c.function;
        EXPECT_EQ(refusalsShown(), 1u) << c.function;
        EXPECT_EQ(log.size(), 1u) << c.function;
        EXPECT_EQ(effect->clamp(context), statusInternalError) << c.function;
        EXPECT_EQ(effect->update(context, 1), statusInternalError) << c.function;
        EXPECT_EQ(effect->save(context), statusInternalError) << c.function;
        EXPECT_EQ(refusalsShown(), 4u) << c.function;
        EXPECT_EQ(recordSize(icon_, kTagClampState), 0) << c.function;
        EXPECT_EQ(evaluatedVertices(near_)[0].y, 0.5) << c.function;
    }
}

// A re-clamp captures the rest frames again, which may reallocate the frame
// motions; an element update before the effect's own one must not use the
// motions of the earlier clamp.
TEST_F(EffectFailure, ClampAndUnclampForgetTheFrameMotions) {
    Effect &effect = create();
    setClamp(1.0f);
    scene_->model(curve_).local.translation = saahost::geom::Vec3{0, 1, 0};
    scene_->evaluate();
    ASSERT_NE(effect.motion(), nullptr);

    ASSERT_EQ(effect.unclamp(context_), 0);
    EXPECT_EQ(effect.motion(), nullptr);

    // Another frame count: the frames are allocated anew.
    setenv("HVN_PLOVENSTRAND_NB_FRAMES", "7", 1);
    ASSERT_EQ(effect.clamp(context_), 0);
    EXPECT_EQ(effect.motion(), nullptr);
    ASSERT_EQ(instance_->results[0].size(), 2u);
    // The element's update without the effect's own: the mesh follows the
    // curve as a whole, with the motion of the earlier evaluation.
    EXPECT_EQ(effect.update(context_, 1), 0);
}

TEST_F(EffectFailure, InitThatCannotWatchItsIconFreesTheEffect) {
    const int32_t live = Effect::liveCount();
    saahost::Host::instance().faults().failCall("SAA_elementAddCallback", 1, statusBadArgument);
    scene_->select({curve_});
    EXPECT_EQ(scene_->createEffect(*type_, &context_), statusFailed);
    EXPECT_TRUE(shownStarting("SOFTIMAGE|SDK function SAA_elementAddCallback returned error 22 (Effect line "));
    EXPECT_EQ(Effect::liveCount(), live);
}

// The reference curve outlives the icon (it is destroyed later at scene
// close) and the host refused to remove its callback from it.
TEST_F(EffectFailure, CallbackLeftOnTheReferenceCurveNeverReachesTheFreedEffect) {
    create();
    const ElementId later = null("later");  // destroyed after the icon
    scene_->setParent(curve_, later, true);
    const int32_t live = Effect::liveCount();
    saahost::Host::instance().faults().failCall("SAA_elementRemoveCallback", 1, statusBadArgument);
    traceMode = 'A';
    CaptureStderr();
    scene_ = &saahost::Host::instance().newScene();
    const std::string trace = GetCapturedStderr();
    EXPECT_TRUE(shownStarting("SOFTIMAGE|SDK function SAA_elementRemoveCallback returned error 22 (Effect line "));
    EXPECT_NE(trace.find(": Reference model spine destroy callback\n"), std::string::npos)
        << trace;
    EXPECT_EQ(trace.find("Ignore duplicated reference model"), std::string::npos) << trace;
    EXPECT_EQ(Effect::liveCount(), live - 1);
}

// A clamping-state record that reads as unclamped beside the saved results of
// a clamped selection (zeroed, or its words reversed so that the clamped flag
// reads the reserved bytes): the restored elements are released, and the next
// clamp gathers afresh.
TEST_F(EffectFailure, RecordReadAsUnclampedReleasesTheRestoredSelection) {
    const SavedEffect saved = saveClampedEffectAndDestroyIt();
    ASSERT_EQ(saved.results[0].size(), 2u);
    ASSERT_EQ(saved.records.at(kTagClampState).bytes.size(), 140u);
    std::vector<uint8_t> reversedWords = saved.records.at(kTagClampState).bytes;
    for (size_t word = 0; word < reversedWords.size(); word += 4)
        std::reverse(reversedWords.begin() + long(word), reversedWords.begin() + long(word) + 4);
    const struct {
        const char *name;
        std::vector<uint8_t> record;
    } cases[] = {{"zeroed", std::vector<uint8_t>(140, 0)}, {"words reversed", reversedWords}};
    for (const auto &c : cases) {
        SavedEffect damaged = saved;
        damaged.records[kTagClampState].bytes = c.record;
        CustomContext context = 0;
        // The restore alone, before any evaluation.
        ASSERT_EQ(restore(damaged, context), 0) << c.name;
        Effect *effect = nullptr;
        ASSERT_EQ(Effect::findEffect(sceneHandle_, handle(icon_), effect), 0) << c.name;
        ASSERT_NE(effect, nullptr) << c.name;
        EXPECT_EQ(effect->clamped(), 0) << c.name;
        EXPECT_EQ(recordSize(icon_, kTagEffectClamped), 0) << c.name;
        EXPECT_EQ(instance_->results, placeholders()) << c.name;
        EXPECT_EQ(effect->volume()->selectedAt(1), nullptr) << c.name;
        EXPECT_EQ(recordSize(icon_, elementTag(1, kTagSelVertices).c_str()), 0) << c.name;

        // The Clamp curve at 1 gathers the mesh again.
        scene_->evaluate();
        EXPECT_NE(effect->clamped(), 0) << c.name;
        ASSERT_EQ(instance_->results[0].size(), 2u) << c.name;
        EXPECT_NE(effect->volume()->selectedAt(1), nullptr) << c.name;
        scene_->destroyEffect(context);
    }
}

}  // namespace
}  // namespace plovenstrand::testing
