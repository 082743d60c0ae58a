// What `run --skin` adds to a run: the same run of the tentacle example,
// without and with the skinned file, in one process, one after the other.
// The counter skin_over_run is the skinned run's extra processor time over
// the plain run's (the skin, its one reading of the effect's records, and
// writing the second file): at most 1 is the target.
//
// - Tentacle: the bundled tentacle, 25,602 vertices over its 48 frames, with
//   start damping 0 (every weight different).
// - Million: the same tube with 10^6 vertices (15,625 rings of 64), over its
//   first 8 frames (the morph-target file of 48 frames would be 2.3 GB).
//
// Each run checks that its exit code is 0 and that the skinned run wrote its
// mesh as a skin. A warm-up run (one frame) comes first.
#include "runCommand.h"
#include "tentacle.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace saahost;

// The tentacle with `rings` rings, start damping 0, in a folder of its own.
fs::path tentacleScene(int rings) {
    const fs::path dir = fs::temp_directory_path() / ("plovenstrand_skin_bench_" + std::to_string(rings));
    if (fs::exists(dir / "tentacle.json")) return dir / "tentacle.json";
    cli::TentacleOptions options;
    options.outDir = dir.string();
    options.rings = rings;
    options.segments = 64;
    std::ostringstream out, err;
    if (cli::generateTentacle(options, out, err) != 0) return {};
    nlohmann::json scene = nlohmann::json::parse(std::ifstream(dir / "tentacle.json"));
    scene["effect"]["values"]["StDamp"] = 0;
    std::ofstream(dir / "tentacle.json") << scene.dump();
    return dir / "tentacle.json";
}

double processSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

// The processor time of one run, or -1 when it failed.
double timedRun(const fs::path &scene, int frames, bool skin, bool &skinned) {
    cli::RunOptions options;
    options.scenePath = scene.string();
    options.outDir = (scene.parent_path() / (skin ? "skinned" : "plain")).string();
    options.skin = skin;
    options.frameLimit = frames;
    options.pluginPath = BENCH_PLUGIN;
    options.descriptionPath = BENCH_DESCRIPTION;
    options.progress = false;
    std::ostringstream out, err;
    const double started = processSeconds();
    const int code = cli::runScene(options, out, err);
    const double seconds = processSeconds() - started;
    skinned = out.str().find("(1 skinned mesh)") != std::string::npos;
    return code == 0 ? seconds : -1;
}

void skinAgainstRun(benchmark::State &state, int rings, int frames) {
    const fs::path scene = tentacleScene(rings);
    if (scene.empty()) {
        state.SkipWithError("cannot write the tentacle");
        return;
    }
    // The first run of a process loads the plug-in and reads the mesh file
    // into the page cache: done once before either is timed.
    bool wrote = false;
    timedRun(scene, 1, true, wrote);
    double plain = 0, skinned = 0;
    for (auto _ : state) {
        const double a = timedRun(scene, frames, false, wrote);
        const double b = timedRun(scene, frames, true, wrote);
        if (a < 0 || b < 0 || !wrote) {
            state.SkipWithError("a run failed, or the skinned run wrote no skin");
            return;
        }
        plain += a;
        skinned += b;
    }
    state.counters["run_s"] = plain / double(state.iterations());
    state.counters["skinned_run_s"] = skinned / double(state.iterations());
    state.counters["skin_over_run"] = (skinned - plain) / plain;
}

void Tentacle(benchmark::State &state) { skinAgainstRun(state, 400, 48); }
void Million(benchmark::State &state) { skinAgainstRun(state, 15625, 8); }

BENCHMARK(Tentacle)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Million)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
