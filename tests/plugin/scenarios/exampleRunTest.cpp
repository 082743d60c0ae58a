// The bundled example run end to end through the built program: it exits 0,
// clamps the whole tentacle, and the glTF file it writes gives at every frame
// the vertex positions that the host computes for the same scene here.
#include "sceneBuilder.h"
#include "sceneReader.h"
#include "scene/Host.h"
#include "gltfAccessors.h"
#include "programRun.h"

#include <tiny_gltf.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

namespace plovenstrand::scenarios {
namespace {

namespace fs = std::filesystem;
using namespace saahost;

using testsupport::shellQuoted;

using testsupport::floatsOf;

// A node's animated property at one of its key times (or its fallback when
// it has no channel for it).
std::vector<float> valueAt(const tinygltf::Model &m, int node, const std::string &path, float time,
                           std::vector<float> fallback) {
    // The first channel that matches both node and path decides the value; the fallback at the end
    // is reached only when none does.
    for (const tinygltf::Animation &animation : m.animations)
        for (const tinygltf::AnimationChannel &channel : animation.channels) {
            if (channel.target_node != node || channel.target_path != path) continue;
            const tinygltf::AnimationSampler &s = animation.samplers.at(size_t(channel.sampler));
            const std::vector<float> times = floatsOf(m, s.input), values = floatsOf(m, s.output);
            // k stops at the last key not later than time, and the check below requires that key
            // to lie on time itself, so nothing is interpolated.
            size_t k = 0;
            while (k + 1 < times.size() && times[k + 1] <= time) ++k;
            EXPECT_FLOAT_EQ(times[k], time) << path;
            // Dividing out the key count lets one function serve every path: 48 keys with 192
            // floats give 4 per key, a rotation, while weights get one float per morph target.
            // This needs samplers that store one output per key.
            const size_t width = values.size() / times.size();
            return std::vector<float>(values.begin() + long(k * width), values.begin() + long((k + 1) * width));
        }
    return fallback;
}

// World positions of a node's mesh at a key time: its morph targets by their
// weights, then scale, rotation and translation.
std::vector<double> positionsAt(const tinygltf::Model &m, int nodeIndex, float time) {
    const tinygltf::Node &node = m.nodes.at(size_t(nodeIndex));
    // Only the first primitive is read, so the whole mesh has to be in it. A node without a mesh
    // has index -1, which at() turns into an exception.
    const tinygltf::Primitive &prim = m.meshes.at(size_t(node.mesh)).primitives.at(0);
    std::vector<float> p = floatsOf(m, prim.attributes.at("POSITION"));
    const std::vector<float> w = valueAt(m, nodeIndex, "weights", time, std::vector<float>(prim.targets.size(), 0));
    for (size_t t = 0; t < prim.targets.size(); ++t) {
        // A target of weight 0 adds nothing, and skipping it saves unpacking an offset for every
        // vertex.
        if (w[t] == 0) continue;
        const std::vector<float> d = floatsOf(m, prim.targets[t].at("POSITION"));
        for (size_t i = 0; i < p.size(); ++i) p[i] += w[t] * d[i];
    }
    // tinygltf leaves these vectors empty when the file omits the property; the identity value
    // then stands in.
    auto orDefault = [](const std::vector<double> &v, std::vector<float> d) {
        return v.empty() ? d : std::vector<float>(v.begin(), v.end());
    };
    const std::vector<float> t = valueAt(m, nodeIndex, "translation", time, orDefault(node.translation, {0, 0, 0}));
    const std::vector<float> q = valueAt(m, nodeIndex, "rotation", time, orDefault(node.rotation, {0, 0, 0, 1}));
    const std::vector<float> s = valueAt(m, nodeIndex, "scale", time, orDefault(node.scale, {1, 1, 1}));
    // glTF stores quaternions as x, y, z, w, and the matrix is a rotation only for unit length.
    // For a quarter turn about Z, (0, 0, 0.7071, 0.7071), r[1][0] is 1 and r[0][1] is -1, so +X
    // goes to +Y.
    const double x = q[0], y = q[1], z = q[2], qw = q[3];
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * qw), 2 * (x * z + y * qw)},
                            {2 * (x * y + z * qw), 1 - 2 * (x * x + z * z), 2 * (y * z - x * qw)},
                            {2 * (x * z - y * qw), 2 * (y * z + x * qw), 1 - 2 * (x * x + y * y)}};
    std::vector<double> out;
    for (size_t i = 0; i + 2 < p.size(); i += 3) {
        // Scaling comes before the rotation, along the node's own axes. No parent transform is
        // applied, so the result is in world space only for a root node.
        const double v[3] = {p[i] * s[0], p[i + 1] * s[1], p[i + 2] * s[2]};
        for (int row = 0; row < 3; ++row)
            out.push_back(r[row][0] * v[0] + r[row][1] * v[1] + r[row][2] * v[2] + t[row]);
    }
    return out;
}

