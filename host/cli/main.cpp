// plovenstrand: the command-line host. Reads a scene file, creates the effect
// it names through the plug-in, evaluates the frames and writes the results.
// Only this function decides how the program ends (exit codes: exitCodes.h,
// docs/cli.md).
#include "exitCodes.h"
#include "faultRule.h"
#include "previewCommand.h"
#include "runCommand.h"
#include "tentacle.h"
#include "viewCommand.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <regex>

using namespace saahost::cli;

namespace {

// A whole number of the form's digits; false when it does not fit from low
// to high (the digits may be any number long).
bool wholeNumberIn(const std::string &digits, long long low, long long high, int &value) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    long long n = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || n < low || n > high) return false;
    // The cast loses nothing as long as the caller's limits lie within int, as they do in both
    // parsers below. On failure the value is left untouched.
    value = int(n);
    return true;
}

// "A:B" with A <= B.
std::string parseFrames(const std::string &text, std::optional<std::pair<int, int>> &frames) {
    // Returns "" on success and otherwise the message to show, leaving `frames` as it was. Spaces
    // and signs are allowed, as in " -5 : 10 ", but a single number is not.
    std::smatch m;
    static const std::regex form(R"(^\s*(-?\d+)\s*:\s*(-?\d+)\s*$)");
    if (!std::regex_match(text, m, form)) return "expected FIRST:LAST, for example 1:48";
    int first = 0, last = 0;
    const long long low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
    // The pattern accepts digits of any length, so 1:99999999999 gets this message about the range
    // and not the one about the form.
    if (!wholeNumberIn(m[1].str(), low, high, first) || !wholeNumberIn(m[2].str(), low, high, last))
        return "frames are whole numbers from " + std::to_string(low) + " to " + std::to_string(high);
    // Equal ends are allowed: 7:7 is a single frame.
    if (last < first) return "the last frame comes before the first";
    frames = std::make_pair(first, last);
    return {};
}

