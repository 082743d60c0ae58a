// The effect object: construction, options, icon records, dialog and destroy
// callbacks.
#include "effectFixture.h"

namespace plovenstrand::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class EffectObject : public EffectTest {};

TEST_F(EffectObject, NewEffectHeadsEachResultListWithItsIcon) {
    Effect &effect = create();
    for (int list = 0; list < 3; ++list) {
        ASSERT_EQ(instance_->results[list].size(), 1u) << list;
        EXPECT_EQ(instance_->results[list][0], icon_) << list;
    }
    // Word 2 of an element handle carries the element id, so it compares directly with curve_; the
    // -1 expected below for the clamp parent means that there is none.
    EXPECT_EQ(effect.referenceCurve().word[2], curve_);
    EXPECT_NE(effect.volume(), nullptr);
    EXPECT_EQ(effect.clamped(), 0);
    EXPECT_EQ(effect.hierarchyState(), 1);
    EXPECT_EQ(effect.clampParent().word[2], -1);
    // The pointer record holds the whole address.
    EXPECT_EQ(recordSize(icon_, kTagEffectPtr), static_cast<int32_t>(sizeof(void *)));
    EXPECT_EQ(recordSize(icon_, kTagEffectLocked), 0);
    EXPECT_EQ(recordSize(icon_, kTagEffectClamped), 0);
}

