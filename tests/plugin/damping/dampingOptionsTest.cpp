// The damping options between the custom values, the dialog and the
// "DampingSpl 1" settings block, on an effect instance of the host.
#include "damping/DampingSpl.h"

#include "frame/messages.h"
#include "scene/Host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace plovenstrand {
namespace {

using saahost::ValueType;

// One row ties a custom value to its dialog item, so SetUp can build both from the same data. The
// field initial is a float for both kinds: a percentage for Float rows, 0 or 1 for State rows.
struct OptionDefinition {
    const char *value;
    int32_t item;
    ValueType type;
    float initial;
    const char *group;
};

// Of the curves in group "dp" only dampingSpl2 starts on, so item 53 is the curve the tests expect
// as default. Power starts at 100 percent and StDamp at 0.
const OptionDefinition kOptions[] = {
    {"Power", 45, ValueType::Float, 100, ""},          {"StDamp", 49, ValueType::Float, 0, ""},
    {"dampingSplUser", 58, ValueType::State, 0, "dp"}, {"dampingSpl1", 52, ValueType::State, 0, "dp"},
    {"dampingSpl2", 53, ValueType::State, 1, "dp"},    {"dampingSpl3", 54, ValueType::State, 0, "dp"},
    {"dampingSpl4", 55, ValueType::State, 0, "dp"},    {"dampingSpl5", 56, ValueType::State, 0, "dp"},
    {"dampingSpl6", 57, ValueType::State, 0, "dp"},    {"dampingInvertX", 59, ValueType::State, 0, ""},
    {"dampingInvertY", 60, ValueType::State, 0, ""},
};

// Fills the one field that belongs to the type, number or state, and leaves the other as Setting
// constructs it.
saahost::Setting settingOf(const OptionDefinition &definition) {
    saahost::Setting setting;
    setting.type = definition.type;
    setting.group = definition.group;
    if (definition.type == ValueType::Float)
        setting.number = definition.initial;
    else
        setting.state = static_cast<int16_t>(definition.initial);
    return setting;
}

// The custom values and the dialog items are built as separate settings with equal starting
// contents. A test therefore has to change the side that the method under test reads.
class DampingOptions : public ::testing::Test {
protected:
    // The host is a single shared instance, so it is reset before the scene is made and again in
    // TearDown; otherwise effects, faults and messages could carry over between tests.
    void SetUp() override {
        saahost::Host &host = saahost::Host::instance();
        host.reset();
        scene_ = &host.newScene();
        saahost::EffectDescription description;
        description.name = "dampingFx";
        for (const OptionDefinition &definition : kOptions) {
            description.values.push_back({definition.value, settingOf(definition)});
            saahost::DialogItemDefinition item;
            item.item = definition.item;
            item.setting = settingOf(definition);
            item.value = definition.value;
            description.items.push_back(item);
        }
        // The entry points are left empty, so the tests call DampingSpl themselves with context_.
        const saahost::EffectType &type = host.registerEffectType(description, saahost::EffectEntryPoints{});
        ASSERT_EQ(scene_->createEffect(type, &context_), 0);
        effect_ = scene_->findEffect(context_);
        traceMode = 'N';
        // Cleared last, so that the log starts empty for the test whatever the creation reported.
        host.clearStatusLog();
    }
    void TearDown() override { saahost::Host::instance().reset(); }

