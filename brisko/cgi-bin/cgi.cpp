/*
 * Argument input, response output and HTML escaping over plain read and write calls, with
 * interrupted calls and short writes resumed; the body is sent only after the whole header has
 * gone out.
 */
#include "brisko/cgi-bin/cgi.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

std::string cgi_read_args()
{
    std::string args;
    char buf[512];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        // End of input and a read error both return what has arrived so far.
        if (n <= 0)
            return args;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\0')
                return args;
            args += buf[i];
        }
    }
}

static bool write_all(std::string_view s)
{
    while (!s.empty()) {
        ssize_t n = write(STDOUT_FILENO, s.data(), s.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool cgi_send_html(std::string_view body)
{
    char head[128];
    // At most 80 bytes even with a 20-digit length, so n is always the full header.
    int n = snprintf(head, sizeof(head), "Content-type: text/html; charset=utf-8\r\nContent-length: %zu\r\n\r\n",
                     body.size());
    // One write for the header and one for the body.
    return write_all({head, static_cast<size_t>(n)}) && write_all(body);
}

std::string cgi_escape(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // One pass over the source, so an inserted & is not escaped again: "<" gives "&lt;", not
        // "&amp;lt;".
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}
