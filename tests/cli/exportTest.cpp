// The glTF export read back with tinygltf: at every frame, the positions the
// file gives equal those the host computed. And a saved scene, run on, gives
// the frames that the uninterrupted run gives.
#include "animationExport.h"
#include "runCommand.h"
#include "sceneBuilder.h"
#include "sceneWriter.h"
#include "scene/Host.h"
#include "fileErrors.h"
#include "inProcessRun.h"
#include "gltfAccessors.h"

#include <tiny_gltf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace saahost {
namespace {

namespace fs = std::filesystem;

fs::path freshFolder(const std::string &name) { return clitest::freshFolder("cli", name); }

// A rod inside the volume of a swinging curve (deformed: morph targets), a
// box outside it that turns (node animation), a child turned under a parent
// scaled unevenly (shear: baked positions), and the effect clamping at
// frame 2 (its icon changes from a tube to a ring: two nodes).
const char *kScene = R"({
  "format": "plovenstrand-scene", "version": 1, "frames": [1, 6], "fps": 12,
  "models": [
    {"name": "rod", "type": "mesh",
     "vertices": [[0.2,0,0.2],[0.2,0,-0.2],[-0.2,0,-0.2],[-0.2,0,0.2],[0.2,5,0.2],[0.2,5,-0.2],[-0.2,5,-0.2],[-0.2,5,0.2]],
     "polygons": [[0,1,5,4],[1,2,6,5],[2,3,7,6],[3,0,4,7]]},
    {"name": "box", "type": "mesh", "translation": [20, 0, 0],
     "vertices": [[0,0,0],[1,0,0],[1,1,0],[0,1,1]], "polygons": [[0,1,2],[0,2,3]]},
    {"name": "stretch", "type": "null", "translation": [-20, 0, 0], "scaling": [2, 1, 1]},
    {"name": "skew", "type": "mesh", "parent": "stretch", "rotation": [0, 0, 30],
     "vertices": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,2]]},
    {"name": "spine", "type": "spline", "splineType": "linear", "vertices": [[0,0,0],[0,5,0]]}
  ],
  "animation": [
    {"model": "spine", "channel": "rotation.z", "keys": [[1, 0], [6, 50]]},
    {"model": "box", "channel": "rotation", "keys": [[1, [0, 0, 0]], [6, [10, 80, 20]]]}
  ],
  "effect": {"curve": "spine", "values": {"selVolumeSize": 4},
             "clamp": {"keys": [[1, 0], [2, 1]]}}
})";

using testsupport::floatsOf;

// The value of an animated property at a time, or `fallback` without a channel.
std::vector<float> sample(const tinygltf::Model &m, int node, const std::string &path, float time,
                          std::vector<float> fallback) {
    for (const tinygltf::Animation &anim : m.animations)
        for (const tinygltf::AnimationChannel &c : anim.channels) {
            if (c.target_node != node || c.target_path != path) continue;
            const tinygltf::AnimationSampler &s = anim.samplers.at(std::size_t(c.sampler));
            std::vector<float> times = floatsOf(m, s.input), values = floatsOf(m, s.output);
            std::size_t width = values.size() / times.size(), k = 0;
            while (k + 1 < times.size() && times[k + 1] <= time) ++k;
            // The test samples at key times, stepwise, or before the first key (which
            // holds): no interpolation is needed.
            EXPECT_TRUE(s.interpolation == "STEP" || times[k] == time || time < times[0]) << path << " at " << time;
            return std::vector<float>(values.begin() + long(k * width), values.begin() + long((k + 1) * width));
        }
    return fallback;
}

