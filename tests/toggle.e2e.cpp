// End-to-end behaviour of the toggle servers and flipclient over real
// loopback sockets. The shared tests run against every server named in
// TOGGLE_SERVERS (set by tests/toggle.cmake).
#include "tests/helper/e2e.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
using namespace std::string_literals;

namespace {

constexpr int UNBOUNDED = 1 << 20;

// What tells the toggle servers apart from outside: their log lines and how
// many clients they serve at once. Patterns are regular expressions with
// {hit} standing for the client number.
struct ServerKind {
    std::string name;
    std::string banner;      // printed once the listening socket is open
    std::string begin, end;  // the lines around one client's messages
    int serves_at_once;
    bool logs_connections;  // "server connected to ..." for every accept
};

const ServerKind KNOWN_SERVERS[] = {
    {"flipiter", "", "第{hit}个客户通信开始", "第{hit}个客户通信结束", 1, true},
    {"flipfork", "", "第{hit}个客户通信开始", "第{hit}个客户通信结束", UNBOUNDED, true},
    {"flipthread", "", "第{hit}个客户通信开始", "第{hit}个客户通信结束", UNBOUNDED, true},
    {"flipcrew", "", "线程[0-3]服务第{hit}个客户通信开始", "线程[0-3]服务第{hit}个客户通信结束", 4, true},
    {"flipfleet", "start main\n", "第{hit}个客户通信开始", "第{hit}个客户通信结束", 4, false},
};

std::vector<ServerKind> servers_under_test()
{
    std::vector<ServerKind> kinds;
    std::stringstream list(TOGGLE_SERVERS);
    std::string name;
    while (std::getline(list, name, ',')) {
        auto it = std::find_if(std::begin(KNOWN_SERVERS), std::end(KNOWN_SERVERS),
                               [&](const ServerKind &k) { return k.name == name; });
        if (it == std::end(KNOWN_SERVERS)) {
            ADD_FAILURE() << "no description of toggle server " << name;
            continue;
        }
        kinds.push_back(*it);
    }
    return kinds;
}

std::string with_hit(const std::string &pattern, int hit)
{
    std::string s = pattern;
    size_t at = s.find("{hit}");
    if (at != std::string::npos)
        s.replace(at, 5, std::to_string(hit));
    return s;
}

// The connection line as the servers print it for a loopback client: the
// name the resolver gives 127.0.0.1, or the address itself when it has none.
std::string connection_line()
{
    in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    hostent *hp = gethostbyaddr(&lo, sizeof(lo), AF_INET);
    std::string host = hp != nullptr && hp->h_name != nullptr ? hp->h_name : "127.0.0.1";
    return "server connected to " + host + " (127.0.0.1)";
}

std::string message_line(int hit, int no, size_t len)
{
    return "toggle服务器收到第" + std::to_string(hit) + "个客户第" + std::to_string(no) + "个消息,长度为" +
           std::to_string(len) + "字节";
}

// Expected answer: only ASCII letters change case.
std::string inverted(std::string s)
{
    for (char &c : s)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            c = static_cast<char>(c ^ 0x20);
    return s;
}

// Printable form of bytes for failure messages, cut to a readable length.
std::string shown(const std::string &s)
{
    std::string r;
    char hex[8];
    for (unsigned char c : s.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            r += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            r += hex;
        }
    }
    return s.size() > 200 ? r + "...(" + std::to_string(s.size()) + " bytes)" : r;
}

bool has_line(const Proc &p, const std::string &pattern)
{
    std::regex re(pattern);
    for (const std::string &l : lines(p.out()))
        if (std::regex_match(l, re))
            return true;
    return false;
}

bool wait_line(const Proc &p, const std::string &pattern, double seconds = 10)
{
    return eventually([&] { return has_line(p, pattern); }, seconds);
}

int count_lines(const Proc &p, const std::string &pattern)
{
    std::regex re(pattern);
    int n = 0;
    for (const std::string &l : lines(p.out()))
        if (std::regex_match(l, re))
            n++;
    return n;
}

