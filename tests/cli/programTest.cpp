// The built program run on small scene files: exit code and output lines,
// one table row per case.
#include "programRun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

using testsupport::shellQuoted;

testsupport::ProgramOutcome runProgram(const std::vector<std::string> &args, const fs::path &workDir) {
    std::string command = "cd " + shellQuoted(workDir.string()) + " && " + shellQuoted(CLI_TEST_PROGRAM);
    for (const std::string &a : args) command += " " + shellQuoted(a);
    return testsupport::runShell(command);
}

struct Case {
    const char *name;
    std::vector<std::string> args;    // "run" and the scene (in the scenes folder) first
    int code;
    std::vector<std::string> lines;   // each begins a line of the output, in this order
};

class Program : public testing::TestWithParam<Case> {};

TEST_P(Program, ExitCodeAndOutput) {
    const Case &c = GetParam();
    fs::path work = fs::temp_directory_path() / ("plovenstrand_program_" + std::string(c.name));
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy(CLI_TEST_SCENES, work, fs::copy_options::recursive);
    const testsupport::ProgramOutcome r = runProgram(c.args, work);
    EXPECT_EQ(r.code, c.code) << r.output;
    std::istringstream output(r.output);
    std::string line;
    std::size_t next = 0;
    while (next < c.lines.size() && std::getline(output, line))
        if (line.rfind(c.lines[next], 0) == 0) ++next;
    EXPECT_EQ(next, c.lines.size()) << "missing: " << (next < c.lines.size() ? c.lines[next] : "") << "\n"
                                    << r.output;
}

const std::string kOutsideWarning = "warning: Disabling plovenstrand since its reference curve spine was deleted";

