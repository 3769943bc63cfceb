// End-to-end behaviour of the comparison tool: the load generator against
// small fake servers that answer wrongly on purpose, and the orchestrator on
// a tiny load over the models every checkout has.
#include "tests/helper/e2e.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

using namespace e2e;

namespace {

// A listening socket on a free loopback port whose connections are served
// one after another by `serve` on a thread of the test.
struct FakeServer {
    int fd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;

    explicit FakeServer(std::function<void(int)> serve)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(fd, 64), 0);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this, serve = std::move(serve)] {
            while (!stopping) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                serve(c);
                close(c);
            }
        });
    }
    ~FakeServer()
    {
        stopping = true;
        thread.join();
        close(fd);
    }
};

// Reads what one receive gives, waiting at most a second.
std::string recv_some(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0)
        return {};
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void send_text(int fd, const std::string &s)
{
    send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// The numbers of a JSON text by key, nested keys by their own name
// ("wrong_byte", "p99"). A name that comes again keeps its first value: the
// run's own latency comes before the download times and the groups' figures.
std::map<std::string, double> numbers(const std::string &json)
{
    std::map<std::string, double> v;
    std::regex number("\"([a-z0-9_]+)\":(-?[0-9.]+)");
    for (std::sregex_iterator it(json.begin(), json.end(), number), end; it != end; ++it)
        v.emplace((*it)[1], std::stod((*it)[2]));
    return v;
}

// The load generator's JSON line.
std::string loadgen_json(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {bin("loadgen"), "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = run(argv, {}, 60);
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
    return r.out;
}

std::map<std::string, double> loadgen(const std::vector<std::string> &args)
{
    std::string out = loadgen_json(args);
    std::map<std::string, double> v = numbers(out);
    EXPECT_TRUE(v.count("requests")) << out;
    return v;
}

// The JSON object under key, braces included; empty when there is none.
std::string object_at(const std::string &json, const std::string &key)
{
    size_t at = json.find("\"" + key + "\":{");
    if (at == std::string::npos)
        return {};
    size_t open = json.find('{', at);
    int depth = 0;
    for (size_t i = open; i < json.size(); i++) {
        depth += json[i] == '{' ? 1 : json[i] == '}' ? -1 : 0;
        if (depth == 0)
            return json.substr(open, i + 1 - open);
    }
    return {};
}

const std::string page = "<p>a small page</p>\n";

std::string answer(const std::string &status, const std::string &length, const std::string &body,
                   const char *eol = "\r\n")
{
    return "HTTP/1.0 " + status + eol + "Content-type: text/html" + eol + "Content-length: " + length + eol + eol +
           body;
}

}  // namespace

TEST(Loadgen, CountsRightAnswersOfAToggleServer)
{
    for (const char *server : {"echofloor", "flipiter"}) {
        int port = free_port();
        Proc p = start({bin(server), std::to_string(port)});
        ASSERT_TRUE(wait_listening(p, port)) << server;
        auto v =
            loadgen({"--port", std::to_string(port), "--conns", "3", "--count", "300", "--msgs", "5", "--size", "100"});
        EXPECT_EQ(v["requests"], 300) << server;
        // 60 sessions of 5 messages, and at most one cut short per client
        // when the count runs out.
        EXPECT_GE(v["conns_done"], 60) << server;
        EXPECT_LE(v["conns_done"], 63) << server;
        EXPECT_EQ(v["errors_total"], 0) << server;
        EXPECT_EQ(v["bytes_in"], 300 * 100) << server;
        EXPECT_GT(v["p50"], 0) << server;
        EXPECT_LE(v["p50"], v["p99"]) << server;
        EXPECT_LE(v["p99"], v["max"]) << server;
    }
}

TEST(Loadgen, CountsTheAnswersOfTheWholeRunBesideTheMeasuredOnes)
{
    // What the server answered, counted as it starts each answer.
    std::atomic<long> answered{0};
    FakeServer fake([&answered](int c) {
        for (std::string m; !(m = recv_some(c)).empty();) {
            for (char &ch : m)
                ch = static_cast<char>(isalpha(static_cast<unsigned char>(ch)) ? ch ^ 0x20 : ch);
            answered += static_cast<long>(m.size());
            send_text(c, m);
        }
    });
    auto v = loadgen(
        {"--port", std::to_string(fake.port), "--conns", "1", "--duration", "0.6", "--warmup", "0.3", "--size", "64"});
    double served = static_cast<double>(answered.load()) / 64;
    EXPECT_EQ(v["errors_total"], 0);
    EXPECT_GT(v["requests"], 0);
    EXPECT_GT(v["requests_all"], v["requests"]) << "the warm-up's answers count in all";
    EXPECT_GE(served, v["requests_all"]);
    EXPECT_LE(served, v["requests_all"] + 1) << "only the message in flight at the end may go unread";
}

TEST(Loadgen, DetectsAWrongByteInAToggleAnswer)
{
    FakeServer fake([](int c) {
        for (std::string m; !(m = recv_some(c)).empty();) {
            for (char &ch : m)
                if (isalpha(static_cast<unsigned char>(ch)))
                    ch = static_cast<char>(ch ^ 0x20);
            m[m.size() / 2] ^= 1;
            send_text(c, m);
        }
    });
    auto v = loadgen({"--port", std::to_string(fake.port), "--duration", "0.5", "--size", "64"});
    EXPECT_GT(v["wrong_byte"], 0);
    EXPECT_EQ(v["errors_total"], v["wrong_byte"]);
    EXPECT_EQ(v["requests"], 0);
}

TEST(Loadgen, NamesTheFaultOfEachBadHttpAnswer)
{
    struct Case {
        const char *name;
        std::function<void(int)> serve;
        std::vector<std::string> args;
        const char *kind;  // nullptr: the answer is right
    };
    auto canned = [](const std::string &text) {
        return [text](int c) {
            recv_some(c);
            send_text(c, text);
        };
    };
    std::vector<std::string> http10 = {"--proto", "http10", "--line-ends", "crlf"};
    std::vector<std::string> http11 = {"--proto", "http11", "--line-ends", "lf"};
    const Case cases[] = {
        {"right answer", canned(answer("200 OK", "20", page)), http10, nullptr},
        {"right bare-LF answer", canned(answer("200 OK", "20", page, "\n")), http11, nullptr},
        {"short body", canned(answer("200 OK", "20", page.substr(0, 12))), http10, "short_body"},
        {"long body", canned(answer("200 OK", "20", page + "more")), http10, "long_body"},
        {"length unlike the file", canned(answer("200 OK", "19", page.substr(1))), http10, "bad_header"},
        {"bad status", canned(answer("404 Not Found", "20", page)), http10, "bad_status"},
        {"CRLF where bare LF is due", canned(answer("200 OK", "20", page)), http11, "bad_header"},
        {"wrong byte", canned(answer("200 OK", "20", "<p>a smell page</p>\n")), http10, "wrong_byte"},
        {"reset",
         [](int c) {
             recv_some(c);
             linger hard{1, 0};
             setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
         },
         http10, "reset"},
    };
    TempDir dir;
    std::string body_file = dir.write("page.html", page);
    for (const Case &k : cases) {
        FakeServer fake(k.serve);
        std::vector<std::string> args = {
            "--port", std::to_string(fake.port), "--duration", "0.5", "--path", "/page.html", "--body-file", body_file};
        args.insert(args.end(), k.args.begin(), k.args.end());
        auto v = loadgen(args);
        if (k.kind == nullptr) {
            EXPECT_GT(v["requests"], 0) << k.name;
            EXPECT_EQ(v["errors_total"], 0) << k.name;
        } else {
            EXPECT_GT(v[k.kind], 0) << k.name;
            EXPECT_EQ(v["errors_total"], v[k.kind]) << k.name << ": another kind was counted";
            EXPECT_EQ(v["requests"], 0) << k.name << ": a wrong answer counted as done";
        }
    }
}

TEST(Loadgen, RefusalsAndTimeOutsAreErrors)
{
    auto refused = loadgen({"--port", std::to_string(free_port()), "--duration", "0.2"});
    EXPECT_GT(refused["refused"], 0);
    EXPECT_EQ(refused["requests"], 0);

    // Reads the request and then says nothing until the client gives up.
    FakeServer silent([](int c) {
        recv_some(c);
        pollfd p{c, POLLIN, 0};
        poll(&p, 1, 3000);
    });
    auto v =
        loadgen({"--port", std::to_string(silent.port), "--proto", "http10", "--duration", "0.8", "--timeout", "0.2"});
    EXPECT_GT(v["timeout"], 0);
    EXPECT_EQ(v["errors_total"], v["timeout"]);
    EXPECT_EQ(v["requests"], 0);
}

TEST(Loadgen, KeepOpenCountsClientsThatWereNeverServed)
{
    // flipiter serves one client at a time: of three long connections one
    // is served for the whole run and two wait in the backlog.
    int port = free_port();
    Proc p = start({bin("flipiter"), std::to_string(port)});
    ASSERT_TRUE(wait_listening(p, port));
    auto v =
        loadgen({"--port", std::to_string(port), "--conns", "3", "--threads", "3", "--keep-open", "--duration", "1"});
    EXPECT_GT(v["requests"], 0);
    EXPECT_EQ(v["errors_total"], 0);
    EXPECT_EQ(v["unserved"], 2);
}

TEST(Loadgen, OpenLoopShowsAStallThatClosedLoopHides)
{
    // Answers at once, except that one connection in the middle of the run
    // is held for 200 ms before its answer.
    std::atomic<int> served{0};
    const std::string ok = answer("200 OK", "20", page);
    FakeServer fake([&](int c) {
        recv_some(c);
        if (++served == 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send_text(c, ok);
    });
    TempDir dir;
    std::string body_file = dir.write("page.html", page);
    std::vector<std::string> common = {"--port",      std::to_string(fake.port),
                                       "--proto",     "http10",
                                       "--body-file", body_file,
                                       "--duration",  "1.5",
                                       "--threads",   "1"};

    // 200 requests due per second on two connections: the stall holds up
    // some 40 of 300, each for as long as it had to wait, and they start
    // late, not never. Timed from their sending, only the two caught in
    // the stall would be slow: too few to reach the p99.
    std::vector<std::string> open_args = common;
    open_args.insert(open_args.end(), {"--rate", "200", "--conns", "2"});
    auto open = loadgen(open_args);
    EXPECT_EQ(open["errors_total"], 0);
    EXPECT_EQ(open["offered"], 300);
    EXPECT_EQ(open["requests"], open["offered"]) << "every due request is answered, late or not";
    EXPECT_EQ(open["unstarted"], 0);
    EXPECT_GT(open["late"], 10) << "requests that found every connection busy";
    EXPECT_GE(open["p99"], 100000) << "the stall shows in the tail";

    served = 0;
    std::vector<std::string> closed_args = common;
    closed_args.insert(closed_args.end(), {"--conns", "1"});
    auto closed = loadgen(closed_args);
    EXPECT_EQ(closed["errors_total"], 0);
    EXPECT_GE(closed["max"], 190000) << "the closed loop met the stall once";
    EXPECT_LT(closed["p99"] * 2, open["p99"]) << "a client that waits for its answer asks less during a stall";
}

TEST(Loadgen, DelayedClientsOfAnIterativeServer)
{
    // A toggle server that serves one connection after another.
    FakeServer fake([](int c) {
        for (std::string m; !(m = recv_some(c)).empty();) {
            for (char &ch : m)
                ch = static_cast<char>(isalpha(static_cast<unsigned char>(ch)) ? ch ^ 0x20 : ch);
            send_text(c, m);
        }
    });
    // Four clients that each wait 20 ms before every message: the server
    // waits out the delay of the one it serves, so the rate stays below
    // one message per delay and three clients are never served.
    auto v = loadgen({"--port", std::to_string(fake.port), "--conns", "4", "--threads", "4", "--keep-open", "--delay",
                      "20", "--duration", "1"});
    EXPECT_EQ(v["errors_total"], 0);
    EXPECT_GT(v["requests"], 0);
    EXPECT_LT(v["req_per_s"], 1 / 0.020);
    EXPECT_EQ(v["unserved"], 3);
    EXPECT_EQ(v["delay_ms"], 20);
}

namespace {

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A request as a server saw it arrive: its bytes and, for each line, the
// seconds from the accept to the read that brought its end.
struct RequestSeen {
    std::string text;
    std::vector<double> line_times;
};

// Reads up to the blank line that ends a request, the end of stream or the
// bound.
RequestSeen read_request(int c, double seconds)
{
    RequestSeen seen;
    auto t0 = std::chrono::steady_clock::now();
    char buf[4096];
    while (seen.text.find("\r\n\r\n") == std::string::npos && since(t0) < scaled(seconds)) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        double at = since(t0);
        for (ssize_t i = 0; i < n; i++)
            if (buf[i] == '\n')
                seen.line_times.push_back(at);
        seen.text.append(buf, static_cast<size_t>(n));
    }
    return seen;
}

}  // namespace

TEST(Loadgen, ReadRateHoldsTheServersWritesAndChecksTheAnswerWhole)
{
    // Half a MiB read at half a MiB per second. The server's send buffer is
    // kept small, so what the kernels absorb (its buffer and the client's
    // window) is a small part of the answer: the server's write lasts
    // about as long as the download, held by the client's pace.
    const size_t size = size_t{512} * 1024;
    const double rate = 512 * 1024;
    std::string big(size, '\0');
    for (size_t i = 0; i < size; i++)
        big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    std::string wrong = big;
    wrong[size - 100] = '#';
    TempDir dir;
    std::string body_file = dir.write("big.bin", big);
    struct Case {
        const char *name;
        const std::string *sent;
        const char *kind;  // nullptr: the answer is right
    };
    const Case cases[] = {{"right answer", &big, nullptr}, {"wrong byte near the end", &wrong, "wrong_byte"}};
    for (const Case &k : cases) {
        std::atomic<double> send_s{0};
        std::atomic<int> server_mss{0};
        FakeServer fake([&](int c) {
            read_request(c, 5);
            int small = 16384;
            setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
            timeval bound{static_cast<time_t>(scaled(10)), 0};
            setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
            int mss = 0;
            socklen_t len = sizeof(mss);
            getsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &mss, &len);
            server_mss = mss;
            auto t0 = std::chrono::steady_clock::now();
            send_all(c, answer("200 OK", std::to_string(size), *k.sent));
            send_s = since(t0);
        });
        std::string out =
            loadgen_json({"--port", std::to_string(fake.port), "--proto", "http10", "--path", "/big.bin", "--body-file",
                          body_file, "--count", "1", "--read-rate", "524288", "--timeout", std::to_string(scaled(20))});
        auto v = numbers(out);
        auto download = numbers(object_at(out, "download_us"));
        EXPECT_LE(server_mss, 1460) << k.name << ": the client asked for Ethernet's segments";
        EXPECT_EQ(v["mss"], 1460) << k.name;
        EXPECT_EQ(v["rcvbuf"], 16384) << k.name;
        if (k.kind != nullptr) {
            EXPECT_EQ(v[k.kind], 1) << k.name;
            EXPECT_EQ(v["errors_total"], 1) << k.name;
            EXPECT_EQ(v["requests"], 0) << k.name << ": a wrong answer counted as done";
            continue;
        }
        EXPECT_EQ(v["errors_total"], 0) << out;
        EXPECT_EQ(v["requests"], 1) << out;
        EXPECT_EQ(v["bytes_in"], static_cast<double>(answer("200 OK", std::to_string(size), big).size()));
        double ideal_us = static_cast<double>(size) / rate * 1e6;
        EXPECT_GE(download["p50"], 0.9 * ideal_us) << out;
        EXPECT_LE(download["p50"], scaled(3) * ideal_us) << out;
        EXPECT_GE(v["p50"], download["p50"]) << "the end of stream comes after the last byte";
        EXPECT_GE(send_s.load(), 0.5 * ideal_us / 1e6) << "the server's write was not held by the reader's pace";
    }
}

