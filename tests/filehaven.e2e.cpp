// End-to-end behaviour of filehaven: start-up checks, real requests over
// loopback sockets and with curl, the worker pool, descriptors and Ctrl+C.
#include "tests/helper/e2e.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace e2e;

// HintOnRequestOrWrongArgumentCount compares this text byte for byte with standard output, so the
// tabs, the blank lines and the space after /sbin all count.
static const std::string HINT = "hint: filehaven Port-Number Top-Directory\t\tversion 23\n"
                                "\n"
                                "\tfilehaven is a small and very safe mini web server\n"
                                "\tfilehaven only servers out file/web pages with extensions named below\n"
                                "\t and only from the named directory or its sub-directories.\n"
                                "\tThere is no fancy features = safe and secure.\n"
                                "\n"
                                "\tExample: filehaven 8181 /home/tuvek &\n"
                                "\n"
                                "\tOnly Supports: gif jpg jpeg png ico zip gz tar htm html\n"
                                "\tNot Supported: URLs including \"..\", Java, Javascript, CGI\n"
                                "\tNot Supported: directories / /etc /bin /lib /tmp /usr /dev /sbin \n"
                                "\tNo warranty given or implied\n"
                                "\tAuthor: the flipworks project\n";

// The declared length covers the body alone, from <html> through the newline after </html>: 185
// bytes here and 138 in R404. A change of wording needs a new Content-Length, and the sizes
// ServesCurl expects must follow.
static const std::string R403 =
    "HTTP/1.1 403 Forbidden\nContent-Length: 185\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head>\n<title>403 Forbidden</title>\n</head><body>\n<h1>Forbidden</h1>\n"
    "The requested URL, file type or operation is not allowed on this simple static file filehaven.\n"
    "</body></html>\n";
static const std::string R404 =
    "HTTP/1.1 404 Not Found\nContent-Length: 138\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head>\n<title>404 Not Found</title>\n</head><body>\n<h1>Not Found</h1>\n"
    "The requested URL was not found on this server.\n</body></html>\n";

static const std::string CTRLC = "您按下了Ctrl+C终止了Web服务器\n";

// The header lines end in a bare LF, and an empty line closes the header. Tests append the body to
// this text and compare the sum with the raw answer, so field order and spacing are part of what
// they check.
static std::string header_200(size_t length, const std::string &type)
{
    return "HTTP/1.1 200 OK\nServer: plim/23.0\nContent-Length: " + std::to_string(length) +
           "\nConnection: close\nContent-Type: " + type + "\n\n";
}

// Makes repeatable content in which any 256 bytes in a row hold each byte value once, because 131
// is odd and so shares no factor with 256. The sequence starts 7, 138, 13 (2 * 131 + 7 = 269, less
// 256). The zero bytes among them would show up a sender that treats file data as C strings.
static std::string binary_bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + 7) % 256);
    return s;
}

static const std::string INDEX = "<html><body><p>filehaven</p></body></html>\n";

// A top directory with a few files to serve.
struct Site {
    TempDir dir;
    // Members are initialized before the constructor body runs, so the bytes are ready when
    // pic.png is written. They stay here for tests to compare with what arrives. Tests declare the
    // Site ahead of the Proc, so the server object is destroyed first.
    std::string png = binary_bytes(70000);
    Site()
    {
        dir.write("index.html", INDEX);
        dir.write("pic.png", png);
        dir.write("docs/a.html", "docs\n");
        dir.write("empty.htm", "");
        dir.write("notes.txt", "not listed\n");
    }
};

// Starts filehaven without a probe connection, so hit numbers start at 1.
static Proc start_filehaven(const std::string &top, int port)
{
    Proc p = start({bin("filehaven"), std::to_string(port), top});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a Proc. After a failure here the caller still gets the
    // process and carries on.
    EXPECT_TRUE(wait_listening(p, port)) << "filehaven did not listen on " << port << "\n" << p.err();
    return p;
}

// ---- start-up ----

