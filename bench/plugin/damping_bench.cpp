// Cost of one damping evaluation, per damping type: the move pass calls it
// once per gathered vertex or object.
#include "damping/DampingSpl.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using plovenstrand::DampingSpl;
using plovenstrand::DampingType;

void evaluateType(benchmark::State &state) {
    DampingSpl damping;
    damping.setOptions(1.0f, 0.1f, static_cast<DampingType>(state.range(0)), 0, 0);
    // Distances spread over the whole range, so the bisection runs as it does
    // over a real selection.
    std::vector<float> distances(1024);
    for (size_t i = 0; i < distances.size(); ++i)
        distances[i] = static_cast<float>(i) / static_cast<float>(distances.size() - 1);
    SceneHandle scene{};
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(damping.evaluate(&scene, distances[i]));
        i = (i + 1) & (distances.size() - 1);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// 1 user curve (constant 0), 2 linear, 3 to 7 the Bezier curves.
BENCHMARK(evaluateType)->DenseRange(plovenstrand::dampingUser, plovenstrand::dampingBezier5)->ArgName("type");
