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
#include "inProcessRun.h"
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

fs::path freshFolder(const std::string &name) { return clitest::freshFolder("skin", name); }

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

RunResult runSkinned(const fs::path &scene, const fs::path &out, bool weights = false) {
    cli::RunOptions options;
    options.scenePath = scene.string();
    options.outDir = out.string();
    options.obj = true;
    options.skin = true;
    options.weights = weights;
    const clitest::InProcessRun run = clitest::runInProcess(options);
    RunResult r;
    r.code = run.code;
    r.output = run.output();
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
fs::path runSmallTentacle(const fs::path &dir, RunResult &result, void (*change)(nlohmann::json &) = nullptr,
                          bool weights = false) {
    nlohmann::json scene = smallTentacle(dir);
    if (change != nullptr) change(scene);
    std::ofstream(dir / "tentacle.json") << scene.dump(1);
    fs::path out = dir / "out";
    fs::remove_all(out);
    result = runSkinned(dir / "tentacle.json", out, weights);
    return out;
}

// A torus (16 x 6 vertices) around the Y axis and a closed curve through
// its tube, which bends as one of its vertices rises; replaces the scene.
void torusAroundAClosedCurve(nlohmann::json &scene) {
    constexpr double kPi = 3.14159265358979323846;
    nlohmann::json vertices = nlohmann::json::array(), polygons = nlohmann::json::array(), curve = nlohmann::json::array();
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 6; ++j) {
            const double u = 2 * kPi * i / 16, v = 2 * kPi * j / 6, r = 4 + 0.5 * std::cos(v);
            vertices.push_back({r * std::cos(u), 0.5 * std::sin(v), r * std::sin(u)});
            polygons.push_back({i * 6 + j, i * 6 + (j + 1) % 6, ((i + 1) % 16) * 6 + (j + 1) % 6, ((i + 1) % 16) * 6 + j});
        }
    for (int i = 0; i < 8; ++i) curve.push_back({4 * std::cos(2 * kPi * i / 8), 0.0, 4 * std::sin(2 * kPi * i / 8)});
    scene["models"] = {{{"name", "tentacle"}, {"type", "mesh"}, {"vertices", vertices}, {"polygons", polygons}},
                       {{"name", "spine"}, {"type", "nurbs-curve"}, {"closed", true}, {"vertices", curve}}};
    scene["animation"] = {{{"model", "spine"}, {"vertex", 0}, {"channel", "position"},
                           {"keys", {{1, {4, 0, 0}}, {48, {4, 2.5, 0.5}}}}}};
    scene["effect"]["values"] = {{"selVolumeSize", 2.0}, {"StDamp", 30}};
}

// The world positions of `mesh` from the skinned file at every frame agree
// with the run's OBJ files within float rounding at the mesh's coordinates.
void expectSkinGivesTheObjFiles(const fs::path &out, const std::string &mesh, bool coloured = false) {
    tinygltf::Model m = load(out / "tentacle_skinned.glb");
    int node = nodeNamed(m, mesh);
    ASSERT_GE(node, 0);
    ASSERT_GE(m.nodes[std::size_t(node)].skin, 0);
    const tinygltf::Primitive &prim = m.meshes[std::size_t(m.nodes[std::size_t(node)].mesh)].primitives[0];
    EXPECT_TRUE(prim.targets.empty());
    EXPECT_EQ(prim.attributes.count("COLOR_0"), coloured ? 1u : 0u);
    double moved = 0;
    std::vector<double> first;
    for (std::size_t key = 0; key < 48; ++key) {
        char name[32];
        std::snprintf(name, sizeof name, "tentacle_%04zu.obj", key + 1);
        std::vector<double> expected = objPositions(out / name, mesh);
        std::vector<double> got = skinnedAt(m, node, key);
        ASSERT_EQ(got.size(), expected.size());
        ASSERT_FALSE(got.empty());
        double worst = 0, largest = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            worst = std::max(worst, std::fabs(got[i] - expected[i]));
            largest = std::max(largest, std::fabs(expected[i]));
        }
        // Float rounding of the coordinates: about 2e-5 up to 20, 0.01 at 5e4.
        EXPECT_LT(worst, 2e-5 + 2e-7 * largest) << "frame " << key + 1;
        if (first.empty()) first = expected;
        for (std::size_t i = 0; i < got.size(); ++i) moved = std::max(moved, std::fabs(expected[i] - first[i]));
    }
    // The mesh really moves: the test sees the skin carry it (Power and the
    // falloff leave some meshes little motion).
    EXPECT_GT(moved, 0.02);
}

