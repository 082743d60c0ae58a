// Costs that must grow linearly with the size of a scene, by the cost per
// item at three sizes (the counter per_item, in seconds, must stay flat):
//
// - LoadNulls: reading and building a scene of n nulls (every new model is
//   named unique among all the others).
// - LoadChain: the same for a chain of n nulls, each the parent of the next.
// - MoveObjects: one frame of n whole objects carried by the curve, each
//   through its constraint null (the effect moves the null, the null's
//   constraints move the object).
// - CloseObjects: closing a scene whose effect carries n objects (the
//   effect ends: its nulls and constraints go, destroy callbacks run).
// - UnclampObjects / ReclampObjects: the Clamp curve keyed to 0 (n objects
//   released, their nulls and constraints deleted) and to 1 again.
// - SaveObjects: saving the scene with the effect (its records per object).
// - RestoreObjects: reading the saved scene back and restoring the effect.
// - DeleteNullParent: the user deletes the parent of the constraint nulls.
//
// Each benchmark checks its result against the plain computation once before
// timing.
#include "sceneBuilder.h"
#include "sceneReader.h"
#include "sceneWriter.h"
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

// Each object's global translation, by name.
std::vector<std::pair<std::string, geom::Vec3>> objectPlaces(Scene &scene) {
    std::vector<std::pair<std::string, geom::Vec3>> places;
    for (ElementId id : scene.models()) {
        const std::string &name = scene.model(id).name();
        if (name.rfind("bead", 0) == 0) places.emplace_back(name, scene.globalTransform(id).translation);
    }
    return places;
}

bool samePlaces(const std::vector<std::pair<std::string, geom::Vec3>> &a,
                const std::vector<std::pair<std::string, geom::Vec3>> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const geom::Vec3 &p = a[i].second, &q = b[i].second;
        if (a[i].first != b[i].first || std::fabs(p.x - q.x) > 1e-5 || std::fabs(p.y - q.y) > 1e-5 ||
            std::fabs(p.z - q.z) > 1e-5)
            return false;
    }
    return true;
}

// A scene of n objects with the effect clamped on them at frame 1, at frame 2.
struct ObjectsScene {
    Scene *scene = nullptr;
    io::SceneFile file;
    CustomContext effect = 0;
    std::vector<std::pair<std::string, geom::Vec3>> rest;  // where the objects stand unclamped
    std::string problem;  // why the scene is not as wanted; empty when it is

    explicit ObjectsScene(long long count) : file(io::parseSceneText(objectsText(count), "objects.json")) {
        Host &host = Host::instance();
        host.reset();
        scene = &host.newScene();
        const io::BuiltScene built = io::buildScene(file, *scene);
        rest = objectPlaces(*scene);
        std::string error;
        const EffectType *type = host.loadEffectType(BENCH_DESCRIPTION, error, BENCH_PLUGIN);
        if (type == nullptr || io::createEffect(file, built, *scene, *type, &effect) != statusSuccess || effect == 0) {
            problem = "the effect was not created";
            return;
        }
        scene->setCurrentFrame(1);
        if (said(std::to_string(count) + " model(s) clamped.") != 1) {
            problem = "not every object was gathered";
            return;
        }
        scene->setCurrentFrame(2);
    }

    // How many times the status bar said this.
    static long long said(const std::string &text) {
        long long times = 0;
        for (const StatusBarEntry &entry : Host::instance().statusLog()) times += entry.text == text;
        return times;
    }

    // The Clamp curve keyed to value at the current frame, and the scene
    // evaluated there.
    void keyClamp(float value) {
        scene->findCurve(scene->findEffect(effect)->findOperatorCurve("Clamp"))->setKey(scene->currentFrame(), value);
        scene->evaluate();
    }

    // The parent of the constraint nulls.
    ElementId nullParent() {
        for (const Relation &relation : scene->relations()) return scene->model(relation.active.front()).parent();
        return kNoElement;
    }
};

// Models whose name starts so.
long long modelsNamed(Scene &scene, const std::string &start) {
    long long found = 0;
    for (ElementId id : scene.models()) found += scene.model(id).name().rfind(start, 0) == 0;
    return found;
}

