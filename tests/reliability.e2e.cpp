// Load, fault and signal behaviour of every server, one table row per server:
// many short connections in bursts, clients that misbehave in the ways a
// network allows, and the Ctrl+C and broken-pipe paths.
#include "tests/helper/e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

enum class Proto { Toggle, Brisko, Filehaven };

// How a server ends on Ctrl+C (SIGINT to its process group).
enum class Stop {
    Killed,         // default action: no message, ended by the signal
    Message,        // the stop message once, exit status 0
    ChildMessages,  // the parent ends by the signal; each child serving a
                    // request prints the message once
};

struct Row {
    const char *name;
    Proto proto;
    bool forks;      // serves each connection in a child process
    Stop idle_stop;  // Ctrl+C before any request
    Stop busy_stop;  // Ctrl+C while requests are being served
    int backlog;     // of its listening socket
};

const Row all_rows[] = {
    {"flipiter", Proto::Toggle, false, Stop::Killed, Stop::Killed, 1024},
    {"flipfork", Proto::Toggle, true, Stop::Killed, Stop::Killed, 1024},
    {"flipthread", Proto::Toggle, false, Stop::Killed, Stop::Killed, 1024},
    {"flipcrew", Proto::Toggle, false, Stop::Killed, Stop::Killed, 1024},
    {"flipfleet", Proto::Toggle, false, Stop::Killed, Stop::Killed, 1024},
    {"brisko", Proto::Brisko, false, Stop::Message, Stop::Message, 1024},
    {"briskofork", Proto::Brisko, true, Stop::Killed, Stop::ChildMessages, 1024},
    {"briskothread", Proto::Brisko, false, Stop::Killed, Stop::Message, 1024},
    {"filehaven", Proto::Filehaven, false, Stop::Message, Stop::Message, 64},
};

// The rows whose programs this build has (the build passes their names).
std::vector<Row> built_rows()
{
    std::vector<Row> rows;
    std::string built = "," RELIABILITY_SERVERS ",";
    for (const Row &r : all_rows)
        if (built.find(std::string(",") + r.name + ",") != std::string::npos)
            rows.push_back(r);
    return rows;
}

std::string row_name(const testing::TestParamInfo<Row> &info)
{
    return info.param.name;
}

// Keeps test names readable: gtest would print a row as its raw bytes.
void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

constexpr const char *STOP_MESSAGE = "您按下了Ctrl+C终止了Web服务器\n";
constexpr int CONNECTIONS = 10000;
constexpr int BURST = 200;
constexpr size_t BIG_FILE = 8u << 20;

std::string toggled(std::string s)
{
    for (char &c : s)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            c = static_cast<char>(c ^ 0x20);
    return s;
}

// The page every normal client asks for, UTF-8 text included.
const std::string &page()
{
    static const std::string p = [] {
        std::string s = "<html><body><h1>可靠性 reliability</h1>\n";
        for (int i = 0; i < 40; i++)
            s += "<p>line " + std::to_string(i) + ": The quick brown fox jumps over the lazy dog.</p>\n";
        return s + "</body></html>\n";
    }();
    return p;
}

// 64 KiB that no two places of repeat within a line, so that a byte out of
// place shows.
const std::string &medium_page()
{
    static const std::string p = [] {
        std::string s;
        for (int i = 0; s.size() < (64u << 10); i++)
            s += "medium " + std::to_string(i) + " 中等\n";
        return s.substr(0, 64u << 10);
    }();
    return p;
}

// A served directory: index.html, a medium and a large page and a directory.
struct Site {
    TempDir dir;
    Site()
    {
        dir.write("index.html", page());
        dir.write("medium.html", medium_page());
        std::string big(BIG_FILE, 'x');
        for (size_t i = 0; i < big.size(); i += 64)
            big[i] = '\n';
        dir.write("big.html", big);
        dir.mkdir("sub");
    }
};

// Under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB
// before it is reused, so the resident set grows with every allocation until
// the quarantine is full. A small quarantine lets a test see the server's own
// memory settle; use-after-free is still caught in every other test.
StartOptions small_quarantine()
{
    StartOptions o;
    const char *asan = getenv("ASAN_OPTIONS");
    o.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                    ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
    return o;
}

// Starts the row's server; wrapper (such as prlimit and its options) runs
// it, replacing itself with the server.
Proc launch(const Row &r, int port, const Site &site, StartOptions o = {}, std::vector<std::string> wrapper = {})
{
    std::vector<std::string> argv = std::move(wrapper);
    argv.push_back(bin(r.name));
    argv.push_back(std::to_string(port));
    if (r.proto == Proto::Brisko)
        o.cwd = site.dir.path;
    if (r.proto == Proto::Filehaven)
        argv.push_back(site.dir.path);
    Proc p = start(argv, o);
    EXPECT_TRUE(wait_listening(p, port)) << r.name << " is not listening on " << port;
    return p;
}

// The request of normal client i and the exact answer it must get.
std::string request(const Row &r, int i)
{
    switch (r.proto) {
    case Proto::Toggle:
        return "Client " + std::to_string(i) + " says: Hello, World! 你好\n";
    case Proto::Brisko:
        return "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: reliability\r\n\r\n";
    case Proto::Filehaven:
        return "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    return {};
}

std::string http_answer(const Row &r, const std::string &body, const char *type = "text/html")
{
    if (r.proto == Proto::Brisko)
        return "HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\nContent-length: " + std::to_string(body.size()) +
               "\r\nContent-type: " + type + "\r\n\r\n" + body;
    return "HTTP/1.1 200 OK\nServer: plim/23.0\nContent-Length: " + std::to_string(body.size()) +
           "\nConnection: close\nContent-Type: " + type + "\n\n" + body;
}

std::string answer(const Row &r, int i)
{
    return r.proto == Proto::Toggle ? toggled(request(r, i)) : http_answer(r, page());
}

// Whether an answer is complete once it holds `got` bytes: a toggle client
// knows the length it waits for, an HTTP client reads to the end.
bool toggle_done(const Row &r, const std::string &got, const std::string &want)
{
    return r.proto == Proto::Toggle && got.size() >= want.size();
}

void close_with_reset(int fd)
{
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

long rss_kib(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

std::string show(const std::string &s)
{
    std::string out;
    for (unsigned char c : s.substr(0, 200)) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20)
            out += "\\x" + std::to_string(c);
        else
            out += static_cast<char>(c);
    }
    return s.size() > 200 ? out + "...(" + std::to_string(s.size()) + " bytes)" : out;
}

struct LoadStats {
    int right = 0;
    int wrong = 0;
    std::string first_wrong;
};

// Runs n normal clients, at most burst of them connected at once, numbered
// from first; every answer must be exact. All clients of a burst connect and
// send before any answer is read, so servers that serve one connection at a
// time see a full queue.
void load(const Row &r, int port, int first, int n, int burst, LoadStats *st)
{
    struct Client {
        int fd;
        std::string want, got;
    };
    auto wrong = [&](const std::string &what) {
        if (st->wrong++ == 0)
            st->first_wrong = what;
    };
    for (int base = 0; base < n; base += burst) {
        std::vector<Client> open;
        for (int i = base; i < std::min(n, base + burst); i++) {
            // A burst larger than the server's backlog would overflow its
            // accept queue, and the kernel retries a dropped connection only
            // after a second: such a burst waits for the queue to drain now
            // and then, the connections already made staying open.
            if (r.backlog < burst && (i - base) % 8 == 0)
                eventually([&] { return listen_queue(port) < r.backlog / 2; }, 10);
            int fd = connect_port(port);
            if (fd < 0) {
                wrong("client " + std::to_string(first + i) + ": connect: " + strerror(errno));
                continue;
            }
            if (!send_all(fd, request(r, first + i))) {
                wrong("client " + std::to_string(first + i) + ": send: " + strerror(errno));
                close(fd);
                continue;
            }
            open.push_back({fd, answer(r, first + i), {}});
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled(60));
        while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> pfds;
            pfds.reserve(open.size());
            for (const Client &c : open)
                pfds.push_back({c.fd, POLLIN, 0});
            if (poll(pfds.data(), pfds.size(), 100) <= 0)
                continue;
            std::vector<Client> still;
            for (size_t k = 0; k < open.size(); k++) {
                Client &c = open[k];
                bool done = false;
                if (pfds[k].revents != 0) {
                    char buf[65536];
                    ssize_t got = read(c.fd, buf, sizeof(buf));
                    if (got > 0)
                        c.got.append(buf, static_cast<size_t>(got));
                    done = got <= 0 || toggle_done(r, c.got, c.want);
                }
                if (!done) {
                    still.push_back(c);
                    continue;
                }
                if (c.got == c.want)
                    st->right++;
                else
                    wrong("wanted " + show(c.want) + "\ngot    " + show(c.got));
                close(c.fd);
            }
            open = std::move(still);
        }
        for (const Client &c : open) {
            wrong("no complete answer within the bound; got " + show(c.got));
            close(c.fd);
        }
    }
}

