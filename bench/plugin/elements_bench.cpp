// One move pass over the gathered vertices of a large mesh, against the floor
// it must stay close to: reading, transforming and writing each vertex once.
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

constexpr int kSide = 317;  // 100489 vertices
constexpr int kFrames = 100;

// A grid mesh of kSide x kSide vertices, all gathered, spread over kFrames
// frames, and the frame motions of a bent curve.
struct Fixture {
    saahost::Scene *scene = nullptr;
    SceneHandle sceneHandle;
    ElementHandle icon, mesh;
    std::unique_ptr<SelElemVertices> element;
    SaaMatrix frames[kFrames];
    SaaMatrix curveMotion, hierarchy;

    explicit Fixture(saahost::NormalsFlag normalsFlag) {
        saahost::Host::instance().reset();
        scene = &saahost::Host::instance().newScene();
        sceneHandle = scene->handle();
        icon = scene->handleOf(scene->createModel("icon", std::monostate{}).id());
        saahost::Mesh grid;
        grid.normalsFlag = normalsFlag;
        for (int j = 0; j < kSide; ++j)
            for (int i = 0; i < kSide; ++i) grid.vertices.push_back({i * 0.01, j * 0.01, 0.0, 1.0});
        for (int j = 0; j + 1 < kSide; ++j)
            for (int i = 0; i + 1 < kSide; ++i) {
                grid.polygonSizes.push_back(4);
                for (int v : {j * kSide + i, j * kSide + i + 1, (j + 1) * kSide + i + 1, (j + 1) * kSide + i})
                    grid.polygonVertices.push_back(v);
            }
        saahost::Model &model = scene->createModel("grid", grid);
        model.local.translation = {1, 2, 3};
        mesh = scene->handleOf(model.id());

        const int32_t count = kSide * kSide;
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
};

void moveGatheredVertices(benchmark::State &state, saahost::NormalsFlag normalsFlag, DampingType type) {
    Fixture fixture(normalsFlag);
    if (!fixture.element) {
        state.SkipWithError("the element could not be built");
        return;
    }
    DampingSpl damping;
    damping.setOptions(0.8f, 0.0f, type, 0, 0);
    for (auto _ : state) {
        const SaaStatus status = fixture.element->move(fixture.curveMotion, FrameMotions{fixture.frames, kFrames},
                                                       damping, 0, fixture.hierarchy);
        if (status != 0) state.SkipWithError("move failed");
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// The floor: one read, one transform and one write per vertex, through the
// same SDK calls.
void readTransformWrite(benchmark::State &state) {
    Fixture fixture(saahost::NormalsFlag::User);
    const int32_t count = kSide * kSide;
    std::vector<SaaPoint> buffer(count);
    for (auto _ : state) {
        SAA_modelGetVertices(&fixture.sceneHandle, &fixture.mesh, SAA_GEOMETRY_EVALUATED, 0, count, buffer.data());
        for (int32_t n = 0; n < count; ++n) {
            const SaaMatrix &m = fixture.frames[n % kFrames];
            SaaPoint &p = buffer[n];
            p = SaaPoint{p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0] + m[3][0],
                         p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1] + m[3][1],
                         p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2] + m[3][2], p.w};
        }
        SAA_modelSetVertices(&fixture.sceneHandle, &fixture.mesh, SAA_GEOMETRY_EVALUATED, 0, count, buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(readTransformWrite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(moveGatheredVertices, linearDamping, saahost::NormalsFlag::User, dampingLinear)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(moveGatheredVertices, bezierDamping, saahost::NormalsFlag::User, dampingBezier1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(moveGatheredVertices, bezierDampingWithNormals, saahost::NormalsFlag::Computed, dampingBezier1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