TEST(Loadgen, SendPaceSpreadsTheLinesOfTheRequest)
{
    TempDir dir;
    std::string body_file = dir.write("page.html", page);
    for (const auto &[proto, lines] : {std::pair{"http10", 4}, std::pair{"http11", 5}}) {
        std::mutex m;
        std::vector<RequestSeen> seen;
        FakeServer fake([&](int c) {
            RequestSeen r = read_request(c, 10);
            send_text(c, answer("200 OK", "20", page));
            std::lock_guard<std::mutex> g(m);
            seen.push_back(r);
        });
        std::vector<std::string> args = {"--port",      std::to_string(fake.port),
                                         "--proto",     proto,
                                         "--path",      "/page.html",
                                         "--body-file", body_file,
                                         "--count",     "1"};
        auto fast = loadgen(args);
        args.insert(args.end(), {"--send-pace", "150"});
        auto slow = loadgen(args);
        EXPECT_EQ(fast["errors_total"] + slow["errors_total"], 0) << proto;
        EXPECT_EQ(slow["requests"], 1) << proto;
        EXPECT_EQ(slow["send_span_ms"], 150 * (lines - 1)) << proto;
        EXPECT_GE(slow["p50"], 0.95 * 150e3 * (lines - 1)) << proto << ": the answer came before the request was out";
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(seen.size(), 2u) << proto;
        EXPECT_EQ(seen[1].text, seen[0].text) << proto << ": pacing changed the request's bytes";
        const std::vector<double> &at = seen[1].line_times;
        ASSERT_EQ(at.size(), static_cast<size_t>(lines)) << proto << ": lines arrived together: " << seen[1].text;
        for (size_t i = 1; i < at.size(); i++) {
            EXPECT_GE(at[i] - at[i - 1], 0.14) << proto << ", line " << i;
            EXPECT_LE(at[i] - at[i - 1], 0.15 + scaled(0.15)) << proto << ", line " << i;
        }
    }
}

TEST(Loadgen, StartSpreadOpensTheFirstConnectionsOneAfterAnother)
{
    // A listener that takes every connection and never answers: each
    // client of --keep-open connects once, so the accepts are the first
    // connections.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(fd, 64), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    for (const char *spread : {"0", "400"}) {
        std::vector<double> at;
        std::vector<int> held;
        std::atomic<bool> stop{false};
        auto t0 = std::chrono::steady_clock::now();
        std::thread acceptor([&] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 10) <= 0)
                    continue;
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    at.push_back(since(t0));
                    held.push_back(c);
                }
            }
        });
        auto v = loadgen({"--port", port, "--conns", "8", "--threads", "2", "--keep-open", "--duration", "1",
                          "--start-spread", spread});
        stop = true;
        acceptor.join();
        for (int c : held)
            close(c);
        EXPECT_EQ(v["unserved"], 8) << spread;
        ASSERT_EQ(at.size(), 8u) << spread;
        double span = at.back() - at.front();
        if (std::string(spread) == "0") {
            EXPECT_LT(span, scaled(0.2)) << "without a spread every client connects at once";
        } else {
            // Seven gaps of 50 ms between the eight arrivals; a late wake-up
            // only widens them.
            EXPECT_GE(span, 0.33) << "the first connections came together";
            for (size_t i = 1; i < at.size(); i++)
                EXPECT_GE(at[i] - at[i - 1], 0.03) << "arrival " << i;
        }
    }
    close(fd);
}

