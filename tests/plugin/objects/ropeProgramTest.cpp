// The bundled rope example run by the command-line host: the cubes move in
// the exported glTF file, and the hidden constraint nulls are not in it.
#include "gltfAccessors.h"
#include "programRun.h"

#include <tiny_gltf.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testsupport::shellQuoted;

// Runs the program; its exit code, and stdout and stderr together.
testsupport::ProgramOutcome runProgram(const std::string &arguments) {
    return testsupport::runShell("SI_NO_ENVELOP_OPTIM=1 " + shellQuoted(PLOVENSTRAND_PROGRAM) + " " + arguments);
}

using testsupport::floatsOf;

// A node's animated translation at the key of a time, or its rest
// translation when the node has no translation channel.
std::vector<float> translationAt(const tinygltf::Model &m, int node, float time) {
    for (const tinygltf::Animation &animation : m.animations)
        for (const tinygltf::AnimationChannel &channel : animation.channels) {
            if (channel.target_node != node || channel.target_path != "translation") continue;
            const tinygltf::AnimationSampler &sampler = animation.samplers.at(std::size_t(channel.sampler));
            const std::vector<float> times = floatsOf(m, sampler.input), values = floatsOf(m, sampler.output);
            for (std::size_t k = 0; k < times.size(); ++k)
                if (std::fabs(times[k] - time) < 1e-4f) return {values[3 * k], values[3 * k + 1], values[3 * k + 2]};
            ADD_FAILURE() << "no key at " << time;
            return {};
        }
    const std::vector<double> &t = m.nodes.at(std::size_t(node)).translation;
    return t.empty() ? std::vector<float>{0, 0, 0} : std::vector<float>(t.begin(), t.end());
}

TEST(RopeExample, TheCubesMoveAndTheirNullsStayOutOfTheExport) {
    const fs::path out = fs::temp_directory_path() / "plovenstrand_rope";
    fs::remove_all(out);
    const testsupport::ProgramOutcome run = runProgram(
        "run " + shellQuoted(std::string(PLOVENSTRAND_EXAMPLES) + "/rope.json") + " --no-progress --out " +
        shellQuoted(out.string()));
    const std::string &output = run.output;
    ASSERT_EQ(run.code, 0) << output;
    EXPECT_NE(output.find("info: 5 model(s) clamped."), std::string::npos) << output;
    EXPECT_EQ(output.find("error:"), std::string::npos) << output;

    tinygltf::Model m;
    tinygltf::TinyGLTF loader;
    std::string error, warning;
    ASSERT_TRUE(loader.LoadBinaryFromFile(&m, &error, &warning, (out / "rope.glb").string())) << error;
    for (const tinygltf::Node &node : m.nodes) EXPECT_NE(node.name.rfind("C_", 0), 0u) << node.name;

    // At frame 1 (time 0) the cubes sit on the straight curve; at frame 48
    // the curve is straight again one unit higher, and so are they. In
    // between, at frame 13, the swinging curve has lifted every cube but
    // the first one's by more than half a unit.
    for (int k = 0; k < 5; ++k) {
        const std::string name = "bead" + std::to_string(k);
        int node = -1;
        for (std::size_t i = 0; i < m.nodes.size(); ++i)
            if (m.nodes[i].name == name) node = int(i);
        ASSERT_GE(node, 0) << name;
        const std::vector<float> first = translationAt(m, node, 0.0f);
        const std::vector<float> swing = translationAt(m, node, 12.0f / 24.0f);
        const std::vector<float> last = translationAt(m, node, 47.0f / 24.0f);
        ASSERT_EQ(first.size(), 3u);
        ASSERT_EQ(last.size(), 3u);
        EXPECT_NEAR(first[0], 2.0f * k, 1e-4f) << name;
        EXPECT_NEAR(first[1], 0.0f, 1e-4f) << name;
        EXPECT_NEAR(last[0], 2.0f * k, 1e-3f) << name;
        EXPECT_NEAR(last[1], 1.0f, 1e-3f) << name;
        EXPECT_NEAR(last[2], 0.0f, 1e-3f) << name;
        if (k > 0) {
            ASSERT_EQ(swing.size(), 3u);
            EXPECT_GT(swing[1], 0.5f) << name;
        }
    }
}

}  // namespace
