// The HTTP server of `plovenstrand view`: serves its page and the page's
// assets, the current run's files and the run's state, and re-runs the scene
// with the values the page sends. Bound to 127.0.0.1 only; one run at a time.
#pragma once

#include "viewPanel.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace saahost::cli {

// What a run printed and how it ended.
struct RunOutcome {
    int code = 0;        // exit code (exitCodes.h)
    std::string output;  // status-bar messages and summary, as `run` prints them
    std::string errors;  // the program's own error text
};

struct ViewSetup {
    std::string sceneName;        // the scene file's name, for the page's title
    std::string glbName;          // SCENE.glb, the run's animation
    std::string previewName;      // the falloff picture a run may leave beside it
    int firstFrame = 1;
    int lastFrame = 1;
    double framesPerSecond = 24;
    std::string referenceCurve;   // the effect's curve; empty: none
    std::vector<PanelValue> panel;
    std::filesystem::path pageFolder;  // the page and its assets
    std::filesystem::path workFolder;  // each run gets a folder in here
};

// Runs the scene with `values` set after the file's own (`panel` is the whole
// panel with them) and writes its results into `folder`.
using SceneRunner = std::function<RunOutcome(const std::vector<io::CustomValueDesc> &values,
                                             const std::vector<PanelValue> &panel,
                                             const std::filesystem::path &folder)>;

// The largest request body taken: the panel's values need far less.
constexpr std::size_t kLargestRequestBody = 64 * 1024;

class ViewServer {
public:
    ViewServer(ViewSetup setup, SceneRunner runner);
    ~ViewServer();
    ViewServer(const ViewServer &) = delete;
    ViewServer &operator=(const ViewServer &) = delete;

    // Runs the scene with its own values; the outcome tells whether there is
    // a result to show.
    RunOutcome firstRun();

    // Binds 127.0.0.1 at `port` (0: any free one); returns the port, -1 when
    // it cannot be bound.
    int bind(int port);
    // Answers requests until stop() is called (from any thread).
    void serve();
    void stop();

private:
    struct RunFolder;
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
    };

    // Runs with `values` into a new folder; on success it becomes current.
    RunOutcome runInto(const std::vector<io::CustomValueDesc> &values, const std::vector<PanelValue> &panel);
    Reply stateReply();
    Reply rerun(const std::string &contentType, const std::string &body);
    Reply fileReply(const std::filesystem::path &root, const std::string &relative);
    bool hostAccepted(const std::string &host) const;

    ViewSetup setup_;
    SceneRunner runner_;
    std::unique_ptr<httplib::Server> http_;
    int port_ = -1;
    int nextRun_ = 1;
    std::mutex running_;  // held for a whole run: one scene at a time
    std::mutex state_;    // guards what follows
    std::shared_ptr<RunFolder> current_;
    RunOutcome lastOutcome_;
    int generation_ = 0;
};

}  // namespace saahost::cli
