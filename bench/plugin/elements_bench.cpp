// One move pass over the gathered vertices of a large mesh, for every damping
// type, against the floor it must stay close to: reading, transforming and
// writing each vertex once through the same SDK calls. Sizes 10^5, 10^6 and
// 4 x 10^6 vertices show how the cost per vertex grows.
#include "damping/DampingSpl.h"
#include "elements/SelElemVertices.h"
#include "frame/messages.h"
#include "scene/Host.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace plovenstrand;

// The default frame count of a curve of five display steps.
constexpr int kFrames = 26;

// A grid mesh of side x side vertices, all gathered, spread over kFrames
// frames, and the frame motions of a bent curve.
struct Fixture {
    saahost::Scene *scene = nullptr;
    SceneHandle sceneHandle;
    ElementHandle icon, mesh;
    std::unique_ptr<SelElemVertices> element;
    int32_t count = 0;
    SaaMatrix frames[kFrames];
    SaaMatrix curveMotion, hierarchy;

    Fixture(int side, saahost::NormalsFlag normalsFlag) : count(side * side) {
        saahost::Host::instance().reset();
        scene = &saahost::Host::instance().newScene();
        sceneHandle = scene->handle();
        icon = scene->handleOf(scene->createModel("icon", std::monostate{}).id());
        saahost::Mesh grid;
        grid.normalsFlag = normalsFlag;
        grid.vertices.reserve(static_cast<size_t>(count));
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i) grid.vertices.push_back({i * 0.01, j * 0.01, 0.0, 1.0});
        for (int j = 0; j + 1 < side; ++j)
            for (int i = 0; i + 1 < side; ++i) {
                grid.polygonSizes.push_back(4);
                for (int v : {j * side + i, j * side + i + 1, (j + 1) * side + i + 1, (j + 1) * side + i})
                    grid.polygonVertices.push_back(v);
            }
        saahost::Model &model = scene->createModel("grid", grid);
        model.local.translation = {1, 2, 3};
        mesh = scene->handleOf(model.id());

        auto *points = new SelPoint[count];
        for (int32_t n = 0; n < count; ++n) {
            const auto &v = grid.vertices[n];
            points[n] =
                SelPoint{n, 0, {v.x + 1, v.y + 2, v.z + 3, 1}, static_cast<float>((n % 1000) / 1000.0), n % kFrames};
        }
        SaaStatus status = 6;
        element = std::make_unique<SelElemVertices>(sceneHandle, icon, mesh, 0, count, points, status);
        if (status != 0) element.reset();

        for (int k = 0; k < kFrames; ++k) {
            const float rotation[4] = {0, 0, 0.5f * k, 1}, scaling[4] = {1, 1, 1, 1};
            const float translation[4] = {0.1f * k, 0, 0, 1};
            SAA_matrixCreateTransformations(scaling, rotation, translation, frames[k]);
        }
        setIdentity(curveMotion);
        setIdentity(hierarchy);
    }

    std::vector<SaaPoint> evaluatedVertices() {
        std::vector<SaaPoint> vertices(static_cast<size_t>(count));
        SAA_modelGetVertices(&sceneHandle, &mesh, SAA_GEOMETRY_EVALUATED, 0, count, vertices.data());
        return vertices;
    }
};

inline SaaPoint transformPoint(const SaaPoint &p, const SaaMatrix m) {
    return SaaPoint{p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0] + m[3][0],
                    p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1] + m[3][1],
                    p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2] + m[3][2], p.w};
}

