/*
 * Checks how an effect's instance record is created, fetched and released, working on the
 * functions directly instead of through the plug-in. The fixture makes an effect with no entry
 * points, so the only record it can carry is one that a test attaches. Each test then compares
 * what the functions return with the instanceData pointer that the host keeps for that effect.
 */
#include "frame/EffectInstanceData.h"

#include "frame/messages.h"
#include "scene/Host.h"

#include <gtest/gtest.h>

namespace plovenstrand {
namespace {

class InstanceData : public ::testing::Test {
protected:
    void SetUp() override {
        saahost::Host &host = saahost::Host::instance();
        host.reset();
        scene_ = &host.newScene();
        saahost::EffectDescription description;
        description.name = "recordFx";
        const saahost::EffectType &type = host.registerEffectType(description, saahost::EffectEntryPoints{});
        // An ASSERT, because the tests below dereference the effect found through this context.
        ASSERT_EQ(scene_->createEffect(type, &context_), 0);
        effect_ = scene_->findEffect(context_);
        host.clearStatusLog();
    }
    void TearDown() override { saahost::Host::instance().reset(); }
    // Text of the newest status-bar entry, or an empty string when nothing was logged, so that
    // back() is not called on an empty log.
    std::string lastStatus() const {
        const auto &log = saahost::Host::instance().statusLog();
        return log.empty() ? std::string() : log.back().text;
    }

    saahost::Scene *scene_ = nullptr;
    saahost::EffectInstance *effect_ = nullptr;
    CustomContext context_ = 0;
};

TEST_F(InstanceData, CreateFetchRelease) {
    // Preset to an error, so the 0 expected below proves that the fetch wrote it: having no record
    // is not a failure. The caller must test the pointer as well as the status.
    SaaStatus status = statusInternalError;
    EXPECT_EQ(fetchInstanceData(context_, status), nullptr);
    EXPECT_EQ(status, 0);

    EffectInstanceData *record = createInstanceData(context_, status);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(effect_->instanceData, record);
    EXPECT_EQ(instanceIcon(*record).word[2], effect_->icon);
    EXPECT_TRUE(scene_->isHandleOf(instanceScene(*record)));
    // The scene comes first, so the record can stand for it.
    EXPECT_EQ(static_cast<void *>(record), static_cast<void *>(&record->scene));

    status = statusInternalError;
    EXPECT_EQ(fetchInstanceData(context_, status), record);
    EXPECT_EQ(status, 0);

    releaseInstanceData(context_);
    EXPECT_EQ(effect_->instanceData, nullptr);
    EXPECT_EQ(fetchInstanceData(context_, status), nullptr);
    EXPECT_EQ(status, 0);
    releaseInstanceData(context_);  // nothing attached: nothing to do
    EXPECT_TRUE(saahost::Host::instance().statusLog().empty());
}

TEST_F(InstanceData, FailuresLeaveNoRecordAndAreReported) {
    for (const char *function : {"SAA_sceneGetCurrent", "SAA_customContextGetIcon", "SAA_customContextSetInstanceData"}) {
        // One step of the creation fails in each round. Whichever it is, the SDK status must be
        // passed on unchanged and nothing may stay attached, so the next round again starts
        // without a record.
        saahost::Host::instance().faults().failCall(function, 1, statusBadArgument);
        SaaStatus status = 0;
        EXPECT_EQ(createInstanceData(context_, status), nullptr) << function;
        EXPECT_EQ(status, statusBadArgument) << function;
        EXPECT_EQ(effect_->instanceData, nullptr) << function;
        // A search from position 0 that returns 0 means the text starts with the prefix; the line
        // number after it is left open.
        EXPECT_EQ(lastStatus().rfind(std::string("SOFTIMAGE|SDK function ") + function +
                                         " returned error 22 (EffectInstanceData line ",
                                     0),
                  0u)
            << lastStatus();
    }

    SaaStatus status = 0;
    ASSERT_NE(createInstanceData(context_, status), nullptr);
    // Here a record does exist, so a null result comes from the failed query, and only the status
    // tells this from the case with no record.
    saahost::Host::instance().faults().failCall("SAA_customContextGetInstanceData", 1, statusElementNotValid);
    EXPECT_EQ(fetchInstanceData(context_, status), nullptr);
    EXPECT_EQ(status, statusElementNotValid);
    releaseInstanceData(context_);
}

}  // namespace
}  // namespace plovenstrand
