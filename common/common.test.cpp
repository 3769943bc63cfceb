// Robust I/O and socket set-up over socketpairs, pipes and loopback.
#include "common/common.h"
#include "common/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto BOUND = 10s;

template <class Pred> bool eventually(Pred pred)
{
    auto deadline = std::chrono::steady_clock::now() + BOUND;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Both ends of a connected stream socketpair, closed on the way out.
struct Pair {
    int fd[2] = {-1, -1};
    Pair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    }
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void close_writer()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

void put(int fd, const std::string &bytes)
{
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The lowest free descriptor number: unchanged across a call that leaks
// nothing.
int lowest_free_fd()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int lowest = fd;
    if (fd >= 0)
        close(fd);
    return lowest;
}

int local_port(int sock)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(sock, reinterpret_cast<SA *>(&a), &len) < 0)
        return -1;
    return ntohs(a.sin_port);
}

// A loopback port nothing listens on right now.
int unused_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = bind(fd, reinterpret_cast<SA *>(&a), sizeof(a)) == 0 ? local_port(fd) : -1;
    close(fd);
    return port;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<SA *>(&a), sizeof(a)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(RioReadlineb, LongLineComesInPieces)
{
    Pair p;
    std::string line(9999, 'x');
    line += '\n';
    put(p.fd[1], line);
    p.close_writer();

    rio_t rio;
    rio_readinitb(&rio, p.fd[0]);
    char buf[MAXLINE];
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 8191);
    EXPECT_EQ(strlen(buf), 8191u);
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 1809);
    EXPECT_EQ(strlen(buf), 1809u);
    EXPECT_EQ(buf[1808], '\n');
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 0);
}

TEST(RioReadlineb, RequestLineThenEmptyLineKeepTheirCarriageReturns)
{
    Pair p;
    put(p.fd[1], "GET / HTTP/1.0\r\n\r\n");
    rio_t rio;
    rio_readinitb(&rio, p.fd[0]);
    char buf[MAXLINE];
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 16);
    EXPECT_STREQ(buf, "GET / HTTP/1.0\r\n");
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 2);
    EXPECT_STREQ(buf, "\r\n");
}

TEST(RioReadlineb, EndOfStreamBeforeAnyByteLeavesTheBufferAlone)
{
    Pair p;
    p.close_writer();
    rio_t rio;
    rio_readinitb(&rio, p.fd[0]);
    char buf[8];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(rio_readlineb(&rio, buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf, sizeof(buf)), "########");
}

TEST(RioReadlineb, LastLineWithoutNewlineIsTerminatedThenEndOfStream)
{
    int pfd[2];
    ASSERT_EQ(pipe2(pfd, O_CLOEXEC), 0);
    put(pfd[1], "one\nt\0wo\0"s);
    close(pfd[1]);
    rio_t rio;
    rio_readinitb(&rio, pfd[0]);
    char buf[MAXLINE];
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 4);
    EXPECT_STREQ(buf, "one\n");
    // A NUL is stored like any other byte.
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 5);
    EXPECT_EQ(std::string(buf, 6), "t\0wo\0\0"s);
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 0);
    close(pfd[0]);
}