TEST_F(EffectObject, EnvelopeWarningOnlyWhenTheVariableIsMissing) {
    const char *warning = "The environment variable SI_NO_ENVELOP_OPTIM is not defined. Add this line to your "
                          "SOFTIMAGE|3D environment script: \"set SI_NO_ENVELOP_OPTIM=1\"";
    const struct {
        // The empty string is the telling case: the variable then exists without a value and must
        // not warn, so the effect has to test for presence and not for content.
        const char *value;  // null: unset
        bool warns;
    } cases[] = {{nullptr, true}, {"", false}, {"1", false}};
    for (const auto &c : cases) {
        if (c.value)
            setenv("SI_NO_ENVELOP_OPTIM", c.value, 1);
        else
            unsetenv("SI_NO_ENVELOP_OPTIM");
        // The unset case runs first and leaves its warning in the log; without this clearing, the
        // next two cases would find it and fail.
        saahost::Host::instance().clearStatusLog();
        create();
        EXPECT_EQ(shown(SAA_STATUSBAR_WARNING, warning), c.warns) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(EffectObject, IconNameValueRenamesUnlessEmpty) {
    create({{"iconName", text("")}});
    EXPECT_EQ(scene_->find(icon_)->name(), "plovenstrand");
    // This makes a second effect, and icon_ now names its icon, so the check below does not look
    // at the first one.
    create({{"iconName", text("bender")}});
    EXPECT_EQ(scene_->find(icon_)->name(), "bender");
}

TEST_F(EffectObject, OptionsComeFromTheCustomValues) {
    Effect &effect = create({{"immediateFx", state(1)}, {"additiveFx", state(1)}, {"lockClamping", state(1)}});
    EXPECT_NE(effect.immediateFx(), 0);
    EXPECT_NE(effect.additiveFx(), 0);
    EXPECT_NE(effect.lockClamping(), 0);
    // The lock option also lives on the icon, as a marker record of two bytes, besides the flag in
    // the effect.
    EXPECT_EQ(recordSize(icon_, kTagEffectLocked), 2);
}

TEST_F(EffectObject, MarkersArePresentOnlyWhileOn) {
    Effect &effect = create();
    // Starts at 1 so that the 0 expected below proves the call wrote its result.
    SaaBoolean flag = 1;
    ASSERT_EQ(Effect::hasClampedMarker(sceneHandle_, handle(icon_), flag), 0);
    EXPECT_EQ(flag, 0);

    effect.setIconMarker(kTagEffectLocked, 1);
    // Setting a marker twice must be harmless: the record still has 2 bytes, not 4, and one
    // removal is enough to clear it.
    effect.setIconMarker(kTagEffectLocked, 1);
    EXPECT_EQ(recordSize(icon_, kTagEffectLocked), 2);
    EXPECT_EQ(scene_->find(icon_)->userData.count(kTagEffectLocked), 1u);
    effect.setIconMarker(kTagEffectLocked, 0);
    EXPECT_EQ(recordSize(icon_, kTagEffectLocked), 0);
    effect.setIconMarker(kTagEffectLocked, 0);  // absent: nothing to remove, nothing reported
    EXPECT_FALSE(shownStarting("SOFTIMAGE|SDK function"));

    // The marker is set without clamping the effect, which shows that hasClampedMarker answers
    // from the icon's record and not from the effect's clamped state.
    effect.setIconMarker(kTagEffectClamped, 1);
    ASSERT_EQ(Effect::hasClampedMarker(sceneHandle_, handle(icon_), flag), 0);
    EXPECT_NE(flag, 0);
}

TEST_F(EffectObject, FindEffectWithoutPointerRecordGivesNone) {
    const ElementId other = null("other");
    // A non-null start value, never dereferenced, shows that findEffect itself sets the pointer to
    // null. A missing record is a normal answer with status 0, whereas the record of the wrong
    // size below is an error.
    Effect *effect = reinterpret_cast<Effect *>(1);
    EXPECT_EQ(Effect::findEffect(sceneHandle_, handle(other), effect), 0);
    EXPECT_EQ(effect, nullptr);
    // A record that cannot hold an address of this process is refused.
    scene_->find(other)->userData[kTagEffectPtr].bytes.assign(4, 0xAB);
    EXPECT_EQ(Effect::findEffect(sceneHandle_, handle(other), effect), statusInternalError);
    EXPECT_EQ(effect, nullptr);
}

TEST_F(EffectObject, DialogReadWriteAndDefaults) {
    Effect &effect = create({{"lockClamping", state(1)}, {"additiveFx", state(1)}});
    // writeDialog carries the effect's values to the dialog and readDialog carries them back. Item
    // 13 is the icon name and item 14 the immediate option; items 42 and 43 are the other two
    // options, both on here.
    ASSERT_EQ(effect.writeDialog(context_), 0);
    EXPECT_EQ(instance_->findItem(13)->setting.text, "plovenstrand");
    EXPECT_EQ(instance_->findItem(14)->setting.state, 0);
    EXPECT_NE(instance_->findItem(42)->setting.state, 0);
    EXPECT_NE(instance_->findItem(43)->setting.state, 0);

    // Apply: an empty name keeps the icon's; the options and the lock marker follow.
    instance_->findItem(13)->setting.text = "";
    // Each option is flipped from what the effect holds, 14 from 0 to 1 and 42 and 43 from 1 to 0,
    // so an item that readDialog skipped would keep its old value and fail a check below.
    instance_->setItemState(*instance_->findItem(14), 1);
    instance_->setItemState(*instance_->findItem(42), 0);
    instance_->setItemState(*instance_->findItem(43), 0);
    ASSERT_EQ(effect.readDialog(context_), 0);
    EXPECT_EQ(scene_->find(icon_)->name(), "plovenstrand");
    EXPECT_NE(effect.immediateFx(), 0);
    EXPECT_EQ(effect.additiveFx(), 0);
    EXPECT_EQ(effect.lockClamping(), 0);
    // The effect was created locked, so its marker was present; turning the option off must remove
    // it, or the icon would contradict the effect.
    EXPECT_EQ(recordSize(icon_, kTagEffectLocked), 0);

    instance_->findItem(13)->setting.text = "renamed";
    ASSERT_EQ(effect.readDialog(context_), 0);
    EXPECT_EQ(scene_->find(icon_)->name(), "renamed");

    // Item 14 is on before the call, so the 0 expected afterwards is the default at work. The name
    // is the exception among the defaults: it comes from the icon, here "renamed".
    instance_->setItemState(*instance_->findItem(14), 1);
    ASSERT_EQ(Effect::setDialogDefaults(context_, sceneHandle_, handle(icon_)), 0);
    EXPECT_EQ(instance_->findItem(13)->setting.text, "renamed");
    for (int32_t item : {14, 42, 43}) EXPECT_EQ(instance_->findItem(item)->setting.state, 0) << item;
    EXPECT_EQ(instance_->findItem(45)->setting.number, 100.0f);  // the damping's defaults too
}

TEST_F(EffectObject, FirstFailingDialogStepIsReturned) {
    Effect &effect = create();
    // Armed after create(), so that no call made during creation can use up the one failure. The
    // first SAA_elementGetName in writeDialog then fails, and its status must come back unchanged,
    // with the same number, 13, in the message.
    saahost::Host::instance().faults().failCall("SAA_elementGetName", 1, statusElementNotValid);
    EXPECT_EQ(effect.writeDialog(context_), statusElementNotValid);
    EXPECT_TRUE(shownStarting("SOFTIMAGE|SDK function SAA_elementGetName returned error 13 (Effect line "));
}

TEST_F(EffectObject, DuplicateIconDestroyLeavesTheEffect) {
    Effect &effect = create();
    const ElementHandle duplicate = handle(null("copy"));
    traceMode = 'A';
    CaptureStderr();
    // Calls the callback as for a copied icon that carries the original's effect pointer. The
    // handle passed is not the effect's own icon, so the callback must return 0 without freeing
    // the effect; freeing it would leave the original icon pointing at a dead object.
    EXPECT_EQ(Effect::iconDestroyCallback(context_, &sceneHandle_, &duplicate, &effect), 0);
    EXPECT_EQ(GetCapturedStderr(),
              "EFFECT plovenstrand: Icon destroy callback\nEFFECT plovenstrand: Ignore duplicated icon copy\n");
    Effect *found = nullptr;
    ASSERT_EQ(Effect::findEffect(sceneHandle_, handle(icon_), found), 0);
    EXPECT_EQ(found, &effect);
    EXPECT_EQ(effect.referenceCurve().word[2], curve_);  // still alive and whole
}

TEST_F(EffectObject, ReferenceCurveDestroyIsTracedAndTheEffectStays) {
    Effect &effect = create();
    const ElementHandle other = handle(null("other"));
    traceMode = 'A';
    CaptureStderr();
    // The same rule holds for the curve: a handle other than the effect's reference curve is
    // traced and ignored.
    EXPECT_EQ(Effect::referenceCurveDestroyCallback(context_, &sceneHandle_, &other, &effect), 0);
    EXPECT_EQ(GetCapturedStderr(), "EFFECT plovenstrand: Reference model other destroy callback\n"
                                   "EFFECT plovenstrand: Ignore duplicated reference model other\n");

    // Reading the captured text ends the capture, so a new one is needed. This time the real curve
    // goes, and the line about a duplicate must be absent.
    CaptureStderr();
    scene_->destroyBranch(curve_);
    EXPECT_EQ(GetCapturedStderr(), "EFFECT plovenstrand: Reference model spine destroy callback\n");
    Effect *found = nullptr;
    ASSERT_EQ(Effect::findEffect(sceneHandle_, handle(icon_), found), 0);
    EXPECT_EQ(found, &effect);
}

TEST_F(EffectObject, DestroyingTheIconFreesTheEffectAndStopsWatchingTheCurve) {
    create();
    // The effect's destroy callback is the one callback on the curve, so an empty list after the
    // icon is gone means that it was removed.
    ASSERT_EQ(scene_->find(curve_)->callbacks.size(), 1u);
    // Mode 'T' gives the time line alone, without the callback lines that mode 'A' prints in the
    // tests above.
    traceMode = 'T';
    CaptureStderr();
    scene_->destroyEffect(context_);
    EXPECT_EQ(GetCapturedStderr(), "EFFECT plovenstrand: Destroy time 0\n");
    // The effect is gone: the curve's callback must not reach it any more.
    EXPECT_TRUE(scene_->find(curve_)->callbacks.empty());
    // Were the callback still there, this would call it with the address of the freed effect.
    scene_->destroyBranch(curve_);
}

TEST_F(EffectObject, CurveDestroyedFirstThenIcon) {
    create();
    scene_->destroyBranch(curve_);
    // Clears the log so that the check covers the icon's destruction alone. The curve is already
    // gone by then, and the effect must not report a failed SDK call over it.
    saahost::Host::instance().clearStatusLog();
    scene_->destroyEffect(context_);
    EXPECT_FALSE(shownStarting("SOFTIMAGE|SDK function"));
}

TEST_F(EffectObject, ConstructionFailureFailsInitAndTheIconStillFreesTheEffect) {
    // Init fails after the effect has begun to watch its icon, so the object is freed through the
    // icon's destroy callback. The scene must end with no effect and the curve with no callback
    // that could reach the freed object.
    saahost::Host::instance().faults().failCall("SAA_customContextGetState", 1, statusBadArgument);
    scene_->select({curve_});
    EXPECT_EQ(scene_->createEffect(*type_, &context_), statusFailed);
    EXPECT_TRUE(shownStarting("SOFTIMAGE|SDK function SAA_customContextGetState returned error 22 (Effect line "));
    EXPECT_TRUE(scene_->effects().empty());
    EXPECT_TRUE(scene_->find(curve_)->callbacks.empty());
}

}  // namespace
}  // namespace plovenstrand::testing
