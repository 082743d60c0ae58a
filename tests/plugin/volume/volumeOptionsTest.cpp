// The "Affected Elements" options: custom values, dialog items and the
// "SelVolume" settings block.
#include "volumeFixture.h"

#include <cstdio>
#include <limits>

namespace plovenstrand::testing {
namespace {

// NaN fails every ordered comparison, so it shows whether a range check is written to reject it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The text a block writes, and a file to read a block from.
std::string savedBlock(CustomContext context, SaaStatus &status) {
    // The temporary file is open for both writing and reading, and is removed when closed.
    std::FILE *file = std::tmpfile();
    status = SelVolume::saveBlock(context, file);
    std::string text;
    // Moves back to the start; C also requires a repositioning between writing and reading the
    // same stream.
    std::rewind(file);
    // An int holds EOF apart from every character value, which a char could not do.
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

SaaStatus loadBlockFrom(CustomContext context, const std::string &text) {
    std::FILE *file = std::tmpfile();
    std::fputs(text.c_str(), file);
    // Without this the load would start at the end of the text just written.
    std::rewind(file);
    const SaaStatus status = SelVolume::loadBlock(context, file);
    std::fclose(file);
    return status;
}

using VolumeOptionsTest = VolumeTest;

TEST_F(VolumeOptionsTest, CustomValuesGiveTheOptionsAndStartDamping) {
    setValueState("targetSelected", 1);
    setValueState("visibleOnly", 0);
    setValueState("rememberSel", 1);
    setValueState("targetCluster", 1);
    setValueState("taggedOnly", 1);
    setValueState("transformStoT", 0);
    setValueState("transformRtoR", 1);
    setValue("selVolumeSize", 7.5f);
    setValueState("argDeformOption", 0);
    setValue("StDamp", 40);

    SphereVolume &volume = makeVolume();
    ASSERT_EQ(volume.readCustomValues(context_), 0);
    EXPECT_EQ(volume.targetScope(), targetScopeSelection);
    EXPECT_EQ(volume.visibleOnly(), 0);
    EXPECT_NE(volume.rememberSel(), 0);
    EXPECT_EQ(volume.targetKind(), targetKindCluster);
    EXPECT_NE(volume.taggedOnly(), 0);
    // StoT, RtoT and TtoT start on. Turning StoT off and RtoR on leaves these three.
    EXPECT_EQ(volume.transformFlags(), transformRtoR | transformRtoT | transformTtoT);
    EXPECT_FLOAT_EQ(volume.selVolumeSize(), 7.5f);
    EXPECT_EQ(volume.argDeformOption(), 0);
    // The stored 40 is a percentage and comes back as the fraction 0.4.
    EXPECT_FLOAT_EQ(volume.startDamping(), 0.4f);
    // One read refreshes the shape once, however many options it changed.
    EXPECT_EQ(volume.shapeUpdates, 1);
    EXPECT_TRUE(statusLog().empty());
}

TEST_F(VolumeOptionsTest, SizeNotGreaterThanZeroBecomesFive) {
    for (float size : {0.0f, -2.0f, kNaN, 3.5f}) {
        SCOPED_TRACE(size);
        // Written as size > 0 so that NaN falls to 5 together with 0 and -2, while 3.5 is kept.
        const float expected = size > 0 ? size : 5.0f;
        setValue("selVolumeSize", size);
        setItem(16, size);
        SphereVolume &volume = makeVolume();
        ASSERT_EQ(volume.readCustomValues(context_), 0);
        EXPECT_FLOAT_EQ(volume.selVolumeSize(), expected);
        // A valid custom value is read first, so the expected size after readDialog can only come
        // from the dialog item, which must follow the same rule.
        setValue("selVolumeSize", 9);
        ASSERT_EQ(volume.readCustomValues(context_), 0);
        ASSERT_EQ(volume.readDialog(context_), 0);
        EXPECT_FLOAT_EQ(volume.selVolumeSize(), expected);
        VolumeOptions options;
        ASSERT_EQ(SelVolume::getDialogOptions(context_, options), 0);
        EXPECT_FLOAT_EQ(options.selVolumeSize, expected);
    }
    EXPECT_TRUE(statusLog().empty());
}

TEST_F(VolumeOptionsTest, StartDampingIsClampedToAPercentage) {
    struct Case {
        float percent;
        float fraction;
    };
    // Below 0 and NaN give 0, above 100 gives 1, and 12.5 gives 0.125. These fractions are exact
    // in binary, so the checks can use EXPECT_EQ.
    for (const Case &c : {Case{-3, 0}, Case{250, 1}, Case{12.5f, 0.125f}, Case{kNaN, 0}, Case{100, 1}}) {
        SCOPED_TRACE(c.percent);
        setValue("StDamp", c.percent);
        setItem(49, c.percent);
        SphereVolume &volume = makeVolume();
        ASSERT_EQ(volume.readStartDamping(context_), 0);
        EXPECT_EQ(volume.startDamping(), c.fraction);
        EXPECT_EQ(volume.shapeUpdates, 1);
        // A different custom value again separates the two sources: readDialog must bring back the
        // fraction from item 49.
        setValue("StDamp", 50);
        ASSERT_EQ(volume.readStartDamping(context_), 0);
        ASSERT_EQ(volume.readDialog(context_), 0);
        EXPECT_EQ(volume.startDamping(), c.fraction);
        // One update from the first read and two more from this pair, so readDialog refreshes the
        // shape as well.
        EXPECT_EQ(volume.shapeUpdates, 3);
    }
}

TEST_F(VolumeOptionsTest, TransformStatesSetTheirBits) {
    const char *names[] = {"transformStoS", "transformRtoR", "transformStoT", "transformRtoT", "transformTtoT"};
    // Runs parallel to names: the same index is the custom value and the dialog item of one state.
    const int32_t items[] = {31, 34, 32, 35, 37};
    struct Case {
        int16_t state;
        int32_t flags;
        const char *written;
    };
    // Five states on give 0x1F, the five lowest bits. The block writes the flags as eight
    // upper-case hexadecimal digits.
    for (const Case &c : {Case{1, 0x1F, "0000001F"}, Case{0, 0, "00000000"}}) {
        SCOPED_TRACE(c.written);
        for (int i = 0; i < 5; ++i) {
            setValueState(names[i], c.state);
            setItemState(items[i], c.state);
        }
        SphereVolume &volume = makeVolume();
        ASSERT_EQ(volume.readCustomValues(context_), 0);
        EXPECT_EQ(volume.transformFlags(), c.flags);
        ASSERT_EQ(volume.readDialog(context_), 0);
        EXPECT_EQ(volume.transformFlags(), c.flags);
        SaaStatus status = 6;
        const std::string text = savedBlock(context_, status);
        EXPECT_EQ(status, 0);
        // The line breaks on both sides make sure that the digits fill a line of their own.
        EXPECT_NE(text.find(std::string("\n") + c.written + "\n"), std::string::npos) << text;
    }
}

TEST_F(VolumeOptionsTest, OneBitPerTransformState) {
    // Each state alone, so that a swapped item or bit shows.
    const int32_t items[] = {31, 34, 32, 35, 37};
    const int32_t bits[] = {transformStoS, transformRtoR, transformStoT, transformRtoT, transformTtoT};
    for (int on = 0; on < 5; ++on) {
        // Switches one item on and the other four off, so the flags read back must be exactly that
        // item's bit.
        for (int i = 0; i < 5; ++i) setItemState(items[i], i == on ? 1 : 0);
        VolumeOptions options;
        ASSERT_EQ(SelVolume::getDialogOptions(context_, options), 0);
        EXPECT_EQ(options.transformFlags, bits[on]) << "item " << items[on];

        options.transformFlags = bits[on];
        ASSERT_EQ(SelVolume::setDialogOptions(context_, options), 0);
        // Checks the opposite direction: writing a single bit must clear the four other items.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(item(items[i]).setting.state != 0, i == on) << "item " << items[i];
        // The masked value itself is written.
        EXPECT_EQ(item(items[on]).setting.state, bits[on]);
    }
}

TEST_F(VolumeOptionsTest, NoRadioOnIsAnInternalError) {
    SphereVolume &volume = makeVolume();
    // Written straight into the settings, because this test needs a group with no button on.
    value("targetScene").setting.state = 0;
    value("targetSelected").setting.state = 0;
    EXPECT_EQ(volume.readCustomValues(context_), 6);
    EXPECT_EQ(volume.targetScope(), 0);
    // The read stopped before the shape update, so the shape was not rebuilt from incomplete
    // options.
    EXPECT_EQ(volume.shapeUpdates, 0);
    EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR, "Halvane effect internal error (SelVolume line "));

