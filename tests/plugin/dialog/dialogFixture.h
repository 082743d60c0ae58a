// A fresh host scene per test, the effect type registered on the entry points
// of the statically linked core (so that tests can look into the Effect), a
// reference curve with a mesh beside it, and an offscreen drawing area of the
// dialog's smaller width made current. Items are changed and pressed as the
// user would, through the host, so that their callbacks run.
#pragma once

#include "dialogSettings.h"
#include "offscreenContext.h"

#include "dialog/DialogViewer.h"
#include "dialog/dialogItemCallbacks.h"
#include "effect/Effect.h"
#include "frame/messages.h"
#include "frame/plovenstrand.h"
#include "scene/Host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace plovenstrand::testing {

using saahost::ElementId;
using saahost::geom::Point4;

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SI_NO_ENVELOP_OPTIM", "1", 1);
        unsetenv("HVN_PRINT_DEBUG_MESSAGES");
        unsetenv("HVN_HTML_DOC");
        traceMode = 'N';
        saahost::Host &host = saahost::Host::instance();
        host.reset();
        scene_ = &host.newScene();
        type_ = &host.registerEffectType(saahost::loadEffectDescription(PLOVENSTRAND_DESCRIPTION),
                                         saahost::EffectEntryPoints{plovenstrandSetup, plovenstrandInit,
                                                                    plovenstrandEdit, plovenstrandUpdate,
                                                                    plovenstrandSave, plovenstrandCleanup});
        saahost::geom::SplineCurve line;
        line.type = saahost::geom::SplineType::Linear;
        for (int i = 0; i < 5; ++i) line.vertices.push_back(Point4{double(i), 0, 0, 1});
        curve_ = scene_->createModel("spine", line).id();
        saahost::Mesh square;
        square.vertices = {Point4{1, 0.5, 0, 1}, Point4{2, 0.5, 0, 1}, Point4{2, 0.5, 1, 1}, Point4{1, 0.5, 1, 1}};
        square.polygonSizes = {3, 3};
        square.polygonVertices = {0, 1, 2, 0, 2, 3};
        scene_->createModel("near", square);
        useDrawingArea(521, 521);
    }
    void TearDown() override {
        unsetenv("HVN_HTML_DOC");
        traceMode = 'N';
        saahost::Host::instance().reset();
        area_.reset();
    }

    // Replaces the drawing area by a new one of that size, made current.
    void useDrawingArea(int width, int height) {
        area_.reset();
        area_ = std::make_unique<OffscreenContext>(width, height);
        ASSERT_TRUE(area_->usable()) << "OSMesa context " << width << " x " << height;
    }

    // Setup, the creation dialog (editDialog, if any), Init.
    void create(std::vector<saahost::CustomValue> values = {},
                std::function<void(CustomContext)> editDialog = nullptr) {
        scene_->select({curve_});
        saahost::EffectCreation creation;
        creation.values = std::move(values);
        if (editDialog) {
            creation.editDialog = [this, editDialog](CustomContext created) {
                context_ = created;
                editDialog(created);
            };
        }
        ASSERT_EQ(scene_->createEffect(*type_, &context_, creation), 0);
        instance_ = scene_->findEffect(context_);
        ASSERT_NE(instance_, nullptr);
    }
    // Opens the Edit dialog on the effect, in the perspective wire view.
    void openEditDialog() {
        ASSERT_EQ(scene_->editEffect(context_), 0);
        ASSERT_EQ(changeState(66, 1), 0);
        ASSERT_EQ(changeState(68, 1), 0);
        saahost::Host::instance().clearStatusLog();
    }
    Effect &effect() {
        Effect *found = nullptr;
        EXPECT_EQ(Effect::findEffect(scene_->handle(), scene_->handleOf(instance_->icon), found), 0);
        EXPECT_NE(found, nullptr);
        return *found;
    }
    // Keys the Clamp curve at the current frame and evaluates.
    void setClamp(float value) {
        saahost::FunctionCurve *curve = scene_->findCurve(instance_->findOperatorCurve("Clamp"));
        curve->clearKeys();
        curve->setKey(scene_->currentFrame(), value);
        scene_->evaluate();
    }

    // --- The user at the dialog ---
    SaaStatus changeState(int32_t item, int16_t value) { return scene_->changeItem(context_, item, testsupport::stateSetting(value)); }
    SaaStatus changeFloat(int32_t item, float value) { return scene_->changeItem(context_, item, testsupport::floatSetting(value)); }
    SaaStatus changeText(int32_t item, const std::string &value) { return scene_->changeItem(context_, item, testsupport::textSetting(value)); }
    SaaStatus press(int32_t item) { return scene_->pressItem(context_, item); }

    // --- What the dialog shows ---
    saahost::DialogItem &item(int32_t number) {
        saahost::EffectInstance *instance = scene_->findEffect(context_);
        saahost::DialogItem *found = instance != nullptr ? instance->findItem(number) : nullptr;
        if (found == nullptr) throw std::runtime_error("no dialog item " + std::to_string(number));
        return *found;
    }
    int16_t state(int32_t number) { return item(number).setting.state; }
    float number(int32_t number) { return item(number).setting.number; }
    bool enabled(int32_t number) { return item(number).enabled; }

    static const std::vector<saahost::StatusBarEntry> &statusLog() { return saahost::Host::instance().statusLog(); }
    static bool shown(int32_t level, const std::string &text) {
        for (const auto &entry : statusLog())
            if (entry.level == level && entry.text == text) return true;
        return false;
    }
    static bool shownStarting(const std::string &prefix) {
        for (const auto &entry : statusLog())
            if (entry.text.rfind(prefix, 0) == 0) return true;
        return false;
    }

    saahost::Scene *scene_ = nullptr;
    const saahost::EffectType *type_ = nullptr;
    ElementId curve_ = saahost::kNoElement;
    CustomContext context_ = 0;
    saahost::EffectInstance *instance_ = nullptr;
    std::unique_ptr<OffscreenContext> area_;
};

}  // namespace plovenstrand::testing
