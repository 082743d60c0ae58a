// A fresh host and scene for each test, and short ways to build what the
// tests need.
#pragma once

#include "scene/Host.h"

#include <gtest/gtest.h>

namespace hosttest {

using namespace saahost;

// Gives each test an empty host with one new scene, resetting the shared Host before and after so
// that nothing carries over. A derived fixture that overrides SetUp must call this one first,
// because the builders and handle() go through the scene pointer set there.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        Host::instance().reset();
        scene = &Host::instance().newScene();
        // Kept as a member because the SDK calls take the scene handle by address.
        sceneHandle = scene->handle();
    }
    void TearDown() override { Host::instance().reset(); }

    ElementHandle handle(ElementId id) const { return scene->handleOf(id); }

    Model &addNull(const std::string &name, ElementId parent = kNoElement) {
        Model &null = scene->createModel(name, std::monostate{});
        if (parent != kNoElement) scene->setParent(null.id(), parent, false);
        return null;
    }

    Model &addSpline(const std::string &name, geom::SplineType type, std::vector<geom::Point4> vertices,
                     bool closed = false) {
        geom::SplineCurve curve;
        curve.type = type;
        curve.closed = closed;
        curve.vertices = std::move(vertices);
        return scene->createModel(name, curve);
    }

    // A unit square in the XZ plane made of two triangles.
    Model &addMesh(const std::string &name) {
        Mesh mesh;
        mesh.vertices = {{0, 0, 0, 1}, {1, 0, 0, 1}, {1, 0, 1, 1}, {0, 0, 1, 1}};
        mesh.polygonSizes = {3, 3};
        // Both triangles share the diagonal 0-2 and wind so that their Newell normals point to +Y.
        mesh.polygonVertices = {0, 2, 1, 0, 3, 2};
        return scene->createModel(name, mesh);
    }

    Scene *scene = nullptr;
    SceneHandle sceneHandle{};
};

// The type tag and the member holding the value are set together, here State with state.
inline Setting state(int16_t value) {
    Setting s;
    s.type = ValueType::State;
    s.state = value;
    return s;
}

inline Setting number(float value) {
    Setting s;
    s.type = ValueType::Float;
    s.number = value;
    return s;
}

}  // namespace hosttest