// One normal client, answered exactly.
void expect_normal_client(const Row &r, int port, int i, const std::string &after)
{
    LoadStats st;
    load(r, port, i, 1, 1, &st);
    EXPECT_EQ(st.right, 1) << "the client after " << after << ": " << st.first_wrong;
}

// Sends data while reading what comes back, until everything is sent and the
// answer holds want bytes or the peer ends the stream. Stops at the bound or
// at a reset; *reset tells whether the connection was reset.
std::string send_while_reading(int fd, const std::string &data, size_t want, double seconds, bool *reset)
{
    *reset = false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string got;
    size_t sent = 0;
    bool eof = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled(seconds));
    while (!eof && !*reset && (sent < data.size() || got.size() < want) &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd pfd = {fd, static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                eof = true;
            else if (errno != EAGAIN && errno != EINTR)
                *reset = true;
        }
        if (sent < data.size() && (pfd.revents & POLLOUT)) {
            ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                *reset = true;
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return got;
}

// Empty when text is nothing or one complete HTTP response with a known
// status whose Content-length (when it names one) equals its body; else what
// is wrong with it.
std::string http_problem(const std::string &text)
{
    if (text.empty())
        return {};
    size_t end = text.find("\r\n\r\n");
    size_t body = end == std::string::npos ? std::string::npos : end + 4;
    size_t lf = text.find("\n\n");
    if (lf != std::string::npos && (body == std::string::npos || lf + 2 < body))
        body = lf + 2;
    if (body == std::string::npos)
        return "no end of header in " + show(text);
    std::string head = text.substr(0, body);
    int code = 0;
    if (sscanf(head.c_str(), "HTTP/1.%*d %d", &code) != 1 || (code != 200 && code != 403 && code != 404 && code != 501))
        return "bad status line in " + show(text);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return tolower(c); });
    size_t cl = lower.find("\ncontent-length:");
    if (cl == std::string::npos)
        return {};
    long len = atol(head.c_str() + cl + 16);
    if (static_cast<size_t>(len) != text.size() - body)
        return "Content-length " + std::to_string(len) + " but a body of " + std::to_string(text.size() - body) +
               " bytes in " + show(text);
    return {};
}

// Settles what a server does in the background after clients go: children
// end, threads end, descriptors close.
// Whether pid runs with the named sanitizer runtime (libasan, libtsan).
bool uses_runtime(pid_t pid, const char *lib)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(f, line))
        if (line.find(lib) != std::string::npos)
            return true;
    return false;
}

bool uses_tsan(pid_t pid)
{
    return uses_runtime(pid, "libtsan");
}

// Every child that has ended is reaped. ThreadSanitizer holds a signal back
// until the interrupted call returns, so a parent blocked in accept reaps only
// when the next connection comes: there one more client lets it run the
// handler, and only that client's own child may still be about.
void expect_children_reaped(const Row &r, Proc &server, int port)
{
    pid_t pid = server.pid;
    if (eventually([&] { return child_pids(pid).empty(); }, r.forks && uses_tsan(pid) ? 1 : 10))
        return;
    if (r.forks && uses_tsan(pid)) {
        int fd = connect_port(port);
        if (fd >= 0)
            close(fd);
        EXPECT_TRUE(eventually([&] { return child_pids(pid).size() <= 1; }, 10))
            << child_pids(pid).size() << " child processes remain, " << count_zombie_children(pid)
            << " of them zombies";
        return;
    }
    ADD_FAILURE() << child_pids(pid).size() << " child processes remain, " << count_zombie_children(pid)
                  << " of them zombies";
}

void expect_settled(const Row &r, Proc &server, int port, int base_fds, int base_threads)
{
    pid_t pid = server.pid;
    EXPECT_TRUE(server.alive()) << r.name << " ended";
    EXPECT_TRUE(eventually([&] { return count_fds(pid) == base_fds; }, 10))
        << "descriptors: " << count_fds(pid) << ", at the start " << base_fds;
    EXPECT_TRUE(eventually([&] { return count_threads(pid) == base_threads; }, 10))
        << "threads: " << count_threads(pid) << ", at the start " << base_threads;
    expect_children_reaped(r, server, port);
}

// A count once it has stayed the same for a quarter of a second (threads of
// finished connections take a moment to end).
int settled_count(const std::function<int()> &count_now)
{
    int last = count_now();
    int same = 0;
    eventually(
        [&] {
            int now = count_now();
            same = now == last ? same + 1 : 0;
            last = now;
            return same >= 25;
        },
        10);
    return last;
}

class Reliability : public testing::TestWithParam<Row> {};

