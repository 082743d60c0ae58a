// `plovenstrand view`'s server, run as the program and asked over loopback
// sockets with raw requests, so that each request line is exactly what a
// hostile client could send: what it serves, what it refuses and why.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Reply {
    int status = 0;
    std::string head;  // the status line and headers
    std::string body;
};

// A connected loopback socket, -1 when it cannot connect.
int connectTo(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Sends `request` as it is and reads the whole answer.
Reply ask(int port, const std::string &request) {
    Reply reply;
    int s = connectTo(port);
    if (s < 0) return reply;
    timeval timeout{20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before taking all of a refused body
        sent += std::size_t(n);
    }
    std::string answer;
    char buffer[4096];
    // Up to the end of the answer's body: the server may keep the connection.
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, std::size_t(n));
        std::size_t headEnd = answer.find("\r\n\r\n");
        std::smatch length;
        if (headEnd != std::string::npos &&
            std::regex_search(answer.cbegin(), answer.cbegin() + long(headEnd), length,
                              std::regex(R"(Content-Length: (\d+))", std::regex::icase)) &&
            answer.size() >= headEnd + 4 + std::stoul(length[1]))
            break;
    }
    close(s);
    std::smatch m;
    if (std::regex_search(answer, m, std::regex(R"(^HTTP/1\.1 (\d{3}))"))) reply.status = std::stoi(m[1]);
    std::size_t bodyAt = answer.find("\r\n\r\n");
    if (bodyAt != std::string::npos) {
        reply.head = answer.substr(0, bodyAt);
        reply.body = answer.substr(bodyAt + 4);
    }
    return reply;
}

std::string get(int port, const std::string &target, const std::string &host = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
           "\r\nConnection: close\r\n\r\n";
}

std::string post(int port, const std::string &body, const std::string &type = "application/json") {
    return "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The same body sent in chunks of `chunk` bytes, with no Content-Length.
std::string postChunked(int port, const std::string &body, std::size_t chunk) {
    std::string request = "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        std::size_t n = std::min(chunk, body.size() - at);
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        request += size + body.substr(at, n) + "\r\n";
    }
    return request + "0\r\n\r\n";
}


