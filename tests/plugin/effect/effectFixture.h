// A fresh host scene per test with the effect type registered on the entry
// points of the statically linked plug-in core, so that the Effect objects
// the host creates can be inspected directly.
#pragma once

#include "dialogSettings.h"
#include "effect/Effect.h"
#include "frame/byteOrder.h"
#include "frame/messages.h"
#include "frame/plovenstrand.h"
#include "scene/Host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace plovenstrand::testing {

using saahost::ElementId;
using saahost::geom::Point4;

// Holds one scene and one current effect for a test. SetUp prepares the host, the effect type and
// the curve, while context_, instance_ and icon_ stay empty until create() fills them, so
// setClamp() needs a create() first.
class EffectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps effect creation from putting its missing-variable warning in the status log that
        // tests inspect.
        setenv("SI_NO_ENVELOP_OPTIM", "1", 1);
        unsetenv("HVN_PRINT_DEBUG_MESSAGES");
        // The trace mode is a global that outlives a test, so it is set back here and again in
        // TearDown.
        traceMode = 'N';
        saahost::Host &host = saahost::Host::instance();
        host.reset();
        scene_ = &host.newScene();
        sceneHandle_ = scene_->handle();
        type_ = &host.registerEffectType(saahost::loadEffectDescription(PLOVENSTRAND_DESCRIPTION),
                                         saahost::EffectEntryPoints{plovenstrandSetup, plovenstrandInit,
                                                                    plovenstrandEdit, plovenstrandUpdate,
                                                                    plovenstrandSave, plovenstrandCleanup});
        // The reference curve: a straight line along X from 0 to 4.
        saahost::geom::SplineCurve line;
        line.type = saahost::geom::SplineType::Linear;
        // Five vertices at x = 0, 1, 2, 3 and 4 with weight 1, giving four segments of length 1.
        for (int i = 0; i < 5; ++i) line.vertices.push_back(Point4{double(i), 0, 0, 1});
        curve_ = scene_->createModel("spine", line).id();
    }
    void TearDown() override {
        traceMode = 'N';
        unsetenv("HVN_PRINT_DEBUG_MESSAGES");
        saahost::Host::instance().reset();
    }

    // A square of two triangles, 1 x 1 in X and Z, at height y, from x.
    ElementId mesh(const std::string &name, double x, double y) {
        saahost::Mesh shape;
        shape.vertices = {Point4{x, y, 0, 1}, Point4{x + 1, y, 0, 1}, Point4{x + 1, y, 1, 1}, Point4{x, y, 1, 1}};
        shape.polygonSizes = {3, 3};
        // Both triangles start at vertex 0 and share the diagonal to vertex 2. For x = 1 and y =
        // 0.5 the corners are (1, 0.5, 0), (2, 0.5, 0), (2, 0.5, 1) and (1, 0.5, 1).
        shape.polygonVertices = {0, 1, 2, 0, 2, 3};
        return scene_->createModel(name, shape).id();
    }
    ElementId null(const std::string &name) { return scene_->createModel(name, saahost::Shape{}).id(); }

    static saahost::Setting state(int16_t value) { return testsupport::stateSetting(value); }
    static saahost::Setting text(const std::string &value) { return testsupport::textSetting(value); }

    // Creates the effect on the reference curve with these custom values.
    Effect &create(std::vector<saahost::CustomValue> values = {}) {
        // The creation data names no curve; the effect takes its reference curve from the
        // selection.
        scene_->select({curve_});
        saahost::EffectCreation creation;
        creation.values = std::move(values);
        const SaaStatus status = scene_->createEffect(*type_, &context_, creation);
        // ASSERT macros need a function returning void, so a failure here is recorded and the code
        // runs on into the dereferences below. Tests that expect Init to fail call createEffect
        // themselves.
        EXPECT_EQ(status, 0);
        // A second create() points these members at the new effect and leaves the earlier one in
        // the scene.
        instance_ = scene_->findEffect(context_);
        icon_ = instance_->icon;
        Effect *effect = nullptr;
        EXPECT_EQ(Effect::findEffect(sceneHandle_, handle(icon_), effect), 0);
        EXPECT_NE(effect, nullptr);
        return *effect;
    }

    // Keys the Clamp curve at the current frame and evaluates: the host runs
    // the clamp callback when the value changed.
    void setClamp(float value) {
        saahost::FunctionCurve *curve = scene_->findCurve(instance_->findOperatorCurve("Clamp"));
        // Clearing first leaves a single key, so the curve has this value whatever was keyed
        // before.
        curve->clearKeys();
        curve->setKey(scene_->currentFrame(), value);
        scene_->evaluate();
    }

    ElementHandle handle(ElementId id) const { return scene_->handleOf(id); }
    int32_t recordSize(ElementId element, const std::string &tag) {
        const auto &records = scene_->find(element)->userData;
        const auto found = records.find(tag);
        // Zero means no record, but also a record without bytes; count the tag in userData to tell
        // them apart.
        return found == records.end() ? 0 : static_cast<int32_t>(found->second.bytes.size());
    }
    std::vector<Point4> evaluatedVertices(ElementId model) {
        // Returns a copy, so vertices taken before an evaluation can be compared with those after
        // it. The model must have a vertex array.
        return *saahost::vertexArray(scene_->model(model).evaluated);
    }
    static const std::vector<saahost::StatusBarEntry> &statusLog() { return saahost::Host::instance().statusLog(); }
    static bool shown(int32_t level, const std::string &message) {
        for (const auto &entry : statusLog())
            if (entry.level == level && entry.text == message) return true;
        return false;
    }
    static bool shownStarting(const std::string &prefix) {
        // Matches the start of the text at whatever level, for messages that go on with a source
        // line number, such as "(Effect line ".
        for (const auto &entry : statusLog())
            if (entry.text.rfind(prefix, 0) == 0) return true;
        return false;
    }
    static void expectIdentity(const SaaMatrix &m, float tolerance = 0.0f) {
        // With the default tolerance of 0 the entries must be exactly 1 on the diagonal and 0
        // elsewhere.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(m[i][j], i == j ? 1.0f : 0.0f, tolerance) << i << "," << j;
    }
    static void expectMatrixNear(const SaaMatrix &a, const SaaMatrix &b, float tolerance) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(a[i][j], b[i][j], tolerance) << i << "," << j;
    }

    saahost::Scene *scene_ = nullptr;
    SceneHandle sceneHandle_{};
    const saahost::EffectType *type_ = nullptr;
    ElementId curve_ = saahost::kNoElement;
    // These four describe the effect of the latest create(); the host owns what instance_ points
    // to.
    CustomContext context_ = 0;
    saahost::EffectInstance *instance_ = nullptr;
    ElementId icon_ = saahost::kNoElement;
};

}  // namespace plovenstrand::testing
