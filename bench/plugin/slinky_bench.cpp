// The curve volume's costs: computing the frames of a curve, and the point
// test that every candidate vertex goes through at clamp (with the plain
// linear search and with the origin tree).
#include "frame/messages.h"
#include "scene/Host.h"
#include "volume/SelSlinky.h"

#include <benchmark/benchmark.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using saahost::geom::Point4;

// A scene with a wound cardinal curve of 40 vertices and an icon.
struct BenchScene {
    saahost::Scene *scene = nullptr;
    saahost::ElementId curve = saahost::kNoElement;
    saahost::ElementId icon = saahost::kNoElement;

    BenchScene() {
        saahost::Host::instance().reset();
        scene = &saahost::Host::instance().newScene();
        saahost::geom::SplineCurve spline;
        spline.type = saahost::geom::SplineType::Cardinal;
        for (int i = 0; i < 40; ++i)
            spline.vertices.push_back(Point4{6 * std::cos(i * 0.7), 0.8 * i, 6 * std::sin(i * 0.7), 1.0});
        curve = scene->createModel("curve", spline).id();
        saahost::geom::NurbsSurface surface;
        surface.degreeU = surface.degreeV = 1;
        surface.countU = surface.countV = 2;
        surface.points = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, 1, 1}};
        surface.knotsU = surface.knotsV = {0.0, 1.0};
        icon = scene->createModel("icon", surface).id();
    }
    // A volume with `frames` frames whose rest frames are taken.
    std::unique_ptr<plovenstrand::SelSlinky> volume(int frames) {
        setenv("HVN_PLOVENSTRAND_NB_FRAMES", std::to_string(frames - 1).c_str(), 1);
        SaaStatus status = 6;
        auto v = std::make_unique<plovenstrand::SelSlinky>(0, scene->handle(), scene->handleOf(icon),
                                                           scene->handleOf(curve), status);
        if (status != 0 || v->captureRest() != 0) return nullptr;
        unsetenv("HVN_PLOVENSTRAND_NB_FRAMES");
        return v;
    }
};

void BM_ComputeFrames(benchmark::State &state) {
    BenchScene bench;
    auto volume = bench.volume(static_cast<int>(state.range(0)));
    if (!volume) {
        state.SkipWithError("the volume did not build");
        return;
    }
    std::vector<float> storage(static_cast<size_t>(volume->frameCount()) * 16);
    auto *frames = reinterpret_cast<SaaMatrix *>(storage.data());
    for (auto _ : state) {
        const SaaStatus status = volume->computeFrames(frames);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ComputeFrames)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Points spread over the curve's bounding box and somewhat beyond: about a
// third of them fall inside the volume.
std::vector<double> candidatePoints(int count) {
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> across(-9.0, 9.0), along(-3.0, 35.0);
    std::vector<double> points;
    points.reserve(static_cast<size_t>(count) * 4);
    for (int i = 0; i < count; ++i) points.insert(points.end(), {across(random), along(random), across(random), 1.0});
    return points;
}

// The point test of the volume as it runs at clamp (origin tree above the
// indexing threshold).
void BM_ContainsPoint(benchmark::State &state) {
    BenchScene bench;
    auto volume = bench.volume(static_cast<int>(state.range(0)));
    if (!volume) {
        state.SkipWithError("the volume did not build");
        return;
    }
    const int count = static_cast<int>(state.range(1));
    const std::vector<double> points = candidatePoints(count);
    int inside = 0;
    for (auto _ : state) {
        inside = 0;
        plovenstrand::SelPoint out{};
        for (int i = 0; i < count; ++i) inside += volume->containsPoint(&points[4 * static_cast<size_t>(i)], out);
        benchmark::DoNotOptimize(inside);
    }
    state.counters["indexed"] = volume->pointIndexReady() ? 1 : 0;
    state.counters["inside"] = static_cast<double>(inside) / count;
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ContainsPoint)
    ->ArgNames({"frames", "points"})
    ->Args({26, 1000000})
    ->Args({1000, 1000000})
    ->Args({10000, 1000000})
    ->Unit(benchmark::kMillisecond);

// The nearest-frame search alone: the plain linear search against the tree.
void BM_NearestFrame(benchmark::State &state) {
    BenchScene bench;
    auto volume = bench.volume(static_cast<int>(state.range(0)));
    if (!volume) {
        state.SkipWithError("the volume did not build");
        return;
    }
    const bool tree = state.range(1) != 0;
    plovenstrand::FrameOriginTree index;
    index.build(volume->selFrames(), volume->frameCount());
    const int count = 1000000;
    const std::vector<double> points = candidatePoints(count);
    std::vector<float> p(points.begin(), points.end());
    // The tree gives the linear search's frame for every point, with and
    // without the previous answer as a hint.
    if (tree) {
        int32_t hint = -1;
        for (int i = 0; i < count; ++i) {
            const float *q = &p[4 * static_cast<size_t>(i)];
            const int32_t expected =
                plovenstrand::nearestFrameLinear(volume->selFrames(), volume->frameCount(), q[0], q[1], q[2]);
            if (index.nearest(q[0], q[1], q[2]) != expected ||
                index.nearest(q[0], q[1], q[2], FLT_MAX, hint) != expected) {
                state.SkipWithError("the tree and the linear search disagree");
                return;
            }
            hint = expected;
        }
    }
    for (auto _ : state) {
        int64_t sum = 0;
        for (int i = 0; i < count; ++i) {
            const float *q = &p[4 * static_cast<size_t>(i)];
            sum += tree ? index.nearest(q[0], q[1], q[2])
                        : plovenstrand::nearestFrameLinear(volume->selFrames(), volume->frameCount(), q[0], q[1], q[2]);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_NearestFrame)
    ->ArgNames({"frames", "tree"})
    ->Args({26, 0})
    ->Args({26, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