// Clients that send a request head one line at a time, a line every
// `interval`, for at most `lines` lines: they hold their connections as long
// as the server lets them.
class SlowClients {
public:
    SlowClients(int port, int count, std::chrono::milliseconds interval, int lines) {
        for (int i = 0; i < count; ++i)
            if (int s = connectTo(port); s >= 0) sockets_.push_back(s);
        trickle_ = std::thread([this, port, interval, lines] {
            const std::string first = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
            const std::string more = "X-Slow: 1\r\n";
            for (int line = 0; line < lines && !done_; ++line) {
                for (int s : sockets_) send(s, line == 0 ? first.data() : more.data(), line == 0 ? first.size() : more.size(),
                                            MSG_NOSIGNAL);
                for (auto until = std::chrono::steady_clock::now() + interval;
                     !done_ && std::chrono::steady_clock::now() < until;)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~SlowClients() {
        done_ = true;
        trickle_.join();
        for (int s : sockets_) close(s);
    }
    std::size_t connected() const { return sockets_.size(); }
    // How many of the connections the server has answered or closed.
    int endedByServer() const {
        int ended = 0;
        for (int s : sockets_) {
            pollfd p{s, POLLIN, 0};
            ended += poll(&p, 1, 0) > 0;
        }
        return ended;
    }

private:
    std::vector<int> sockets_;
    std::thread trickle_;
    std::atomic<bool> done_{false};
};

// The program serving a scene, with its temporary files in a folder of the test.
class ViewProcess {
public:
    ViewProcess(const std::string &scene, const fs::path &temporary, const std::vector<std::string> &extra = {}) {
        fs::create_directories(temporary);
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            setenv("TMPDIR", temporary.c_str(), 1);
            std::vector<std::string> args{CLI_TEST_PROGRAM, "view", scene};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        output_ = out[0];
        // Up to the address line, or the end of the program.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::smatch m;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!readSome(200)) break;
            if (std::regex_search(printed_, m, std::regex(R"(view: http://127\.0\.0\.1:(\d+)/)"))) {
                port_ = std::stoi(m[1]);
                break;
            }
        }
    }
    ~ViewProcess() {
        if (pid_ > 0 && exitCode_ == kRunning) stop(SIGKILL);
        if (output_ >= 0) close(output_);
    }

    int port() const { return port_; }
    const std::string &printed() const { return printed_; }

    // Sends the signal, then waits for the end: the exit code, -1 when it did
    // not exit by itself.
    int stop(int signalNumber) {
        kill(pid_, signalNumber);
        return waitForExit();
    }
    // Waits up to a minute, then ends the program: -1.
    int waitForExit() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (readSome(200) && std::chrono::steady_clock::now() < deadline) {
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode_;
    }

private:
    static constexpr int kRunning = -2;

    // Reads what the program printed within the wait; false once its output has ended.
    bool readSome(int milliseconds) {
        pollfd p{output_, POLLIN, 0};
        if (poll(&p, 1, milliseconds) <= 0) return true;
        char buffer[4096];
        ssize_t n = read(output_, buffer, sizeof buffer);
        if (n <= 0) return false;
        printed_.append(buffer, std::size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    int port_ = -1;
    int exitCode_ = kRunning;
    std::string printed_;
};

const std::string kBend = std::string(CLI_TEST_SCENES) + "/bend.json";

// A scratch folder of this test process: ctest runs the tests of this file
// side by side, each in a process of its own.
fs::path scratch(const std::string &name) {
    return fs::temp_directory_path() / (name + "_" + std::to_string(getpid()));
}

// One server for the whole suite: starting it runs the scene.
class ViewServer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        temporary_ = scratch("plovenstrand_view_test");
        fs::remove_all(temporary_);
        view_ = new ViewProcess(kBend, temporary_);
    }
    static void TearDownTestSuite() {
        delete view_;
        fs::remove_all(temporary_);
    }
    void SetUp() override { ASSERT_GT(view_->port(), 0) << view_->printed(); }

    static int port() { return view_->port(); }
    // The folder of the run the server shows now.
    static fs::path currentRunFolder() {
        fs::path newest;
        for (const auto &work : fs::directory_iterator(temporary_))
            for (const auto &run : fs::directory_iterator(work.path()))
                if (newest.empty() || run.path().filename().string().size() > newest.filename().string().size() ||
                    run.path().filename() > newest.filename())
                    newest = run.path();
        return newest;
    }
    static int runNumber() {
        std::smatch m;
        std::string state = ask(port(), get(port(), "/api/state")).body;
        return std::regex_search(state, m, std::regex(R"("run":(\d+))")) ? std::stoi(m[1]) : -1;
    }

    static inline fs::path temporary_;
    static inline ViewProcess *view_ = nullptr;
};

struct PathCase {
    const char *target;
    int status;
};

TEST_F(ViewServer, ServesOnlyThePageItsAssetsAndTheRunsFiles) {
    // The program's own folder, a level above the page's, holds files that
    // must stay out of reach: the effect's description among them.
    const PathCase cases[] = {
        {"/", 200},
        {"/view.js", 200},
        {"/three/build/three.module.js", 200},
        {"/run/bend.glb", 200},
        {"/run/falloff.png", 200},
        {"/missing.js", 404},
        {"/run/missing.glb", 404},
        {"/three", 404},  // a folder is no file
        {"/../effects/plovenstrand.json", 403},
        {"/three/../../effects/plovenstrand.json", 403},
        {"/%2e%2e/effects/plovenstrand.json", 403},
        {"/%2E%2E%2Feffects%2Fplovenstrand.json", 403},
        {"/run/..%2f..%2f..%2fetc%2fpasswd", 403},
        {"/run/%2e%2e/run-1/bend.glb", 403},
        {"//etc/passwd", 403},
        {"/%2fetc%2fpasswd", 403},
        {"/run//etc/passwd", 403},
        {"/./view.js", 403},
        {"/view.js%00.png", 403},
        {"/..\\effects\\plovenstrand.json", 403},
    };
    for (const PathCase &c : cases) EXPECT_EQ(ask(port(), get(port(), c.target)).status, c.status) << c.target;
}

TEST_F(ViewServer, RefusesSymbolicLinksInTheRunsFolder) {
    const fs::path run = currentRunFolder();
    ASSERT_TRUE(fs::exists(run / "bend.glb")) << run;
    fs::create_symlink("/etc/passwd", run / "passwd");
    fs::create_symlink(run, run / "again");  // a link that stays inside is still a link
    EXPECT_EQ(ask(port(), get(port(), "/run/passwd")).status, 403);
    EXPECT_EQ(ask(port(), get(port(), "/run/again/bend.glb")).status, 403);
}

TEST_F(ViewServer, AnswersOnlyItsOwnHostName) {
    EXPECT_EQ(ask(port(), get(port(), "/", "localhost:" + std::to_string(port()))).status, 200);
    EXPECT_EQ(ask(port(), get(port(), "/", "attacker.example:" + std::to_string(port()))).status, 403);
    EXPECT_EQ(ask(port(), get(port(), "/api/state", "127.0.0.1")).status, 403);
    // The raw value is compared: no decoding makes another name this one.
    EXPECT_EQ(ask(port(), get(port(), "/", "127.0.0.1%3a" + std::to_string(port()))).status, 403);
    const std::string twoHosts = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                 "\r\nHost: attacker.example\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(ask(port(), twoHosts).status, 400);
}

TEST_F(ViewServer, ForbidsFramingAndUseFromOtherSites) {
    for (const char *target : {"/", "/run/falloff.png", "/api/state", "/missing.js"}) {
        const std::string head = ask(port(), get(port(), target)).head;
        for (const char *header : {"Content-Security-Policy: frame-ancestors 'none'", "X-Frame-Options: DENY",
                                   "Cross-Origin-Resource-Policy: same-origin", "X-Content-Type-Options: nosniff"})
            EXPECT_NE(head.find(header), std::string::npos) << target << " lacks " << header << "\n" << head;
    }
}

TEST_F(ViewServer, ServesTheRunsFilesOnlyForTheRunNamed) {
    const int run = runNumber();
    ASSERT_GT(run, 0);
    const PathCase cases[] = {
        {"/run/bend.glb", 200},
        {"/run/bend.glb?run=RUN", 200},
        {"/run/bend.glb?run=OLD", 404},
        {"/run/bend.glb?run=999", 404},
        {"/run/bend.glb?run=x", 404},
        {"/run/falloff.png?run=OLD", 404},
    };
    for (const PathCase &c : cases) {
        std::string target = std::regex_replace(c.target, std::regex("RUN"), std::to_string(run));
        target = std::regex_replace(target, std::regex("OLD"), std::to_string(run - 1));
        EXPECT_EQ(ask(port(), get(port(), target)).status, c.status) << target;
    }
}

struct ValueCase {
    std::string body;
    std::string reason;  // part of the 400's reason
};

TEST_F(ViewServer, RefusesValuesThePanelDoesNotHaveWithTheReason) {
    const int before = runNumber();
    const ValueCase cases[] = {
        {R"({"Pwer": 50})", R"(no custom value \"Pwer\")"},
        {R"({"Power": "50"})", "Power is a float: expected a number"},
        {R"({"Power": true})", "Power is a float: expected a number"},
        {R"({"Power": null})", "Power is a float: expected a number"},
        {R"({"Power": 1e7})", "Power must be from -1000000 to 1000000"},
        {R"({"targetObject": 1})", "targetObject is a state: expected true or false"},
        {R"({"iconName": 5})", "iconName is a string: expected a string"},
        {R"({"iconName": ")" + std::string(300, 'x') + R"("})", "iconName is longer than 256 bytes"},
        {R"({"iconName": "\n\ninfo: injected"})", "iconName holds a control character"},
        {R"({"iconName": "a\u0000b"})", "iconName holds a control character"},
        {R"({"iconName": "a\u009bb"})", "iconName holds a control character (U+009B)"},
        {R"({"iconName": "a\u202eb"})", "iconName holds a control character (U+202E)"},
        {R"({"dampingSpl1": true, "dampingSpl3": true})", "the radio group damping has more than one member on"},
        {R"([{"Power": 50}])", "expected a JSON object of value names to values"},
        {R"({"Power": 50)", "the body is not JSON"},
        {"", "the body is not JSON"},
    };
    for (const ValueCase &c : cases) {
        Reply r = ask(port(), post(port(), c.body));
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.body << " -> " << r.body;
    }
    Reply form = ask(port(), post(port(), "Power=50", "application/x-www-form-urlencoded"));
    EXPECT_EQ(form.status, 400);
    EXPECT_NE(form.body.find("Content-Type: application/json"), std::string::npos) << form.body;
    EXPECT_EQ(runNumber(), before) << "a refused request ran the scene";
}

TEST_F(ViewServer, BoundsRequestSizes) {
    std::string big(1 << 20, ' ');
    EXPECT_EQ(ask(port(), post(port(), "{\"Power\": 50" + big + "}")).status, 413);
    // A chunked body is bounded as a whole, chunk sizes aside.
    const int before = runNumber();
    EXPECT_EQ(ask(port(), postChunked(port(), "{\"Power\": 50" + big + "}", 4096)).status, 413);
    EXPECT_EQ(ask(port(), postChunked(port(), "{\"Power\": 50" + big + "}", big.size() + 20)).status, 413);
    EXPECT_EQ(runNumber(), before) << "a body beyond the bound ran the scene";
    EXPECT_EQ(ask(port(), get(port(), "/" + std::string(20000, 'a'))).status, 414);
    std::string longHeader = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\nX-Padding: " +
                             std::string(20000, 'a') + "\r\nConnection: close\r\n\r\n";
    Reply r = ask(port(), longHeader);
    EXPECT_TRUE(r.status == 0 || r.status >= 400) << r.status;  // refused or dropped, never served
    EXPECT_EQ(ask(port(), get(port(), "/api/state")).status, 200) << "the server still answers";
}

TEST_F(ViewServer, RerunsWithThePanelsValuesAndKeepsTheResultOfAFailedRun) {
    const int before = runNumber();
    Reply ran = ask(port(), post(port(), R"({"Power": 50, "dampingSpl4": true, "dampingSpl2": false})"));
    ASSERT_EQ(ran.status, 200) << ran.body;
    EXPECT_EQ(runNumber(), before + 1);
    EXPECT_NE(ran.body.find(R"("name":"Power","type":"float","value":50.0)"), std::string::npos) << ran.body;
    EXPECT_NE(ran.body.find(R"("name":"dampingSpl4","type":"state","value":true)"), std::string::npos) << ran.body;
    EXPECT_NE(ran.body.find(R"("name":"dampingSpl2","type":"state","value":false)"), std::string::npos) << ran.body;
    EXPECT_EQ(ran.body.find("SI_NO_ENVELOP_OPTIM"), std::string::npos) << "the runs are set up as the docs say";

    // Scope "selected" with only the curve selected: the effect fails at
    // every frame, and says so on the status bar.
    Reply failed = ask(port(), post(port(), R"({"targetSelected": true})"));
    EXPECT_EQ(failed.status, 422) << failed.body;
    EXPECT_NE(failed.body.find("error: SOFTIMAGE|SDK function"), std::string::npos) << failed.body;
    EXPECT_NE(failed.body.find(R"("code":6)"), std::string::npos) << failed.body;
    EXPECT_EQ(runNumber(), before + 1) << "the failed run replaced the result";
    EXPECT_EQ(ask(port(), get(port(), "/run/bend.glb")).status, 200);
    std::string state = ask(port(), get(port(), "/api/state")).body;
    EXPECT_NE(state.find(R"("name":"targetScene","type":"state","value":true)"), std::string::npos) << state;
}

// The page shows each value as the effect's description labels it, and says
// what the scene selects: the shipped description labels every value.
TEST_F(ViewServer, StateHasTheDescriptionsLabelsAndTheScenesSelection) {
    const nlohmann::json state = nlohmann::json::parse(ask(port(), get(port(), "/api/state")).body);
    EXPECT_EQ(state["labels"]["StDamp"],
              (nlohmann::json{{"label", "Start Damping"},
                              {"section", "Damping"},
                              {"unit", "%"},
                              {"hint", "Part of the radius, from the curve outwards, where the weight stays full; "
                                       "from 0 to 100."}}));
    EXPECT_EQ(state["selection"], nlohmann::json::array());
    ASSERT_EQ(state["values"].size(), 30u);
    for (const nlohmann::json &value : state["values"]) {
        const nlohmann::json &shown = state["labels"][value["name"].get<std::string>()];
        EXPECT_TRUE(shown.contains("label") && shown.contains("section") && shown.contains("hint"))
            << value["name"] << " is shown without a label, section or hint";
    }
}

TEST_F(ViewServer, TakesASmallChunkedBody) {
    const int before = runNumber();
    Reply ran = ask(port(), postChunked(port(), R"({"Power": 60})", 5));
    ASSERT_EQ(ran.status, 200) << ran.body;
    EXPECT_GT(runNumber(), before);
    EXPECT_NE(ran.body.find(R"("name":"Power","type":"float","value":60.0)"), std::string::npos) << ran.body;
}

TEST_F(ViewServer, KeepsAnsweringWhileSlowClientsTrickleTheirHeads) {
    // More slow clients than a pool of workers would have, each sending a
    // header line a second for longer than a request head may take.
    SlowClients slow(port(), 12, std::chrono::seconds(1), 40);
    ASSERT_EQ(slow.connected(), 12u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(port(), get(port(), "/api/state")).status, 200) << i;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slow.endedByServer() < 12 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(slow.endedByServer(), 12) << "a request head that never ends holds its connection";
}

TEST_F(ViewServer, AnswersManyClientsAtOnce) {
    // Many downloads at once, as a page and its tabs make: each is answered
    // in good time (a short listen queue drops connections, which then wait
    // for their retries).
    constexpr int kClients = 200;
    const std::string request = get(port(), "/run/bend.glb");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::vector<pollfd> clients;
    for (int i = 0; i < kClients && std::chrono::steady_clock::now() < deadline; ++i) {
        int s = connectTo(port());
        if (s < 0) continue;
        send(s, request.data(), request.size(), MSG_NOSIGNAL);
        clients.push_back({s, POLLIN, 0});
    }
    // Each client reads until the server closes its connection (Connection: close).
    std::vector<std::string> answers(clients.size());
    int open = int(clients.size());
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(clients.data(), clients.size(), 200) <= 0) continue;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (clients[i].fd < 0 || !(clients[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = recv(clients[i].fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                answers[i].append(buffer, std::size_t(n));
                continue;
            }
            close(clients[i].fd);
            clients[i].fd = -1;
            --open;
        }
    }
    int answered = 0;
    for (const std::string &a : answers) answered += a.rfind("HTTP/1.1 200", 0) == 0;
    for (pollfd &c : clients)
        if (c.fd >= 0) close(c.fd);
    EXPECT_EQ(answered, kClients);
}

TEST_F(ViewServer, RefusesAPortInUseBeforeRunningTheScene) {
    ViewProcess second(kBend, temporary_ / "second", {"--port", std::to_string(port())});
    EXPECT_EQ(second.waitForExit(), 8) << second.printed();
    EXPECT_NE(second.printed().find("error: cannot listen on 127.0.0.1:" + std::to_string(port())), std::string::npos)
        << second.printed();
    EXPECT_EQ(second.printed().find("summary:"), std::string::npos) << "the scene ran first:\n" << second.printed();
}

TEST(ViewProgram, StopsCleanlyOnCtrlCSigtermAndSighupAndLeavesNoFiles) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        const fs::path temporary = scratch("plovenstrand_view_stop");
        fs::remove_all(temporary);
        {
            ViewProcess view(kBend, temporary);
            ASSERT_GT(view.port(), 0) << view.printed();
            // Clients in the middle of their requests do not hold the program.
            SlowClients slow(view.port(), 8, std::chrono::seconds(1), 40);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const auto signalled = std::chrono::steady_clock::now();
            EXPECT_EQ(view.stop(signalNumber), 0) << signalNumber << "\n" << view.printed();
            EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10))
                << "signal " << signalNumber << " waited for the slow clients";
            EXPECT_NE(view.printed().find("view: stopped"), std::string::npos) << view.printed();
        }
        EXPECT_TRUE(fs::is_empty(temporary)) << "the runs' folder is left behind";
        fs::remove_all(temporary);
    }
}