TEST(RioReadlineb, TinyMaxlen)
{
    Pair p;
    put(p.fd[1], "ab\n");
    rio_t rio;
    rio_readinitb(&rio, p.fd[0]);
    char buf[4] = {'#', '#', '#', '#'};

    errno = 0;
    EXPECT_EQ(rio_readlineb(&rio, buf, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(buf[0], '#');

    // Room for the terminator only: nothing is taken from the stream.
    EXPECT_EQ(rio_readlineb(&rio, buf, 1), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');

    EXPECT_EQ(rio_readlineb(&rio, buf, 2), 1);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(rio_readlineb(&rio, buf, 4), 2);
    EXPECT_STREQ(buf, "b\n");
}

// A deadline bounds the whole line, not each read: a line that comes a
// byte at a time, but not all of it in time, fails at the deadline with
// ETIMEDOUT; lines that are there in time are read as without one.
TEST(RioReadlinebUntil, DeadlineBoundsTheWholeLine)
{
    using clock = std::chrono::steady_clock;
    auto deadline_in = [](int ms) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        t.tv_sec += ms / 1000;
        t.tv_nsec += (ms % 1000) * 1000000L;
        if (t.tv_nsec >= 1000000000L) {
            t.tv_sec++;
            t.tv_nsec -= 1000000000L;
        }
        return t;
    };
    char buf[MAXLINE];

    // Fails with ETIMEDOUT no earlier than at_least seconds and well before
    // at_most.
    auto expect_timeout = [&](int fd, int ms, double at_least, double at_most) {
        rio_t rio;
        rio_readinitb(&rio, fd);
        timespec d = deadline_in(ms);
        auto t0 = clock::now();
        errno = 0;
        EXPECT_EQ(rio_readlineb_until(&rio, buf, MAXLINE, &d), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        double took = std::chrono::duration<double>(clock::now() - t0).count();
        EXPECT_GE(took, at_least);
        EXPECT_LT(took, at_most) << "the deadline was taken per read";
    };
    // Nothing comes.
    {
        Pair p;
        expect_timeout(p.fd[0], 150, 0.14, 5.0);
    }
    // A byte every 40 ms, the line end never: still 300 ms in all.
    {
        Pair p;
        std::atomic<bool> stop{false};
        std::thread dribble([&] {
            for (int i = 0; i < 100 && !stop; i++) {
                put(p.fd[1], "x");
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
        expect_timeout(p.fd[0], 300, 0.29, 2.0);
        stop = true;
        dribble.join();
    }
    // In time, in pieces; then the end of the stream, as rio_readlineb.
    {
        Pair p;
        std::thread slow([&] {
            put(p.fd[1], "GET / HT");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            put(p.fd[1], "TP/1.0\r\n\r\n");
            p.close_writer();
        });
        rio_t rio;
        rio_readinitb(&rio, p.fd[0]);
        timespec d = deadline_in(5000);
        EXPECT_EQ(rio_readlineb_until(&rio, buf, MAXLINE, &d), 16);
        EXPECT_STREQ(buf, "GET / HTTP/1.0\r\n");
        EXPECT_EQ(rio_readlineb_until(&rio, buf, MAXLINE, &d), 2);
        slow.join();
        EXPECT_EQ(rio_readlineb_until(&rio, buf, MAXLINE, &d), 0);
        EXPECT_EQ(rio_readlineb_until(&rio, buf, MAXLINE, nullptr), 0);
    }
}

TEST(RioReadnb, ShortCountAtEndOfStreamThenZero)
{
    Pair p;
    put(p.fd[1], std::string(40, 'z'));
    p.close_writer();
    rio_t rio;
    rio_readinitb(&rio, p.fd[0]);
    char buf[100];
    EXPECT_EQ(rio_readnb(&rio, buf, 100), 40);
    EXPECT_EQ(rio_readnb(&rio, buf, 100), 0);
}

TEST(RioReadn, ShortCountAtEndOfStreamThenZero)
{
    Pair p;
    put(p.fd[1], std::string(40, 'z'));
    p.close_writer();
    char buf[100];
    EXPECT_EQ(rio_readn(p.fd[0], buf, 100), 40);
    EXPECT_EQ(rio_readn(p.fd[0], buf, 100), 0);
}

// Line and counted reads on one reader each start where the last stopped.
TEST(RioReadnb, MixesWithReadlineb)
{
    Pair p;
    put(p.fd[1], "head\n0123456789tail\n");
    p.close_writer();
    rio_t rio;
    rio_readinitb(&rio, p.fd[0]);
    char buf[MAXLINE];
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 5);
    EXPECT_EQ(rio_readnb(&rio, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(rio_readlineb(&rio, buf, MAXLINE), 5);
    EXPECT_STREQ(buf, "tail\n");
}

// Bytes written in several pieces with pauses come back from one call.
TEST(RioReadn, GathersPiecesUntilTheCountIsReached)
{
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "rio_readnb" : "rio_readn");
        Pair p;
        int writer_fd = p.fd[1];
        std::thread writer([writer_fd] {
            for (const char *piece : {"abc", "defg", "hij"}) {
                std::this_thread::sleep_for(20ms);
                ASSERT_GT(write(writer_fd, piece, strlen(piece)), 0);
            }
        });
        char buf[10];
        rio_t rio;
        rio_readinitb(&rio, p.fd[0]);
        ssize_t n = buffered ? rio_readnb(&rio, buf, 10) : rio_readn(p.fd[0], buf, 10);
        writer.join();
        EXPECT_EQ(n, 10);
        EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    }
}

// A descriptor that is not open: any system call on it would fail, so a
// zero-byte request that succeeds made none.
TEST(Rio, ZeroBytesMakeNoSystemCall)
{
    int bad = lowest_free_fd();
    char buf[1];
    EXPECT_EQ(rio_readn(bad, buf, 0), 0);
    EXPECT_EQ(rio_writen(bad, buf, 0), 0);
    rio_t rio;
    rio_readinitb(&rio, bad);
    EXPECT_EQ(rio_readnb(&rio, buf, 0), 0);
    iovec empty[2] = {{buf, 0}, {buf, 0}};
    EXPECT_EQ(rio_writevn(bad, empty, 2), 0);
    EXPECT_EQ(rio_writevn(bad, empty, 0), 0);
}

TEST(Rio, FailuresReturnMinusOneWithErrno)
{
    int bad = lowest_free_fd();
    char buf[4];
    errno = 0;
    EXPECT_EQ(rio_readn(bad, buf, 4), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(rio_writen(bad, "abcd", 4), -1);
    EXPECT_EQ(errno, EBADF);
    iovec one = {const_cast<char *>("abcd"), 4};
    errno = 0;
    EXPECT_EQ(rio_writevn(bad, &one, 1), -1);
    EXPECT_EQ(errno, EBADF);
    rio_t rio;
    rio_readinitb(&rio, bad);
    errno = 0;
    EXPECT_EQ(rio_readlineb(&rio, buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(rio_readnb(&rio, buf, 4), -1);
    EXPECT_EQ(errno, EBADF);

    // A peer that is gone: EPIPE, with SIGPIPE blocked for the call.
    Pair p;
    close(p.fd[0]);
    p.fd[0] = -1;
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    errno = 0;
    EXPECT_EQ(rio_writen(p.fd[1], "abcd", 4), -1);
    EXPECT_EQ(errno, EPIPE);
    timespec none = {0, 0};
    sigtimedwait(&pipe_set, nullptr, &none);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(RioWriten, WritesEverythingPastAFullBuffer)
{
    Pair p;
    std::string big(1 << 20, 'q');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 26);
    std::string got;
    int reader_fd = p.fd[0];
    std::thread reader([&got, reader_fd, &big] {
        char buf[65536];
        while (got.size() < big.size()) {
            ssize_t n = read(reader_fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(rio_writen(p.fd[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
    reader.join();
    EXPECT_TRUE(got == big);
}

// Entries of every size, empty ones among them, more than a socket's buffer
// holds: what arrives is their concatenation.
TEST(RioWritevn, WritesEveryEntryInOrderPastAFullBuffer)
{
    Pair p;
    const size_t sizes[] = {0, 93, 0, 0, 1 << 20, 1, 0, 70000, 0};
    std::vector<std::string> parts;
    parts.reserve(std::size(sizes));
    std::string want;
    for (size_t i = 0; i < std::size(sizes); i++) {
        std::string part(sizes[i], '\0');
        for (size_t k = 0; k < part.size(); k++)
            part[k] = static_cast<char>('a' + (i * 7 + k) % 26);
        parts.push_back(part);
        want += part;
    }
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    for (std::string &part : parts)
        iov.push_back({part.data(), part.size()});
    std::string got;
    int reader_fd = p.fd[0];
    std::thread reader([&got, reader_fd, &want] {
        char buf[65536];
        while (got.size() < want.size()) {
            ssize_t n = read(reader_fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_EQ(rio_writevn(p.fd[1], iov.data(), static_cast<int>(iov.size())), static_cast<ssize_t>(want.size()));
    reader.join();
    EXPECT_TRUE(got == want) << "got " << got.size() << " bytes of " << want.size();
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A writer end with the smallest send buffer the kernel allows, so that a
// peer that does not read holds the writer at once.
void shrink_send_buffer(int fd)
{
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &one, sizeof(one));
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 13 + i / 251) % 26);
    return s;
}

// A loopback TCP connection whose reading end has a receive buffer of
// rcvbuf bytes and Ethernet-sized segments, and whose writing end has the
// smallest send buffer: a peer that reads slowly holds the writer by flow
// control at once.
struct TcpPair {
    int reader = -1, writer = -1;
    explicit TcpPair(int rcvbuf)
    {
        int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(lsock, reinterpret_cast<SA *>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(lsock, 1), 0);
        reader = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int mss = 1460;
        setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        setsockopt(reader, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof(mss));
        a.sin_port = htons(static_cast<uint16_t>(local_port(lsock)));
        EXPECT_EQ(connect(reader, reinterpret_cast<SA *>(&a), sizeof(a)), 0);
        writer = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(writer, 0);
        close(lsock);
        shrink_send_buffer(writer);
    }
    ~TcpPair()
    {
        close(reader);
        if (writer >= 0)
            close(writer);
    }
    void close_writer()
    {
        close(writer);
        writer = -1;
    }
};

double time_scale()
{
    const char *m = getenv("TEST_TIMEOUT_MULTIPLIER");
    double f = m != nullptr ? atof(m) : 1.0;
    return f > 0 ? f : 1.0;
}

// Bytes the kernel still holds unsent or unacknowledged on TCP sockets whose
// local port is port, from /proc/net/tcp; -1 when there is no such socket.
long tcp_tx_queue(int port)
{
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    long total = -1;
    while (std::getline(f, line)) {
        unsigned local_addr, local_port, rem_addr, rem_port, state;
        unsigned long tx, rx;
        if (sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx", &local_addr, &local_port, &rem_addr, &rem_port, &state,
                   &tx, &rx) == 7 &&
            static_cast<int>(local_port) == port)
            total = (total < 0 ? 0 : total) + static_cast<long>(tx);
    }
    return total;
}

// Reads until the end of the stream or a failure; *end_errno receives the
// failure's errno, 0 for a normal end.
std::string read_to_end(int fd, int *end_errno)
{
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *end_errno = n < 0 ? errno : 0;
            return got;
        }
        got.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

// A peer that reads a little for half a second and then stops, on a socket
// pair and on TCP: the call gives up once the limit has passed since the
// peer last took a byte, no more than a look interval late, and the entries
// say exactly what went out. The TCP connection is then reset at its
// close: the peer reads what it had been given, then the reset, and the
// writer's kernel holds nothing more of it.
TEST(RioSendvn, GivesUpOnAPeerThatStopsTakingOnTime)
{
    // Long enough that a cut a quarter of the limit late stands out from
    // a busy machine's scheduling delays.
    constexpr long STALL_MS = 2000;
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "socket pair");
        Pair unix_pair;
        TcpPair tcp_pair(4096);
        int writer = tcp ? tcp_pair.writer : unix_pair.fd[1];
        int reader = tcp ? tcp_pair.reader : unix_pair.fd[0];
        int writer_port = tcp ? local_port(writer) : -1;
        if (!tcp)
            shrink_send_buffer(writer);
        std::string data = pattern(8 << 20);
        iovec iov[2] = {{data.data(), 1000}, {data.data() + 1000, data.size() - 1000}};
        send_limits_t limits = {STALL_MS, 0};
        send_pace_t pace;
        send_pace_init(&pace, &limits);
        // The limit counts from the last bytes the peer's kernel took,
        // which a watcher sees here every 2 ms: what the reader read and
        // what waits in its receive queue.
        auto t0 = std::chrono::steady_clock::now();
        std::string got;
        std::atomic<size_t> read_total{0};
        std::atomic<bool> done{false};
        std::atomic<double> last_taken{0};
        std::thread peer([&] {
            char buf[512];
            for (int i = 0; i < 13; i++) {
                ssize_t n = read(reader, buf, sizeof(buf));
                if (n <= 0)
                    break;
                got.append(buf, static_cast<size_t>(n));
                read_total += static_cast<size_t>(n);
                std::this_thread::sleep_for(40ms);
            }
        });
        std::thread watcher([&] {
            size_t taken = 0;
            while (!done) {
                int queued;
                if (ioctl(reader, FIONREAD, &queued) == 0 && read_total + static_cast<size_t>(queued) > taken) {
                    taken = read_total + static_cast<size_t>(queued);
                    last_taken = seconds_since(t0);
                }
                std::this_thread::sleep_for(2ms);
            }
        });
        errno = 0;
        EXPECT_EQ(rio_sendvn(writer, iov, 2, &pace), -1);
        int err = errno;
        double took = seconds_since(t0);
        done = true;
        watcher.join();
        peer.join();
        EXPECT_EQ(err, ETIMEDOUT);
        EXPECT_GT(last_taken, 0.1) << "the peer took nothing after the first bytes: the test shows nothing";
        double since_taken = took - last_taken;
        EXPECT_GE(since_taken, STALL_MS / 1000.0 - 0.01) << "last bytes taken at " << last_taken << " s";
        EXPECT_LT(since_taken, STALL_MS / 1000.0 + SEND_LOOK_MAX_MS / 1000.0 + 0.3 * time_scale())
            << "cut later than the limit and a look interval after the last bytes taken, at " << last_taken << " s";
        size_t unsent = iov[0].iov_len + iov[1].iov_len;
        ASSERT_LT(unsent, data.size()) << "nothing went out";
        EXPECT_EQ(pace.written, data.size() - unsent);
        if (tcp) {
            tcp_pair.close_writer();
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(tcp_tx_queue(writer_port), -1) << "the cut connection is still in the kernel";
        } else {
            unix_pair.close_writer();
        }
        int end_errno = -1;
        got += read_to_end(reader, &end_errno);
        EXPECT_EQ(end_errno, tcp ? ECONNRESET : 0) << strerror(end_errno);
        if (tcp) {
            // What the reader's kernel had acknowledged it still delivers.
            EXPECT_LE(got.size(), data.size() - unsent);
        } else {
            EXPECT_EQ(got.size(), data.size() - unsent);
        }
        EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << "what arrived is not the start of the data";
    }
}

// Peers that read at a steady pace through the smallest TCP receive window
// against a minimum rate, the rate window 4 s here: one that reads a
// kilobyte every 100 ms, above the rate, is never cut in a window and a
// half and gets everything; one that reads 256 bytes every 250 ms, below
// it, is cut for its rate, not for a stall, once a rate window has passed.
TEST(RioSendvn, MinimumRateCutsATrickleAndSparesASteadyReader)
{
    constexpr long STALL_MS = 1000;
    const double window = SEND_RATE_WINDOW_STALLS * STALL_MS / 1000.0;
    struct Case {
        const char *name;
        int rcvbuf;
        size_t chunk;
        std::chrono::milliseconds every;
        long min_rate;
        bool cut;
    };
    const Case cases[] = {
        {"10 KiB/s, 6 KiB/s asked", 1, 1024, 100ms, 6144, false},
        {"1 KiB/s, 2 KiB/s asked", 1, 256, 250ms, 2048, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair p(c.rcvbuf);
        // Long enough to keep the spared reader busy for a window and a half.
        std::string data = pattern(72 << 10);
        std::string got;
        int reader_fd = p.reader;
        // Each period the reader takes a whole chunk, in as many reads as
        // the small window needs, so that its rate is what the case says.
        std::thread reader([&got, reader_fd, &c] {
            std::vector<char> buf(c.chunk);
            for (bool more = true; more;) {
                for (size_t in_chunk = 0; in_chunk < c.chunk;) {
                    ssize_t n = read(reader_fd, buf.data(), c.chunk - in_chunk);
                    if (n <= 0) {
                        more = false;
                        break;
                    }
                    got.append(buf.data(), static_cast<size_t>(n));
                    in_chunk += static_cast<size_t>(n);
                }
                std::this_thread::sleep_for(c.every);
            }
        });
        send_limits_t limits = {STALL_MS, c.min_rate};
        send_pace_t pace;
        send_pace_init(&pace, &limits);
        iovec iov = {data.data(), data.size()};
        auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        ssize_t rc = rio_sendvn(p.writer, &iov, 1, &pace);
        int err = errno;
        double took = seconds_since(t0);
        p.close_writer();
        reader.join();
        if (c.cut) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, ETIME) << strerror(err);
            EXPECT_GE(took, window);
            EXPECT_LT(took, window + 1.0 * time_scale()) << "cut long after a rate window";
        } else {
            EXPECT_EQ(rc, static_cast<ssize_t>(data.size())) << strerror(err) << " after " << took << " s";
            EXPECT_GT(took, 1.5 * window) << "the reader never held the writer for a window and a half";
            EXPECT_TRUE(got == data) << "got " << got.size() << " bytes of " << data.size();
        }
    }
}

// A peer that reads a kilobyte every 100 ms holds the writer for more than
// twice the limit of 500 ms, but takes bytes all the while: it is never cut
// and gets everything.
TEST(RioSendvn, NeverCutsASlowSteadyReader)
{
    TcpPair p(1);
    std::string data = pattern(12 << 10);
    std::string got;
    int reader_fd = p.reader;
    std::thread reader([&got, reader_fd, &data] {
        char buf[1024];
        while (got.size() < data.size()) {
            ssize_t n = read(reader_fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(100ms);
        }
    });
    iovec iov = {data.data(), data.size()};
    send_limits_t limits = {500, 0};
    send_pace_t pace;
    send_pace_init(&pace, &limits);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rio_sendvn(p.writer, &iov, 1, &pace), static_cast<ssize_t>(data.size()));
    double took = seconds_since(t0);
    // A writer that gave up early must not leave the reader waiting.
    p.close_writer();
    reader.join();
    EXPECT_GT(took, 1.0) << "the reader never held the writer: the test shows nothing";
    EXPECT_TRUE(got == data) << "got " << got.size() << " bytes of " << data.size();
}

// Without a limit, on a pipe, and to a peer that has gone.
TEST(RioSendvn, NoLimitPipesAndGonePeers)
{
    std::string data = pattern(300000);
    const send_limits_t limited = {5000, DEFAULT_SEND_MIN_RATE};
    for (const send_limits_t *limits : {static_cast<const send_limits_t *>(nullptr), &limited}) {
        SCOPED_TRACE(limits != nullptr ? "limited" : "no pace");
        send_pace_t pace;
        if (limits != nullptr)
            send_pace_init(&pace, limits);
        send_pace_t *pp = limits != nullptr ? &pace : nullptr;
        for (bool pipe_fd : {false, true}) {
            SCOPED_TRACE(pipe_fd ? "pipe" : "socket");
            int fds[2];
            ASSERT_EQ(pipe_fd ? pipe2(fds, O_CLOEXEC) : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            std::string got;
            int reader_fd = fds[0];
            std::thread reader([&got, reader_fd] {
                char buf[65536];
                ssize_t n;
                while ((n = read(reader_fd, buf, sizeof(buf))) > 0)
                    got.append(buf, static_cast<size_t>(n));
            });
            iovec iov[3] = {{data.data(), 7}, {data.data() + 7, 0}, {data.data() + 7, data.size() - 7}};
            EXPECT_EQ(rio_sendvn(fds[1], iov, 3, pp), static_cast<ssize_t>(data.size()));
            close(fds[1]);
            reader.join();
            close(fds[0]);
            EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
        }
        // A gone peer: EPIPE, and no SIGPIPE ends the test program.
        Pair p;
        close(p.fd[0]);
        p.fd[0] = -1;
        iovec one = {data.data(), data.size()};
        errno = 0;
        EXPECT_EQ(rio_sendvn(p.fd[1], &one, 1, pp), -1);
        EXPECT_EQ(errno, EPIPE);
    }
}

namespace {

std::atomic<int> signals_taken{0};
void count_signal(int)
{
    signals_taken++;
}

char thread_state(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = s.rfind(')');
    return paren != std::string::npos && paren + 2 < s.size() ? s[paren + 2] : '?';
}

// Runs op in a thread, lets it block, interrupts it three times with a
// signal whose handler was installed without SA_RESTART (so the blocked
// read or write fails with EINTR), then calls unblock; returns op's result.
ssize_t run_interrupted(const std::function<ssize_t()> &op, const std::function<void()> &unblock)
{
    struct sigaction sa = {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    struct sigaction old = {};
    sigaction(SIGUSR2, &sa, &old);

    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    ssize_t result = -2;
    std::thread t([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        result = op();
        done = true;
    });
    bool blocked = eventually([&] { return tid.load() != 0 && thread_state(tid) == 'S'; });
    EXPECT_TRUE(blocked) << "the operation never blocked";
    for (int i = 0; blocked && i < 3; i++) {
        int before = signals_taken.load();
        pthread_kill(t.native_handle(), SIGUSR2);
        EXPECT_TRUE(eventually([&] { return signals_taken.load() > before || done.load(); }));
        // Let the thread go back into its blocking call.
        eventually([&] { return done.load() || thread_state(tid) == 'S'; });
    }
    EXPECT_FALSE(done.load()) << "the signal surfaced (result " << result << ")";
    unblock();
    if (!eventually([&] { return done.load(); })) {
        fprintf(stderr, "the interrupted operation never finished\n");
        abort();
    }
    t.join();
    sigaction(SIGUSR2, &old, nullptr);
    return result;
}

}  // namespace

TEST(RioSignals, InterruptedReadsDoNotSurface)
{
    char buf[MAXLINE];
    {
        SCOPED_TRACE("rio_readn");
        Pair p;
        int fd = p.fd[0];
        EXPECT_EQ(run_interrupted([&] { return rio_readn(fd, buf, 5); }, [&] { put(p.fd[1], "hello"); }), 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
    }
    {
        SCOPED_TRACE("rio_readlineb");
        Pair p;
        rio_t rio;
        rio_readinitb(&rio, p.fd[0]);
        EXPECT_EQ(run_interrupted([&] { return rio_readlineb(&rio, buf, MAXLINE); }, [&] { put(p.fd[1], "line\n"); }),
                  5);
        EXPECT_STREQ(buf, "line\n");
    }
    {
        SCOPED_TRACE("rio_readnb");
        Pair p;
        rio_t rio;
        rio_readinitb(&rio, p.fd[0]);
        EXPECT_EQ(run_interrupted([&] { return rio_readnb(&rio, buf, 3); }, [&] { put(p.fd[1], "xyz"); }), 3);
    }
}

TEST(RioSignals, InterruptedWriteDoesNotSurface)
{
    for (bool gathering : {false, true}) {
        SCOPED_TRACE(gathering ? "rio_writevn" : "rio_writen");
        Pair p;
        // Fill the socket's buffer so the next write blocks.
        int flags = fcntl(p.fd[1], F_GETFL);
        fcntl(p.fd[1], F_SETFL, flags | O_NONBLOCK);
        char chunk[4096] = {};
        size_t queued = 0;
        ssize_t n;
        while ((n = write(p.fd[1], chunk, sizeof(chunk))) > 0)
            queued += static_cast<size_t>(n);
        fcntl(p.fd[1], F_SETFL, flags);

        std::string more(100000, 'm');
        iovec iov[2] = {{more.data(), 60000}, {more.data() + 60000, more.size() - 60000}};
        std::atomic<size_t> drained{0};
        std::thread drainer;
        ssize_t r = run_interrupted(
            [&] { return gathering ? rio_writevn(p.fd[1], iov, 2) : rio_writen(p.fd[1], more.data(), more.size()); },
            [&] {
                int fd = p.fd[0];
                size_t want = queued + more.size();
                drainer = std::thread([fd, want, &drained] {
                    char buf[65536];
                    while (drained < want) {
                        ssize_t got = read(fd, buf, sizeof(buf));
                        if (got <= 0)
                            break;
                        drained += static_cast<size_t>(got);
                    }
                });
            });
        // The drainer ends at end of stream even when the write gave up early.
        close(p.fd[1]);
        p.fd[1] = -1;
        drainer.join();
        EXPECT_EQ(r, static_cast<ssize_t>(more.size()));
        EXPECT_EQ(drained.load(), queued + more.size());
    }
}

TEST(OpenListenSock, BusyPortFails)
{
    int first = open_listen_sock(0);
    ASSERT_GE(first, 0);
    int before = lowest_free_fd();
    errno = 0;
    EXPECT_EQ(open_listen_sock(local_port(first)), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(lowest_free_fd(), before) << "the failed socket was left open";
    close(first);
}

TEST(OpenListenSock, PortZeroListensOnAPickedPort)
{
    int sock = open_listen_sock(0);
    ASSERT_GE(sock, 0);
    int port = local_port(sock);
    EXPECT_GT(port, 0);
    int c = connect_loopback(port);
    EXPECT_GE(c, 0);
    int a = accept(sock, nullptr, nullptr);
    EXPECT_GE(a, 0);
    close(a);
    close(c);
    close(sock);
}

TEST(OpenListenSock, UsesOnlyTheLow16BitsOfThePort)
{
    int port = unused_port();
    int sock = open_listen_sock(port + 65536);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(local_port(sock), port);
    close(sock);
}

// The server side closes first, so its end of the connection waits in
// TIME_WAIT; binding the port again must still work.
TEST(OpenListenSock, RebindsWhileOldConnectionsWindDown)
{
    int sock = open_listen_sock(0);
    ASSERT_GE(sock, 0);
    int port = local_port(sock);
    int c = connect_loopback(port);
    ASSERT_GE(c, 0);
    int a = accept(sock, nullptr, nullptr);
    ASSERT_GE(a, 0);
    close(a);
    char b;
    EXPECT_EQ(read(c, &b, 1), 0);
    close(c);
    close(sock);

    int again = open_listen_sock(port);
    EXPECT_GE(again, 0) << strerror(errno);
    close(again);
}

TEST(OpenClientSock, ConnectsByDottedAddressAndByName)
{
    int sock = open_listen_sock(0);
    ASSERT_GE(sock, 0);
    int port = local_port(sock);
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        int c = open_client_sock(host, port);
        ASSERT_GE(c, 0);
        int a = accept(sock, nullptr, nullptr);
        ASSERT_GE(a, 0);
        EXPECT_EQ(write(c, "x", 1), 1);
        char b = 0;
        EXPECT_EQ(read(a, &b, 1), 1);
        EXPECT_EQ(b, 'x');
        close(a);
        close(c);
    }
    close(sock);
}

TEST(OpenClientSock, RefusedConnectionIsMinusOne)
{
    int before = lowest_free_fd();
    errno = 0;
    EXPECT_EQ(open_client_sock("127.0.0.1", unused_port()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(lowest_free_fd(), before) << "the failed socket was left open";
}

// Names under .invalid never resolve (RFC 6761).
TEST(OpenClientSock, UnresolvableHostIsMinusTwo)
{
    int before = lowest_free_fd();
    EXPECT_EQ(open_client_sock("no-such-host.invalid", 80), -2);
    EXPECT_EQ(lowest_free_fd(), before) << "the socket was left open";
}

namespace {

// A template for mkstemp in the system's temporary directory.
std::string temp_name(const char *stem)
{
    return (std::filesystem::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
}

// A temporary file of the given bytes, mapped read-only and private as the
// servers map what they send; unmapped and removed on the way out.
struct MappedFile {
    std::string path;
    void *addr = MAP_FAILED;
    size_t size = 0;
    explicit MappedFile(const std::string &bytes) : path(temp_name("rio-mapped")), size(bytes.size())
    {
        int fd = mkstemp(path.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        addr = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        EXPECT_NE(addr, MAP_FAILED);
        close(fd);
    }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;
    ~MappedFile()
    {
        unmap();
        unlink(path.c_str());
    }
    void unmap()
    {
        if (addr != MAP_FAILED)
            munmap(addr, size);
        addr = MAP_FAILED;
    }
};

std::string read_all(int fd)
{
    int end_errno;
    return read_to_end(fd, &end_errno);
}

int open_fds()
{
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

const send_limits_t LIMITED = {5000, DEFAULT_SEND_MIN_RATE};

}  // namespace

// Head and mapped body arrive whole and in order on every kind of
// descriptor, with and without limits; the descriptor's blocking mode is
// as before; and the body may be unmapped as soon as the call returns,
// while what it sent still waits in the kernel for the peer.
TEST(RioSendMapped, HeadAndBodyWholeOnEveryDescriptor)
{
    std::string head = "HTTP/1.0 200 OK\r\nContent-length: 1048581\r\n\r\n";
    std::string body = pattern((1 << 20) + 5);
    for (const send_limits_t *limits : {static_cast<const send_limits_t *>(nullptr), &LIMITED}) {
        SCOPED_TRACE(limits != nullptr ? "limited" : "no pace");
        for (const char *kind : {"tcp", "unix", "pipe", "file"}) {
            SCOPED_TRACE(kind);
            send_pace_t pace;
            if (limits != nullptr)
                send_pace_init(&pace, limits);
            MappedFile mapped(body);
            int fds[2] = {-1, -1};
            std::string out_path;
            if (kind == "tcp"s) {
                TcpPair p(1 << 20);
                fds[0] = dup(p.reader);
                fds[1] = dup(p.writer);
                // The send buffer that TcpPair shrank grows again by itself.
                int none = 0;
                setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &none, sizeof(none));
            } else if (kind == "unix"s) {
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            } else if (kind == "pipe"s) {
                ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            } else {
                out_path = temp_name("rio-sent");
                fds[1] = mkstemp(out_path.data());
                fds[0] = open(out_path.c_str(), O_RDONLY | O_CLOEXEC);
            }
            ASSERT_GE(fds[0], 0);
            ASSERT_GE(fds[1], 0);
            int flags = fcntl(fds[1], F_GETFL);
            std::string got;
            std::thread reader;
            // Over TCP the reader starts only after the call, which has then
            // left the whole answer to the kernel, and after the unmapping.
            if (kind != "tcp"s && kind != "file"s)
                reader = std::thread([&got, &fds] { got = read_all(fds[0]); });
            EXPECT_EQ(rio_send_mapped(fds[1], head.data(), head.size(), mapped.addr, mapped.size,
                                      limits != nullptr ? &pace : nullptr),
                      static_cast<ssize_t>(head.size() + body.size()));
            EXPECT_EQ(fcntl(fds[1], F_GETFL), flags);
            if (limits != nullptr && kind != "file"s && kind != "pipe"s) {
                EXPECT_EQ(pace.written, head.size() + body.size());
            }
            mapped.unmap();
            close(fds[1]);
            if (reader.joinable())
                reader.join();
            else
                got = read_all(fds[0]);
            close(fds[0]);
            if (!out_path.empty())
                unlink(out_path.c_str());
            EXPECT_TRUE(got == head + body) << "got " << got.size() << " bytes of " << head.size() + body.size();
        }
    }
}

// A peer that takes nothing: the call gives up on time and says what went
// out, the socket is blocking again and reset at its close, so the kernel
// holds nothing more of it; the pipe that still held pages is closed, not
// kept: the next answer carries nothing of this one.
TEST(RioSendMapped, GivesUpOnAPeerThatTakesNothing)
{
    constexpr long STALL_MS = 300;
    TcpPair p(4096);
    int port = local_port(p.writer);
    std::string body = pattern(8 << 20);
    MappedFile mapped(body);
    int fds_before = open_fds();
    send_limits_t limits = {STALL_MS, 0};
    send_pace_t pace;
    send_pace_init(&pace, &limits);
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(rio_send_mapped(p.writer, "head\r\n", 6, mapped.addr, mapped.size, &pace), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    double took = seconds_since(t0);
    EXPECT_GE(took, STALL_MS / 1000.0);
    EXPECT_LT(took, STALL_MS / 1000.0 + 2 * time_scale());
    EXPECT_EQ(fcntl(p.writer, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_LE(open_fds(), fds_before);
    p.close_writer();
    std::string got = read_all(p.reader);
    // What the peer's kernel had taken arrives; the rest that the writer's
    // kernel still held went with the reset.
    ASSERT_GT(got.size(), 6u) << "nothing went out";
    EXPECT_LE(got.size(), pace.written);
    EXPECT_TRUE(("head\r\n" + body).compare(0, got.size(), got) == 0) << "what arrived is not the start";
    EXPECT_EQ(tcp_tx_queue(port), -1) << "the cut connection is still in the kernel";

    std::string next_body = pattern(100000).replace(0, 4, "next");
    MappedFile next(next_body);
    Pair q;
    std::thread reader([&] { got = read_all(q.fd[0]); });
    EXPECT_EQ(rio_send_mapped(q.fd[1], "h", 1, next.addr, next.size, nullptr), static_cast<ssize_t>(next.size + 1));
    q.close_writer();
    reader.join();
    EXPECT_TRUE(got == "h" + next_body) << "got " << got.size() << " bytes, starting '" << got.substr(0, 10) << "'";
}

// The minimum rate holds for a mapped answer too: a reader of 256 bytes
// every 250 ms, below 2 KiB/s, is cut for its rate once a window has passed.
TEST(RioSendMapped, MinimumRateCutsATrickle)
{
    constexpr long STALL_MS = 1000;
    const double window = SEND_RATE_WINDOW_STALLS * STALL_MS / 1000.0;
    TcpPair p(1);
    MappedFile mapped(pattern(1 << 20));
    int reader_fd = p.reader;
    std::thread reader([reader_fd] {
        char buf[256];
        while (read(reader_fd, buf, sizeof(buf)) > 0)
            std::this_thread::sleep_for(250ms);
    });
    send_limits_t limits = {STALL_MS, 2048};
    send_pace_t pace;
    send_pace_init(&pace, &limits);
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(rio_send_mapped(p.writer, "h", 1, mapped.addr, mapped.size, &pace), -1);
    int err = errno;
    double took = seconds_since(t0);
    p.close_writer();
    reader.join();
    EXPECT_EQ(err, ETIME) << strerror(err);
    EXPECT_GE(took, window);
    EXPECT_LT(took, window + 1.0 * time_scale()) << "cut long after a rate window";
}

// A peer that has gone: EPIPE (with the SIGPIPE that splice raises, which
// the servers ignore), and the socket blocking again.
TEST(RioSendMapped, GonePeerIsEpipe)
{
    MappedFile mapped(pattern(1 << 20));
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    for (const send_limits_t *limits : {static_cast<const send_limits_t *>(nullptr), &LIMITED}) {
        SCOPED_TRACE(limits != nullptr ? "limited" : "no pace");
        send_pace_t pace;
        if (limits != nullptr)
            send_pace_init(&pace, limits);
        TcpPair p(1);
        close(p.reader);
        p.reader = -1;
        errno = 0;
        EXPECT_EQ(rio_send_mapped(p.writer, "h", 1, mapped.addr, mapped.size, limits != nullptr ? &pace : nullptr), -1);
        EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
        EXPECT_EQ(fcntl(p.writer, F_GETFL) & O_NONBLOCK, 0);
    }
    sigaction(SIGPIPE, &old, nullptr);
}

// Answers one after another reuse one pipe: no descriptor is left behind
// but the one kept pipe.
TEST(RioSendMapped, AnswersInTurnKeepOnePipe)
{
    std::string body = pattern(200000);
    MappedFile mapped(body);
    int fds_before = open_fds();
    for (int i = 0; i < 50; i++) {
        Pair p;
        std::string got;
        std::thread reader([&] { got = read_all(p.fd[0]); });
        send_pace_t pace;
        send_pace_init(&pace, &LIMITED);
        ASSERT_EQ(rio_send_mapped(p.fd[1], "h", 1, mapped.addr, mapped.size, &pace),
                  static_cast<ssize_t>(body.size() + 1));
        p.close_writer();
        reader.join();
        ASSERT_TRUE(got == "h" + body) << "answer " << i;
    }
    EXPECT_LE(open_fds(), fds_before + 2);
}
