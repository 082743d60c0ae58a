// The clamp frame against a later frame, through the host with the loaded
// plug-in: a flat grid of vertices bent by a Bezier curve whose middle vertex
// moves. The clamp frame gathers the grid (nearest rest frame, distance,
// damping weight of every vertex) and moves it; a later frame only moves it.
// Both are whole frames of the host (animation, updates, normals). Before
// timing, the clamp is checked against a plain computation at a pose the
// curve reaches later.
#include "damping/DampingSpl.h"
#include "scene/Host.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using saahost::ElementId;
using saahost::geom::Point4;

saahost::CustomValue number(const std::string &name, float x) {
    saahost::CustomValue value{name, {}};
    value.setting.type = saahost::ValueType::Float;
    value.setting.number = x;
    return value;
}

// Frames 1 and 2: unclamped and clamped with the curve at rest; frames 3 and
// later: clamped, the curve's middle vertex moving; frame kMovedFrame: the
// middle vertex back at rest and the whole curve turned and shifted.
constexpr int kMovedFrame = 1000;
constexpr float kRadius = 2.5f;  // half the volume's size (5)

struct BentGrid {
    saahost::Scene *scene = nullptr;
    ElementId grid = saahost::kNoElement;
    ElementId curve = saahost::kNoElement;
    int frames = 0;
    std::string error;

    // side x side vertices; frames: the effect's frame count, 0 for the default.
    BentGrid(int side, int frameCount) : frames(frameCount) {
        setenv("SI_NO_ENVELOP_OPTIM", "1", 1);
        unsetenv("HVN_PRINT_DEBUG_MESSAGES");
        if (frames > 0)
            setenv("HVN_PLOVENSTRAND_NB_FRAMES", std::to_string(frames - 1).c_str(), 1);
        else
            unsetenv("HVN_PLOVENSTRAND_NB_FRAMES");
        saahost::Host &host = saahost::Host::instance();
        host.reset();
        scene = &host.newScene();
        const saahost::EffectType *type = host.loadEffectType(BENCH_DESCRIPTION, error, BENCH_PLUGIN);
        if (type == nullptr) return;

        // The grid covers [0, 10] x [-1.5, 1.5] in the XY plane.
        saahost::Mesh mesh;
        mesh.normalsFlag = saahost::NormalsFlag::Computed;
        mesh.vertices.reserve(static_cast<size_t>(side) * side);
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i)
                mesh.vertices.push_back({10.0 * i / (side - 1), -1.5 + 3.0 * j / (side - 1), 0.0, 1.0});
        for (int j = 0; j + 1 < side; ++j)
            for (int i = 0; i + 1 < side; ++i) {
                mesh.polygonSizes.push_back(4);
                for (int v : {j * side + i, j * side + i + 1, (j + 1) * side + i + 1, (j + 1) * side + i})
                    mesh.polygonVertices.push_back(v);
            }
        grid = scene->createModel("grid", mesh).id();

        // A Bezier curve along X through the grid, three vertices.
        saahost::geom::SplineCurve spline;
        spline.type = saahost::geom::SplineType::Bezier;
        for (double x : {-0.5, 5.0, 10.5}) {
            spline.vertices.push_back(Point4{x, 0, 0, 1});
            spline.handles.push_back(Point4{x - 1.0, 0, 0, 1});
            spline.handles.push_back(Point4{x + 1.0, 0, 0, 1});
        }
        curve = scene->createModel("curve", spline).id();
        saahost::FunctionCurve &lift = scene->animateVertex(curve, 1, 2);
        lift.setKey(2, 0.0f);
        lift.setKey(100, 4.0f);
        lift.setKey(kMovedFrame, 0.0f);
        const std::pair<saahost::Channel, float> moves[] = {{saahost::Channel::RotationZ, 30.0f},
                                                            {saahost::Channel::TranslationX, 1.0f},
                                                            {saahost::Channel::TranslationY, 2.0f},
                                                            {saahost::Channel::TranslationZ, 0.5f}};
        for (const auto &[channel, value] : moves) {
            scene->animate(curve, channel).setKey(kMovedFrame - 1, 0.0f);
            scene->animate(curve, channel).setKey(kMovedFrame, value);
        }