TEST(ViewProgram, ABadSceneEndsAsRunEnds) {
    const fs::path temporary = scratch("plovenstrand_view_bad");
    fs::remove_all(temporary);
    ViewProcess view(std::string(CLI_TEST_SCENES) + "/syntax_error.json", temporary);
    EXPECT_EQ(view.waitForExit(), 3);
    EXPECT_NE(view.printed().find("syntax_error.json:4:28: error: invalid JSON"), std::string::npos) << view.printed();
    fs::remove_all(temporary);
}

// A scene of the test effect (statusEffect.cpp) written into `folder`.
fs::path writeStatusScene(const fs::path &folder) {
    fs::create_directories(folder);
    const fs::path scene = folder / "status.json";
    std::ofstream(scene) << R"({"format": "plovenstrand-scene", "version": 1, "frames": [1, 2],
      "models": [{"name": "spine", "type": "spline", "splineType": "linear", "vertices": [[0,0,0],[0,5,0]]}],
      "effect": {"curve": "spine", "plugin": ")" CLI_TEST_STATUS_PLUGIN R"(", "description": ")"
                         CLI_TEST_STATUS_DESCRIPTION R"("}})";
    return scene;
}

// The program serving a scene of the test effect, with `variable` naming a
// file the effect looks for in each run: the test makes it to trigger what
// the variable asks for.
class ViewOfTestEffect : public testing::Test {
protected:
    void start(const char *variable) {
        temporary_ = scratch(std::string("plovenstrand_view_") + variable);
        fs::remove_all(temporary_);
        trigger_ = temporary_ / "trigger";
        setenv(variable, trigger_.c_str(), 1);
        view_ = std::make_unique<ViewProcess>(writeStatusScene(temporary_ / "scene").string(), temporary_ / "tmp");
        unsetenv(variable);
        ASSERT_GT(view_->port(), 0) << view_->printed();
        std::ofstream(trigger_) << "";
    }
    void TearDown() override {
        view_.reset();
        fs::remove_all(temporary_);
    }
    bool runsFolderRemoved() const { return fs::is_empty(temporary_ / "tmp"); }

