// A whole frame of the command-line host at production size (animation, the
// effect's update and move pass, the host's normals), recording a frame for
// the exporters and writing the glTF binary, each against a baseline measured
// in the same run:
//
// - LimitKernel: what a frame cannot beat. Each point (4 doubles) is moved in
//   place by one of 26 column-major 4x4 matrices chosen by its index and
//   blended by a float weight (limitKernel.cpp, built -O3 -march=native).
// - WholeFrame: Scene::setCurrentFrame on a grid bent by an animated Bezier
//   curve, every vertex gathered, as `plovenstrand run` evaluates it; the
//   limit kernel is timed between its frames, and over_limit_kernel is the
//   frame's time over the kernel's.
// - FirstClamp: the first clamp of a fresh process, as a user meets it: the
//   program runs itself as a child, which builds the scene, clamps at frame 1
//   and evaluates frames 2 to 21; first_over_later is the clamp frame's time
//   over a later frame's (page faults and first touches of memory included),
//   the least of the runs: on one thread (CPU time of the child's main
//   thread) and on two (wall time; the default of `run` on this machine).
// - RecordFrame: a frame evaluated, then recorded; the counters give the
//   recording's time over the evaluation's.
// - WriteGlb: 21 frames evaluated and recorded, then written, on one thread
//   (CPU time) and on two (wall time); the counters give the writing's time
//   over the evaluation's, and the most memory the writing held beyond what
//   the recording holds, over the file's bytes and over one frame's positions
//   and normals.
//
// Every benchmark checks its result against the plain computation once
// before timing.
#include "animationExport.h"
#include "limitKernel.h"
#include "sceneBuilder.h"
#include "sceneReader.h"
#include "scene/Host.h"
#include "scene/Parallel.h"

#include <benchmark/benchmark.h>
#include <tiny_gltf.h>

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// ---- Memory held, for the writer's peak -------------------------------------

namespace {
std::atomic<long long> gHeld{0}, gPeak{0};

void noteAllocated(std::size_t bytes) {
    const long long now = gHeld.fetch_add(static_cast<long long>(bytes)) + static_cast<long long>(bytes);
    long long peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

// Allocations are followed through the allocator's own record of their size.
void *operator new(std::size_t bytes) {
    void *block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) throw std::bad_alloc();
    noteAllocated(malloc_usable_size(block));
    return block;
}
// The replacement new above allocates with malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *block) noexcept {
    if (block == nullptr) return;
    gHeld.fetch_sub(static_cast<long long>(malloc_usable_size(block)));
    std::free(block);
}
#pragma GCC diagnostic pop
void operator delete(void *block, std::size_t) noexcept { operator delete(block); }

namespace {

using namespace saahost;

// ---- The limit kernel -----------------------------------------------------------

constexpr int kLimitMatrices = 26;

struct LimitData {
    std::vector<double> points;    // x, y, z, w per point
    std::vector<double> matrices;  // kLimitMatrices column-major 4x4 matrices
    std::vector<int32_t> frame;    // the matrix of each point
    std::vector<float> weight;     // the weight of each point
};

LimitData makeLimitData(std::size_t count) {
    LimitData d;
    d.points.resize(4 * count);
    d.frame.resize(count);
    d.weight.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        d.points[4 * i] = double(i % 1000) * 0.001 - 0.5;
        d.points[4 * i + 1] = double(i / 1000) * 0.01;
        d.points[4 * i + 2] = 0;
        d.points[4 * i + 3] = 1;
        d.frame[i] = int32_t((i / 1000) % kLimitMatrices);
        d.weight[i] = float(i % 997) / 997.0f;
    }
    d.matrices.resize(16 * kLimitMatrices);
    for (int k = 0; k < kLimitMatrices; ++k) {
        const double angle = 0.05 * k, c = std::cos(angle), s = std::sin(angle);
        double *m = &d.matrices[16 * std::size_t(k)];
        const double columns[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0.1 * k, 0.2, 0, 1};
        std::copy(columns, columns + 16, m);
    }
    return d;
}

using bench::limitKernel;

