// Unit tests of the filehaven logger, timing and request handler, driving
// web directly on socketpairs in a temporary top directory.
#include "filehaven/filehaven.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

namespace fs = std::filesystem;

// The canned responses as they must appear on the wire.
static const std::string EXPECTED_403 =
    "HTTP/1.1 403 Forbidden\nContent-Length: 185\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head>\n<title>403 Forbidden</title>\n</head><body>\n<h1>Forbidden</h1>\n"
    "The requested URL, file type or operation is not allowed on this simple static file filehaven.\n"
    "</body></html>\n";
// Header lines end in bare line feeds, and the empty line closes the header. Content-Length counts
// only what follows that line: 86 header bytes and 138 body bytes make 224 in all, so editing the
// text means changing the length too.
static const std::string EXPECTED_404 =
    "HTTP/1.1 404 Not Found\nContent-Length: 138\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head>\n<title>404 Not Found</title>\n</head><body>\n<h1>Not Found</h1>\n"
    "The requested URL was not found on this server.\n</body></html>\n";

// Builds the header that must precede a served file, ready to be joined with the file's bytes. The
// Server text is spelled out here and not taken from VERSION, so a new version number has to be
// entered here as well.
static std::string header_200(size_t length, const std::string &type)
{
    return "HTTP/1.1 200 OK\nServer: plim/23.0\nContent-Length: " + std::to_string(length) +
           "\nConnection: close\nContent-Type: " + type + "\n\n";
}

static timespec ts(time_t sec, long nsec)
{
    return timespec{sec, nsec};
}

// ---- timing and stamps ----

TEST(CalculateTimeDiff, WholeMillisecondsTruncatedTowardZero)
{
    // The fourth row catches a difference that truncates each field on its own: one second gives
    // 1000 ms, and -999999999 ns truncates to -999 ms, which would add up to 1 although only one
    // nanosecond has passed. The wanted 0 needs the fields combined before the division.
    const struct Row {
        timespec start, end;
        long want;
    } rows[] = {
        {ts(10, 900000000), ts(11, 100000000), 200},  // borrow between the fields
        {ts(10, 0), ts(10, 999999), 0},               // under a millisecond
        {ts(10, 0), ts(10, 1000000), 1},
        {ts(10, 999999999), ts(11, 0), 0},
        {ts(11, 0), ts(10, 500000000), -500},  // end before start
    };
    for (const Row &r : rows) {
        EXPECT_EQ(calculate_time_diff(r.start, r.end), r.want)
            << r.start.tv_sec << "." << r.start.tv_nsec << " -> " << r.end.tv_sec << "." << r.end.tv_nsec;
    }
}

// Fixes the time zone to UTC for tests that compare stamps, because logger_stamp prints local
// time. TZ belongs to the whole process, so the former setting is put back after each test.
class Stamp : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        had_tz = tz != nullptr;
        // The text is copied because setenv may invalidate the pointer that getenv returned.
        if (had_tz)
            old_tz = tz;
        setenv("TZ", "UTC0", 1);
        // Makes the C library take over the new TZ now; a conversion such as localtime_r need not
        // look at the variable again by itself.
        tzset();
    }
    void TearDown() override
    {
        // An unset TZ and an empty one mean different zones, so had_tz decides between restoring
        // and removing the variable.
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_tz = false;
    std::string old_tz;
};

TEST_F(Stamp, MillisecondFieldTruncatesToThreeDigits)
{
    // The first two rows would come out differently if rounded: 42999 microseconds would give
    // .043, and 999999 would carry into the next second.
    const struct Row {
        suseconds_t usec;
        const char *want;
    } rows[] = {
        {42999, "[2025-03-07 09:05:01.042]"},
        {999999, "[2025-03-07 09:05:01.999]"},
        {0, "[2025-03-07 09:05:01.000]"},
    };
    for (const Row &r : rows) {
        // The seconds value is 20154 whole days and 32701 seconds after the epoch; the remainder
        // is 09:05:01 in UTC.
        timeval tv = {1741338301, r.usec};
        char buf[STAMP_BUFSIZE];
        logger_stamp(buf, sizeof(buf), &tv);
        EXPECT_STREQ(buf, r.want) << "usec " << r.usec;
    }
}

