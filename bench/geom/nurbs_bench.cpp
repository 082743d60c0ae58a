// Position and tangent of a cubic NURBS curve at 1000 parameters, the work
// the frame computation asks of the host per curve evaluation pass.
#include "geom/curves.h"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace saahost::geom;

namespace {

NurbsCurve helix(int vertices, bool closed) {
    NurbsCurve c;
    c.degree = 3;
    c.closed = closed;
    // The weights cycle through 1, 1.25 and 1.5, so the curve is truly rational.
    for (int i = 0; i < vertices; ++i)
        c.vertices.push_back({std::cos(i * 0.7), std::sin(i * 0.7), 0.1 * i, 1.0 + 0.25 * (i % 3)});
    // The literal 3 repeats c.degree; change both together, or the knots no longer fit the curve.
    c.knots = closed ? periodicKnots(vertices) : clampedKnots(3, vertices);
    return c;
}

void evaluateSamples(benchmark::State &state, const NurbsCurve &c) {
    const int samples = 1000;
    double start = domainStart(c), end = domainEnd(c);
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < samples; ++i) {
            // Dividing by samples - 1 takes in both domain ends: i = 0 gives start, i = 999 gives
            // end up to rounding.
            double u = start + (end - start) * i / (samples - 1);
            Point4 p = position(c, u), t = tangent(c, u);
            sum += p.x + t.y;
        }
        // Keeps the sum observable, so the compiler cannot drop the evaluations.
        benchmark::DoNotOptimize(sum);
    }
    // An item is one parameter, a position and a tangent together.
    state.SetItemsProcessed(state.iterations() * samples);
}

void BM_NurbsOpenPositionTangent(benchmark::State &state) {
    evaluateSamples(state, helix(static_cast<int>(state.range(0)), false));
}
void BM_NurbsClosedPositionTangent(benchmark::State &state) {
    evaluateSamples(state, helix(static_cast<int>(state.range(0)), true));
}

}  // namespace

BENCHMARK(BM_NurbsOpenPositionTangent)->Arg(8)->Arg(200);
BENCHMARK(BM_NurbsClosedPositionTangent)->Arg(8)->Arg(200);