    // The lookup result is used unchecked, here and in the helpers below, so the name or item
    // number must be one from kOptions.
    void setValue(const char *name, float number) { effect_->findValue(name)->setting.number = number; }
    void setValueState(const char *name, int16_t state) { effect_->setValueState(*effect_->findValue(name), state); }
    void setItem(int32_t item, float number) { effect_->findItem(item)->setting.number = number; }
    // Goes through the instance instead of writing the field, because switching one curve on must
    // switch off the others of its group. The tests rely on that: they turn item 56 on without
    // turning 53 off.
    void setItemState(int32_t item, int16_t state) { effect_->setItemState(*effect_->findItem(item), state); }
    float itemNumber(int32_t item) { return effect_->findItem(item)->setting.number; }
    int16_t itemState(int32_t item) { return effect_->findItem(item)->setting.state; }
    // The radio item of the damping group that is on, or 0.
    int32_t radioOn() {
        int32_t on = 0;
        // The loop does not stop at the first item that is on, so that a second one is noticed.
        // With 53 and 56 both on, the variable already holds 53 when 56 is reached, and the
        // expectation fails.
        for (int32_t item : {52, 53, 54, 55, 56, 57, 58})
            if (itemState(item)) {
                EXPECT_EQ(on, 0) << "two damping curves on";
                on = item;
            }
        return on;
    }
    std::string lastStatus() {
        const auto &log = saahost::Host::instance().statusLog();
        // An empty log gives an empty string, so a missing message fails the comparison in the
        // test instead of reading the back of an empty container.
        return log.empty() ? std::string() : log.back().text;
    }
    static std::FILE *fileWith(const std::string &text) {
        std::FILE *file = std::tmpfile();
        std::fputs(text.c_str(), file);
        // The position is at the end after writing; the reader has to start at the first line. The
        // caller closes the file.
        std::rewind(file);
        return file;
    }
    static std::string contentsOf(std::FILE *file) {
        // Needed both to read from the beginning and because a C stream must be repositioned
        // between writing and reading.
        std::rewind(file);
        std::string text;
        // The character is kept as an int so that EOF stays distinct from every byte value.
        for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
        return text;
    }