TEST_P(Reliability, TenThousandConnectionsInBurstsLeaveNothingBehind)
{
    const Row &r = GetParam();
    Site site;
    int port = free_port();
    Proc server = launch(r, port, site, small_quarantine());
    ASSERT_TRUE(server.alive());

    // A first burst lets the server reach its working shape (pool threads,
    // the resolver's state, the allocator's arenas) before the baseline.
    LoadStats st;
    load(r, port, 0, BURST, BURST, &st);
    ASSERT_EQ(st.wrong, 0) << st.first_wrong;
    expect_children_reaped(r, server, port);
    int base_fds = settled_count([&] { return count_fds(server.pid); });
    int base_threads = settled_count([&] { return count_threads(server.pid); });

    load(r, port, BURST, CONNECTIONS / 2, BURST, &st);
    expect_settled(r, server, port, base_fds, base_threads);
    long rss_half = rss_kib(server.pid);
    load(r, port, BURST + CONNECTIONS / 2, CONNECTIONS / 2, BURST, &st);
    expect_settled(r, server, port, base_fds, base_threads);
    long rss_end = rss_kib(server.pid);

    EXPECT_EQ(st.wrong, 0) << "first wrong answer: " << st.first_wrong;
    EXPECT_EQ(st.right, BURST + CONNECTIONS);
    // The second 5000 connections may not grow the resident set by more
    // than allocator slack: a leak of even 1 KiB per connection shows.
    // AddressSanitizer's allocator adds slack of its own for every thread
    // that ran (some 2.5 MiB over 5000 threads), so its builds get twice the
    // room. ThreadSanitizer keeps shadow memory and records of every thread
    // that ever ran, so its builds grow by design and are not judged here.
    long room_kib = uses_runtime(server.pid, "libasan") ? 8192 : 4096;
    if (!uses_tsan(server.pid)) {
        EXPECT_LT(rss_end - rss_half, room_kib)
            << "RSS after 5000 connections " << rss_half << " KiB, after 10000 " << rss_end << " KiB";
    }
    printf("%s: %d connections, %d right; %d descriptors and %d threads before and after; RSS %ld KiB after "
           "5000, %ld KiB after 10000\n",
           r.name, BURST + CONNECTIONS, st.right, base_fds, base_threads, rss_half, rss_end);
}

// A client that does one thing wrong; the connection is its own.
struct Fault {
    const char *name;
    std::function<void(const Row &, int port)> act;
};

void reset_mid_request(const Row &r, int port)
{
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    std::string part = r.proto == Proto::Toggle ? std::string(3000, 'q') : "GET /index.html HTTP/1.0\r\nHost: h";
    ASSERT_TRUE(send_all(fd, part));
    sleep_ms(50);
    close_with_reset(fd);
}

void fill_toggle_server(int fd);

void reset_mid_answer(const Row &r, int port)
{
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    if (r.proto == Proto::Toggle) {
        fill_toggle_server(fd);
        EXPECT_EQ(recv_exact(fd, 1000), std::string(1000, 'V'));
    } else {
        send_all(fd, "GET /big.html HTTP/1.0\r\n\r\n");
        std::string got = recv_exact(fd, 1000);
        EXPECT_EQ(got.substr(0, 13), r.proto == Proto::Brisko ? "HTTP/1.0 200 " : "HTTP/1.1 200 ");
    }
    close_with_reset(fd);
}

void half_close(const Row &r, int port)
{
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, request(r, 7)));
    shutdown(fd, SHUT_WR);
    bool eof = false;
    std::string got = recv_until_eof(fd, 10, &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(got, answer(r, 7)) << "half-closed client";
    close(fd);
}

void half_close_mid_request(const Row &r, int port)
{
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    std::string part = r.proto == Proto::Toggle ? "no line end" : "GET /index.html HTTP/1.0\r\nHost: h\r\n";
    ASSERT_TRUE(send_all(fd, part));
    shutdown(fd, SHUT_WR);
    bool eof = false;
    std::string got = recv_until_eof(fd, 10, &eof);
    EXPECT_TRUE(eof) << "the server waits for more than the client can send";
    if (r.proto == Proto::Toggle)
        EXPECT_EQ(got, toggled(part));
    else
        EXPECT_EQ(http_problem(got), "");
    close(fd);
}

std::string garbage(size_t n)
{
    std::string g(n, '\0');
    uint32_t x = 2463534242u;
    for (char &c : g) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return g;
}

void binary_garbage(const Row &r, int port)
{
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    std::string g = garbage(64 << 10);
    bool reset;
    std::string got = send_while_reading(fd, g, r.proto == Proto::Toggle ? g.size() : SIZE_MAX, 10, &reset);
    if (r.proto == Proto::Toggle) {
        EXPECT_FALSE(reset);
        EXPECT_TRUE(got == toggled(g)) << "garbage came back as " << got.size() << " bytes, not its toggled copy";
    } else {
        shutdown(fd, SHUT_WR);
        bool eof = false;
        got += recv_until_eof(fd, 10, &eof);
        EXPECT_TRUE(eof || reset) << "connection still open after garbage";
        if (!reset) {
            EXPECT_EQ(http_problem(got), "");
        }
    }
    close(fd);
}

void megabyte_line(const Row &r, int port)
{
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    std::string line(1 << 20, 'a');
    for (size_t i = 0; i < line.size(); i++)
        line[i] = static_cast<char>('a' + i % 26);
    bool reset;
    if (r.proto == Proto::Toggle) {
        line += '\n';
        std::string got = send_while_reading(fd, line, line.size(), 20, &reset);
        EXPECT_FALSE(reset);
        EXPECT_TRUE(got == toggled(line)) << "a 1 MiB line came back as " << got.size() << " bytes";
    } else {
        std::string req = "GET /" + line + " HTTP/1.0\r\n\r\n";
        std::string got = send_while_reading(fd, req, SIZE_MAX, 20, &reset);
        if (!reset) {
            bool eof = false;
            got += recv_until_eof(fd, 10, &eof);
            EXPECT_TRUE(eof);
            EXPECT_EQ(http_problem(got), "");
            // No file has such a name: the request is refused, never served.
            EXPECT_EQ(got.find(" 200 "), std::string::npos) << show(got);
        }
    }
    close(fd);
}

// Sends to a toggle server without reading until the sends stall: the
// server's replies have filled this client's receive buffer, then the
// server's own, and the server is blocked in the middle of a reply.
void fill_toggle_server(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string chunk(65536, 'v');
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled(5));
    size_t sent = 0;
    while (std::chrono::steady_clock::now() < deadline && sent < (64u << 20)) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, 200) == 0)
            break;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

void reads_nothing_then_vanishes(const Row &r, int port)
{
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    if (r.proto == Proto::Toggle) {
        fill_toggle_server(fd);
    } else {
        ASSERT_TRUE(send_all(fd, "GET /big.html HTTP/1.0\r\n\r\n"));
        sleep_ms(300);
    }
    close(fd);  // with unread data: the kernel resets the connection
}

void connects_and_leaves(const Row &, int port)
{
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    close(fd);
}

const Fault faults[] = {
    {"connects and closes at once", connects_and_leaves},
    {"resets mid-request", reset_mid_request},
    {"resets mid-answer", reset_mid_answer},
    {"half-closes after its request", half_close},
    {"half-closes mid-request", half_close_mid_request},
    {"sends binary garbage", binary_garbage},
    {"sends a 1 MiB request line", megabyte_line},
    {"reads nothing of a large answer and vanishes", reads_nothing_then_vanishes},
};