// Starts a server without connecting to it, so hit numbers start at 1 with
// the test's first client.
Proc start_toggle(const ServerKind &k, int port)
{
    Proc p = start({bin(k.name), std::to_string(port)});
    EXPECT_TRUE(wait_listening(p, port)) << k.name << " is not listening on " << port;
    if (!k.banner.empty()) {
        EXPECT_TRUE(p.wait_output(k.banner));
    }
    return p;
}

// Sends bytes from a thread while this one reads the answer, so a large
// exchange cannot stall on full socket buffers.
std::string round_trip(int fd, const std::string &bytes, size_t answer_len)
{
    std::thread sender([fd, &bytes] { send_all(fd, bytes); });
    std::string got = recv_exact(fd, answer_len);
    sender.join();
    return got;
}

void PrintTo(const ServerKind &k, std::ostream *os)
{
    *os << k.name;
}

class ToggleServer : public ::testing::TestWithParam<ServerKind> {};

std::string kind_name(const ::testing::TestParamInfo<ServerKind> &info)
{
    return info.param.name;
}

struct ToggleCase {
    const char *name;
    std::string sent;
    bool one_message;  // small enough to arrive as one message
};

std::string every_byte()
{
    std::string s;
    for (int c = 0; c < 256; c++)
        s += static_cast<char>(c);
    return s;
}

std::string hundred_kib()
{
    std::string s(size_t{100} * 1024, '\0');
    for (size_t i = 0; i < s.size(); i++)
        s[i] = "Toggle me 0123 中文\n"[i % 22];
    return s;
}

}  // namespace

// One client per row, one after another; the answers must be the exact
// case-inverted bytes and the log exactly the lines of each exchange.
TEST_P(ToggleServer, CaseTable)
{
    const ServerKind &k = GetParam();
    const std::vector<ToggleCase> rows = {
        {"letters digits punctuation", "Hello, World 123\n", true},
        {"UTF-8 text", "中文 Grüße ÄÖÜ abc\n", true},
        {"every byte value", every_byte(), true},
        {"NUL and control bytes", "a\0b\x01\x1b[1m\r\n\x7f"s, true},
        {"two lines in one write", "one\ntwo\n", true},
        {"no bytes at all", "", true},
        {"100 KiB in one write", hundred_kib(), false},
    };

    int port = free_port();
    Proc server = start_toggle(k, port);
    for (size_t i = 0; i < rows.size(); i++) {
        const ToggleCase &row = rows[i];
        int hit = static_cast<int>(i) + 1;
        SCOPED_TRACE(row.name);
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        std::string got = round_trip(fd, row.sent, row.sent.size());
        close(fd);
        EXPECT_EQ(shown(got), shown(inverted(row.sent)));
        ASSERT_TRUE(wait_line(server, with_hit(k.end, hit))) << "no end line for client " << hit;
    }

    // The whole log, client by client.
    std::vector<std::string> log = lines(server.out());
    size_t at = 0;
    auto next = [&]() -> std::string { return at < log.size() ? log[at++] : "<end of log>"; };
    if (!k.banner.empty()) {
        EXPECT_EQ(next() + "\n", k.banner);
    }
    for (size_t i = 0; i < rows.size(); i++) {
        const ToggleCase &row = rows[i];
        int hit = static_cast<int>(i) + 1;
        SCOPED_TRACE("client "s + std::to_string(hit) + ": " + row.name);
        if (k.logs_connections) {
            EXPECT_EQ(next(), connection_line());
        }
        std::string l = next();
        EXPECT_TRUE(std::regex_match(l, std::regex(with_hit(k.begin, hit)))) << l;
        std::vector<size_t> lengths;
        std::regex msg("toggle服务器收到第" + std::to_string(hit) + "个客户第([0-9]+)个消息,长度为([0-9]+)字节");
        std::smatch m;
        while (at < log.size() && std::regex_match(log[at], m, msg)) {
            EXPECT_EQ(std::stoul(m[1]), lengths.size() + 1) << "message numbers must count from 1";
            lengths.push_back(std::stoul(m[2]));
            at++;
        }
        l = next();
        EXPECT_TRUE(std::regex_match(l, std::regex(with_hit(k.end, hit)))) << l;

        size_t total = 0;
        for (size_t len : lengths) {
            EXPECT_GE(len, 1u);
            EXPECT_LE(len, 8192u);
            total += len;
        }
        EXPECT_EQ(total, row.sent.size());
        if (row.one_message && !row.sent.empty()) {
            EXPECT_EQ(lengths, std::vector<size_t>{row.sent.size()});
        }
        if (!row.one_message) {
            EXPECT_GE(lengths.size(), (row.sent.size() + 8191) / 8192);
        }
    }
    EXPECT_EQ(at, log.size()) << "unexpected lines after the last client";
    EXPECT_EQ(server.err(), "");
}