    saahost::Scene *scene_ = nullptr;
    saahost::EffectInstance *effect_ = nullptr;
    CustomContext context_ = 0;
};

TEST_F(DampingOptions, CustomValuesGiveEveryOption) {
    setValue("Power", 150);
    setValue("StDamp", 25);
    setValueState("dampingSpl5", 1);
    setValueState("dampingInvertX", 1);
    DampingSpl damping;
    ASSERT_EQ(damping.readCustomValues(context_), 0);
    EXPECT_EQ(damping.power(), 1.5f);  // not clamped
    // EXPECT_EQ compares floats exactly, so the expected number is formed as a float product
    // instead of being typed as a rounded decimal.
    EXPECT_EQ(damping.startDamping(), 25 * 0.01f);
    // The value names run one ahead of the type names: dampingSpl5 gives dampingBezier4.
    EXPECT_EQ(damping.type(), dampingBezier4);
    EXPECT_NE(damping.invertX(), 0);
    EXPECT_EQ(damping.invertY(), 0);
}

TEST_F(DampingOptions, StartDampingIsClampedToItsPercentRange) {
    // Values are percentages, expected results are fractions. NaN needs its own row because every
    // ordered comparison with it is false, so a clamp made of two plain comparisons would let it
    // through.
    const struct {
        float value;
        float expected;
    } cases[] = {{-5, 0.0f}, {250, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}, {100, 1.0f},
                 {40, 40 * 0.01f}};
    for (const auto &c : cases) {
        setValue("StDamp", c.value);
        DampingSpl damping;
        ASSERT_EQ(damping.readPowerAndStartDamping(context_), 0);
        EXPECT_EQ(damping.startDamping(), c.expected) << c.value;

        // The same inputs go through the dialog, since both ways of reading have to apply the same
        // limits.
        setItem(49, c.value);
        ASSERT_EQ(damping.readDialog(context_), 0);
        EXPECT_EQ(damping.startDamping(), c.expected) << "dialog " << c.value;
    }
}

TEST_F(DampingOptions, NoCurveSelectedLeavesTypeZeroAndAnInternalError) {
    // dampingSpl2 is the only curve on at the start, so switching it off leaves the group with
    // none.
    setValueState("dampingSpl2", 0);
    DampingSpl damping;
    EXPECT_EQ(damping.readCustomValues(context_), statusInternalError);
    EXPECT_EQ(damping.type(), dampingNone);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix and
    // leaves the source line number in the message open.
    EXPECT_EQ(lastStatus().rfind("Halvane effect internal error (DampingSpl line ", 0), 0u);
    // A later evaluation inside the range reports it again and gives 0.
    const SceneHandle scene = scene_->handle();
    saahost::Host::instance().clearStatusLog();
    EXPECT_EQ(damping.evaluate(&scene, 0.5f), 0.0f);
    EXPECT_EQ(saahost::Host::instance().statusLog().size(), 1u);

    // The custom value was switched off above, but the dialog has its own state for the same
    // curve.
    setItemState(53, 0);
    DampingSpl fromDialog;
    EXPECT_EQ(fromDialog.readDialog(context_), statusInternalError);
    EXPECT_EQ(fromDialog.type(), dampingNone);
}

TEST_F(DampingOptions, FailedStartDampingReadKeepsTheNewPower) {
    setValue("Power", 50);
    DampingSpl damping;
    // The second float read is StDamp.
    saahost::Host::instance().faults().failCall("SAA_cusvalGetFloatValue", 2, statusNotFound);
    // The SDK status comes back unchanged. Power was read first, so its 50 percent is already
    // stored as 0.5 when the second read fails.
    EXPECT_EQ(damping.readPowerAndStartDamping(context_), statusNotFound);
    EXPECT_EQ(damping.power(), 0.5f);
    EXPECT_EQ(damping.startDamping(), 0.0f);
    EXPECT_EQ(lastStatus().rfind("SOFTIMAGE|SDK function SAA_cusvalGetFloatValue returned error 3 (DampingSpl line ", 0),
              0u);
}

TEST_F(DampingOptions, DialogRoundTripAndDefaults) {
    DampingSpl damping;
    damping.setOptions(0.75f, 0.3f, dampingBezier3, 1, 0);
    ASSERT_EQ(damping.writeDialog(context_), 0);
    // Compared with a tolerance, because multiplying a fraction such as 0.3f by 100 may round.
    EXPECT_FLOAT_EQ(itemNumber(45), 75.0f);
    EXPECT_FLOAT_EQ(itemNumber(49), 30.0f);
    EXPECT_EQ(radioOn(), 55);
    EXPECT_NE(itemState(59), 0);
    EXPECT_EQ(itemState(60), 0);

    DampingSpl back;
    ASSERT_EQ(back.readDialog(context_), 0);
    EXPECT_FLOAT_EQ(back.power(), 0.75f);
    EXPECT_FLOAT_EQ(back.startDamping(), 0.3f);
    EXPECT_EQ(back.type(), dampingBezier3);
    EXPECT_NE(back.invertX(), 0);

    // Called after a dialog with other settings was written, so each default has to replace
    // something or already match.
    ASSERT_EQ(DampingSpl::setDialogDefaults(context_), 0);
    EXPECT_EQ(itemNumber(45), 100.0f);
    EXPECT_EQ(itemNumber(49), 0.0f);
    EXPECT_EQ(radioOn(), 53);
    EXPECT_EQ(itemState(59), 0);
    EXPECT_EQ(itemState(60), 0);

    // Every type reaches its radio item and back.
    for (int type = dampingUser; type <= dampingBezier5; ++type) {
        damping.setOptions(1.0f, 0.0f, static_cast<DampingType>(type), 0, 0);
        ASSERT_EQ(damping.writeDialog(context_), 0);
        ASSERT_EQ(back.readDialog(context_), 0);
        // The object is reused, so a type left over from the previous pass would show up as a
        // mismatch.
        EXPECT_EQ(back.type(), type);
    }
    // dampingNone has no radio item, so there is nothing the dialog could show for it.
    damping.setOptions(1.0f, 0.0f, dampingNone, 0, 0);
    EXPECT_EQ(damping.writeDialog(context_), statusInternalError);
}

TEST_F(DampingOptions, SaveBlockWritesTheDialogAsSixLines) {
    setItem(45, 100);
    setItem(49, 25);
    setItemState(56, 1);
    setItemState(60, 1);
    std::FILE *file = std::tmpfile();
    ASSERT_EQ(DampingSpl::saveBlock(context_, file), 0);
    // The lines after the header are power, start damping, type, invert X and invert Y. Numbers
    // are stored as fractions, so 25 percent becomes 0.250000, and the curve of item 56 is stored
    // as 6.
    EXPECT_EQ(contentsOf(file), "DampingSpl 1\n1.000000\n0.250000\n6\n0\n1\n");
    std::fclose(file);

    // A dialog without a damping curve writes nothing.
    setItemState(56, 0);
    // A new file, so the empty result covers the header too: the missing curve has to be found
    // before the first line goes out.
    file = std::tmpfile();
    EXPECT_EQ(DampingSpl::saveBlock(context_, file), statusInternalError);
    EXPECT_EQ(contentsOf(file), "");
    std::fclose(file);
}

TEST_F(DampingOptions, LoadBlockFillsTheDialog) {
    // The text holds fractions, while power and startDamping are the percentages expected in the
    // dialog afterwards.
    struct Case {
        const char *name;
        const char *text;
        SaaStatus status;
        float power, startDamping;
        int32_t radio;
        int16_t invertX, invertY;
    };
    // Lines that are absent leave their options at the defaults, and the header of the next block
    // ends the reading. Type 9 is refused, yet the 40 and 20 percent before it are kept while
    // curve and inversions stay default. For the float limit, 5.1e37 times 100 overflows, whereas
    // 3e36 times 100 is 3e38 and still fits.
    const Case cases[] = {
        {"full", "DampingSpl 1\n0.5\n0.25\n6\n1\n0\n", 0, 50, 25, 56, 1, 0},
        {"cut after its third line", "DampingSpl 1\n0.5\n0.25\n", 0, 50, 25, 53, 0, 0},
        {"followed by the next block", "DampingSpl 1\n2\n0.1\nEffect 2\n1\n", 0, 200, 10, 53, 0, 0},
        {"empty", "", 0, 100, 0, 53, 0, 0},
        {"type 9", "DampingSpl 1\n0.4\n0.2\n9\n1\n1\n", statusInternalError, 40, 20, 53, 0, 0},
        // The C library reads these as numbers; a power that is not finite
        // would make every deformed vertex NaN.
        {"power not a number", "DampingSpl 1\nnan\n0.25\n6\n1\n0\n", 0, 100, 25, 56, 1, 0},
        {"infinite power", "DampingSpl 1\n-inf\n0.25\n6\n1\n0\n", 0, 100, 25, 56, 1, 0},
        // Finite as a fraction, but its percentage is beyond the float range.
        {"power without a percentage", "DampingSpl 1\n5.1e37\n0.25\n6\n1\n0\n", 0, 100, 25, 56, 1, 0},
        {"largest power with a percentage", "DampingSpl 1\n3e36\n0.25\n6\n1\n0\n", 0, 3e38f, 25, 56, 1, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(DampingSpl::setDialogDefaults(context_), 0);
        // The numbers are set to -1, which no case expects, so the empty block has to write 100
        // and 0 itself.
        setItem(45, -1);
        setItem(49, -1);
        std::FILE *file = fileWith(c.text);
        EXPECT_EQ(DampingSpl::loadBlock(context_, file), c.status) << c.name;
        std::fclose(file);
        EXPECT_FLOAT_EQ(itemNumber(45), c.power) << c.name;
        EXPECT_FLOAT_EQ(itemNumber(49), c.startDamping) << c.name;
        EXPECT_EQ(radioOn(), c.radio) << c.name;
        EXPECT_EQ(itemState(59), c.invertX) << c.name;
        EXPECT_EQ(itemState(60), c.invertY) << c.name;
    }
}

TEST_F(DampingOptions, SavedBlockLoadsBackToTheSameDialog) {
    setItem(45, 80);
    setItem(49, 12.5f);
    setItemState(58, 1);
    setItemState(59, 1);
    std::FILE *file = std::tmpfile();
    ASSERT_EQ(DampingSpl::saveBlock(context_, file), 0);
    // The defaults differ from all four changed options, so what is found afterwards must come
    // from the file.
    ASSERT_EQ(DampingSpl::setDialogDefaults(context_), 0);
    std::rewind(file);
    ASSERT_EQ(DampingSpl::loadBlock(context_, file), 0);
    std::fclose(file);
    EXPECT_FLOAT_EQ(itemNumber(45), 80);
    EXPECT_FLOAT_EQ(itemNumber(49), 12.5f);
    EXPECT_EQ(radioOn(), 58);
    EXPECT_EQ(itemState(59), 1);
    EXPECT_EQ(itemState(60), 0);
}

}  // namespace
}  // namespace plovenstrand