TEST_P(Reliability, MisbehavingClientsHurtNoOtherClient)
{
    const Row &r = GetParam();
    Site site;
    int port = free_port();
    Proc server = launch(r, port, site);
    ASSERT_TRUE(server.alive());
    expect_normal_client(r, port, 1, "start-up");
    expect_children_reaped(r, server, port);
    int base_fds = settled_count([&] { return count_fds(server.pid); });
    int base_threads = settled_count([&] { return count_threads(server.pid); });

    int i = 100;
    for (const Fault &f : faults) {
        SCOPED_TRACE(std::string("a client that ") + f.name);
        f.act(r, port);
        ASSERT_TRUE(server.alive()) << r.name << " ended after a client that " << f.name;
        expect_normal_client(r, port, i++, std::string("a client that ") + f.name);
    }
    expect_settled(r, server, port, base_fds, base_threads);
}

TEST_P(Reliability, BrokenPipesNeverEndTheServer)
{
    const Row &r = GetParam();
    Site site;
    int port = free_port();
    Proc server = launch(r, port, site);
    ASSERT_TRUE(server.alive());

    // Several clients vanish while their answers are being written.
    for (int k = 0; k < 5; k++)
        reads_nothing_then_vanishes(r, port);
    ASSERT_TRUE(server.alive());
    expect_normal_client(r, port, 1, "vanished clients");
    if (r.proto == Proto::Brisko) {
        // These servers ignore the signal outright, also when it comes from
        // outside.
        server.signal(SIGPIPE);
        sleep_ms(100);
        ASSERT_TRUE(server.alive()) << r.name << " ended on SIGPIPE";
        expect_normal_client(r, port, 2, "SIGPIPE");
    }
}

// Ctrl+C at a terminal: SIGINT to the whole process group. Proc::stop would
// kill what is left of the group once the leader has ended, cutting off
// children that have yet to print their message, so the group is left alone
// here until the checks are done.
int ctrl_c(Proc &server)
{
    kill(-server.pid, SIGINT);
    int status = server.wait(10);
    return status != -1 ? status : server.stop(SIGKILL);
}

void expect_stop(const Row &r, Proc &server, Stop how, int serving)
{
    int status = ctrl_c(server);
    switch (how) {
    case Stop::Killed:
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
        EXPECT_EQ(count(server.out(), STOP_MESSAGE), 0);
        break;
    case Stop::Message:
        EXPECT_EQ(exit_code(status), 0) << "wait status " << status;
        EXPECT_EQ(count(server.out(), STOP_MESSAGE), 1) << r.name;
        break;
    case Stop::ChildMessages:
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
        EXPECT_TRUE(server.wait_output(STOP_MESSAGE, 5, serving));
        sleep_ms(200);
        EXPECT_EQ(count(server.out(), STOP_MESSAGE), serving) << r.name;
        break;
    }
}

TEST_P(Reliability, CtrlCBeforeAnyRequest)
{
    const Row &r = GetParam();
    Site site;
    int port = free_port();
    Proc server = launch(r, port, site);
    ASSERT_TRUE(server.alive());
    expect_stop(r, server, r.idle_stop, 0);
}

TEST_P(Reliability, CtrlCWhileServing)
{
    const Row &r = GetParam();
    Site site;
    int port = free_port();
    Proc server = launch(r, port, site);
    ASSERT_TRUE(server.alive());
    expect_normal_client(r, port, 1, "start-up");

    // Clients in the middle of their requests: the concurrent servers serve
    // them all at once (filehaven four, the rest waiting for a worker), the
    // iterative ones one of them.
    constexpr int SLOW = 20;
    std::vector<int> slow;
    for (int k = 0; k < SLOW; k++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        if (r.proto == Proto::Brisko)
            send_all(fd, "GET /index.html HTTP/1.0\r\n");
        slow.push_back(fd);
    }
    int serving = 1;
    if (r.proto == Proto::Brisko && r.forks) {
        serving = SLOW;
        EXPECT_TRUE(server.wait_output("次请求开始\n", 10, 1 + serving));
    } else if (r.proto == Proto::Brisko) {
        EXPECT_TRUE(server.wait_output("次请求开始\n", 10, 2));
    }
    sleep_ms(200);
    expect_stop(r, server, r.busy_stop, serving);
    for (int fd : slow)
        close(fd);
}

