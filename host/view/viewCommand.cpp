#include "viewCommand.h"

#include "childRun.h"
#include "exitCodes.h"
#include "runCommand.h"
#include "sceneReader.h"
#include "viewServer.h"

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <variant>

namespace saahost::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char *kPreviewFile = "falloff.png";

ScenePlayback playbackOf(const io::SceneFile &file) {
    ScenePlayback playback;
    playback.firstFrame = file.scene.firstFrame;
    playback.lastFrame = file.scene.lastFrame;
    playback.framesPerSecond = file.scene.framesPerSecond;
    if (file.scene.effect) playback.referenceCurve = file.scene.effect->curve;
    playback.selection = file.scene.selection;
    return playback;
}

// The value of a panel entry by name, when the panel has one of that type.
template <typename T>
const T *panelValue(const std::vector<PanelValue> &panel, const std::string &name) {
    for (const PanelValue &p : panel)
        if (p.name == name) return std::get_if<T>(&p.value);
    return nullptr;
}

// A number as an argument, every digit of the float kept.
std::string numberArgument(double number) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", number);
    return text;
}

// The arguments of `preview` for the panel's damping values, for an effect
// that has them; none otherwise.
std::vector<std::string> previewArguments(const std::vector<PanelValue> &panel, const io::EffectDesc &effect,
                                          const fs::path &file) {
    const double *power = panelValue<double>(panel, "Power");
    const double *startDamping = panelValue<double>(panel, "StDamp");
    if (power == nullptr || startDamping == nullptr) return {};
    std::string curve = "2";  // the preview's own default
    if (const bool *user = panelValue<bool>(panel, "dampingSplUser"); user && *user) curve = "user";
    for (char n = '1'; n <= '6'; ++n)
        if (const bool *on = panelValue<bool>(panel, std::string("dampingSpl") + n); on && *on) curve = n;
    std::vector<std::string> args{"preview", "--power=" + numberArgument(*power),
                                  "--start-damping=" + numberArgument(*startDamping), "--curve=" + curve,
                                  "--out=" + file.string()};
    if (const bool *x = panelValue<bool>(panel, "dampingInvertX"); x && *x) args.push_back("--invert-x");
    if (const bool *y = panelValue<bool>(panel, "dampingInvertY"); y && *y) args.push_back("--invert-y");
    if (!effect.plugin.empty()) args.push_back("--plugin=" + effect.plugin);
    if (!effect.description.empty()) args.push_back("--description=" + effect.description);
    return args;
}

// The values as `run --values` takes them: a JSON object of names to values.
std::string valuesArgument(const std::vector<io::CustomValueDesc> &values) {
    nlohmann::json object = nlohmann::json::object();
    for (const io::CustomValueDesc &v : values) std::visit([&](const auto &x) { object[v.name] = x; }, v.value);
    return object.dump();
}

// Runs the scene as `run` in a child process of its own, which loads the
// plug-in there: a crash of the plug-in is this run's error, and the server
// lives on. Then draws the falloff preview the same way.
RunOutcome runOnce(ChildRuns &children, const ViewOptions &options, const std::vector<io::CustomValueDesc> &values,
                   const std::vector<PanelValue> &panel, const fs::path &folder) {
    RunOutcome outcome;
    // The file is read again at each run, beside the run (which reads it
    // too): the page plays what this run read. A large mesh takes as long
    // to read here as there.
    auto reading = std::async(std::launch::async, [&path = options.scenePath]() -> std::optional<io::SceneFile> {
        try {
            return io::readSceneFile(path);
        } catch (const std::exception &) {
            return std::nullopt;  // the run says what is wrong
        }
    });
    std::vector<std::string> args{"run", "--out=" + folder.string(), "--no-progress", "--weights"};
    if (!values.empty()) args.push_back("--values=" + valuesArgument(values));
    args.insert(args.end(), {"--", options.scenePath});
    ChildResult run = children.run(args);
    std::optional<io::SceneFile> file = reading.get();
    if (file) outcome.playback = playbackOf(*file);
    outcome.output = std::move(run.output);
    outcome.errors = std::move(run.errors);
    if (run.signal != 0) {
        outcome.code = kExitInternalError;
        outcome.errors += "error: the run was ended by " + signalText(run.signal) + "\n";
        return outcome;
    }
    outcome.code = run.exitCode >= 0 ? run.exitCode : kExitInternalError;  // < 0: it did not start
    if (outcome.code == kExitSuccess && file && file->scene.effect) {
        // A preview that fails leaves no picture, and the page says so.
        std::vector<std::string> preview = previewArguments(panel, *file->scene.effect, folder / kPreviewFile);
        if (!preview.empty()) children.run(preview);
    }
    return outcome;
}

// A folder of its own for the runs, removed when the command ends.
struct WorkFolder {
    fs::path path;
    WorkFolder() {
        std::string pattern = (fs::temp_directory_path() / "plovenstrand-view-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~WorkFolder() {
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
    setup.glbName = outputStem(options.scenePath) + ".glb";
    setup.previewName = kPreviewFile;
    setup.playback = playbackOf(file);
    setup.pageFolder = fs::path(programDirectory()) / "view";
    if (file.scene.effect) {
        const io::EffectDesc &e = *file.scene.effect;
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
    WorkFolder work;
    if (work.path.empty()) {
        err << "error: cannot make a folder for the runs in " << fs::temp_directory_path().string() << '\n';
        return kExitOutputFailed;
    }
    setup.workFolder = work.path;

    // Ctrl-C, SIGTERM and SIGHUP are taken by one thread that stops the runs
    // and the server; the server's threads, made later, inherit the mask and
    // never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a page closed while it loads must not end the program

    // The page's runs are set up as the docs tell users to set up theirs: the
    // effect's warning about this variable would head every run's messages.
    setenv("SI_NO_ENVELOP_OPTIM", "1", /*overwrite=*/0);

    ChildRuns children;
    ViewServer server(setup, [&](const std::vector<io::CustomValueDesc> &values, const std::vector<PanelValue> &panel,
                                 const fs::path &folder) { return runOnce(children, options, values, panel, folder); });
    // The port first: a port that is taken ends the program before the scene runs.
    int port = server.bind(options.port);
    if (port < 0) {
        err << "error: cannot listen on 127.0.0.1" << (options.port ? ":" + std::to_string(options.port) : "") << '\n';
        return kExitServerFailed;
    }

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        int signalNumber = 0;
        sigwait(&stopSignals, &signalNumber);
        stopped = true;
        children.stopAll();
        server.stop();
    });
    auto endStopper = [&] {
        if (!stopped) pthread_kill(stopper.native_handle(), SIGTERM);  // wakes it when nothing stopped the program
        stopper.join();
    };

    RunOutcome first = server.firstRun();
    if (stopped) {
        endStopper();
        out << "view: stopped" << std::endl;
        return kExitSuccess;
    }
    out << first.output;
    err << first.errors;
    if (first.code != kExitSuccess) {
        endStopper();
        return first.code;
    }
    out << "view: http://127.0.0.1:" << port << "/ (Ctrl-C stops)" << std::endl;
    bool served = server.serve();
    endStopper();
    if (!served) {
        err << "error: cannot start the server on 127.0.0.1:" << port << '\n';
        return kExitServerFailed;
    }
    out << "view: stopped" << std::endl;
    return kExitSuccess;
}

}  // namespace saahost::cli
