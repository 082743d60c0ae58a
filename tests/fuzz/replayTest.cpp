// Replays each fuzz target's seeds (fuzz/corpus/TARGET) and fixed findings
// (fuzz/regressions/TARGET) through the target's own code: one test per
// input. A finding that comes back aborts with the target's message, or is
// reported by the sanitizers of the asan preset. Findings whose fix has not
// landed yet wait in fuzz/regressions/open/ and are not replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
int replay_fuzz_clamp_state(const uint8_t *data, size_t size);
int replay_fuzz_volume_records(const uint8_t *data, size_t size);
int replay_fuzz_vertices_records(const uint8_t *data, size_t size);
int replay_fuzz_objects_records(const uint8_t *data, size_t size);
int replay_fuzz_settings_file(const uint8_t *data, size_t size);
int replay_fuzz_scene_file(const uint8_t *data, size_t size);
int replay_fuzz_obj_mesh(const uint8_t *data, size_t size);
int replay_fuzz_gltf_mesh(const uint8_t *data, size_t size);
int replay_fuzz_run(const uint8_t *data, size_t size);
}

namespace {

namespace fs = std::filesystem;
using Target = int (*)(const uint8_t *, size_t);

struct Replay {
    std::string target;
    Target run;
    fs::path input;
};

std::vector<Replay> allInputs() {
    const std::pair<const char *, Target> targets[] = {
        {"fuzz_clamp_state", replay_fuzz_clamp_state},
        {"fuzz_volume_records", replay_fuzz_volume_records},
        {"fuzz_vertices_records", replay_fuzz_vertices_records},
        {"fuzz_objects_records", replay_fuzz_objects_records},
        {"fuzz_settings_file", replay_fuzz_settings_file},
        {"fuzz_scene_file", replay_fuzz_scene_file},
        {"fuzz_obj_mesh", replay_fuzz_obj_mesh},
        {"fuzz_gltf_mesh", replay_fuzz_gltf_mesh},
        {"fuzz_run", replay_fuzz_run},
    };
    std::vector<Replay> inputs;
    for (const auto &[target, run] : targets) {
        for (const char *kind : {"corpus", "regressions"}) {
            const fs::path folder = fs::path(FUZZ_DIR) / kind / target;
            if (!fs::is_directory(folder)) continue;
            std::vector<fs::path> files;
            for (const auto &entry : fs::directory_iterator(folder))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const fs::path &file : files) inputs.push_back({target, run, file});
        }
    }
    return inputs;
}

// Names the input in test listings, in place of the structure's bytes.
void PrintTo(const Replay &replay, std::ostream *out) { *out << replay.input.string(); }

class FuzzReplay : public ::testing::TestWithParam<Replay> {};

TEST_P(FuzzReplay, RunsCleanly) {
    std::ifstream in(GetParam().input, std::ios::binary);
    ASSERT_TRUE(in) << GetParam().input;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(GetParam().run(bytes.data(), bytes.size()), 0) << GetParam().input;
}

std::string testName(const ::testing::TestParamInfo<Replay> &info) {
    std::string name = info.param.target + "_" + info.param.input.parent_path().parent_path().filename().string() +
                       "_" + info.param.input.filename().string();
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzReplay, ::testing::ValuesIn(allInputs()), testName);

}  // namespace