TEST_P(ToggleServer, UsageAndBusyPort)
{
    const ServerKind &k = GetParam();
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"1", "2"}}) {
        std::vector<std::string> argv = {bin(k.name)};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run(argv);
        EXPECT_EQ(exit_code(r.status), 1) << args.size() << " arguments";
        EXPECT_EQ(r.err, "usage: " + bin(k.name) + " <port>\n");
        EXPECT_EQ(r.out, "");
    }

    int port = free_port();
    Proc first = start_toggle(k, port);
    Result second = run({bin(k.name), std::to_string(port)});
    EXPECT_EQ(exit_code(second.status), 1);
    EXPECT_EQ(second.out, "端口号" + std::to_string(port) + "繁忙\n");
    EXPECT_EQ(second.err, "");
    EXPECT_TRUE(first.alive());
}

// A client that floods the server without reading and then vanishes leaves
// the server's replies with nobody to take them: the server must neither die
// (no broken-pipe signal) nor stop serving. So must a client that resets the
// connection while the server waits for it.
TEST_P(ToggleServer, SurvivesClientsThatVanish)
{
    const ServerKind &k = GetParam();
    int port = free_port();
    Proc server = start_toggle(k, port);

    {
        SCOPED_TRACE("flood, then close without reading");
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Small buffers make the server's replies back up at once, so its
        // receive queue is still full when the reset arrives.
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        std::string chunk(65536, 'f');
        size_t sent = 0;
        while (sent < (1u << 20)) {
            pollfd pfd = {fd, POLLOUT, 0};
            if (poll(&pfd, 1, 300) <= 0)
                break;  // stalled: the server is blocked sending back
            ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), (1u << 20) - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
        EXPECT_GT(sent, 0u);
        // Unread answers are waiting, so this close resets the connection.
        pollfd pfd = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, static_cast<int>(scaled(10) * 1000)), 1);
        close(fd);
        EXPECT_TRUE(wait_line(server, with_hit(k.end, 1)));
    }
    {
        SCOPED_TRACE("reset while the server waits for data");
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(round_trip(fd, "abc", 3), "ABC");
        linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close(fd);
        EXPECT_TRUE(wait_line(server, with_hit(k.end, 2)));
    }
    {
        SCOPED_TRACE("the next client is served");
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(round_trip(fd, "still there?\n", 13), "STILL THERE?\n");
        close(fd);
        EXPECT_TRUE(wait_line(server, with_hit(k.end, 3)));
    }
    EXPECT_TRUE(server.alive()) << "the server died";
    EXPECT_EQ(server.err(), "");
}

// A second client is answered while the first is still connected by every
// server that serves more than one at a time; the iterative one answers it
// only after the first has gone.
TEST_P(ToggleServer, SecondClientWhileTheFirstIsConnected)
{
    const ServerKind &k = GetParam();
    int port = free_port();
    Proc server = start_toggle(k, port);

    int first = connect_port(port);
    ASSERT_GE(first, 0);
    EXPECT_EQ(round_trip(first, "first", 5), "FIRST");
    int second = connect_port(port);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(send_all(second, "second"));
    if (k.serves_at_once > 1) {
        EXPECT_EQ(recv_exact(second, 6), "SECOND");
        EXPECT_TRUE(has_line(server, "^" + message_line(2, 1, 6) + "$"));
        close(second);
        close(first);
    } else {
        EXPECT_TRUE(quiet_for(second, 0.3)) << "answered while the first client was still being served";
        EXPECT_FALSE(has_line(server, "^" + message_line(2, 1, 6) + "$"));
        close(first);
        EXPECT_EQ(recv_exact(second, 6), "SECOND");
        close(second);
    }
    EXPECT_TRUE(wait_line(server, with_hit(k.end, 2)));
    EXPECT_TRUE(wait_line(server, with_hit(k.end, 1)));
}