    saahost::Host::instance().clearStatusLog();
    value("targetScene").setting.state = 1;
    for (const char *kind : {"targetVertices", "targetCluster", "targetObject"}) value(kind).setting.state = 0;
    EXPECT_EQ(volume.readCustomValues(context_), 6);
    // The scope is read before the kind, so it is already valid when the missing kind ends the
    // read.
    EXPECT_EQ(volume.targetScope(), targetScopeScene);
    EXPECT_EQ(volume.targetKind(), 0);
    EXPECT_EQ(messages(SAA_STATUSBAR_ERROR).size(), 1u);

    // The dialog read follows the same rule and leaves the kind at 0 for the caller.
    for (int32_t kindItem : {25, 27, 28}) item(kindItem).setting.state = 0;
    VolumeOptions options;
    EXPECT_EQ(SelVolume::getDialogOptions(context_, options), 6);
    EXPECT_EQ(options.targetKind, 0);
}

TEST_F(VolumeOptionsTest, AFailedReadIsReportedAndReturned) {
    SphereVolume &volume = makeVolume();
    // Makes the first call of this function fail. The same status must come back from
    // readCustomValues, with a single message in the log.
    faults().failCall("SAA_cusvalGetFloatValue", 1, statusNotFound);
    EXPECT_EQ(volume.readCustomValues(context_), statusNotFound);
    EXPECT_EQ(volume.shapeUpdates, 0);
    ASSERT_EQ(messages(SAA_STATUSBAR_ERROR).size(), 1u);
    EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR, "SOFTIMAGE|SDK function SAA_cusvalGetFloatValue returned error 3 "
                                           "(SelVolume line "));

    // Failing the third call rather than the first shows that errors in the middle of the read are
    // passed on too.
    faults().failCall("SAA_dialogitemGetStateValue", 3, statusNotFound);
    EXPECT_EQ(volume.readDialog(context_), statusNotFound);
    EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR, "SOFTIMAGE|SDK function SAA_dialogitemGetStateValue returned error 3"));
}

