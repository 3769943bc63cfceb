// End-to-end behaviour of the three brisko servers over real loopback
// sockets: one request table for all of them, the request log, CGI
// descriptors, concurrency, Ctrl+C, and curl as a real client.
#include "tests/helper/e2e.h"

#include "brisko/mapcache.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

// ThreadSanitizer runs a program's signal handlers only when the interrupted
// system call returns, so a SIGCHLD that arrives while briskofork waits in a
// restarted accept is handled at the next connection; and it adds a thread
// of its own to every program that starts threads.
// Two children can end in the window after the last accept has begun.
#if defined(__SANITIZE_THREAD__)
constexpr int DEFERRED_REAPS = 2;
constexpr int IDLE_THREADS = 2;
#else
// Without the sanitizer no ended child may stay unreaped, so the checks on briskofork ask for
// exactly zero children.
constexpr int DEFERRED_REAPS = 0;
constexpr int IDLE_THREADS = 1;
#endif

// The 200 answers carry this line, while the error pages built by error_response() have no Server
// line.
const std::string SERVER_LINE = "Server: brisko Web Server\r\n";
// This is the part of a CGI answer that the server writes itself. It ends without the empty line,
// because the program adds its own headers and closes them; a program that writes nothing
// therefore leaves exactly these bytes. SERVER_LINE has to be defined above it, since globals of
// one source file are initialised in order.
const std::string CGI_HEAD = "HTTP/1.0 200 OK\r\n" + SERVER_LINE;
const std::string CTRLC_MESSAGE = "您按下了Ctrl+C终止了Web服务器\n";

// Character references for the four characters that may not appear raw.
std::string html_escape(const std::string &s)
{
    // Working character by character into a new string keeps the & of an inserted reference from
    // being escaped again. The name ./<b>&"x" comes out as ./&lt;b&gt;&amp;&quot;x&quot;.
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// Builds the complete expected error answer, compared byte for byte by the tests. Only cause is
// escaped, as it holds text from the request; the other parts are fixed strings of the callers
// below.
std::string error_response(const std::string &errnum, const std::string &shortmsg, const std::string &description,
                           const std::string &cause)
{
    std::string page = "<html><title>错误请求</title><body bgcolor=\"#ffffff\">\r\n<h1>" + errnum + " " + shortmsg +
                       "</h1>\r\n<p>" + description + ": " + html_escape(cause) +
                       "</p>\r\n<hr><em>brisko Web服务器</em>\r\n";
    // The length counts bytes, not characters: each Chinese character takes three in UTF-8. The
    // page for ./nosuch.html comes to 171 bytes, the number the curl test expects.
    return "HTTP/1.0 " + errnum + " " + shortmsg +
           "\r\nContent-type: text/html; charset=utf-8\r\nContent-length: " + std::to_string(page.size()) + "\r\n\r\n" +
           page;
}

// The method is quoted as the client sent it, so an empty request line gives a page with nothing
// after the colon.
std::string not_implemented(const std::string &method)
{
    return error_response("501", "未实现", "本服务器不支持该请求方法", method);
}
// The name is the path as the server forms it, with a dot before the URI, so /nosuch.html is
// reported as ./nosuch.html.
std::string not_found(const std::string &name)
{
    return error_response("404", "未找到", "服务器无法找到该文件", name);
}
std::string unreadable(const std::string &name)
{
    return error_response("403", "禁止访问", "服务器无权读取该文件", name);
}
std::string unrunnable(const std::string &name)
{
    return error_response("403", "禁止访问", "服务器无法执行该CGI程序", name);
}

// The order of the header lines matters, since the tests compare whole answers. The length is the
// byte count of body, which is 0 for an empty file.
std::string static_response(const std::string &type, const std::string &body)
{
    return "HTTP/1.0 200 OK\r\n" + SERVER_LINE + "Content-length: " + std::to_string(body.size()) +
           "\r\nContent-type: " + type + "\r\n\r\n" + body;
}

// The report expected from the probe program when its query string is args. The word after env= is
// the value that serve() puts into BRISKO_PROBE, so the two must change together.
std::string probe_report(const std::string &args)
{
    return CGI_HEAD + "Content-type: text/plain\r\n\r\nargv=none\nargs=[" + args +
           "]\nnul=yes\nenv=kept\nquery=(unset)\n";
}

std::string get(const std::string &uri)
{
    return "GET " + uri + " HTTP/1.0\r\n\r\n";
}

std::string png_bytes()
{
    std::string png(512, '\0');
    // The shifted term keeps the pattern from repeating after 256 bytes. The low byte of i * 31
    // alone has that period; i >> 3 is 32 higher in the second half, so each byte there differs
    // from its partner in the first by one bit.
    for (size_t i = 0; i < png.size(); i++)
        png[i] = static_cast<char>((i * 31) ^ (i >> 3));
    // Eight bytes replace eight, so the size stays at 512. The signature contains CR and LF, which
    // must come through unchanged in a body.
    png.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
    return png;
}

const std::string INDEX = "<html><body>index</body></html>\n";
const std::string SUB_INDEX = "<html>sub</html>\n";
const std::string QUERY_FILE = "file named with its query\n";
const std::string BIG_NAME = "big.tar";
// 8 << 20 is 8388608 bytes, enough for an answer to be still under way when a client leaves or the
// server closes.
const size_t BIG_SIZE = 8 << 20;

// The document root every test serves: files for each branch of the
// routing, a CGI probe and a few programs that cannot run.
struct Site {
    // In the Brisko fixture the site is a member while the server is a local of the test body, so
    // the server object is destroyed before the directory object.
    TempDir dir;
    Site()
    {
        dir.write("index.html", INDEX);
        dir.write("logo.png", png_bytes());
        dir.write("empty.html", "");
        dir.write("sub/index.html", SUB_INDEX);
        dir.mkdir("dir");
        // Mode 0044 lets group and others read but not the owner, and the request table expects a
        // 403 for it.
        dir.write("secret.html", "owner may not read\n", 0044);
        // The question mark belongs to the file name on disk. Outside cgi-bin the query is not
        // split off, and this file shows it.
        dir.write("a.html?x=1", QUERY_FILE);
        // An ordinary file without execute permission. It is asked for with cgi-bin in its query,
        // which is enough to have it treated as a program.
        dir.write("page.html", "<html>not a program</html>\n", 0644);
        // A proper script that lacks the execute bits, so it is refused with a 403 before the
        // server sends a success line.
        dir.write("cgi-bin/noexec", "#!/bin/sh\necho hi\n", 0644);
        // The opposite case: the execute bit is set, but the content is neither a binary nor a
        // script with an interpreter line, so the failure comes only at exec, after the 200 head.
        dir.write("cgi-bin/broken", "not a program at all\n", 0755);
        dir.mkdir("cgi-bin/sub");
        // copy_file takes the permissions along, so the copy stays executable. It makes no parent
        // directory, so the writes into cgi-bin have to come first.
        std::filesystem::copy_file(BRISKO_PROBE_PATH, dir.path + "/cgi-bin/probe");
        std::string big(BIG_SIZE, 'b');
        dir.write(BIG_NAME, big);
    }
};

StartOptions serve(const Site &site)
{
    StartOptions o;
    // The server maps URIs to paths relative to its working directory, which makes this directory
    // the document root.
    o.cwd = site.dir.path;
    o.env = {"BRISKO_PROBE=kept"};
#if defined(__SANITIZE_THREAD__)
    // Without the pause ThreadSanitizer makes at every exit, a briskofork
    // child is gone as soon as it has closed its connection.
    const char *tsan = getenv("TSAN_OPTIONS");
    // Options already set by the caller are kept and the pause is appended after a colon. The null
    // test is needed because a std::string must not be built from a null pointer.
    o.env.push_back(std::string("TSAN_OPTIONS=") + (tsan != nullptr ? tsan : "") + ":atexit_sleep_ms=0");
#endif
    return o;
}

// Starts a server without a probe connection, so hit numbers start at 1.
Proc start_brisko(const std::string &driver, int port, const StartOptions &opts)
{
    Proc p = start({bin(driver), std::to_string(port)}, opts);
    // An EXPECT is used because the fatal ASSERT macros return without a value and cannot stand in
    // a function that returns a Proc.
    EXPECT_TRUE(wait_listening(p, port)) << driver << " did not start listening on " << port;
    return p;
}

// Descriptors of pid that a program it starts would keep: those without
// close-on-exec.
std::set<int> inheritable_fds(pid_t pid)
{
    std::set<int> fds;
    std::error_code ec;
    std::string base = "/proc/" + std::to_string(pid);
    // The error_code overloads end the loop quietly when the process goes away during the walk;
    // the plain ones would throw.
    for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        int fd = std::stoi(it->path().filename().string());
        // A descriptor closed since the directory was read has no fdinfo file any more; the stream
        // then yields no lines and the number is left out.
        std::ifstream info(base + "/fdinfo/" + std::to_string(fd));
        std::string line;
        while (std::getline(info, line)) {
            // The kernel prints the flags in octal, hence base 8, and stoul skips the tab before
            // them. On x86 Linux, 02000002 is a read-write descriptor with close-on-exec, which is
            // passed over, while 02 is inserted.
            if (line.rfind("flags:", 0) == 0 && (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) == 0)
                fds.insert(fd);
        }
    }
    return fds;
}