TEST_P(ToggleServer, FlipclientRoundTrip)
{
    const ServerKind &k = GetParam();
    int port = free_port();
    Proc server = start_toggle(k, port);
    StartOptions in;
    in.stdin_data = "abc\nHello World 42\n";
    Result r = run({bin("flipclient"), "127.0.0.1", std::to_string(port)}, in);
    EXPECT_EQ(exit_code(r.status), 0);
    EXPECT_EQ(r.out, "ABC\nhELLO wORLD 42\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(wait_line(server, with_hit(k.end, 1)));
    EXPECT_TRUE(has_line(server, "^" + message_line(1, 1, 4) + "$"));
    EXPECT_TRUE(has_line(server, "^" + message_line(1, 2, 15) + "$"));
}

INSTANTIATE_TEST_SUITE_P(Toggle, ToggleServer, ::testing::ValuesIn(servers_under_test()), kind_name);

// Four workers busy, sixteen tasks in the line and one more held by the main
// thread: 21 connections accepted and logged, the 22nd left in the backlog
// until a worker is free. Tasks leave the line in accept order.
TEST(Flipcrew, ServesFourQueuesSixteenHoldsOne)
{
    int port = free_port();
    Proc server = start({bin("flipcrew"), std::to_string(port)});
    ASSERT_TRUE(wait_listening(server, port));
    const std::string conn = std::regex_replace(connection_line(), std::regex(R"([.()\[\]\\*+?^$|{}])"), R"(\$&)");

    // Connected one after another, so accept order is connection order.
    std::vector<int> clients;
    for (int i = 0; i < 22; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    ASSERT_TRUE(eventually([&] { return count_lines(server, conn) >= 21; }));
    ASSERT_TRUE(eventually([&] { return count_lines(server, "^线程[0-3]服务第[0-9]+个客户通信开始$") >= 4; }));
    sleep_ms(300);
    EXPECT_EQ(count_lines(server, conn), 21) << "accepted past a full line";

    // Clients 1 to 4 are being served, one by each worker.
    std::set<std::string> workers;
    for (int hit = 1; hit <= 4; hit++) {
        std::smatch m;
        std::regex re("线程([0-3])服务第" + std::to_string(hit) + "个客户通信开始");
        std::string out = server.out();
        if (std::regex_search(out, m, re))
            workers.insert(m[1]);
        else
            ADD_FAILURE() << "client " << hit << " is not being served";
    }
    EXPECT_EQ(workers, (std::set<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(count_lines(server, "^线程[0-3]服务第[0-9]+个客户通信开始$"), 4);
    for (int hit = 1; hit <= 4; hit++)
        EXPECT_EQ(round_trip(clients[static_cast<size_t>(hit - 1)], "x", 1), "X") << "client " << hit;

    // Each client that leaves frees its worker for the oldest waiting task,
    // and the main thread accepts one more.
    for (int leaving = 1; leaving <= 3; leaving++) {
        SCOPED_TRACE("client " + std::to_string(leaving) + " leaves");
        std::smatch m;
        std::string out = server.out();
        ASSERT_TRUE(
            std::regex_search(out, m, std::regex("线程([0-3])服务第" + std::to_string(leaving) + "个客户通信开始")));
        std::string worker = m[1];
        close(clients[static_cast<size_t>(leaving - 1)]);
        int next = leaving + 4;
        EXPECT_TRUE(wait_line(server, "线程" + worker + "服务第" + std::to_string(leaving) + "个客户通信结束"));
        EXPECT_TRUE(wait_line(server, "线程" + worker + "服务第" + std::to_string(next) + "个客户通信开始"))
            << "the freed worker did not take client " << next;
        // The 22nd client is accepted as soon as the line has room.
        EXPECT_TRUE(eventually([&] { return count_lines(server, conn) == 22; }));
        EXPECT_EQ(count_lines(server, "^线程[0-3]服务第[0-9]+个客户通信开始$"), 4 + leaving);
        EXPECT_EQ(round_trip(clients[static_cast<size_t>(next - 1)], "y", 1), "Y");
        EXPECT_TRUE(has_line(server, "^" + message_line(next, 1, 1) + "$"));
    }
    for (size_t i = 3; i < clients.size(); i++)
        close(clients[i]);
    EXPECT_TRUE(eventually([&] { return count_lines(server, "^线程[0-3]服务第[0-9]+个客户通信结束$") == 22; }));
    EXPECT_EQ(server.err(), "");
}

// Twenty clients that leave at nearly the same moment: their child-ended
// signals may merge, yet every child is reaped.
TEST(Flipfork, LeavesNoZombies)
{
    int port = free_port();
    Proc server = start({bin("flipfork"), std::to_string(port)});
    ASSERT_TRUE(wait_listening(server, port));
    std::vector<int> clients;
    for (int i = 0; i < 20; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(round_trip(fd, "z", 1), "Z");
        clients.push_back(fd);
    }
    for (int fd : clients)
        close(fd);
    ASSERT_TRUE(server.wait_output("个客户通信结束\n", 10, 20));
    // Every child has ended once none is left but zombies.
    ASSERT_TRUE(eventually([&] { return child_pids(server.pid).size() == size_t(count_zombie_children(server.pid)); }));

    // One more client, kept connected, brings the parent out of accept: a
    // build that defers signal handlers to the next library call (the
    // ThreadSanitizer build) runs the reaper there. Its own child stays.
    int last = connect_port(port);
    ASSERT_GE(last, 0);
    EXPECT_EQ(round_trip(last, "w", 1), "W");
    EXPECT_TRUE(eventually([&] { return child_pids(server.pid).size() == 1; }))
        << child_pids(server.pid).size() << " children left, " << count_zombie_children(server.pid)
        << " of them zombies";
    EXPECT_EQ(count_zombie_children(server.pid), 0);
    close(last);
    EXPECT_TRUE(server.alive());
}

// Every connection is closed by its own thread and every thread ends.
TEST(Flipthread, DescriptorsAndThreadsBackToBaseline)
{
    int port = free_port();
    Proc server = start({bin("flipthread"), std::to_string(port)});
    ASSERT_TRUE(wait_listening(server, port));
    int fds = count_fds(server.pid);
    // A first client lets the runtime start the helper threads it starts
    // with the first thread (the ThreadSanitizer build has one); the thread
    // count is taken once that client's thread has closed its socket and had
    // a moment to end.
    int first = connect_port(port);
    ASSERT_GE(first, 0);
    ASSERT_EQ(round_trip(first, "p", 1), "P");
    close(first);
    ASSERT_TRUE(eventually([&] { return count_fds(server.pid) == fds; }));
    sleep_ms(100);
    int threads = count_threads(server.pid);
    for (int i = 1; i < 200; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(round_trip(fd, "q", 1), "Q") << "client " << i + 1;
        close(fd);
    }
    ASSERT_TRUE(server.wait_output("第200个客户通信结束\n"));
    EXPECT_TRUE(eventually([&] { return count_fds(server.pid) == fds; }))
        << count_fds(server.pid) << " descriptors open, " << fds << " before";
    EXPECT_TRUE(eventually([&] { return count_threads(server.pid) == threads; }))
        << count_threads(server.pid) << " threads, " << threads << " before";
}

// A client that has connected but sent nothing costs its thread at most
// three resident stack pages: the exchange's buffer lies in a frame that is
// entered only once the first bytes have arrived. The sanitizers keep state
// of their own on every thread's stack and make every frame larger.
TEST(Flipthread, IdleConnectionsKeepThreeStackPages)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "stack pages are counted in builds without a sanitizer";
#endif
    int port = free_port();
    Proc server = start({bin("flipthread"), std::to_string(port)});
    ASSERT_TRUE(wait_listening(server, port));
    std::vector<int> clients = idle_within_stack_pages(server, port, "个客户通信开始\n", 8, 3);

    // Each of them is served as usual once it speaks.
    for (size_t i = 0; i < clients.size(); i++) {
        EXPECT_EQ(round_trip(clients[i], "Idle no more", 12), "iDLE NO MORE") << "client " << i + 1;
        close(clients[i]);
    }
    EXPECT_TRUE(server.wait_output("个客户通信结束\n", 10, static_cast<int>(clients.size())));
}

namespace {

// flipiter on a free port, for the client's tests.
struct IterServer {
    int port = free_port();
    Proc proc = start({bin("flipiter"), std::to_string(port)});
    IterServer()
    {
        EXPECT_TRUE(wait_listening(proc, port));
    }
};

Result flipclient(const std::vector<std::string> &args, const std::string &input = "")
{
    std::vector<std::string> argv = {bin("flipclient")};
    argv.insert(argv.end(), args.begin(), args.end());
    StartOptions in;
    in.stdin_data = input;
    return run(argv, in);
}

}  // namespace

// Lock-step: one answer per line; a last line without newline comes back
// without one; a line is cut at its first NUL, and one cut to nothing is
// not sent at all.
TEST(Flipclient, AnswersLineByLine)
{
    IterServer s;
    Result r = flipclient({"localhost", std::to_string(s.port)}, "abc\nx\0y\n\0skipped\nHello World 42\nlast"s);
    EXPECT_EQ(exit_code(r.status), 0);
    EXPECT_EQ(shown(r.out), shown("ABC\nXhELLO wORLD 42\nLAST"));
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(s.proc.wait_output("第1个客户通信结束\n"));
    std::vector<std::string> log = lines(s.proc.out());
    EXPECT_EQ(log, (std::vector<std::string>{connection_line(), "第1个客户通信开始", message_line(1, 1, 4),
                                             message_line(1, 2, 1), message_line(1, 3, 15), message_line(1, 4, 4),
                                             "第1个客户通信结束"}));
}

TEST(Flipclient, EmptyInputSendsNothing)
{
    IterServer s;
    Result r = flipclient({"127.0.0.1", std::to_string(s.port)});
    EXPECT_EQ(exit_code(r.status), 0);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(s.proc.wait_output("第1个客户通信结束\n"));
    EXPECT_EQ(s.proc.out(), connection_line() + "\n第1个客户通信开始\n第1个客户通信结束\n");
}

// A line longer than the buffer goes out as 8191 bytes, then the rest with
// the newline; both answers are printed.
TEST(Flipclient, LongLineGoesInTwoPieces)
{
    IterServer s;
    std::string line(10000, 'a');
    Result r = flipclient({"127.0.0.1", std::to_string(s.port)}, line + "\n");
    EXPECT_EQ(exit_code(r.status), 0);
    EXPECT_TRUE(r.out == std::string(10000, 'A') + "\n") << shown(r.out);
    ASSERT_TRUE(s.proc.wait_output("第1个客户通信结束\n"));
    std::vector<std::string> log = lines(s.proc.out());
    EXPECT_EQ(log, (std::vector<std::string>{connection_line(), "第1个客户通信开始", message_line(1, 1, 8191),
                                             message_line(1, 2, 1810), "第1个客户通信结束"}));
}

TEST(Flipclient, ConnectionErrors)
{
    int port = free_port();
    for (const char *host : {"127.0.0.1", "no-such-host.invalid"}) {
        SCOPED_TRACE(host);
        Result r = flipclient({host, std::to_string(port)}, "abc\n");
        EXPECT_EQ(exit_code(r.status), 1);
        EXPECT_EQ(r.out, "Error to connect the Server\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Flipclient, Usage)
{
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"localhost"},
                                                 std::vector<std::string>{"localhost", "1", "2"}}) {
        Result r = flipclient(args);
        EXPECT_EQ(exit_code(r.status), 1) << args.size() << " arguments";
        EXPECT_EQ(r.err, "usage: " + bin("flipclient") + " <host><port>\n");
        EXPECT_EQ(r.out, "");
    }
}
