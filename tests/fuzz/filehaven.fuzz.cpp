// Fuzz target for filehaven's request handler: web on one end of a
// socketpair, the input as the whole request, in a sample top directory with
// files beside it that must stay out of reach. Every answer must be exactly
// the canned 403 or 404 response, or a 200 whose header has the one fixed
// form with a listed type and whose body is one of the served files, as long
// as its Content-Length says. No file outside the top directory may be
// opened.
#include "filehaven/filehaven.h"
#include "tests/fuzz/site.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The two refusals, byte for byte.
const std::string FORBIDDEN_ANSWER =
    "HTTP/1.1 403 Forbidden\nContent-Length: 185\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head>\n<title>403 Forbidden</title>\n</head><body>\n<h1>Forbidden</h1>\n"
    "The requested URL, file type or operation is not allowed on this simple static file filehaven.\n"
    "</body></html>\n";
const std::string NOT_FOUND_ANSWER =
    "HTTP/1.1 404 Not Found\nContent-Length: 138\nConnection: close\nContent-Type: text/html\n\n"
    "<html><head>\n<title>404 Not Found</title>\n</head><body>\n<h1>Not Found</h1>\n"
    "The requested URL was not found on this server.\n</body></html>\n";

const char *const TYPES[] = {"image/gif", "image/jpg", "image/jpeg", "image/png", "image/ico",
                             "image/zip", "image/gz",  "image/tar",  "text/html"};

std::vector<site_file> files()
{
    return {
        {"index.html", "<html><body><h1>filehaven sample</h1></body></html>\n", 0644},
        {"pic.gif", std::string("GIF89a\x01\0\x01\0\0\0\0;", 13), 0644},
        {"pic.jpeg", std::string("\xff\xd8\xff\xe0", 4), 0644},
        {"a.tar.gz", std::string("\x1f\x8b\x08\0", 4), 0644},
        {"agif", "no dot needed\n", 0644},
        {"page.htm", "<p>htm</p>\n", 0644},
        {"empty.html", "", 0644},
        {"docs/a.html", "<p>docs</p>\n", 0644},
        {"docs/index.html", "<p>docs index</p>\n", 0644},
        {"dir.html/", "", 0755},
    };
}

std::vector<site_file> outside()
{
    return {
        {"secret.html", "<p>outside the top directory</p>\n", 0644},
        {"secret.gif", "GIF89a outside\n", 0644},
    };
}

std::string top;
std::vector<std::string> bodies;

[[noreturn]] void fail(const char *what, const std::string &answer)
{
    fuzz_fail("filehaven", what, answer);
}

void check_answer(const std::string &a)
{
    if (a == FORBIDDEN_ANSWER || a == NOT_FOUND_ANSWER)
        return;
    const char *p = a.c_str();
    const char *prefix = "HTTP/1.1 200 OK\nServer: plim/23.0\nContent-Length: ";
    if (a.rfind(prefix, 0) != 0)
        fail("neither the 403, the 404 nor a 200 response", a);
    char *stop = nullptr;
    long len = strtol(p + strlen(prefix), &stop, 10);
    if (stop == p + strlen(prefix) || len < 0)
        fail("a malformed Content-Length", a);
    const char *conn = "\nConnection: close\nContent-Type: ";
    if (strncmp(stop, conn, strlen(conn)) != 0)
        fail("a 200 header out of its fixed form", a);
    const char *type = stop + strlen(conn);
    const char *type_end = strstr(type, "\n\n");
    if (type_end == nullptr)
        fail("a 200 header without its end", a);
    bool listed = false;
    for (const char *t : TYPES)
        listed = listed || (strlen(t) == static_cast<size_t>(type_end - type) && strncmp(type, t, strlen(t)) == 0);
    if (!listed)
        fail("a Content-Type that the table does not list", a);
    std::string body = a.substr(static_cast<size_t>(type_end + 2 - p));
    if (static_cast<size_t>(len) != body.size())
        fail("Content-Length differs from the body", a);
    bool known = false;
    for (const std::string &b : bodies)
        known = known || b == body;
    if (!known)
        fail("a 200 body that is none of the served files", a);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    signal(SIGPIPE, SIG_IGN);
    top = make_site(files(), outside());
    for (const site_file &f : files())
        bodies.push_back(f.bytes);
    silence_stdout();
    // The first time stamp loads the time zone (outside the top directory,
    // and not a file web serves); that happens here, before the guard.
    int sv[2];
    stream_pair(sv);
    shutdown(sv[0], SHUT_WR);
    param *p = static_cast<param *>(malloc(sizeof(param)));
    *p = {1, sv[1]};
    web(p);
    close(sv[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    stream_pair(sv);
    if (size > 0)
        send_exactly(sv[0], data, size);
    shutdown(sv[0], SHUT_WR);

    param *p = static_cast<param *>(malloc(sizeof(param)));
    *p = {1, sv[1]};
    open_guard_arm(top);
    web(p);  // frees p and closes sv[1]
    open_guard_disarm();

    std::string answer = read_to_end(sv[0]);
    close(sv[0]);
    check_answer(answer);
    return 0;
}