// Ctrl+C in the middle of a stream of requests, while log lines are being
// written: the stop message comes whole, on a line of its own, as often as
// the row says.
TEST_P(Reliability, CtrlCUnderLoad)
{
    const Row &r = GetParam();
    Site site;
    int port = free_port();
    Proc server = launch(r, port, site);
    ASSERT_TRUE(server.alive());

    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    constexpr int LOADERS = 4;
    std::vector<std::thread> loaders;
    loaders.reserve(LOADERS);
    for (int t = 0; t < LOADERS; t++) {
        loaders.emplace_back([&, t] {
            for (int i = 0; i < 100000 && !stop; i++) {
                int fd = connect_port(port);
                if (fd < 0)
                    return;
                send_all(fd, request(r, t * 100000 + i));
                std::string want = answer(r, t * 100000 + i);
                std::string got = r.proto == Proto::Toggle ? recv_exact(fd, want.size(), 5) : recv_until_eof(fd, 5);
                close(fd);
                if (got == want)
                    served++;
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return served >= 200; }, 20)) << served << " answers";
    int status = ctrl_c(server);
    stop = true;
    for (std::thread &t : loaders)
        t.join();

    std::string out = server.out();
    int messages = count(out, STOP_MESSAGE);
    for (size_t at = out.find(STOP_MESSAGE); at != std::string::npos; at = out.find(STOP_MESSAGE, at + 1))
        EXPECT_TRUE(at == 0 || out[at - 1] == '\n')
            << "the stop message shares a line: " << show(out.substr(at > 80 ? at - 80 : 0, 160));
    switch (r.busy_stop) {
    case Stop::Killed:
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
        EXPECT_EQ(messages, 0);
        break;
    case Stop::Message:
        EXPECT_EQ(exit_code(status), 0) << "wait status " << status;
        EXPECT_EQ(messages, 1);
        break;
    case Stop::ChildMessages:
        // Whichever children were serving at that moment print once each.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
        sleep_ms(300);
        messages = count(server.out(), STOP_MESSAGE);
        EXPECT_LE(messages, 4) << "more messages than requests in progress";
        break;
    }
}

// Request k of the long-line test: its path is a 6000-byte request line's
// worth of one letter between two copies of k, so that a line cut, spliced or
// printed twice shows in the log.
std::string long_path(int k)
{
    std::string id = std::to_string(k);
    return "/t" + id + "-" + std::string(5960, static_cast<char>('a' + k % 26)) + "-" + id + "e";
}

struct LogCount {
    int lines = 0;
    int torn = 0;
    int lost = 0;
    int doubled = 0;
    std::string first_torn;
};

// Counts the log's lines about each request: every line that names a
// request must hold its whole path once and nothing of another, every other
// line must begin as the server's lines do, and each request must be named
// by exactly per_request lines.
LogCount count_long_lines(const Row &r, const std::string &out, int requests, int per_request)
{
    LogCount c;
    std::vector<int> seen(static_cast<size_t>(requests), 0);
    auto torn = [&](const std::string &line) {
        if (c.torn++ == 0)
            c.first_torn = show(line);
    };
    for (const std::string &line : lines(out)) {
        c.lines++;
        size_t at = line.find("/t");
        if (at == std::string::npos) {
            auto starts = [&](const char *head) { return line.rfind(head, 0) == 0; };
            bool known = line.empty() || (r.proto == Proto::Filehaven ? starts("[") || starts("start main")
                                                                      : starts("第") || starts("请求头"));
            if (!known)
                torn(line);
            continue;
        }
        int k = atoi(line.c_str() + at + 2);
        if (k < 0 || k >= requests || line.compare(at, long_path(k).size(), long_path(k)) != 0 ||
            line.find("/t", at + 2) != std::string::npos) {
            torn(line);
            continue;
        }
        seen[static_cast<size_t>(k)]++;
    }
    for (int n : seen) {
        if (n < per_request)
            c.lost++;
        else if (n > per_request)
            c.doubled++;
    }
    return c;
}

// Request lines longer than a pipe takes in one piece, from 64 clients at
// once, with the server's standard output on a pipe that is read slowly: no
// log line is torn, lost or printed twice. The toggle servers log no line
// that long (their lines carry counts, not the messages), so they are not
// run here.
TEST_P(Reliability, LongLogLinesStayWholeOnASlowPipe)
{
    const Row &r = GetParam();
    if (r.proto == Proto::Toggle)
        GTEST_SKIP() << "toggle log lines never pass a few hundred bytes";
    const std::string last_line = r.proto == Proto::Filehaven ? "File extension type not supported" : "次请求结束";
    Site site;
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    StartOptions o;
    o.stdout_fd = out[1];
    int port = free_port();
    Proc server = launch(r, port, site, o);
    close(out[1]);
    ASSERT_TRUE(server.alive());

    // Drained a kilobyte at a time with pauses, so that long writes block
    // part way and are finished in pieces.
    std::mutex log_mutex;
    std::string log;
    std::thread reader([&] {
        char buf[1024];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof(buf))) > 0) {
            {
                std::lock_guard<std::mutex> hold(log_mutex);
                log.append(buf, static_cast<size_t>(n));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    auto logged_to_end = [&] {
        std::lock_guard<std::mutex> hold(log_mutex);
        return count(log, last_line);
    };

    constexpr int CLIENTS = 64, EACH = 8, REQUESTS = CLIENTS * EACH;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    clients.reserve(CLIENTS);
    for (int t = 0; t < CLIENTS; t++) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < EACH; i++) {
                int k = t * EACH + i;
                std::string req = "GET " + long_path(k) + (r.proto == Proto::Brisko ? " HTTP/1.0" : " HTTP/1.1") +
                                  "\r\nHost: 127.0.0.1\r\n\r\n";
                if (http_problem(exchange(port, req, 60)).empty())
                    answered++;
            }
        });
    }
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(answered, REQUESTS);
    // The request line in brisko's log; the request and its refusal in
    // filehaven's.
    int per_request = r.proto == Proto::Filehaven ? 2 : 1;
    // Every line is out once the last request's end has been logged.
    EXPECT_TRUE(eventually([&] { return logged_to_end() >= REQUESTS; }, 30))
        << logged_to_end() << " of " << REQUESTS << " requests logged to the end";
    server.stop(SIGKILL);
    reader.join();
    close(out[0]);

    LogCount c = count_long_lines(r, log, REQUESTS, per_request);
    printf("%s: %d log lines, %d torn, %d requests lost, %d doubled\n", r.name, c.lines, c.torn, c.lost, c.doubled);
    EXPECT_EQ(c.torn, 0) << "first torn line: " << c.first_torn;
    EXPECT_EQ(c.lost, 0);
    EXPECT_EQ(c.doubled, 0);
}

// The web servers' request time-out, shortened for the test.
StartOptions with_request_timeout(const Row &r, const char *seconds)
{
    StartOptions o;
    o.env.push_back(std::string(r.proto == Proto::Filehaven ? "FILEHAVEN" : "BRISKO") + "_REQUEST_TIMEOUT=" + seconds);
    return o;
}

// Reads until the server ends the connection; how long that took in seconds,
// or -1 when it did not within the bound. *got receives what came.
double seconds_to_eof(int fd, double bound, std::string *got)
{
    auto t0 = std::chrono::steady_clock::now();
    bool eof = false;
    *got = recv_until_eof(fd, bound, &eof);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    return eof ? took.count() : -1;
}

// A client that sends nothing, or one that sends a byte now and then but
// never its whole request, is dropped without an answer once the request
// time-out has passed, and the server serves others again. One that sends
// its request slowly but within the time-out is served.
TEST_P(Reliability, RequestTimeOutDropsSilentClientsAndServesSlowOnes)
{
    const Row &r = GetParam();
    if (r.proto == Proto::Toggle)
        GTEST_SKIP() << "toggle sessions are interactive and have no time-out";
    constexpr double TIMEOUT = 2;
    Site site;
    int port = free_port();
    Proc server = launch(r, port, site, with_request_timeout(r, "2"));
    ASSERT_TRUE(server.alive());
    expect_normal_client(r, port, 1, "start-up");
    expect_children_reaped(r, server, port);
    int base_fds = settled_count([&] { return count_fds(server.pid); });
    int base_threads = settled_count([&] { return count_threads(server.pid); });

    // Slow but within the time-out: brisko's servers read the request as
    // it comes, in pieces; filehaven takes one read, so its client waits
    // and then sends the request at once.
    {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        std::string req = request(r, 2);
        if (r.proto == Proto::Brisko) {
            for (size_t at = 0; at < req.size(); at += 8) {
                ASSERT_TRUE(send_all(fd, req.substr(at, 8)));
                sleep_ms(120);
            }
        } else {
            sleep_ms(1200);
            ASSERT_TRUE(send_all(fd, req));
        }
        EXPECT_EQ(recv_until_eof(fd, 10), answer(r, 2)) << "the slow client";
        close(fd);
    }

    // A byte every 200 ms, never a whole request: the time-out counts from
    // the start of the request, not from the last byte. filehaven answers
    // the first byte it reads, so it has no such client.
    if (r.proto == Proto::Brisko) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        std::atomic<bool> done{false};
        std::thread dribble([&] {
            std::string part = "GET /index.html HTTP/1.0\r\nX-Long: ";
            for (size_t i = 0; !done && i < 200; i++) {
                if (send(fd, i < part.size() ? &part[i] : "x", 1, MSG_NOSIGNAL) != 1)
                    return;
                sleep_ms(200);
            }
        });
        std::string got;
        double took = seconds_to_eof(fd, scaled(10), &got);
        done = true;
        dribble.join();
        EXPECT_GE(took, TIMEOUT - 0.2) << "dropped before the time-out";
        EXPECT_LT(took, TIMEOUT + scaled(3)) << "the time-out did not end the dribbling client";
        EXPECT_EQ(got, "") << "a dropped client gets no answer";
        close(fd);
    }

    // Four silent clients would take all of filehaven's workers, and one
    // holds brisko: once the time-out has passed, each has been dropped and
    // a normal client is served.
    constexpr int SILENT = 4;
    std::vector<int> silent;
    for (int k = 0; k < SILENT; k++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    sleep_ms(100);
    expect_normal_client(r, port, 3, "four silent clients");
    for (int fd : silent) {
        std::string got;
        EXPECT_GE(seconds_to_eof(fd, scaled(4 * TIMEOUT + 5), &got), 0) << "a silent client was never dropped";
        EXPECT_EQ(got, "") << "a dropped client gets no answer";
        close(fd);
    }
    const char *logged = r.proto == Proto::Filehaven ? "[ERROR] Timed out waiting for browser request" : "次请求超时\n";
    EXPECT_TRUE(server.wait_output(logged, 5, SILENT + (r.proto == Proto::Brisko ? 1 : 0)))
        << "time-outs logged: " << count(server.out(), logged);
    expect_settled(r, server, port, base_fds, base_threads);
}