TEST_F(VolumeOptionsTest, WriteDialogShowsTheOptions) {
    setValueState("targetSelected", 1);
    setValueState("visibleOnly", 0);
    setValueState("rememberSel", 1);
    setValueState("targetObject", 1);
    setValueState("taggedOnly", 1);
    setValueState("transformStoS", 1);
    setValueState("transformTtoT", 0);
    setValue("selVolumeSize", 2.25f);
    setValueState("argDeformOption", 0);
    SphereVolume &volume = makeVolume();
    ASSERT_EQ(volume.readCustomValues(context_), 0);
    ASSERT_EQ(volume.writeDialog(context_), 0);

    // This local hides the fixture's shown() for the rest of the test.
    VolumeOptions shown;
    ASSERT_EQ(SelVolume::getDialogOptions(context_, shown), 0);
    EXPECT_EQ(shown.targetScope, targetScopeSelection);
    // Choosing the selection must also switch off the other button of the scope group.
    EXPECT_EQ(item(19).setting.state, 0);
    EXPECT_EQ(shown.visibleOnly, 0);
    EXPECT_NE(shown.rememberSel, 0);
    EXPECT_EQ(shown.targetKind, targetKindObjects);
    EXPECT_NE(shown.taggedOnly, 0);
    // Starting from StoT, RtoT and TtoT, the test added StoS and removed TtoT.
    EXPECT_EQ(shown.transformFlags, transformStoS | transformStoT | transformRtoT);
    EXPECT_FLOAT_EQ(shown.selVolumeSize, 2.25f);
    EXPECT_EQ(shown.argDeformOption, 0);
}

