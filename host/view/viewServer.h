// The HTTP server of `plovenstrand view`: serves its page and the page's
// assets, the current run's files and the run's state, and re-runs the scene
// with the values the page sends. Bound to 127.0.0.1 only; one run at a time.
// Each connection has a thread of its own, so a slow client holds only its
// own; a request head must arrive whole within kRequestHeadTime.
#pragma once

#include "viewPanel.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace saahost::cli {

// What the page plays: the scene file's frames, rate, reference curve and
// selection.
struct ScenePlayback {
    int firstFrame = 1;
    int lastFrame = 1;
    double framesPerSecond = 24;
    std::string referenceCurve;          // the effect's curve; empty: none
    std::vector<std::string> selection;  // the models the file selects: "Selected elements" takes these
};

// What a run printed and how it ended.
struct RunOutcome {
    int code = 0;        // exit code (exitCodes.h)
    std::string output;  // status-bar messages and summary, as `run` prints them
    std::string errors;  // the program's own error text
    std::optional<ScenePlayback> playback;  // the scene file as this run read it
};

struct ViewSetup {
    std::string sceneName;        // the scene file's name, for the page's title
    std::string glbName;          // SCENE.glb, the run's animation
    std::string previewName;      // the falloff picture a run may leave beside it
    ScenePlayback playback;
    std::vector<PanelValue> panel;
    std::filesystem::path pageFolder;  // the page and its assets
    std::filesystem::path workFolder;  // each run gets a folder in here
};

// Runs the scene with `values` set after the file's own (`panel` is the whole
// panel with them) and writes its results into `folder`.
using SceneRunner = std::function<RunOutcome(const std::vector<io::CustomValueDesc> &values,
                                             const std::vector<PanelValue> &panel,
                                             const std::filesystem::path &folder)>;

// The largest request body taken, however it is sent: the panel's values
// need far less.
constexpr std::size_t kLargestRequestBody = 64 * 1024;
// The time a request head may take from its connection (or the connection's
// previous request) to its blank line; a browser sends it at once.
constexpr std::chrono::seconds kRequestHeadTime{10};

class ViewServer {
public:
    ViewServer(ViewSetup setup, SceneRunner runner);
    ~ViewServer();
    ViewServer(const ViewServer &) = delete;
    ViewServer &operator=(const ViewServer &) = delete;

    // Binds 127.0.0.1 at `port` (0: any free one) and listens; returns the
    // port, -1 when it cannot be bound.
    int bind(int port);

    // Runs the scene with its own values; the outcome tells whether there is
    // a result to show.
    RunOutcome firstRun();

    // Answers requests until stop() is called (from any thread); false when
    // the server cannot start.
    bool serve();
    void stop();

private:
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        int file = -1;  // an open file to send instead of the body
        std::size_t fileSize = 0;
    };

    // Runs with `values` into a new folder; on success it becomes current.
    RunOutcome runInto(const std::vector<io::CustomValueDesc> &values, const std::vector<PanelValue> &panel);
    Reply stateReply();
    Reply rerun(const std::string &contentType, const std::string &body);
    Reply runFileReply(const std::string &relative, const char *runNamed);
    // The falloff's samples for the panel with the address's values (GET /api/falloff?NAME=VALUE...).
    Reply falloffReply(MHD_Connection *connection);
    Reply fileReply(const std::filesystem::path &root, const std::string &relative);
    bool hostAccepted(const std::string &host) const;

    friend struct ServerCallbacks;  // libmicrohttpd's callbacks
    // The answer to a request whose head is complete; false while its body is to come.
    bool answerHead(MHD_Connection *connection, const std::string &url, const std::string &method, Reply &reply);
    // Ends the connections whose request head is late (a thread of its own).
    void watchHeads();

    ViewSetup setup_;
    SceneRunner runner_;
    int listener_ = -1;
    int port_ = -1;
    MHD_Daemon *daemon_ = nullptr;
    int nextRun_ = 1;
    std::mutex running_;  // held for a whole run: one scene at a time
    std::mutex state_;    // guards what follows
    std::filesystem::path current_;  // the current run's folder; empty: none
    RunOutcome lastOutcome_;
    int generation_ = 0;

    std::mutex connections_;  // guards what follows
    // The connections whose request head is coming: their sockets and deadlines.
    struct Head {
        int socket = -1;
        std::chrono::steady_clock::time_point deadline;
    };
    std::map<MHD_Connection *, Head> heads_;
    std::mutex stopping_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread watcher_;
};

}  // namespace saahost::cli