// The send limits of the row's server: the time-out in seconds and, when
// not null, the minimum rate in bytes a second.
StartOptions with_send_limits(const Row &r, const char *timeout, const char *min_rate = nullptr)
{
    StartOptions o;
    std::string prefix = r.proto == Proto::Filehaven ? "FILEHAVEN" : "BRISKO";
    o.env.push_back(prefix + "_SEND_TIMEOUT=" + timeout);
    if (min_rate != nullptr)
        o.env.push_back(prefix + "_SEND_MIN_RATE=" + min_rate);
    return o;
}

// What the row's server logs when it gives an answer up at the send time-out.
const char *send_timeout_line(const Row &r)
{
    return r.proto == Proto::Filehaven ? "[ERROR] Timed out sending to browser" : "次应答发送超时\n";
}

// What it logs when it gives an answer up at the minimum rate.
const char *min_rate_line(const Row &r)
{
    return r.proto == Proto::Filehaven ? "[ERROR] Too slow sending to browser" : "次应答发送过慢\n";
}

std::string get_request(const Row &r, const std::string &path)
{
    return "GET " + path + (r.proto == Proto::Filehaven ? " HTTP/1.1\r\n\r\n" : " HTTP/1.0\r\n\r\n");
}

// A connection as a client on a real link makes it: Ethernet-sized
// segments and a receive buffer of rcvbuf bytes (the kernel keeps its
// minimum), so that the server's writes are held by flow control as soon as
// the client stops reading, not after megabytes of loopback segments.
int connect_small_window(int port, int rcvbuf)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int mss = 1460;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss)) < 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bytes the kernel holds unsent or unacknowledged on the TCP sockets whose
// local port is port (the server's side of its connections), from
// /proc/net/tcp.
long unsent_on_port(int port)
{
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    long total = 0;
    while (std::getline(f, line)) {
        unsigned local_addr, local_port, rem_addr, rem_port, state;
        unsigned long tx, rx;
        if (sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx", &local_addr, &local_port, &rem_addr, &rem_port, &state,
                   &tx, &rx) == 7 &&
            static_cast<int>(local_port) == port)
            total += static_cast<long>(tx);
    }
    return total;
}

// A client that asked for a large answer and reads none of it, as its
// watcher sees it: when its kernel last took bytes of the answer (its
// receive queue grew) and when the connection was reset, in seconds from
// the watch's start.
struct Stalled {
    int fd = -1;
    int queued = 0;
    double last_taken = -1;
    double reset_at = -1;
};

// Watches the stalled clients every 2 ms without reading from them, until
// every one is reset or the bound (seconds from t0) has passed.
void watch_stalled(std::vector<Stalled> &stalled, std::chrono::steady_clock::time_point t0, double bound)
{
    for (;;) {
        double now = seconds_since(t0);
        bool waiting = false;
        for (Stalled &c : stalled) {
            if (c.reset_at >= 0)
                continue;
            pollfd pfd = {c.fd, 0, 0};
            if (poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLERR | POLLHUP)) != 0) {
                c.reset_at = now;
                continue;
            }
            int queued = 0;
            if (ioctl(c.fd, FIONREAD, &queued) == 0 && queued > c.queued) {
                c.queued = queued;
                c.last_taken = now;
            }
            waiting = true;
        }
        if (!waiting || now > bound)
            return;
        sleep_ms(2);
    }
}

// The margin past the send time-out within which a stalled client must be
// cut, from the last bytes its kernel took: the server looks at the
// client's progress every 100 ms, the client's kernel may delay its last
// acknowledgement, and the test's own watch runs every few milliseconds.
double cut_margin()
{
    return 0.1 + scaled(0.3);
}

// Reads what a reset connection still delivers: it must be the start of
// whole, and the stream must end in the reset.
void expect_cut_start_then_reset(int fd, const std::string &whole)
{
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(n < 0 && errno == ECONNRESET) << "the cut connection ended " << (n == 0 ? "normally" : strerror(errno));
    EXPECT_LT(got.size(), whole.size()) << "the whole answer came after all";
    EXPECT_TRUE(whole.compare(0, got.size(), got) == 0) << "what came is not the start of the answer";
}

// A client that asks for a large file and then reads nothing holds a
// connection for the send time-out after its kernel last took bytes of
// the answer, no longer: the answer is given up and logged, and the
// connection reset, so that what it held unsent leaves the server's kernel;
// what the client finds when it reads at last is a cut answer and the
// reset. The concurrent servers serve a fast client meanwhile, brisko right
// after.
TEST_P(Reliability, SendTimeOutDropsAClientThatReadsNothing)
{
    const Row &r = GetParam();
    if (r.proto == Proto::Toggle)
        GTEST_SKIP() << "a toggle server's answers are as long as what its client sends";
    constexpr double TIMEOUT = 2;
    Site site;
    int port = free_port();
    Proc server = launch(r, port, site, with_send_limits(r, "2"));
    ASSERT_TRUE(server.alive());
    expect_normal_client(r, port, 1, "start-up");
    expect_children_reaped(r, server, port);
    int base_fds = settled_count([&] { return count_fds(server.pid); });
    int base_threads = settled_count([&] { return count_threads(server.pid); });
    const char *logged = send_timeout_line(r);
    std::string big(BIG_FILE, 'x');
    for (size_t i = 0; i < big.size(); i += 64)
        big[i] = '\n';
    std::string whole = http_answer(r, big);

    std::vector<Stalled> stalled(1);
    stalled[0].fd = connect_small_window(port, 4096);
    ASSERT_GE(stalled[0].fd, 0);
    ASSERT_TRUE(send_all(stalled[0].fd, get_request(r, "/big.html")));
    auto asked = std::chrono::steady_clock::now();
    // The answer has begun once its first bytes wait in the receive buffer.
    pollfd pfd = {stalled[0].fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, static_cast<int>(scaled(5) * 1000)), 1) << "no answer began";
    std::thread watcher([&] { watch_stalled(stalled, asked, TIMEOUT + scaled(10)); });

    bool concurrent = std::string(r.name) != "brisko";
    LoadStats st;
    load(r, port, 2, 1, 1, &st);
    EXPECT_EQ(st.right, 1) << "the fast client: " << st.first_wrong;
    double fast_at = seconds_since(asked);
    int drops_seen = count(server.out(), logged);
    if (concurrent) {
        EXPECT_EQ(drops_seen, 0) << "the fast client was served only after the drop, at " << fast_at << " s";
    } else {
        EXPECT_EQ(drops_seen, 1) << "the fast client was served at " << fast_at << " s, not after the drop";
        EXPECT_GE(fast_at, TIMEOUT - 0.2) << "brisko served the fast client while it wrote the large answer";
        EXPECT_LT(fast_at, TIMEOUT + scaled(3)) << "the fast client waited long after the time-out";
    }
    watcher.join();

    EXPECT_TRUE(eventually([&] { return count(server.out(), logged) == 1; }, 5)) << "the answer was never given up";
    const Stalled &c = stalled[0];
    ASSERT_GE(c.reset_at, 0) << "the connection was not reset";
    EXPECT_GE(c.reset_at - c.last_taken, TIMEOUT - 0.02) << "cut before the time-out";
    EXPECT_LT(c.reset_at - c.last_taken, TIMEOUT + cut_margin())
        << "cut late: the client last took bytes at " << c.last_taken << " s, reset at " << c.reset_at;
    expect_cut_start_then_reset(c.fd, whole);
    close(c.fd);
    EXPECT_EQ(unsent_on_port(port), 0) << "the cut answer's bytes are still in the server's kernel";
    expect_settled(r, server, port, base_fds, base_threads);
}

