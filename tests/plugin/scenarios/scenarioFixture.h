// A fresh host scene per test with the real shared plug-in loaded as the
// "plovenstrand" effect type, and the scene pieces the scenarios share: a
// straight reference curve, meshes placed by scaling and translation, the
// Clamp curve's keys and the vertices read back in world space.
#pragma once

#include "scene/Host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace plovenstrand::scenarios {

using saahost::CustomValue;
using saahost::ElementId;
using saahost::geom::Point4;
using saahost::geom::Vec3;

inline CustomValue on(const std::string &name) {
    CustomValue value{name, {}};
    value.setting.type = saahost::ValueType::State;
    value.setting.state = 1;
    return value;
}

inline CustomValue off(const std::string &name) {
    CustomValue value = on(name);
    value.setting.state = 0;
    return value;
}

inline CustomValue number(const std::string &name, float x) {
    CustomValue value{name, {}};
    value.setting.type = saahost::ValueType::Float;
    value.setting.number = x;
    return value;
}

// Damping type 2 with Start Damping 100: weight 1 wherever a point lies
// inside the volume.
inline std::vector<CustomValue> fullWeight(std::vector<CustomValue> more = {}) {
    std::vector<CustomValue> values{on("dampingSpl1"), number("StDamp", 100)};
    values.insert(values.end(), more.begin(), more.end());
    return values;
}

class Scenario : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SI_NO_ENVELOP_OPTIM", "1", 1);
        unsetenv("HVN_PRINT_DEBUG_MESSAGES");
        unsetenv("HVN_PLOVENSTRAND_NB_FRAMES");
        saahost::Host &host = saahost::Host::instance();
        host.reset();
        scene_ = &host.newScene();
        std::string error;
        type_ = host.loadEffectType(SCENARIO_DESCRIPTION, error, SCENARIO_PLUGIN);
        ASSERT_NE(type_, nullptr) << error;
    }
    void TearDown() override { saahost::Host::instance().reset(); }

    // A linear spline through (0, y, 0), (1, y, 0) ... (4, y, 0). Two display
    // steps give 2 x 2 + 1 = 5 frames, one on each vertex: frame k has its
    // origin at (k, y, 0), tangent +X, normal -Y and binormal +Z.
    ElementId spine(const std::string &name = "spine", double y = 0.0) {
        saahost::geom::SplineCurve line;
        line.type = saahost::geom::SplineType::Linear;
        line.step = 2;
        for (int i = 0; i < 5; ++i) line.vertices.push_back(Point4{double(i), y, 0, 1});
        return scene_->createModel(name, line).id();
    }

    // A mesh of these vertices (a triangle fan over them), placed by a
    // uniform scaling and a translation.
    ElementId mesh(const std::string &name, const std::vector<Point4> &vertices, double scaling = 1.0,
                   Vec3 translation = {}) {
        saahost::Mesh shape;
        shape.vertices = vertices;
        for (int32_t i = 1; i + 1 < static_cast<int32_t>(vertices.size()); ++i) {
            shape.polygonSizes.push_back(3);
            shape.polygonVertices.insert(shape.polygonVertices.end(), {0, i, i + 1});
        }
        saahost::Model &model = scene_->createModel(name, shape);
        model.local.scaling = {scaling, scaling, scaling};
        model.local.translation = translation;
        return model.id();
    }

    // Selects the curve and creates the effect on it with these values.
    CustomContext create(ElementId curve, const std::vector<CustomValue> &values) {
        scene_->select({curve});
        saahost::EffectCreation creation;
        creation.values = values;
        CustomContext context = 0;
        EXPECT_EQ(scene_->createEffect(*type_, &context, creation), 0);
        EXPECT_NE(context, 0);
        return context;
    }

    saahost::EffectInstance &effect(CustomContext context) { return *scene_->findEffect(context); }

    // Keys the effect's Clamp curve.
    void keyClamp(CustomContext context, int frame, float value) {
        saahost::FunctionCurve *curve = scene_->findCurve(effect(context).findOperatorCurve("Clamp"));
        ASSERT_NE(curve, nullptr);
        curve->setKey(frame, value);
    }

    void keyTranslation(ElementId model, int frame, Vec3 t) {
        scene_->animate(model, saahost::Channel::TranslationX).setKey(frame, float(t.x));
        scene_->animate(model, saahost::Channel::TranslationY).setKey(frame, float(t.y));
        scene_->animate(model, saahost::Channel::TranslationZ).setKey(frame, float(t.z));
    }

    // The model's evaluated vertices in world space, for a root model that is
    // only scaled and translated: scaling x v + translation, worked out here
    // rather than by the host's matrices.
    std::vector<Vec3> world(ElementId id) {
        const saahost::Model &model = scene_->model(id);
        EXPECT_EQ(model.parent(), saahost::kNoElement);
        EXPECT_EQ(model.local.rotation.x, 0.0);
        EXPECT_EQ(model.local.rotation.y, 0.0);
        EXPECT_EQ(model.local.rotation.z, 0.0);
        const Vec3 s = model.local.scaling, t = model.local.translation;
        std::vector<Vec3> out;
        for (const Point4 &v : *saahost::vertexArray(model.evaluated))
            out.push_back(Vec3{v.x * s.x + t.x, v.y * s.y + t.y, v.z * s.z + t.z});
        return out;
    }

    // The model's vertices in world space, each within tolerance of expected.
    void expectWorld(ElementId id, const std::vector<Vec3> &expected, double tolerance, const std::string &where) {
        const std::vector<Vec3> got = world(id);
        ASSERT_EQ(got.size(), expected.size()) << where;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].x, expected[i].x, tolerance) << where << ", vertex " << i << " x";
            EXPECT_NEAR(got[i].y, expected[i].y, tolerance) << where << ", vertex " << i << " y";
            EXPECT_NEAR(got[i].z, expected[i].z, tolerance) << where << ", vertex " << i << " z";
        }
    }

    // How many status-bar entries have this level and text.
    static int shown(int32_t level, const std::string &text) {
        int n = 0;
        for (const auto &entry : saahost::Host::instance().statusLog()) n += entry.level == level && entry.text == text;
        return n;
    }
    static int errorsShown() {
        int n = 0;
        for (const auto &entry : saahost::Host::instance().statusLog()) n += entry.level == SAA_STATUSBAR_ERROR;
        return n;
    }

    saahost::Scene *scene_ = nullptr;
    const saahost::EffectType *type_ = nullptr;
};

inline constexpr int32_t kInfo = SAA_STATUSBAR_INFO;
inline constexpr int32_t kWarning = SAA_STATUSBAR_WARNING;

}  // namespace plovenstrand::scenarios
