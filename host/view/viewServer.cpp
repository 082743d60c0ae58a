#include "viewServer.h"

#include "viewFalloff.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <strings.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

namespace saahost::cli {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Connections at once: each has a thread; beyond this many, new ones are closed.
constexpr unsigned kMostConnections = 512;
// A request head (its line and headers) larger than this is refused (414 or 431).
constexpr std::size_t kConnectionMemory = 16 * 1024;
// How much of a body beyond kLargestRequestBody is read (and dropped) to
// answer it with 413; the connection of a larger one is closed.
constexpr std::size_t kLargestDroppedBody = 8 * 1024 * 1024;
// A connection that sends or takes nothing for this long is closed.
constexpr unsigned kIdleSeconds = 10;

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

// JSON text of anything the server says; text that is not UTF-8 (a run's
// error naming a file of such a name) has its bad bytes replaced.
std::string jsonText(const json &value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string errorJson(const std::string &reason) { return jsonText(json{{"error", reason}}); }

// The lines of text that begin with one of the prefixes.
json linesStartingWith(const std::string &text, std::initializer_list<const char *> prefixes) {
    json lines = json::array();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        for (const char *prefix : prefixes)
            if (line.rfind(prefix, 0) == 0) {
                lines.push_back(line);
                break;
            }
    return lines;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The request path with its %XX escapes decoded; false when one is malformed.
bool decodePath(const std::string &raw, std::string &path) {
    path.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            path += raw[i];
            continue;
        }
        if (i + 2 >= raw.size() || hexDigit(raw[i + 1]) < 0 || hexDigit(raw[i + 2]) < 0) return false;
        path += char(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
        i += 2;
    }
    return true;
}

// Checks a request path below a served folder, one name at a time: no empty
// names (so no absolute path), no "." or "..", no symbolic links. Returns the
// HTTP status to refuse with, or 0 with `file` set.
int servedFile(const fs::path &root, const std::string &relative, fs::path &file, std::string &reason) {
    fs::path path = root;
    std::size_t start = 0;
    while (true) {
        std::size_t end = relative.find('/', start);
        std::string name = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos ||
            name.find('\\') != std::string::npos) {
            reason = "the path leaves the served files";
            return 403;
        }
        path /= name;
        std::error_code ec;
        fs::file_status status = fs::symlink_status(path, ec);
        if (ec || !fs::exists(status)) {
            reason = "not found";
            return 404;
        }
        if (fs::is_symlink(status)) {
            reason = "links are not served";
            return 403;
        }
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

MHD_Result countHosts(void *count, MHD_ValueKind, const char *key, const char *) {
    if (strcasecmp(key, "Host") == 0) ++*static_cast<int *>(count);
    return MHD_YES;
}

// A request's body as it arrives.
struct Request {
    std::string body;
    std::size_t received = 0;  // the body's bytes so far, kept or not
    bool answered = false;
};

}  // namespace

// libmicrohttpd's callbacks, which reach the server's private parts.
struct ServerCallbacks {
    static MHD_Result answer(void *self, MHD_Connection *connection, const char *url, const char *method,
                             const char *version, const char *upload, std::size_t *uploadSize, void **context) {
        // Nothing may leave a callback of the C library.
        try {
            return answerOrThrow(self, connection, url, method, version, upload, uploadSize, context);
        } catch (const std::exception &) {
            if (*context != nullptr) static_cast<Request *>(*context)->answered = true;
            return send(connection, {500, errorJson("the server failed to answer")});
        }
    }

    static MHD_Result answerOrThrow(void *self, MHD_Connection *connection, const char *url, const char *method,
                                    const char *, const char *upload, std::size_t *uploadSize, void **context) {
        auto &server = *static_cast<ViewServer *>(self);
        if (*context == nullptr) {
            // The head is complete: the connection is no longer late.
            {
                std::lock_guard<std::mutex> lock(server.connections_);
                server.heads_.erase(connection);
            }
            auto *request = new Request;
            *context = request;
            ViewServer::Reply reply;
            if (!server.answerHead(connection, url, method, reply)) return MHD_YES;  // the body comes next
            request->answered = true;
            return send(connection, std::move(reply));
        }
        auto &request = *static_cast<Request *>(*context);
        if (*uploadSize > 0) {
            // Chunked bodies reach here too: the bound holds however the body
            // comes. The library answers only once the body is in, so the
            // rest of a body too large is read and dropped, up to a point
            // past which the connection is closed.
            request.received += *uploadSize;
            if (request.received > kLargestRequestBody) {
                request.body.clear();
                request.body.shrink_to_fit();
                *uploadSize = 0;
                return request.received > kLargestDroppedBody ? MHD_NO : MHD_YES;
            }
            request.body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        if (request.answered) return MHD_YES;
        request.answered = true;
        if (request.received > kLargestRequestBody) return send(connection, {413, errorJson("the request is too large")});
        const char *type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
        return send(connection, server.rerun(type ? type : "", request.body));
    }

    static MHD_Result send(MHD_Connection *connection, ViewServer::Reply reply) {
        MHD_Response *response =
            reply.file >= 0 ? MHD_create_response_from_fd(reply.fileSize, reply.file)
                            : MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) {
            if (reply.file >= 0) close(reply.file);
            return MHD_NO;
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        // No other site may frame the page (a click on Run could be forged
        // there), read its files, or have them taken for another type.
        MHD_add_response_header(response, "Content-Security-Policy", "frame-ancestors 'none'");
        MHD_add_response_header(response, "X-Frame-Options", "DENY");
        MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        MHD_Result queued = MHD_queue_response(connection, unsigned(reply.status), response);
        MHD_destroy_response(response);
        return queued;
    }

    static void requestDone(void *self, MHD_Connection *connection, void **context, MHD_RequestTerminationCode) {
        delete static_cast<Request *>(*context);
        *context = nullptr;
        // The connection may carry another request: its head has the same time.
        auto &server = *static_cast<ViewServer *>(self);
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        std::lock_guard<std::mutex> lock(server.connections_);
        if (info != nullptr)
            server.heads_[connection] = {info->connect_fd, std::chrono::steady_clock::now() + kRequestHeadTime};
    }

    static void connectionNotice(void *self, MHD_Connection *connection, void **, MHD_ConnectionNotificationCode what) {
        auto &server = *static_cast<ViewServer *>(self);
        std::lock_guard<std::mutex> lock(server.connections_);
        if (what == MHD_CONNECTION_NOTIFY_CLOSED) {
            // Told before the socket is closed: the watcher never touches a closed one.
            server.heads_.erase(connection);
            return;
        }
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info != nullptr)
            server.heads_[connection] = {info->connect_fd, std::chrono::steady_clock::now() + kRequestHeadTime};
    }

    // The path as it came: the server decodes it itself, so that a %00 is
    // seen rather than ending the text.
    static std::size_t keepEscapes(void *, MHD_Connection *, char *text) { return std::strlen(text); }
};

ViewServer::ViewServer(ViewSetup setup, SceneRunner runner) : setup_(std::move(setup)), runner_(std::move(runner)) {}

ViewServer::~ViewServer() {
    stop();
    if (watcher_.joinable()) watcher_.join();
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    else if (listener_ >= 0) close(listener_);
    std::error_code ec;
    if (!current_.empty()) fs::remove_all(current_, ec);
}

int ViewServer::bind(int port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return -1;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second program bind the same
    // port and take part of this one's requests.
    int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, SOMAXCONN) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(listener_);
        listener_ = -1;
        return -1;
    }
    port_ = ntohs(address.sin_port);
    return port_;
}