TEST(Loadgen, MixedClientsAreReportedApart)
{
    // Four fast clients beside one that sends its request over 300 ms: the
    // iterative brisko makes the fast ones wait for it, the threaded
    // briskothread does not, and each group's figures are its own.
    TempDir site;
    std::string body_file = site.write("page.html", page);
    for (const auto &[model, held] : {std::pair{"brisko", true}, std::pair{"briskothread", false}}) {
        int port = free_port();
        StartOptions o;
        o.cwd = site.path;
        Proc p = start({bin(model), std::to_string(port)}, o);
        ASSERT_TRUE(wait_listening(p, port)) << model;
        std::string out = loadgen_json({"--port",       std::to_string(port),
                                        "--proto",      "http10",
                                        "--path",       "/page.html",
                                        "--body-file",  body_file,
                                        "--conns",      "5",
                                        "--threads",    "2",
                                        "--slow-conns", "1",
                                        "--send-pace",  "100",
                                        "--duration",   "1.6",
                                        "--warmup",     "0.4",
                                        "--timeout",    std::to_string(scaled(10))});
        auto all = numbers(out), fast = numbers(object_at(out, "fast")), slow = numbers(object_at(out, "slow"));
        EXPECT_EQ(all["errors_total"], 0) << model << ": " << out;
        EXPECT_EQ(fast["conns"], 4) << model;
        EXPECT_EQ(slow["conns"], 1) << model;
        EXPECT_EQ(fast["requests"] + slow["requests"], all["requests"]) << model;
        EXPECT_EQ(fast["errors_total"] + slow["errors_total"], all["errors_total"]) << model;
        EXPECT_GE(slow["requests"], 1) << model;
        EXPECT_GE(slow["p50"], 300e3) << model << ": the slow client's request alone takes 300 ms";
        if (held) {
            // While brisko reads a slow request, the first fast client to
            // come back waits for nearly all of it. How many fast requests
            // slip in while the slow client is between requests depends on
            // how the generator's threads are scheduled, so the share that
            // waits is not checked: on a busy machine it fell below half.
            EXPECT_GE(fast["max"], 250e3) << model << ": the fast clients did not wait for the slow one";
        } else {
            EXPECT_LT(fast["p50"], 150e3) << model << ": the fast clients waited";
            EXPECT_GT(fast["requests"], 10 * slow["requests"]) << model;
        }
    }
}

namespace {

// The body a file of a path list holds: its path and a newline, repeated.
std::string body_of(const std::string &path, size_t size)
{
    std::string b;
    while (b.size() < size)
        b += path + "\n";
    return b.substr(0, size);
}

// An HTTP server of a path list's files, one connection after another,
// that keeps the path of every request it was sent; serve_as says whose
// body each path gets.
struct PathServer {
    std::mutex lock;
    std::vector<std::string> seen;
    std::map<std::string, size_t> sizes;
    std::function<std::string(const std::string &)> serve_as = [](const std::string &p) { return p; };
    FakeServer fake{[this](int c) {
        std::string req = read_request(c, 2).text;
        if (req.rfind("GET ", 0) != 0)
            return;
        std::string path = req.substr(4, req.find(' ', 4) - 4);
        std::string body;
        {
            std::lock_guard<std::mutex> hold(lock);
            seen.push_back(path);
            body = body_of(serve_as(path), sizes[path]);
        }
        send_text(c, answer("200 OK", std::to_string(body.size()), body));
    }};
};

}  // namespace

TEST(Loadgen, ManyPathsDrawTheSameSequenceForASeedAndCheckEachBodyAgainstItsPath)
{
    TempDir dir;
    // One path of each size class, the largest drawn most.
    const std::vector<std::pair<std::string, size_t>> files = {
        {"/d0/c0_1.html", 102}, {"/d0/c1_1.html", 1024}, {"/d0/c2_1.html", 10240}, {"/d1/c3_1.html", 102400}};
    std::string list = "# path size weight\n";
    for (size_t i = 0; i < files.size(); i++)
        list += files[i].first + " " + std::to_string(files[i].second) + " " + std::to_string(i + 1) + "\n";
    std::string list_file = dir.write("paths.txt", list);
    auto run_once = [&](PathServer &s, std::vector<std::string> more) {
        {
            // The server's thread reads them under the lock.
            std::lock_guard<std::mutex> hold(s.lock);
            for (auto &[path, size] : files)
                s.sizes[path] = size;
        }
        std::vector<std::string> args = {"--port",    std::to_string(s.fake.port),
                                         "--proto",   "http10",
                                         "--conns",   "1",
                                         "--threads", "1",
                                         "--count",   "60",
                                         "--paths",   list_file};
        args.insert(args.end(), more.begin(), more.end());
        std::string out = loadgen_json(args);
        std::lock_guard<std::mutex> hold(s.lock);
        return std::make_tuple(numbers(out), s.seen, out);
    };

    PathServer a, b, c;
    auto [va, seq_a, json_a] = run_once(a, {"--seed", "5"});
    auto [vb, seq_b, json_b] = run_once(b, {"--seed", "5"});
    auto [vc, seq_c, json_c] = run_once(c, {"--seed", "6"});
    EXPECT_EQ(va["errors_total"], 0);
    EXPECT_EQ(va["requests"], 60);
    ASSERT_EQ(seq_a.size(), 60u);
    EXPECT_EQ(seq_a, seq_b) << "the same seed drew another sequence";
    EXPECT_NE(seq_a, seq_c);
    // Every answer is counted in the class of its size.
    std::map<std::string, size_t> drawn;
    for (const std::string &p : seq_a)
        drawn[p]++;
    const char *const classes[] = {"under_1k", "under_10k", "under_100k", "from_100k"};
    for (size_t i = 0; i < files.size(); i++) {
        std::string k = object_at(object_at(json_a, "classes"), classes[i]);
        EXPECT_NE(k.find("\"requests\":" + std::to_string(drawn[files[i].first]) + ","), std::string::npos)
            << classes[i] << ": " << k;
    }

    // In order: the list's lines one after another, round and round.
    PathServer e;
    auto [ve, seq_e, json_e] = run_once(e, {"--in-order"});
    EXPECT_EQ(ve["errors_total"], 0);
    ASSERT_EQ(seq_e.size(), 60u);
    for (size_t i = 0; i < seq_e.size(); i++)
        EXPECT_EQ(seq_e[i], files[i % files.size()].first) << i;

    // A trace replayed in open loop: the same order, each request when due.
    PathServer f;
    {
        std::lock_guard<std::mutex> hold(f.lock);
        for (auto &[path, size] : files)
            f.sizes[path] = size;
    }
    auto vf = loadgen({"--port", std::to_string(f.fake.port), "--proto", "http10", "--conns", "1", "--threads", "1",
                       "--rate", "200", "--duration", "0.5", "--paths", list_file, "--in-order"});
    EXPECT_EQ(vf["errors_total"], 0);
    {
        std::lock_guard<std::mutex> hold(f.lock);
        ASSERT_GE(f.seen.size(), 50u);
        for (size_t i = 0; i < f.seen.size(); i++)
            EXPECT_EQ(f.seen[i], files[i % files.size()].first) << i;
    }

    // A server that sends the body of another file of the same size.
    PathServer wrong;
    wrong.serve_as = [](const std::string &p) { return p == "/d0/c2_1.html" ? std::string("/d0/c2_2.html") : p; };
    auto [vw, seq_w, json_w] = run_once(wrong, {"--in-order"});
    EXPECT_EQ(vw["wrong_byte"], 15);
    EXPECT_EQ(vw["errors_total"], 15);
    EXPECT_EQ(vw["requests"], 45);
}

TEST(Loadgen, RaisesItsDescriptorLimitOrSaysWhyItCannot)
{
    // 100 clients of a port nobody listens on, with room for 40
    // descriptors: each refused connect is a socket opened and closed.
    std::string lg =
        bin("loadgen") + " --json --port " + std::to_string(free_port()) + " --conns 100 --threads 2 --duration 0.3";
    Result soft = run({"/bin/sh", "-c", "ulimit -Sn 40 && exec " + lg}, {}, 30);
    ASSERT_EQ(exit_code(soft.status), 0) << soft.err;
    auto v = numbers(soft.out);
    EXPECT_GT(v["refused"], 0) << soft.out;
    EXPECT_EQ(v["connect"], 0) << "sockets failed for want of descriptors: " << soft.out;
    EXPECT_GE(v["nofile"], 100) << soft.out;

    Result hard = run({"/bin/sh", "-c", "ulimit -n 40 && exec " + lg}, {}, 30);
    if (exit_code(hard.status) == 0) {
        // Where the process may raise its hard limit, it does.
        EXPECT_GE(numbers(hard.out)["nofile"], 100) << hard.out;
    } else {
        EXPECT_EQ(exit_code(hard.status), 2) << hard.err;
        EXPECT_NE(hard.err.find("descriptors are needed, but the limit is 40 and the hard limit 40"), std::string::npos)
            << hard.err;
        EXPECT_EQ(hard.out, "");
    }
}

namespace {

// The command line of a process; empty once it has gone (it may end while
// it is being read).
std::string cmdline(pid_t pid)
{
    std::string cmd;
    int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return cmd;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        cmd.append(buf, static_cast<size_t>(n));
    close(fd);
    return cmd;
}

// Processes whose command line mentions `needle`.
std::vector<pid_t> processes_with(const std::string &needle)
{
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid > 0 && pid != getpid() && cmdline(pid).find(needle) != std::string::npos)
            found.push_back(pid);
    }
    if (d != nullptr)
        closedir(d);
    return found;
}