// Runs the skin writes: the bundled example's motion and variations of it,
// each an exact blend of two rigid motions with the weights the effect
// gives. Each gives the host's positions at every frame from the file.
TEST(SkinnedExport, EveryFrameGivesTheHostsPositions) {
    struct Case {
        const char *name;
        void (*change)(nlohmann::json &scene);
        bool weights = false;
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
        // Every weight different, from 0 up to about 0.6.
        {"start damping 0", [](nlohmann::json &s) { s["effect"]["values"]["StDamp"] = 0; }},
        {"curve 3 with invertX, start damping 20",
         [](nlohmann::json &s) {
             s["effect"]["values"].update({{"dampingSpl3", true}, {"dampingInvertX", true}, {"StDamp", 20}});
         }},
        {"curve 4 with invertY, start damping 40",
         [](nlohmann::json &s) {
             s["effect"]["values"].update({{"dampingSpl4", true}, {"dampingInvertY", true}, {"StDamp", 40}});
         }},
        // The base of the tube lies outside a volume this thin.
        {"partly outside the volume", [](nlohmann::json &s) { s["effect"]["values"]["selVolumeSize"] = 1.2; }},
        {"a closed curve around a torus", torusAroundAClosedCurve},
        {"a moving parent with an offset",
         [](nlohmann::json &s) {
             s["models"].push_back({{"name", "holder"}, {"type", "null"}, {"translation", {0.5, -0.25, 0.3}}});
             s["models"][0]["parent"] = "holder";
             s["models"][0]["translation"] = {0.2, 0.1, -0.1};
             s["animation"].push_back({{"model", "holder"}, {"channel", "rotation"},
                                       {"keys", {{1, {0, 0, 0}}, {48, {0, 40, 10}}}}});
         }},
        // Every weight 1: the mesh follows rigidly, its uneven scaling kept.
        {"scaled unevenly",
         [](nlohmann::json &s) {
             s["models"][0]["scaling"] = {1, 1.5, 1};
             s["effect"]["values"]["StDamp"] = 100;
         }},
        // The mesh's transformation shears by about 4e-5, under a parent
        // scaled unevenly; the curve turns with it.
        {"a nearly even parent scaling under a turn",
         [](nlohmann::json &s) {
             s["models"].push_back({{"name", "holder"}, {"type", "null"}, {"scaling", {1, 1.00008, 1}}});
             s["models"].push_back({{"name", "turn"}, {"type", "null"}, {"parent", "holder"}, {"rotation", {0, 0, 45}}});
             s["models"][0]["parent"] = "turn";
             s["models"][1]["parent"] = "turn";
         }},
        {"far from the origin",
         [](nlohmann::json &s) {
             s["models"].push_back({{"name", "far"}, {"type", "null"}, {"translation", {5e4, 0, 0}}});
             s["models"][0]["parent"] = "far";
             s["models"][1]["parent"] = "far";
         }},
        {"coloured by weight", nullptr, true},
    };
    fs::path dir = freshFolder("frames");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult result;
        fs::path out = runSmallTentacle(dir, result, c.change, c.weights);
        ASSERT_EQ(result.code, 0) << result.output;
        EXPECT_NE(result.output.find("(1 skinned mesh)"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("skin: "), std::string::npos) << result.output;
        expectSkinGivesTheObjFiles(out, "tentacle", c.weights);
        // The morph-target file is still written, unchanged in kind.
        tinygltf::Model morph = load(out / "tentacle.glb");
        int morphNode = nodeNamed(morph, "tentacle");
        ASSERT_GE(morphNode, 0);
        EXPECT_LT(morph.nodes[std::size_t(morphNode)].skin, 0);
        EXPECT_EQ(morph.meshes[std::size_t(morph.nodes[std::size_t(morphNode)].mesh)].primitives[0].targets.size(), 47u);
    }
}

// A skinned file given back as a mesh: the reader takes the mesh as stored,
// which is its bind pose, the undeformed mesh where the model stood at the
// first frame (here moved by its parent and its own offset).
TEST(SkinnedExport, ReadBackTheMeshIsWhereTheModelStoodAtTheFirstFrame) {
    fs::path dir = freshFolder("readback");
    RunResult result;
    fs::path out = runSmallTentacle(dir, result, [](nlohmann::json &s) {
        s["models"].push_back({{"name", "holder"}, {"type", "null"}, {"translation", {0.5, -0.25, 0.3}},
                               {"rotation", {0, 30, 0}}});
        s["models"][0]["parent"] = "holder";
        s["models"][0]["translation"] = {0.2, 0.1, -0.1};
    });
    ASSERT_EQ(result.code, 0) << result.output;
    ASSERT_NE(result.output.find("(1 skinned mesh)"), std::string::npos) << result.output;
    const nlohmann::json back = {
        {"format", "plovenstrand-scene"}, {"version", 1}, {"frames", {1, 1}},
        {"models", {{{"name", "tentacle"}, {"type", "mesh"}, {"gltf", (out / "tentacle_skinned.glb").string()},
                     {"mesh", "tentacle"}}}}};
    std::ofstream(dir / "back.json") << back.dump(1);
    cli::RunOptions options;
    options.scenePath = (dir / "back.json").string();
    options.outDir = (dir / "back").string();
    options.obj = true;
    options.progress = false;
    std::ostringstream output, err;
    ASSERT_EQ(cli::runScene(options, output, err), 0) << output.str() << err.str();
    const std::vector<double> expected = objPositions(out / "tentacle_0001.obj", "tentacle");
    const std::vector<double> got = objPositions(dir / "back" / "back_0001.obj", "tentacle");
    ASSERT_EQ(got.size(), expected.size());
    ASSERT_FALSE(got.empty());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-5) << "coordinate " << i;
}