// World positions of a node's mesh at a time: morph targets, then T R S.
std::vector<double> worldAt(const tinygltf::Model &m, int nodeIndex, float time, bool &visible) {
    const tinygltf::Node &node = m.nodes.at(std::size_t(nodeIndex));
    const tinygltf::Primitive &prim = m.meshes.at(std::size_t(node.mesh)).primitives.at(0);
    std::vector<float> p = floatsOf(m, prim.attributes.at("POSITION"));
    if (!prim.targets.empty()) {
        std::vector<float> w = sample(m, nodeIndex, "weights", time, std::vector<float>(prim.targets.size(), 0));
        for (std::size_t t = 0; t < prim.targets.size(); ++t) {
            std::vector<float> d = floatsOf(m, prim.targets[t].at("POSITION"));
            for (std::size_t i = 0; i < p.size(); ++i) p[i] += w[t] * d[i];
        }
    }
    auto orDefault = [](const std::vector<double> &v, std::vector<float> d) {
        return v.empty() ? d : std::vector<float>(v.begin(), v.end());
    };
    std::vector<float> t = sample(m, nodeIndex, "translation", time, orDefault(node.translation, {0, 0, 0}));
    std::vector<float> q = sample(m, nodeIndex, "rotation", time, orDefault(node.rotation, {0, 0, 0, 1}));
    std::vector<float> s = sample(m, nodeIndex, "scale", time, orDefault(node.scale, {1, 1, 1}));
    visible = s[0] != 0 || s[1] != 0 || s[2] != 0;
    double x = q[0], y = q[1], z = q[2], w = q[3];
    double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                      {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                      {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    std::vector<double> out;
    for (std::size_t i = 0; i + 2 < p.size(); i += 3) {
        double v[3] = {p[i] * s[0], p[i + 1] * s[1], p[i + 2] * s[2]};
        for (int row = 0; row < 3; ++row) out.push_back(r[row][0] * v[0] + r[row][1] * v[1] + r[row][2] * v[2] + t[row]);
    }
    return out;
}

// A node's mesh at a time in its own space, morph targets applied: the
// attribute's values, and the same computed from the positions and the
// triangles as area-weighted vertex normals.
struct NormalsAt {
    std::vector<float> written, computed;
};
NormalsAt normalsAt(const tinygltf::Model &m, int nodeIndex, float time) {
    const tinygltf::Primitive &prim =
        m.meshes.at(std::size_t(m.nodes.at(std::size_t(nodeIndex)).mesh)).primitives.at(0);
    std::vector<float> p = floatsOf(m, prim.attributes.at("POSITION"));
    NormalsAt out{floatsOf(m, prim.attributes.at("NORMAL")), std::vector<float>(p.size())};
    std::vector<float> w = sample(m, nodeIndex, "weights", time, std::vector<float>(prim.targets.size(), 0));
    for (std::size_t t = 0; t < prim.targets.size(); ++t) {
        std::vector<float> dp = floatsOf(m, prim.targets[t].at("POSITION")), dn = floatsOf(m, prim.targets[t].at("NORMAL"));
        for (std::size_t i = 0; i < p.size(); ++i) p[i] += w[t] * dp[i], out.written[i] += w[t] * dn[i];
    }
    const tinygltf::Accessor &indices = m.accessors.at(std::size_t(prim.indices));
    const tinygltf::BufferView &view = m.bufferViews.at(std::size_t(indices.bufferView));
    std::vector<uint32_t> corners(indices.count);
    std::memcpy(corners.data(), m.buffers.at(0).data.data() + view.byteOffset + indices.byteOffset, corners.size() * 4);
    std::vector<double> sums(p.size(), 0.0);
    for (std::size_t t = 0; t + 2 < corners.size(); t += 3) {
        const std::size_t a = 3 * corners[t], b = 3 * corners[t + 1], c = 3 * corners[t + 2];
        const double u[3] = {p[b] - p[a], p[b + 1] - p[a + 1], p[b + 2] - p[a + 2]};
        const double v[3] = {p[c] - p[a], p[c + 1] - p[a + 1], p[c + 2] - p[a + 2]};
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        for (std::size_t corner : {a, b, c})
            for (std::size_t k = 0; k < 3; ++k) sums[corner + k] += n[k];
    }
    for (std::size_t i = 0; i + 2 < p.size(); i += 3) {
        const double length = std::sqrt(sums[i] * sums[i] + sums[i + 1] * sums[i + 1] + sums[i + 2] * sums[i + 2]);
        for (std::size_t k = 0; k < 3; ++k) out.computed[i + k] = float(length > 0 ? sums[i + k] / length : k == 1);
    }
    return out;
}

TEST(GlbExport, AFileThatCannotBeWrittenIsAnError) {
    // A folder stands where the file should go: nothing can be written there.
    fs::path dir = freshFolder("glb_blocked");
    fs::create_directories(dir / "scene.glb");
    io::Recording recording(24);
    EXPECT_EQ(testsupport::fileErrorOf([&] { io::writeGlb(recording, (dir / "scene.glb").string()); }),
              "cannot write " + (dir / "scene.glb").string() + ": Is a directory");
}

// A later frame whose positions and differences from the first are finite
// floats, but one of whose triangles spans more than the float range: its
// normals would not be finite numbers, and the file is refused as it is for
// positions that are too large.
TEST(GlbExport, NormalsBeyondTheFloatRangeAreRefused) {
    fs::path dir = freshFolder("glb_beyond_float_range");
    const char *text = R"({"format": "plovenstrand-scene", "version": 1, "frames": [1, 2], "fps": 24,
      "models": [{"name": "tri", "type": "mesh", "vertices": [[0,0,0],[1,0,0],[0,1,0]], "polygons": [[0,1,2]]}]})";
    io::SceneFile file = io::parseSceneText(text, (dir / "tri.json").string());
    Host &host = Host::instance();
    host.reset();
    Scene &scene = host.newScene();
    io::BuiltScene built = io::buildScene(file, scene);
    io::Recording recording(24);
    recording.capture(scene, 1);
    std::vector<geom::Point4> &vertices = std::get<Mesh>(scene.model(built.models.at("tri")).evaluated).vertices;
    vertices[0] = {-3e38, 0, 0, 1};
    vertices[1] = {3e38, 0, 0, 1};  // 6e38 from the first: beyond the float range
    vertices[2] = {-3e38, 1, 1, 1};
    recording.capture(scene, 2);
    const std::string glb = (dir / "tri.glb").string();
    EXPECT_EQ(testsupport::fileErrorOf([&] { io::writeGlb(recording, glb); }),
              "cannot write " + glb + ": the positions are too large for the file's single-precision numbers");
}