    fs::path temporary_, trigger_;
    std::unique_ptr<ViewProcess> view_;
};

TEST_F(ViewOfTestEffect, ACrashOfTheEffectInARerunIsTheRunsErrorNotTheServers) {
    start("CLITEST_ABORT_IF");
    const int port = view_->port();
    Reply crashed = ask(port, post(port, "{}"));
    EXPECT_EQ(crashed.status, 422) << crashed.body;
    EXPECT_NE(crashed.body.find("signal 6 (Aborted)"), std::string::npos) << crashed.body;
    fs::remove(trigger_);
    EXPECT_EQ(ask(port, post(port, "{}")).status, 200) << "the server did not outlive the crash";
    EXPECT_EQ(view_->stop(SIGTERM), 0) << view_->printed();
    EXPECT_TRUE(runsFolderRemoved());
}

TEST_F(ViewOfTestEffect, CtrlCDuringARunStopsTheRun) {
    start("CLITEST_SLEEP_IF");
    const int port = view_->port();
    // The run sleeps for a minute in the effect; its request is left open.
    int client = connectTo(port);
    const std::string request = post(port, "{}");
    send(client, request.data(), request.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(ask(port, post(port, "{}")).status, 409) << "the run had not started";
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(view_->stop(SIGINT), 0) << view_->printed();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20)) << "Ctrl-C waited for the run";
    close(client);
    EXPECT_TRUE(runsFolderRemoved());
}