// The skin, the report and the weights take from one reading of the
// effect's records: a run with all three makes one scene save (the effect
// traces each one it begins).
TEST(SkinnedExport, TheSkinTheReportAndTheWeightsShareOneSave) {
    using testsupport::shellQuoted;
    fs::path dir = freshFolder("onesave");
    RunResult unused;
    runSmallTentacle(dir, unused);
    const testsupport::ProgramOutcome run = testsupport::runShell(
        shellQuoted(CLI_TEST_PROGRAM) + " run " + shellQuoted((dir / "tentacle.json").string()) + " --out " +
        shellQuoted((dir / "once").string()) + " --skin --weights --report " + shellQuoted((dir / "r.csv").string()) +
        " --trace A --no-progress --plugin " + shellQuoted(CLI_TEST_PLUGIN) + " --description " +
        shellQuoted(CLI_TEST_DESCRIPTION) + " 2>&1");
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("(1 skinned mesh)"), std::string::npos) << run.output;
    std::size_t saves = 0;
    for (std::size_t at = run.output.find("Begin save scene"); at != std::string::npos;
         at = run.output.find("Begin save scene", at + 1))
        ++saves;
    EXPECT_EQ(saves, 1u) << run.output;
}

// A run whose gathering leaves vertices out: some of the tube is outside the
// thin volume, so the case above covers vertices the root alone moves.
TEST(SkinnedExport, AThinVolumeLeavesPartOfTheTubeOut) {
    fs::path dir = freshFolder("thin");
    RunResult result;
    runSmallTentacle(dir, result, [](nlohmann::json &s) { s["effect"]["values"]["selVolumeSize"] = 1.2; });
    ASSERT_EQ(result.code, 0) << result.output;
    const std::size_t at = result.output.find("per model: tentacle ");
    ASSERT_NE(at, std::string::npos) << result.output;
    const int gathered = std::stoi(result.output.substr(at + 20));
    EXPECT_GT(gathered, 0);
    EXPECT_LT(gathered, 98);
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

// A frame of the volume that turns and moves its vertices, each with its own
// weight, and a vertex no frame carries: the skin gives them back with the
// weights as given; a frame whose motion stretches is refused.
TEST(SkinBuild, GivesTheBlendAndRefusesAStretch) {
    io::SkinObservation in;
    geom::Matrix rest = geom::identity();
    rest[3][1] = 2;
    in.restFrames = {rest};
    in.gatheredGlobal = geom::identity();
    const float weights[] = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f, 1.0f, 0.6f, 0.3f};
    for (int v = 0; v < 8; ++v) {
        in.base.push_back({(v & 1) ? 0.5 : -0.5, 2 + ((v & 2) ? 0.5 : -0.5), (v & 4) ? 0.5 : -0.5});
        in.gathered.push_back({v, 0, weights[v]});
    }
    in.base.push_back({3, 3, 3});  // not gathered: stays
    // Carried by no frame of the volume: the curve as a whole moves it, here
    // along Y.
    in.base.push_back({-2, 1, 0});
    in.gathered.push_back({9, -1, 0.5f});
    std::vector<std::vector<float>> frames;
    auto observe = [&](const geom::Matrix &motion) {
        std::vector<float> positions;
        for (std::size_t v = 0; v < in.base.size(); ++v) {
            geom::Vec3 p = in.base[v], moved = geom::transformPoint(motion, p);
            if (v == 9) moved = {p.x, p.y + 0.2 * double(frames.size()), p.z};
            double w = v < 8 ? weights[v] : v == 9 ? 0.5 : 0.0;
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
    auto build = [&](io::LinearBlendSkin &skin) {
        in.global.assign(frames.size(), geom::identity());
        in.deformed.clear();
        for (const auto &f : frames) in.deformed.push_back(&f);
        return io::buildSkin(in, skin);
    };
    io::LinearBlendSkin skin;
    ASSERT_EQ(build(skin), std::nullopt);
    ASSERT_EQ(skin.joints.size(), 3u);
    EXPECT_EQ(skin.joints[1].volumeFrame, 0);
    EXPECT_EQ(skin.joints[2].volumeFrame, io::kCurveJoint);
    EXPECT_EQ(skin.joint[9], 2u);
    for (int v = 0; v < 8; ++v) {
        EXPECT_EQ(skin.weight[std::size_t(v)], weights[v]) << "vertex " << v;
        EXPECT_EQ(skin.joint[std::size_t(v)], weights[v] > 0 ? 1u : 0u) << "vertex " << v;
    }
    EXPECT_EQ(skin.joint[8], 0u);

    // A sixth frame that stretches along X: no rigid motion gives it.
    geom::Matrix stretch = geom::identity();
    stretch[0][0] = 1.5;
    observe(stretch);
    const std::string reason = build(skin).value_or("");
    EXPECT_EQ(reason.rfind("the motion is not rigid (vertex ", 0), 0u) << reason;
}

// The check measures against the mesh's own size and the float steps at its
// coordinates, not against its distance from the origin: a skin a third of
// a small mesh's size off is refused far from the origin too. And a skin
// that gives no number anywhere is refused, wherever it is.
TEST(SkinBuild, TheCheckHoldsFarFromTheOriginAndFailsOnNaN) {
    struct Case {
        double x;      // where the mesh is
        double error;  // how far the skin puts it off
        bool accepted;
    };
    const double nan = std::nan("");
    const Case cases[] = {{0, 0, true},      {5e4, 0, true},       {5e5, 0, true},    {0, 0.001, false},
                          {5e4, 0.038, false}, {5e5, 0.36, false}, {5e5, nan, false}, {0, nan, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "at " << c.x << ", off by " << c.error);
        // A cube of side 2 placed at x by its model's transformation, not deformed.
        io::SkinObservation in;
        in.gatheredGlobal = geom::identity();
        std::vector<float> positions;
        for (int v = 0; v < 8; ++v) {
            in.base.push_back({(v & 1) ? 1.0 : -1.0, (v & 2) ? 1.0 : -1.0, (v & 4) ? 1.0 : -1.0});
            positions.insert(positions.end(), {float(in.base.back().x), float(in.base.back().y), float(in.base.back().z)});
        }
        geom::Matrix placed = geom::identity();
        placed[3][0] = float(c.x);
        in.global = {placed};
        in.deformed = {&positions};
        io::LinearBlendSkin skin;
        ASSERT_EQ(io::buildSkin(in, skin), std::nullopt);
        skin.joints[0].poses[0].translation[1] += float(c.error);
        const std::optional<std::string> reason = io::checkSkin(in, skin);
        if (c.accepted) EXPECT_EQ(reason, std::nullopt);
        else EXPECT_EQ(reason.value_or("").rfind("the motion is not rigid (vertex 0 is off by ", 0), 0u) << *reason;
    }
}

// One joint per frame of the volume that carries vertices, plus the root:
// glTF's joint indexes stop at 65,535, and a skin that needs more is refused
// rather than written with indexes that wrap around to other joints.
TEST(SkinBuild, RefusesMoreJointsThanGltfCanIndex) {
    for (const int carryingFrames : {65535, 65536}) {
        SCOPED_TRACE(carryingFrames);
        io::SkinObservation in;
        in.gatheredGlobal = geom::identity();
        in.restFrames.assign(std::size_t(carryingFrames), geom::identity());
        std::vector<float> still;
        for (int v = 0; v < carryingFrames; ++v) {
            const geom::Vec3 p{double(v % 256), double(v / 256), 0};
            in.base.push_back(p);
            in.gathered.push_back({v, v, 0.5f});
            still.insert(still.end(), {float(p.x), float(p.y), float(p.z)});
        }
        in.global = {geom::identity()};
        in.deformed = {&still};
        io::LinearBlendSkin skin;
        const std::optional<std::string> reason = io::buildSkin(in, skin);
        if (carryingFrames == 65535) {
            EXPECT_EQ(reason, std::nullopt);
            EXPECT_EQ(skin.joints.size(), 65536u);
        } else {
            EXPECT_EQ(reason, "it needs 65537 joints, more than a glTF file can index (65536)");
        }
    }
}

// The Khronos validator, where its npm package is installed (package.json,
// by scripts/install-deps.sh), finds nothing to report in a skinned file.
TEST(SkinnedExport, TheValidatorReportsNothing) {
    using testsupport::shellQuoted;
    const char *nodePath = std::getenv("NODE_PATH");
    std::string env = "NODE_PATH=" + shellQuoted(nodePath != nullptr ? nodePath : CLI_TEST_NODE_MODULES) + " ";
    if (testsupport::runShell(env + "node -e \"require('gltf-validator')\"").code != 0)
        GTEST_SKIP() << "the npm package gltf-validator is not installed (scripts/install-deps.sh installs it, "
                        "or set NODE_PATH)";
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
