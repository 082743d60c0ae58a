// A small scene for the curve volume's tests: a reference curve and an icon
// (a NURBS surface) in the substitute host, and a curve volume built on them.
#pragma once

#include "frame/messages.h"
#include "scene/Host.h"
#include "volume/SelSlinky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace slinkytest {

using saahost::ElementId;
using saahost::geom::Point4;
using plovenstrand::SelPoint;

// The curve volume with its options set directly, as the options dialog would.
class TestSlinky : public plovenstrand::SelSlinky {
public:
    using SelSlinky::SelSlinky;
    // These setters only write the protected options; the tests call updateShape afterwards to see
    // the effect. A size of 5 gives the tube an outer radius of 2.5.
    void setSize(float diameter) { selVolumeSize_ = diameter; }
    // Scales the inner wall at the start: 0.4 with an outer radius of 2.5 gives an inner radius of
    // 1, and 0 collapses the wall onto the axis.
    void setStartDamping(float fraction) { startDamping_ = fraction; }
    void setArgDeform(SaaBoolean on) { argDeformOption_ = on; }
};

// Weight 1 makes this an ordinary, unweighted point.
inline Point4 at(double x, double y, double z) { return Point4{x, y, z, 1.0}; }

// Gives each test a fresh scene in the process-wide host. A test adds a curve, optionally an icon
// and its transformation, then builds a volume on them; environment settings must come before the
// volume.
class SlinkyScene : public ::testing::Test {
protected:
    void SetUp() override {
        // A value inherited from the shell or an earlier test would change the frame counts the
        // tests expect.
        unsetenv("HVN_PLOVENSTRAND_NB_FRAMES");
        saahost::Host::instance().reset();
        scene = &saahost::Host::instance().newScene();
    }
    void TearDown() override {
        unsetenv("HVN_PLOVENSTRAND_NB_FRAMES");
        // Invalidates the scene pointer. Volumes held as locals in the test body are already
        // destroyed by now, so they never outlive their scene.
        saahost::Host::instance().reset();
    }

    // Affects only volumes built afterwards, and replaces a value that is already set.
    static void setFrames(const char *value) { setenv("HVN_PLOVENSTRAND_NB_FRAMES", value, 1); }

    ElementId addSpline(saahost::geom::SplineType type, std::vector<Point4> vertices, bool closed = false,
                        int step = 5) {
        saahost::geom::SplineCurve curve;
        curve.type = type;
        curve.closed = closed;
        curve.step = step;
        if (type == saahost::geom::SplineType::Bezier) {
            // Handles a third of the way to the neighbours, along the polyline.
            for (size_t i = 0; i < vertices.size(); ++i) {
                const Point4 &v = vertices[i];
                // An end vertex acts as its own neighbour, so its outer handle falls on the vertex
                // itself. Vertices at y 0 and 3 get the handles 0, 1 and 2, 3, incoming before
                // outgoing.
                const Point4 &prev = vertices[i == 0 ? i : i - 1];
                const Point4 &next = vertices[i + 1 < vertices.size() ? i + 1 : i];
                curve.handles.push_back(
                    at(v.x + (prev.x - v.x) / 3, v.y + (prev.y - v.y) / 3, v.z + (prev.z - v.z) / 3));
                curve.handles.push_back(
                    at(v.x + (next.x - v.x) / 3, v.y + (next.y - v.y) / 3, v.z + (next.z - v.z) / 3));
            }
        }
        // Moved only after the loop, which still reads the vertices to place the handles.
        curve.vertices = std::move(vertices);
        return scene->createModel("curve", curve).id();
    }
    ElementId addNurbs(int degree, std::vector<Point4> vertices, bool closed = false, int step = 5) {
        saahost::geom::NurbsCurve curve;
        curve.degree = degree;
        curve.closed = closed;
        curve.step = step;
        // Taken before the vertices are moved away, because the knots are built from it.
        const int n = static_cast<int>(vertices.size());
        curve.knots = closed ? saahost::geom::periodicKnots(n) : saahost::geom::clampedKnots(degree, n);
        curve.vertices = std::move(vertices);
        return scene->createModel("curve", curve).id();
    }
    // The effect's icon: a NURBS surface named "icon".
    ElementId addIcon() {
        // A flat unit square in the XZ plane. The display steps of 5 matter: the surface tests
        // check that they survive an edit. A second call creates another surface and makes that
        // one the icon.
        saahost::geom::NurbsSurface surface;
        surface.degreeU = surface.degreeV = 1;
        surface.countU = surface.countV = 2;
        surface.points = {at(0, 0, 0), at(1, 0, 0), at(0, 0, 1), at(1, 0, 1)};
        surface.knotsU = surface.knotsV = {0.0, 1.0};
        surface.stepU = surface.stepV = 5;
        icon = scene->createModel("icon", surface).id();
        return icon;
    }