bool ViewServer::serve() {
    if (listener_ < 0) return false;
    {
        std::lock_guard<std::mutex> lock(stopping_);
        if (stop_) return true;
    }
    daemon_ = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr,
        &ServerCallbacks::answer, this,                                             //
        MHD_OPTION_LISTEN_SOCKET, listener_,                                        //
        MHD_OPTION_CONNECTION_LIMIT, kMostConnections,                              //
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,                      //
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,                                //
        MHD_OPTION_NOTIFY_CONNECTION, &ServerCallbacks::connectionNotice, this,     //
        MHD_OPTION_NOTIFY_COMPLETED, &ServerCallbacks::requestDone, this,           //
        MHD_OPTION_UNESCAPE_CALLBACK, &ServerCallbacks::keepEscapes, nullptr,       //
        MHD_OPTION_END);
    if (daemon_ == nullptr) return false;
    watcher_ = std::thread([this] { watchHeads(); });
    std::unique_lock<std::mutex> lock(stopping_);
    stopped_.wait(lock, [this] { return stop_; });
    lock.unlock();
    watcher_.join();
    // Ends every connection, the slowest too, and waits for their threads.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    listener_ = -1;
    return true;
}

void ViewServer::stop() {
    {
        std::lock_guard<std::mutex> lock(stopping_);
        stop_ = true;
    }
    stopped_.notify_all();
}