TEST_F(Stamp, LineFormOfEachKind)
{
    timeval tv = {1741338301, 42999};
    char buf[LOG_BUFSIZE];
    const std::string stamp = "[2025-03-07 09:05:01.042] ";
    // Every row is composed with the same num 7 and err EPIPE, so the table also shows which kinds
    // print them: 7 appears only in the INFO line and the errno, 32 on Linux, only in the ERROR
    // line. The last three kinds are not listed and must give an empty text.
    const struct Row {
        int type;
        std::string want;
    } rows[] = {
        {INFO, stamp + "[INFO] request:GET /x.html:7"},
        {FORBIDDEN, stamp + "[FORBIDDEN] request:GET /x.html"},
        {NOTFOUND, stamp + "[NOT FOUND] request:GET /x.html"},
        {ERROR, stamp + "[ERROR] request:GET /x.html Errno=32 exiting pid=" + std::to_string(getpid())},
        {0, ""},
        {43, ""},
        {405, ""},
    };
    for (const Row &r : rows) {
        size_t len = logger_compose(buf, sizeof(buf), r.type, "request", "GET /x.html", 7, EPIPE, &tv);
        EXPECT_EQ(std::string(buf, len), r.want) << "type " << r.type;
        // The terminator must stand exactly at the returned length, also for the empty text of an
        // unlisted kind, where the previous row's line would otherwise still be in buf.
        EXPECT_EQ(strlen(buf), len) << "type " << r.type;
    }
}

TEST_F(Stamp, LongLineIsCutToTheBuffer)
{
    timeval tv = {1741338301, 0};
    std::string detail(size_t{3} * LOG_BUFSIZE, 'x');
    // The 16 extra bytes lie behind the size that logger_compose is told. With a limit of 16192
    // the text may fill 16191 bytes, the terminator takes index 16191, and the '#' at index 16192
    // must survive.
    std::vector<char> buf(LOG_BUFSIZE + 16, '#');
    size_t len = logger_compose(buf.data(), LOG_BUFSIZE, INFO, "request", detail.c_str(), 1, 0, &tv);
    EXPECT_EQ(len, static_cast<size_t>(LOG_BUFSIZE - 1));
    EXPECT_EQ(buf[LOG_BUFSIZE - 1], '\0');
    EXPECT_EQ(buf[LOG_BUFSIZE], '#');
}

// ---- output capture and socket helpers ----

// Runs f with descriptor target (1 or 2) sent to a temporary file and
// returns what f wrote there. No test assertion may run inside f: gtest
// reports failures on standard output.
static std::string capture_fd(int target, const std::function<void()> &f)
{
    // Text still buffered from before would otherwise be flushed into the temporary file and be
    // taken for output of f.
    fflush(stdout);
    fflush(stderr);
    FILE *tmp = tmpfile();
    if (tmp == nullptr)
        return "tmpfile failed";
    // The descriptor is replaced for the whole process, so output of threads that f starts is
    // captured too. Captures of different targets can be nested; the saved duplicate is what
    // brings the old target back.
    int saved = dup(target);
    dup2(fileno(tmp), target);
    f();
    // Must come before the descriptor is restored, or text that f left in the stdio buffers would
    // go to the real output and be lacking in the result.
    fflush(stdout);
    fflush(stderr);
    dup2(saved, target);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its file offset with tmp, so after the writes the position
    // is at the end and a read would find nothing.
    rewind(tmp);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), tmp)) > 0)
        text.append(chunk, n);
    fclose(tmp);
    return text;
}

// What read_all got and how it ended. When clean_eof is false and err is 0, the time ran out or
// poll itself failed; bytes holds what had arrived until then in each case.
struct Reading {
    std::string bytes;
    bool clean_eof = false;  // ended by end of stream, not by an error or the bound
    int err = 0;
};

