// The clamp frame against a later frame, through the host with the loaded
// plug-in: a flat grid of vertices bent by a Bezier curve whose middle vertex
// moves. The clamp frame gathers the grid (nearest rest frame, distance,
// damping weight of every vertex) and moves it; a later frame only moves it.
// Both are whole frames of the host (animation, updates, normals).
#include "scene/Host.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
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
// later: clamped, the curve's middle vertex moving.
struct BentGrid {
    saahost::Scene *scene = nullptr;
    ElementId grid = saahost::kNoElement;
    std::string error;

    // side x side vertices; frames: the effect's frame count, 0 for the default.
    BentGrid(int side, int frames) {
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
        const ElementId curve = scene->createModel("curve", spline).id();
        saahost::FunctionCurve &lift = scene->animateVertex(curve, 1, 2);
        lift.setKey(2, 0.0f);
        lift.setKey(100, 4.0f);

        scene->select({curve});
        saahost::EffectCreation creation;
        creation.values = {number("selVolumeSize", 5.0f)};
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

    // The clamp gathered every vertex, and evaluating the clamp frame again,
    // clamped, gives the same vertices bit for bit: the weights and frames
    // kept at the clamp are those the later frames use.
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
        return error.empty();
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