TEST(GlbExport, FramePositionsEqualTheHosts) {
    fs::path dir = freshFolder("glb");
    io::SceneFile file = io::parseSceneText(kScene, (dir / "swing.json").string());
    Host &host = Host::instance();
    host.reset();
    Scene &scene = host.newScene();
    io::BuiltScene built = io::buildScene(file, scene);
    std::string error;
    const EffectType *type = host.loadEffectType(CLI_TEST_DESCRIPTION, error, CLI_TEST_PLUGIN);
    ASSERT_NE(type, nullptr) << error;
    CustomContext effect = 0;
    ASSERT_EQ(io::createEffect(file, built, scene, *type, &effect), statusSuccess);

    // What the host computed: world positions of each mesh at each frame.
    std::map<std::string, std::vector<std::vector<double>>> expected;
    io::Recording recording(scene.framesPerSecond());
    for (int frame = 1; frame <= 6; ++frame) {
        scene.setCurrentFrame(frame);
        recording.capture(scene, frame);
        for (const char *name : {"rod", "box", "skew"}) {
            ElementId id = built.models.at(name);
            const auto &mesh = std::get<Mesh>(scene.model(id).shape(Geometry::Evaluated));
            std::vector<double> world;
            for (const geom::Point4 &v : mesh.vertices) {
                geom::Vec3 w = geom::transformPoint(scene.globalMatrix(id), {v.x, v.y, v.z});
                world.insert(world.end(), {w.x, w.y, w.z});
            }
            expected[name].push_back(world);
        }
    }
    // The rod really moved, and the effect clamped on the way.
    EXPECT_GT(std::fabs(expected["rod"][5][12] - expected["rod"][0][12]), 0.5);
    std::string glb = (dir / "swing.glb").string();
    io::writeGlb(recording, glb);

    tinygltf::Model m;
    tinygltf::TinyGLTF loader;
    std::string warning;
    ASSERT_TRUE(loader.LoadBinaryFromFile(&m, &error, &warning, glb)) << error;
    auto nodesNamed = [&](const std::string &prefix) {
        std::vector<int> out;
        for (std::size_t i = 0; i < m.nodes.size(); ++i)
            if (m.nodes[i].name.rfind(prefix, 0) == 0) out.push_back(int(i));
        return out;
    };
    for (const char *name : {"rod", "box", "skew"}) {
        std::vector<int> nodes = nodesNamed(name);
        ASSERT_EQ(nodes.size(), 1u) << name;
        for (int k = 0; k < 6; ++k) {
            bool visible = false;
            std::vector<double> got = worldAt(m, nodes[0], float(double(k) / 12.0), visible);
            EXPECT_TRUE(visible);
            ASSERT_EQ(got.size(), expected[name][std::size_t(k)].size());
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_NEAR(got[i], expected[name][std::size_t(k)][i], 1e-4) << name << " frame " << k + 1 << " value " << i;
            // The normals the file gives at the frame are those of its positions.
            const NormalsAt normals = normalsAt(m, nodes[0], float(double(k) / 12.0));
            for (std::size_t i = 0; i < normals.written.size(); ++i)
                EXPECT_NEAR(normals.written[i], normals.computed[i], 1e-5) << name << " frame " << k + 1 << " normal " << i;
        }
    }
    // The icon is a tube before the clamp and a ring from frame 2 on: one node
    // for each, each shown only during its own frames.
    std::vector<int> icon = nodesNamed("plovenstrand");
    ASSERT_EQ(icon.size(), 2u);
    for (int k = 0; k < 6; ++k) {
        bool first = false, second = false;
        worldAt(m, icon[0], float(double(k) / 12.0), first);
        worldAt(m, icon[1], float(double(k) / 12.0), second);
        EXPECT_EQ(first, k < 1) << "frame " << k + 1;
        EXPECT_EQ(second, k >= 1) << "frame " << k + 1;
    }
    // The reference curve is a line strip.
    std::vector<int> curve = nodesNamed("spine");
    ASSERT_EQ(curve.size(), 1u);
    EXPECT_EQ(m.meshes[std::size_t(m.nodes[std::size_t(curve[0])].mesh)].primitives[0].mode, TINYGLTF_MODE_LINE_STRIP);
}