void setPerItem(benchmark::State &state, long long count) {
    state.counters["per_item"] =
        benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void MoveObjects(benchmark::State &state) {
    const long long count = state.range(0);
    ObjectsScene objects(count);
    Scene &scene = *objects.scene;
    const std::string problem = objects.problem.empty() ? objectsProblem(scene, count) : objects.problem;
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    int frame = 2;
    for (auto _ : state) {
        frame = frame == 2 ? 3 : 2;
        scene.setCurrentFrame(frame);
    }
    setPerItem(state, count);
}

// Closing the scene: every root destroyed with its callbacks, then the
// effect ends (Cleanup deletes what is left of its nulls).
void CloseObjects(benchmark::State &state) {
    const long long count = state.range(0);
    bool checked = false;
    for (auto _ : state) {
        state.PauseTiming();
        ObjectsScene objects(count);
        if (!objects.problem.empty()) {
            state.SkipWithError(objects.problem.c_str());
            return;
        }
        Scene &scene = *objects.scene;
        state.ResumeTiming();
        scene.destroyAll();
        state.PauseTiming();
        if (!checked && (!scene.elements().empty() || !scene.relations().empty() || !scene.effects().empty())) {
            state.SkipWithError("the closed scene still holds elements, relations or effects");
            return;
        }
        checked = true;
        Host::instance().closeScene();
        state.ResumeTiming();
    }
    setPerItem(state, count);
}

// Unclamping at the clamp frame leaves every object where it was, with no
// null or constraint left; the reclamp gathers them all again.
void clampCycle(benchmark::State &state, bool timeUnclamp) {
    const long long count = state.range(0);
    ObjectsScene objects(count);
    if (!objects.problem.empty()) {
        state.SkipWithError(objects.problem.c_str());
        return;
    }
    Scene &current = *objects.scene;
    // At the clamp frame the curve is straight: the effect holds every
    // object where it was gathered, and a release leaves it there.
    current.setCurrentFrame(1);
    objects.keyClamp(0);
    if (!samePlaces(objectPlaces(current), objects.rest) || modelsNamed(current, "C_bead") != 0 || !current.relations().empty()) {
        state.SkipWithError("after the unclamp an object is not where it was, or a null or constraint is left");
        return;
    }
    objects.keyClamp(1);
    if (ObjectsScene::said(std::to_string(count) + " model(s) clamped.") != 2 ||
        modelsNamed(current, "C_bead") != count) {
        state.SkipWithError("the reclamp did not gather every object");
        return;
    }
    for (auto _ : state) {
        if (timeUnclamp) {
            objects.keyClamp(0);
            state.PauseTiming();
            objects.keyClamp(1);
            state.ResumeTiming();
        } else {
            state.PauseTiming();
            objects.keyClamp(0);
            state.ResumeTiming();
            objects.keyClamp(1);
        }
    }
    setPerItem(state, count);
}

void UnclampObjects(benchmark::State &state) { clampCycle(state, true); }
void ReclampObjects(benchmark::State &state) { clampCycle(state, false); }

// The saved scene restores the effect with every object's record: the
// objects stand where they stood at the save.
std::string restoreProblem(const std::string &saved, long long count,
                           const std::vector<std::pair<std::string, geom::Vec3>> &before) {
    Host &host = Host::instance();
    host.reset();
    Scene &scene = host.newScene();
    const io::SceneFile file = io::parseSceneText(saved, "saved.json");
    const io::BuiltScene built = io::buildScene(file, scene);
    std::string error;
    const EffectType *type = host.loadEffectType(BENCH_DESCRIPTION, error, BENCH_PLUGIN);
    CustomContext effect = 0;
    if (type == nullptr || io::createEffect(file, built, scene, *type, &effect) != statusSuccess || effect == 0)
        return "the saved effect was not restored";
    scene.setCurrentFrame(2);
    if (!samePlaces(objectPlaces(scene), before)) return "a restored object is not where it was saved";
    return objectsProblem(scene, count);
}

std::string savedText(ObjectsScene &objects) {
    std::string text;
    objects.scene->saveEffects([&] { text = io::sceneFileText(*objects.scene, objects.file); });
    return text;
}

void SaveObjects(benchmark::State &state) {
    const long long count = state.range(0);
    ObjectsScene objects(count);
    if (!objects.problem.empty()) {
        state.SkipWithError(objects.problem.c_str());
        return;
    }
    const auto before = objectPlaces(*objects.scene);
    const std::string saved = savedText(objects);
    if (const std::string problem = restoreProblem(saved, count, before); !problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    ObjectsScene again(count);
    for (auto _ : state) benchmark::DoNotOptimize(savedText(again));
    setPerItem(state, count);
}

void RestoreObjects(benchmark::State &state) {
    const long long count = state.range(0);
    std::string saved;
    std::vector<std::pair<std::string, geom::Vec3>> before;
    {
        ObjectsScene objects(count);
        if (!objects.problem.empty()) {
            state.SkipWithError(objects.problem.c_str());
            return;
        }
        before = objectPlaces(*objects.scene);
        saved = savedText(objects);
    }
    if (const std::string problem = restoreProblem(saved, count, before); !problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    Host &host = Host::instance();
    for (auto _ : state) {
        state.PauseTiming();
        host.reset();
        Scene &scene = host.newScene();
        std::string error;
        const EffectType *type = host.loadEffectType(BENCH_DESCRIPTION, error, BENCH_PLUGIN);
        state.ResumeTiming();
        const io::SceneFile file = io::parseSceneText(saved, "saved.json");
        const io::BuiltScene built = io::buildScene(file, scene);
        CustomContext effect = 0;
        io::createEffect(file, built, scene, *type, &effect);
        scene.setCurrentFrame(2);
    }
    setPerItem(state, count);
}

// Deleting the null parent takes every constraint null with it; the objects
// stay where they are and the effect lets them go.
void DeleteNullParent(benchmark::State &state) {
    const long long count = state.range(0);
    bool checked = false;
    for (auto _ : state) {
        state.PauseTiming();
        ObjectsScene objects(count);
        Scene &scene = *objects.scene;
        const ElementId parent = objects.nullParent();
        if (!objects.problem.empty() || parent == kNoElement) {
            state.SkipWithError(objects.problem.empty() ? "no null parent" : objects.problem.c_str());
            return;
        }
        const auto before = checked ? decltype(objectPlaces(scene)){} : objectPlaces(scene);
        state.ResumeTiming();
        scene.destroyBranch(parent);
        state.PauseTiming();
        if (!checked) {
            scene.evaluate();
            if (modelsNamed(scene, "C_bead") != 0 || !scene.relations().empty() ||
                !samePlaces(objectPlaces(scene), before)) {
                state.SkipWithError("a null or constraint is left, or an object moved");
                return;
            }
            checked = true;
        }
        Host::instance().closeScene();
        state.ResumeTiming();
    }
    setPerItem(state, count);
}

}  // namespace

BENCHMARK(LoadNulls)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadChain)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(MoveObjects)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(CloseObjects)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(UnclampObjects)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(ReclampObjects)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveObjects)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(RestoreObjects)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(DeleteNullParent)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Iterations(10)->Unit(benchmark::kMillisecond);