TEST_F(VolumeOptionsTest, DefaultsAreSavedAsNineLines) {
    // Moves four items away from their defaults first, so that setDialogDefaults has something to
    // undo.
    setItemState(21, 1);
    setItemState(28, 1);
    setItem(16, 9);
    setItemState(62, 0);
    ASSERT_EQ(SelVolume::setDialogDefaults(context_), 0);
    SaaStatus status = 6;
    // The heading with version 3 is followed by scope, visibleOnly, rememberSel, kind, taggedOnly,
    // the flags in hexadecimal, the size and argDeformOption.
    EXPECT_EQ(savedBlock(context_, status), "SelVolume 3\n1\n1\n0\n1\n0\n0000001C\n5.000000\n1\n");
    EXPECT_EQ(status, 0);
}

TEST_F(VolumeOptionsTest, SaveBlockWritesNothingWhenTheDialogCannotBeRead) {
    item(19).setting.state = 0;
    item(21).setting.state = 0;
    // Starts at success, so the 6 below must come from saveBlock.
    SaaStatus status = 0;
    // Not even the heading may appear: the dialog has to be read before anything is written.
    EXPECT_EQ(savedBlock(context_, status), "");
    EXPECT_EQ(status, 6);
}

TEST_F(VolumeOptionsTest, SavedBlockLoadsBack) {
    // The members come in the same order as the lines of the block, so the text below can be
    // compared value by value.
    VolumeOptions options{targetScopeSelection, 0, 1, targetKindCluster, 1, 0x0A, 12.5f, 0};
    ASSERT_EQ(SelVolume::setDialogOptions(context_, options), 0);
    SaaStatus status = 6;
    const std::string text = savedBlock(context_, status);
    EXPECT_EQ(text, "SelVolume 3\n2\n0\n1\n2\n1\n0000000A\n12.500000\n0\n");

    // Puts different values in the dialog, so the options checked afterwards must come from the
    // loaded text.
    ASSERT_EQ(SelVolume::setDialogDefaults(context_), 0);
    ASSERT_EQ(loadBlockFrom(context_, text), 0);
    VolumeOptions loaded;
    ASSERT_EQ(SelVolume::getDialogOptions(context_, loaded), 0);
    EXPECT_EQ(loaded.targetScope, targetScopeSelection);
    EXPECT_EQ(loaded.visibleOnly, 0);
    EXPECT_NE(loaded.rememberSel, 0);
    EXPECT_EQ(loaded.targetKind, targetKindCluster);
    EXPECT_NE(loaded.taggedOnly, 0);
    EXPECT_EQ(loaded.transformFlags, 0x0A);
    EXPECT_FLOAT_EQ(loaded.selVolumeSize, 12.5f);
    EXPECT_EQ(loaded.argDeformOption, 0);
}

