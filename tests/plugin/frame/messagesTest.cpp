/*
 * Checks the trace switch, the status-bar messages and their echo on stderr, the failure forms
 * that also return a status, element names for use in messages, and the matrix product. The
 * message tests read back what the host logged and, where the echo matters, what was captured from
 * stderr. The trace mode is a global and the switch an environment variable, so the fixture resets
 * both before and after each test.
 */
#include "frame/messages.h"

#include "scene/Host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace plovenstrand {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class Messages : public ::testing::Test {
protected:
    void SetUp() override {
        saahost::Host::instance().reset();
        scene_ = &saahost::Host::instance().newScene();
        unsetenv("HVN_PRINT_DEBUG_MESSAGES");
        traceMode = 'N';
    }
    void TearDown() override {
        unsetenv("HVN_PRINT_DEBUG_MESSAGES");
        traceMode = 'N';
        saahost::Host::instance().reset();
    }
    // Makes an empty-shaped model and returns its handle, which is what elementName takes.
    ElementHandle model(const std::string &name) {
        return scene_->handleOf(scene_->createModel(name, saahost::Shape{}).id());
    }
    static const std::vector<saahost::StatusBarEntry> &log() { return saahost::Host::instance().statusLog(); }

    saahost::Scene *scene_ = nullptr;
};