INSTANTIATE_TEST_SUITE_P(
    Scenes, Program,
    testing::Values(
        Case{"Bend", {"run", "bend.json"}, 0,
             {"info: 8 vertice(s) from 1 model(s) clamped.", "info: plovenstrand clamped.", "summary: 5 frames (1 to 5)",
              "summary: 8 vertice(s) from 1 model(s) clamped.",
              "summary: vertices gathered of those considered, per model: rod 8 of 8"}},
        Case{"FrameRange", {"run", "bend.json", "--frames", "2:3"}, 0, {"summary: 2 frames (2 to 3)"}},
        Case{"Objects", {"run", "objects.json"}, 0, {"info: 2 model(s) clamped.", "info: plovenstrand clamped."}},
        Case{"ExportFiles", {"run", "bend.json", "--out", "out", "--obj", "--frames", "1:2"}, 0,
             {"wrote 2 OBJ files: out/bend_0001.obj to bend_0002.obj", "wrote out/bend.glb"}},
        Case{"Skin", {"run", "bend.json", "--out", "out", "--skin"}, 0,
             {"wrote out/bend.glb", "wrote out/bend_skinned.glb (1 skinned mesh)"}},
        Case{"WeightsNeedOut", {"run", "bend.json", "--weights"}, 2, {"--weights: needs --out DIR"}},
        Case{"PrintFrames", {"run", "bend.json", "--print-frames", "--frames", "1:1"}, 0,
             {"{\"frame\":1,\"curve\":{\"name\":\"spine\",\"points\":[[0.0,0.0,0.0],[0.0,1.0,0.0]"}},
        Case{"TimingTrace", {"run", "bend.json", "--trace", "T"}, 0, {"EFFECT plovenstrand: Clamp time"}},
        Case{"TypoWarned", {"run", "typo_key.json"}, 0,
             {"typo_key.json:80:7: warning: unknown key \"translaton\" in models[0] (did you mean \"translation\"?)",
              "summary: 5 frames"}},
        Case{"CurveToNull", {"run", "curve_to_null.json"}, 0, {"info: plovenstrand clamped.", kOutsideWarning}},
        Case{"Save", {"run", "bend.json", "--save", "saved.json"}, 0, {"saved saved.json"}},
        // Bad input: exit 3, with the file, line and column.
        Case{"NoFile", {"run", "missing.json"}, 3, {"missing.json: error: cannot open the scene file"}},
        Case{"EmptyFile", {"run", "empty.json"}, 3, {"empty.json: error: the scene file is empty"}},
        Case{"Folder", {"run", "."}, 3, {".: error: is a folder, not a scene file"}},
        Case{"Device", {"run", "/dev/zero"}, 3, {"/dev/zero: error: not a file"}},
        Case{"ValuesC1Control", {"run", "bend.json", "--values", "{\"iconName\": \"a\\u009b2J\"}"}, 2,
             {"--values: iconName holds a control character (U+009B)"}},
        Case{"ValuesBidiOverride", {"run", "bend.json", "--values", "{\"iconName\": \"abc\u202Etxt.exe\"}"}, 2,
             {"--values: iconName holds a control character (U+202E)"}},
        // A radio group keeps one member on: --values may turn on another than
        // the file's, never two, and never turn the last one off.
        Case{"RadioGroupTwoOn", {"run", "bend.json", "--values", R"({"dampingSpl1": true, "dampingSpl3": true})"}, 3,
             {"bend.json:14:42: error: the radio group \"damping\" has more than one member on: \"dampingSpl1\" and "
              "\"dampingSpl3\""}},
        Case{"RadioGroupNoneOn", {"run", "bend.json", "--values", R"({"dampingSpl2": false})"}, 3,
             {"bend.json:14:42: error: the radio group \"damping\" has no member on: turn one of \"dampingSpl1\""}},
        Case{"RadioGroupOtherOn", {"run", "radio_on.json", "--values", R"({"dampingSpl3": true})"}, 0,
             {"summary: 5 frames"}},
        Case{"RadioGroupFilesMemberTurnedOff", {"run", "radio_on.json", "--values", R"({"dampingSpl1": false})"}, 3,
             {"radio_on.json:15:58: error: the radio group \"damping\" has no member on"}},
        Case{"Syntax", {"run", "syntax_error.json"}, 3, {"syntax_error.json:4:28: error: invalid JSON"}},
        Case{"WrongType", {"run", "wrong_type.json"}, 3,
             {"wrong_type.json:6:17: error: expected an array of 3 numbers for models[0].scaling, found a string"}},
        Case{"MissingReference", {"run", "missing_curve.json"}, 3,
             {"missing_curve.json:116:14: error: no model named \"nope\""}},
        Case{"UnknownValue", {"run", "unknown_value.json"}, 3,
             {"unknown_value.json:118:15: error: the effect \"plovenstrand\" has no custom value \"Pwer\" (did you "
              "mean \"Power\"?); its values are: iconName, "}},
        Case{"ValueOfWrongType", {"run", "value_wrong_type.json"}, 3,
             {"value_wrong_type.json:118:24: error: the custom value \"selVolumeSize\" is a float value: expected a "
              "number, found true"}},
        Case{"EventOnDeletedModel", {"run", "event_after_delete.json"}, 3,
             {"info: plovenstrand clamped.",
              "event_after_delete.json:136:19: error: model \"rod\" no longer exists at frame 3"}},
        // The plug-in cannot be loaded: exit 4.
        Case{"MissingPlugin", {"run", "missing_plugin.json"}, 4, {"error: cannot load the effect plug-in: "}},
        // The effect declines: exit 5.
        Case{"CurveIsMesh", {"run", "curve_is_mesh.json"}, 5,
             {"warning: One curve must be selected to create the Plovenstrand.d101 effect.",
              "error: the effect plovenstrand was not created (status 124, declined)"}},
        Case{"TooFewControlPoints", {"run", "short_spline.json"}, 5,
             {"error: Reference curve spine must at least have 4 control points to be valid."}},
        Case{"NothingSelected", {"run", "no_selection.json"}, 5,
             {"warning: One curve must be selected to create the Plovenstrand.d101 effect.",
              "error: the effect plovenstrand was not created (status 124, declined)"}},
        Case{"TwoCurvesSelected", {"run", "two_curves.json"}, 5,
             {"warning: One curve must be selected to create the Plovenstrand.d101 effect.",
              "error: the effect plovenstrand was not created (status 124, declined)"}},
        Case{"CubicNurbsOfThreePoints", {"run", "nurbs_three_points.json"}, 5,
             {"error: Reference curve spine must at least have 4 control points to be valid.",
              "error: the effect plovenstrand was not created (status 124, declined)"}},
        Case{"BezierOfTwoPoints", {"run", "bezier_two_points.json"}, 0, {"summary: 2 frames (1 to 2)"}},
        // The effect fails: exit 6.
        Case{"InjectedFailure", {"run", "bend.json", "--fail", "SAA_modelGetType:1:13"}, 6,
             {"error: SOFTIMAGE|SDK function SAA_modelGetType returned error 13",
              "error: the effect plovenstrand was not created (status 95, failed)"}},
        Case{"FailureWhileRunning", {"run", "bend.json", "--fail", "SAA_modelGetVertices:2:13"}, 6,
             {"error: SOFTIMAGE|SDK function SAA_modelGetVertices returned error 13",
              "summary: the effect reported errors"}},
        // The command line is wrong: exit 2.
        Case{"BackwardsFrames", {"run", "bend.json", "--frames", "5:1"}, 2, {"--frames: the last frame comes before"}},
        Case{"ObjWithoutOut", {"run", "bend.json", "--obj"}, 2, {"--obj: needs --out DIR"}},
        Case{"SkinWithoutOut", {"run", "bend.json", "--skin"}, 2, {"--skin: needs --out DIR"}},
        Case{"BadFailRule", {"run", "bend.json", "--fail", "SAA_modelGetType"}, 2,
             {"--fail: expected function:call:status, got \"SAA_modelGetType\""}},
        Case{"FailRuleOfNoSdkFunction", {"run", "bend.json", "--fail", "SAA_modelGetTyp:1:13"}, 2,
             {"--fail: the SDK has no function \"SAA_modelGetTyp\""}},
        Case{"FramesBeyondTheFrameRange", {"run", "bend.json", "--frames", "1:2147483648"}, 2,
             {"--frames: frames are whole numbers from -2147483648 to 2147483647"}},
        Case{"RenderSizeOfManyDigits", {"run", "bend.json", "--out", "out", "--render", "--render-size", "99999999999x480"},
             2, {"--render-size: each side must be 16 to 4096 pixels"}},
        Case{"ValuesNotAnObject", {"run", "bend.json", "--values", "[1]"}, 2,
             {"--values: expected a JSON object of custom value names to values"}},
        Case{"ValuesWithALineBreak", {"run", "bend.json", "--values", R"({"iconName": "a\nb"})"}, 2,
             {"--values: iconName holds a control character (U+000A)"}},
        // Values given on the command line reach the effect: scope "selected"
        // with only the curve selected fails at every frame.
        Case{"ValuesReachTheEffect", {"run", "bend.json", "--values", R"({"targetSelected": true})"}, 6,
             {"error: SOFTIMAGE|SDK function"}},
        // The largest frame is a frame like any other.
        Case{"LargestFrame", {"run", "bend.json", "--frames", "2147483647:2147483647"}, 0,
             {"summary: 1 frame (2147483647 to 2147483647)"}},
        // Numbers beyond what the host computes with are refused where they stand.
        Case{"NumberBeyondDouble", {"run", "huge_number.json"}, 3,
             {"huge_number.json:5:30: error: expected a number from -1000000 to 1000000, found 1e400"}},
        Case{"VolumeBeyondTheBound", {"run", "huge_volume.json"}, 3,
             {"huge_volume.json:7:60: error: expected a number from -1000000 to 1000000 for effect.values.selVolumeSize, "
              "found 1e+308"}},
        // Numbers within their bounds whose product overflows: nothing
        // non-finite is written, and the run says so.
        Case{"OverflowingGlb", {"run", "deep_scaling.json", "--out", "out"}, 7,
             {"error: cannot write out/deep_scaling.glb: model \"tip\" has positions that are not finite numbers at "
              "frame 1"}},
        Case{"OverflowingObj", {"run", "deep_scaling.json", "--out", "out", "--obj"}, 7,
             {"error: cannot write out/deep_scaling_0001.obj: vertex 0 of \"tip\" is not a finite number"}},
        // Warnings found before an error are shown with it.
        Case{"WarningsBeforeTheError", {"run", "warning_then_error.json"}, 3,
             {"warning_then_error.json:5:6: warning: unknown key \"translaton\"",
              "warning_then_error.json:6:81: error: a polygon needs at least 3 vertices"}},
        Case{"MisspeltModel", {"run", "misspelt_model.json"}, 3,
             {"misspelt_model.json:6:37: error: no model named \"spien\" for the event (did you mean \"spine\"?)"}},
        Case{"NoCommand", {}, 2, {}}),
    [](const testing::TestParamInfo<Case> &row) { return row.param.name; });