TEST_F(VolumeOptionsTest, OlderAndUnknownBlockVersions) {
    struct Case {
        const char *name;
        const char *text;
        float size;
        int32_t kind;
        int32_t flags;
        bool internalError;
    };
    // Version 1 stores a radius, so 3.0 becomes size 6. Version 2 stores the size itself but has
    // no argDeformOption. A block that ends early keeps the lines it has and takes defaults for
    // the rest: the short version 3 gives kind 2, but flags 0x1C and size 5.
    const Case cases[] = {
        {"version 1 radius", "SelVolume 1\n1\n1\n0\n3\n0\n00000013\nRadius 1\n3.0\n", 6.0f, 3, 0x13, false},
        {"version 1 truncated", "SelVolume 1\n1\n1\n0\n3\n0\n00000013\n", 5.0f, 3, 0x13, false},
        {"version 2", "SelVolume 2\n1\n1\n0\n2\n0\n00000001\n4.500000\n", 4.5f, 2, 0x01, false},
        {"version 3 truncated", "SelVolume 3\n1\n1\n0\n2\n", 5.0f, 2, 0x1C, false},
        {"version 4", "SelVolume 4\n2\n0\n1\n3\n1\n0000001F\n8.0\n0\n", 5.0f, 1, 0x1C, true},
        {"version 0", "SelVolume\n", 5.0f, 1, 0x1C, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        saahost::Host::instance().clearStatusLog();
        // Something else in the dialog first, so that the defaults show.
        ASSERT_EQ(SelVolume::setDialogOptions(context_, {targetScopeSelection, 0, 1, targetKindCluster, 1, 0x02, 9, 0}),
                  0);
        // Loading returns 0 even for an unknown version; the problem shows only as an internal
        // error in the status bar.
        EXPECT_EQ(loadBlockFrom(context_, c.text), 0);
        EXPECT_EQ(shown(SAA_STATUSBAR_ERROR, "Halvane effect internal error (SelVolume line "), c.internalError);
        VolumeOptions loaded;
        ASSERT_EQ(SelVolume::getDialogOptions(context_, loaded), 0);
        EXPECT_FLOAT_EQ(loaded.selVolumeSize, c.size);
        EXPECT_EQ(loaded.targetKind, c.kind);
        EXPECT_EQ(loaded.transformFlags, c.flags);
        // No accepted block here supplies this option, and the 0 in the version 4 text must be
        // ignored, so it is the default 1 throughout.
        EXPECT_EQ(loaded.argDeformOption, 1);
        if (c.internalError) {
            // The version 4 text asks for scope 2, so finding the scene scope proves that the text
            // was not used.
            EXPECT_EQ(loaded.targetScope, targetScopeScene);
        }
    }
}

TEST_F(VolumeOptionsTest, SetDialogOptionsRefusesUnknownScopeOrKind) {
    ASSERT_EQ(SelVolume::setDialogDefaults(context_), 0);
    VolumeOptions options{targetScopeSelection, 0, 1, targetKindObjects, 1, 0, 7, 0};
    // 3 is neither of the two scopes. The scope is checked before any item is written, so the
    // dialog keeps its defaults.
    options.targetScope = 3;
    EXPECT_EQ(SelVolume::setDialogOptions(context_, options), 6);
    // Nothing was written.
    EXPECT_EQ(item(20).setting.state, 1);
    EXPECT_EQ(item(19).setting.state, 1);

    options.targetScope = targetScopeSelection;
    // With a valid scope the write gets further: scope, visibleOnly and rememberSel are set before
    // the kind is refused.
    options.targetKind = 0;
    EXPECT_EQ(SelVolume::setDialogOptions(context_, options), 6);
    // What came before the kind stays written; what follows it does not.
    EXPECT_EQ(item(21).setting.state, 1);
    EXPECT_EQ(item(20).setting.state, 0);
    EXPECT_EQ(item(22).setting.state, 1);
    EXPECT_EQ(item(25).setting.state, 1);
    // Still the default, not the 7 in options, because the size is written after the kind.
    EXPECT_FLOAT_EQ(item(16).setting.number, 5.0f);
    // One message for each of the two refused calls.
    EXPECT_EQ(messages(SAA_STATUSBAR_ERROR).size(), 2u);
}

TEST_F(VolumeOptionsTest, BaseInterfaceDefaults) {
    SphereVolume &volume = makeVolume();
    ElementHandle *reference = volume.referenceElement();
    ASSERT_NE(reference, nullptr);
    // Spoils the returned element on purpose. The next call must give the same pointer with the
    // element emptied again, so callers cannot keep data in it between calls.
    reference->word[2] = 42;
    EXPECT_EQ(volume.referenceElement(), reference);
    EXPECT_TRUE(isEmpty(*volume.referenceElement()));
    EXPECT_EQ(volume.motionMatrices(), nullptr);
    SaaMatrix identity;
    setIdentity(identity);
    EXPECT_EQ(volume.loadUserData(identity), 0);
    EXPECT_EQ(volume.saveUserData(), 0);
    // Returns nothing; the test only needs the call to be possible without user data.
    volume.destroyUserData();
    EXPECT_EQ(volume.selectedCount(), 0);
    // Nothing is selected, yet this count and the next are already 1, the number of icon entries
    // that SetUp adds to each result list.
    EXPECT_EQ(volume.vertexResultCount(), 1);
    EXPECT_EQ(volume.objectResultCount(), 1);
    EXPECT_EQ(volume.liveResultCount(), 0);
    EXPECT_TRUE(isEmpty(volume.nullParent()));
    // No options were read in this test, so the size and flags come from the constructor and agree
    // with the initial values in optionEntries().
    EXPECT_FLOAT_EQ(volume.selVolumeSize(), 5.0f);
    EXPECT_EQ(volume.transformFlags(), 0x1C);
}

}  // namespace
}  // namespace plovenstrand::testing