TEST(ExampleRun, TheTentacleFileEqualsTheHostsFrames) {
    const fs::path dir = fs::temp_directory_path() / "plovenstrand_scenario_tentacle";
    // The folder name is fixed, so leftovers go first; otherwise an earlier run's file could be
    // read as this one's.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string scenePath = std::string(SCENARIO_EXAMPLES) + "/tentacle.json";
    // The cd makes the relative "out" land in the temporary folder. The variable set here reaches
    // only the child process, so it is set again below for the host.
    const testsupport::ProgramOutcome run =
        testsupport::runShell("cd " + shellQuoted(dir.string()) + " && SI_NO_ENVELOP_OPTIM=1 " +
                              shellQuoted(SCENARIO_PROGRAM) + " run " + shellQuoted(scenePath) + " --out out --no-progress");
    const std::string &output = run.output;
    ASSERT_EQ(run.code, 0) << output;
    // The generated tentacle: 400 rings of 64 vertices and its two tips, all
    // inside the volume.
    EXPECT_NE(output.find("info: 25602 vertice(s) from 1 model(s) clamped.\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("error"), std::string::npos) << output;

    // The same scene in this process, frame by frame.
    setenv("SI_NO_ENVELOP_OPTIM", "1", 1);
    const io::SceneFile file = io::readSceneFile(scenePath);
    Host &host = Host::instance();
    host.reset();
    Scene &scene = host.newScene();
    const io::BuiltScene built = io::buildScene(file, scene);
    std::string error;
    const EffectType *type = host.loadEffectType(SCENARIO_DESCRIPTION, error, SCENARIO_PLUGIN);
    ASSERT_NE(type, nullptr) << error;
    CustomContext effect = 0;
    ASSERT_EQ(io::createEffect(file, built, scene, *type, &effect), statusSuccess);
    const ElementId tentacle = built.models.at("tentacle");
    std::vector<std::vector<double>> expected;
    // expected[k] holds frame k + 1. The vertices are read after the frame is set, and the global
    // matrix takes them from model space to world space.
    for (int frame = 1; frame <= 48; ++frame) {
        scene.setCurrentFrame(frame);
        std::vector<double> world;
        for (const geom::Point4 &v : *vertexArray(scene.model(tentacle).evaluated)) {
            const geom::Vec3 p = geom::transformPoint(scene.globalMatrix(tentacle), {v.x, v.y, v.z});
            world.insert(world.end(), {p.x, p.y, p.z});
        }
        expected.push_back(std::move(world));
    }
    // The expected positions are copies, so they outlive the scene; scene and type are not used
    // after this.
    host.reset();
    ASSERT_EQ(expected[0].size(), 3u * 25602u);
    // The tentacle curls: its far tip moves by metres between frames 1 and 16.
    double farthest = 0;
    // Index 15 is frame 16. Without this check, two results that agree but never move would pass.
    for (size_t i = 0; i < expected[0].size(); i += 3)
        farthest = std::max(farthest, std::hypot(expected[15][i] - expected[0][i], expected[15][i + 1] - expected[0][i + 1],
                                                 expected[15][i + 2] - expected[0][i + 2]));
    EXPECT_GT(farthest, 2.0);

    tinygltf::Model m;
    tinygltf::TinyGLTF loader;
    std::string warning;
    ASSERT_TRUE(loader.LoadBinaryFromFile(&m, &error, &warning, (dir / "out" / "tentacle.glb").string())) << error;
    int node = -1;
    for (size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i].name == "tentacle") node = int(i);
    ASSERT_GE(node, 0);
    for (int k = 0; k < 48; ++k) {
        // Frame 1 is at 0 s and frame 48 at 47 / 24 s. The division is done in double and rounded
        // to float once.
        const std::vector<double> got = positionsAt(m, node, float(double(k) / 24.0));
        ASSERT_EQ(got.size(), expected[size_t(k)].size());
        int wrong = 0;
        // At most five wrong values are reported per frame, out of 76806; the count starts again
        // with the next frame.
        for (size_t i = 0; i < got.size() && wrong < 5; ++i) {
            // The file's floats meet the host's doubles here, hence a tolerance. A NaN compares
            // false and so counts as wrong.
            const bool near = std::fabs(got[i] - expected[size_t(k)][i]) <= 1e-4;
            EXPECT_TRUE(near) << "frame " << k + 1 << " value " << i << ": " << got[i] << " in the file, "
                              << expected[size_t(k)][i] << " in the host";
            wrong += !near;
        }
    }
    // A failed ASSERT returns before this line and leaves the folder in place until the next run
    // clears it.
    fs::remove_all(dir);  // the file is large
}

}  // namespace
}  // namespace plovenstrand::scenarios
