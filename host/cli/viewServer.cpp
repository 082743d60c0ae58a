/*
 * Answers the page's HTTP requests and keeps one successful run as the one on show. The
 * constructor ties each route to a method that builds a Reply, and one lambda turns a Reply into
 * the response. A rerun goes from the posted values through the panel to the runner, which writes
 * into a new numbered folder; only exit code 0 makes that folder current, so a failed run leaves
 * the earlier result in place. Handlers take state_ to read or swap the current run, while
 * running_ is held across a whole rerun. Call bind() before serve(), because the Host check needs
 * the port it stores.
 */
#include "viewServer.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

namespace saahost::cli {

namespace fs = std::filesystem;
using nlohmann::json;

// A run's folder, removed when the last request that serves from it is done.
struct ViewServer::RunFolder {
    fs::path path;
    int generation = 0;
    ~RunFolder() {
        // The error_code overload reports file errors instead of throwing; an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

namespace {

// The match is case-sensitive, so ".PNG" falls through to the last line. Replies carry nosniff, so
// a browser goes by this type: a new kind of script or style file needs its own entry.
const char *contentTypeOf(const fs::path &file) {
    const std::string extension = file.extension().string();
    if (extension == ".html") return "text/html; charset=utf-8";
    if (extension == ".js") return "text/javascript; charset=utf-8";
    if (extension == ".css") return "text/css; charset=utf-8";
    if (extension == ".png") return "image/png";
    if (extension == ".glb") return "model/gltf-binary";
    if (extension == ".json") return "application/json";
    return "application/octet-stream";
}

std::string errorJson(const std::string &reason) { return json{{"error", reason}}.dump(); }

// The lines of text that begin with one of the prefixes.
json linesStartingWith(const std::string &text, std::initializer_list<const char *> prefixes) {
    // Made an array up front, so that no match gives [] and not null.
    json lines = json::array();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        for (const char *prefix : prefixes)
            if (line.rfind(prefix, 0) == 0) {
                lines.push_back(line);
                // A line that fits two prefixes is added once.
                break;
            }
    return lines;
}

// Checks a request path below a served folder, one name at a time: no empty
// names (so no absolute path), no "." or "..", no symbolic links. Returns the
// HTTP status to refuse with, or 0 with `file` set.
int servedFile(const fs::path &root, const std::string &relative, fs::path &file, std::string &reason) {
    fs::path path = root;
    std::size_t start = 0;
    while (true) {
        // "css/a.css" is taken as "css" (end 3), then from start 4 as "a.css". "css/" and
        // "css//a.css" both yield an empty name and are refused with 403.
        std::size_t end = relative.find('/', start);
        std::string name = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A NUL would cut the name short once the system opens it, and a backslash separates
        // folders on Windows; either could make the opened path differ from the checked one.
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos ||
            name.find('\\') != std::string::npos) {
            reason = "the path leaves the served files";
            return 403;
        }
        path /= name;
        std::error_code ec;
        // symlink_status describes the link itself. Plain status would follow it, and the link
        // test below would never be true.
        fs::file_status status = fs::symlink_status(path, ec);
        if (ec || !fs::exists(status)) {
            reason = "not found";
            return 404;
        }
        if (fs::is_symlink(status)) {
            reason = "links are not served";
            return 403;
        }
        // The last name must be a regular file, so a folder gives 404 and no listing.
        if (end == std::string::npos) {
            if (!fs::is_regular_file(status)) {
                reason = "not found";
                return 404;
            }
            file = path;
            return 0;
        }
        start = end + 1;
    }
}

}  // namespace

ViewServer::ViewServer(ViewSetup setup, SceneRunner runner)
    : setup_(std::move(setup)), runner_(std::move(runner)), http_(std::make_unique<httplib::Server>()) {
    httplib::Server &http = *http_;
    // The library's default also sets SO_REUSEPORT, which would let a second
    // program bind the same port and take part of this one's requests.
    http.set_socket_options([](int socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_payload_max_length(kLargestRequestBody);
    http.set_keep_alive_max_count(100);
    http.set_read_timeout(5);
    http.set_write_timeout(5);

    auto send = [](httplib::Response &response, const Reply &reply) {
        response.status = reply.status;
        // The same address can give other content after a rerun, so the browser must not keep a
        // copy.
        response.set_header("Cache-Control", "no-store");
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_content(reply.body, reply.contentType.c_str());
    };
    // Only requests addressed to this server by its loopback name: a page of
    // another site that a browser reaches through a name of its own is refused.
    http.set_pre_routing_handler([this, send](const httplib::Request &request, httplib::Response &response) {
        if (hostAccepted(request.get_header_value("Host"))) return httplib::Server::HandlerResponse::Unhandled;
        send(response, Reply{403, errorJson("unknown host name")});
        return httplib::Server::HandlerResponse::Handled;
    });
    http.Get("/api/state", [this, send](const httplib::Request &, httplib::Response &response) {
        send(response, stateReply());
    });
    http.Post("/api/run", [this, send](const httplib::Request &request, httplib::Response &response) {
        send(response, rerun(request.get_header_value("Content-Type"), request.body));
    });
    // httplib tries routes in the order they are added: this one must precede the catch-all below,
    // or run files would be looked up in the page folder.
    http.Get("/run/(.*)", [this, send](const httplib::Request &request, httplib::Response &response) {
        std::shared_ptr<RunFolder> folder;
        {
            std::lock_guard<std::mutex> lock(state_);
            // The copied pointer keeps the folder on disk while the file is read, even if a rerun
            // replaces current_ meanwhile.
            folder = current_;
        }
        if (!folder) return send(response, Reply{404, errorJson("no run yet")});
        send(response, fileReply(folder->path, request.matches[1].str()));
    });
    http.Get("/(.*)", [this, send](const httplib::Request &request, httplib::Response &response) {
        std::string relative = request.matches[1].str();
        send(response, fileReply(setup_.pageFolder, relative.empty() ? "index.html" : relative));
    });
    http.set_error_handler([send](const httplib::Request &, httplib::Response &response) {
        // httplib also calls this for error replies the handlers made themselves; those have a
        // body and keep their own reason.
        if (!response.body.empty()) return;
        const char *reason = response.status == 413   ? "the request is too large"
                             : response.status == 414 ? "the address is too long"
                             : response.status == 404 ? "not found"
                                                      : "refused";
        send(response, Reply{response.status, errorJson(reason)});
    });
    http.set_exception_handler([send](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
        send(response, Reply{500, errorJson("the server failed to answer")});
    });
}

ViewServer::~ViewServer() { stop(); }

RunOutcome ViewServer::firstRun() { return runInto({}, setup_.panel); }

int ViewServer::bind(int port) {
    if (port == 0) {
        port_ = http_->bind_to_any_port("127.0.0.1");
    } else {
        // bind_to_port only tells success or failure, so the result is mapped to the port or -1,
        // as in the other branch.
        port_ = http_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    return port_;
}

void ViewServer::serve() { http_->listen_after_bind(); }

void ViewServer::stop() {
    if (http_) http_->stop();
}

bool ViewServer::hostAccepted(const std::string &host) const {
    const std::string port = ":" + std::to_string(port_);
    // An exact comparison: with port 8080, "localhost:8080" passes, while "localhost" alone is
    // refused.
    return host == "127.0.0.1" + port || host == "localhost" + port;
}

RunOutcome ViewServer::runInto(const std::vector<io::CustomValueDesc> &values, const std::vector<PanelValue> &panel) {
    auto folder = std::make_shared<RunFolder>();
    // A failed run uses up its number too: if run 2 fails, the next folder is run-3. No lock
    // guards the counter here; rerun holds running_, and firstRun takes no lock, so it belongs
    // before serve().
    folder->generation = nextRun_++;
    folder->path = setup_.workFolder / ("run-" + std::to_string(folder->generation));
    std::error_code ec;
    fs::create_directories(folder->path, ec);
    RunOutcome outcome;
    if (ec) {
        outcome.code = 7;
        outcome.errors = "error: cannot make the folder " + folder->path.string() + ": " + ec.message() + "\n";
        // Returning without storing the folder drops its last reference, which removes whatever
        // was created.
        return outcome;
    }
    outcome = runner_(values, panel, folder->path);
    if (outcome.code == 0) {
        std::lock_guard<std::mutex> lock(state_);
        // These change under one lock, so stateReply cannot pair one run's messages with another's
        // files. The previous folder is deleted here unless a request still holds it.
        current_ = folder;
        lastOutcome_ = outcome;
        generation_ = folder->generation;
        setup_.panel = panel;
    }
    return outcome;
}

ViewServer::Reply ViewServer::stateReply() {
    std::lock_guard<std::mutex> lock(state_);
    // The number makes each run's address new to the page: "a.glb" in run 3 becomes
    // "/run/a.glb?run=3". The /run/ route ignores it and serves the current run.
    const std::string query = "?run=" + std::to_string(generation_);
    auto runFile = [&](const std::string &name) -> json {
        std::error_code ec;
        // A file the run did not leave is sent as null, so the page gets no dead address.
        if (!current_ || !fs::is_regular_file(current_->path / name, ec)) return nullptr;
        return "/run/" + name + query;
    };
    json state = {
        {"scene", setup_.sceneName},
        {"frames", {setup_.firstFrame, setup_.lastFrame}},
        {"fps", setup_.framesPerSecond},
        {"referenceCurve", setup_.referenceCurve},
        {"values", json::parse(panelJson(setup_.panel))},
        {"run", generation_},
        {"glb", runFile(setup_.glbName)},
        {"preview", runFile(setup_.previewName)},
        {"messages", linesStartingWith(lastOutcome_.output, {"info: ", "warning: ", "error: "})},
        {"summary", linesStartingWith(lastOutcome_.output, {"summary: "})},
    };
    return Reply{200, state.dump()};
}

ViewServer::Reply ViewServer::rerun(const std::string &contentType, const std::string &body) {
    // A prefix test, so "application/json; charset=utf-8" passes as well.
    if (contentType.rfind("application/json", 0) != 0)
        return Reply{400, errorJson("expected the values as Content-Type: application/json")};
    std::vector<PanelValue> panel;
    {
        std::lock_guard<std::mutex> lock(state_);
        // This copy serves to check the request before running_ is tried, so bad values get 400
        // even during a run.
        panel = setup_.panel;
    }
    std::vector<io::CustomValueDesc> values;
    std::string problem = readPanelRequest(body, panel, values);
    if (!problem.empty()) return Reply{400, errorJson(problem)};

    // try_to_lock answers 409 at once, where a plain lock would queue the request behind the run.
    std::unique_lock<std::mutex> running(running_, std::try_to_lock);
    if (!running.owns_lock()) return Reply{409, errorJson("a run is going on: one scene runs at a time")};
    {
        // The panel as the last run left it (the names and types never change).
        std::lock_guard<std::mutex> lock(state_);
        // Another run may have finished since the first copy. If it changed a value from 1 to 2
        // and this request does not set that value, the old copy would put it back to 1.
        panel = setup_.panel;
    }
    applyToPanel(panel, values);
    // state_ must be free here: runInto locks it itself, and a std::mutex cannot be taken twice by
    // one thread. Other requests are also answered while the scene runs.
    RunOutcome outcome = runInto(values, panel);
    if (outcome.code != 0) {
        // The program's own words: its error text, else the run's error lines.
        std::string text = outcome.errors;
        for (const auto &line : linesStartingWith(outcome.output, {"error: ", "summary: the effect reported errors"}))
            text += line.get<std::string>() + "\n";
        return Reply{422, json{{"error", text}, {"code", outcome.code}}.dump()};
    }
    // running_ is still held while this reply is built, so it describes the run just made and not
    // a later one.
    return stateReply();
}

ViewServer::Reply ViewServer::fileReply(const fs::path &root, const std::string &relative) {
    fs::path file;
    std::string reason;
    if (int refused = servedFile(root, relative, file, reason)) return Reply{refused, errorJson(reason)};
    // Binary mode keeps the bytes of images and models unchanged where text mode would translate
    // line ends.
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return Reply{404, errorJson("not found")};
    std::ostringstream content;
    content << in.rdbuf();
    return Reply{200, content.str(), contentTypeOf(file)};
}

}  // namespace saahost::cli