// The same, written out plainly: the check of the kernel.
bool limitKernelIsRight(const LimitData &d) {
    LimitData moved = d;
    const std::size_t count = d.frame.size();
    limitKernel(moved.points.data(), moved.matrices.data(), moved.frame.data(), moved.weight.data(), count);
    for (std::size_t i = 0; i < count; ++i) {
        const double *m = &d.matrices[16 * std::size_t(d.frame[i])];
        const double *in = &d.points[4 * i];
        for (int r = 0; r < 4; ++r) {
            double product = m[r] * in[0];
            product += m[4 + r] * in[1];
            product += m[8 + r] * in[2];
            product += m[12 + r] * in[3];
            const double expected = in[r] + double(d.weight[i]) * (product - in[r]);
            // Up to rounding: the native build may fuse multiplies and adds.
            if (std::fabs(moved.points[4 * i + std::size_t(r)] - expected) > 1e-12 * (1 + std::fabs(expected)))
                return false;
        }
    }
    return true;
}

// ---- The scene: a grid bent by an animated Bezier curve ---------------------------

constexpr int kFrames = 21;

constexpr const char *kSceneText = R"({
  "format": "plovenstrand-scene", "version": 1, "frames": [1, 21], "fps": 24,
  "models": [
    {"name": "grid", "type": "mesh", "vertices": [[0,0,0],[1,0,0],[1,1,0]], "polygons": [[0,1,2]]},
    {"name": "spine", "type": "spline", "splineType": "bezier",
     "vertices": [[0,0,0],[0,3.3,0],[0,6.7,0],[0,10,0]]}
  ],
  "animation": [
    {"model": "spine", "vertex": 2, "channel": "position.x", "interpolation": "spline",
     "keys": [[1, 0], [11, 1.5], [21, -1]]},
    {"model": "spine", "vertex": 3, "channel": "position.x", "interpolation": "spline",
     "keys": [[1, 0], [11, 3], [21, -2]]}
  ],
  "effect": {"curve": "spine", "values": {"selVolumeSize": 2}, "clamp": {"keys": [[1, 1]]}}
})";

// A columns x rows grid of quads, 1 wide and 10 long along the curve.
io::MeshDesc gridMesh(int columns, int rows) {
    io::MeshDesc mesh;
    mesh.vertices.reserve(std::size_t(columns) * std::size_t(rows));
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            mesh.vertices.push_back({double(i) / (columns - 1) - 0.5, 10.0 * j / (rows - 1), 0.0, 1.0});
    for (int j = 0; j + 1 < rows; ++j)
        for (int i = 0; i + 1 < columns; ++i) {
            mesh.polygonSizes.push_back(4);
            for (int v : {j * columns + i, j * columns + i + 1, (j + 1) * columns + i + 1, (j + 1) * columns + i})
                mesh.polygonVertices.push_back(v);
        }
    return mesh;
}

// The grid side by side for a vertex count.
std::pair<int, int> gridFor(long long vertices) {
    if (vertices <= 100000) return {250, 400};
    if (vertices <= 1000000) return {1000, 1000};
    return {2000, 2000};
}

// The scene loaded and its effect created as `plovenstrand run` does, then
// clamped at frame 1.
struct FrameScene {
    Scene *scene = nullptr;
    CustomContext effect = 0;
    ElementId grid = kNoElement;
    std::string problem;

    // clamp: evaluate frame 1, where the effect clamps, and check it.
    FrameScene(long long vertices, bool linearDamping, bool clamp = true) {
        Host &host = Host::instance();
        host.reset();
        scene = &host.newScene();
        io::SceneFile file = io::parseSceneText(kSceneText, "frame_bench.json");
        const auto [columns, rows] = gridFor(vertices);
        file.scene.models[0].mesh = gridMesh(columns, rows);
        if (linearDamping) file.scene.effect->values.push_back({"dampingSpl1", true, ""});
        io::BuiltScene built = io::buildScene(file, *scene);
        grid = built.find(*scene, "grid");
        std::string error;
        const EffectType *type = host.loadEffectType(BENCH_DESCRIPTION, error, BENCH_PLUGIN);
        if (type == nullptr) {
            problem = "cannot load the plug-in: " + error;
            return;
        }
        if (io::createEffect(file, built, *scene, *type, &effect) != statusSuccess || effect == 0) {
            problem = "the effect was not created";
            return;
        }
        expectedClamp = std::to_string(long(columns) * rows) + " vertice(s) from 1 model(s) clamped.";
        if (clamp) {
            scene->setCurrentFrame(1);
            checkClamp();
        }
    }

    void checkClamp() {
        bool found = false;
        for (const StatusBarEntry &entry : Host::instance().statusLog()) found = found || entry.text == expectedClamp;
        if (!found) problem = "not every vertex was gathered";
    }

private:
    std::string expectedClamp;
};