TEST(FilehavenStartup, HintOnRequestOrWrongArgumentCount)
{
    // No argument, one and three are wrong counts. The last row has the right count of two, so
    // there it is the -? that asks for the hint.
    std::vector<std::vector<std::string>> argvs = {{}, {"8181"}, {"8181", "/srv", "extra"}, {"-?", "/srv"}};
    for (const auto &args : argvs) {
        std::vector<std::string> argv = {bin("filehaven")};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run(argv);
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(exit_code(r.status), 0) << shown;
        EXPECT_EQ(r.out, HINT) << shown;
        EXPECT_EQ(r.err, "") << shown;
    }
}

TEST(FilehavenStartup, StatusAndMessageTable)
{
    TempDir top;
    int held_port = free_port();
    // A port held by a listening socket: binding it fails even with
    // SO_REUSEADDR.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (holder < 0) {
        ADD_FAILURE() << "socket: " << strerror(errno);
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(held_port));
    bool held = bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(holder, 1) == 0;
    if (!held)
        close(holder);
    // The check comes after the close above because a failed ASSERT leaves the test at once and
    // would leak the socket.
    ASSERT_TRUE(held) << "cannot hold port " << held_port;

    const char *asan = getenv("ASAN_OPTIONS");
    // The preloaded library comes before the sanitizer runtime, which the
    // runtime would otherwise refuse.
    std::string asan_env = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    std::string shim = "LD_PRELOAD=" + std::string(E2E_FAULT_SHIM);
    // The three fault rows can share this port, since each of them expects the server to end
    // before it listens.
    std::string port = std::to_string(free_port());

    // Each row gives the exact status and the whole of both streams. A refused directory is
    // reported on standard output with status 3, while a failed chdir (4) and port or socket
    // errors (1) go to standard error. Rows with two faults at once, such as "abc" with /tmp, fix
    // which check comes first.
    const struct Row {
        std::vector<std::string> args;
        std::string fault;  // call made to fail, or empty
        int status;
        std::string out, err;
    } rows[] = {
        {{"8181", "/"}, "", 3, "ERROR: Bad top directory /, see plim -?\n", ""},
        {{"8181", "/etc"}, "", 3, "ERROR: Bad top directory /etc, see plim -?\n", ""},
        {{"8181", "/bin"}, "", 3, "ERROR: Bad top directory /bin, see plim -?\n", ""},
        {{"8181", "/lib"}, "", 3, "ERROR: Bad top directory /lib, see plim -?\n", ""},
        {{"8181", "/tmp"}, "", 3, "ERROR: Bad top directory /tmp, see plim -?\n", ""},
        {{"8181", "/usr"}, "", 3, "ERROR: Bad top directory /usr, see plim -?\n", ""},
        {{"8181", "/dev"}, "", 3, "ERROR: Bad top directory /dev, see plim -?\n", ""},
        {{"8181", "/sbin"}, "", 3, "ERROR: Bad top directory /sbin, see plim -?\n", ""},
        {{"8181", top.path + "/no/such/dir"}, "", 4, "", "Failed to change directory: No such file or directory\n"},
        {{"0", top.path}, "", 1, "", "Invalid port number: 0\n"},
        {{"abc", top.path}, "", 1, "", "Invalid port number: 0\n"},
        {{"60001", top.path}, "", 1, "", "Invalid port number: 60001\n"},
        {{"-80", top.path}, "", 1, "", "Invalid port number: -80\n"},
        {{"99999999999", top.path}, "", 1, "", "Invalid port number: 2147483647\n"},
        // The directory is tested, and entered, before the port.
        {{"abc", top.path + "/no/such/dir"}, "", 4, "", "Failed to change directory: No such file or directory\n"},
        {{"abc", "/tmp"}, "", 3, "ERROR: Bad top directory /tmp, see plim -?\n", ""},
        // Whole texts only: /etc/ passes the directory check.
        {{"abc", "/etc/"}, "", 1, "", "Invalid port number: 0\n"},
        {{std::to_string(held_port), top.path}, "", 1, "", "Bind failed: Address already in use\n"},
        {{port, top.path}, "socket", 1, "", "Socket creation failed: " + std::string(strerror(EACCES)) + "\n"},
        {{port, top.path}, "setsockopt", 255, "", ""},
        {{port, top.path}, "listen", 1, "", "Listen failed: " + std::string(strerror(EOPNOTSUPP)) + "\n"},
    };
    for (const Row &r : rows) {
        std::vector<std::string> argv = {bin("filehaven")};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        StartOptions opts;
        // Rows without a fault run without the preloaded library, so their results come from the
        // real system calls.
        if (!r.fault.empty())
            opts.env = {shim, "FAULT_INJECT=" + r.fault, asan_env};
        Result res = run(argv, opts);
        // Names the failing row, for example "8181 /tmp", or with "(listen fails)" added for an
        // injected fault. It reads two arguments, so a new row must have at least two.
        std::string what = r.args[0] + " " + r.args[1] + (r.fault.empty() ? "" : " (" + r.fault + " fails)");
        EXPECT_EQ(exit_code(res.status), r.status) << what;
        EXPECT_EQ(res.out, r.out) << what;
        EXPECT_EQ(res.err, r.err) << what;
    }
    // The holder stays open until the loop is done, because the "Address already in use" row
    // depends on the port still being taken.
    close(holder);
}

