// The update-list record: reading, clearing and the trace block.
#include "volume/updateList.h"

#include "volumeFixture.h"

namespace plovenstrand::testing {
namespace {

// The tests fill the host's list with scene_->evaluate(), capture it with readUpdateList, then
// compare the process-wide record with what the scene still holds.
class UpdateListTest : public VolumeTest {
protected:
    void TearDown() override {
        // The record is process-wide: leave it empty for the next test.
        clearUpdateList(sceneHandle_);
        // Runs last because it resets the host, and sceneHandle_ names a scene of that host.
        VolumeTest::TearDown();
    }

    // The trace goes to stderr. GoogleTest allows one stderr capture at a time, so each capture
    // started here is also ended here.
    std::string traced() {
        ::testing::internal::CaptureStderr();
        traceUpdateList();
        return ::testing::internal::GetCapturedStderr();
    }
    // This overload takes a bare id and hides the fixture's nameOf for handles. The id must exist,
    // since the result of find is dereferenced unchecked.
    std::string nameOf(saahost::ElementId id) { return scene_->find(id)->name(); }
};

TEST_F(UpdateListTest, NoListIsReturnedWithoutAMessage) {
    EXPECT_EQ(readUpdateList(sceneHandle_), statusNoUpdateList);
    EXPECT_EQ(updateListElementCount(), 0);
    EXPECT_TRUE(statusLog().empty());
}

TEST_F(UpdateListTest, EmptyListGivesAnEmptyRecord) {
    // The effect would otherwise be an element of the list. Without it, evaluate() leaves a list
    // that exists but is empty, which reads as 0 and not as statusNoUpdateList.
    scene_->destroyEffect(context_);
    scene_->evaluate();
    ASSERT_TRUE(scene_->updateList().has_value());
    ASSERT_TRUE(scene_->updateList()->empty());
    EXPECT_EQ(readUpdateList(sceneHandle_), 0);
    EXPECT_EQ(updateListElementCount(), 0);
    // A successful read also takes the list away from the host, even when it is empty.
    EXPECT_FALSE(scene_->updateList().has_value());
    EXPECT_EQ(traced(), "Update list relations:\n");
    EXPECT_TRUE(statusLog().empty());
}

TEST_F(UpdateListTest, TraceWalksTheActiveElementsOfEachElement) {
    // An animated model (two driving curves), the effect's icon (no
    // arguments), a constrained model (one active null).
    const ElementHandle animated = null("animated", {0, 0, 0});
    scene_->animate(animated.word[2], saahost::Channel::TranslationX).setKey(1, 2);
    scene_->animate(animated.word[2], saahost::Channel::RotationY).setKey(1, 30);
    const ElementHandle leader = null("leader", {1, 0, 0});
    const ElementHandle follower = null("follower", {0, 0, 0});
    scene_->createRelation(saahost::ConstraintType::Position, {leader.word[2]}, {follower.word[2]});
    scene_->evaluate();

    ASSERT_EQ(readUpdateList(sceneHandle_), 0);
    // The leader is not counted: it appears only as an active element below the follower.
    EXPECT_EQ(updateListElementCount(), 3);
    const saahost::Model &animatedModel = model(animated);
    // The number before ">" is right-aligned in eight columns, so 1 gets seven spaces and 111 gets
    // five. The rotation curve comes first although its key was set second.
    const std::string expected =
        "Update list relations:\n"
        "       1 > animated\n"
        "         < " + nameOf(animatedModel.channelCurves[static_cast<int>(saahost::Channel::RotationY)]) + "\n" +
        "         < " + nameOf(animatedModel.channelCurves[static_cast<int>(saahost::Channel::TranslationX)]) + "\n" +
        "       2 > volumeFx\n"
        "     111 > follower\n"
        "         < leader\n";
    EXPECT_EQ(traced(), expected);

    clearUpdateList(sceneHandle_);
    EXPECT_EQ(updateListElementCount(), 0);
    EXPECT_FALSE(scene_->updateList().has_value());
}

TEST_F(UpdateListTest, ReadingTwiceWithoutClearingIsAnInternalError) {
    scene_->evaluate();
    ASSERT_EQ(readUpdateList(sceneHandle_), 0);
    ASSERT_EQ(updateListElementCount(), 1);
    // A second evaluation gives the host a fresh list, so the refusal below comes from the record
    // that is still filled. The old record must survive it.
    scene_->evaluate();
    EXPECT_EQ(readUpdateList(sceneHandle_), 6);
    EXPECT_EQ(updateListElementCount(), 1);
    EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR, "Halvane effect internal error (updateList line "));
    EXPECT_EQ(traced(), "Update list relations:\n       2 > volumeFx\n");
}

// The record was never filled here, so clearing must not stop early just because there are no
// elements to drop.
TEST_F(UpdateListTest, ClearingAnEmptyRecordStillClearsTheHostList) {
    scene_->evaluate();
    ASSERT_TRUE(scene_->updateList().has_value());
    clearUpdateList(sceneHandle_);
    EXPECT_FALSE(scene_->updateList().has_value());
}

TEST_F(UpdateListTest, AFailedReadLeavesNoPartialRecord) {
    for (const char *function : {"SAA_updatelistGetNbElements", "SAA_updatelistGetElements",
                                 "SAA_updatelistGetRelations", "SAA_updatelistGetNbActiveElements",
                                 "SAA_updatelistGetActiveElements"}) {
        SCOPED_TRACE(function);
        saahost::Host::instance().clearStatusLog();
        // Each pass needs a new list, because the failed read of the previous pass has already
        // removed the host's.
        scene_->evaluate();
        faults().failCall(function, 1, statusBadArgument);
        EXPECT_EQ(readUpdateList(sceneHandle_), statusBadArgument);
        EXPECT_EQ(updateListElementCount(), 0);
        EXPECT_FALSE(scene_->updateList().has_value());
        ASSERT_EQ(messages(SAA_STATUSBAR_ERROR).size(), 1u);
        EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR, "SOFTIMAGE|SDK function " + std::string(function) +
                                                   " returned error 22 (updateList line "));
    }
}

// When the capture itself fails, nothing was taken over, so the host list stays. This differs from
// a failure in one of the later calls.
TEST_F(UpdateListTest, AFailedCaptureKeepsTheHostList) {
    scene_->evaluate();
    faults().failCall("SAA_updatelistGet", 1, statusElementNotValid);
    EXPECT_EQ(readUpdateList(sceneHandle_), statusElementNotValid);
    EXPECT_TRUE(shown(SAA_STATUSBAR_ERROR, "SOFTIMAGE|SDK function SAA_updatelistGet returned error 13 (updateList"));
    EXPECT_TRUE(scene_->updateList().has_value());
    EXPECT_EQ(updateListElementCount(), 0);
}

}  // namespace
}  // namespace plovenstrand::testing