// The first evaluation (the clamp, first touches of memory) is timed apart
// from the others: "ms per evaluation" is the mean of the later frames in a
// run of any length, and a run of one frame has none.
// A scene file that is a FIFO is refused at once by every command that reads
// one, never waited on (the shell's timeout ends a command that waits).
TEST(Program, AFifoIsNoSceneFile) {
    const fs::path work = fs::temp_directory_path() / ("plovenstrand_program_fifo_" + std::to_string(getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    ASSERT_EQ(mkfifo((work / "pipe.json").c_str(), 0600), 0);
    for (const char *command : {"run pipe.json", "view pipe.json", "preview --scene pipe.json --out p.png"}) {
        const testsupport::ProgramOutcome r = testsupport::runShell(
            "cd " + shellQuoted(work.string()) + " && timeout 20 " + shellQuoted(CLI_TEST_PROGRAM) + " " + command);
        EXPECT_EQ(r.code, 3) << command << "\n" << r.output;
        EXPECT_NE(r.output.find("pipe.json: error: not a file\n"), std::string::npos) << command << "\n" << r.output;
    }
    fs::remove_all(work);
}

TEST(Program, TimesTheFirstEvaluationApart) {
    fs::path work = fs::temp_directory_path() / "plovenstrand_program_timing";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy(CLI_TEST_SCENES, work, fs::copy_options::recursive);
    const std::string number = "[0-9]+\\.[0-9]{2}";
    for (const auto &[frames, expected] :
         {std::pair{"2:2", "summary: 1 frame \\(2 to 2\\), the first " + number + " ms, " + number + " s in all"},
          std::pair{"1:3", "summary: 3 frames \\(1 to 3\\), the first " + number + " ms, then " + number +
                               " ms per evaluation, " + number + " s in all"}}) {
        const testsupport::ProgramOutcome r = runProgram({"run", "bend.json", "--frames", frames}, work);
        EXPECT_EQ(r.code, 0) << r.output;
        std::istringstream output(r.output);
        std::string line, summary;
        while (std::getline(output, line))
            if (line.rfind("summary: ", 0) == 0 && line.find(" in all") != std::string::npos) summary = line;
        EXPECT_TRUE(std::regex_match(summary, std::regex(expected))) << frames << ": " << summary;
    }
}

// An effect that shows an error on the status bar yet returns success: the
// run fails (exit 6) wherever the error shows, still writing its results.
struct StatusError {
    const char *entryPoint;  // where the test effect shows its error
    const char *scene;
    std::vector<std::string> extra;
};

TEST(Program, AnErrorOnTheStatusBarFailsTheRun) {
    fs::path work = fs::temp_directory_path() / "plovenstrand_program_status";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy(CLI_TEST_SCENES, work, fs::copy_options::recursive);
    const std::vector<std::string> effect = {"--plugin", CLI_TEST_STATUS_PLUGIN, "--description",
                                             CLI_TEST_STATUS_DESCRIPTION};
    for (const StatusError &c : {StatusError{"Init", "status_effect.json", {}},
                                 StatusError{"Init", "status_effect_saved.json", {}},
                                 StatusError{"Update", "status_effect.json", {}},
                                 StatusError{"Save", "status_effect.json", {"--save", "saved.json"}},
                                 StatusError{"none", "status_effect.json", {"--save", "saved.json"}}}) {
        std::vector<std::string> args = {"run", c.scene, "--out", "out"};
        args.insert(args.end(), effect.begin(), effect.end());
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string command = "cd " + shellQuoted(work.string()) + " && CLITEST_ERROR_IN=" + c.entryPoint + " " +
                              shellQuoted(CLI_TEST_PROGRAM);
        for (const std::string &a : args) command += " " + shellQuoted(a);
        const testsupport::ProgramOutcome r = testsupport::runShell(command);
        const bool shown = std::string(c.entryPoint) != "none";
        EXPECT_EQ(r.code, shown ? 6 : 0) << c.entryPoint << " " << c.scene << "\n" << r.output;
        EXPECT_EQ(r.output.find("error: clitest error in " + std::string(c.entryPoint)) != std::string::npos, shown)
            << r.output;
        EXPECT_EQ(r.output.find("summary: the effect reported errors") != std::string::npos, shown) << r.output;
        EXPECT_NE(r.output.find("wrote out/"), std::string::npos) << r.output;
    }
}

// A folder (fresh, named for the test) holding grid.json: a grid of 90,000
// vertices at many distances from a swinging curve, a third of them outside
// the volume. At this size the host's loops, the effect's gathering and its
// move pass split the mesh between threads.
fs::path threadsGrid(const std::string &name) {
    fs::path work = fs::temp_directory_path() / ("plovenstrand_program_" + name);
    fs::remove_all(work);
    fs::create_directories(work);
    {
        constexpr int kSide = 300;
        std::ofstream obj(work / "grid.obj");
        for (int j = 0; j < kSide; ++j)
            for (int i = 0; i < kSide; ++i) obj << "v " << 4.0 * i / (kSide - 1) - 2 << ' ' << 10.0 * j / (kSide - 1) << " 0\n";
        for (int j = 0; j + 1 < kSide; ++j)
            for (int i = 0; i + 1 < kSide; ++i) {
                const int a = j * kSide + i + 1;
                obj << "f " << a << ' ' << a + 1 << ' ' << a + kSide + 1 << ' ' << a + kSide << '\n';
            }
        std::ofstream(work / "grid.json") << R"({"format": "plovenstrand-scene", "version": 1, "frames": [1, 4], "fps": 24,
  "models": [{"name": "grid", "type": "mesh", "obj": "grid.obj"},
             {"name": "spine", "type": "spline", "splineType": "bezier", "vertices": [[0,0,0],[0,3.3,0],[0,6.7,0],[0,10,0]]}],
  "animation": [{"model": "spine", "vertex": 3, "channel": "position.x", "interpolation": "spline", "keys": [[1, 0], [4, 3]]}],
  "effect": {"curve": "spine", "values": {"selVolumeSize": 2.7, "StDamp": 20}, "clamp": {"keys": [[1, 1]]}}})";
    }
    return work;
}