std::string objectLines(const fs::path &obj, const std::string &object) {
    std::ifstream in(obj);
    std::string line, out;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("o ", 0) == 0) inside = line == "o " + object;
        else if (inside) out += line + "\n";
    }
    return out;
}

int run(const cli::RunOptions &options) {
    const clitest::InProcessRun r = clitest::runInProcess(options);
    EXPECT_EQ(r.code, 0) << r.output();
    return r.code;
}

// A frame limit keeps the first frames of the range, the file's or the
// command line's.
TEST(RunFrames, ALimitKeepsTheFirstFramesOfTheRange) {
    struct Case {
        std::optional<std::pair<int, int>> frames;
        int limit;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {std::nullopt, 2, {"swing_0001.obj", "swing_0002.obj"}},
        {std::make_pair(4, 6), 2, {"swing_0004.obj", "swing_0005.obj"}},
        {std::make_pair(5, 6), 10, {"swing_0005.obj", "swing_0006.obj"}},
    };
    for (const Case &c : cases) {
        fs::path dir = freshFolder("limit");
        std::ofstream(dir / "swing.json") << kScene;
        cli::RunOptions options;
        options.scenePath = (dir / "swing.json").string();
        options.outDir = (dir / "out").string();
        options.obj = true;
        options.frames = c.frames;
        options.frameLimit = c.limit;
        EXPECT_EQ(run(options), 0);
        std::vector<std::string> written;
        for (const auto &entry : fs::directory_iterator(dir / "out"))
            if (entry.path().extension() == ".obj") written.push_back(entry.path().filename().string());
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, c.written) << "limit " << c.limit;
    }
}

TEST(SavedScene, AClampedEffectGoesOnAfterSaveAndReload) {
    fs::path dir = freshFolder("save");
    fs::path scene = dir / "swing.json", saved = dir / "saved.json";
    std::ofstream(scene) << kScene;
    cli::RunOptions whole;
    whole.scenePath = scene.string();
    whole.outDir = (dir / "whole").string();
    whole.obj = true;
    run(whole);

    cli::RunOptions firstHalf = whole;
    firstHalf.frames = std::make_pair(1, 4);
    firstHalf.outDir.clear();
    firstHalf.obj = false;
    firstHalf.savePath = saved.string();
    run(firstHalf);
    std::ifstream savedText(saved);
    std::string text((std::istreambuf_iterator<char>(savedText)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"userData\""), std::string::npos);
    EXPECT_NE(text.find("\"byteOrder\": \"little\""), std::string::npos);

    cli::RunOptions secondHalf = whole;
    secondHalf.scenePath = saved.string();
    secondHalf.frames = std::make_pair(4, 6);
    secondHalf.outDir = (dir / "resumed").string();
    run(secondHalf);
    for (int frame : {4, 5, 6}) {
        std::string number = "000" + std::to_string(frame);
        std::string a = objectLines(dir / "whole" / ("swing_" + number + ".obj"), "rod");
        std::string b = objectLines(dir / "resumed" / ("saved_" + number + ".obj"), "rod");
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, b) << "frame " << frame;
    }
    // The rod moved between the save and the end, so the test sees the effect work.
    EXPECT_NE(objectLines(dir / "whole" / "swing_0004.obj", "rod"), objectLines(dir / "whole" / "swing_0006.obj", "rod"));
}

// Nothing non-finite is ever written: a saved scene with a NaN would not
// read back, so the save fails and leaves no file.
TEST(SavedScene, ANumberThatIsNotFiniteIsNeverSaved) {
    fs::path dir = freshFolder("nonfinite");
    Host &host = Host::instance();
    host.reset();
    Scene &scene = host.newScene();
    Mesh mesh;
    mesh.vertices = {{0, 0, 0, 1}, {1, std::nan(""), 0, 1}, {0, 1, 0, 1}};
    mesh.polygonSizes = {3};
    mesh.polygonVertices = {0, 1, 2};
    scene.createModel("bad", mesh);
    io::SceneFile source = io::parseSceneText(R"({"format": "plovenstrand-scene", "version": 1})",
                                              (dir / "t.json").string());
    const std::string path = (dir / "saved.json").string();
    EXPECT_EQ(testsupport::fileErrorOf([&] { io::writeSceneFile(scene, source, path); }),
              "models[0].vertices[1][1] (model \"bad\") is not a finite number");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".part"));
}

}  // namespace
}  // namespace saahost