TEST_F(Messages, TraceSwitchTakesTheFirstCharacterOfTheVariable) {
    struct Case {
        const char *value;  // null: unset
        char before;
        char after;
        bool full;
        bool timing;
    };
    const Case cases[] = {
        {nullptr, 'A', 'A', true, true},    // unset keeps the mode
        {"", 'A', '\0', false, false},      // empty turns tracing off
        {"All", 'N', 'A', true, true},      // capital A: full trace
        {"a", 'A', 'a', false, false},      // lower-case a: off
        {"Timing", 'N', 'T', false, true},  // T: timing lines only
        {"yes", 'A', 'y', false, false},
    };
    for (const Case &c : cases) {
        if (c.value == nullptr)
            unsetenv("HVN_PRINT_DEBUG_MESSAGES");
        else
            setenv("HVN_PRINT_DEBUG_MESSAGES", c.value, 1);
        // Set just before the switch is read, and different from the expected result in every row
        // but the unset one, where an unchanged A shows that the mode was kept.
        traceMode = c.before;
        readTraceSwitch();
        EXPECT_EQ(traceMode, c.after) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(fullTrace(), c.full) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(timingTrace(), c.timing) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(Messages, MessagesGoToTheStatusBarAtTheirLevelAndEchoOnlyInFullTrace) {
    // T lets only timing lines through, so it must be as silent here as N, while the status bar
    // gets all three messages in every mode.
    for (char mode : {'N', 'T', 'A'}) {
        traceMode = mode;
        saahost::Host::instance().clearStatusLog();
        CaptureStderr();
        infoMessage("%s clamped.", "icon");
        warningMessage("count %d", 3);
        errorMessage("bad %s", "thing");
        const std::string echoed = GetCapturedStderr();
        ASSERT_EQ(log().size(), 3u);
        EXPECT_EQ(log()[0].level, SAA_STATUSBAR_INFO);
        EXPECT_EQ(log()[0].text, "icon clamped.");
        EXPECT_EQ(log()[1].level, SAA_STATUSBAR_WARNING);
        EXPECT_EQ(log()[1].text, "count 3");
        EXPECT_EQ(log()[2].level, SAA_STATUSBAR_ERROR);
        EXPECT_EQ(log()[2].text, "bad thing");
        if (mode == 'A')
            EXPECT_EQ(echoed, "MESSAGE: icon clamped.\nWARNING: count 3\nERROR: bad thing\n");
        else
            EXPECT_EQ(echoed, "") << mode;
    }
}

TEST_F(Messages, OverlongMessageIsCutToTheBuffer) {
    // Of 3000 characters 1259 remain, which with the terminating null makes 1260 bytes. The cut
    // text is still shown, not dropped.
    const std::string longText(3000, 'x');
    infoMessage("%s", longText.c_str());
    ASSERT_EQ(log().size(), 1u);
    EXPECT_EQ(log()[0].text, std::string(1259, 'x'));
}

TEST_F(Messages, FailureFormsAndTheirStatuses) {
    // The SDK status is handed back as given, while the other two forms return a fixed status of
    // their own, so a caller can report and return in one statement.
    EXPECT_EQ(sdkError("SAA_modelGetType", 27, "plovenstrand", 42), 27);
    EXPECT_EQ(internalError("Effect", 7), statusInternalError);
    EXPECT_EQ(allocationError("icon", "effect"), statusAllocationFailure);
    ASSERT_EQ(log().size(), 3u);
    EXPECT_EQ(log()[0].text, "SOFTIMAGE|SDK function SAA_modelGetType returned error 27 (plovenstrand line 42).");
    EXPECT_EQ(log()[1].text, "Halvane effect internal error (Effect line 7).");
    EXPECT_EQ(log()[2].text, "Cannot allocate memory for icon (data effect).");
    for (const auto &entry : log()) EXPECT_EQ(entry.level, SAA_STATUSBAR_ERROR);
}

TEST_F(Messages, ElementNamesUseSeparateSlots) {
    const ElementHandle icon = model("slinky");
    const ElementHandle curve = model("spine");
    // Both names are fetched before the message is formatted, so with one shared slot the same
    // name would appear twice.
    errorMessage("%s and %s", elementName(icon, 0), elementName(curve, 1));
    EXPECT_EQ(log().back().text, "slinky and spine");
    // A later call with the same slot overwrites the name shown earlier.
    const char *first = elementName(icon, 2);
    elementName(curve, 2);
    EXPECT_STREQ(first, "spine");
}

TEST_F(Messages, ElementNameIsAQuestionMarkWhenItCannotBeHad) {
    const ElementHandle icon = model("slinky");
    // Slot 4 works while 5 and -1 do not, so an index outside the slots gives the question mark
    // instead of reaching past them.
    EXPECT_STREQ(elementName(icon, 5), "?");
    EXPECT_STREQ(elementName(icon, -1), "?");
    EXPECT_STREQ(elementName(icon, 4), "slinky");
    // A handle made by hand that stands for no element: the slot is valid, so the question mark
    // comes from the failed lookup.
    ElementHandle nothing{{0, 0, -1, 0, 0}};
    EXPECT_STREQ(elementName(nothing, 0), "?");
    saahost::Host::instance().closeScene();
    EXPECT_STREQ(elementName(icon, 0), "?");  // no current scene
}

TEST(MultiplyMatrices, RowVectorProductInDoublePrecision) {
    // Scale by 2, then translate by (1, 2, 3): a point maps as p * S * T.
    SaaMatrix scale = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}};
    SaaMatrix translate = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 3, 1}};
    SaaMatrix product;
    // The point (1, 1, 1) becomes (2, 2, 2) and then (3, 4, 5). With the operands the other way
    // round the translation would be scaled too, and the last row would read 2, 4, 6.
    multiplyMatrices(product, scale, translate);
    const SaaMatrix expected = {{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {1, 2, 3, 1}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(product[i][j], expected[i][j]) << i << "," << j;

    // Terms that cancel in single precision survive in double: 1e8 + 1 - 1e8.
    SaaMatrix a = {{1e8f, 1, -1e8f, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    // The first column of ones adds up the first row of the other matrix. Floats near 1e8 are 8
    // apart, so in single precision 1e8 + 1 is 1e8 again and the sum would end at 0 instead of 1.
    SaaMatrix ones = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}};
    multiplyMatrices(product, a, ones);
    EXPECT_EQ(product[0][0], 1.0f);
}

// The result must not be either operand, since writing an element would change values still needed
// for later ones; both positions are tried. EXPECT_DEATH runs each call in a child process and
// matches the text of the failed condition, so renaming those parameters means changing the
// pattern here.
TEST(MultiplyMatricesDeathTest, ResultSharingAnOperandStopsTheProgram) {
    SaaMatrix m = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    SaaMatrix other = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    EXPECT_DEATH(multiplyMatrices(m, m, other), "mr != m1 && mr != m2");
    EXPECT_DEATH(multiplyMatrices(m, other, m), "mr != m1 && mr != m2");
}

}  // namespace
}  // namespace plovenstrand