        scene->select({curve});
        saahost::EffectCreation creation;
        creation.values = {number("selVolumeSize", 2 * kRadius), number("StDamp", 0.0f), number("Power", 100.0f)};
        CustomContext context = 0;
        if (scene->createEffect(*type, &context, creation) != 0 || context == 0) {
            error = "the effect was not created";
            return;
        }
        saahost::FunctionCurve *clamp = scene->findCurve(scene->findEffect(context)->findOperatorCurve("Clamp"));
        if (clamp == nullptr) {
            error = "no Clamp curve";
            return;
        }
        clamp->setKey(1, 0.0f);
        clamp->setKey(2, 1.0f);
        scene->setCurrentFrame(1);
    }

    const std::vector<Point4> &vertices() { return *saahost::vertexArray(scene->model(grid).evaluated); }

    // The clamp gathered every vertex, evaluating the clamp frame again,
    // clamped, gives the same vertices bit for bit (the weights and frames
    // kept at the clamp are those the later frames use), and at the moved
    // pose every vertex stands where the plain computation puts it.
    bool check(int side) {
        scene->setCurrentFrame(1);
        scene->setCurrentFrame(2);
        const std::vector<Point4> atClamp = vertices();
        const std::string expected = std::to_string(side * side) + " vertice(s) from 1 model(s) clamped.";
        bool gathered = false;
        for (const auto &entry : saahost::Host::instance().statusLog()) gathered |= entry.text == expected;
        scene->setCurrentFrame(3);
        scene->setCurrentFrame(2);
        const std::vector<Point4> &again = vertices();
        if (!gathered) error = "the clamp did not gather every vertex";
        else if (again.size() != atClamp.size() ||
                 std::memcmp(again.data(), atClamp.data(), again.size() * sizeof(Point4)) != 0)
            error = "the clamp frame evaluated again differs";
        else checkMovedPose(atClamp);
        return error.empty();
    }

    // The curve at rest lies along X, so its frames' origins (one per step of
    // the curve's parameter, evaluated by the host) run along X in order: a
    // vertex's nearest origin is one of the two around it. Its distance over
    // the radius is its ratio; the default damping of that ratio (Bezier,
    // no start damping, power 100) its weight; the curve's rigid move,
    // scaled by the weight, its move. Vertices are in world space (the grid
    // stays where it was made).
    void checkMovedPose(const std::vector<Point4> &rest) {
        const SceneHandle sceneHandle = scene->handle();
        const ElementHandle curveHandle = scene->handleOf(curve);
        int32_t step = 0;
        if (SAA_splineGetStep(&sceneHandle, &curveHandle, &step) != 0) {
            error = "no step for the curve";
            return;
        }
        const int32_t count = frames > 0 ? frames : step * step + 1;
        const double spans = 2.0;
        std::vector<float> origins(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            SaaPoint p{0, 0, 0, 1};
            const double u = i == count - 1 ? spans : i * spans / (count - 1);
            if (SAA_curveEvalPosition(&sceneHandle, &curveHandle, SAA_GEOMETRY_BASE, 0, u, &p) != 0 || p.y != 0 ||
                p.z != 0) {
                error = "the curve at rest does not lie along X";
                return;
            }
            origins[static_cast<size_t>(i)] = static_cast<float>(p.x);
        }
        plovenstrand::DampingSpl damping;
        damping.setOptions(1.0f, 0.0f, plovenstrand::dampingBezier1, 0, 0);

        scene->setCurrentFrame(kMovedFrame);
        const saahost::geom::Matrix move = scene->globalMatrix(curve);
        const std::vector<Point4> &moved = vertices();
        double worst = 0;
        for (size_t v = 0; v < rest.size(); ++v) {
            const Point4 &p = rest[v];
            const float x = static_cast<float>(p.x), y = static_cast<float>(p.y), z = static_cast<float>(p.z);
            const size_t after = static_cast<size_t>(std::lower_bound(origins.begin(), origins.end(), x) - origins.begin());
            float best = std::numeric_limits<float>::infinity();
            size_t nearest = 0;
            for (size_t i : {after == 0 ? 0 : after - 1, std::min(after, origins.size() - 1)}) {
                const float dx = origins[i] - x, d2 = dx * dx + y * y + z * z;
                if (d2 < best || (d2 == best && i < nearest)) best = d2, nearest = i;
            }
            const double distance = std::hypot(p.x - origins[nearest], p.y, p.z);
            const float weight = damping.evaluate(nullptr, static_cast<float>(distance / kRadius)) * damping.power();
            const saahost::geom::Vec3 target = saahost::geom::transformPoint(move, {p.x, p.y, p.z});
            const double expected[3] = {p.x + weight * (target.x - p.x), p.y + weight * (target.y - p.y),
                                        p.z + weight * (target.z - p.z)};
            const double got[3] = {moved[v].x, moved[v].y, moved[v].z};
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(got[c] - expected[c]));
        }
        // Single-precision frames and motions over coordinates up to about 12.
        if (!(worst <= 1e-5)) error = "at the moved pose a vertex is " + std::to_string(worst) + " from the plain computation";
    }
};

// One clamp frame per iteration (the unclamping frame before it untimed).
void clampFrame(benchmark::State &state) {
    const int side = static_cast<int>(state.range(0));
    BentGrid bench(side, static_cast<int>(state.range(1)));
    if (!bench.error.empty() || !bench.check(side)) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        bench.scene->setCurrentFrame(1);
        state.ResumeTiming();
        bench.scene->setCurrentFrame(2);
    }
    state.SetItemsProcessed(state.iterations() * side * side);
    saahost::Host::instance().reset();
}

// One later frame per iteration: the curve moves, the grid follows.
void laterFrame(benchmark::State &state) {
    const int side = static_cast<int>(state.range(0));
    BentGrid bench(side, static_cast<int>(state.range(1)));
    if (!bench.error.empty() || !bench.check(side)) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    int frame = 3;
    for (auto _ : state) {
        bench.scene->setCurrentFrame(frame);
        frame = frame == 3 ? 4 : 3;
    }
    state.SetItemsProcessed(state.iterations() * side * side);
    saahost::Host::instance().reset();
}

// Grid sides: 317 (about 10^5 vertices), 1000 (10^6), 2000 (4 x 10^6);
// frames: 0 for the default count, 1000, or the 1,000,001 of a curve whose
// display step is 1000.
void sizes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"side", "frames"});
    for (int side : {317, 1000, 2000}) b->Args({side, 0});
    b->Args({1000, 1000});
    b->Args({317, 1000001});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(laterFrame)->Apply(sizes);
BENCHMARK(clampFrame)->Apply(sizes);

}  // namespace
