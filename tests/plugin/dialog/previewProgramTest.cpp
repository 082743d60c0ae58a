// `plovenstrand preview` run as a program: the pictures it writes, from the
// command line's options and from a scene file, and its exit codes.
#include "pngPicture.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testsupport::shellQuoted;
using Image = testsupport::Picture;

// Runs the preview command as a separate process and judges it by its exit code, its output and
// the PNG files it writes. Arguments are quoted one by one for the shell, after the fixed plug-in
// and description paths. The fixture gives the tests a temporary folder and a helper that adds the
// output path, runs the program and reads the picture back. The tests then compare such pictures
// with each other, mostly against one made with default options, while the failing runs call the
// program directly and look for a code and a piece of text.
testsupport::ProgramOutcome preview(const std::vector<std::string> &args) {
    std::string command = shellQuoted(PREVIEW_TEST_PROGRAM) + " preview --plugin " +
                          shellQuoted(PREVIEW_TEST_PLUGIN) + " --description " + shellQuoted(PREVIEW_TEST_DESCRIPTION);
    for (const std::string &a : args) command += " " + shellQuoted(a);
    return testsupport::runShell(command);
}

Image readPng(const fs::path &path) { return testsupport::readPng(path); }

class PreviewProgram : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SI_NO_ENVELOP_OPTIM", "1", 1);
        // The process id keeps test programs running at the same time apart. Tests within one
        // process share the name, so whatever is there is removed first.
        folder_ = fs::temp_directory_path() / ("plovenstrand_preview_" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Runs the preview into a file of that name and reads the picture back.
    Image picture(const std::string &name, std::vector<std::string> args) {
        const fs::path out = folder_ / (name + ".png");
        args.insert(args.end(), {"--out", out.string()});
        const testsupport::ProgramOutcome r = preview(args);
        // These checks do not stop the helper, so a failed run still reaches readPng; the
        // program's output is attached to explain it.
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("wrote " + out.string()), std::string::npos) << r.output;
        return readPng(out);
    }

    fs::path folder_;
};

TEST_F(PreviewProgram, OptionsAndSceneFileGiveTheSamePicture) {
    const fs::path scene = folder_ / "falloff.json";
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before the program opens it.
    std::ofstream(scene) << R"({
  "format": "plovenstrand-scene", "version": 1,
  "models": [{"name": "spine", "type": "spline", "splineType": "linear", "vertices": [[0,0,0],[0,5,0]]}],
  "effect": {"curve": "spine",
             "values": {"Power": 50, "StDamp": 25, "dampingSpl1": true, "dampingInvertX": true}}
})";
    const Image fromScene = picture("scene", {"--scene", scene.string()});
    // The same settings as in the scene: Power 50, StDamp 25, dampingSpl1 as curve 1, and
    // dampingInvertX.
    const Image fromOptions =
        picture("options", {"--power", "50", "--start-damping", "25", "--curve", "1", "--invert-x"});
    const Image defaults = picture("defaults", {});
    // Two empty pictures would be equal, so the size is checked before the comparison.
    ASSERT_GT(fromScene.width, 0);
    EXPECT_TRUE(fromScene == fromOptions);
    // Shows that the settings reached the viewer; if both ways ignored them, the pictures above
    // would be equal as well.
    EXPECT_FALSE(fromScene == defaults);

    // The viewer's grey and black lines, on the dialog's background.
    EXPECT_GT(defaults.count(179, 179, 179) + defaults.count(178, 178, 178), defaults.width * defaults.height / 4);
    EXPECT_GT(defaults.count(0, 0, 0), 200);
    EXPECT_GT(defaults.count(255, 255, 255), 50);
}

