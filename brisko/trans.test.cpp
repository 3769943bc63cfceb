// Routing, URI mapping and the transaction over a socket pair in a
// temporary directory.
#include "brisko/brisko.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

// Checks the request transaction from its parts up to the whole. Table-driven tests first feed the
// URI helpers single strings: routing, mapping to a file name, the length limit and the ".."
// check. The Transaction fixture then moves the process into a fresh directory, and transact plays
// a client on one end of a socket pair while process_trans answers on the other. with_log wraps
// such a run to capture what it logs. File names are looked up relative to the working directory,
// which the whole process shares, so these tests cannot run side by side in threads of one
// process.
TEST(IsStatic, CgiBinAnywhereMakesItDynamic)
{
    // The match is a case-sensitive substring search over the whole URI, query included:
    // "/page.html?cgi-bin" is dynamic, "/CGI-BIN/adder" is static.
    const struct row {
        const char *uri;
        int want;
    } rows[] = {
        {"/index.html", 1},
        {"/", 1},
        {"", 1},
        {"/cgi-bin/adder", 0},
        {"/a/cgi-bin/x", 0},
        {"/old-cgi-bin-files/a.html", 0},
        {"/page.html?cgi-bin", 0},
        {"/CGI-BIN/adder", 1},
        {"/cgi_bin/adder", 1},
        {"cgi-bin", 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(is_static(r.uri), r.want) << "uri '" << r.uri << "'";
}

TEST(ParseStaticUri, DotInFrontAndIndexAfterSlash)
{
    // Only a "." is put in front, with no slash added, so "./x" turns into "../x";
    // has_dotdot_segment has to run on the mapped name to catch that. A static URI keeps its query
    // and its percent escapes as part of the name.
    const struct row {
        const char *uri, *filename;
    } rows[] = {
        {"/", "./index.html"},   {"/docs/", "./docs/index.html"},
        {"/a.html", "./a.html"}, {"/a.html?x=1", "./a.html?x=1"},
        {"abc", ".abc"},         {"", "."},
        {"/a%20b", "./a%20b"},   {"./x", "../x"},
        {"/a/../b", "./a/../b"}, {"/中文.html", "./中文.html"},
    };
    for (const row &r : rows) {
        char filename[MAXLINE];
        EXPECT_TRUE(parse_static_uri(r.uri, filename)) << r.uri;
        EXPECT_STREQ(filename, r.filename) << "uri '" << r.uri << "'";
    }
}

TEST(ParseDynamicUri, SplitsAtTheFirstQuestionMark)
{
    const struct row {
        const char *uri, *cut_uri, *filename, *cgiargs;
    } rows[] = {
        {"/cgi-bin/adder?15&27", "/cgi-bin/adder", "./cgi-bin/adder", "15&27"},
        {"/cgi-bin/adder", "/cgi-bin/adder", "./cgi-bin/adder", ""},
        {"/cgi-bin/adder?", "/cgi-bin/adder", "./cgi-bin/adder", ""},
        {"/cgi-bin/p?a=1?b=2", "/cgi-bin/p", "./cgi-bin/p", "a=1?b=2"},
        {"/cgi-bin/p?a%20b", "/cgi-bin/p", "./cgi-bin/p", "a%20b"},
        {"/cgi-bin/", "/cgi-bin/", "./cgi-bin/", ""},
        {"/page.html?cgi-bin", "/page.html", "./page.html", "cgi-bin"},
    };
    for (const row &r : rows) {
        char uri[MAXLINE], filename[MAXLINE], cgiargs[MAXLINE];
        // parse_dynamic_uri ends the URI at the question mark by writing into it, so it needs a
        // writable copy and cannot take the literal.
        strcpy(uri, r.uri);
        EXPECT_TRUE(parse_dynamic_uri(uri, filename, cgiargs)) << r.uri;
        EXPECT_STREQ(uri, r.cut_uri) << "uri '" << r.uri << "'";
        EXPECT_STREQ(filename, r.filename) << "uri '" << r.uri << "'";
        EXPECT_STREQ(cgiargs, r.cgiargs) << "uri '" << r.uri << "'";
    }
}

TEST(ParseUri, NamesThatDoNotFitAreReported)
{
    char filename[MAXLINE], cgiargs[MAXLINE], uri[MAXLINE];
    // "." + 8190 bytes is the longest name that fits.
    std::string longest(MAXLINE - 2, 'a');
    EXPECT_TRUE(parse_static_uri(longest.c_str(), filename));
    EXPECT_EQ(strlen(filename), static_cast<size_t>(MAXLINE - 1));

    // One byte more than fits: the dot and 8191 letters make 8192, over the limit of 8191. The
    // result is false, yet filename still holds a terminated copy cut to 8191 characters.
    std::string too_long(MAXLINE - 1, 'a');
    EXPECT_FALSE(parse_static_uri(too_long.c_str(), filename));
    EXPECT_EQ(strlen(filename), static_cast<size_t>(MAXLINE - 1));

    // The default page pushes a directory name over the limit.
    std::string dir(MAXLINE - 12, 'd');
    // Dot, 8180 letters, slash and the 10 letters of index.html add up to 8192, one too many;
    // dir_ok below has one letter less and fits exactly.
    dir += "/";
    EXPECT_FALSE(parse_static_uri(dir.c_str(), filename));
    std::string dir_ok(MAXLINE - 13, 'd');
    dir_ok += "/";
    EXPECT_TRUE(parse_static_uri(dir_ok.c_str(), filename));
    EXPECT_EQ(strlen(filename), static_cast<size_t>(MAXLINE - 1));

    strcpy(uri, too_long.c_str());
    EXPECT_FALSE(parse_dynamic_uri(uri, filename, cgiargs));
    // The limit applies to the name after the query is cut off. The 11 characters before the
    // arguments and the 8180 after them just fill uri with its terminator, while the mapped name
    // stays short.
    std::string with_args = "/cgi-bin/x?" + std::string(MAXLINE - 12, 'q');
    strcpy(uri, with_args.c_str());
    EXPECT_TRUE(parse_dynamic_uri(uri, filename, cgiargs));
    EXPECT_STREQ(filename, "./cgi-bin/x");
    EXPECT_EQ(strlen(cgiargs), static_cast<size_t>(MAXLINE - 12));
}

TEST(HasDotdotSegment, OnlyWholeSegments)
{
    // A segment counts only when it is exactly two dots between slashes or at either end of the
    // name; "..." and "a..b" are ordinary names, and an empty segment as in "a//.." hides nothing.
    const struct row {
        const char *name;
        bool want;
    } rows[] = {
        {"../x", true},     {"./a/../b", true},  {"./a/..", true}, {"..", true},        {"./..", true},
        {"./a/b", false},   {"./..a", false},    {"./a..", false}, {"./.../b", false},  {".", false},
        {"./a/./b", false}, {"./a//../b", true}, {".abc", false},  {"./a..b/c", false}, {"./cgi-bin/..", true},
    };
    for (const row &r : rows)
        EXPECT_EQ(has_dotdot_segment(r.name), r.want) << "file name '" << r.name << "'";
}

namespace {

// Runs process_trans in a temporary directory on one end of a socket pair.
class Transaction : public ::testing::Test {
  protected:
    std::string dir;
    std::string old_cwd;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be an array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/brisko-trans.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        old_cwd = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // Otherwise a write to a socket whose peer has gone could end the whole test process
        // instead of failing with EPIPE.
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override
    {
        // Goes back before the directory is deleted, so that later tests do not start in a
        // directory that no longer exists.
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        EXPECT_FALSE(ec) << dir << ": " << ec.message();
    }

    static void put(const char *name, const std::string &bytes, mode_t mode)
    {
        int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            ADD_FAILURE() << name << ": " << strerror(errno);
            return;
        }
        ssize_t n = write(fd, bytes.data(), bytes.size());
        close(fd);
        ASSERT_EQ(n, static_cast<ssize_t>(bytes.size()));
        // Unlike the mode given to open, chmod is not reduced by the umask, so the file ends up
        // with exactly the mode asked for.
        ASSERT_EQ(chmod(name, mode), 0);
    }

    // Sends request and ends the stream, then reads the answer to its end.
    // With a pause, the first split bytes go at once and the rest after it.
    static std::string transact(const std::string &request, int pause_ms = 0, size_t split = 0)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The client needs its own thread because process_trans blocks this one while it waits for
        // a delayed request.
        std::thread client([&] {
            size_t off = 0;
            while (off < request.size()) {
                // With split 10, the first round sends bytes 0 to 9 and the second sleeps, then
                // sends the rest. With split 0, off equals split at the very start, so the pause
                // comes before the first byte.
                size_t end = off < split ? split : request.size();
                if (off == split && pause_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                ssize_t n = send(fds[0], request.data() + off, end - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            // Ends only the sending direction: the server sees the end of the stream, which the
            // cut-off requests depend on, and the answer can still be read.
            shutdown(fds[0], SHUT_WR);
        });
        // Nobody reads fds[0] until this returns, so the answer has to fit into the socket's
        // buffer.
        process_trans(fds[1], 1);
        // Without this close the read loop below would never see an end of stream. It also makes a
        // send still in progress fail, so that join returns.
        close(fds[1]);
        client.join();
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0)
            got.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        return got;
    }
};

// Runs op with standard output going to a file, whose content lands in *log.
template <class Op> std::string with_log(std::string *log, Op op)
{
    // Output still buffered from before would otherwise land in the captured log.
    fflush(stdout);
    char tmpl[] = "/tmp/brisko-trans-log.XXXXXX";
    int file = mkstemp(tmpl);
    EXPECT_GE(file, 0);
    unlink(tmpl);
    int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    std::string got = op();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    log->clear();
    char buf[4096];
    ssize_t n;
    // The file offset is shared with the duplicated descriptor and stands at the end after the
    // writes; pread with its own position reads from the start regardless.
    for (off_t at = 0; (n = pread(file, buf, sizeof(buf), at)) > 0; at += n)
        log->append(buf, static_cast<size_t>(n));
    close(file);
    return got;
}

std::string status_line(const std::string &response)
{
    // Without a line end find gives npos, and the whole response is returned; an empty response
    // stays empty.
    return response.substr(0, response.find("\r\n"));
}

}  // namespace

TEST_F(Transaction, AnswersByFileStateAndMode)
{
    put("index.html", "<p>hi</p>", 0644);
    // The owner's read bit is missing. The transaction tests that bit itself, so the answer is 403
    // even when the tests run as root.
    put("secret.html", "x", 0044);
    put("tool", "#!/bin/sh\n", 0644);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    // "GET" alone has an empty URI, which maps to ".", a directory, hence 403. A bare line end
    // gives an empty method, hence 501. "/sub" is refused as a directory, while "/sub/" looks for
    // an index.html that is not there.
    const struct row {
        const char *request;
        const char *status;
        const char *text;
    } rows[] = {
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<p>hi</p>"},
        {"get /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "<p>hi</p>"},
        {"GET /secret.html HTTP/1.0\r\n\r\n", "HTTP/1.0 403 禁止访问", "服务器无权读取该文件: ./secret.html"},
        {"GET /sub HTTP/1.0\r\n\r\n", "HTTP/1.0 403 禁止访问", "服务器无权读取该文件: ./sub"},
        {"GET /sub/ HTTP/1.0\r\n\r\n", "HTTP/1.0 404 未找到", "服务器无法找到该文件: ./sub/index.html"},
        {"GET\r\n\r\n", "HTTP/1.0 403 禁止访问", "服务器无权读取该文件: ."},
        {"GET /tool?cgi-bin HTTP/1.0\r\n\r\n", "HTTP/1.0 403 禁止访问", "服务器无法执行该CGI程序: ./tool"},
        {"GET ./index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 403 禁止访问", "服务器无权读取该文件: ../index.html"},
        {"GET /cgi-bin/../tool HTTP/1.0\r\n\r\n", "HTTP/1.0 403 禁止访问",
         "服务器无法执行该CGI程序: ./cgi-bin/../tool"},
        {"PUT / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 未实现", "本服务器不支持该请求方法: PUT"},
        {"\r\n", "HTTP/1.0 501 未实现", "本服务器不支持该请求方法: </p>"},
        // Cut off by the end of the stream: handled as received.
        {"GET /index.html", "HTTP/1.0 200 OK", "<p>hi</p>"},
        {"GET /index.html HTTP/1.0\r\nHost: x\r\n", "HTTP/1.0 200 OK", "<p>hi</p>"},
        {"GET /<&> HTTP/1.0\r\n\r\n", "HTTP/1.0 404 未找到", "服务器无法找到该文件: ./&lt;&amp;&gt;"},
    };
    for (const row &r : rows) {
        std::string got = transact(r.request);
        EXPECT_EQ(status_line(got), r.status) << "request " << r.request;
        EXPECT_NE(got.find(r.text), std::string::npos) << "request " << r.request << "\nanswer " << got;
    }
}

// However the request arrives, before the transaction's first read or after
// it, whole or in parts, shorter or longer than that read takes: the same
// answer.
TEST_F(Transaction, RequestArrivingLateOrInPartsGetsTheSameAnswer)
{
    put("index.html", "<p>hi</p>", 0644);
    std::string small = "GET /index.html HTTP/1.0\r\nHost: h\r\n\r\n";
    // Longer than the 4096 bytes of the first read but shorter than MAXLINE, so the reader must
    // fetch more and the header is still logged as one line.
    std::string large = "GET /index.html HTTP/1.0\r\nX-Long: " + std::string(6000, 'x') + "\r\nHost: h\r\n\r\n";
    const struct row {
        const char *what;
        const std::string &request;
        int pause_ms;
        // The split at small.size() - 3 falls between the CR and LF of the last header line; 5000
        // falls among the x's, past the first read's size.
        size_t split;
    } rows[] = {
        {"at once", small, 0, 0},
        {"after a pause", small, 100, 0},
        {"request line cut, rest after a pause", small, 100, 10},
        {"header cut, rest after a pause", small, 100, small.size() - 3},
        {"longer than the first read, at once", large, 0, 0},
        {"longer than the first read, after a pause", large, 100, 0},
        {"longer than the first read, cut in the long line", large, 100, 5000},
    };
    for (const row &r : rows) {
        std::string log;
        std::string got = with_log(&log, [&] { return transact(r.request, r.pause_ms, r.split); });
        EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\nContent-length: 9\r\n"
                       "Content-type: text/html\r\n\r\n<p>hi</p>")
            << r.what;
        // Every byte of the header lines is logged as it was received.
        std::string want = "第1次请求开始\n";
        int line = 0;
        // Stops at the empty line, which is not logged as a header. Each request in the table must
        // contain one, or this loop would not end properly.
        for (size_t at = 0; r.request.compare(at, 2, "\r\n") != 0;) {
            size_t end = r.request.find("\r\n", at) + 2;
            want += "请求头" + std::to_string(++line) + ":" + r.request.substr(at, end - at);
            at = end;
        }
        want += "第1次请求结束\n\n";
        EXPECT_TRUE(log == want) << r.what << "\nlogged " << log.size() << " bytes, want " << want.size() << ":\n"
                                 << log.substr(0, 300);
    }
}

TEST_F(Transaction, NothingReceivedMeansNoAnswer)
{
    // The first line read returns 0 at the end of the stream, and the transaction returns before
    // it parses or answers.
    EXPECT_EQ(transact(""), "");
}

TEST_F(Transaction, TooLongNameIsRefusedWithoutLookingItUp)
{
    // The request line comes to 8169 bytes, so it still fits into one line buffer and its URI
    // arrives uncut.
    std::string uri = "/" + std::string(MAXLINE - 40, 'a') + "/";
    std::string got = transact("GET " + uri + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(status_line(got), "HTTP/1.0 404 未找到");
    size_t body = got.find("\r\n\r\n") + 4;
    // Both searches must hit the same place, which ties the announced length to the number of body
    // bytes received.
    EXPECT_EQ(got.substr(0, body).find("Content-length: " + std::to_string(got.size() - body)),
              got.find("Content-length: "));
    // The mapped name alone has 8165 bytes, which leaves only 26 for any other text in a body of
    // this size.
    EXPECT_LE(got.size() - body, static_cast<size_t>(MAXLINE - 1));
}