// The normals as the host computed them polygon after polygon, before it
// kept the polygons around each vertex.
std::vector<geom::Vec3> plainNormals(const Mesh &mesh) {
    const std::size_t n = mesh.vertices.size();
    std::vector<geom::Vec3> normals(n);
    std::size_t first = 0;
    for (int32_t size : mesh.polygonSizes) {
        geom::Vec3 normal;
        for (int32_t k = 0; k < size; ++k) {
            const geom::Point4 &p = mesh.vertices[std::size_t(mesh.polygonVertices[first + std::size_t(k)])];
            const geom::Point4 &q = mesh.vertices[std::size_t(mesh.polygonVertices[first + std::size_t((k + 1) % size)])];
            normal.x += (p.y - q.y) * (p.z + q.z);
            normal.y += (p.z - q.z) * (p.x + q.x);
            normal.z += (p.x - q.x) * (p.y + q.y);
        }
        for (int32_t k = 0; k < size; ++k) {
            geom::Vec3 &sum = normals[std::size_t(mesh.polygonVertices[first + std::size_t(k)])];
            sum.x += normal.x;
            sum.y += normal.y;
            sum.z += normal.z;
        }
        first += std::size_t(size);
    }
    for (geom::Vec3 &normal : normals) {
        const double length = std::sqrt(normal.x * normal.x + normal.y * normal.y + normal.z * normal.z);
        if (length > 0) normal.x /= length, normal.y /= length, normal.z /= length;
    }
    return normals;
}

// The evaluated grid after a frame: its normals are the plain computation's
// to the bit and its polygons are the base's.
std::string frameProblem(Scene &scene, ElementId grid) {
    const Model &model = scene.model(grid);
    Mesh &evaluated = std::get<Mesh>(scene.model(grid).evaluated);
    const Mesh &base = std::get<Mesh>(model.base);
    if (evaluated.polygonSizes != base.polygonSizes || evaluated.polygonVertices != base.polygonVertices)
        return "the evaluated polygons differ from the base's";
    if (std::memcmp(evaluated.vertices.data(), base.vertices.data(), base.vertices.size() * sizeof(geom::Point4)) == 0)
        return "the effect moved nothing";
    const std::vector<geom::Vec3> expected = plainNormals(evaluated);
    const std::vector<geom::Vec3> &normals = vertexNormals(evaluated);
    if (expected.size() != normals.size() ||
        std::memcmp(expected.data(), normals.data(), expected.size() * sizeof(geom::Vec3)) != 0)
        return "the normals differ from the plain computation";
    return {};
}

// CPU time of this thread: the machine may be busy with other work.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// ---- Benchmarks -------------------------------------------------------------------

