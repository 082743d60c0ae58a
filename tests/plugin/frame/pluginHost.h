// A fresh host scene per test with the real shared plug-in loaded as the
// "plovenstrand" effect type, and the scene pieces the entry points need.
#pragma once

#include "saaSdk.h"
#include "scene/Host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace plovenstrand::testing {

using saahost::ElementId;
using saahost::geom::Point4;

inline const std::vector<saahost::StatusBarEntry> &statusLog() { return saahost::Host::instance().statusLog(); }

// Whether some status-bar entry has this level and text.
inline bool shown(int32_t level, const std::string &text) {
    for (const auto &entry : statusLog())
        if (entry.level == level && entry.text == text) return true;
    return false;
}

// Whether some status-bar entry starts with this text.
inline bool shownStarting(const std::string &prefix) {
    for (const auto &entry : statusLog())
        if (entry.text.rfind(prefix, 0) == 0) return true;
    return false;
}

// Points along the X axis, one unit apart.
inline std::vector<Point4> pointsAlongX(int count, double spacing = 1.0) {
    std::vector<Point4> points;
    for (int i = 0; i < count; ++i) points.push_back(Point4{i * spacing, 0, 0, 1});
    return points;
}

class PluginHost : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SI_NO_ENVELOP_OPTIM", "1", 1);
        unsetenv("HVN_PRINT_DEBUG_MESSAGES");
        saahost::Host &host = saahost::Host::instance();
        host.reset();
        scene_ = &host.newScene();
        std::string error;
        type_ = host.loadEffectType(PLOVENSTRAND_DESCRIPTION, error, PLOVENSTRAND_LIBRARY);
        ASSERT_NE(type_, nullptr) << error;
    }
    void TearDown() override {
        unsetenv("HVN_PRINT_DEBUG_MESSAGES");
        saahost::Host::instance().reset();
    }

    ElementId spline(saahost::geom::SplineType type, int count, const std::string &name = "curve") {
        saahost::geom::SplineCurve curve;
        curve.type = type;
        curve.vertices = pointsAlongX(count);
        return scene_->createModel(name, curve).id();
    }
    ElementId nurbs(int degree, int count, bool closed = false, const std::string &name = "curve") {
        saahost::geom::NurbsCurve curve;
        curve.degree = degree;
        curve.closed = closed;
        if (closed) {
            for (int i = 0; i < count; ++i) {
                const double angle = 6.283185307179586 * i / count;
                curve.vertices.push_back(Point4{std::cos(angle), std::sin(angle), 0, 1});
            }
        } else {
            curve.vertices = pointsAlongX(count);
        }
        return scene_->createModel(name, curve).id();
    }
    // A square of two triangles at height y.
    ElementId mesh(const std::string &name = "mesh", double y = 0.0) {
        saahost::Mesh shape;
        shape.vertices = {Point4{0, y, 0, 1}, Point4{1, y, 0, 1}, Point4{1, y, 1, 1}, Point4{0, y, 1, 1}};
        shape.polygonSizes = {3, 3};
        shape.polygonVertices = {0, 1, 2, 0, 2, 3};
        return scene_->createModel(name, shape).id();
    }

    // Selects the elements and creates the effect; context 0 when refused.
    SaaStatus create(std::vector<ElementId> selection, CustomContext &context,
                     const saahost::EffectCreation &creation = {}) {
        scene_->select(std::move(selection));
        return scene_->createEffect(*type_, &context, creation);
    }

    saahost::Scene *scene_ = nullptr;
    const saahost::EffectType *type_ = nullptr;
};

}  // namespace plovenstrand::testing