// The plain computation of one pass (the model's own deformation is a
// translation, the motions of every point's frame exist, nothing additive):
// the damping evaluated for every point, then both transforms. The pass
// premultiplies the transforms, so it must give the same to double rounding.
bool passMatchesPlainComputation(Fixture &fixture, const DampingSpl &damping) {
    std::vector<SaaPoint> expected = fixture.evaluatedVertices();
    SaaMatrix deformation, deformationInverse;
    SAA_modelGetDeformationMatrix(&fixture.sceneHandle, &fixture.mesh, deformation);
    SAA_matrixInvert(deformation, deformationInverse);
    const SelPoint *points = fixture.element->points();
    for (int32_t n = 0; n < fixture.count; ++n) {
        const SelPoint &p = points[n];
        const double weight = static_cast<double>(damping.evaluate(&fixture.sceneHandle, p.ratio) * damping.power());
        const SaaPoint start = expected[p.vertexIndex];
        const SaaPoint rest{p.point[0], p.point[1], p.point[2], p.point[3]};
        const SaaPoint target = transformPoint(transformPoint(rest, fixture.frames[p.frame]), deformationInverse);
        expected[p.vertexIndex] = SaaPoint{start.x + weight * (target.x - start.x),
                                           start.y + weight * (target.y - start.y),
                                           start.z + weight * (target.z - start.z), start.w};
    }
    if (fixture.element->move(fixture.curveMotion, FrameMotions{fixture.frames, kFrames}, damping, 0,
                              fixture.hierarchy) != 0)
        return false;
    const std::vector<SaaPoint> moved = fixture.evaluatedVertices();
    auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-12 * (1.0 + std::fabs(b)); };
    for (size_t i = 0; i < moved.size(); ++i)
        if (!near(moved[i].x, expected[i].x) || !near(moved[i].y, expected[i].y) ||
            !near(moved[i].z, expected[i].z) || moved[i].w != expected[i].w)
            return false;
    return true;
}

// args: grid side, damping type.
void movePass(benchmark::State &state, saahost::NormalsFlag normalsFlag) {
    Fixture fixture(static_cast<int>(state.range(0)), normalsFlag);
    if (!fixture.element) {
        state.SkipWithError("the element could not be built");
        return;
    }
    DampingSpl damping;
    damping.setOptions(0.8f, 0.1f, static_cast<DampingType>(state.range(1)), 0, 0);
    // Twice: with the values evaluated at the first pass, then kept.
    for (int check = 0; check < 2; ++check)
        if (!passMatchesPlainComputation(fixture, damping)) {
            state.SkipWithError("the pass differs from the plain computation");
            return;
        }
    for (auto _ : state) {
        const SaaStatus status = fixture.element->move(fixture.curveMotion, FrameMotions{fixture.frames, kFrames},
                                                       damping, 0, fixture.hierarchy);
        if (status != 0) state.SkipWithError("move failed");
    }
    state.SetItemsProcessed(state.iterations() * fixture.count);
}

void moveGatheredVertices(benchmark::State &state) { movePass(state, saahost::NormalsFlag::User); }
void moveGatheredVerticesWithNormals(benchmark::State &state) { movePass(state, saahost::NormalsFlag::Computed); }

// The floor: one read, one transform by the point's frame matrix and one
// write per vertex, through the same SDK calls.
void readTransformWrite(benchmark::State &state) {
    Fixture fixture(static_cast<int>(state.range(0)), saahost::NormalsFlag::User);
    const int32_t count = fixture.count;
    std::vector<SaaPoint> buffer(static_cast<size_t>(count));
    for (auto _ : state) {
        SAA_modelGetVertices(&fixture.sceneHandle, &fixture.mesh, SAA_GEOMETRY_EVALUATED, 0, count, buffer.data());
        for (int32_t n = 0; n < count; ++n) buffer[n] = transformPoint(buffer[n], fixture.frames[n % kFrames]);
        SAA_modelSetVertices(&fixture.sceneHandle, &fixture.mesh, SAA_GEOMETRY_EVALUATED, 0, count, buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

constexpr int kSides[] = {317, 1000, 2000};  // about 10^5, 10^6 and 4 x 10^6 vertices

BENCHMARK(readTransformWrite)->ArgName("side")->Arg(kSides[0])->Arg(kSides[1])->Arg(kSides[2])->Unit(
    benchmark::kMillisecond);
// Every damping type at 10^6 vertices: 1 user curve (constant 0), 2 linear,
// 3 to 7 the Bezier curves; linear and the default Bezier at every size.
BENCHMARK(moveGatheredVertices)
    ->ArgNames({"side", "type"})
    ->ArgsProduct({{kSides[1]}, benchmark::CreateDenseRange(dampingUser, dampingBezier5, 1)})
    ->Args({kSides[0], dampingLinear})
    ->Args({kSides[0], dampingBezier1})
    ->Args({kSides[2], dampingLinear})
    ->Args({kSides[2], dampingBezier1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(moveGatheredVerticesWithNormals)
    ->ArgNames({"side", "type"})
    ->Args({kSides[1], dampingBezier1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