// Reads fd until end of stream, a failure or the bound (seconds).
static Reading read_all(int fd, double seconds = 20)
{
    Reading r;
    // The end is set once, before the loop, so neither a slow trickle of bytes nor repeated
    // interruptions can stretch the wait beyond the bound.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return r;
        pollfd pfd = {fd, POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return r;
        // poll also returns when the peer has hung up or the socket has an error. The read then
        // tells the two apart: 0 for a clean end, -1 with errno for a reset.
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r.err = errno;
            return r;
        }
        if (n == 0) {
            r.clean_eof = true;
            return r;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
}

// The record comes from malloc because web releases it. Record and socket pass to web with the
// call, so a test must not free the one or close the other afterwards.
static param *new_param(int hit, int sock)
{
    param *p = static_cast<param *>(malloc(sizeof(param)));
    p->hit = hit;
    p->socketfd = sock;
    return p;
}

// The result of one serve_request call. response and clean_eof describe what the client saw, while
// finished says that web itself returned, which a complete answer alone does not prove.
struct Served {
    std::string response;
    std::string log;
    bool clean_eof = false;
    bool finished = false;
};

// Sends until all bytes are taken, since one send may accept only a part. MSG_NOSIGNAL turns a
// vanished peer into a false result instead of a SIGPIPE that would end the test program. It
// blocks while the socket's buffer is full.
static bool send_everything(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Sends request on one end of a socketpair and runs web (hit 7) on the other
// end in a thread, reading the answer to its end.
static Served serve_request(const std::string &request, bool close_client_writes = false)
{
    Served s;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        return s;
    // The handler is not running yet, so nobody reads at this point: the request has to fit the
    // socket's buffer or this call would block for good. The longest one used here is a little
    // over 20 KiB.
    send_everything(sv[0], request);
    // Gives the handler an end of stream after the request. A test that sends nothing needs it,
    // because web would otherwise go on waiting for the first byte.
    if (close_client_writes)
        shutdown(sv[0], SHUT_WR);
    std::atomic<bool> done{false};
    s.log = capture_fd(STDOUT_FILENO, [&] {
        // web needs a thread of its own because the answer can be larger than the socket's buffer;
        // it gets through only while this thread reads at the same time.
        std::thread t([&] {
            web(new_param(7, sv[1]));
            done = true;
        });
        Reading r = read_all(sv[0]);
        s.response = r.bytes;
        s.clean_eof = r.clean_eof;
        // The answer can end before web has returned, so this waits up to 2000 times 5 ms, about
        // 10 s, for it to finish. The wait stays inside the capture so that the handler's last log
        // lines are still caught.
        for (int i = 0; i < 2000 && !done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done)
            t.join();
        else
            t.detach();  // a hung handler fails the test below
    });
    s.finished = done;
    close(sv[0]);
    return s;
}

// The log with each line's stamp replaced by "@", so lines can be compared.
static std::string unstamped(const std::string &log)
{
    // The pattern includes the blank after the bracket, so "[2025-03-07 09:05:01.042] [INFO] x"
    // becomes "@[INFO] x". A line without a stamp, such as the later lines of a logged header,
    // stays as it is.
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
    return std::regex_replace(log, stamp, "@");
}

// The numbers that the five timing reports end with, replaced by "N".
static std::string untimed(const std::string &log)
{
    // Durations differ from run to run, so "Time taken for file opening::12" becomes "Time taken
    // for file opening::N". Other numbers, such as the hit number at the end of a line, are kept
    // and can be compared.
    static const std::regex timing(R"((Time taken for [a-z ]+::)-?\d+)");
    return std::regex_replace(unstamped(log), timing, "$1N");
}

// ---- logger on a live socket ----

TEST(Logger, RefusalsSendTheCannedResponseWhole)
{
    const struct Row {
        int type;
        const std::string &want;
        const char *tag;
    } rows[] = {{FORBIDDEN, EXPECTED_403, "[FORBIDDEN]"}, {NOTFOUND, EXPECTED_404, "[NOT FOUND]"}};
    for (const Row &r : rows) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::string log = capture_fd(STDOUT_FILENO, [&] { logger(r.type, "why", "detail", sv[1]); });
        // Without this close the read below would see no end of stream and would wait for its full
        // 5 seconds.
        close(sv[1]);  // logger leaves the socket open; the caller closes it
        Reading got = read_all(sv[0], 5);
        close(sv[0]);
        EXPECT_EQ(got.bytes, r.want) << r.tag;
        size_t sep = got.bytes.find("\n\n");
        ASSERT_NE(sep, std::string::npos) << r.tag;
        std::string body = got.bytes.substr(sep + 2);
        // Compares the announced length with the body that really arrived, so a response and an
        // expected text that share the same wrong length still fail.
        EXPECT_NE(got.bytes.find("Content-Length: " + std::to_string(body.size()) + "\n"), std::string::npos)
            << r.tag << " body of " << body.size() << " bytes";
        EXPECT_EQ(unstamped(log), std::string("@") + r.tag + " why:detail\n");
    }
    // Pins the full sizes: 86 header bytes with a body of 185 or 138 bytes give 271 and 224.
    EXPECT_EQ(EXPECTED_403.size(), 271u);
    EXPECT_EQ(EXPECTED_404.size(), 224u);
}

TEST(Logger, UnlistedKindsSendAndPrintNothing)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string log = capture_fd(STDOUT_FILENO, [&] {
        // The values surround the listed kinds: 41, 43 and 45 lie next to ERROR and INFO, 402 and
        // 405 next to the two refusals, and -403 shows that the sign counts.
        for (int type : {0, 1, 41, 43, 45, 402, 405, -403})
            logger(type, "why", "detail", sv[1]);
    });
    EXPECT_EQ(log, "");
    pollfd pfd = {sv[0], POLLIN, 0};
    // A result of 0 means that nothing happened within 50 ms. Both ends have to be open here,
    // because a hang-up would also make poll return 1.
    EXPECT_EQ(poll(&pfd, 1, 50), 0) << "bytes arrived on the socket";
    close(sv[0]);
    close(sv[1]);
}