// "WxH", each side from 16 to 4096 pixels.
std::string parseSize(const std::string &text, std::pair<int, int> &size) {
    // Works like parseFrames, with a message or "" as its result. The pattern takes no sign, so
    // -640x480 is answered with the expected form, while 8x480 is answered with the limits.
    std::smatch m;
    static const std::regex form(R"(^\s*(\d+)\s*[xX]\s*(\d+)\s*$)");
    if (!std::regex_match(text, m, form)) return "expected WIDTHxHEIGHT, for example 640x480";
    int width = 0, height = 0;
    if (!wholeNumberIn(m[1].str(), 16, 4096, width) || !wholeNumberIn(m[2].str(), 16, 4096, height))
        return "each side must be 16 to 4096 pixels";
    size = std::make_pair(width, height);
    return {};
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"plovenstrand: runs the curve-volume deformation effect on scene files."};
    // Exactly one subcommand must be given, which is why the last return of main can stand for
    // generate-tentacle without testing it.
    app.require_subcommand(1);
    app.set_version_flag("--version", "plovenstrand 1.0");

    RunOptions run;
    // Held as text until the parser is done, then turned into run.frames by parseFrames. Left
    // empty, it keeps run.frames unset, so that the file's own range can apply.
    std::string frames;
    CLI::App *runCommand = app.add_subcommand("run", "Evaluate a scene's frames with its effect and export them.");
    runCommand->add_option("scene", run.scenePath, "Scene file (JSON, see docs/scene-format.md)")->required();
    runCommand->add_option("--frames", frames, "Frames to evaluate, FIRST:LAST (default: the file's range)");
    runCommand->add_option("--out", run.outDir, "Folder for the results: SCENE.glb, and with --obj SCENE_FFFF.obj");
    runCommand->add_flag("--obj", run.obj, "Also write one OBJ file per frame (needs --out)");
    runCommand->add_flag("--pc2", run.pc2,
                         "Also write a PC2 point cache, SCENE_MODEL.pc2, of each deformed mesh, in the mesh's own "
                         "space: Blender's Mesh Cache modifier plays it on the original mesh (needs --out)");
    runCommand->add_flag("--skin", run.skin,
                         "Also write SCENE_skinned.glb: each mesh the effect deforms as linear-blend skinning where the "
                         "run allows it, else with morph targets, saying why (needs --out)");
    // The option is kept in a variable so that --render-size can name it as a requirement; a size
    // without --render is then a usage error.
    CLI::Option *render =
        runCommand->add_flag("--render", run.render, "Also draw each frame into a PNG file, SCENE_FFFF.png (needs --out)");
    std::string renderSize;
    runCommand->add_option("--render-size", renderSize, "The pictures' size, WIDTHxHEIGHT (default 640x480)")
        ->needs(render);
    runCommand->add_flag("--weights", run.weights,
                         "Colour each deformed mesh by its vertices' weights in the glTF file (COLOR_0) and the "
                         "pictures; ungathered vertices grey (needs --out)");
    runCommand->add_option("--report", run.reportPath,
                           "Write what the effect gathered (model, vertex, frame, ratio, weight, rest position) and "
                           "why each other model was not taken: FILE.csv or FILE.json");
    // As a transform, the membership check also replaces the text with the listed form, so "a" is
    // stored as "A" and later code meets capitals only.
    runCommand->add_option("--trace", run.trace, "Plug-in trace: A (all), T (timings) or N (none)")
        ->transform(CLI::IsMember({"A", "T", "N"}, CLI::ignore_case));
    // The option may be repeated, one rule each time. Without the limit to one value, a list
    // option would also swallow the scene path in "--fail RULE scene.json".
    runCommand->add_option("--fail", run.faults, "Make the n-th call of an SDK function fail: SAA_function:n:status")
        ->allow_extra_args(false);
    runCommand->add_flag("--print-frames", run.printFrames,
                         "Print the reference curve and the effect's volume at each frame (JSON Lines)");
    runCommand->add_option("--save", run.savePath, "Save the scene after the last frame");
    runCommand->add_option("--plugin", run.pluginPath, "Effect plug-in (default: the file's, else next to the program)");
    runCommand->add_option("--description", run.descriptionPath,
                           "Effect description file (default: the file's, else next to the program)");
    // Only collected here; parseValuesOption reads the JSON after parsing, so that a mistake in it
    // ends as a usage error.
    std::string values;
    runCommand->add_option("--values", values,
                           "Custom values set after the file's own, as a JSON object of names to values "
                           "(as the file's effect.values), for example '{\"Power\": 50}'");
    // The flag switches a setting off, so it goes through a function that stores false; how often
    // it was given does not matter.
    runCommand->add_flag("--no-progress", [&](std::int64_t) { run.progress = false; }, "Never show progress");
    runCommand->add_option("--threads", run.threads,
                           "Threads for the host's copies, normals, recording and glb, and the effect's gathering and move pass "
                           "(default: the machine's cores; 1: all on one thread). The results are the same for any count")
        ->check(CLI::Range(1, 256));

    TentacleOptions tentacle;
    CLI::App *tentacleCommand =
        app.add_subcommand("generate-tentacle", "Write the tentacle example: tentacle.obj and tentacle.json.");
    // The defaults shown in the help are taken from the options struct at this point, so its
    // initial values are the one place to change them.
    tentacleCommand->add_option("--out", tentacle.outDir, "Folder to write into")->capture_default_str();
    tentacleCommand->add_option("--rings", tentacle.rings, "Rings along the tube")->capture_default_str()->check(CLI::Range(2, 100000));
    tentacleCommand->add_option("--segments", tentacle.segments, "Vertices around the tube")
        ->capture_default_str()
        ->check(CLI::Range(3, 100000));

    PreviewOptions preview;
    CLI::App *previewCommand =
        app.add_subcommand("preview", "Draw the falloff preview of the effect's dialog into a PNG file.");
    CLI::Option *previewScene =
        previewCommand->add_option("--scene", preview.scenePath, "Take the effect and its options from a scene file");
    // The options are made inside the list and the loop bars each from being used with --scene,
    // which supplies the same settings from a file. A new falloff option belongs in this list to
    // get the same rule. Defaults do not count as given, so --scene alone is accepted.
    for (CLI::Option *option :
         {previewCommand->add_option("--power", preview.power, "Power, percent")->capture_default_str(),
          previewCommand->add_option("--start-damping", preview.startDamping, "Start Damping, percent")
              ->capture_default_str(),
          previewCommand->add_option("--curve", preview.curve, "Damping curve: 1 (straight line) to 6, or user")
              ->capture_default_str()
              ->check(CLI::IsMember({"user", "1", "2", "3", "4", "5", "6"})),
          previewCommand->add_flag("--invert-x", preview.invertX, "Invert the distance"),
          previewCommand->add_flag("--invert-y", preview.invertY, "Invert the damping")})
        option->excludes(previewScene);
    previewCommand->add_option("--out", preview.outPath, "The PNG file to write")->required();
    // The width is one of two fixed values and not a range, so 600 is refused.
    previewCommand->add_option("--width", preview.width, "The dialog's width")
        ->capture_default_str()
        ->check(CLI::IsMember({521, 652}));
    previewCommand->add_flag("--shaded", preview.shaded, "A lit surface instead of the wire grid");
    previewCommand->add_option("--scale", preview.scale, "Enlarge the picture: each pixel becomes N x N (1 to 8)")
        ->capture_default_str()
        ->check(CLI::Range(1, 8));
    previewCommand->add_flag("--orthographic", preview.orthographic, "Look across the curve instead of in perspective");
    previewCommand->add_option("--plugin", preview.pluginPath, "Effect plug-in (default: next to the program)");
    previewCommand->add_option("--description", preview.descriptionPath,
                               "Effect description file (default: next to the program)");

    ViewOptions view;
    CLI::App *viewCommand = app.add_subcommand(
        "view", "Run a scene and show it on a local page that plays it and re-runs it with other values.");
    viewCommand->add_option("scene", view.scenePath, "Scene file (JSON, see docs/scene-format.md)")->required();
    // The check applies to a port that was typed, so 0 cannot be asked for; leaving the option out
    // keeps the struct's own default.
    viewCommand->add_option("--port", view.port, "Port on 127.0.0.1 (default: any free one)")
        ->check(CLI::Range(1, 65535));

    // This block covers mistakes on the command line only. The checks after the parse throw the
    // library's own error type, so that they are printed and given an exit code in the same way as
    // the parser's errors, before any command has started.
    try {
        app.parse(argc, argv);
        if (runCommand->parsed()) {
            // An empty text counts as not given.
            if (!frames.empty()) {
                std::string problem = parseFrames(frames, run.frames);
                if (!problem.empty()) throw CLI::ValidationError("--frames", problem);
            }
            // These five options write their files into the --out folder. --report and --save
            // bring paths of their own and so are not tested here.
            if (run.obj && run.outDir.empty()) throw CLI::ValidationError("--obj", "needs --out DIR");
            if (run.render && run.outDir.empty()) throw CLI::ValidationError("--render", "needs --out DIR");
            if (run.skin && run.outDir.empty()) throw CLI::ValidationError("--skin", "needs --out DIR");
            if (run.pc2 && run.outDir.empty()) throw CLI::ValidationError("--pc2", "needs --out DIR");
            if (run.weights && run.outDir.empty()) throw CLI::ValidationError("--weights", "needs --out DIR");
            if (!renderSize.empty()) {
                // Without --render-size, run.renderSize keeps its initial value.
                std::string problem = parseSize(renderSize, run.renderSize);
                if (!problem.empty()) throw CLI::ValidationError("--render-size", problem);
            }
            if (!values.empty()) {
                std::string problem = parseValuesOption(values, run.values);
                if (!problem.empty()) throw CLI::ValidationError("--values", problem);
            }
            // Every rule is checked before the run, and the first bad one ends the program, so a
            // mistyped rule cannot pass unnoticed through a long evaluation.
            for (const std::string &rule : run.faults) {
                std::string problem = checkFaultRule(rule);
                if (!problem.empty()) throw CLI::ValidationError("--fail", problem);
            }
        }
    } catch (const CLI::ParseError &e) {
        // --help and --version also arrive here as exceptions. exit prints the help, the version
        // or the error and returns 0 for the first two; the library's various error codes are all
        // turned into kExitUsage.
        int code = app.exit(e);
        return code == 0 ? kExitSuccess : kExitUsage;
    }

    // From here on the chosen command decides the exit code, and the handlers below only catch
    // what it lets escape.
    try {
        if (runCommand->parsed()) return runScene(run, std::cout, std::cerr);
        if (previewCommand->parsed()) return runPreview(preview, std::cout, std::cerr);
        if (viewCommand->parsed()) return runView(view, std::cout, std::cerr);
        // The parser let exactly one subcommand through and the three others are ruled out above,
        // so this one was given.
        return generateTentacle(tentacle, std::cout, std::cerr);
    } catch (const std::bad_alloc &) {
        // bad_alloc derives from std::exception, so its handler has to come first to be reached.
        // It prints a fixed text.
        std::cerr << "error: out of memory\n";
    } catch (const std::exception &e) {
        std::cerr << "error: " << e.what() << '\n';
    }
    // Reached only after one of the two handlers above, since every path through the try block
    // returns.
    return kExitInternalError;
}
