// `plovenstrand run`: read a scene, create its effect, evaluate its frames,
// print the status bar, export the results.
#pragma once

#include "sceneDescription.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace saahost::cli {

struct RunResult;

struct RunOptions {
    std::string scenePath;
    std::optional<std::pair<int, int>> frames;  // overrides the file's range
    std::optional<int> frameLimit;              // at most this many frames of the range, from its first
    std::string outDir;                         // empty: write no result files
    bool obj = false;                           // also one OBJ per frame
    bool pc2 = false;                           // also a PC2 point cache per deformed mesh
    bool skin = false;                          // also SCENE_skinned.glb: deformed meshes as skins
    bool render = false;                        // also one PNG picture per frame
    std::pair<int, int> renderSize{640, 480};   // the pictures' width and height
    bool weights = false;                       // colour deformed meshes by their vertices' weights
    std::string reportPath;                     // write what the effect gathered and why (.csv or .json)
    std::string trace;                          // HVN_PRINT_DEBUG_MESSAGES; empty: leave it as it is
    std::vector<std::string> faults;            // "SAA_function:n:status"
    bool printFrames = false;
    std::string savePath;                       // save the scene after the last frame
    std::string pluginPath;                     // empty: the file's, else next to the program
    std::string descriptionPath;                // empty: the file's, else next to the program
    bool progress = true;                       // only ever shown when stderr is a terminal
    std::vector<io::CustomValueDesc> values;    // custom values set after the file's own (checked by the caller)
    std::string programFolder;                  // where the plug-in and effects/ are by default; empty: the program's
    int threads = 0;                            // worker threads of the host and the effect; 0: the machine's cores
    RunResult *result = nullptr;                // filled when the run ends (runResult.h); null: nothing kept
    // Asked between frames; true ends the run there with kExitInterrupted,
    // nothing written (the Python module's Ctrl-C). Empty: never asked.
    std::function<bool()> stopRequested;
};

// Reads `run --values`: a JSON object of custom value names to true, false, a
// number or a string of one line. Returns "" and fills `values`, or the reason
// for refusing.
std::string parseValuesOption(const std::string &text, std::vector<io::CustomValueDesc> &values);

// Runs and returns the exit code (exitCodes.h). Messages go to out, problems
// with the input or the run to err.
int runScene(const RunOptions &options, std::ostream &out, std::ostream &err);

// The first part of every result file's name: the scene file's name without
// its extension, shortened when long so that every name made of it (with
// "_skinned.glb", "_-2147483648.png", "_MODEL.pc2") fits the system's 255
// bytes.
std::string outputStem(const std::string &scenePath);

// A name of at most `limit` bytes: a longer one is cut and ends with "~" and
// eight hexadecimal digits of its whole text, so that two names cut alike
// stay apart.
std::string shortenedName(const std::string &name, std::size_t limit);

// The folder of the running program ("" when it cannot be told).
std::string programDirectory();

}  // namespace saahost::cli