void LimitKernel(benchmark::State &state) {
    LimitData data = makeLimitData(std::size_t(state.range(0)));
    if (!limitKernelIsRight(data)) {
        state.SkipWithError("the limit kernel differs from the plain computation");
        return;
    }
    for (auto _ : state) {
        limitKernel(data.points.data(), data.matrices.data(), data.frame.data(), data.weight.data(), data.frame.size());
        benchmark::ClobberMemory();
    }
    state.counters["per_vertex"] = benchmark::Counter(double(state.range(0)),
                                                      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A frame, then the limit kernel over as many points, in turn: both timed in
// the same spells of the machine.
// readNormals: the host's normals read after every frame, as a host that
// draws them would (plovenstrand run reads none).
void WholeFrame(benchmark::State &state, bool linearDamping, bool readNormals = false) {
    FrameScene fixture(state.range(0), linearDamping);
    if (!fixture.problem.empty()) {
        state.SkipWithError(fixture.problem.c_str());
        return;
    }
    fixture.scene->setCurrentFrame(2);
    const std::string problem = frameProblem(*fixture.scene, fixture.grid);
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    LimitData limit = makeLimitData(std::size_t(state.range(0)));
    double frames = 0, kernels = 0;
    int frame = 2;
    for (auto _ : state) {
        frame = frame == kFrames ? 2 : frame + 1;
        double start = threadSeconds();
        fixture.scene->setCurrentFrame(frame);
        if (readNormals) benchmark::DoNotOptimize(vertexNormals(std::get<Mesh>(fixture.scene->model(fixture.grid).evaluated)).data());
        frames += threadSeconds() - start;
        state.PauseTiming();
        start = threadSeconds();
        limitKernel(limit.points.data(), limit.matrices.data(), limit.frame.data(), limit.weight.data(),
                    limit.frame.size());
        benchmark::ClobberMemory();
        kernels += threadSeconds() - start;
        state.ResumeTiming();
    }
    state.counters["per_vertex"] = benchmark::Counter(double(state.range(0)),
                                                      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["frame_ms"] = 1e3 * frames / double(state.iterations());
    state.counters["kernel_ms"] = 1e3 * kernels / double(state.iterations());
    state.counters["over_limit_kernel"] = frames / kernels;
}

// ---- The first clamp of a fresh process ---------------------------------------

constexpr const char *kFirstClampChild = "--first-clamp-child";

double wallSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// The host's and the effect's thread count, as `run --threads` sets them.
void useThreads(int count) {
    setWorkerThreads(count);
    setenv("HVN_PLOVENSTRAND_THREADS", std::to_string(count).c_str(), 1);
}

// The child: builds the scene, clamps at frame 1, evaluates frames 2 to 21,
// and prints the clamp frame's time and a later frame's mean, in seconds:
// CPU time on one thread, wall time on more (the workers' time is not the
// calling thread's).
int firstClampChild(long long vertices, int threads) {
    useThreads(threads);
    const auto now = [threads] { return threads == 1 ? threadSeconds() : wallSeconds(); };
    FrameScene fixture(vertices, false, /*clamp=*/false);
    if (!fixture.problem.empty()) {
        std::fprintf(stderr, "%s\n", fixture.problem.c_str());
        return 1;
    }
    double start = now();
    fixture.scene->setCurrentFrame(1);
    const double first = now() - start;
    fixture.checkClamp();
    if (!fixture.problem.empty()) {
        std::fprintf(stderr, "%s\n", fixture.problem.c_str());
        return 1;
    }
    start = now();
    for (int frame = 2; frame <= kFrames; ++frame) fixture.scene->setCurrentFrame(frame);
    const double later = (now() - start) / (kFrames - 1);
    std::printf("%.9f %.9f\n", first, later);
    return 0;
}

std::string gProgram;  // this program, run again as the child

void FirstClamp(benchmark::State &state) {
    double leastFirst = 1e30, leastLater = 1e30;
    for (auto _ : state) {
        const std::string count = std::to_string(state.range(0));
        const std::string command =
            "'" + gProgram + "' " + kFirstClampChild + " " + count + " " + std::to_string(state.range(1));
        std::FILE *child = popen(command.c_str(), "r");
        double first = 0, later = 0;
        const bool read = child != nullptr && std::fscanf(child, "%lf %lf", &first, &later) == 2;
        const int status = child != nullptr ? pclose(child) : -1;
        if (!read || status != 0) {
            state.SkipWithError("the child run failed");
            return;
        }
        leastFirst = std::min(leastFirst, first);
        leastLater = std::min(leastLater, later);
    }
    state.counters["first_ms"] = 1e3 * leastFirst;
    state.counters["later_ms"] = 1e3 * leastLater;
    state.counters["first_over_later"] = leastFirst / leastLater;
}

void WholeFrameBezier(benchmark::State &state) { WholeFrame(state, false); }
void WholeFrameLinear(benchmark::State &state) { WholeFrame(state, true); }
void WholeFrameReadingNormals(benchmark::State &state) { WholeFrame(state, false, true); }

// A frame on one thread, then a frame on range(1) threads, in turn (wall
// time: the workers' time is not the calling thread's); the least of each
// and their ratio. The grid's positions after a frame are the same to the
// bit whatever the count.
void WholeFrameThreads(benchmark::State &state) {
    FrameScene fixture(state.range(0), false);
    if (!fixture.problem.empty()) {
        state.SkipWithError(fixture.problem.c_str());
        return;
    }
    const int threads = int(state.range(1));
    const auto positions = [&](int count) {
        useThreads(count);
        fixture.scene->setCurrentFrame(7);
        return std::get<Mesh>(fixture.scene->model(fixture.grid).evaluated).vertices;
    };
    const std::vector<geom::Point4> one = positions(1), many = positions(threads);
    if (std::memcmp(one.data(), many.data(), one.size() * sizeof(geom::Point4)) != 0) {
        useThreads(1);
        state.SkipWithError("the positions differ with more threads");
        return;
    }
    double leastOne = 1e30, leastMany = 1e30;
    int frame = 2;
    for (auto _ : state) {
        for (int count : {1, threads}) {
            useThreads(count);
            frame = frame == kFrames ? 2 : frame + 1;
            const double start = wallSeconds();
            fixture.scene->setCurrentFrame(frame);
            const double seconds = wallSeconds() - start;
            (count == 1 ? leastOne : leastMany) = std::min(count == 1 ? leastOne : leastMany, seconds);
        }
    }
    useThreads(1);
    state.counters["one_thread_ms"] = 1e3 * leastOne;
    state.counters["threads_ms"] = 1e3 * leastMany;
    state.counters["threads_over_one"] = leastMany / leastOne;
}

// A recorded frame holds the evaluated positions and the grid's triangles.
std::string recordingProblem(const io::Recording &recording, Scene &scene, ElementId grid) {
    for (const io::Track &track : recording.tracks()) {
        if (track.model != grid) continue;
        const Mesh &mesh = std::get<Mesh>(scene.model(grid).evaluated);
        const io::TrackFrame &last = track.frames.back();
        for (std::size_t v = 0; v < mesh.vertices.size(); ++v)
            if (last.positions[3 * v] != float(mesh.vertices[v].x) || last.positions[3 * v + 1] != float(mesh.vertices[v].y) ||
                last.positions[3 * v + 2] != float(mesh.vertices[v].z))
                return "the recorded positions differ from the evaluated vertices";
        const io::Topology &topology = track.topologies[last.topology];
        std::vector<uint32_t> triangles;
        std::size_t first = 0;
        for (int32_t size : mesh.polygonSizes) {
            for (int32_t k = 1; k + 1 < size; ++k)
                for (std::size_t corner : {first, first + std::size_t(k), first + std::size_t(k) + 1})
                    triangles.push_back(uint32_t(mesh.polygonVertices[corner]));
            first += std::size_t(size);
        }
        if (track.topologies.size() != 1 || topology.indices != triangles) return "the recorded triangles are wrong";
        return {};
    }
    return "the grid was not recorded";
}

void RecordFrame(benchmark::State &state) {
    FrameScene fixture(state.range(0), false);
    if (!fixture.problem.empty()) {
        state.SkipWithError(fixture.problem.c_str());
        return;
    }
    {
        io::Recording check(fixture.scene->framesPerSecond());
        for (int frame = 2; frame <= 3; ++frame) {
            fixture.scene->setCurrentFrame(frame);
            check.capture(*fixture.scene, frame);
        }
        const std::string problem = recordingProblem(check, *fixture.scene, fixture.grid);
        if (!problem.empty()) {
            state.SkipWithError(problem.c_str());
            return;
        }
    }
    auto recording = std::make_unique<io::Recording>(fixture.scene->framesPerSecond());
    double evaluating = 0, recordingTime = 0;
    int frame = 2;
    for (auto _ : state) {
        frame = frame == kFrames ? 2 : frame + 1;
        if (frame == 2) {
            state.PauseTiming();
            recording = std::make_unique<io::Recording>(fixture.scene->framesPerSecond());
            state.ResumeTiming();
        }
        double start = threadSeconds();
        fixture.scene->setCurrentFrame(frame);
        evaluating += threadSeconds() - start;
        start = threadSeconds();
        recording->capture(*fixture.scene, frame);
        recordingTime += threadSeconds() - start;
    }
    state.counters["evaluate_ms"] = 1e3 * evaluating / double(state.iterations());
    state.counters["record_ms"] = 1e3 * recordingTime / double(state.iterations());
    state.counters["record_over_evaluate"] = recordingTime / evaluating;
}

// The written file read back: the first frame's positions and the second
// frame's morph target are the recording's, the target as a plain difference.
std::string glbProblem(const std::string &path, const io::Recording &recording, ElementId grid) {
    tinygltf::TinyGLTF loader;
    tinygltf::Model model;
    std::string error, warning;
    if (!loader.LoadBinaryFromFile(&model, &error, &warning, path)) return "the glb cannot be read back: " + error;
    const io::Track *track = nullptr;
    for (const io::Track &t : recording.tracks())
        if (t.model == grid) track = &t;
    for (const tinygltf::Mesh &mesh : model.meshes) {
        if (track == nullptr || mesh.name != track->name) continue;
        auto floats = [&](int accessor) {
            const tinygltf::Accessor &a = model.accessors.at(std::size_t(accessor));
            const tinygltf::BufferView &v = model.bufferViews.at(std::size_t(a.bufferView));
            std::vector<float> out(a.count * 3);
            std::memcpy(out.data(), model.buffers.at(0).data.data() + v.byteOffset + a.byteOffset, out.size() * sizeof(float));
            return out;
        };
        const tinygltf::Primitive &primitive = mesh.primitives.at(0);
        const std::vector<float> &first = track->frames[0].positions, &second = track->frames[1].positions;
        if (floats(primitive.attributes.at("POSITION")) != first) return "the written positions differ";
        std::vector<float> delta(first.size());
        for (std::size_t k = 0; k < first.size(); ++k) delta[k] = second[k] - first[k];
        if (primitive.targets.empty() || floats(primitive.targets[0].at("POSITION")) != delta)
            return "the written morph target differs";
        return {};
    }
    return "the grid was not written";
}

void WriteGlb(benchmark::State &state) {
    // One thread: CPU time of this thread; more: wall time, the workers' time
    // not being this thread's.
    const int threads = int(state.range(1));
    useThreads(threads);
    struct OneThreadAfter {
        ~OneThreadAfter() { useThreads(1); }
    } oneThreadAfter;
    const auto now = [threads] { return threads == 1 ? threadSeconds() : wallSeconds(); };
    FrameScene fixture(state.range(0), false);
    if (!fixture.problem.empty()) {
        state.SkipWithError(fixture.problem.c_str());
        return;
    }
    // Evaluating the frames that are written, as `plovenstrand run` does.
    io::Recording recording(fixture.scene->framesPerSecond());
    double evaluating = 0;
    for (int frame = 1; frame <= kFrames; ++frame) {
        const double start = now();
        fixture.scene->setCurrentFrame(frame);
        evaluating += now() - start;
        recording.capture(*fixture.scene, frame);
    }
    const std::string path = "/tmp/frame_bench_" + std::to_string(getpid()) + ".glb";
    try {
        io::writeGlb(recording, path);
    } catch (const io::FileError &e) {
        state.SkipWithError(e.what());
        return;
    }
    const std::string problem = glbProblem(path, recording, fixture.grid);
    if (!problem.empty()) {
        std::remove(path.c_str());
        state.SkipWithError(problem.c_str());
        return;
    }
    double writing = 0;
    long long extra = 0;
    for (auto _ : state) {
        const long long before = gHeld.load();
        gPeak.store(before);
        const double start = now();
        try {
            io::writeGlb(recording, path);
        } catch (const io::FileError &e) {
            state.SkipWithError(e.what());
            break;
        }
        writing += now() - start;
        extra = std::max(extra, gPeak.load() - before);
    }
    long long fileBytes = 0;
    if (std::FILE *file = std::fopen(path.c_str(), "rb")) {
        std::fseek(file, 0, SEEK_END);
        fileBytes = std::ftell(file);
        std::fclose(file);
    }
    std::remove(path.c_str());
    double gridFrameArrays = 0;
    for (const io::Track &track : recording.tracks())
        if (track.model == fixture.grid) gridFrameArrays = 2.0 * double(track.frames.front().positions.size()) * sizeof(float);
    state.counters["evaluate_s"] = evaluating;
    state.counters["write_s"] = writing / double(state.iterations());
    state.counters["write_over_evaluate"] = writing / double(state.iterations()) / evaluating;
    state.counters["file_MB"] = double(fileBytes) / 1e6;
    state.counters["extra_held_MB"] = double(extra) / 1e6;
    // What the writing held beyond the file's bytes, in frames of positions and normals.
    state.counters["extra_beyond_file_frames"] = (double(extra) - double(fileBytes)) / gridFrameArrays;
}

}  // namespace

BENCHMARK(FirstClamp)->Args({1000000, 1})->Args({1000000, 2})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(LimitKernel)->Arg(100000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);
BENCHMARK(WholeFrameBezier)->Arg(100000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);
BENCHMARK(WholeFrameLinear)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(WholeFrameReadingNormals)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(WholeFrameThreads)->Args({1000000, 2})->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(RecordFrame)->Arg(1000000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteGlb)->Args({1000000, 1})->Args({1000000, 2})->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    useThreads(1);  // the benchmarks of one thread; WholeFrameThreads sets its own
    if (argc == 4 && std::strcmp(argv[1], kFirstClampChild) == 0)
        return firstClampChild(std::atoll(argv[2]), std::atoi(argv[3]));
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    gProgram = length > 0 ? std::string(self, std::size_t(length)) : std::string(argv[0]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
