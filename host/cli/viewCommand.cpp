/*
 * Runs a scene once, then serves a page that shows the results and can start further runs with
 * other values, until a signal or the server itself ends it. Inputs and page files are checked
 * before the first run, and the first run must succeed before a port is opened. Every run goes
 * through one callback, which captures the local options and scene by reference, so they must
 * outlive the server. Signals are blocked before the server is made, and the work folder is made
 * before it so that it is removed after it.
 */
#include "viewCommand.h"

#include "exitCodes.h"
#include "previewCommand.h"
#include "runCommand.h"
#include "sceneReader.h"
#include "viewServer.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

namespace saahost::cli {

namespace fs = std::filesystem;

namespace {

// Shared by the run, which draws this file, and the page's setup, which names it; the two must
// match.
constexpr const char *kPreviewFile = "falloff.png";

// The value of a panel entry by name, when the panel has one of that type.
template <typename T>
const T *panelValue(const std::vector<PanelValue> &panel, const std::string &name) {
    // The first entry with the name decides. If it holds another type, get_if gives null, so
    // callers treat a wrong type like a missing entry.
    for (const PanelValue &p : panel)
        if (p.name == name) return std::get_if<T>(&p.value);
    return nullptr;
}

// Draws the falloff preview of the panel's damping values, for an effect
// that has them; a preview that fails leaves no picture, and the page says so.
void drawPreview(const std::vector<PanelValue> &panel, const io::EffectDesc &effect, const fs::path &file) {
    const double *power = panelValue<double>(panel, "Power");
    const double *startDamping = panelValue<double>(panel, "StDamp");
    if (power == nullptr || startDamping == nullptr) return;
    PreviewOptions preview;
    preview.power = float(*power);
    preview.startDamping = float(*startDamping);
    if (const bool *user = panelValue<bool>(panel, "dampingSplUser"); user && *user) preview.curve = "user";
    // Later switches override earlier ones, including "user" above: with dampingSplUser,
    // dampingSpl2 and dampingSpl5 all on, the curve is "5". With none on, the preview's default
    // curve stays.
    for (char n = '1'; n <= '6'; ++n)
        if (const bool *on = panelValue<bool>(panel, std::string("dampingSpl") + n); on && *on) preview.curve = n;
    if (const bool *x = panelValue<bool>(panel, "dampingInvertX")) preview.invertX = *x;
    if (const bool *y = panelValue<bool>(panel, "dampingInvertY")) preview.invertY = *y;
    preview.pluginPath = effect.plugin;
    preview.descriptionPath = effect.description;
    preview.outPath = file.string();
    // Takes both the messages and the errors of the preview, so that they do not mix with the
    // run's own output.
    std::ostringstream ignored;
    try {
        runPreview(preview, ignored, ignored);
    } catch (const std::exception &) {
        // no picture: the page shows none
    }
}

// The scene path is handed on for the run itself, while the already read file serves the preview's
// effect settings. The values go to the run and the panel to the preview, so both must describe
// the same state for the picture to match.
RunOutcome runOnce(const ViewOptions &options, const io::SceneFile &file, const std::vector<io::CustomValueDesc> &values,
                   const std::vector<PanelValue> &panel, const fs::path &folder) {
    RunOptions run;
    run.scenePath = options.scenePath;
    run.outDir = folder.string();
    run.progress = false;
    run.values = values;
    std::ostringstream out, err;
    RunOutcome outcome;
    try {
        outcome.code = runScene(run, out, err);
    } catch (const std::exception &e) {
        err << "error: " << e.what() << '\n';
        // An exception becomes an exit code with a line of error text, so the caller handles it
        // like any other failed run.
        outcome.code = kExitInternalError;
    }
    outcome.output = out.str();
    outcome.errors = err.str();
    if (outcome.code == kExitSuccess && file.scene.effect) drawPreview(panel, *file.scene.effect, folder / kPreviewFile);
    return outcome;
}

// A folder of its own for the runs, removed when the command ends.
struct WorkFolder {
    // Stays empty when the folder could not be made; the caller tests for that, and the destructor
    // then removes nothing.
    fs::path path;
    WorkFolder() {
        std::string pattern = (fs::temp_directory_path() / "plovenstrand-view-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so the pattern holds the real name
        // once the call has succeeded.
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~WorkFolder() {
        // Taking the error code keeps remove_all from throwing its filesystem error out of the
        // destructor, which would end the program.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

}  // namespace

int runView(const ViewOptions &options, std::ostream &out, std::ostream &err) {
    io::SceneFile file;
    try {
        file = io::readSceneFile(options.scenePath);
    } catch (const io::SceneFileError &e) {
        for (const io::Diagnostic &w : e.warnings) err << w.text() << '\n';
        err << e.what() << '\n';
        return kExitBadInput;
    }

    ViewSetup setup;
    setup.sceneName = fs::path(options.scenePath).filename().string();
    setup.glbName = fs::path(options.scenePath).stem().string() + ".glb";
    setup.previewName = kPreviewFile;
    setup.firstFrame = file.scene.firstFrame;
    setup.lastFrame = file.scene.lastFrame;
    setup.framesPerSecond = file.scene.framesPerSecond;
    setup.pageFolder = fs::path(programDirectory()) / "view";
    if (file.scene.effect) {
        const io::EffectDesc &e = *file.scene.effect;
        setup.referenceCurve = e.curve;
        std::string description =
            !e.description.empty() ? e.description : (fs::path(programDirectory()) / "effects/plovenstrand.json").string();
        try {
            setup.panel = makePanel(loadEffectDescription(description), e.values);
        } catch (const DescriptionError &ex) {
            err << "error: cannot load the effect plug-in: " << ex.what() << '\n';
            return kExitPluginNotLoaded;
        }
    }
    for (const char *asset : {"index.html", "three/build/three.module.js"}) {
        if (!fs::is_regular_file(setup.pageFolder / asset)) {
            err << "error: the page's files are missing: " << (setup.pageFolder / asset).string()
                << " (scripts/install-deps.sh installs three.js; build again after it)\n";
            return kExitServerFailed;
        }
    }
    // Removed on each return below, including a failed first run or a port that cannot be opened.
    WorkFolder work;
    if (work.path.empty()) {
        err << "error: cannot make a folder for the runs in " << fs::temp_directory_path().string() << '\n';
        return kExitOutputFailed;
    }
    setup.workFolder = work.path;

    // Ctrl-C and SIGTERM are taken by one thread that stops the server; the
    // server's threads, made later, inherit the mask and never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // sigwait needs the signals blocked, and threads copy the mask when they are created, so this
    // must come before the server. A Ctrl-C during the first run stays pending until the stopper
    // thread takes it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a page closed while it loads must not end the program

    ViewServer server(setup, [&](const std::vector<io::CustomValueDesc> &values, const std::vector<PanelValue> &panel,
                                 const fs::path &folder) { return runOnce(options, file, values, panel, folder); });
    RunOutcome first = server.firstRun();
    out << first.output;
    err << first.errors;
    // A failed run ends the command with its own exit code, after its messages have been printed.
    if (first.code != kExitSuccess) return first.code;

    // The address printed below uses the port returned here, not the one asked for. A requested 0
    // names no port, so the error text leaves it out.
    int port = server.bind(options.port);
    if (port < 0) {
        err << "error: cannot listen on 127.0.0.1" << (options.port ? ":" + std::to_string(options.port) : "") << '\n';
        return kExitServerFailed;
    }
    out << "view: http://127.0.0.1:" << port << "/ (Ctrl-C stops)" << std::endl;

    std::atomic<bool> served{false};
    // Sleeps in sigwait until a signal comes, then repeats the stop every 20 milliseconds until
    // the main thread reports that serving has ended.
    std::thread stopper([&] {
        int signalNumber = 0;
        sigwait(&stopSignals, &signalNumber);
        // The server may not have started listening yet: stop until it ends.
        while (!served) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    server.serve();
    // Set before the wake-up below, so that a stopper woken by it skips the loop. If a real signal
    // ended the server, this is what lets the loop finish.
    served = true;
    // Blocked in the stopper too, this SIGTERM does not kill the process: sigwait takes it, or it
    // stays pending if the stopper is past that call. It must precede the join, after which the
    // handle is no longer valid.
    pthread_kill(stopper.native_handle(), SIGTERM);  // wakes the stopper when the server ended by itself
    stopper.join();
    out << "view: stopped" << std::endl;
    return kExitSuccess;
}

}  // namespace saahost::cli
