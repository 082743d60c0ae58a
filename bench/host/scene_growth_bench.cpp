// Costs that must grow linearly with the size of a scene, by the cost per
// item at three sizes (the counter per_item, in seconds, must stay flat):
//
// - LoadNulls: reading and building a scene of n nulls (every new model is
//   named unique among all the others).
// - LoadChain: the same for a chain of n nulls, each the parent of the next.
// - MoveObjects: one frame of n whole objects carried by the curve, each
//   through its constraint null (the effect moves the null, the null's
//   constraints move the object).
//
// Each benchmark checks its result against the plain computation once before
// timing.
#include "sceneBuilder.h"
#include "sceneReader.h"
#include "scene/Host.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace saahost;

std::string sceneHeader() { return R"({"format": "plovenstrand-scene", "version": 1, "frames": [1, 3], "models": [)"; }

std::string nullsText(long long count, bool chain) {
    std::string text = sceneHeader();
    for (long long i = 0; i < count; ++i) {
        text += i ? ",\n" : "\n";
        text += R"({"name": "null)" + std::to_string(i) + R"(", "type": "null", "translation": [0, 0.001, 0])";
        if (chain && i > 0) text += R"(, "parent": "null)" + std::to_string(i - 1) + '"';
        text += '}';
    }
    return text + "]}";
}

// The name a new model gets, worked out from every model's name the plain
// way: the name itself when free, else the name and the smallest number not
// taken by a model named so.
std::string plainUniqueName(Scene &scene, const std::string &name) {
    std::vector<std::string> names;
    for (ElementId id : scene.models()) names.push_back(scene.model(id).name());
    if (std::find(names.begin(), names.end(), name) == names.end()) return name;
    for (long n = 1;; ++n)
        if (std::find(names.begin(), names.end(), name + std::to_string(n)) == names.end()) return name + std::to_string(n);
}

// New models named like existing ones get the names the plain rule gives.
std::string namingProblem(Scene &scene) {
    for (const char *name : {"null", "null1", "null12", "other", "null0"}) {
        const std::string expected = plainUniqueName(scene, name);
        const std::string given = scene.createModel(name, std::monostate{}).name();
        if (given != expected) return "\"" + std::string(name) + "\" became \"" + given + "\", not \"" + expected + "\"";
    }
    return {};
}

// The deepest model's global matrix is the product of the local matrices
// along the chain, from the model up.
std::string chainProblem(Scene &scene, long long count) {
    ElementId deepest = kNoElement;
    for (ElementId id : scene.models())
        if (scene.model(id).name() == "null" + std::to_string(count - 1)) deepest = id;
    if (deepest == kNoElement) return "the chain's last model is missing";
    geom::Matrix expected = scene.localMatrix(deepest);
    for (ElementId up = scene.model(deepest).parent(); up != kNoElement; up = scene.model(up).parent())
        expected = geom::multiply(expected, scene.localMatrix(up));
    if (scene.globalMatrix(deepest) != expected) return "the chain's global matrix differs from the plain product";
    if (std::fabs(expected[3][1] - 0.001f * float(count)) > 1e-3f * float(count)) return "the chain's translation is wrong";
    return {};
}