std::string describe(const std::vector<pid_t> &pids)
{
    std::string text;
    for (pid_t pid : pids) {
        std::string cmd = cmdline(pid);
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        text += std::to_string(pid) + ": " + cmd + "\n";
    }
    return text;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A bin directory with only the programs the tests name, so a test does
// not depend on which other servers are built, and stand-ins for
// tallyfan and its OpenMP reference that sum 2^20 values per thread in
// 0.2 s and 0.25 s, whatever the number of threads: a perfect speed-up,
// the reference always 1.25 times slower. The probe of one thread's limit
// is there unless with_probe is false.
std::string small_bin(const TempDir &dir, bool with_probe = true)
{
    std::string b = dir.mkdir("bin");
    for (const char *p : {"loadgen", "echofloor", "flipiter", "flipthread", "modelcost"})
        std::filesystem::create_symlink(bin(p), b + "/" + p);
    if (with_probe)
        std::filesystem::create_symlink(bin("tallyprobe"), b + "/tallyprobe");
    for (const auto &[name, seconds] : {std::pair{"tallyfan", "0.2"}, std::pair{"tallyfan_omp", "0.25"}})
        dir.write(std::string("bin/") + name,
                  std::string("#!/bin/sh\n"
                              "echo \"Correct result: 496\"\n"
                              "awk -v n=\"$1\" -v log2n=\"$2\" 'BEGIN { printf \"Time taken: %f seconds\\n\", ") +
                      seconds + " * 2 ^ (log2n - 20) / n }'\n",
                  0755);
    return b;
}

bool have_gnuplot()
{
    return run({"/bin/sh", "-c", "command -v gnuplot"}, {}, 10).status == 0;
}

}  // namespace

TEST(Compare, SmokeRunWritesTableCsvAndCharts)
{
    TempDir dir;
    std::string b = small_bin(dir);
    std::string out = dir.path + "/out";
    Result r = run({"/usr/bin/env",
                    "python3",
                    BENCH_COMPARE_PY,
                    "--bin",
                    b,
                    "--out",
                    out,
                    "--families",
                    "toggle,toggle-long,tallyfan",
                    "--models",
                    "flipiter,flipfork,floor,tallyfan",
                    "--levels",
                    "1,2",
                    "--duration",
                    "0.3",
                    "--tallyfan-threads",
                    "1,2,4",
                    "--tallyfan-log",
                    "20",
                    "--tallyfan-repeats",
                    "1",
                    "--export-markdown",
                    dir.path + "/run.md",
                    "--export-json",
                    dir.path + "/run.json",
                    "--strict"},
                   {}, 120);
    // --strict fails a run with errors or a target not met, and only such
    // a run; on a tiny load flipiter may miss its goal against the floor.
    std::string targets_csv = read_file(out + "/targets.csv");
    bool missed = targets_csv.find(",not met") != std::string::npos;
    ASSERT_EQ(exit_code(r.status), missed ? 1 : 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("target not met") != std::string::npos || r.out.find("targets not met") != std::string::npos,
              missed)
        << r.out;

    EXPECT_NE(r.out.find("== toggle service"), std::string::npos) << r.out;
    // The table wider than the terminal comes in two blocks, each led by
    // the model: its figures, then its ratio and flag.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n   floor +1 "))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n   floor +reference"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n   flipiter +2 "))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n   flipiter +[0-9.]+× floor"))) << r.out;
    for (const std::string &line : lines(r.out))
        EXPECT_LE(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }), 120)
            << "wider than the terminal: " << line;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("flipfork +not built"))) << r.out;
    EXPECT_NE(r.out.find("placement: "), std::string::npos);

    // The run ends with what it shows: a line per family and level, each
    // naming its measure and the one row it is taken against, with the
    // interval.
    size_t shows = r.out.rfind("\n== what this run shows");
    ASSERT_NE(shows, std::string::npos) << r.out;
    std::vector<std::string> block = lines(r.out.substr(shows + 1));
    EXPECT_LE(block.size(), 25u) << r.out.substr(shows);
    for (const char *where :
         {"toggle, 1 client:", "toggle, 2 clients:", "toggle-long, 1 client:", "toggle-long, 2 clients:"})
        EXPECT_TRUE(std::regex_search(
            r.out.substr(shows), std::regex(std::string("\n   ") + where +
                                            " (flipiter [0-9.]+× floor's rate \\([0-9.]+–[0-9.]+\\)|flipiter [0-9.]+× "
                                            "floor's CPU per answer \\([0-9.]+–[0-9.]+\\)|not ranked: flipiter)")))
            << where << r.out.substr(shows);
    // The stand-ins' speed-up is 4 at 4 threads, unless the rest of the
    // suite kept the machine so busy that a run was disturbed.
    EXPECT_TRUE(std::regex_search(r.out.substr(shows),
                                  std::regex("\n   tallyfan, 4 threads: (speed-up 4\\.00× \\(4\\.00–4\\.00\\)|.*not "
                                             "ranked: .*the speed-up)")))
        << r.out.substr(shows);
    EXPECT_TRUE(std::regex_search(r.out.substr(shows),
                                  std::regex("\n   targets: +[0-9]+ [a-z ]+(, [0-9]+ [a-z ]+)* \\([0-9]+ in all\\)\n")))
        << r.out.substr(shows);
    // The exports asked for, named among the files.
    EXPECT_NE(r.out.find("\nmarkdown:  " + dir.path + "/run.md\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\njson:      " + dir.path + "/run.json\n"), std::string::npos) << r.out;
    std::string md = read_file(dir.path + "/run.md");
    EXPECT_NE(md.find("## What this run shows\n"), std::string::npos) << md;
    EXPECT_NE(md.find("\n| model | conc | msg/s |"), std::string::npos) << md;
    std::string json = read_file(dir.path + "/run.json");
    EXPECT_EQ(json.rfind("{\n \"schema_version\": 2,", 0), 0u) << json.substr(0, 200);

    // The run says how many blocks n threads sum on the CPUs it has:
    // min(n, cap) blocks of 2^20 values each. Four threads sum that many
    // blocks in 0.2 s × blocks / 4: a speed-up of 4, 5.24M additions per
    // second per thread, and a rate of 1.25 times the reference's.
    std::smatch sized;
    ASSERT_TRUE(std::regex_search(
        r.out, sized, std::regex("n threads sum min\\(n, ([0-9]+)\\) blocks of 2\\^20 values on ([0-9]+) CPUs")))
        << r.out;
    const int cap = std::stoi(sized[1]), n_cpus = std::stoi(sized[2]);
    auto blocks = [cap](int threads) { return std::min(threads, cap); };
    auto seconds = [&blocks](double one, int threads) { return one * blocks(threads) / threads; };
    char four[160];
    snprintf(four, sizeof four, "\n   4 +2\\^%d +%.4f s .* 0\\.01G .* 4\\.00× ",
             20 + static_cast<int>(std::log2(blocks(4))), seconds(0.2, 4));
    EXPECT_TRUE(std::regex_search(r.out, std::regex(four))) << "tallyfan speed-up: " << four << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n   4 +1\\.25× tallyfan_omp"))) << "tallyfan ratio: " << r.out;

    std::vector<std::string> csv = lines(read_file(out + "/results.csv"));
    ASSERT_EQ(csv.size(), 12u) << "header, two levels of two rows in both toggle families, three tallyfan rows";
    EXPECT_EQ(csv[0].rfind("family,model,", 0), 0u);
    for (size_t i = 1; i < 9; i++) {
        EXPECT_EQ(csv[i].rfind(i < 5 ? "toggle," : "toggle-long,", 0), 0u) << csv[i];
        EXPECT_NE(csv[i].find(",ok"), std::string::npos) << "stopped as it should: " << csv[i];
    }
    for (size_t i = 9; i < 12; i++)
        EXPECT_EQ(csv[i].rfind("tallyfan,", 0), 0u) << csv[i];
    EXPECT_NE(r.out.find(out + "/results.csv"), std::string::npos);

    // The limits of fork and threads, timed on the server's CPUs: a positive
    // mean and median and the rate the mean allows, for each primitive.
    EXPECT_NE(r.out.find("== limits of the models' own primitives"), std::string::npos) << r.out;
    for (const char *primitive : {"fork\\(\\) in the parent", "fork \\+ exit \\+ wait", "thread create \\+ join"})
        EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\n   ") + primitive +
                                                        " +[0-9]+\\.[0-9] µs +[0-9]+\\.[0-9] µs +[0-9.]+k?/s\n")))
            << primitive << ": " << r.out;

    // Targets whose rows ran get a ratio of this run and a verdict, each
    // target's text on a line above its figures; the others say why they
    // were not measured, and those that need a row, level or family the
    // options left out are counted in a note.
    const std::string number = "[0-9.]+k? ";
    // The stand-ins' figures are fixed, so their verdict is "met", unless the
    // rest of the suite kept the machine so busy that a run was disturbed.
    const std::string judged = "(met\n|not judged \\(tallyfan with [24] threads)";
    // tallyfan and its reference by their additions a second: n threads
    // sum n 2^20-value blocks' worth in one's time over n.
    auto sum_rate = [](double one, int threads) { return threads * 1048576.0 / one; };
    char sum_rates[96], goal[64];
    snprintf(sum_rates, sizeof sum_rates, "%.2fG add/s +tallyfan_omp %.2fG add/s", sum_rate(0.2, 4) / 1e9,
             sum_rate(0.25, 4) / 1e9);
    const int up = n_cpus >= 4 ? 4 : 2;
    snprintf(goal, sizeof goal, "%.2f× \\(0\\.85 × %d\\)", 0.85 * up, up);
    const std::pair<std::string, std::string> targets[] = {
        {"flipiter, 1 client ≥ 0\\.9 × floor",
         number + "msg/s +floor [0-9.]+k? +[0-9]+\\.[0-9]{2} +[0-9]+\\.[0-9]{2}–[0-9]+\\.[0-9]{2} +≥ 0\\.9 +"
                  "(met|not met|unsure \\(|not judged \\()"},
        {"flipfork, 1 client ≥ 0\\.9 × floor", "- +- +- +- +≥ 0\\.9 +not measured \\(flipfork not built\\)\n"},
        {"tallyfan, 4 threads ≥ 1\\.0 × tallyfan_omp", std::string(sum_rates) + " +1\\.25 +- +≥ 1\\.0 +" + judged},
        // A speed-up target for every thread count up to the CPU count.
        {"tallyfan, " + std::to_string(up) + " threads: speed-up ≥ 0\\.85 × " + std::to_string(up),
         std::to_string(up) + "\\.00× +" + goal + " +1\\.18 +- +≥ 1\\.0 +" + judged},
        // Against the real probe's limit, which a busy machine can disturb.
        {"tallyfan, 1 thread ≥ 0\\.8 × tallyprobe's limit",
         "0\\.01G add/s +[a-z0-9]+ x[0-9]+ [0-9.]+G add/s +0\\.00 +- +≥ 0\\.8 +"
         "(not met|not judged \\(tallyprobe disturbed)"},
    };
    size_t table = r.out.find("== targets");
    ASSERT_NE(table, std::string::npos) << r.out;
    std::string shown = r.out.substr(table);
    for (const auto &[target, rest] : targets) {
        std::string row = "\n   ";
        row.append(target).append("\n +").append(rest);
        EXPECT_TRUE(std::regex_search(shown, std::regex(row))) << target << ": " << shown;
    }
    for (const char *left : {"flipcrew, 64 clients", "tallyfan, 8 threads"})
        EXPECT_EQ(shown.find(left), std::string::npos) << left << ": " << shown;
    EXPECT_TRUE(std::regex_search(shown, std::regex("left out: [0-9]+ targets that need a model, level or family")))
        << shown;
    EXPECT_TRUE(std::regex_search(shown, std::regex("left out: the targets of [a-z, -]*web"))) << shown;
    EXPECT_EQ(shown.find("briskothread"), std::string::npos) << "a target of a family not in the run: " << shown;

    EXPECT_EQ(targets_csv.rfind("target,figure,figure_text,reference,reference_text,ratio,goal,verdict,ratio_lo,"
                                "ratio_hi,flag\r\n",
                                0),
              0u)
        << targets_csv;
    // Figure and reference are the additions a second of each.
    char csv_times[96];
    snprintf(csv_times, sizeof csv_times, "%g,%.2fG add/s,%g,tallyfan_omp %.2fG add/s", sum_rate(0.2, 4),
             sum_rate(0.2, 4) / 1e9, sum_rate(0.25, 4), sum_rate(0.25, 4) / 1e9);
    // The rates are written as %g writes them, exponent and all: found as
    // they are, not as a pattern.
    EXPECT_NE(targets_csv.find("\n\"tallyfan, 4 threads ≥ 1.0 × tallyfan_omp\"," + std::string(csv_times) +
                               ",1.25,>= 1.0,met,,,\r\n"),
              std::string::npos)
        << csv_times << targets_csv;
    // The ratio is this run's: the median of flipiter's rate over the
    // floor's within each round (rounds.csv), the spread their range, and
    // the verdict follows the spread against 0.9.
    std::vector<std::string> rounds = lines(read_file(out + "/rounds.csv"));
    ASSERT_GT(rounds.size(), 1u);
    auto cells = [](const std::string &row) {
        std::vector<std::string> v;
        std::stringstream in(row);
        for (std::string cell; std::getline(in, cell, ',');)
            v.push_back(cell);
        if (!row.empty() && row.back() == ',')
            v.emplace_back();
        return v;
    };
    auto column = [&cells](const std::vector<std::string> &sheet, const std::string &name) {
        std::vector<std::string> head = cells(sheet[0]);
        auto at = std::find(head.begin(), head.end(), name);
        EXPECT_NE(at, head.end()) << name;
        return static_cast<size_t>(at - head.begin());
    };
    auto result = [&](const std::string &row_start, const std::string &name) {
        for (const std::string &row : csv)
            if (row.rfind(row_start, 0) == 0)
                return cells(row)[column(csv, name)];
        ADD_FAILURE() << "no row " << row_start;
        return std::string("0");
    };
    std::map<std::string, std::pair<double, double>> by_round;  // round -> flipiter, floor
    std::map<std::string, bool> flagged;
    for (size_t i = 1; i < rounds.size(); i++) {
        std::vector<std::string> v = cells(rounds[i]);
        if (v[0] != "toggle-long" || v[column(rounds, "concurrency")] != "1")
            continue;
        std::string round = v[column(rounds, "round")];
        double rate = std::stod(v[column(rounds, "rate")]);
        (v[1] == "flipiter" ? by_round[round].first : by_round[round].second) = rate;
        if (!v[column(rounds, "flag")].empty())
            flagged[round] = true;
    }
    std::vector<double> within;
    for (const auto &[round, rates] : by_round)
        if (rates.first > 0 && rates.second > 0)
            within.push_back(rates.first / rates.second);
    ASSERT_GE(within.size(), 3u) << "three rounds at one client";
    std::sort(within.begin(), within.end());

    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(targets_csv, m,
                          std::regex("\n\"flipiter, 1 client ≥ 0\\.9 × floor\",([0-9.e+]+),[^,]*,([0-9.e+]+),"
                                     "[^,]*,([0-9.e+]+),>= 0\\.9,(\"[^\"]*\"|[^,]*),([0-9.e+]+),([0-9.e+]+),(.*)\r\n")))
        << targets_csv;
    double flipiter = std::stod(result("toggle-long,flipiter,model,floor,1,", "rate"));
    double floor = std::stod(result("toggle-long,floor,reference,,1,", "rate"));
    double ratio = std::stod(result("toggle-long,flipiter,model,floor,1,", "ratio"));
    double lo = std::stod(m[5]), hi = std::stod(m[6]);
    EXPECT_NEAR(std::stod(m[1]), flipiter, flipiter * 1e-4);
    EXPECT_NEAR(std::stod(m[2]), floor, floor * 1e-4);
    EXPECT_NEAR(std::stod(m[3]), ratio, ratio * 1e-4);
    EXPECT_LE(lo, ratio * (1 + 1e-4));
    EXPECT_GE(hi, ratio * (1 - 1e-4));
    auto is_within = [&within](double x) {
        return std::any_of(within.begin(), within.end(), [x](double w) { return std::fabs(w - x) <= w * 1e-4; });
    };
    EXPECT_TRUE(is_within(lo) && is_within(hi)) << "the spread's ends are ratios of single rounds: " << lo << " " << hi;
    if (flagged.empty() && within.size() % 2 == 1) {
        EXPECT_NEAR(ratio, within[within.size() / 2], ratio * 1e-4) << "the median of the rounds' ratios";
    }
    std::string verdict = m[4];
    // A verdict with a comma in its reason is quoted in the CSV.
    if (verdict.size() >= 2 && verdict.front() == '"')
        verdict = verdict.substr(1, verdict.size() - 2);
    std::string flag = m[7];
    if (!flag.empty()) {
        EXPECT_EQ(verdict.rfind("not judged", 0), 0u) << verdict;
    } else if (std::round(lo * 100) / 100 >= 0.9) {
        EXPECT_EQ(verdict, "met");
    } else if (std::round(hi * 100) / 100 < 0.9) {
        EXPECT_EQ(verdict, "not met");
    } else {
        EXPECT_EQ(verdict.rfind("unsure", 0), 0u) << verdict;
    }
    EXPECT_NE(read_file(out + "/limits.csv").find("\r\nfork() in the parent,"), std::string::npos);

    if (!have_gnuplot()) {
        GTEST_SKIP() << "gnuplot is not installed: chart files not checked";
    }
    for (const char *chart : {"toggle-throughput.svg", "toggle-throughput.png", "toggle-p99.svg", "toggle-p99.png",
                              "tallyfan-speedup.svg", "tallyfan-speedup.png"}) {
        std::string path = out + "/" + chart;
        EXPECT_GT(read_file(path).size(), 100u) << path;
        EXPECT_NE(r.out.find(path), std::string::npos) << "path printed: " << path;
    }
    EXPECT_NE(read_file(out + "/toggle-throughput.svg").find("<svg"), std::string::npos);
}