// Clients with ordinary receive buffers (16 KiB, 1460-byte segments) that
// ask for a large file and read nothing, as many as fill the server's
// workers (brisko's servers: five, which brisko takes one after another;
// filehaven: its four workers), then a normal client. Each stalled client
// is cut within the margin of the time-out after its kernel last took
// bytes and reset; a second later the server's kernel holds nothing of the
// cut answers. The normal client is served as soon as a worker is free:
// at once by briskofork and briskothread, right after the first cut by
// filehaven, right after the last by brisko.
TEST_P(Reliability, StalledClientsHoldTheServerOnlyUntilTheirCut)
{
    const Row &r = GetParam();
    if (r.proto == Proto::Toggle)
        GTEST_SKIP() << "a toggle server's answers are as long as what its client sends";
    constexpr double TIMEOUT = 2;
    Site site;
    int port = free_port();
    Proc server = launch(r, port, site, with_send_limits(r, "2"));
    ASSERT_TRUE(server.alive());
    expect_normal_client(r, port, 1, "start-up");

    const size_t n = r.proto == Proto::Filehaven ? 4 : 5;
    std::vector<Stalled> stalled(n);
    auto t0 = std::chrono::steady_clock::now();
    for (Stalled &c : stalled) {
        c.fd = connect_small_window(port, 16384);
        ASSERT_GE(c.fd, 0);
        ASSERT_TRUE(send_all(c.fd, get_request(r, "/big.html")));
    }
    double bound = static_cast<double>(n) * (TIMEOUT + 1) + scaled(10);
    std::thread watcher([&] { watch_stalled(stalled, t0, bound); });
    // The normal client comes once every stalled one is in the server's
    // hands (brisko's queue them in its backlog in this order).
    sleep_ms(100);
    int other = connect_port(port);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_all(other, request(r, 2)));
    bool eof = false;
    std::string other_got = recv_until_eof(other, bound, &eof);
    double other_done = eof ? seconds_since(t0) : -1;
    watcher.join();

    EXPECT_EQ(other_got, answer(r, 2)) << "the normal client";
    double first_cut = 1e9, last_cut = 0;
    for (size_t k = 0; k < n; k++) {
        const Stalled &c = stalled[k];
        SCOPED_TRACE("stalled client " + std::to_string(k + 1));
        ASSERT_GE(c.reset_at, 0) << "never reset";
        ASSERT_GE(c.last_taken, 0) << "its answer never began";
        EXPECT_GE(c.reset_at - c.last_taken, TIMEOUT - 0.02) << "cut before the time-out";
        EXPECT_LT(c.reset_at - c.last_taken, TIMEOUT + cut_margin())
            << "cut late: last bytes taken at " << c.last_taken << " s, reset at " << c.reset_at << " s";
        printf("stalled client %zu: last bytes taken at %.3f s, reset at %.3f s (%.3f s later)\n", k + 1, c.last_taken,
               c.reset_at, c.reset_at - c.last_taken);
        first_cut = std::min(first_cut, c.reset_at);
        last_cut = std::max(last_cut, c.reset_at);
    }
    std::string name = r.name;
    ASSERT_GE(other_done, 0) << "the normal client was never served";
    if (name == "brisko") {
        // The watch sees a reset up to a few milliseconds late.
        EXPECT_GT(other_done, last_cut - 0.05) << "brisko served the normal client while a stalled one held it";
        EXPECT_LT(other_done, last_cut + scaled(0.5)) << "the normal client waited after the last cut";
    } else if (r.proto == Proto::Filehaven) {
        EXPECT_GT(other_done, first_cut - 0.05) << "filehaven served the normal client while four stalled ones held it";
        EXPECT_LT(other_done, first_cut + scaled(0.5)) << "the normal client waited after the first cut";
    } else {
        EXPECT_LT(other_done, first_cut) << "the normal client waited for a stalled one";
    }
    close(other);
    EXPECT_TRUE(eventually([&] { return count(server.out(), send_timeout_line(r)) == static_cast<int>(n); }, 5))
        << "time-outs logged: " << count(server.out(), send_timeout_line(r));
    // The last cut is a second ago by now in brisko's case; the kernel
    // drops a reset connection at once, so the one second only allows for
    // the server's close after its log line.
    sleep_ms(1000);
    EXPECT_EQ(unsent_on_port(port), 0) << "the cut answers' bytes are still in the server's kernel";
    for (const Stalled &c : stalled)
        close(c.fd);
}

// Reads chunk bytes every `every` milliseconds, in as many reads as the
// window needs, for steps steps, appending to *got. False, with a failure
// reported, when the stream ends or nothing comes for seconds.
bool read_steadily(int fd, size_t chunk, int every, int steps, std::string *got)
{
    char buf[4096];
    for (int i = 0; i < steps; i++) {
        for (size_t in_chunk = 0; in_chunk < chunk;) {
            pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(scaled(10) * 1000)) != 1) {
                ADD_FAILURE() << "nothing to read at step " << i;
                return false;
            }
            ssize_t n = read(fd, buf, std::min(sizeof(buf), chunk - in_chunk));
            if (n <= 0) {
                ADD_FAILURE() << "the answer ended after " << got->size() << " bytes, at step " << i << ": "
                              << (n == 0 ? "end of stream" : strerror(errno));
                return false;
            }
            got->append(buf, static_cast<size_t>(n));
            in_chunk += static_cast<size_t>(n);
        }
        sleep_ms(every);
    }
    return true;
}