// Every file of the run, the saved scene with the effect's records and the
// gathering report included, is the same to the byte for any thread count.
TEST(Program, WritesTheSameBytesForAnyThreadCount) {
    const fs::path work = threadsGrid("threads");
    const auto bytes = [](const fs::path &path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    };
    std::string first;
    for (const char *threads : {"1", "2", "3"}) {
        const std::string out = std::string("out") + threads;
        const testsupport::ProgramOutcome r =
            runProgram({"run", "grid.json", "--out", out, "--obj", "--threads", threads, "--save",
                        out + "/saved.json", "--report", out + "/report.csv"},
                       work);
        ASSERT_EQ(r.code, 0) << r.output;
        ASSERT_NE(r.output.find("info: 60364 vertice(s) from 1 model(s) clamped."), std::string::npos) << r.output;
        // The saved scene holds the effect's address in its process, which
        // differs between any two runs: everything else is compared.
        std::string saved = bytes(work / out / "saved.json");
        const std::size_t pointer = saved.find("\"tag\": \"HVNEffectPtr\"");
        ASSERT_NE(pointer, std::string::npos);
        const std::size_t value = saved.find("\"base64\": \"", pointer);
        ASSERT_NE(value, std::string::npos);
        saved.erase(value, saved.find('\n', value) - value);
        std::string all = bytes(work / out / "grid.glb") + saved + bytes(work / out / "report.csv");
        for (int frame = 1; frame <= 4; ++frame) all += bytes(work / out / ("grid_000" + std::to_string(frame) + ".obj"));
        if (first.empty())
            first = all;
        else
            EXPECT_TRUE(all == first) << "--threads " << threads << " wrote other bytes than --threads 1";
    }
}

