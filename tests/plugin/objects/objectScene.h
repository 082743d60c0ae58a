// Whole-object scenarios on the real shared plug-in, loaded by the host as
// it loads any effect: a straight reference curve along X from 0 to 4, small
// cubes near it, and the effect made on the curve with "targetObject" on.
#pragma once

#include "dialogSettings.h"
#include "scene/Host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace plovenstrand::testing {

using saahost::ElementId;
using saahost::geom::Point4;
using saahost::geom::Vec3;

using testsupport::floatSetting;
using testsupport::stateSetting;

// The lines of a captured text.
inline std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void expectVec(const Vec3 &actual, const Vec3 &expected, const std::string &what, double tolerance = 1e-4) {
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

class ObjectScene : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SI_NO_ENVELOP_OPTIM", "1", 1);
        // The plug-in keeps its trace switch while the variable is missing:
        // each test starts with the trace off.
        setenv("HVN_PRINT_DEBUG_MESSAGES", "N", 1);
        unsetenv("HVN_PLOVENSTRAND_NB_FRAMES");
        saahost::Host &host = saahost::Host::instance();
        host.reset();
        scene_ = &host.newScene();
        std::string error;
        type_ = host.loadEffectType(PLOVENSTRAND_DESCRIPTION, error, PLOVENSTRAND_LIBRARY);
        ASSERT_NE(type_, nullptr) << error;
        saahost::geom::SplineCurve line;
        line.type = saahost::geom::SplineType::Linear;
        for (int i = 0; i < 5; ++i) line.vertices.push_back(Point4{double(i), 0, 0, 1});
        curve_ = scene_->createModel("spine", line).id();
    }
    void TearDown() override {
        unsetenv("HVN_PRINT_DEBUG_MESSAGES");
        // The plug-in's lines about closing the scene are not for the test log.
        ::testing::internal::CaptureStderr();
        saahost::Host::instance().reset();
        ::testing::internal::GetCapturedStderr();
    }

    // A cube of side 0.2 around its own origin, placed at `at`.
    ElementId cube(const std::string &name, Vec3 at, Vec3 rotation = {}, Vec3 scaling = {1, 1, 1}) {
        const double h = 0.1;
        saahost::Mesh shape;
        for (int k = 0; k < 8; ++k)
            shape.vertices.push_back(Point4{(k & 1) ? h : -h, (k & 2) ? h : -h, (k & 4) ? h : -h, 1});
        shape.polygonSizes = {4, 4, 4, 4, 4, 4};
        shape.polygonVertices = {0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5};
        saahost::Model &made = scene_->createModel(name, shape);
        made.local = saahost::Transform{scaling, rotation, at};
        return made.id();
    }

    // Creates the effect on the curve with whole objects as targets, a
    // volume of radius 1 and full weight everywhere inside it (the start
    // damping covers the whole radius), then these values. editDialog runs
    // as the user's edits of the creation dialog, before the values are set.
    void create(std::vector<saahost::CustomValue> values = {},
                std::function<void(CustomContext)> editDialog = nullptr) {
        std::vector<saahost::CustomValue> all{{"targetObject", stateSetting(1)},
                                              {"selVolumeSize", floatSetting(2.0f)},
                                              {"StDamp", floatSetting(100.0f)}};
        all.insert(all.end(), values.begin(), values.end());
        scene_->select({curve_});
        saahost::EffectCreation creation;
        creation.values = std::move(all);
        creation.editDialog = std::move(editDialog);
        ASSERT_EQ(scene_->createEffect(*type_, &context_, creation), 0);
        icon_ = effect().icon;
    }

    // Keys the Clamp curve (constant between keys) and evaluates the frame.
    void clampAt(int32_t frame, float value) {
        saahost::FunctionCurve *clamp = scene_->findCurve(effect().findOperatorCurve("Clamp"));
        ASSERT_NE(clamp, nullptr);
        clamp->setInterpolation(saahost::Interpolation::Constant);
        clamp->setKey(frame, value);
        scene_->setCurrentFrame(frame);
    }

    saahost::EffectInstance &effect() {
        saahost::EffectInstance *found = scene_->findEffect(context_);
        EXPECT_NE(found, nullptr);
        return *found;
    }
    // A live model by name; kNoElement when there is none.
    ElementId named(const std::string &name) {
        for (ElementId id : scene_->models())
            if (scene_->find(id)->name() == name) return id;
        return saahost::kNoElement;
    }
    bool exists(ElementId id) { return scene_->find(id) != nullptr; }
    saahost::Transform global(ElementId id) { return scene_->globalTransform(id); }
    saahost::Model &model(ElementId id) { return scene_->model(id); }

    // The constraints that tie a passive model to its nulls, and whether any
    // of them is on.
    std::vector<const saahost::Relation *> constraintsOf(ElementId passive) {
        std::vector<const saahost::Relation *> found;
        for (const saahost::Relation &relation : scene_->relations())
            if (std::count(relation.passive.begin(), relation.passive.end(), passive) > 0) found.push_back(&relation);
        return found;
    }
    bool follows(ElementId passive) {
        for (const saahost::Relation *relation : constraintsOf(passive))
            if (relation->isActive) return true;
        return false;
    }

    static std::vector<std::string> messages(int32_t level) {
        std::vector<std::string> found;
        for (const auto &entry : saahost::Host::instance().statusLog())
            if (entry.level == level) found.push_back(entry.text);
        return found;
    }

    // Turns the plug-in's full trace on; it reads the switch when an effect
    // is set up or initialised.
    static void fullTrace() { setenv("HVN_PRINT_DEBUG_MESSAGES", "A", 1); }
    // What the plug-in writes on the standard error stream during action.
    template <class Action>
    std::vector<std::string> stderrOf(Action action) {
        ::testing::internal::CaptureStderr();
        action();
        return linesOf(::testing::internal::GetCapturedStderr());
    }

    saahost::Scene *scene_ = nullptr;
    const saahost::EffectType *type_ = nullptr;
    ElementId curve_ = saahost::kNoElement;
    CustomContext context_ = 0;
    ElementId icon_ = saahost::kNoElement;
};

}  // namespace plovenstrand::testing
