// Fuzz target for brisko's request transaction: process_trans on one end of
// a socketpair, the input as the whole request, in a sample directory with a
// harmless CGI program. Every answer must be one well-formed HTTP/1.0
// response: a known status, a header ended by an empty line and, where the
// header names a Content-length, exactly that many body bytes; 501 exactly
// when the method is not GET; a 200 body is one of the sample files or the
// CGI program's output. No file outside the directory may be opened.
#include "brisko/brisko.h"
#include "tests/fuzz/site.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr char CGI_OUTPUT[] = "Content-type: text/plain\r\n\r\nhello from cgi\n";

std::vector<site_file> files()
{
    std::string page = "<html><body><h1>brisko sample</h1></body></html>\n";
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    return {
        {"index.html", page, 0644},
        {"a.html", "<p>a</p>\n", 0644},
        {"a.html?x=1", "<p>query in the name</p>\n", 0644},
        {"pic.png", png, 0644},
        {"a.tar.gz", std::string("\x1f\x8b\x08\0", 4), 0644},
        {"empty.html", "", 0644},
        {"noread.html", "<p>owner may not read</p>\n", 0044},
        {"sub/index.html", "<p>sub</p>\n", 0644},
        {"dir/", "", 0755},
        {"cgi-bin/hello",
         std::string("#!/bin/sh\nprintf '") + "Content-type: text/plain\\r\\n\\r\\nhello from cgi\\n" + "'\n", 0755},
        {"cgi-bin/noexec", "#!/bin/sh\necho never\n", 0644},
        {"page.html", "<p>page</p>\n", 0644},
    };
}

std::vector<site_file> outside()
{
    return {
        {"secret.html", "<p>outside the top directory</p>\n", 0644},
        {"cgi-bin/secret", "#!/bin/sh\necho outside\n", 0755},
    };
}

std::string top;
std::vector<std::string> bodies;

[[noreturn]] void fail(const char *what, const std::string &answer)
{
    fuzz_fail("brisko", what, answer);
}

// The method token as the transaction sees it: the request line is what
// rio_readlineb returns for MAXLINE (up to a newline, at most MAXLINE - 1
// bytes), read as text (up to a NUL), its first white-space separated token.
std::string method_of(const uint8_t *data, size_t size)
{
    size_t n = 0;
    while (n < size && n < static_cast<size_t>(MAXLINE - 1)) {
        if (data[n++] == '\n')
            break;
    }
    std::string line(reinterpret_cast<const char *>(data), n);
    line.resize(std::min(line.size(), line.find('\0')));
    size_t b = line.find_first_not_of(" \t\n\v\f\r");
    if (b == std::string::npos)
        return {};
    size_t e = line.find_first_of(" \t\n\v\f\r", b);
    return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

void check_answer(const std::string &a, const uint8_t *data, size_t size)
{
    if (size == 0) {
        if (!a.empty())
            fail("an answer to a connection that sent nothing", a);
        return;
    }
    if (a.empty())
        fail("no answer to a request", a);
    size_t end = a.find("\r\n\r\n");
    if (end == std::string::npos)
        fail("the header has no end", a);
    std::string head = a.substr(0, end + 2);
    std::string body = a.substr(end + 4);
    int code = 0;
    if (sscanf(head.c_str(), "HTTP/1.0 %d ", &code) != 1 || head.compare(0, 9, "HTTP/1.0 ") != 0)
        fail("no HTTP/1.0 status line", a);
    bool get = strcasecmp(method_of(data, size).c_str(), "GET") == 0;
    if ((code == 501) == get)
        fail(get ? "a GET refused as an unsupported method" : "a method other than GET not refused with 501", a);
    if (code != 200 && code != 403 && code != 404 && code != 501)
        fail("an unknown status", a);

    if (code == 200 &&
        head.rfind("HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\nContent-type: text/plain\r\n", 0) == 0) {
        // The CGI program's own header follows the server's two lines.
        if (a != std::string("HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\n") + CGI_OUTPUT)
            fail("CGI output changed on its way", a);
        return;
    }
    const char *cl = strstr(head.c_str(), "\r\nContent-length: ");
    if (cl == nullptr)
        fail("no Content-length", a);
    char *stop = nullptr;
    long len = strtol(cl + 18, &stop, 10);
    if (stop == cl + 18 || strncmp(stop, "\r\n", 2) != 0 || len < 0)
        fail("a malformed Content-length", a);
    if (static_cast<size_t>(len) != body.size())
        fail("Content-length differs from the body", a);
    if (code == 200) {
        if (head.rfind("HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\nContent-length: ", 0) != 0)
            fail("a 200 header out of order", a);
        bool known = false;
        for (const std::string &b : bodies)
            known = known || b == body;
        if (!known)
            fail("a 200 body that is none of the served files", a);
    } else if (strstr(head.c_str(), "\r\nContent-type: text/html; charset=utf-8\r\n") == nullptr) {
        fail("an error page that is not text/html in UTF-8", a);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    signal(SIGPIPE, SIG_IGN);
    top = make_site(files(), outside());
    for (const site_file &f : files())
        if (f.path[strlen(f.path) - 1] != '/' && (f.mode & 0400) != 0)
            bodies.push_back(f.bytes);
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    stream_pair(sv);
    if (size > 0)
        send_exactly(sv[0], data, size);
    shutdown(sv[0], SHUT_WR);

    open_guard_arm(top);
    process_trans(sv[1], 1);
    open_guard_disarm();
    close(sv[1]);

    std::string answer = read_to_end(sv[0]);
    close(sv[0]);
    check_answer(answer, data, size);
    return 0;
}