TEST(Logger, FailedSendIsReportedAndTheLineStillWritten)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[0]);                   // the peer has gone: a send fails instead of raising SIGPIPE
    const int closed_fd = 1 << 20;  // above any descriptor limit: never open
    std::string out, err;
    // Two nested captures keep the streams apart: the failed send is reported on standard error,
    // the event's own line on standard output, and one logger call writes to both.
    err = capture_fd(STDERR_FILENO, [&] {
        out = capture_fd(STDOUT_FILENO, [&] {
            logger(FORBIDDEN, "why", "a", sv[1]);
            logger(NOTFOUND, "why", "b", closed_fd);
        });
    });
    close(sv[1]);
    // The two calls fail for different reasons, a peer that has gone and a descriptor that is not
    // open, so the texts show that each report carries the errno of its own send.
    EXPECT_EQ(err, "Failed to send 403 Forbidden response: " + std::string(strerror(EPIPE)) + "\n" +
                       "Failed to send 404 Not Found response: " + std::string(strerror(EBADF)) + "\n");
    EXPECT_EQ(unstamped(out), "@[FORBIDDEN] why:a\n@[NOT FOUND] why:b\n");
}

TEST(Logger, ErrorLineShowsTheCallersErrnoAndKeepsIt)
{
    std::string out = capture_fd(STDOUT_FILENO, [&] {
        // Set directly before the call, since starting the capture makes system calls that could
        // change errno.
        errno = ENOENT;
        logger(ERROR, "system call", "accept", 0);
    });
    int after = errno;
    EXPECT_EQ(after, ENOENT);
    EXPECT_EQ(unstamped(out), "@[ERROR] system call:accept Errno=" + std::to_string(ENOENT) +
                                  " exiting pid=" + std::to_string(getpid()) + "\n");
}

// Standard output as a pipe, lines longer than the pipe's atomic size,
// several threads at once: every line still arrives whole.
TEST(Logger, ConcurrentLongLinesStayWholeOnAPipe)
{
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    std::string got;
    // The reader has to run while the lines are written: a pipe holds far less than the 400 lines
    // of over 12 KiB, and the writers would block once it is full.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(pfd[0], buf, sizeof(buf))) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    constexpr int THREADS = 4, LINES = 100;
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(pfd[1], STDOUT_FILENO);
    // Leaves standard output as the only write end in this process, so that restoring it later is
    // enough to give the reader its end of stream.
    close(pfd[1]);
    std::vector<std::thread> writers;
    writers.reserve(THREADS);
    for (int t = 0; t < THREADS; t++) {
        writers.emplace_back([t] {
            // Each thread repeats its own letter, so a line holding two letters shows a mix. 12288
            // bytes is three times the 4096 up to which Linux keeps pipe writes atomic, yet below
            // LOG_BUFSIZE, so no line is cut.
            std::string detail(size_t{3} * 4096, static_cast<char>('a' + t));
            for (int i = 0; i < LINES; i++)
                logger(INFO, "line", detail.c_str(), t);
        });
    }
    for (auto &w : writers)
        w.join();
    dup2(saved, STDOUT_FILENO);  // the pipe's last writer goes: the reader ends
    close(saved);
    reader.join();
    close(pfd[0]);

    std::regex whole(R"(@\[INFO\] line:(a+|b+|c+|d+):[0-3])");
    int lines_seen = 0, broken = 0;
    std::string text = unstamped(got);
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(start, nl - start);
        lines_seen++;
        // The pattern finds foreign bytes, the length finds missing ones. A whole line has 13
        // bytes of prefix, 12288 letters, and 2 more for the colon and the thread's digit.
        if (!std::regex_match(line, whole) || line.size() != strlen("@[INFO] line:") + size_t{3} * 4096 + 2)
            broken++;
        start = nl + 1;
    }
    EXPECT_EQ(lines_seen, THREADS * LINES);
    EXPECT_EQ(broken, 0);
}

// ---- the request handler ----