// Without the probe, one run of tallyfan times the machine: the stand-in
// sums 2^28 values in 51.2 s, 5.24M additions per second, so 0.3 s of it
// is 1.57M values, 2^21 per block. t threads sum t blocks, but no more blocks
// than the CPUs rounded up to a power of two.
TEST(Compare, TallyfanIsSizedByACalibrationRunWithoutTheProbe)
{
    TempDir dir;
    std::string b = small_bin(dir, false);
    Result r = run({"/usr/bin/env", "python3", BENCH_COMPARE_PY, "--bin", b, "--out", dir.path + "/out", "--families",
                    "tallyfan", "--tallyfan-threads", "1,2,4", "--tallyfan-repeats", "2", "--no-charts"},
                   {}, 120);
    ASSERT_EQ(exit_code(r.status), 0) << r.out << r.err;
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int cpus = CPU_COUNT(&set);
    for (int threads : {1, 2, 4}) {
        int blocks = 1;
        while (blocks < threads && blocks < cpus)
            blocks *= 2;
        int log2n = 21 + static_cast<int>(std::log2(blocks));
        // The stand-in takes 0.4 s per 2^21 values a thread: one thread's
        // rate times threads, however many blocks.
        char row[160];
        snprintf(row, sizeof row, "\n   %d +2\\^%d +%.4f s +0%% +0\\.01G +- +%d\\.00× ", threads, log2n,
                 0.4 * blocks / threads, threads);
        EXPECT_TRUE(std::regex_search(r.out, std::regex(row))) << row << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("2^21: at least 0.3 s at a calibration run of tallyfan"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no limit of one thread: tallyprobe is not built"), std::string::npos) << r.out;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("\n   tallyfan, 1 thread ≥ 0\\.8 × tallyprobe's limit\n +- +- +- +- "
                                            "+≥ 0\\.8 +not measured \\(tallyprobe is not built\\)\n")))
        << r.out;
}