TEST_F(PreviewProgram, ViewsAndWidths) {
    const Image defaults = picture("defaults", {});
    const Image shaded = picture("shaded", {"--shaded"});
    const Image orthographic = picture("orthographic", {"--orthographic"});
    const Image large = picture("large", {"--width", "652"});
    EXPECT_EQ(shaded.width, defaults.width);
    EXPECT_FALSE(shaded == defaults);
    EXPECT_FALSE(orthographic == defaults);
    // The lit surface stands on black, with the bump's profile and the
    // volume's section drawn over it in white, as over the wire grid.
    EXPECT_GT(shaded.count(0, 0, 0), shaded.width * shaded.height / 10);
    // Every white pixel of the wire picture (its outline) is white here too.
    int outline = 0, shown = 0;
    for (int y = 0; y < defaults.height; ++y)
        for (int x = 0; x < defaults.width; ++x)
            if (std::memcmp(defaults.at(x, y), "\xff\xff\xff", 3) == 0) {
                // Counts the white pixels of the wire picture, and beside them those that are
                // white at the same place in the shaded one. Three bytes are compared: red, green
                // and blue.
                ++outline;
                shown += std::memcmp(shaded.at(x, y), "\xff\xff\xff", 3) == 0;
            }
    // Without a minimum, a picture with no white at all would pass the equality below as 0 == 0.
    EXPECT_GT(outline, 50);
    EXPECT_EQ(shown, outline);
    // The wire view has less than a tenth of black, the shaded view more than a tenth, so black as
    // a background belongs to shading.
    EXPECT_LT(defaults.count(0, 0, 0), defaults.width * defaults.height / 10);
    EXPECT_GT(large.width, defaults.width);
    EXPECT_GT(large.height, defaults.height);
}

TEST_F(PreviewProgram, ScaleEnlargesEveryPixel) {
    const Image defaults = picture("defaults", {});
    const Image scaled = picture("scaled", {"--scale", "3"});
    // The sizes must hold before the loop, which looks up x / 3 and y / 3 in the smaller picture.
    // Columns 6, 7 and 8 all come from column 2.
    ASSERT_EQ(scaled.width, 3 * defaults.width);
    ASSERT_EQ(scaled.height, 3 * defaults.height);
    for (int y = 0; y < scaled.height; ++y)
        for (int x = 0; x < scaled.width; ++x)
            ASSERT_EQ(std::memcmp(scaled.at(x, y), defaults.at(x / 3, y / 3), 3), 0) << x << ", " << y;
}

TEST_F(PreviewProgram, ExitCodes) {
    const fs::path noEffect = folder_ / "no_effect.json";
    std::ofstream(noEffect) << R"({"format": "plovenstrand-scene", "version": 1,
  "models": [{"name": "spine", "type": "spline", "splineType": "linear", "vertices": [[0,0,0],[0,5,0]]}]})";
    const std::string out = (folder_ / "out.png").string();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int code;
        const char *says;
    };
    // Code 2 stands for a bad command line, 3 for a scene that cannot be used and 7 for a picture
    // that cannot be written. The row with a scene and an option names a scene that alone would
    // give 3; expecting 2 shows that the command line is judged first.
    const Case cases[] = {
        {"other width", {"--out", out, "--width", "600"}, 2, "--width"},
        {"scale too large", {"--out", out, "--scale", "9"}, 2, "--scale"},
        {"scene and options", {"--out", out, "--scene", noEffect.string(), "--power", "5"}, 2, "excludes"},
        {"no output", {}, 2, "--out"},
        {"scene without effect", {"--out", out, "--scene", noEffect.string()}, 3, "no effect"},
        {"missing scene", {"--out", out, "--scene", (folder_ / "missing.json").string()}, 3, "missing.json"},
        {"output folder missing", {"--out", (folder_ / "none" / "out.png").string()}, 7, "cannot write"},
    };
    for (const Case &c : cases) {
        const testsupport::ProgramOutcome r = preview(c.args);
        EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << "\n" << r.output;
    }
    // Checked once after all the runs: none of the failing ones that name this path may leave a
    // file there.
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