void load(benchmark::State &state, bool chain) {
    const long long count = state.range(0);
    const std::string text = nullsText(count, chain);
    {
        Host::instance().reset();
        Scene &scene = Host::instance().newScene();
        io::buildScene(io::parseSceneText(text, "nulls.json"), scene);
        const std::string problem = chain ? chainProblem(scene, count) : namingProblem(scene);
        if (!problem.empty()) {
            state.SkipWithError(problem.c_str());
            return;
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        Host::instance().reset();
        Scene &scene = Host::instance().newScene();
        state.ResumeTiming();
        io::buildScene(io::parseSceneText(text, "nulls.json"), scene);
    }
    state.counters["per_item"] =
        benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void LoadNulls(benchmark::State &state) { load(state, false); }
void LoadChain(benchmark::State &state) { load(state, true); }

// n small cubes in a row 10 long and a curve along them that swings; the
// effect carries the cubes as whole objects, clamped at frame 1.
std::string objectsText(long long count) {
    const double length = 10;
    std::string text = sceneHeader();
    for (long long i = 0; i < count; ++i) {
        text += i ? ",\n" : "\n";
        text += R"({"name": "bead)" + std::to_string(i) + R"(", "type": "mesh", "translation": [)" +
                std::to_string(length * double(i) / double(count)) +
                R"(, 0, 0], "vertices": [[-0.02,-0.02,-0.02],[0.02,-0.02,-0.02],[0.02,0.02,-0.02],[-0.02,0.02,-0.02],
                [-0.02,-0.02,0.02],[0.02,-0.02,0.02],[0.02,0.02,0.02],[-0.02,0.02,0.02]],
                "polygons": [[0,3,2,1],[4,5,6,7],[0,1,5,4],[1,2,6,5],[2,3,7,6],[3,0,4,7]]})";
    }
    text += R"(, {"name": "spine", "type": "nurbs-curve", "degree": 3, "vertices": [)";
    for (int k = 0; k <= 4; ++k) text += (k ? ", [" : "[") + std::to_string(length * k / 4) + ", 0, 0]";
    text += R"(]}], "animation": [{"model": "spine", "vertex": 2, "channel": "position.y", "interpolation": "spline",
      "keys": [[1, 0], [2, 1], [3, -1]]}],
      "effect": {"curve": "spine", "values": {"targetObject": true, "transformRtoR": true, "selVolumeSize": 1.0,
      "StDamp": 100}, "clamp": {"keys": [[1, 1]]}}})";
    return text;
}

// After a frame every object follows its null as its active constraints say,
// and the update list names every object's null once.
std::string objectsProblem(Scene &scene, long long count) {
    for (const Relation &relation : scene.relations()) {
        if (!relation.isActive) continue;
        const Transform leader = scene.globalTransform(relation.active.front());
        const Transform follower = scene.globalTransform(relation.passive.front());
        const geom::Vec3 &want = relation.type == ConstraintType::Position      ? leader.translation
                                 : relation.type == ConstraintType::Orientation ? leader.rotation
                                                                                : leader.scaling;
        const geom::Vec3 &got = relation.type == ConstraintType::Position      ? follower.translation
                                : relation.type == ConstraintType::Orientation ? follower.rotation
                                                                               : follower.scaling;
        if (std::fabs(want.x - got.x) > 1e-3 || std::fabs(want.y - got.y) > 1e-3 || std::fabs(want.z - got.z) > 1e-3)
            return "an object does not follow its null";
    }
    long long listed = 0;
    for (const UpdateListEntry &entry : *scene.updateList())
        listed += entry.relation == kUpdateCustomEffect && scene.model(entry.element).name().rfind("C_bead", 0) == 0;
    if (listed != count) return "the update list does not name every null once";
    return {};
}

void MoveObjects(benchmark::State &state) {
    const long long count = state.range(0);
    Host &host = Host::instance();
    host.reset();
    Scene &scene = host.newScene();
    const io::SceneFile file = io::parseSceneText(objectsText(count), "objects.json");
    const io::BuiltScene built = io::buildScene(file, scene);
    std::string error;
    const EffectType *type = host.loadEffectType(BENCH_DESCRIPTION, error, BENCH_PLUGIN);
    CustomContext effect = 0;
    if (type == nullptr || io::createEffect(file, built, scene, *type, &effect) != statusSuccess || effect == 0) {
        state.SkipWithError("the effect was not created");
        return;
    }
    scene.setCurrentFrame(1);
    const std::string clamped = std::to_string(count) + " model(s) clamped.";
    bool found = false;
    for (const StatusBarEntry &entry : host.statusLog()) found = found || entry.text == clamped;
    if (!found) {
        state.SkipWithError("not every object was gathered");
        return;
    }
    scene.setCurrentFrame(2);
    const std::string problem = objectsProblem(scene, count);
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    int frame = 2;
    for (auto _ : state) {
        frame = frame == 2 ? 3 : 2;
        scene.setCurrentFrame(frame);
    }
    state.counters["per_item"] =
        benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(LoadNulls)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadChain)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(MoveObjects)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