// A fresh top directory as the current directory for each test.
class Web : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in this array with a unique ending, so it must be
        // writable and is read only after the call.
        char tmpl[] = "/tmp/filehaven.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        old_cwd = fs::current_path();
        fs::current_path(top);
    }
    void TearDown() override
    {
        // The old directory is entered first so that the process does not stand in the directory
        // being removed. The error code keeps a failed removal from throwing during teardown.
        fs::current_path(old_cwd);
        std::error_code ec;
        fs::remove_all(top, ec);
    }
    // Creates a file below the current directory, parents included, so it can be used only after
    // SetUp. The stream is a temporary and closes at the end of its statement; the bytes are
    // therefore in the file before a request asks for it.
    static void put(const std::string &rel, const std::string &bytes)
    {
        fs::path p(rel);
        if (p.has_parent_path())
            fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    fs::path top, old_cwd;
};

TEST_F(Web, RequestTable)
{
    put("index.html", "<p>index</p>\n");
    put("pic.jpeg", "JPEG");
    put("pic.jpg", "JPG");
    put("a.tar.gz", "GZ");
    put("page.htm", "HTM");
    put("agif", "AGIF");
    // This file, "x.html?v=1" and "notes..html" exist although requests for them must fail. A 403
    // then shows that the name was refused, not that the file was missing.
    put("PIC.GIF", "upper");
    put("x.html?v=1", "query");
    put("x.html", "x");
    put("notes..html", "notes");
    put("b.html", "b");
    put("a/b.html", "ab");
    put("docs/a.html", "docs");
    put("empty.html", "");
    // In the logged requests every carriage return and line feed appears as "*", so the closing
    // "\r\n\r\n" reads "****". In the row without a version no blank ends the name, so the two
    // marks stay attached and "html**" matches no served ending.
    const struct Row {
        const char *what;
        std::string request;
        std::string want;      // the whole answer
        std::string log_line;  // a line the log must hold, stamp as "@"
    } rows[] = {
        {"root is index.html", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", header_200(13, "text/html") + "<p>index</p>\n",
         "@[INFO] SEND:index.html:7\n"},
        {"jpeg", "GET /pic.jpeg HTTP/1.0\r\n\r\n", header_200(4, "image/jpeg") + "JPEG", "@[INFO] SEND:pic.jpeg:7\n"},
        {"jpg", "GET /pic.jpg HTTP/1.0\r\n\r\n", header_200(3, "image/jpg") + "JPG", "@[INFO] SEND:pic.jpg:7\n"},
        {"last ending counts", "GET /a.tar.gz HTTP/1.1\r\n\r\n", header_200(2, "image/gz") + "GZ",
         "@[INFO] SEND:a.tar.gz:7\n"},
        {"htm", "GET /page.htm HTTP/1.1\r\n\r\n", header_200(3, "text/html") + "HTM", "@[INFO] SEND:page.htm:7\n"},
        {"no dot needed", "GET /agif HTTP/1.1\r\n\r\n", header_200(4, "image/gif") + "AGIF", "@[INFO] SEND:agif:7\n"},
        {"endings are case-sensitive", "GET /PIC.GIF HTTP/1.1\r\n\r\n", EXPECTED_403,
         "@[FORBIDDEN] File extension type not supported:GET /PIC.GIF\n"},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", EXPECTED_403,
         "@[FORBIDDEN] Only simple GET operation supported:get / HTTP/1.1****\n"},
        {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", EXPECTED_403,
         "@[FORBIDDEN] Only simple GET operation supported:HEAD / HTTP/1.1****\n"},
        {"parent directory", "GET /a/../b.html HTTP/1.1\r\n\r\n", EXPECTED_403,
         "@[FORBIDDEN] Parent directory (..) path names not supported:GET /a/../b.html\n"},
        {"two dots inside a name", "GET /notes..html HTTP/1.1\r\n\r\n", EXPECTED_403,
         "@[FORBIDDEN] Parent directory (..) path names not supported:GET /notes..html\n"},
        {"dots after the cut do not count", "GET /b.html HTTP/1.1\r\nReferer: /../x\r\n\r\n",
         header_200(1, "text/html") + "b", "@[INFO] SEND:b.html:7\n"},
        {"query is part of the name", "GET /x.html?v=1 HTTP/1.1\r\n\r\n", EXPECTED_403,
         "@[FORBIDDEN] File extension type not supported:GET /x.html?v=1\n"},
        {"no version", "GET /index.html\r\n", EXPECTED_403,
         "@[FORBIDDEN] File extension type not supported:GET /index.html**\n"},
        {"leading slashes skipped", "GET //docs/a.html HTTP/1.1\r\n\r\n", header_200(4, "text/html") + "docs",
         "@[INFO] SEND:docs/a.html:7\n"},
        {"missing file", "GET /missing.html HTTP/1.1\r\n\r\n", EXPECTED_404,
         "@[NOT FOUND] Failed to open file:missing.html\n"},
        {"empty file", "GET /empty.html HTTP/1.1\r\n\r\n", header_200(0, "text/html"), "@[INFO] SEND:empty.html:7\n"},
        {"absolute name stays below the top", "GET ///tmp/x.html HTTP/1.1\r\n\r\n", EXPECTED_404,
         "@[NOT FOUND] Failed to open file:tmp/x.html\n"},
        {"nothing sent", "", EXPECTED_403, "@[FORBIDDEN] Failed to read browser request:\n"},
    };
    for (const Row &r : rows) {
        // Only the empty request closes the client's sending side; the other rows leave it open,
        // so web must answer without waiting for an end of stream.
        Served s = serve_request(r.request, r.request.empty());
        ASSERT_TRUE(s.finished) << r.what << ": web did not return";
        EXPECT_EQ(s.response, r.want) << r.what;
        EXPECT_TRUE(s.clean_eof) << r.what;
        std::string log = unstamped(s.log);
        EXPECT_NE(log.find(r.log_line), std::string::npos) << r.what << "\nwant line: " << r.log_line << "log:\n"
                                                           << log;
    }
}