// Unlike inheritable_fds(), this takes in close-on-exec descriptors too, because they occupy
// numbers just the same.
std::set<int> fd_numbers_of(pid_t pid)
{
    std::set<int> fds;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        fds.insert(std::stoi(it->path().filename().string()));
    return fds;
}

std::set<int> fd_numbers(const std::string &listing)
{
    std::set<int> fds;
    // stoi reads the number at the start of a line and ignores what follows it. A line that starts
    // with no number makes it throw, which fails the test.
    for (const std::string &l : lines(listing))
        if (!l.empty())
            fds.insert(std::stoi(l));
    return fds;
}

// True while pid exists and has not ended (a zombie has ended).
bool running(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is searched for. The state letter follows two characters later:
    // in "42 (a) b) Z 1" that is Z. For a pid that is gone the text is empty and the result is
    // false.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::string body_of(const std::string &response)
{
    size_t end = response.find("\r\n\r\n");
    // An answer without an empty line has no body to compare, so it gives an empty string; the 4
    // skips the two line ends.
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Sends request on a new connection and leaves it open.
int open_request(int port, const std::string &request)
{
    // A failed connection is recorded as a test failure and returned as a negative number, since
    // this helper cannot stop the test itself. On success the caller has to close the descriptor.
    int fd = connect_port(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_TRUE(send_all(fd, request));
    }
    return fd;
}

// The parameter is the name of the server program. GoogleTest makes a new fixture object for each
// test and parameter, so the site and port are not shared between tests.
class Brisko : public ::testing::TestWithParam<std::string> {
  protected:
    Site site;
    int port = free_port();
    std::string driver() const
    {
        return GetParam();
    }
};

std::string driver_name(const ::testing::TestParamInfo<std::string> &info)
{
    // The program name becomes the last part of the test name, as in
    // Drivers/Brisko.RequestTable/briskofork. GoogleTest accepts only letters, digits and
    // underscores there.
    return info.param;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Drivers, Brisko, ::testing::Values("brisko", "briskofork", "briskothread"), driver_name);

TEST_P(Brisko, RequestTable)
{
    // The text before the filler has 25 bytes and the line end 2, so 9000 - 27 filler bytes make a
    // line of exactly 9000.
    std::string long_line = "GET /index.html HTTP/1.0 " + std::string(9000 - 27, 'x') + "\r\n";
    // The rows pin down how a URI becomes a path: a dot is put in front, so ./x turns into ../x
    // and a missing URI into a lone dot, and a trailing slash adds index.html. A URI with cgi-bin
    // anywhere in it is taken as a program, and its arguments start after the first question mark.
    const struct row {
        const char *name;
        std::string request;
        std::string response;
    } rows[] = {
        {"root", get("/"), static_response("text/html", INDEX)},
        {"lower-case get with headers", "get /index.html HTTP/1.0\r\nHost: h\r\nUser-Agent: t\r\n\r\n",
         static_response("text/html", INDEX)},
        {"mixed-case get", "Get /index.html HTTP/1.0\r\n\r\n", static_response("text/html", INDEX)},
        {"png of 512 bytes", get("/logo.png"), static_response("image/png", png_bytes())},
        {"empty file", get("/empty.html"), static_response("text/html", "")},
        {"default page of a folder", get("/sub/"), static_response("text/html", SUB_INDEX)},
        {"folder without slash", get("/sub"), unreadable("./sub")},
        {"folder without index", get("/dir/"), not_found("./dir/index.html")},
        {"owner may not read", get("/secret.html"), unreadable("./secret.html")},
        {"query kept in the name", get("/a.html?x=1"), static_response("text/html", QUERY_FILE)},
        {"missing file", get("/nosuch.html"), not_found("./nosuch.html")},
        {"request text escaped", get("/<b>&\"x\""), not_found("./<b>&\"x\"")},
        {"POST refused", "POST /x HTTP/1.0\r\nContent-length: 3\r\n\r\nabc", not_implemented("POST")},
        {"empty request line", "\r\n", not_implemented("")},
        {"method alone", "GET\r\n\r\n", unreadable(".")},
        {"dot-slash uri", get("./x"), unreadable("../x")},
        {"dot-dot segment", get("/a/../b"), unreadable("./a/../b")},
        {"dot-dot towards a CGI", get("/cgi-bin/../index.html"), unrunnable("./cgi-bin/../index.html")},
        {"version 1.1", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", static_response("text/html", INDEX)},
        {"odd version", "GET / FOO\r\n\r\n", static_response("text/html", INDEX)},
        {"no version", "GET /\r\n\r\n", static_response("text/html", INDEX)},
        {"bare LF header line", "GET / HTTP/1.0\r\nA: b\n\r\n", static_response("text/html", INDEX)},
        {"nine thousand byte request line", long_line + "\r\n", static_response("text/html", INDEX)},
        {"CGI arguments", get("/cgi-bin/probe?15&27"), probe_report("15&27")},
        {"CGI without arguments", get("/cgi-bin/probe"), probe_report("")},
        {"CGI with empty arguments", get("/cgi-bin/probe?"), probe_report("")},
        {"CGI split at first question mark", get("/cgi-bin/probe?a=1?b=2"), probe_report("a=1?b=2")},
        {"CGI percent escapes kept", get("/cgi-bin/probe?a%20b"), probe_report("a%20b")},
        {"CGI exit status ignored", get("/cgi-bin/probe?exit3"), CGI_HEAD + "Content-type: text/plain\r\n\r\nexit3\n"},
        {"CGI writing nothing", get("/cgi-bin/probe?nothing"), CGI_HEAD},
        {"CGI that cannot start", get("/cgi-bin/broken"), CGI_HEAD},
        {"CGI not executable", get("/cgi-bin/noexec"), unrunnable("./cgi-bin/noexec")},
        {"CGI folder", get("/cgi-bin/sub"), unrunnable("./cgi-bin/sub")},
        {"CGI missing", get("/cgi-bin/nosuch?x"), not_found("./cgi-bin/nosuch")},
        {"cgi-bin in the query", get("/page.html?cgi-bin"), unrunnable("./page.html")},
    };

    Proc server = start_brisko(driver(), port, serve(site));
    int hit = 0;
    for (const row &r : rows) {
        hit++;
        std::string got = e2e::exchange(port, r.request);
        EXPECT_EQ(got, r.response) << driver() << ", row '" << r.name << "'";
    }
    // The log is read only after the last hit has shown up in it, as answer and log line reach the
    // test by different ways.
    EXPECT_TRUE(server.wait_output("第" + std::to_string(hit) + "次请求开始\n"));
    std::string out = server.out();
    // The leading 第 keeps hit 1 from being found inside hit 11. Exactly one match per number shows
    // that the count neither skips nor repeats, also where several processes or threads serve the
    // requests.
    for (int n = 1; n <= hit; n++)
        EXPECT_EQ(count(out, "第" + std::to_string(n) + "次请求开始\n"), 1) << "hit " << n;
    EXPECT_TRUE(server.alive());
}

TEST_P(Brisko, RequestLogKeepsEveryLineAsReceived)
{
    Proc server = start_brisko(driver(), port, serve(site));
    // 809 bytes, the part of the long line that goes beyond the 8191 bytes logged as one piece.
    std::string tail(9000 - 8191, 'y');
    // The 25 bytes of the request line's start and 8166 filler bytes make 8191, so the tail begins
    // exactly where the second logged piece must begin.
    std::string long_line = "GET /index.html HTTP/1.0 " + std::string(8191 - 25, 'x') + tail + "\r\n";
    // A refused method ends the transaction after its first line: the expected log has neither the
    // Host line nor an end line for it.
    const char *post = "POST /x HTTP/1.0\r\nHost: h\r\n\r\n";
    e2e::exchange(port, "GET /index.html HTTP/1.0\r\nHost: h\r\nUser-Agent: t\r\n\r\n");
    e2e::exchange(port, post);
    e2e::exchange(port, "GET / HTTP/1.0\r\nA: b\n\r\n");
    e2e::exchange(port, long_line + "\r\n");
    // A client that connects and leaves without a byte still uses up a hit number, but logs
    // nothing beyond its start line.
    int idle = connect_port(port);
    ASSERT_GE(idle, 0);
    close(idle);
    // Waiting here keeps the lines of request 6 from overtaking the start line of request 5 in the
    // concurrent servers.
    ASSERT_TRUE(server.wait_output("第5次请求开始\n"));
    e2e::exchange(port, get("/nosuch.html"));
    ASSERT_TRUE(server.wait_output("第6次请求结束\n\n"));

    // The first piece of the long line has no line end of its own, so the log adds a plain newline
    // there; the second piece keeps the CRLF it was received with.
    std::string want = "第1次请求开始\n请求头1:GET /index.html HTTP/1.0\r\n请求头2:Host: h\r\n"
                       "请求头3:User-Agent: t\r\n第1次请求结束\n\n"
                       "第2次请求开始\n请求头1:POST /x HTTP/1.0\r\n"
                       "第3次请求开始\n请求头1:GET / HTTP/1.0\r\n请求头2:A: b\n第3次请求结束\n\n"
                       "第4次请求开始\n请求头1:" +
                       long_line.substr(0, 8191) + "\n请求头2:" + tail +
                       "\r\n第4次请求结束\n\n"
                       "第5次请求开始\n"
                       "第6次请求开始\n请求头1:GET /nosuch.html HTTP/1.0\r\n第6次请求结束\n\n";
    EXPECT_EQ(server.out(), want);
}

TEST_P(Brisko, CgiProgramGetsOnlyItsOwnDescriptors)
{
    Proc server = start_brisko(driver(), port, serve(site));
    // Whatever the server inherited without close-on-exec is passed on; the
    // listening socket and other clients' connections are not.
    std::set<int> want = inheritable_fds(server.pid);
    // Standard input, output and error belong to a program however the server's own copies are
    // marked; inserting a number that is already there changes nothing.
    want.insert(0);
    want.insert(1);
    want.insert(2);
    int other = -1;
    // The unfinished request keeps a second connection open while the probe runs. The iterative
    // server would wait for the rest of it and not get to the probe, so it goes without.
    if (driver() != "brisko") {
        other = open_request(port, "GET /index.html HTTP/1.0\r\n");
        ASSERT_TRUE(server.wait_output("第1次请求开始\n"));
    }
    std::string got = e2e::exchange(port, get("/cgi-bin/probe?fds"));
    ASSERT_EQ(got.rfind(CGI_HEAD + "Content-type: text/plain\r\n\r\n", 0), 0u) << got;
    std::string listing = body_of(got);
    EXPECT_EQ(fd_numbers(listing), want) << listing;
    // The one socket is the client's connection. This check is needed beside the set comparison,
    // because a listening socket without close-on-exec could appear in both sets and go unnoticed
    // there.
    EXPECT_EQ(count(listing, "socket:"), 1) << listing;
    if (other >= 0) {
        send_all(other, "\r\n");
        EXPECT_EQ(recv_until_eof(other), static_response("text/html", INDEX));
        close(other);
    }
}

TEST_P(Brisko, UnreadRequestBodyDoesNotResetTheAnswer)
{
    Proc server = start_brisko(driver(), port, serve(site));
    // 64 << 10 is 65536, the Content-length sent below. Closing a TCP socket with unread input
    // makes Linux send a reset, which can cost the client an answer that has already arrived.
    std::string body(64 << 10, 'p');
    for (int i = 0; i < 5; i++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "POST /form HTTP/1.0\r\nContent-length: 65536\r\n\r\n" + body));
        // The flag tells an orderly end of the connection from a reset or a timeout, which the
        // received text alone might not show.
        bool eof = false;
        std::string got = recv_until_eof(fd, 10, &eof);
        EXPECT_TRUE(eof);
        EXPECT_EQ(got, not_implemented("POST")) << "round " << i;
        close(fd);
    }
    // Bytes sent after the empty line of a GET are discarded too. Here the
    // answer is larger than the socket buffers, so a reset at close would
    // also throw away the part of it still waiting to be sent.
    std::string big_request = "GET /" + BIG_NAME + " HTTP/1.0\r\n\r\n";
    big_request += body;
    for (int i = 0; i < 3; i++) {
        std::string got = e2e::exchange(port, big_request, 30);
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of eight
        // megabytes; the message gives the size instead.
        EXPECT_TRUE(got == static_response("image/tar", std::string(BIG_SIZE, 'b')))
            << "round " << i << ": " << got.size() << " bytes";
    }
}

// Bytes that pid has mapped of the files below dir, by file name.
std::map<std::string, size_t> mapped_below(pid_t pid, const std::string &dir)
{
    std::map<std::string, size_t> out;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        size_t at = line.find(dir + "/");
        unsigned long lo = 0, hi = 0;
        if (at != std::string::npos && sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2)
            out[line.substr(at + dir.size() + 1)] += hi - lo;
    }
    return out;
}