TEST(Compare, InterruptedRunLeavesNoServerRunning)
{
    TempDir dir;
    std::string b = small_bin(dir);
    Proc cmp = start({"/usr/bin/env", "python3", BENCH_COMPARE_PY, "--bin", b, "--out", dir.path + "/out", "--families",
                      "toggle", "--models", "flipiter", "--levels", "4", "--duration", "60"});
    ASSERT_TRUE(eventually([&] { return !processes_with(b + "/loadgen").empty(); }, 30)) << "the load never started";
    ASSERT_FALSE(processes_with(b + "/flipiter").empty());

    cmp.signal(SIGINT);
    int status = cmp.wait(20);
    ASSERT_NE(status, -1) << "compare did not end on Ctrl+C";
    EXPECT_EQ(exit_code(status), 130);
    EXPECT_NE(cmp.err().find("interrupted"), std::string::npos) << cmp.err();
    EXPECT_TRUE(eventually([&] { return processes_with(b + "/").empty(); }, 10))
        << "left running: " << describe(processes_with(b + "/"));
}

TEST(Compare, MemoryStepShowsWhereIdleConnectionsLie)
{
    TempDir dir;
    std::string b = small_bin(dir);
    Result r =
        run({"/usr/bin/env", "python3", BENCH_COMPARE_PY, "--bin", b, "--out", dir.path + "/out", "--families",
             "toggle-long", "--models", "flipthread", "--levels", "1", "--duration", "0.3", "--no-charts", "--strict"},
            {}, 120);
    // --strict: no errors and every server stopped as it should; a target
    // not met (the memory one may be) is the only other cause of status 1.
    EXPECT_EQ(r.out.find("had errors"), std::string::npos) << r.out;
    bool missed = std::regex_search(r.out, std::regex("\n[0-9]+ targets? not met"));
    ASSERT_EQ(exit_code(r.status), missed ? 1 : 0) << r.out << r.err;

    // flipthread: VmRSS before and after, the growth per connection and
    // the part of it in the thread stacks, then the other parts and the
    // stacks seen: one per idle connection at least.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.out, m,
        std::regex("\\n   flipthread +[0-9.]+ [KM]iB +[0-9.]+ [KM]iB +([0-9.]+) KiB \\([0-9.]+ "
                   "pages\\) +([0-9.]+) KiB \\([0-9.]+ pages\\)( +[0-9.]+ KiB){3}\\n(?:[\\s\\S]*\\n)?   "
                   "flipthread +([0-9]+) of [0-9]+ KiB, [0-9]+ arenas\\n")))
        << r.out;
    double per_conn = std::stod(m[1]), in_stacks = std::stod(m[2]);
    EXPECT_GT(in_stacks, 0) << "an idle thread's stack has touched pages";
    EXPECT_LE(in_stacks, per_conn + 0.1) << "the stacks are a part of the growth";
    EXPECT_GE(std::stoi(m[4]), 200) << "a stack per idle connection";

    // Against three stack pages and a KiB, whatever the page size.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\n   flipthread, RSS per idle conn ≤ 3 stack pages \\+ 1 KiB\\n"
                                                    " +[0-9.]+ KiB/conn +3 × [0-9.]+ KiB \\+ 1 KiB = [0-9.]+ KiB/conn "
                                                    "+[0-9]+\\.[0-9]{2} +- +≤ 1\\.00 +(met|not met)\\n")))
        << r.out;
}

namespace {

// The CPUs this test may use, lowest first.
std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    return cpus;
}

// The cells of a CSV line without quoted commas, by the header's names.
std::vector<std::map<std::string, std::string>> csv_records(const std::string &text)
{
    std::vector<std::string> rows = lines(text);
    // A cell with a comma in it is quoted (a flag's reason).
    auto split = [](const std::string &row) {
        std::vector<std::string> v;
        std::string cell;
        bool quoted = false;
        for (char c : row) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                v.push_back(cell);
                cell.clear();
            } else if (c != '\r') {
                cell += c;
            }
        }
        v.push_back(cell);
        return v;
    };
    std::vector<std::map<std::string, std::string>> out;
    if (rows.empty())
        return out;
    std::vector<std::string> head = split(rows[0]);
    for (size_t i = 1; i < rows.size(); i++) {
        std::vector<std::string> v = split(rows[i]);
        std::map<std::string, std::string> rec;
        for (size_t k = 0; k < head.size() && k < v.size(); k++)
            rec[head[k]] = v[k];
        out.push_back(rec);
    }
    return out;
}

double number_or_zero(const std::string &s)
{
    return s.empty() ? 0.0 : std::stod(s);
}

}  // namespace

// A generator held to one CPU against 64 clients of the floor on all the
// others sets the pace itself: every such visit is flagged, client-bound
// unless other work on the machine was seen first, and the target that
// needs the row is not judged.
TEST(Compare, ClientBoundRowIsFlaggedAndJudgesNoTarget)
{
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 3)
        GTEST_SKIP() << "needs 3 CPUs to hold the generator to one";
    std::string servers;
    for (size_t i = 1; i < cpus.size(); i++)
        servers += (i > 1 ? "," : "") + std::to_string(cpus[i]);
    TempDir dir;
    std::string b = small_bin(dir);
    std::string out = dir.path + "/out";
    Result r = run({"/usr/bin/env",
                    "python3",
                    BENCH_COMPARE_PY,
                    "--bin",
                    b,
                    "--out",
                    out,
                    "--families",
                    "toggle-long",
                    "--models",
                    "floor,flipthread",
                    "--levels",
                    "1,64",
                    "--rounds",
                    "1",
                    "--repeats",
                    "0",
                    "--duration",
                    "0.5",
                    "--no-charts",
                    "--server-cpus",
                    servers,
                    "--loadgen-cpus",
                    std::to_string(cpus[0])},
                   {}, 120);
    ASSERT_EQ(exit_code(r.status), 0) << r.out << r.err;

    int seen = 0;
    for (auto &v : csv_records(read_file(out + "/rounds.csv"))) {
        // Every visit has the server's CPU time per answer: busy servers
        // spend some, and far less than a second, on each.
        EXPECT_GT(number_or_zero(v["cpu_us"]), 0) << v["model"] << " at " << v["concurrency"];
        EXPECT_LT(number_or_zero(v["cpu_us"]), 1e6) << v["model"] << " at " << v["concurrency"];
        if (v["concurrency"] != "64")
            continue;
        seen++;
        EXPECT_NE(v["flag"], "") << v["model"] << ": " << r.out;
        // Steal of 0.1 CPUs already disturbs a visit when it is a tenth of
        // the CPU time the visit used, as it can be with this tiny load.
        bool quiet = number_or_zero(v["foreign_server"]) < 0.25 && number_or_zero(v["foreign_loadgen"]) < 0.25 &&
                     number_or_zero(v["steal"]) < 0.1;
        if (quiet) {
            EXPECT_EQ(v["flag"], "client-bound") << v["model"] << " " << v["flag_why"];
        }
    }
    EXPECT_EQ(seen, 2) << "floor and flipthread at 64 clients";
    // A table wider than the terminal folds: the flag may stand in a
    // block of its own, led by the model; a target's figures stand on the
    // line under its text and its reason wraps.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n   floor +[^\n]*(client-bound|disturbed) \\(")))
        << "the flag and its reason in the table: " << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n   flipthread, 64 clients ≥ 0\\.9 × floor\\(1\\) × [0-9]+ "
                                                    "\\(cores in use\\)\n[^\n]* not judged \\(flipthread at 64\\s+"
                                                    "clients\\s+(client-bound|disturbed):")))
        << r.out;
}