TEST_F(Web, ServedRequestReportsEveryPhaseInOrder)
{
    put("index.html", "hi");
    Served s = serve_request("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(s.finished);
    std::string log = untimed(s.log);
    // The first line ends with the handler's descriptor number, which varies, so it is split off
    // and matched by pattern while the rest is compared as exact text.
    std::string fd_line = log.substr(0, log.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(fd_line, std::regex(R"(@\[INFO\] Process new web request::\d+\n)"))) << fd_line;
    // The request is logged whole, before the name is cut out of it. The Header entry contains
    // real line feeds, so this one log entry covers several lines and its hit number 7 follows the
    // header's empty line.
    EXPECT_EQ(log.substr(fd_line.size()), "@[INFO] Time taken for request reading::N\n"
                                          "@[INFO] request:GET / HTTP/1.1**Host: x****:7\n"
                                          "@[INFO] Time taken for request parsing::N\n"
                                          "@[INFO] Time taken for file type detection::N\n"
                                          "@[INFO] Time taken for file opening::N\n"
                                          "@[INFO] SEND:index.html:7\n"
                                          "@[INFO] Header:" +
                                              header_200(2, "text/html") +
                                              ":7\n"
                                              "@[INFO] Time taken for file transfer::N\n");
}

TEST_F(Web, RefusalSkipsTheLaterReports)
{
    // Each row gets further than the one before: the wrong method stops before the request line is
    // logged, ".." after parsing, the unknown ending after type detection, and the missing file
    // before the opening report. A report moved across one of these checks fails its row.
    const struct Row {
        std::string request, log_after_fd_line;
    } rows[] = {
        {"HEAD / HTTP/1.1\r\n\r\n", "@[INFO] Time taken for request reading::N\n"
                                    "@[FORBIDDEN] Only simple GET operation supported:HEAD / HTTP/1.1****\n"},
        {"GET /../x.html HTTP/1.1\r\n\r\n",
         "@[INFO] Time taken for request reading::N\n"
         "@[INFO] request:GET /../x.html HTTP/1.1****:7\n"
         "@[INFO] Time taken for request parsing::N\n"
         "@[FORBIDDEN] Parent directory (..) path names not supported:GET /../x.html\n"},
        {"GET /x.txt HTTP/1.1\r\n\r\n", "@[INFO] Time taken for request reading::N\n"
                                        "@[INFO] request:GET /x.txt HTTP/1.1****:7\n"
                                        "@[INFO] Time taken for request parsing::N\n"
                                        "@[INFO] Time taken for file type detection::N\n"
                                        "@[FORBIDDEN] File extension type not supported:GET /x.txt\n"},
        {"GET /no.html HTTP/1.1\r\n\r\n", "@[INFO] Time taken for request reading::N\n"
                                          "@[INFO] request:GET /no.html HTTP/1.1****:7\n"
                                          "@[INFO] Time taken for request parsing::N\n"
                                          "@[INFO] Time taken for file type detection::N\n"
                                          "@[NOT FOUND] Failed to open file:no.html\n"},
    };
    for (const Row &r : rows) {
        Served s = serve_request(r.request);
        ASSERT_TRUE(s.finished) << r.request;
        std::string log = untimed(s.log);
        EXPECT_EQ(log.substr(log.find('\n') + 1), r.log_after_fd_line) << r.request;
    }
}

TEST_F(Web, OnlyTheFirstBytesOfALongRequestAreExamined)
{
    // The name is cut by the read after REQUEST_BUFSIZE bytes, so the ending
    // that the whole request would show is never seen.
    std::string name(REQUEST_BUFSIZE, 'a');
    put("b.html", "b");
    std::string request = "GET /" + name + "b.html HTTP/1.1\r\n\r\n";
    Served s = serve_request(request);
    ASSERT_TRUE(s.finished);
    EXPECT_EQ(s.response, EXPECTED_403);
    EXPECT_TRUE(s.clean_eof);
    // The examined part is "GET /" and 8091 letters, 8096 bytes together. It contains no blank
    // after the name, so the log shows all of it, and it still fits a log line.
    std::string examined = request.substr(0, REQUEST_BUFSIZE);
    EXPECT_NE(unstamped(s.log).find("@[FORBIDDEN] File extension type not supported:" + examined + "\n"),
              std::string::npos);
}

TEST_F(Web, NonRegularFilesAreRefusedAsNotFound)
{
    // Both names have a served ending, so only the kind of file can refuse them. A directory can
    // be opened for reading, so a successful open proves nothing, and a plain blocking open of a
    // FIFO waits for a writer and would hang the handler.
    fs::create_directory("gallery.html");
    ASSERT_EQ(mkfifo("fifo.html", 0644), 0);
    for (const char *name : {"gallery.html", "fifo.html"}) {
        Served s = serve_request(std::string("GET /") + name + " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(s.finished) << name << ": web did not return";
        EXPECT_EQ(s.response, EXPECTED_404) << name;
        EXPECT_NE(unstamped(s.log).find(std::string("@[NOT FOUND] Failed to open file:") + name + "\n"),
                  std::string::npos)
            << s.log;
    }
}

// Unread input when the socket is closed must not turn the end of the answer
// into a reset: the client reads the whole answer and a clean end.
TEST_F(Web, LongRequestStillGetsACleanEnd)
{
    std::string body(100000, 'z');
    put("big.html", body);
    // The padding makes the request over 20 KiB, while only the first 8096 bytes are examined, so
    // input is left over when the answer is complete.
    std::string request = "GET /big.html HTTP/1.1\r\nX-Pad: " + std::string(size_t{20} * 1024, 'p') + "\r\n\r\n";
    Served s = serve_request(request);
    ASSERT_TRUE(s.finished);
    EXPECT_EQ(s.response.size(), header_200(body.size(), "text/html").size() + body.size());
    // Compared through EXPECT_TRUE so that a failure does not print 100000 bytes twice; the size
    // check before it gives the useful number.
    EXPECT_TRUE(s.response == header_200(body.size(), "text/html") + body);
    EXPECT_TRUE(s.clean_eof) << "the answer ended in a reset";
}

// SIGUSR1 is the pool's pause signal and has no SA_RESTART: it interrupts
// blocking reads and sends of a worker.
static void note_signal(int) {}

// Adds a SIGUSR1 handler to the temporary directory of Web. The handler does nothing, but it has
// to exist, because the signal's default action would end the test program.
class WebInterrupted : public Web {
  protected:
    void SetUp() override
    {
        Web::SetUp();
        struct sigaction sa = {};
        sa.sa_handler = note_signal;
        sigemptyset(&sa.sa_mask);
        // With no SA_RESTART a blocked read or send returns EINTR to the caller instead of being
        // resumed by the kernel, which is the case these tests need.
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old);
    }
    void TearDown() override
    {
        sigaction(SIGUSR1, &old, nullptr);
        Web::TearDown();
    }
    struct sigaction old = {};
};

// First field of /proc/self/task/TID/syscall: the call the thread blocks in.
static std::string blocked_in(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    f >> first;
    return first;
}

TEST_F(WebInterrupted, InterruptedRequestReadIsMadeAgain)
{
    put("index.html", "hello");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    Reading got;
    std::string log = capture_fd(STDOUT_FILENO, [&] {
        std::thread t([&] {
            // The /proc path needs the kernel's thread id, which differs from the pthread handle
            // used for signalling, so the thread has to publish it itself.
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            web(new_param(1, sv[1]));
            done = true;
        });
        // Wait until the handler blocks in its read of the request.
        for (int i = 0; i < 2000 && (tid == 0 || blocked_in(tid) != std::to_string(SYS_read)); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The request is still unsent, so each signal meets a handler that has nothing to read.
        // The pauses let it return to its read between signals; otherwise several could merge into
        // one interruption.
        for (int i = 0; i < 5; i++) {
            pthread_kill(t.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        send_everything(sv[0], "GET / HTTP/1.1\r\n\r\n");
        got = read_all(sv[0]);
        t.join();
    });
    close(sv[0]);
    EXPECT_TRUE(done);
    EXPECT_EQ(got.bytes, header_200(5, "text/html") + "hello") << log;
}

TEST_F(WebInterrupted, InterruptedAndShortSendsAreCompleted)
{
    std::string body(size_t{4} * 1024 * 1024, '\0');
    // 7919 leaves 15 when divided by 26, so the letters run a, p, e, t and repeat after 26 bytes.
    // A lost, repeated or swapped piece shifts this pattern unless the shift is a multiple of 26;
    // a piece of 4096 bytes shifts it by 14.
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<char>('a' + (i * 7919) % 26);
    put("big.jpg", body);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Small buffers on both sides let only a little of the 4 MiB through at a time, so the sender
    // blocks often and its sends can end short.
    int small = 4096;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    send_everything(sv[0], "GET /big.jpg HTTP/1.1\r\n\r\n");
    std::atomic<bool> done{false};
    std::string response;
    std::string log = capture_fd(STDOUT_FILENO, [&] {
        std::thread t([&] {
            web(new_param(1, sv[1]));
            done = true;
        });
        pthread_t worker = t.native_handle();
        std::thread pester([&] {
            // Bounded: stops when the transfer ends or after about 20 s.
            for (int i = 0; i < 200000 && !done; i++) {
                pthread_kill(worker, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        // A slow reader keeps the sender blocked, so the signals land inside
        // its sends.
        char buf[3000];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // The wait is cut into steps of one second so that the 60-second limit is checked even
            // if no more bytes come.
            pollfd pfd = {sv[0], POLLIN, 0};
            if (poll(&pfd, 1, 1000) <= 0)
                continue;
            ssize_t n = read(sv[0], buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            response.append(buf, static_cast<size_t>(n));
        }
        // The signalling thread has to end before the worker is joined, because the worker's
        // handle may be signalled only until its join.
        pester.join();
        if (done)
            t.join();
        else
            t.detach();
    });
    close(sv[0]);
    ASSERT_TRUE(done);
    std::string want = header_200(body.size(), "image/jpg") + body;
    EXPECT_EQ(response.size(), want.size());
    EXPECT_TRUE(response == want) << "the bytes differ";
    // An interruption is an ordinary event and must leave no error line. The message is cut to
    // 4000 characters to stay readable.
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log.substr(0, 4000);
}

TEST_F(Web, VanishedClientIsAnErrorNotASignal)
{
    // 2 MiB is far more than the socket buffers usually hold, so most of the file is still unsent
    // when the client closes after one short read, and a later send has to fail.
    std::string body(size_t{2} * 1024 * 1024, 'q');
    put("big.png", body);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    send_everything(sv[0], "GET /big.png HTTP/1.1\r\n\r\n");
    std::string log = capture_fd(STDOUT_FILENO, [&] {
        std::thread t([&] { web(new_param(3, sv[1])); });
        char buf[1000];
        (void)!read(sv[0], buf, sizeof(buf));  // the header has begun to arrive
        close(sv[0]);
        t.join();
    });
    std::string u = untimed(log);
    // The errno is left open as digits, since a vanished peer can show as a broken pipe or as a
    // reset, depending on what was unread when it closed.
    EXPECT_TRUE(
        std::regex_search(u, std::regex(R"(@\[ERROR\] Failed to write file content: Errno=\d+ exiting pid=\d+\n)")))
        << u;
    // A failure in the middle of the file still ends with the transfer report, unlike a failed
    // header, which ends the request without one.
    EXPECT_NE(u.find("@[INFO] Time taken for file transfer::N\n"), std::string::npos) << u;
}

TEST_F(Web, ClientGoneBeforeTheHeaderEndsTheRequestWithoutTransferReport)
{
    put("page.html", "page");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    send_everything(sv[0], "GET /page.html HTTP/1.1\r\n\r\n");
    close(sv[0]);  // the request stays readable; every send fails
    // web can run in this thread because nothing blocks: the request is already in the buffer and
    // every send fails at once.
    std::string log = capture_fd(STDOUT_FILENO, [&] { web(new_param(5, sv[1])); });
    std::string u = untimed(log);
    // The five lines after the status line are Server, Content-Length, Connection, Content-Type
    // and the empty one; ":5" is the hit number. The closing "$" demands that the error is the
    // last thing logged.
    EXPECT_TRUE(std::regex_search(
        u,
        std::regex(
            R"(@\[INFO\] Header:HTTP/1.1 200 OK\n(.*\n){5}:5\n@\[ERROR\] Failed to write HTTP header: Errno=\d+ exiting pid=\d+\n$)")))
        << u;
    EXPECT_EQ(u.find("Time taken for file transfer"), std::string::npos) << u;
}