// A rest frame that cannot be inverted while the gathering's search runs
// over threads is reported, and retried, as on one thread: the same messages
// in the same order.
TEST(Program, ReportsAFailedGatheringAsOnOneThread) {
    const fs::path work = threadsGrid("failed_gathering");
    std::string first;
    for (const char *threads : {"1", "2"}) {
        // The third inversion of the run is the gathering's first rest frame.
        const testsupport::ProgramOutcome r = runProgram(
            {"run", "grid.json", "--frames", "1:2", "--threads", threads, "--fail", "SAA_matrixInvert:3:13"}, work);
        EXPECT_EQ(r.code, 6) << r.output;
        std::string messages;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("summary:", 0) != 0) messages += line + '\n';
        EXPECT_NE(messages.find("SAA_matrixInvert returned error 13 (curveDeformation"), std::string::npos) << messages;
        if (first.empty()) first = messages;
        else EXPECT_EQ(messages, first) << "--threads " << threads;
    }
}

TEST(Program, GeneratesTheBundledTentacleExactly) {
    fs::path work = fs::temp_directory_path() / "plovenstrand_program_tentacle";
    fs::remove_all(work);
    fs::create_directories(work);
    const testsupport::ProgramOutcome r = runProgram({"generate-tentacle", "--out", "."}, work);
    ASSERT_EQ(r.code, 0) << r.output;
    for (const char *name : {"tentacle.json", "tentacle.obj"}) {
        std::ifstream made(work / name), bundled(fs::path(CLI_TEST_EXAMPLES) / name);
        std::stringstream a, b;
        a << made.rdbuf();
        b << bundled.rdbuf();
        EXPECT_TRUE(a.str() == b.str()) << name << " differs from the bundled example: run generate-tentacle --out examples";
    }
}

}  // namespace