TEST(FilehavenStartup, PortConversionStopsAtTheFirstNonDigit)
{
    Site site;
    int port = free_port();
    // The argument is the port with an x behind it, such as "34567x". The server must then listen
    // on 34567, which the wait and the request below both rely on.
    Proc p = start({bin("filehaven"), std::to_string(port) + "x", site.dir.path});
    ASSERT_TRUE(wait_listening(p, port));
    EXPECT_EQ(e2e::exchange(port, "GET /index.html HTTP/1.1\r\n\r\n"), header_200(INDEX.size(), "text/html") + INDEX);
    EXPECT_EQ(count(p.out(), "start main\n"), 1);
}

TEST(FilehavenStartup, HighestPortIsAccepted)
{
    Site site;
    Proc p = start({bin("filehaven"), "60000", site.dir.path});
    // Another program may hold port 60000; a bind failure still shows that
    // the number passed the range check.
    bool listening = wait_listening(p, 60000, 5);
    if (!listening) {
        // Waits for the process to end before its error output is read, so that the comparison
        // sees the complete message.
        p.wait(5);
        EXPECT_EQ(p.err(), "Bind failed: Address already in use\n");
    }
    EXPECT_EQ(p.err().find("Invalid port number"), std::string::npos);
}

// Every line of the log after "start main" is whole: it starts with a
// stamp, or it is a line of the header that a Header report carries.
static void expect_whole_lines(const std::string &out)
{
    // regex_match has to match the entire line, so a fragment left by two interleaved writes fails
    // unless it happens to look like one of these forms. The patterns are static so that they are
    // compiled once and not on each call.
    static const std::regex stamped(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(INFO|FORBIDDEN|NOT FOUND|ERROR)\] .*)");
    // The last two alternatives take the tail of a Header report: the empty line that ends the
    // header, and then the hit number alone on its line, such as ":3".
    static const std::regex header_line(
        R"(Server: plim/23\.0|Content-Length: \d+|Connection: close|Content-Type: [a-z/]+|:\d+|)");
    // A fatal failure in a helper returns from the helper alone; the calling test goes on with its
    // next statement.
    ASSERT_EQ(out.rfind("start main\n", 0), 0u) << "start main is the first line";
    int bad = 0;
    for (const std::string &line : lines(out.substr(strlen("start main\n")))) {
        // The counter is reached when both patterns have failed, so it counts broken lines. Five
        // of them are reported and the rest stay quiet, which keeps a badly torn log from flooding
        // the result.
        if (!std::regex_match(line, stamped) && !std::regex_match(line, header_line) && bad++ < 5)
            ADD_FAILURE() << "broken log line: " << line;
    }
}

// ---- serving ----

