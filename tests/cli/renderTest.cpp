// `plovenstrand run --render`: the built program draws a small scene and the
// pictures are read back.
#include "frameRender.h"
#include "inProcessRun.h"
#include "pngPicture.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

using testsupport::Picture;
using testsupport::ProgramOutcome;

ProgramOutcome runProgram(const std::string &arguments, const fs::path &workDir) {
    return testsupport::runShell("cd " + testsupport::shellQuoted(workDir.string()) + " && " +
                                 testsupport::shellQuoted(CLI_TEST_PROGRAM) + " " + arguments);
}

Picture readPng(const fs::path &path) {
    std::string error;
    Picture p = testsupport::readPng(path, &error);
    if (!error.empty()) ADD_FAILURE() << path << ": " << error;
    return p;
}

// The block's colour under any lighting: clearly warm, unlike the background
// or any other palette entry.
bool isBlock(const uint8_t *c) { return c[0] > 60 && c[0] > 1.4 * c[1] && c[0] > 1.8 * c[2]; }

bool isBackground(const uint8_t *c) { return std::memcmp(c, saahost::cli::kRenderBackground, 3) == 0; }

// A unit block that jumps from x = -2 to x = 2 and back, and a hidden block
// at the origin, between the two places, that must not be drawn.
constexpr const char *kScene = R"({
  "format": "plovenstrand-scene", "version": 1, "frames": [1, 3],
  "models": [
    {"name": "block", "type": "mesh",
     "vertices": [[-0.5,-0.5,-0.5],[0.5,-0.5,-0.5],[0.5,0.5,-0.5],[-0.5,0.5,-0.5],
                  [-0.5,-0.5,0.5],[0.5,-0.5,0.5],[0.5,0.5,0.5],[-0.5,0.5,0.5]],
     "polygons": [[0,3,2,1],[4,5,6,7],[0,1,5,4],[2,3,7,6],[1,2,6,5],[0,4,7,3]]},
    {"name": "hidden", "type": "mesh", "visible": false,
     "vertices": [[-1,-1,0],[1,-1,0],[1,1,0],[-1,1,0]], "polygons": [[0,1,2,3]]}
  ],
  "animation": [{"model": "block", "channel": "translation.x", "keys": [[1, -2], [2, 2], [3, -2]]}]
})";

// A fresh folder holding the scene.
fs::path freshFolder(const std::string &name) {
    const fs::path work = saahost::clitest::freshFolder("render", name);
    std::ofstream(work / "blocks.json") << kScene;
    return work;
}

TEST(Render, MovingBlockIsDrawnWhereItIs) {
    const fs::path work = freshFolder("moving");
    const ProgramOutcome r = runProgram("run blocks.json --out out --render --render-size 160x120", work);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("wrote 3 pictures of 160 x 120: out/blocks_0001.png to blocks_0003.png"), std::string::npos)
        << r.output;

    const Picture first = readPng(work / "out" / "blocks_0001.png"), second = readPng(work / "out" / "blocks_0002.png");
    double middle[2];
    int index = 0;
    for (const Picture *p : {&first, &second}) {
        ASSERT_EQ(p->width, 160);
        ASSERT_EQ(p->height, 120);
        for (auto [x, y] : {std::pair{0, 0}, {159, 0}, {0, 119}, {159, 119}})
            EXPECT_TRUE(isBackground(p->at(x, y))) << "corner " << x << ", " << y;
        // The hidden block would cover the middle.
        EXPECT_TRUE(isBackground(p->at(80, 60)));
        long sumX = 0, count = 0;
        for (int y = 0; y < p->height; ++y)
            for (int x = 0; x < p->width; ++x)
                if (isBlock(p->at(x, y))) sumX += x, ++count;
        ASSERT_GT(count, 50) << "picture " << index + 1 << " shows no block";
        middle[index++] = double(sumX) / count;
    }
    EXPECT_NE(first.rgb, second.rgb);
    // The camera stays put while the block moves from the left half to the right.
    EXPECT_LT(middle[0], 70);
    EXPECT_GT(middle[1], 90);
    // Nothing of a frame stays for the next: back in its place, the block
    // looks as it did.
    EXPECT_EQ(readPng(work / "out" / "blocks_0003.png").rgb, first.rgb);
}

TEST(Render, PictureThatCannotBeWrittenEndsWithExitCode7) {
    const fs::path work = freshFolder("unwritable");
    fs::create_directories(work / "out" / "blocks_0002.png");  // a folder where the file should go
    const ProgramOutcome r = runProgram("run blocks.json --out out --render --render-size 32x32 --frames 1:2", work);
    EXPECT_EQ(r.code, 7) << r.output;
    EXPECT_NE(r.output.find("error: cannot write out/blocks_0002.png"), std::string::npos) << r.output;
}

TEST(Render, BadOptionsAreUsageErrors) {
    const fs::path work = freshFolder("options");
    const struct {
        const char *arguments;
        const char *message;
    } cases[] = {
        {"--out out --render --render-size 640", "--render-size: expected WIDTHxHEIGHT"},
        {"--out out --render --render-size axb", "--render-size: expected WIDTHxHEIGHT"},
        {"--out out --render --render-size -5x10", "--render-size: expected WIDTHxHEIGHT"},
        {"--out out --render --render-size 0x480", "--render-size: each side must be 16 to 4096 pixels"},
        {"--out out --render --render-size 640x4097", "--render-size: each side must be 16 to 4096 pixels"},
        {"--out out --render-size 640x480", "--render-size requires --render"},
        {"--render", "--render: needs --out DIR"},
    };
    for (const auto &c : cases) {
        const ProgramOutcome r = runProgram(std::string("run blocks.json ") + c.arguments, work);
        EXPECT_EQ(r.code, 2) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.arguments << "\n" << r.output;
    }
    EXPECT_FALSE(fs::exists(work / "out"));
}

}  // namespace