void ViewServer::watchHeads() {
    std::unique_lock<std::mutex> lock(stopping_);
    while (!stopped_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> connections(connections_);
        for (auto it = heads_.begin(); it != heads_.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            // The connection's thread sees the end of its socket and closes it.
            shutdown(it->second.socket, SHUT_RDWR);
            it = heads_.erase(it);
        }
    }
}

bool ViewServer::hostAccepted(const std::string &host) const {
    const std::string port = ":" + std::to_string(port_);
    return host == "127.0.0.1" + port || host == "localhost" + port;
}

bool ViewServer::answerHead(MHD_Connection *connection, const std::string &url, const std::string &method, Reply &reply) {
    // Only requests addressed to this server by its loopback name, exactly as
    // sent: a page of another site that a browser reaches through a name of
    // its own is refused.
    int hosts = 0;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &countHosts, &hosts);
    if (hosts != 1) {
        reply = {400, errorJson("expected one Host header")};
        return true;
    }
    if (!hostAccepted(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST))) {
        reply = {403, errorJson("unknown host name")};
        return true;
    }
    if (method == MHD_HTTP_METHOD_POST && url == "/api/run") {
        const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length != nullptr && std::strtoull(length, nullptr, 10) > kLargestRequestBody) {
            reply = {413, errorJson("the request is too large")};
            return true;
        }
        return false;
    }
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
        reply = {405, errorJson("not an address to send to")};
        return true;
    }
    std::string path;
    if (!decodePath(url, path)) {
        reply = {400, errorJson("a malformed %-escape in the address")};
        return true;
    }
    if (path == "/api/state") {
        reply = stateReply();
    } else if (path == "/api/falloff") {
        reply = falloffReply(connection);
    } else if (path.rfind("/run/", 0) == 0) {
        reply = runFileReply(path.substr(5), MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "run"));
    } else if (path.rfind('/', 0) == 0) {
        std::string relative = path.substr(1);
        reply = fileReply(setup_.pageFolder, relative.empty() ? "index.html" : relative);
    } else {
        reply = {404, errorJson("not found")};
    }
    return true;
}

RunOutcome ViewServer::firstRun() { return runInto({}, setup_.panel); }

RunOutcome ViewServer::runInto(const std::vector<io::CustomValueDesc> &values, const std::vector<PanelValue> &panel) {
    const fs::path folder = setup_.workFolder / ("run-" + std::to_string(nextRun_));
    const int generation = nextRun_++;
    std::error_code ec;
    fs::create_directories(folder, ec);
    RunOutcome outcome;
    if (ec) {
        outcome.code = 7;
        outcome.errors = "error: cannot make the folder " + folder.string() + ": " + ec.message() + "\n";
        return outcome;
    }
    outcome = runner_(values, panel, folder);
    fs::path previous = folder;
    if (outcome.code == 0) {
        std::lock_guard<std::mutex> lock(state_);
        previous = current_;
        current_ = folder;
        lastOutcome_ = outcome;
        generation_ = generation;
        setup_.panel = panel;
        if (outcome.playback) setup_.playback = *outcome.playback;
    }
    // Files being sent from it stay readable until they are sent.
    if (!previous.empty()) fs::remove_all(previous, ec);
    return outcome;
}