// A large file served again after it was rewritten, replaced, truncated
// or grown is answered whole as it is now; more large files than the
// kept mappings' budget holds leave the server with no more mapped than
// the budget, and the last one kept (by the iterative and the threaded
// server: a child of briskofork ends with its mappings, and the parent
// maps nothing).
TEST_P(Brisko, LargeFilesAreServedAsTheyAreNowWithinTheBudget)
{
    Proc server = start_brisko(driver(), port, serve(site));
    const size_t mib = size_t{1} << 20;
    struct step {
        const char *what;
        size_t size;
        char fill;
        bool rename_over;
    };
    const step steps[] = {
        {"first", 3 * mib, 'a', false},     {"rewritten", 3 * mib, 'b', false}, {"replaced", 3 * mib, 'c', true},
        {"truncated", mib + 5, 'd', false}, {"grown", 5 * mib, 'e', false},
    };
    for (const step &st : steps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string body(st.size, st.fill);
        if (st.rename_over)
            ASSERT_EQ(rename(site.dir.write("next.gz", body).c_str(), (site.dir.path + "/changing.gz").c_str()), 0);
        else
            site.dir.write("changing.gz", body);
        for (int i = 0; i < 2; i++) {
            std::string got = e2e::exchange(port, get("/changing.gz"), 30);
            EXPECT_TRUE(got == static_response("image/gz", body))
                << st.what << ", request " << i + 1 << ": " << got.size() << " bytes, body starting '"
                << body_of(got).substr(0, 20) << "'";
        }
    }

    std::string root = std::filesystem::canonical(site.dir.path).string();
    const size_t size = MAPCACHE_BUDGET / 8;
    for (int i = 0; i < 12; i++) {
        std::string name = "large" + std::to_string(i) + ".zip";
        std::string body(size, static_cast<char>('k' + i));
        site.dir.write(name, body);
        std::string got = e2e::exchange(port, get("/" + name), 30);
        ASSERT_TRUE(got == static_response("image/zip", body)) << name << ": " << got.size() << " bytes";
        std::map<std::string, size_t> mapped = mapped_below(server.pid, root);
        size_t total = 0;
        for (const auto &[file, bytes] : mapped)
            total += bytes;
        EXPECT_LE(total, MAPCACHE_BUDGET) << "after " << name;
        if (driver() == "briskofork")
            EXPECT_EQ(total, 0u) << "the parent mapped a file";
        else
            EXPECT_EQ(mapped[name], size) << name << " was not kept";
    }
}