TEST(Filehaven, AnswersRealRequestsAndLogsThemWithHitNumbers)
{
    Site site;
    int port = free_port();
    Proc p = start_filehaven(site.dir.path, port);

    // The requests run one after another in this order, so the hit numbers 1 to 4 in the first
    // four log lines depend on it. A row inserted among them shifts the numbers of those behind
    // it.
    const struct Row {
        std::string request, want, log_line;
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", header_200(INDEX.size(), "text/html") + INDEX,
         "[INFO] SEND:index.html:1\n"},
        {"GET /pic.png HTTP/1.0\r\n\r\n", header_200(site.png.size(), "image/png") + site.png,
         "[INFO] SEND:pic.png:2\n"},
        {"GET //docs/a.html HTTP/1.1\r\n\r\n", header_200(5, "text/html") + "docs\n", "[INFO] SEND:docs/a.html:3\n"},
        {"GET /empty.htm HTTP/1.1\r\n\r\n", header_200(0, "text/html"), "[INFO] SEND:empty.htm:4\n"},
        {"GET /notes.txt HTTP/1.1\r\n\r\n", R403, "[FORBIDDEN] File extension type not supported:GET /notes.txt\n"},
        {"GET /../index.html HTTP/1.1\r\n\r\n", R403,
         "[FORBIDDEN] Parent directory (..) path names not supported:GET /../index.html\n"},
        {"POST /index.html HTTP/1.1\r\n\r\n", R403,
         "[FORBIDDEN] Only simple GET operation supported:POST /index.html HTTP/1.1****\n"},
        {"GET /gone.html HTTP/1.1\r\n\r\n", R404, "[NOT FOUND] Failed to open file:gone.html\n"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(e2e::exchange(port, r.request), r.want) << r.request;
    // A client can hold its answer before the matching log line is readable here. Waiting for the
    // last row's line comes before the snapshot that the remaining checks share.
    ASSERT_TRUE(p.wait_output("[NOT FOUND] Failed to open file:gone.html\n"));
    std::string out = p.out();
    for (const Row &r : rows)
        EXPECT_NE(out.find(r.log_line), std::string::npos) << r.log_line;
    // The log shows each CR and LF as an asterisk, which keeps a request on one line: one line end
    // gives ** and the empty line after Host: x makes it ****.
    EXPECT_NE(out.find("[INFO] request:GET / HTTP/1.1**Host: x****:1\n"), std::string::npos);
    EXPECT_EQ(count(out, "start main\n"), 1);
    expect_whole_lines(out);
}

// curl's exit code and its report of the transfer: code, type, bytes.
static Result curl(const std::string &url, const std::string &out_file)
{
    // The body goes to out_file, which leaves standard output to the -w report alone, such as "200
    // text/html 43" for the index page. -sS hides the progress meter but still prints errors.
    return run({"/usr/bin/curl", "-sS", "--max-time", "30", "-o", out_file, "-w",
                "%{http_code} %{content_type} %{size_download}", url});
}

// Reads in binary mode so that the bytes stay as they are. A file that cannot be opened gives an
// empty string, which then fails the caller's comparison.
static std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(Filehaven, ServesCurl)
{
    if (access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "curl is not installed";
    Site site;
    // Downloads get a directory of their own, so they never appear among the files being served.
    TempDir got;
    int port = free_port();
    Proc p = start_filehaven(site.dir.path, port);
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    Result r = curl(base + "/", got.path + "/index");
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
    EXPECT_EQ(r.out, "200 text/html " + std::to_string(INDEX.size()));
    EXPECT_EQ(slurp(got.path + "/index"), INDEX);

    r = curl(base + "/pic.png", got.path + "/pic");
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
    EXPECT_EQ(r.out, "200 image/png " + std::to_string(site.png.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 binary bytes, as
    // EXPECT_EQ would.
    EXPECT_TRUE(slurp(got.path + "/pic") == site.png);

    r = curl(base + "/gone.html", got.path + "/gone");
    // Without its --fail option curl treats an HTTP error as a finished transfer, so the code,
    // type and body size are still reported. The size must equal the Content-Length in R404.
    EXPECT_EQ(r.out, "404 text/html 138");
    r = curl(base + "/notes.txt", got.path + "/notes");
    EXPECT_EQ(r.out, "403 text/html 185");
    EXPECT_TRUE(p.alive());
}

TEST(Filehaven, FourWorkersNamedAfterThePool)
{
    Site site;
    int port = free_port();
    Proc p = start_filehaven(site.dir.path, port);
    // The pool is made after the socket listens. Sanitizer runtimes may add
    // threads of their own; the pool's are the ones named after it.
    auto pool_names = [&] {
        std::vector<std::string> pool;
        for (const std::string &name : thread_names(p.pid)) {
            if (name.rfind("thpool", 0) == 0)
                pool.push_back(name);
        }
        // The order in which threads are listed need not follow their numbers, so the names are
        // sorted before they are compared with want.
        std::sort(pool.begin(), pool.end());
        return pool;
    };
    std::vector<std::string> want = {"thpool-0", "thpool-1", "thpool-2", "thpool-3"};
    // Waits for four or more, not exactly four, so that a pool with a fifth thread gets past the
    // wait and fails the exact comparison below.
    EXPECT_TRUE(eventually([&] { return pool_names().size() >= 4; }));
    EXPECT_EQ(pool_names(), want);
    std::vector<std::string> all = thread_names(p.pid);
    EXPECT_NE(std::find(all.begin(), all.end(), "filehaven"), all.end()) << "the main thread";
}

TEST(Filehaven, FourRequestsAtOnceOthersWaitInTheQueue)
{
    Site site;
    int port = free_port();
    Proc p = start_filehaven(site.dir.path, port);

    // Four clients that have not sent their request yet hold the four
    // workers in their reads.
    int holders[4];
    for (int &fd : holders) {
        fd = connect_port(port);
        ASSERT_GE(fd, 0);
    }
    // All four workers must have picked up a holder before the next clients connect. Otherwise a
    // later request could find a free worker and be answered at once.
    ASSERT_TRUE(p.wait_output("Process new web request", 10, 4));

    const std::string request = "GET /index.html HTTP/1.1\r\n\r\n";
    const std::string answer = header_200(INDEX.size(), "text/html") + INDEX;
    int queued[3];
    for (int &fd : queued) {
        fd = connect_port(port);
        ASSERT_GE(fd, 0);
        // These requests are sent in full, so the clients have nothing left to do. Silence on
        // their sockets therefore means that no worker has taken them.
        ASSERT_TRUE(send_all(fd, request));
    }
    for (int fd : queued)
        EXPECT_TRUE(quiet_for(fd, 0.3)) << "a fifth request was served while four ran";
    EXPECT_EQ(count(p.out(), "Process new web request"), 4);

    // Each released worker takes the next queued job.
    ASSERT_TRUE(send_all(holders[0], request));
    // The other three holders are still silent here, so this answer shows that one released worker
    // finishes without waiting for the rest.
    EXPECT_EQ(recv_until_eof(holders[0]), answer);
    for (int i = 1; i < 4; i++)
        ASSERT_TRUE(send_all(holders[i], request));
    for (int fd : queued)
        EXPECT_EQ(recv_until_eof(fd), answer);
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(recv_until_eof(holders[i]), answer);
    for (int fd : holders)
        close(fd);
    for (int fd : queued)
        close(fd);
    // Seven transfers are expected: four for the holders and three for the queued clients.
    EXPECT_TRUE(p.wait_output("[INFO] Time taken for file transfer", 10, 7));
}

TEST(Filehaven, ClientThatSendsNothingGetsTheForbiddenResponse)
{
    Site site;
    int port = free_port();
    Proc p = start_filehaven(site.dir.path, port);

    // Ends its side at once but still reads.
    int fd = connect_port(port);
    ASSERT_GE(fd, 0);
    // Closing just the sending side makes the server's read report end of input, while this socket
    // can still receive the refusal.
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(recv_until_eof(fd), R403);
    close(fd);

    // Gone altogether: the refusal goes nowhere, the server goes on.
    for (int i = 0; i < 5; i++) {
        int gone = connect_port(port);
        ASSERT_GE(gone, 0);
        close(gone);
    }
    // Six refusals: one for the half-closed client and five for those that left. Writing to a
    // connection whose peer is gone can raise SIGPIPE, which by default ends a process, so the
    // request and the alive check below show that the server survived.
    EXPECT_TRUE(p.wait_output("[FORBIDDEN] Failed to read browser request:\n", 10, 6));
    EXPECT_EQ(e2e::exchange(port, "GET / HTTP/1.1\r\n\r\n"), header_200(INDEX.size(), "text/html") + INDEX);
    EXPECT_TRUE(p.alive());
}

// Unread input at close must not reset the connection: the client that sent
// a 20 KiB request reads the whole answer and a clean end.
TEST(Filehaven, LongRequestStillReadsTheWholeAnswer)
{
    Site site;
    std::string big = binary_bytes(300000);
    site.dir.write("big.jpg", big);
    int port = free_port();
    Proc p = start_filehaven(site.dir.path, port);
    // The padding alone is 20480 bytes. If the server closes with part of it unread, TCP may send
    // a reset, and that can discard answer bytes the client has not read yet.
    std::string request = "GET /big.jpg HTTP/1.1\r\nX-Pad: " + std::string(size_t{20} * 1024, 'p') + "\r\n\r\n";
    std::string want = header_200(big.size(), "image/jpg") + big;
    for (int round = 0; round < 5; round++) {
        int fd = connect_port(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, request));
        // Let the server finish and close before reading a byte.
        ASSERT_TRUE(p.wait_output("[INFO] Time taken for file transfer", 10, round + 1));
        sleep_ms(50);
        std::string got;
        char buf[65536];
        ssize_t n;
        // A plain read loop keeps the two endings apart: 0 is a clean end of the stream and -1 an
        // error such as a connection reset.
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            got.append(buf, static_cast<size_t>(n));
        // errno is saved before close, which may overwrite it.
        int err = n < 0 ? errno : 0;
        close(fd);
        EXPECT_EQ(n, 0) << "round " << round << ": " << strerror(err);
        EXPECT_EQ(got.size(), want.size()) << "round " << round;
        EXPECT_TRUE(got == want) << "round " << round;
    }
}

TEST(Filehaven, DescriptorsReturnToBaselineAfterHundredsOfRequests)
{
    Site site;
    int port = free_port();
    Proc p = start_filehaven(site.dir.path, port);
    // One complete request comes before the baseline, so descriptors opened by the first use and
    // then kept are already counted. It is also the extra request in the total of 321 below.
    ASSERT_EQ(e2e::exchange(port, "GET / HTTP/1.1\r\n\r\n"), header_200(INDEX.size(), "text/html") + INDEX);
    ASSERT_TRUE(p.wait_output("[INFO] Time taken for file transfer"));
    int baseline = count_fds(p.pid);
    ASSERT_GT(baseline, 0);

    // Shared by the four client threads, hence atomic. They count failures here and the test
    // checks the sum once they have been joined.
    std::atomic<int> wrong{0};
    auto client = [&](int k) {
        for (int i = 0; i < 80; i++) {
            // The offset k starts each client on a different case, which mixes the kinds of
            // request at any moment. Over 80 rounds each client runs each of the five cases 16
            // times.
            switch ((i + k) % 5) {
            case 0:
                if (e2e::exchange(port, "GET /pic.png HTTP/1.1\r\n\r\n").size() !=
                    header_200(site.png.size(), "image/png").size() + site.png.size())
                    wrong++;
                break;
            case 1:
                if (e2e::exchange(port, "GET /gone.html HTTP/1.1\r\n\r\n") != R404)
                    wrong++;
                break;
            case 2:
                if (e2e::exchange(port, "GET /a/../x.html HTTP/1.1\r\n\r\n") != R403)
                    wrong++;
                break;
            case 3: {
                // Leaves in the middle of a large answer.
                int fd = connect_port(port);
                if (fd < 0) {
                    wrong++;
                    // Leaves the switch and not the loop, so the client goes on with its next
                    // request after a failed connect.
                    break;
                }
                send_all(fd, "GET /pic.png HTTP/1.1\r\n\r\n");
                // Reading 100 bytes makes sure the answer has begun. Closing with the rest unread
                // then breaks the connection while the server may still be writing.
                recv_exact(fd, 100);
                close(fd);
                break;
            }
            default: {
                int fd = connect_port(port);
                if (fd < 0)
                    wrong++;
                else
                    close(fd);
            }
            }
        }
    };
    std::vector<std::thread> clients;
    clients.reserve(4);
    for (int k = 0; k < 4; k++)
        clients.emplace_back(client, k);
    // The threads use locals of this test by reference, so they must all end before it goes on.
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Four clients with 80 connections each make 320, and the first request makes 321. Clients
    // that left early did not wait for the server, so some of their connections may still be
    // queued when the threads are joined.
    EXPECT_TRUE(p.wait_output("Process new web request", 30, 321));
    expect_whole_lines(p.out());
    // The last workers may still be closing their sockets, so the count is polled until it equals
    // the baseline.
    EXPECT_TRUE(eventually([&] { return count_fds(p.pid) == baseline; }, 10))
        << count_fds(p.pid) << " descriptors open, " << baseline << " at the start";
    EXPECT_TRUE(p.alive());
}

// ---- Ctrl+C ----

static pid_t thread_named(pid_t pid, const std::string &name)
{
    // With the error code, a process that is already gone gives an empty range instead of an
    // exception, and the function returns -1.
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(entry.path() / "comm");
        std::string comm;
        std::getline(f, comm);
        // The directory name under task is the kernel's thread id, which is what tgkill needs. A
        // thread that ends before its comm file is read leaves comm empty and does not match.
        if (comm == name)
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return -1;
}

// Keeps up to four clients requesting until stop is set (bounded by count).
struct Load {
    // Declared before the threads so that it is initialized when the first one reads it and is
    // still there until the last one is gone.
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    explicit Load(int port)
    {
        for (int k = 0; k < 4; k++) {
            clients.emplace_back([this, port] {
                for (int i = 0; i < 2000 && !stop; i++) {
                    int fd = connect_port(port);
                    // A failed connect ends this client, which is the expected course once the
                    // server has stopped on the signal.
                    if (fd < 0)
                        return;
                    send_all(fd, "GET /pic.png HTTP/1.1\r\n\r\n");
                    recv_until_eof(fd, 5);
                    close(fd);
                }
            });
        }
    }
    // Tests create the Load after the Proc, so this runs first, also when an ASSERT leaves the
    // test early. The join is required: destroying a std::thread that is still joinable terminates
    // the program.
    ~Load()
    {
        stop = true;
        for (auto &t : clients)
            t.join();
    }
};

TEST(FilehavenCtrlC, MessageOnceAndStatusZeroWhileServing)
{
    Site site;
    int port = free_port();
    Proc p = start_filehaven(site.dir.path, port);
    Load load(port);
    // Twenty finished transfers show that the workers are busy, so the signal arrives in the
    // middle of traffic and not at an idle server.
    ASSERT_TRUE(p.wait_output("[INFO] Time taken for file transfer", 10, 20));
    p.signal(SIGINT);
    int status = p.wait(10);
    EXPECT_EQ(exit_code(status), 0);
    // Read after the process has ended, so a second copy of the message written during shutdown
    // would be counted too.
    std::string out = p.out();
    EXPECT_EQ(count(out, CTRLC), 1);
    // The newline in front belongs to the text before the message, so a message glued to the end
    // of a half-written log line would fail.
    EXPECT_NE(out.find("\n" + CTRLC), std::string::npos) << "the message starts a line";
}

TEST(FilehavenCtrlC, MessageOnceWhenAWorkerTakesTheSignal)
{
    Site site;
    int port = free_port();
    Proc p = start_filehaven(site.dir.path, port);
    Load load(port);
    ASSERT_TRUE(p.wait_output("[INFO] Time taken for file transfer", 10, 20));
    pid_t worker = thread_named(p.pid, "thpool-2");
    // thread_named gives -1 when no thread has that name, and the test stops here before it sends
    // a signal to such an id.
    ASSERT_GT(worker, 0);
    // A signal sent to the whole process may be handled by any thread that does not block it.
    // tgkill aims it at this one worker, so the handler runs on a pool thread while the main
    // thread and the other workers carry on.
    ASSERT_EQ(syscall(SYS_tgkill, p.pid, worker, SIGINT), 0);
    int status = p.wait(10);
    EXPECT_EQ(exit_code(status), 0);
    EXPECT_EQ(count(p.out(), CTRLC), 1);
}