ViewServer::Reply ViewServer::stateReply() {
    std::lock_guard<std::mutex> lock(state_);
    const std::string query = "?run=" + std::to_string(generation_);
    auto runFile = [&](const std::string &name) -> json {
        std::error_code ec;
        if (current_.empty() || !fs::is_regular_file(current_ / name, ec)) return nullptr;
        return "/run/" + name + query;
    };
    json state = {
        {"scene", setup_.sceneName},
        {"frames", {setup_.playback.firstFrame, setup_.playback.lastFrame}},
        {"fps", setup_.playback.framesPerSecond},
        {"referenceCurve", setup_.playback.referenceCurve},
        {"values", json::parse(panelJson(setup_.panel))},
        {"labels", json::parse(panelLabelsJson(setup_.panel))},
        {"selection", setup_.playback.selection},
        {"run", generation_},
        {"glb", runFile(setup_.glbName)},
        {"preview", runFile(setup_.previewName)},
        {"messages", linesStartingWith(lastOutcome_.output, {"info: ", "warning: ", "error: "})},
        {"summary", linesStartingWith(lastOutcome_.output, {"summary: "})},
    };
    return Reply{200, jsonText(state)};
}

ViewServer::Reply ViewServer::rerun(const std::string &contentType, const std::string &body) {
    if (contentType.rfind("application/json", 0) != 0)
        return Reply{400, errorJson("expected the values as Content-Type: application/json")};
    std::vector<PanelValue> panel;
    {
        std::lock_guard<std::mutex> lock(state_);
        panel = setup_.panel;
    }
    std::vector<io::CustomValueDesc> values;
    std::string problem = readPanelRequest(body, panel, values);
    if (!problem.empty()) return Reply{400, errorJson(problem)};

    std::unique_lock<std::mutex> running(running_, std::try_to_lock);
    if (!running.owns_lock()) return Reply{409, errorJson("a run is going on: one scene runs at a time")};
    {
        // The panel as the last run left it (the names and types never change).
        std::lock_guard<std::mutex> lock(state_);
        panel = setup_.panel;
    }
    applyToPanel(panel, values);
    RunOutcome outcome = runInto(values, panel);
    if (outcome.code != 0) {
        // The program's own words: its error text, else the run's error lines.
        std::string text = outcome.errors;
        for (const auto &line : linesStartingWith(outcome.output, {"error: ", "summary: the effect reported errors"}))
            text += line.get<std::string>() + "\n";
        return Reply{422, jsonText(json{{"error", text}, {"code", outcome.code}})};
    }
    return stateReply();
}

ViewServer::Reply ViewServer::runFileReply(const std::string &relative, const char *runNamed) {
    fs::path folder;
    {
        std::lock_guard<std::mutex> lock(state_);
        // A link names its run: another run's files are not these.
        if (current_.empty() || (runNamed != nullptr && runNamed != std::to_string(generation_)))
            return Reply{404, errorJson("no such run: the page shows another")};
        folder = current_;
    }
    return fileReply(folder, relative);
}

namespace {

struct QueryValues {
    std::vector<std::pair<std::string, std::string>> values;
    bool malformed = false;
};

MHD_Result collectQuery(void *into, MHD_ValueKind, const char *key, const char *value) {
    auto &query = *static_cast<QueryValues *>(into);
    std::string name, text;
    // Kept escaped by the server (see keepEscapes): decoded here.
    if (!decodePath(key, name) || !decodePath(value != nullptr ? value : "", text)) query.malformed = true;
    query.values.emplace_back(std::move(name), std::move(text));
    return MHD_YES;
}

}  // namespace

ViewServer::Reply ViewServer::falloffReply(MHD_Connection *connection) {
    QueryValues query;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collectQuery, &query);
    if (query.malformed) return Reply{400, errorJson("a malformed %-escape in the address")};
    std::vector<PanelValue> panel;
    {
        std::lock_guard<std::mutex> lock(state_);
        panel = setup_.panel;
    }
    std::string answer;
    if (std::string problem = falloffSamples(query.values, std::move(panel), answer); !problem.empty())
        return Reply{400, errorJson(problem)};
    return Reply{200, answer};
}

ViewServer::Reply ViewServer::fileReply(const fs::path &root, const std::string &relative) {
    fs::path file;
    std::string reason;
    if (int refused = servedFile(root, relative, file, reason)) return Reply{refused, errorJson(reason)};
    // Sent from the open file as it is read, never whole in memory.
    int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat status {};
    if (descriptor < 0 || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (descriptor >= 0) close(descriptor);
        return Reply{404, errorJson("not found")};
    }
    Reply reply{200, {}, contentTypeOf(file)};
    reply.file = descriptor;
    reply.fileSize = std::size_t(status.st_size);
    return reply;
}

}  // namespace saahost::cli