// A client that reads its answer steadily through an ordinary receive
// buffer (16 KiB, 1460-byte segments) takes it in lumps: its kernel
// reopens the window only once much of the buffer is free, so what the
// server sees acknowledged comes about every 2 s at 16 KiB/s (every 30 s
// at 1 KiB/s). With a send time-out longer than the lumps (4 s) and a
// minimum rate of half its own, judged over 16 s, it is never cut: it
// reads so for 20 s, then the rest at once, and has the whole answer.
// Meanwhile brisko serves nobody else.
TEST_P(Reliability, SlowSteadyReaderIsNeverCut)
{
    const Row &r = GetParam();
    if (r.proto == Proto::Toggle)
        GTEST_SKIP() << "a toggle server's answers are as long as what its client sends";
    Site site;
    int port = free_port();
    Proc server = launch(r, port, site, with_send_limits(r, "4", "8192"));
    ASSERT_TRUE(server.alive());
    expect_normal_client(r, port, 1, "start-up");

    int fd = connect_small_window(port, 16384);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get_request(r, "/big.html")));
    constexpr size_t CHUNK = 4096;  // every 250 ms: 16 KiB/s
    constexpr int STEPS = 80;       // 20 s
    constexpr int FIRST_STEPS = 4;
    std::string got;
    ASSERT_TRUE(read_steadily(fd, CHUNK, 250, FIRST_STEPS, &got));
    int other = -1;
    if (std::string(r.name) == "brisko") {
        // A client that comes meanwhile waits for the whole slow answer.
        other = connect_port(port);
        ASSERT_GE(other, 0);
        ASSERT_TRUE(send_all(other, request(r, 3)));
    }
    ASSERT_TRUE(read_steadily(fd, CHUNK, 250, STEPS - FIRST_STEPS, &got));
    if (other >= 0) {
        EXPECT_TRUE(quiet_for(other, 0)) << "brisko was not held by the slow reader";
    }
    EXPECT_EQ(count(server.out(), send_timeout_line(r)), 0) << "a steady reader was cut";
    EXPECT_EQ(count(server.out(), min_rate_line(r)), 0) << "a steady reader was cut for its rate";
    std::string big(BIG_FILE, 'x');
    for (size_t i = 0; i < big.size(); i += 64)
        big[i] = '\n';
    std::string whole = http_answer(r, big);
    bool eof = false;
    got += recv_until_eof(fd, 30, &eof);
    EXPECT_TRUE(eof);
    EXPECT_TRUE(got == whole) << "got " << got.size() << " bytes of " << whole.size();
    close(fd);
    if (other >= 0) {
        EXPECT_EQ(recv_until_eof(other, 10), answer(r, 3)) << "the client that waited";
        close(other);
    }
}

// A client that reads 512 bytes every 500 ms through the smallest receive
// buffer takes bytes all the time, so the time-out (2 s) never cuts it, but
// at 1 KiB/s it reads under the minimum rate (1500 B/s): once the rate
// window (8 s) has passed it is cut, logged for its rate, and reset, and
// brisko then serves the client that waited.
TEST_P(Reliability, TrickleBelowTheMinimumRateIsCut)
{
    const Row &r = GetParam();
    if (r.proto == Proto::Toggle)
        GTEST_SKIP() << "a toggle server's answers are as long as what its client sends";
    constexpr double WINDOW = 8;
    Site site;
    int port = free_port();
    Proc server = launch(r, port, site, with_send_limits(r, "2", "1500"));
    ASSERT_TRUE(server.alive());
    expect_normal_client(r, port, 1, "start-up");

    int fd = connect_small_window(port, 1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get_request(r, "/big.html")));
    pollfd pfd = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, static_cast<int>(scaled(5) * 1000)), 1) << "no answer began";
    auto began = std::chrono::steady_clock::now();
    int other = -1;
    if (std::string(r.name) == "brisko") {
        other = connect_port(port);
        ASSERT_GE(other, 0);
        ASSERT_TRUE(send_all(other, request(r, 3)));
    }
    // Reads on until the connection fails; a whole window and more at the
    // client's pace is 16 steps and more.
    char buf[512];
    int end_errno = 0;
    for (int step = 0; step < 60; step++) {
        size_t in_chunk = 0;
        while (in_chunk < sizeof(buf)) {
            if (poll(&pfd, 1, static_cast<int>(scaled(10) * 1000)) != 1)
                break;
            ssize_t n = read(fd, buf, sizeof(buf) - in_chunk);
            if (n <= 0) {
                end_errno = n < 0 ? errno : -1;
                break;
            }
            in_chunk += static_cast<size_t>(n);
        }
        if (end_errno != 0)
            break;
        sleep_ms(500);
    }
    double cut_at = seconds_since(began);
    EXPECT_EQ(end_errno, ECONNRESET) << (end_errno < 0 ? "end of stream" : strerror(end_errno));
    EXPECT_GE(cut_at, WINDOW - 0.1) << "cut before a rate window had passed";
    EXPECT_LT(cut_at, WINDOW + scaled(2)) << "cut long after the rate window";
    EXPECT_TRUE(eventually([&] { return count(server.out(), min_rate_line(r)) == 1; }, 5))
        << "the cut for the rate was not logged";
    EXPECT_EQ(count(server.out(), send_timeout_line(r)), 0) << "cut for a stall, not for its rate";
    close(fd);
    if (other >= 0) {
        bool eof = false;
        EXPECT_EQ(recv_until_eof(other, 5, &eof), answer(r, 3)) << "the client that waited";
        close(other);
    }
    sleep_ms(1000);
    EXPECT_EQ(unsent_on_port(port), 0) << "the cut answer's bytes are still in the server's kernel";
}

// Processor time a process has used, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos)
        return -1;
    std::istringstream ss(s.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && ss >> field; i++) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return utime + stime;
}

// Idle clients hold more connections than the server may have descriptors:
// accepting fails for a while. The server must neither end nor spin, and it
// serves normally once they are gone.
TEST_P(Reliability, RunningOutOfDescriptorsIsSurvived)
{
    const Row &r = GetParam();
    Site site;
    int port = free_port();
    constexpr int LIMIT = 64;
    Proc server = launch(r, port, site, {}, {"/usr/bin/prlimit", "--nofile=" + std::to_string(LIMIT)});
    ASSERT_TRUE(server.alive());
    expect_normal_client(r, port, 1, "start-up");
    expect_children_reaped(r, server, port);
    int base_fds = settled_count([&] { return count_fds(server.pid); });
    int base_threads = settled_count([&] { return count_threads(server.pid); });

    // More than the server's descriptors, yet few enough for its accept
    // queue to hold the rest (a full queue would stall the connects).
    std::vector<int> idle;
    for (int k = 0; k < LIMIT + std::min(r.backlog / 2, LIMIT); k++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    sleep_ms(500);
    long before = cpu_ticks(server.pid);
    sleep_ms(1000);
    long used = cpu_ticks(server.pid) - before;
    EXPECT_TRUE(server.alive()) << r.name << " ended when it ran out of descriptors";
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << r.name << " spins while it cannot accept";

    for (int fd : idle)
        close(fd);
    expect_normal_client(r, port, 2, "clients that held every descriptor");
    expect_settled(r, server, port, base_fds, base_threads);
}

INSTANTIATE_TEST_SUITE_P(Servers, Reliability, testing::ValuesIn(built_rows()), row_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Reliability);

}  // namespace