TEST_P(Brisko, VanishedClientsFailQuietly)
{
    Proc server = start_brisko(driver(), port, serve(site));
    for (int i = 0; i < 20; i++) {
        // Every fourth client, i = 3, 7, 11, 15 and 19, asks for a program and the other fifteen
        // for the large file.
        int fd = open_request(port, get(i % 4 == 3 ? "/cgi-bin/probe?15&27" : "/" + BIG_NAME));
        if (i % 2 == 0) {
            // Leave with a reset, before most of the answer was read.
            linger lg = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        // Reading a little first makes sure that the server has begun its answer before the client
        // disappears.
        recv_exact(fd, 100, 5);
        close(fd);
    }
    // A complete large download afterwards shows that the server outlived its writes to closed
    // connections; such a write raises SIGPIPE, which by default ends a process.
    std::string got = e2e::exchange(port, get("/" + BIG_NAME), 30);
    EXPECT_TRUE(got == static_response("image/tar", std::string(BIG_SIZE, 'b'))) << got.size() << " bytes";
    EXPECT_EQ(e2e::exchange(port, get("/")), static_response("text/html", INDEX));
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(server.err(), "");
}

TEST_P(Brisko, CurlGetsFileCgiAnswerAndErrorPage)
{
    if (access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "curl is not installed";
    StartOptions opts;
    // This test serves the real site directory instead of the temporary one, so the expected text
    // is read from the files there.
    opts.cwd = BRISKO_SITE_DIR;
    Proc server = start_brisko(driver(), port, opts);
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::ifstream index_file(std::string(BRISKO_SITE_DIR) + "/index.html", std::ios::binary);
    std::string index((std::istreambuf_iterator<char>(index_file)), std::istreambuf_iterator<char>());

    // curl prints the -w text after the body, so the output is the file followed by a line with
    // status and type.
    Result r = run({"/usr/bin/curl", "-sS", "--max-time", "20", "-w", "\n%{http_code} %{content_type}", base + "/"});
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
    EXPECT_EQ(r.out, index + "\n200 text/html");

    r = run({"/usr/bin/curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", base + "/cgi-bin/adder?15&27"});
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
    EXPECT_NE(r.out.find("15 + 27 = 42"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "\n200");

    r = run(
        {"/usr/bin/curl", "-sS", "--max-time", "20", "-w", "\n%{http_code} %{size_download}", base + "/nosuch.html"});
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
    // 171 is the size of the page in bytes and has to be adjusted whenever the wording in
    // error_response() changes.
    EXPECT_EQ(r.out, body_of(not_found("./nosuch.html")) + "\n404 171");

    // The body is discarded and just its size is compared with the index file that a request for
    // the folder must lead to.
    r = run({"/usr/bin/curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
             base + "/docs/"});
    EXPECT_EQ(r.out,
              "200 " + std::to_string(std::filesystem::file_size(std::string(BRISKO_SITE_DIR) + "/docs/index.html")));
}

TEST_P(Brisko, FullDescriptorTableStartsNoCgiProgram)
{
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "prlimit is not installed";
    std::set<int> open_fds;
    {
        // The inner scope ends this server before the limited one is started on the same port. It
        // exists to show which descriptor numbers an idle server occupies.
        Proc probe = start_brisko(driver(), port, serve(site));
        open_fds = fd_numbers_of(probe.pid);
    }
    // Room for the accepted connection and nothing more: descriptors are
    // numbered from the lowest free one, and the limit stops at the second
    // free number, so the pipe for the program cannot be made.
    int free_seen = 0, limit = 0;
    // With 0 to 3 open, 4 is the first free number and 5 the second, where the break leaves limit
    // at 5. A limit of 5 allows numbers 0 to 4, so the connection gets 4 and a pipe, which needs
    // two more, fails.
    for (; free_seen < 2; limit++)
        if (open_fds.count(limit) == 0 && ++free_seen == 2)
            break;
    std::string limit_arg = "--nofile=" + std::to_string(limit);
    // prlimit sets the limit and then replaces itself with the server, so server.pid is the
    // server's own process.
    Proc server = start({"/usr/bin/prlimit", limit_arg, "--", bin(driver()), std::to_string(port)}, serve(site));
    ASSERT_TRUE(wait_listening(server, port));
    // The head is sent although no program can be started, so the client sees the same answer as
    // from a program that writes nothing. Three rounds show that the connection's number becomes
    // free again each time.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(e2e::exchange(port, get("/cgi-bin/probe?x")), CGI_HEAD) << "round " << i;
    EXPECT_EQ(e2e::exchange(port, get("/nosuch.html")), not_found("./nosuch.html"));
    EXPECT_TRUE(eventually([&] { return child_pids(server.pid).size() <= static_cast<size_t>(DEFERRED_REAPS); }));
    EXPECT_TRUE(server.alive());
}

TEST_P(Brisko, WrongCommandLineAndBusyPort)
{
    Result r = run({bin(driver())});
    EXPECT_EQ(exit_code(r.status), 1);
    // The usage text starts with the path by which the program was called, so the expected string
    // is built from bin() as well.
    EXPECT_EQ(r.err, "用法: " + bin(driver()) + " <端口号>\n");
    r = run({bin(driver()), "1", "2"});
    EXPECT_EQ(exit_code(r.status), 1);

    Proc first = start_brisko(driver(), port, serve(site));
    // The first server still holds the port, so the second must fail at startup and name both the
    // port and the reason.
    r = run({bin(driver()), std::to_string(port)});
    EXPECT_EQ(exit_code(r.status), 1);
    EXPECT_NE(r.err.find(std::to_string(port)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
}

// The iterative server runs one program at a time, so only the concurrent
// servers can have a program running while another connection ends.
class BriskoConcurrent : public Brisko {};

// A derived fixture does not take over the instantiation of Brisko, so the parameters are given
// again, without the iterative server.
INSTANTIATE_TEST_SUITE_P(Drivers, BriskoConcurrent, ::testing::Values("briskofork", "briskothread"), driver_name);

TEST_P(BriskoConcurrent, ConnectionEndsWhileAnotherCgiProgramRuns)
{
    Proc server = start_brisko(driver(), port, serve(site));
    // The first client's request is held open while a slow program starts
    // for the second, so a leaked descriptor would keep the first
    // connection alive until the slow program ends.
    int first = open_request(port, "GET /cgi-bin/probe?15&27 HTTP/1.0\r\n");
    ASSERT_TRUE(server.wait_output("第1次请求开始\n"));
    int slow = open_request(port, get("/cgi-bin/probe?sleep=60"));
    // 33 is the header with its empty line, 28 bytes, plus the 5 of "slow\n". Having read them,
    // the test knows that the slow program is running before the first request is completed.
    EXPECT_EQ(recv_exact(slow, CGI_HEAD.size() + 33), CGI_HEAD + "Content-type: text/plain\r\n\r\nslow\n");

    send_all(first, "\r\n");
    bool eof = false;
    std::string got = recv_until_eof(first, 10, &eof);
    EXPECT_TRUE(eof) << "the first connection did not end while the slow program ran";
    EXPECT_EQ(got, probe_report("15&27"));
    close(first);

    // Nor does the slow program hold the listening socket: with the server
    // gone the port is free although the program still runs.
    server.signal(SIGKILL);
    server.wait(10);
    EXPECT_TRUE(eventually([&] { return !port_listening(port); }, 5)) << "a CGI program kept the port";
    // Silence means neither data nor an end of the connection, so the program is still there and
    // the port check above was made beside it.
    EXPECT_TRUE(quiet_for(slow, 0.2)) << "the slow program ended early";
    close(slow);
}

TEST_P(BriskoConcurrent, IdleClientDoesNotHoldUpAnother)
{
    Proc server = start_brisko(driver(), port, serve(site));
    int idle = connect_port(port);
    ASSERT_GE(idle, 0);
    int half = open_request(port, "GET / HTTP/1.0\r\nHost: h\r\n");
    // The idle and the half-finished connection are hits 1 and 2, which makes this one the hit 3
    // awaited below.
    EXPECT_EQ(e2e::exchange(port, get("/"), 5), static_response("text/html", INDEX));
    EXPECT_TRUE(server.wait_output("第3次请求结束\n"));
    close(idle);
    close(half);
}

// 256 clients that each send their header lines slowly, a line every
// 100 ms, hold up no fast client of a concurrent server: it is answered
// within a generous bound while all of them are still sending, and each of
// them is answered once its request is whole.
TEST_P(BriskoConcurrent, SlowSendersDoNotHoldUpAFastClient)
{
    constexpr int SENDERS = 256;
    // Ten lines at 100 ms keep the senders busy for at least a second, the time in which the fast
    // client has to be served.
    constexpr int LINES = 10;
    Proc server = start_brisko(driver(), port, serve(site));
    std::vector<int> slow;
    for (int k = 0; k < SENDERS; k++) {
        int fd = open_request(port, "GET /index.html HTTP/1.0\r\n");
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    // Each slow sender's transaction has begun before the fast client comes,
    // so what the fast client waits for is the model's own doing.
    ASSERT_TRUE(server.wait_output("次请求开始\n", 30, SENDERS));
    // The thread uses the descriptors in slow by reference, so the vector must stay unchanged
    // until the join. It sends header lines but not the empty line, which leaves the requests
    // incomplete.
    std::thread sender([&] {
        for (int line = 0; line < LINES; line++) {
            sleep_ms(100);
            for (int fd : slow)
                send_all(fd, "X-Slow-" + std::to_string(line) + ": one more header line\r\n");
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    std::string got = e2e::exchange(port, get("/"), 10);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Taken before the join, while the senders are still at work: the one ended request must be
    // the fast client's.
    int ended = count(server.out(), "次请求结束\n");
    // Joining first keeps a late header line from following the empty line that completes a
    // request below.
    sender.join();
    EXPECT_EQ(got, static_response("text/html", INDEX));
    EXPECT_LT(took, scaled(2)) << "the fast client waited beside the slow senders";
    EXPECT_EQ(ended, 1) << "a slow sender's request was whole before the fast client's answer";

    for (int fd : slow)
        EXPECT_TRUE(send_all(fd, "\r\n"));
    int right = 0;
    for (int fd : slow) {
        // The comparison adds 1 for a correct answer and 0 otherwise, so a failure reports how
        // many of the 256 were right.
        right += recv_until_eof(fd, 10) == static_response("text/html", INDEX);
        close(fd);
    }
    EXPECT_EQ(right, SENDERS);
}

TEST(BriskoIterative, CtrlCPrintsOnceAndExitsZero)
{
    Site site;
    int port = free_port();
    {
        Proc server = start_brisko("brisko", port, serve(site));
        server.signal(SIGINT);
        EXPECT_EQ(exit_code(server.wait(10)), 0);
        // With no request served, the message is the whole output.
        EXPECT_EQ(server.out(), CTRLC_MESSAGE);
    }
    Proc server = start_brisko("brisko", port, serve(site));
    e2e::exchange(port, get("/"));
    // Stopped while a client holds the server in the middle of a request.
    int idle = open_request(port, "GET / HTTP/1.0\r\n");
    ASSERT_TRUE(server.wait_output("第2次请求开始\n"));
    server.signal(SIGINT);
    EXPECT_EQ(exit_code(server.wait(10)), 0);
    std::string out = server.out();
    EXPECT_EQ(count(out, CTRLC_MESSAGE), 1);
    // The compared piece is one character longer than the message, which checks two things at
    // once: nothing follows the message, and it starts on a new line even in the middle of a
    // request.
    EXPECT_EQ(out.substr(out.size() - CTRLC_MESSAGE.size() - 1), "\n" + CTRLC_MESSAGE);
    close(idle);
}

TEST(BriskoFork, CtrlCSpeaksOnlyForChildrenServingARequest)
{
    Site site;
    int port = free_port();
    {
        Proc server = start_brisko("briskofork", port, serve(site));
        e2e::exchange(port, get("/"));
        // Served and ended: no request is in progress any more.
        ASSERT_TRUE(eventually(
            [&] { return child_pids(server.pid).size() == static_cast<size_t>(count_zombie_children(server.pid)); }));
        // A negative pid addresses the process group, so the server has to lead a group of its own
        // for this to work.
        kill(-server.pid, SIGINT);
        int st = server.wait(10);
        // Here the server must die of the signal itself and not exit with a code. A status of -1
        // is ruled out first, since the wait macros mean nothing for it.
        EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st;
        EXPECT_EQ(count(server.out(), CTRLC_MESSAGE), 0);
    }
    Proc server = start_brisko("briskofork", port, serve(site));
    int a = open_request(port, "GET / HTTP/1.0\r\n");
    int b = open_request(port, "GET / HTTP/1.0\r\n");
    ASSERT_TRUE(server.wait_output("次请求开始\n", 10, 2));
    // The pids are collected before the signal, because children whose parent has ended get a new
    // one and can no longer be found through server.pid.
    std::vector<pid_t> kids = child_pids(server.pid);
    EXPECT_EQ(kids.size() - static_cast<size_t>(count_zombie_children(server.pid)), 2u);
    // As from the terminal: the whole process group gets the signal.
    kill(-server.pid, SIGINT);
    int st = server.wait(10);
    EXPECT_TRUE(st != -1 && WIFSIGNALED(st)) << st;
    // The children print for themselves and may do so after the parent has ended, so the output is
    // awaited and not read at once.
    EXPECT_TRUE(server.wait_output(CTRLC_MESSAGE, 10, 2));
    EXPECT_TRUE(eventually([&] {
        for (pid_t k : kids)
            if (running(k))
                return false;
        return true;
    }));
    // Counted again when the children have gone, so that a third message could not still be on its
    // way.
    EXPECT_EQ(count(server.out(), CTRLC_MESSAGE), 2);
    close(a);
    close(b);
}

TEST(BriskoThread, CtrlCBeforeAndAfterTheFirstRequest)
{
    Site site;
    int port = free_port();
    {
        Proc server = start_brisko("briskothread", port, serve(site));
        server.signal(SIGINT);
        int st = server.wait(10);
        // Before the first request Ctrl+C has its default effect: the process dies of the signal
        // and prints nothing. After a request it must exit with 0 and print the message once.
        EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st;
        EXPECT_EQ(server.out(), "");
    }
    Proc server = start_brisko("briskothread", port, serve(site));
    e2e::exchange(port, get("/"));
    server.signal(SIGINT);
    EXPECT_EQ(exit_code(server.wait(10)), 0);
    EXPECT_EQ(count(server.out(), CTRLC_MESSAGE), 1);
}

TEST(BriskoThread, CtrlCWhileLogLinesArePrintedComesOnce)
{
    Site site;
    int port = free_port();
    Proc server = start_brisko("briskothread", port, serve(site));
    e2e::exchange(port, get("/"));
    // Declared before the threads, which hold a reference to it and are joined before it goes out
    // of scope.
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    clients.reserve(4);
    for (int t = 0; t < 4; t++) {
        clients.emplace_back([&] {
            // The bound of 2000 rounds lets the clients finish even if the server does not stop;
            // otherwise they end at stop or at the first refused connection.
            for (int i = 0; i < 2000 && !stop; i++) {
                int fd = connect_port(port);
                if (fd < 0)
                    break;
                send_all(fd, "GET / HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n");
                recv_until_eof(fd, 5);
                close(fd);
            }
        });
    }
    // Fifty finished requests mean that the four clients are in full flow when the signal comes. A
    // fatal ASSERT would be wrong here: returning with unjoined threads makes std::thread
    // terminate the test program.
    EXPECT_TRUE(server.wait_output("次请求结束\n", 20, 50));
    server.signal(SIGINT);
    int st = server.wait(10);
    stop = true;
    for (auto &c : clients)
        c.join();
    EXPECT_EQ(exit_code(st), 0);
    std::string out = server.out();
    EXPECT_EQ(count(out, CTRLC_MESSAGE), 1);
    size_t at = out.find(CTRLC_MESSAGE);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out[at - 1], '\n') << "the message did not start a line of its own";
}

TEST(BriskoFork, NoZombiesAfterHundredsOfRequests)
{
    Site site;
    int port = free_port();
    Proc server = start_brisko("briskofork", port, serve(site));
    for (int i = 0; i < 300; i++) {
        // Programs, files and error pages take turns, 100 requests of each kind.
        std::string uri = i % 3 == 0 ? "/cgi-bin/probe?x" : i % 3 == 1 ? "/" : "/nosuch";
        std::string got = e2e::exchange(port, get(uri));
        ASSERT_EQ(got.substr(0, 9), "HTTP/1.0 ") << "request " << i;
    }
    EXPECT_TRUE(eventually([&] { return child_pids(server.pid).size() <= static_cast<size_t>(DEFERRED_REAPS); }, 10))
        << child_pids(server.pid).size() << " children left, " << count_zombie_children(server.pid) << " zombies";
    EXPECT_LE(count_zombie_children(server.pid), DEFERRED_REAPS);
}

TEST(BriskoThread, DescriptorsAndThreadsBackToBaseline)
{
    Site site;
    int port = free_port();
    Proc server = start_brisko("briskothread", port, serve(site));
    // One request goes ahead of the measurement, so that whatever the first one sets up for good
    // is part of the baseline.
    e2e::exchange(port, get("/"));
    // The descriptors are counted only when the worker thread has gone, as it might still hold its
    // connection.
    ASSERT_TRUE(eventually([&] { return count_threads(server.pid) == IDLE_THREADS; }));
    int baseline = count_fds(server.pid);
    for (int i = 0; i < 400; i++) {
        // The four kinds are a program, a file, a missing file and a folder without its slash, so
        // that the success and error paths all have to release what they opened.
        std::string uri = i % 4 == 0 ? "/cgi-bin/probe?x" : i % 4 == 1 ? "/logo.png" : i % 4 == 2 ? "/nosuch" : "/dir";
        // This takes 40 of the 400 rounds. They are odd ones, so these clients ask for the picture
        // or the folder.
        if (i % 10 == 9) {
            // A client that leaves at once.
            int fd = open_request(port, get(uri));
            close(fd);
            continue;
        }
        std::string got = e2e::exchange(port, get(uri));
        ASSERT_EQ(got.substr(0, 9), "HTTP/1.0 ") << "request " << i;
    }
    // Equality is asked for, not an upper limit: a descriptor closed by mistake would show up as
    // well as one left open.
    EXPECT_TRUE(eventually([&] { return count_fds(server.pid) == baseline; }, 10))
        << count_fds(server.pid) << " descriptors, " << baseline << " at the start";
    EXPECT_TRUE(eventually([&] { return count_threads(server.pid) == IDLE_THREADS; }, 10));
    EXPECT_TRUE(child_pids(server.pid).empty());
}

// A client that has connected but sent nothing costs its thread at most
// three resident stack pages: the request's buffers lie in frames that are
// entered only once the first bytes have arrived. The sanitizers keep state
// of their own on every thread's stack and make every frame larger.
TEST(BriskoThread, IdleConnectionsKeepThreeStackPages)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "stack pages are counted in builds without a sanitizer";
#endif
    Site site;
    int port = free_port();
    Proc server = start_brisko("briskothread", port, serve(site));
    // The connections come back still open, so this test has to finish and close them itself.
    std::vector<int> clients = idle_within_stack_pages(server, port, "次请求开始\n", 8, 3);

    // Each of them is answered as usual once its request comes.
    for (size_t i = 0; i < clients.size(); i++) {
        send_all(clients[i], get("/"));
        EXPECT_EQ(recv_until_eof(clients[i]), static_response("text/html", INDEX)) << "client " << i + 1;
        close(clients[i]);
    }
}

TEST(BriskoIterative, ServesTheNextClientAfterTheFirstIsDone)
{
    Site site;
    int port = free_port();
    Proc server = start_brisko("brisko", port, serve(site));
    int first = open_request(port, "GET / HTTP/1.0\r\n");
    // The kernel completes the connection and stores the request before the server accepts it, so
    // sending succeeds although the server is still busy with the first client.
    int second = open_request(port, get("/"));
    EXPECT_TRUE(quiet_for(second, 0.3)) << "the iterative server answered out of turn";
    // The empty line completes the first request; only then can the server turn to the second,
    // whose answer must come without anything more being sent.
    send_all(first, "\r\n");
    EXPECT_EQ(recv_until_eof(first), static_response("text/html", INDEX));
    EXPECT_EQ(recv_until_eof(second), static_response("text/html", INDEX));
    close(first);
    close(second);
}