// Busy loops on the server's only CPU are other work there: the row is
// disturbed and says why (the hypervisor's steal may take the hogs' share).
TEST(Compare, CpuHogOnTheServerCpuMarksTheRowDisturbed)
{
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs 2 CPUs to keep the hog off the generator";
    std::string server = std::to_string(cpus[0]);
    // Two, so that they outweigh a lock-step server that the scheduler
    // favours for its short runs.
    Proc hog = start(
        {"/usr/bin/taskset", "-c", server, "timeout", "60", "sh", "-c", "while :; do :; done & while :; do :; done"});
    TempDir dir;
    std::string b = small_bin(dir);
    std::string out = dir.path + "/out";
    Result r = run({"/usr/bin/env",
                    "python3",
                    BENCH_COMPARE_PY,
                    "--bin",
                    b,
                    "--out",
                    out,
                    "--families",
                    "toggle-long",
                    "--models",
                    "floor,flipiter",
                    "--levels",
                    "1",
                    "--rounds",
                    "2",
                    "--repeats",
                    "0",
                    "--duration",
                    "0.5",
                    "--no-charts",
                    "--server-cpus",
                    server,
                    "--loadgen-cpus",
                    std::to_string(cpus[1])},
                   {}, 120);
    hog.stop(SIGKILL);
    ASSERT_EQ(exit_code(r.status), 0) << r.out << r.err;
    int seen = 0;
    for (auto &v : csv_records(read_file(out + "/rounds.csv"))) {
        seen++;
        EXPECT_EQ(v["flag"], "disturbed") << v["model"] << " round " << v["round"] << ": " << v["flag_why"];
        EXPECT_TRUE(number_or_zero(v["foreign_server"]) >= 0.25 || number_or_zero(v["steal"]) >= 0.25)
            << v["model"] << ": " << v["flag_why"];
    }
    EXPECT_EQ(seen, 4) << "two rows in two rounds";
    EXPECT_TRUE(std::regex_search(r.out, std::regex("flipiter, 1 client ≥ 0\\.9 × floor\n.* not judged \\("))) << r.out;
    // The run's last lines say so too, for a reader who stops there.
    EXPECT_NE(r.out.find("\nmachine:   4 of 4 visits disturbed, 0 client-bound"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nnote:      [1-9][0-9]* of [0-9]+ targets not judged"))) << r.out;
}

// The run's report.html is one page a browser lays out on its own, 1400
// px wide: every table the terminal prints, with the same title and
// formatted cells (no figure's key, no number as a program writes it),
// every chart inline, nothing beyond the window's right edge.
TEST(Compare, ReportRendersItsTablesAndChartsInChromium)
{
    const char *chromium = nullptr;
    for (const char *path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(path, X_OK) == 0)
            chromium = path;
    if (chromium == nullptr)
        GTEST_SKIP() << "chromium is not installed";
    TempDir dir;
    std::string b = small_bin(dir);
    std::string out = dir.path + "/out";
    // toggle with flipthread brings the memory step and the limits; tallyfan
    // a table and a chart of its own.
    Result r = run({"/usr/bin/env",
                    "python3",
                    BENCH_COMPARE_PY,
                    "--bin",
                    b,
                    "--out",
                    out,
                    "--families",
                    "toggle,tallyfan",
                    "--models",
                    "floor,flipiter,flipthread,tallyfan",
                    "--levels",
                    "1,2",
                    "--rounds",
                    "2",
                    "--duration",
                    "0.3",
                    "--tallyfan-threads",
                    "1,2",
                    "--tallyfan-repeats",
                    "1"},
                   {}, 300);
    ASSERT_EQ(exit_code(r.status), 0) << r.out << r.err;
    std::string report = out + "/report.html";
    EXPECT_NE(r.out.find("report:    " + report + "\n"), std::string::npos) << r.out;

    TempDir profile;
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.path,
                                     "--window-size=1400,1000",
                                     "--virtual-time-budget=5000",
                                     "--dump-dom"};
    if (geteuid() == 0)
        argv.push_back("--no-sandbox");
    argv.push_back("file://" + report);
    StartOptions env;
    env.env = {"HOME=" + profile.path};
    Result page = run(argv, env, 120);
    ASSERT_EQ(exit_code(page.status), 0) << page.err;

    // The terminal's tables: a title line, a header and a rule.
    std::vector<std::string> lines;
    std::istringstream text(r.out);
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    // A title longer than the terminal goes on in lines of its own, which
    // the page's heading holds whole.
    std::vector<std::string> titles;
    for (size_t i = 2; i < lines.size(); i++) {
        if (lines[i].rfind("   ---", 0) != 0)
            continue;
        size_t j = i - 2;
        while (j > 0 && lines[j].rfind("  ", 0) == 0 && lines[j].rfind("   ", 0) != 0)
            j--;
        if (lines[j].rfind("== ", 0) != 0)
            continue;
        std::string title = lines[j].substr(3);
        for (size_t k = j + 1; k + 1 < i; k++)
            title += " " + lines[k].substr(lines[k].find_first_not_of(' '));
        titles.push_back(title);
    }
    ASSERT_GE(titles.size(), 5u) << "toggle, tallyfan, limits, memory, targets:\n" << r.out;
    for (std::string t : titles) {
        t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
        EXPECT_NE(page.out.find("<h2>" + t + "</h2>"), std::string::npos) << t;
    }

    // Three rows at two levels: a header and six rows in the family's
    // table, two charts with a point per row and level each, and
    // tallyfan's speed-up as gnuplot drew it.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.out, m,
                                  std::regex("rendered: ([0-9]+) table rows, ([0-9]+) charts, ([0-9]+) points; "
                                             "summary: ([0-9]+) lines, above ([0-9]+) of ([0-9]+) tables; width "
                                             "([0-9]+) of ([0-9]+), ([0-9]+) cells beyond it, ([0-9]+) raw cells")))
        << page.out.substr(0, 2000);
    EXPECT_GE(std::stoi(m[1]), 7);
    EXPECT_EQ(std::stoi(m[2]), have_gnuplot() ? 3 : 2);
    EXPECT_EQ(std::stoi(m[3]), 12);
    // What the run shows comes out above every other table, as the browser
    // laid the page out: a line for each level, tallyfan's and the targets
    // at least (the collapses only where one was found).
    EXPECT_GE(std::stoi(m[4]), 4);
    EXPECT_EQ(std::stoi(m[6]), static_cast<int>(titles.size())) << "every table the terminal prints, no other";
    EXPECT_EQ(m[5], m[6]);
    EXPECT_EQ(std::stoi(m[8]), 1400);
    EXPECT_LE(std::stoi(m[7]), 1400) << "the page fits the window";
    EXPECT_EQ(std::stoi(m[9]), 0) << "no cell, the targets' verdicts included, lies beyond the window";
    EXPECT_EQ(std::stoi(m[10]), 0) << "every cell formatted";
    EXPECT_EQ(page.out.find("<p id=\"render-check\">"), std::string::npos) << "the check line is hidden";
    EXPECT_TRUE(
        std::regex_search(page.out, std::regex("<td class=\"l\">toggle, 2 clients</td><td class=\"l\">"
                                               "(flip[a-z]+ [0-9.]+× floor(?:'|&#x27;)s (?:rate|CPU per answer) "
                                               "\\([0-9.]+–[0-9.]+\\)|not ranked: flip)")))
        << page.out;
    // The family's table as the terminal shows it: the same cells, units
    // and all.
    EXPECT_TRUE(std::regex_search(page.out, std::regex("<td class=\"l\">flipiter</td><td>2</td><td>[0-9.]+k?</td>"
                                                       "<td>[0-9.]+ (µs|ms)</td>")))
        << page.out;
    EXPECT_NE(page.out.find("<th class=\"l\">in thread stacks</th>"), std::string::npos) << "the memory table";
    EXPECT_NE(page.out.find("<td class=\"l\">fork + exit + wait</td>"), std::string::npos) << "the limits table";
    EXPECT_NE(page.out.find("toggle: p99 latency"), std::string::npos);
    EXPECT_NE(page.out.find("ratios against: floor"), std::string::npos) << "the reference is named on the chart";
    for (const char *machine : {"<dt>CPU</dt>", "<dt>kernel</dt>", "<dt>steal seen</dt>", "<dt>visits</dt>",
                                "<dt>placement</dt>", "<dt>command</dt>"})
        EXPECT_NE(page.out.find(machine), std::string::npos) << machine;
}

namespace {

// A rate as the tables print it: "201", "11.5k", "1.20M".
double table_rate(const std::string &text)
{
    double v = std::stod(text);
    if (text.back() == 'k')
        v *= 1e3;
    else if (text.back() == 'M')
        v *= 1e6;
    return v;
}

}  // namespace