    std::unique_ptr<TestSlinky> makeVolume(ElementId curve, SaaStatus &status) {
        // Created only on demand, so a test can first place its own icon, such as a transformed
        // surface or a mesh.
        if (icon == saahost::kNoElement) addIcon();
        // Starts as an error, so a constructor that never reports success does not pass for one.
        status = 6;
        const SceneHandle sceneHandle = scene->handle();
        auto volume = std::make_unique<TestSlinky>(0, sceneHandle, scene->handleOf(icon), scene->handleOf(curve),
                                                   status);
        return volume;
    }
    // A volume that must build; fails the test otherwise.
    std::unique_ptr<TestSlinky> volumeOn(ElementId curve) {
        SaaStatus status = 6;
        auto volume = makeVolume(curve, status);
        // EXPECT is used because ASSERT cannot return from a function with a result; the test goes
        // on with the volume even after a failure.
        EXPECT_EQ(status, 0);
        return volume;
    }

    saahost::Model &model(ElementId id) { return scene->model(id); }
    // Changes a transformation channel group of a model and re-evaluates.
    void setTransform(ElementId id, saahost::geom::Vec3 scaling, saahost::geom::Vec3 rotation,
                      saahost::geom::Vec3 translation) {
        // All three groups are overwritten, so pass a scaling of 1, 1, 1 to keep the size.
        auto &m = model(id);
        m.local.scaling = scaling;
        m.local.rotation = rotation;
        m.local.translation = translation;
    }

    // Needs the whole text to match; level 0 accepts an entry of any level.
    static bool logHas(const std::string &text, int32_t level = 0) {
        for (const auto &entry : saahost::Host::instance().statusLog())
            if (entry.text == text && (level == 0 || entry.level == level)) return true;
        return false;
    }
    // Matches a part of the text, for messages that go on with a source line number the tests
    // should not depend on.
    static bool logContains(const std::string &part) {
        for (const auto &entry : saahost::Host::instance().statusLog())
            if (entry.text.find(part) != std::string::npos) return true;
        return false;
    }
    // Makes the n-th call of the named function, counted from here, return the given status.
    static void failCall(const char *function, int n = 1, SaaStatus status = 6) {
        saahost::Host::instance().faults().failCall(function, n, status);
    }

    saahost::Scene *scene = nullptr;
    ElementId icon = saahost::kNoElement;
};

// Rows of a frame as vectors.
inline plovenstrand::Vec3f row(const SaaMatrix frame, int r) { return {frame[r][0], frame[r][1], frame[r][2]}; }

inline ::testing::AssertionResult near3(const plovenstrand::Vec3f &actual, double x, double y, double z,
                                        double tolerance = 1e-5) {
    // A NaN coordinate fails every comparison, so it is reported as a mismatch.
    if (std::fabs(actual.x - x) <= tolerance && std::fabs(actual.y - y) <= tolerance &&
        std::fabs(actual.z - z) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << actual.x << ", " << actual.y << ", " << actual.z
                                         << ") is not (" << x << ", " << y << ", " << z << ")";
}

}  // namespace slinkytest
