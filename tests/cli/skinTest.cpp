// `run --skin`: the skinned glTF read back with tinygltf and evaluated as a
// viewer does (joints' node animation, inverse bind matrices, two weights per
// vertex) gives, at every frame, the positions the host computed (the OBJ
// files of the same run). Runs that are not a blend of two rigid motions keep
// their morph targets and say why. Where the Khronos validator or Blender is
// installed, they check the same file.
#include "runCommand.h"
#include "skinFit.h"
#include "tentacle.h"
#include "gltfAccessors.h"
#include "programRun.h"

#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace saahost {
namespace {

namespace fs = std::filesystem;
using testsupport::floatsOf;

fs::path freshFolder(const std::string &name) {
    fs::path dir = fs::temp_directory_path() / ("plovenstrand_skin_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A small tentacle (12 rings of 8 vertices and two caps) bent over 48
// frames by its curve, as the bundled example is; its scene as JSON.
nlohmann::json smallTentacle(const fs::path &dir) {
    cli::TentacleOptions options;
    options.outDir = dir.string();
    options.rings = 12;
    options.segments = 8;
    std::ostringstream out, err;
    EXPECT_EQ(cli::generateTentacle(options, out, err), 0) << err.str();
    std::ifstream in(dir / "tentacle.json");
    return nlohmann::json::parse(in);
}

struct RunResult {
    int code = -1;
    std::string output;
};

RunResult runSkinned(const fs::path &scene, const fs::path &out) {
    cli::RunOptions options;
    options.scenePath = scene.string();
    options.outDir = out.string();
    options.obj = true;
    options.skin = true;
    options.pluginPath = CLI_TEST_PLUGIN;
    options.descriptionPath = CLI_TEST_DESCRIPTION;
    options.progress = false;
    std::ostringstream output, err;
    RunResult r;
    r.code = cli::runScene(options, output, err);
    r.output = output.str() + err.str();
    return r;
}

// The vertex positions of one object of an OBJ file, in file order.
std::vector<double> objPositions(const fs::path &obj, const std::string &object) {
    std::ifstream in(obj);
    std::string line;
    bool inside = false;
    std::vector<double> out;
    while (std::getline(in, line)) {
        if (line.rfind("o ", 0) == 0) inside = line == "o " + object;
        else if (inside && line.rfind("v ", 0) == 0) {
            std::istringstream values(line.substr(2));
            double x, y, z;
            values >> x >> y >> z;
            out.insert(out.end(), {x, y, z});
        }
    }
    return out;
}

// Column-major 4x4 matrices, as glTF stores them.
using Mat4 = std::array<double, 16>;

Mat4 product(const Mat4 &a, const Mat4 &b) {
    Mat4 m{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) m[std::size_t(c * 4 + r)] += a[std::size_t(k * 4 + r)] * b[std::size_t(c * 4 + k)];
    return m;
}

// The value of a node's animated property at a key time, or `fallback`.
std::vector<double> sampled(const tinygltf::Model &m, int node, const std::string &path, std::size_t key,
                            std::vector<double> fallback) {
    for (const tinygltf::Animation &anim : m.animations)
        for (const tinygltf::AnimationChannel &c : anim.channels) {
            if (c.target_node != node || c.target_path != path) continue;
            const tinygltf::AnimationSampler &s = m.animations[0].samplers.at(std::size_t(c.sampler));
            std::vector<float> times = floatsOf(m, s.input), values = floatsOf(m, s.output);
            std::size_t width = values.size() / times.size();
            EXPECT_LT(key, times.size());
            return std::vector<double>(values.begin() + long(key * width), values.begin() + long((key + 1) * width));
        }
    return fallback;
}

// A node's transformation at a key time: T * R * S.
Mat4 localAt(const tinygltf::Model &m, int nodeIndex, std::size_t key) {
    const tinygltf::Node &node = m.nodes.at(std::size_t(nodeIndex));
    auto orDefault = [](const std::vector<double> &v, std::vector<double> d) { return v.empty() ? d : v; };
    std::vector<double> t = sampled(m, nodeIndex, "translation", key, orDefault(node.translation, {0, 0, 0}));
    std::vector<double> q = sampled(m, nodeIndex, "rotation", key, orDefault(node.rotation, {0, 0, 0, 1}));
    std::vector<double> s = sampled(m, nodeIndex, "scale", key, orDefault(node.scale, {1, 1, 1}));
    double x = q[0], y = q[1], z = q[2], w = q[3];
    double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                      {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                      {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    Mat4 out{};
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) out[std::size_t(c * 4 + row)] = r[row][c] * s[std::size_t(c)];
    for (int row = 0; row < 3; ++row) out[std::size_t(12 + row)] = t[std::size_t(row)];
    out[15] = 1;
    return out;
}

// A node's world matrix at a key time, through its parents.
Mat4 globalAt(const tinygltf::Model &m, int nodeIndex, std::size_t key) {
    Mat4 g = localAt(m, nodeIndex, key);
    for (bool found = true; found;) {
        found = false;
        for (std::size_t p = 0; p < m.nodes.size() && !found; ++p)
            for (int child : m.nodes[p].children)
                if (child == nodeIndex) {
                    g = product(localAt(m, int(p), key), g);
                    nodeIndex = int(p);
                    found = true;
                }
    }
    return g;
}

// The joint indices of a JOINTS_0 accessor, bytes or shorts.
std::vector<int> jointsOf(const tinygltf::Model &m, int accessorIndex) {
    const tinygltf::Accessor &a = m.accessors.at(std::size_t(accessorIndex));
    const tinygltf::BufferView &v = m.bufferViews.at(std::size_t(a.bufferView));
    const unsigned char *data = m.buffers.at(std::size_t(v.buffer)).data.data() + v.byteOffset + a.byteOffset;
    std::vector<int> out;
    for (std::size_t i = 0; i < a.count * 4; ++i)
        out.push_back(a.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE
                          ? int(data[i])
                          : int(reinterpret_cast<const uint16_t *>(data)[i]));
    return out;
}

// World positions of a skinned node's mesh at a key time, evaluated from the
// file alone.
std::vector<double> skinnedAt(const tinygltf::Model &m, int nodeIndex, std::size_t key) {
    const tinygltf::Node &node = m.nodes.at(std::size_t(nodeIndex));
    const tinygltf::Skin &skin = m.skins.at(std::size_t(node.skin));
    const tinygltf::Primitive &prim = m.meshes.at(std::size_t(node.mesh)).primitives.at(0);
    std::vector<float> p = floatsOf(m, prim.attributes.at("POSITION"));
    std::vector<float> weights = floatsOf(m, prim.attributes.at("WEIGHTS_0"));
    std::vector<int> joints = jointsOf(m, prim.attributes.at("JOINTS_0"));
    std::vector<float> inverseBind = floatsOf(m, skin.inverseBindMatrices);
    std::vector<Mat4> jointMatrices;
    for (std::size_t j = 0; j < skin.joints.size(); ++j) {
        Mat4 ibm;
        std::copy(inverseBind.begin() + long(16 * j), inverseBind.begin() + long(16 * j + 16), ibm.begin());
        jointMatrices.push_back(product(globalAt(m, skin.joints[j], key), ibm));
    }
    std::vector<double> out;
    for (std::size_t v = 0; 3 * v + 2 < p.size(); ++v) {
        double world[3] = {0, 0, 0};
        for (std::size_t k = 0; k < 4; ++k) {
            const Mat4 &jm = jointMatrices.at(std::size_t(joints[4 * v + k]));
            for (int row = 0; row < 3; ++row)
                world[row] += weights[4 * v + k] * (jm[std::size_t(row)] * p[3 * v] + jm[std::size_t(4 + row)] * p[3 * v + 1] +
                                                    jm[std::size_t(8 + row)] * p[3 * v + 2] + jm[std::size_t(12 + row)]);
        }
        out.insert(out.end(), world, world + 3);
    }
    return out;
}

tinygltf::Model load(const fs::path &glb) {
    tinygltf::Model m;
    tinygltf::TinyGLTF loader;
    std::string error, warning;
    EXPECT_TRUE(loader.LoadBinaryFromFile(&m, &error, &warning, glb.string())) << error;
    return m;
}

int nodeNamed(const tinygltf::Model &m, const std::string &name) {
    for (std::size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i].name == name) return int(i);
    return -1;
}

// Runs the small tentacle, changed by `change`, with --skin into dir/out.
fs::path runSmallTentacle(const fs::path &dir, RunResult &result, void (*change)(nlohmann::json &) = nullptr) {
    nlohmann::json scene = smallTentacle(dir);
    if (change != nullptr) change(scene);
    std::ofstream(dir / "tentacle.json") << scene.dump(1);
    fs::path out = dir / "out";
    result = runSkinned(dir / "tentacle.json", out);
    return out;
}

// The bundled example's motion, and the same while the whole tentacle also
// moves and turns (the root joint then carries it).
TEST(SkinnedExport, EveryFrameGivesTheHostsPositions) {
    struct Case {
        const char *name;
        void (*change)(nlohmann::json &scene);
    };
    const Case cases[] = {
        {"bent", nullptr},
        {"bent while moving",
         [](nlohmann::json &s) {
             s["animation"].push_back({{"model", "tentacle"}, {"channel", "translation"},
                                       {"keys", {{1, {0, 0, 0}}, {48, {3, -1, 2}}}}});
             s["animation"].push_back({{"model", "tentacle"}, {"channel", "rotation"},
                                       {"keys", {{1, {0, 0, 0}}, {48, {20, 0, -35}}}}});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = freshFolder("frames");
        RunResult result;
        fs::path out = runSmallTentacle(dir, result, c.change);
        ASSERT_EQ(result.code, 0) << result.output;
        EXPECT_NE(result.output.find("(1 skinned mesh)"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("skin: "), std::string::npos) << result.output;

        tinygltf::Model m = load(out / "tentacle_skinned.glb");
        int node = nodeNamed(m, "tentacle");
        ASSERT_GE(node, 0);
        ASSERT_GE(m.nodes[std::size_t(node)].skin, 0);
        EXPECT_TRUE(m.meshes[std::size_t(m.nodes[std::size_t(node)].mesh)].primitives[0].targets.empty());
        // The morph-target file is still written, unchanged in kind.
        tinygltf::Model morph = load(out / "tentacle.glb");
        int morphNode = nodeNamed(morph, "tentacle");
        ASSERT_GE(morphNode, 0);
        EXPECT_LT(morph.nodes[std::size_t(morphNode)].skin, 0);
        EXPECT_EQ(morph.meshes[std::size_t(morph.nodes[std::size_t(morphNode)].mesh)].primitives[0].targets.size(), 47u);

        double moved = 0;
        std::vector<double> first;
        for (std::size_t key = 0; key < 48; ++key) {
            char name[32];
            std::snprintf(name, sizeof name, "tentacle_%04zu.obj", key + 1);
            std::vector<double> expected = objPositions(out / name, "tentacle");
            std::vector<double> got = skinnedAt(m, node, key);
            ASSERT_EQ(got.size(), expected.size());
            ASSERT_EQ(got.size(), 98u * 3);
            double worst = 0;
            for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - expected[i]));
            // Float rounding of coordinates up to about 20.
            EXPECT_LT(worst, 2e-5) << "frame " << key + 1;
            if (first.empty()) first = expected;
            for (std::size_t i = 0; i < got.size(); ++i) moved = std::max(moved, std::fabs(expected[i] - first[i]));
        }
        // The tentacle really bends: the test sees the skin carry it.
        EXPECT_GT(moved, 1.0);
    }
}

// Each run that is not a blend of two rigid motions keeps its morph targets
// and names why, once.
TEST(SkinnedExport, RunsThatDoNotFitKeepTheirMorphTargets) {
    struct Case {
        const char *name;
        void (*change)(nlohmann::json &scene);
        const char *reason;
    };
    const Case cases[] = {
        {"additive", [](nlohmann::json &s) { s["effect"]["values"]["additiveFx"] = true; }, "the effect is additive"},
        {"modelling tool", [](nlohmann::json &s) { s["effect"]["values"]["immediateFx"] = true; },
         "the effect is used as a modelling tool"},
        {"animated base geometry",
         [](nlohmann::json &s) {
             s["animation"].push_back({{"model", "tentacle"}, {"vertex", 0}, {"channel", "position"},
                                       {"keys", {{1, {0, 0, 0}}, {48, {0, -1, 0}}}}});
         },
         "its base geometry is animated"},
        {"changing options", [](nlohmann::json &s) { s["events"] = {{{"frame", 20}, {"set", {{"Power", 50}}}}}; },
         "the effect's options change during the run"},
        {"unclamp and reclamp",
         [](nlohmann::json &s) { s["effect"]["clamp"]["keys"] = {{1, 1}, {10, 0}, {12, 1}}; },
         "the effect is unclamped or clamped again during the run"},
        {"weight above 1", [](nlohmann::json &s) { s["effect"]["values"]["Power"] = 150; },
         "a vertex has a weight outside 0..1"},
    };
    fs::path dir = freshFolder("refused");
    const nlohmann::json tentacle = smallTentacle(dir);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json scene = tentacle;
        c.change(scene);
        std::ofstream(dir / "tentacle.json") << scene.dump(1);
        fs::path out = dir / "out";
        fs::remove_all(out);
        RunResult result = runSkinned(dir / "tentacle.json", out);
        ASSERT_EQ(result.code, 0) << result.output;
        const std::string note = std::string("skin: mesh \"tentacle\" keeps its morph targets: ") + c.reason + "\n";
        std::size_t at = result.output.find(note);
        EXPECT_NE(at, std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("skin: ", at + 1), std::string::npos) << "said once\n" << result.output;
        tinygltf::Model m = load(out / "tentacle_skinned.glb");
        EXPECT_TRUE(m.skins.empty());
        int node = nodeNamed(m, "tentacle");
        ASSERT_GE(node, 0);
        EXPECT_FALSE(m.meshes[std::size_t(m.nodes[std::size_t(node)].mesh)].primitives[0].targets.empty());
    }
}

// The fit itself: weights it cannot see from the records come back as they
// were (within what the positions can tell), and a frame motion that
// stretches is refused.
TEST(SkinFit, RecoversWeightsAndRefusesAStretch) {
    // Eight vertices around a frame at (0, 2, 0); the frame turns about Z and
    // moves; each vertex follows by its own weight.
    io::SkinObservation in;
    geom::Matrix rest = geom::identity();
    rest[3][1] = 2;
    in.restFrames = {rest};
    in.gatheredGlobal = geom::identity();
    const double weights[] = {1.0, 0.75, 0.5, 0.25, 0.0, 1.0, 0.6, 0.3};
    for (int v = 0; v < 8; ++v) {
        geom::Vec3 p{(v & 1) ? 0.5 : -0.5, 2 + ((v & 2) ? 0.5 : -0.5), (v & 4) ? 0.5 : -0.5};
        in.base.push_back(p);
        in.gathered.push_back({v, p, 0});
    }
    in.base.push_back({3, 3, 3});  // not gathered: stays
    std::vector<std::vector<float>> frames;
    auto observe = [&](const geom::Matrix &motion) {
        std::vector<float> positions;
        for (std::size_t v = 0; v < in.base.size(); ++v) {
            geom::Vec3 p = in.base[v], moved = geom::transformPoint(motion, p);
            double w = v < 8 ? weights[v] : 0.0;
            positions.insert(positions.end(), {float(p.x + w * (moved.x - p.x)), float(p.y + w * (moved.y - p.y)),
                                               float(p.z + w * (moved.z - p.z))});
        }
        frames.push_back(positions);
    };
    for (int t = 0; t < 5; ++t) {
        geom::Matrix motion = geom::axisRotation(15.0 * t, {0, 0, 1});
        motion[3][0] = float(0.3 * t);
        observe(motion);
    }
    auto fit = [&](io::LinearBlendSkin &skin) {
        in.global.assign(frames.size(), geom::identity());
        in.deformed.clear();
        for (const auto &f : frames) in.deformed.push_back(&f);
        return io::fitSkin(in, skin);
    };
    io::LinearBlendSkin skin;
    ASSERT_EQ(fit(skin), "");
    for (int v = 0; v < 8; ++v) {
        EXPECT_NEAR(skin.weight[std::size_t(v)], weights[v], 1e-3) << "vertex " << v;
        EXPECT_EQ(skin.joint[std::size_t(v)], weights[v] > 0 ? 1u : 0u) << "vertex " << v;
    }
    EXPECT_EQ(skin.joint[8], 0u);

    // A sixth frame that stretches along X: no rigid motion gives it.
    geom::Matrix stretch = geom::identity();
    stretch[0][0] = 1.5;
    observe(stretch);
    std::string reason = fit(skin);
    EXPECT_EQ(reason.rfind("the motion is not rigid", 0), 0u) << reason;
}

// A frame of the volume with hundreds of vertices: a rigid motion still
// fits, and on a motion that stretches the joint refinement gives up as soon
// as its error stops falling, instead of taking every step it may (each one
// solves a system of the frame's vertex count: seconds for such a frame).
TEST(SkinFit, RefinementEndsWhenItSettles) {
    constexpr int kVertices = 300;
    for (const bool stretches : {false, true}) {
        SCOPED_TRACE(stretches ? "stretching" : "rigid");
        io::SkinObservation in;
        in.restFrames = {geom::identity()};
        in.gatheredGlobal = geom::identity();
        std::vector<double> weights;
        for (int v = 0; v < kVertices; ++v) {
            const geom::Vec3 p{std::sin(1.3 * v), std::cos(0.7 * v), std::sin(2.1 * v + 0.5)};
            in.base.push_back(p);
            in.gathered.push_back({v, p, 0});
            weights.push_back(0.5 + 0.5 * std::sin(0.37 * v) * std::sin(0.37 * v));
        }
        std::vector<std::vector<float>> frames;
        for (int t = 0; t < 3; ++t) {
            geom::Matrix motion = geom::axisRotation(15.0 * t, {0, 0, 1});
            motion[3][0] = float(0.3 * t);
            if (stretches) motion[0][0] *= float(1 + 0.1 * t);
            std::vector<float> positions;
            for (int v = 0; v < kVertices; ++v) {
                const geom::Vec3 p = in.base[std::size_t(v)], moved = geom::transformPoint(motion, p);
                const double w = weights[std::size_t(v)];
                positions.insert(positions.end(), {float(p.x + w * (moved.x - p.x)), float(p.y + w * (moved.y - p.y)),
                                                   float(p.z + w * (moved.z - p.z))});
            }
            frames.push_back(std::move(positions));
        }
        in.global.assign(frames.size(), geom::identity());
        for (const auto &f : frames) in.deformed.push_back(&f);
        io::LinearBlendSkin skin;
        std::size_t steps = 0;
        const std::string reason = io::fitSkin(in, skin, &steps);
        if (stretches) EXPECT_EQ(reason.rfind("the motion is not rigid", 0), 0u) << reason;
        else EXPECT_EQ(reason, "");
        EXPECT_LE(steps, 20u);
    }
}

// One joint per frame of the volume that carries vertices, plus the root:
// glTF's joint indexes stop at 65,535, and a skin that needs more is refused
// rather than written with indexes that wrap around to other joints.
TEST(SkinFit, RefusesMoreJointsThanGltfCanIndex) {
    for (const int carryingFrames : {65535, 65536}) {
        SCOPED_TRACE(carryingFrames);
        io::SkinObservation in;
        in.gatheredGlobal = geom::identity();
        in.restFrames.assign(std::size_t(carryingFrames), geom::identity());
        std::vector<float> still;
        for (int v = 0; v < carryingFrames; ++v) {
            const geom::Vec3 p{double(v % 256), double(v / 256), 0};
            in.base.push_back(p);
            in.gathered.push_back({v, p, v});
            still.insert(still.end(), {float(p.x), float(p.y), float(p.z)});
        }
        in.global = {geom::identity()};
        in.deformed = {&still};
        io::LinearBlendSkin skin;
        const std::string reason = io::fitSkin(in, skin);
        if (carryingFrames == 65535) {
            EXPECT_EQ(reason, "");
            EXPECT_EQ(skin.joints.size(), 65536u);
        } else {
            EXPECT_EQ(reason, "it needs 65537 joints, more than a glTF file can index (65536)");
        }
    }
}

// The Khronos validator, where its npm package is installed (see
// docs/cli.md), finds nothing to report in a skinned file.
TEST(SkinnedExport, TheValidatorReportsNothing) {
    using testsupport::shellQuoted;
    const char *nodePath = std::getenv("NODE_PATH");
    std::string env = "NODE_PATH=" + shellQuoted(nodePath != nullptr ? nodePath : "/tmp/gltf-validator/node_modules") + " ";
    if (testsupport::runShell(env + "node -e \"require('gltf-validator')\"").code != 0)
        GTEST_SKIP() << "the npm package gltf-validator is not installed (npm install --no-save --prefix "
                        "/tmp/gltf-validator gltf-validator, or set NODE_PATH)";
    fs::path dir = freshFolder("validator");
    RunResult result;
    fs::path out = runSmallTentacle(dir, result);
    ASSERT_EQ(result.code, 0) << result.output;
    testsupport::ProgramOutcome check = testsupport::runShell(
        env + "node " + shellQuoted(CLI_TEST_VALIDATE_SCRIPT) + " " + shellQuoted((out / "tentacle_skinned.glb").string()));
    EXPECT_EQ(check.code, 0) << check.output;
}

// Blender (its glTF importer), where it is installed, plays the skinned file
// with the host's positions at every frame.
TEST(SkinnedExport, BlenderPlaysTheHostsPositions) {
    using testsupport::shellQuoted;
    if (testsupport::runShell("command -v blender").code != 0)
        GTEST_SKIP() << "Blender is not installed: the skinned file was not checked in Blender";
    fs::path dir = freshFolder("blender");
    RunResult result;
    fs::path out = runSmallTentacle(dir, result);
    ASSERT_EQ(result.code, 0) << result.output;
    fs::path positions = dir / "blender.json";
    testsupport::ProgramOutcome blender = testsupport::runShell(
        "blender --background --factory-startup --python-exit-code 1 --python " + shellQuoted(CLI_TEST_BLENDER_SCRIPT) + " -- " +
        shellQuoted((out / "tentacle_skinned.glb").string()) + " tentacle 24 48 " + shellQuoted(positions.string()));
    ASSERT_EQ(blender.code, 0) << blender.output;
    std::ifstream in(positions);
    nlohmann::json frames = nlohmann::json::parse(in);
    ASSERT_EQ(frames.size(), 48u);
    for (std::size_t key = 0; key < 48; ++key) {
        char name[32];
        std::snprintf(name, sizeof name, "tentacle_%04zu.obj", key + 1);
        std::vector<double> expected = objPositions(out / name, "tentacle");
        std::vector<double> got = frames[key].get<std::vector<double>>();
        ASSERT_EQ(got.size(), expected.size()) << "frame " << key + 1;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-4) << "frame " << key + 1;
    }
}

}  // namespace
}  // namespace saahost