TEST(Compare, DistantClientsHoldAnIterativeServerBetweenMessages)
{
    TempDir dir;
    std::string b = small_bin(dir);
    Result r =
        run({"/usr/bin/env", "python3", BENCH_COMPARE_PY, "--bin", b, "--out", dir.path + "/out", "--families",
             "toggle-distant", "--models", "flipiter,flipthread", "--msgs", "4", "--duration", "0.5", "--no-charts"},
            {}, 120);
    ASSERT_EQ(exit_code(r.status), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("(emulated at the client)"), std::string::npos) << r.out;
    // model, at a time, rate, p50, p99, unloaded, bound, of bound, and no
    // errors (not --strict: a target the busy machine misses is no fault).
    std::map<std::string, std::pair<double, double>> rate_bound;
    const std::string time = "[0-9.]+ (?:ms|µs|s) +";
    std::regex row("\n   (flipiter|flipthread) +(1|each) +([0-9.]+[kM]?) +" + time + time + time +
                   "([0-9.]+[kM]?) +[0-9]+ % +0(?= |\n)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), row), end; it != end; ++it)
        rate_bound[(*it)[1]] = {table_rate((*it)[3]), table_rate((*it)[4])};
    ASSERT_EQ(rate_bound.size(), 2u) << r.out;
    auto [iter_rate, iter_bound] = rate_bound["flipiter"];
    auto [thread_rate, thread_bound] = rate_bound["flipthread"];
    // One session at a time waits out three delays of 5 ms per four
    // messages: no more than about 267 messages a second, and each client
    // alone no more than 200.
    EXPECT_GT(iter_rate, 0);
    EXPECT_LE(iter_rate, iter_bound * 1.1) << "the iterative server beat its bound: the delay was not kept";
    EXPECT_LE(iter_bound, 4 / 0.015 + 1);
    EXPECT_LE(thread_rate, thread_bound * 1.1);
    // A thread per client waits out every client's delay at once, so it
    // passes what one session at a time can reach. Held to 1.5 times that
    // bound, not to the comparison's 5 times: a sanitizer build on a busy
    // machine reached 750 messages a second here, against 173 for flipiter.
    EXPECT_GT(thread_rate, 1.5 * iter_bound) << "a thread per client waits out every client's delay at once";
}

// Slow clients part the models: a reader of a large answer at a slow link's
// pace holds the iterative server for most of its download, and a client
// that sends its request slowly stops it for everyone, while a thread per
// connection serves the others meanwhile. Small, to hold on any machine.
TEST(Compare, SlowClientsHoldTheIterativeServerAndNotAThreadPerConnection)
{
    TempDir dir;
    std::string b = small_bin(dir);
    for (const char *p : {"brisko", "briskothread"})
        std::filesystem::create_symlink(bin(p), b + "/" + p);
    std::string out = dir.path + "/out";
    Result r = run({"/usr/bin/env", "python3", BENCH_COMPARE_PY, "--bin", b, "--out", out, "--families",
                    "slow-readers,mixed-senders,sizes", "--models", "brisko,briskothread", "--levels", "16", "--rounds",
                    "1", "--no-charts"},
                   {}, 180);
    ASSERT_EQ(exit_code(r.status), 0) << r.out << r.err;
    std::map<std::string, std::map<std::string, std::string>> rows;  // family/model/level -> its CSV record
    for (const auto &v : csv_records(read_file(out + "/results.csv")))
        rows[v.at("family") + "/" + v.at("model") + "/" + v.at("level")] = v;
    for (const char *key :
         {"slow-readers/brisko/16", "slow-readers/briskothread/16", "mixed-senders/brisko/0", "mixed-senders/brisko/1",
          "mixed-senders/briskothread/1", "sizes/brisko/1", "sizes/briskothread/1024"})
        ASSERT_EQ(rows.count(key), 1u) << key << ": " << read_file(out + "/results.csv");
    for (auto &[key, v] : rows)
        EXPECT_EQ(v["errors_total"], "0") << key;
    // 16 readers of a 1 MiB answer at 2 MiB/s: a thread each reads them
    // all at once; brisko is let go of a connection only once the sockets'
    // buffers take the rest, so it serves fewer.
    double iterative = std::stod(rows["slow-readers/brisko/16"]["rate"]);
    double threads = std::stod(rows["slow-readers/briskothread/16"]["rate"]);
    EXPECT_GT(threads, 1.5 * iterative) << "slow readers: brisko " << iterative << ", briskothread " << threads;
    // One client sending its lines over 1 s: brisko's fast clients wait for
    // it (the slowest of them, at least: on a busy machine the sender may
    // begin late in the visit); briskothread's do not.
    EXPECT_GT(std::stod(rows["mixed-senders/brisko/1"]["p99_us"]), 0.5e6) << r.out;
    EXPECT_LT(std::stod(rows["mixed-senders/briskothread/1"]["p50_us"]), 0.5e6) << r.out;
    for (const char *table :
         {"== web servers, slow readers", "== web servers, mixed senders", "== web servers, answer sizes"})
        EXPECT_NE(r.out.find(table), std::string::npos) << table << ": " << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n   brisko +16 +1 +[0-9.]+k? +[0-9.]+k? +[0-9]+ %"))) << r.out;
}

namespace {

// The verdicts of the builds' CSV file, by model and level: rate verdict
// and its highest ratio.
struct BuildVerdict {
    std::string rate, hi;
};

std::map<std::string, BuildVerdict> build_verdicts(const std::string &out)
{
    std::map<std::string, BuildVerdict> got;
    for (const auto &v : csv_records(read_file(out + "/builds.csv")))
        got[v.at("model") + " " + v.at("at")] = {v.at("rate_verdict"), v.at("rate_hi")};
    return got;
}

}  // namespace

// Builds side by side: two copies of one build are not told apart, and a
// build whose server accepts each connection a millisecond late comes out
// slower, its whole spread below 1. Six rounds: the fewest whose range
// is a 95 % interval of the median.
TEST(Compare, BuildsSideBySideTellASlowedServerFromACopy)
{
    TempDir dir;
    std::string a = small_bin(dir);
    for (const char *p : {"brisko"})
        std::filesystem::create_symlink(bin(p), a + "/" + p);
    std::filesystem::path copy = dir.mkdir("copy"), slowed = dir.mkdir("slowed");
    for (const auto &entry : std::filesystem::directory_iterator(a)) {
        std::filesystem::path name = entry.path().filename();
        std::filesystem::copy(entry.path(), copy / name, std::filesystem::copy_options::copy_symlinks);
        if (name != "brisko")
            std::filesystem::copy(entry.path(), slowed / name, std::filesystem::copy_options::copy_symlinks);
    }
    // A sanitizer's run-time library would refuse to come after another
    // preloaded one.
    dir.write("slowed/brisko",
              std::string("#!/bin/sh\nASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 "
                          "LD_PRELOAD=") +
                  SLOW_ACCEPT_LIB + " exec " + bin("brisko") + " \"$@\"\n",
              0755);
    auto compare = [&](const std::string &later, const std::string &out) {
        return run({"/usr/bin/env", "python3",    BENCH_COMPARE_PY, "--bin",    "a=" + a,
                    "--bin",        "b=" + later, "--out",          out,        "--families",
                    "web",          "--models",   "brisko",         "--levels", "1",
                    "--rounds",     "6",          "--repeats",      "0",        "--no-charts"},
                   {}, 180);
    };
    Result same = compare(copy, dir.path + "/same");
    ASSERT_EQ(exit_code(same.status), 0) << same.out << same.err;
    EXPECT_NE(same.out.find("== builds side by side"), std::string::npos) << same.out;
    BuildVerdict v = build_verdicts(dir.path + "/same")["brisko 1 client"];
    EXPECT_TRUE(v.rate == "no difference" || v.rate.rfind("unsure", 0) == 0 || v.rate.rfind("not judged", 0) == 0)
        << "two copies of one build: " << v.rate << "\n"
        << same.out;

    Result slow = compare(slowed, dir.path + "/slow");
    ASSERT_EQ(exit_code(slow.status), 0) << slow.out << slow.err;
    v = build_verdicts(dir.path + "/slow")["brisko 1 client"];
    if (v.rate.rfind("not judged", 0) == 0 || v.rate.find("interval needs") != std::string::npos) {
        // Every round disturbed (a busy machine), or too few rounds clean
        // (on one generator CPU the first build's rate may be the
        // generator's): no verdict, but the slowed build's rate is still
        // below the first's in every round.
        for (const auto &row : csv_records(read_file(dir.path + "/slow/results.csv")))
            if (row.at("model") == "brisko@b")
                v.hi = row.at("ratio_hi");
    } else {
        EXPECT_EQ(v.rate, "slower") << slow.out;
    }
    ASSERT_FALSE(v.hi.empty()) << slow.out;
    EXPECT_LT(std::stod(v.hi), 1.0) << slow.out;
    EXPECT_NE(slow.out.find("brisko@b, 1 client:"), std::string::npos) << "the summary names the build: " << slow.out;
}

TEST(Compare, CapacitySearchReportsTheLastRateThatMetTheGoal)
{
    TempDir dir;
    std::string b = small_bin(dir);
    std::string out = dir.path + "/out";
    // The goal is generous: under a sanitizer with the rest of the suite
    // running, a new thread per session can cost milliseconds, and even a
    // quarter of the closed-loop rate then misses a tight p99. The search's
    // bookkeeping is what is checked here, not the server's speed.
    Result r = run({"/usr/bin/env",
                    "python3",
                    BENCH_COMPARE_PY,
                    "--bin",
                    b,
                    "--out",
                    out,
                    "--families",
                    "toggle-capacity",
                    "--models",
                    "flipthread",
                    "--msgs",
                    "2",
                    "--duration",
                    "0.3",
                    "--slo",
                    "1000",
                    "--capacity-budget",
                    "4",
                    "--no-charts",
                    "--strict"},
                   {}, 120);
    ASSERT_EQ(exit_code(r.status), 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n   flipthread +([0-9.]+[kM]?)/s .* ([0-9]+)  (.*)\n")))
        << r.out;
    double capacity = table_rate(m[1]);
    int tries = std::stoi(m[2]);
    EXPECT_TRUE(m[3] == "time budget of 4 s spent" || m[3] == "bracketed within 5 %") << m[3];

    // Every rate tried is in the points file; the reported one is the
    // highest that met the goal, judged by its own figures.
    std::vector<std::string> points = lines(read_file(out + "/toggle-capacity-points.csv"));
    ASSERT_EQ(points.size(), static_cast<size_t>(tries) + 1) << "a header and one line per rate tried";
    double best = 0;
    for (size_t i = 1; i < points.size(); i++) {
        std::stringstream cells(points[i]);
        std::vector<std::string> c;
        for (std::string cell; std::getline(cells, cell, ',');)
            c.push_back(cell);
        ASSERT_EQ(c.size(), 10u) << points[i];
        bool met = c[2] == "1";
        double p99 = std::stod(c[5]), share = std::stod(c[6]);
        EXPECT_EQ(met, p99 <= 1000000 && share >= 0.999) << points[i];
        if (met)
            best = std::max(best, std::stod(c[1]));
    }
    ASSERT_GT(best, 0) << "no rate met a 1 s goal";
    EXPECT_NEAR(capacity, best, best * 0.01 + 1);
}

TEST(Modelcost, PrintsEachCostAsOneJsonLine)
{
    Result r = run({bin("modelcost"), "20"}, {}, 60);
    ASSERT_EQ(exit_code(r.status), 0) << r.err;
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    std::map<std::string, double> mean, median;
    std::regex cost("\"([a-z_]+_us)\":\\{\"mean\":([0-9.]+),\"median\":([0-9.]+)\\}");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), cost), end; it != end; ++it) {
        mean[(*it)[1]] = std::stod((*it)[2]);
        median[(*it)[1]] = std::stod((*it)[3]);
    }
    for (const char *key : {"fork_us", "fork_exit_wait_us", "thread_create_join_us"}) {
        EXPECT_GT(mean[key], 0) << key << ": " << r.out;
        EXPECT_GT(median[key], 0) << key << ": " << r.out;
    }
    // The parent's fork call is a part of every fork + exit + wait.
    EXPECT_LT(mean["fork_us"], mean["fork_exit_wait_us"]) << r.out;
    EXPECT_LT(median["fork_us"], median["fork_exit_wait_us"]) << r.out;
    for (const char *field :
         {"\"rounds\":20,", "\"cpus\":[1-9][0-9]*,", "\"vm_rss_kib\":[1-9][0-9]*,", "\"memory_areas\":[1-9][0-9]*\\}"})
        EXPECT_TRUE(std::regex_search(r.out, std::regex(field))) << field << ": " << r.out;

    for (const char *bad : {"0", "x", "12x", "100001"}) {
        Result e = run({bin("modelcost"), bad}, {}, 30);
        EXPECT_EQ(exit_code(e.status), 1) << bad;
        EXPECT_NE(e.err.find("usage: "), std::string::npos) << bad << ": " << e.err;
        EXPECT_EQ(e.out, "") << bad;
    }
}