TEST(ViewProgram, EachRunReadsTheSceneFileAgain) {
    // A name that is not UTF-8, as a file system allows: messages that name
    // the file carry it.
    const fs::path temporary = scratch("plovenstrand_view_reread");
    fs::remove_all(temporary);
    fs::create_directories(temporary / "scene");
    const fs::path scene = temporary / "scene" / "bend\xff.json";
    std::string text;
    {
        std::ifstream in(kBend);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream(scene) << text;
    {
        ViewProcess view(scene.string(), temporary / "tmp");
        ASSERT_GT(view.port(), 0) << view.printed();
        const int port = view.port();
        std::string state = ask(port, get(port, "/api/state")).body;
        EXPECT_NE(state.find(R"("frames":[1,5])"), std::string::npos) << state;

        // Other frames, rate and curve name: the page follows the run.
        std::string edited = std::regex_replace(text, std::regex(R"("frames": \[1, 5\])"), R"("frames": [2, 4], "fps": 30)");
        edited = std::regex_replace(edited, std::regex("spine"), "spine (copy");
        std::ofstream(scene) << edited;
        Reply ran = ask(port, post(port, "{}"));
        ASSERT_EQ(ran.status, 200) << ran.body;
        for (const char *expected : {R"("frames":[2,4])", R"("fps":30.0)", R"("referenceCurve":"spine (copy")"})
            EXPECT_NE(ran.body.find(expected), std::string::npos) << expected << "\n" << ran.body;

        std::ofstream(scene) << "{";
        Reply failed = ask(port, post(port, "{}"));
        EXPECT_EQ(failed.status, 422) << failed.body;
        EXPECT_NE(failed.body.find("bend\xef\xbf\xbd.json"), std::string::npos) << failed.body;
        EXPECT_NE(failed.body.find(R"("code":3)"), std::string::npos) << failed.body;
        state = ask(port, get(port, "/api/state")).body;
        EXPECT_NE(state.find(R"("frames":[2,4])"), std::string::npos) << "a failed run changed the page's state";
        EXPECT_EQ(view.stop(SIGTERM), 0) << view.printed();
    }
    fs::remove_all(temporary);
}

}  // namespace
