// Error responses: the HTML page that names a refusal, and its header.
#include "brisko/brisko.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Appends into a fixed buffer, never past its capacity (which leaves room for
// the terminating NUL).
struct page_writer {
    char *buf;
    size_t len;
    size_t cap;

    void put(std::string_view s)
    {
        size_t n = s.size() < cap - len ? s.size() : cap - len;
        memcpy(buf + len, s.data(), n);
        len += n;
    }
};

constexpr std::string_view PAGE_HEAD = "<html><title>错误请求</title><body bgcolor=\"#ffffff\">\r\n<h1>";
constexpr std::string_view PAGE_STATUS_END = "</h1>\r\n<p>";
constexpr std::string_view PAGE_CAUSE_SEP = ": ";
constexpr std::string_view PAGE_TAIL = "</p>\r\n<hr><em>brisko Web服务器</em>\r\n";

// What a byte of the cause becomes in the page.
std::string_view escaped(const char *c)
{
    switch (*c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    default:
        return {c, 1};
    }
}

// Bytes of the character that starts at s: a lead byte with the continuation
// bytes that follow it (at most three). A stray continuation byte or an
// invalid lead byte stands alone.
size_t utf8_char_len(const unsigned char *s)
{
    size_t want = 1;
    if (s[0] >= 0xC0 && s[0] < 0xE0)
        want = 2;
    else if (s[0] >= 0xE0 && s[0] < 0xF0)
        want = 3;
    else if (s[0] >= 0xF0 && s[0] < 0xF8)
        want = 4;
    size_t n = 1;
    while (n < want && (s[n] & 0xC0) == 0x80)
        n++;
    return n;
}

// Appends cause escaped, whole characters only, while they fit in room bytes.
void put_cause(page_writer *w, const char *cause, size_t room)
{
    size_t used = 0;
    const char *c = cause;
    while (*c != '\0') {
        size_t n = utf8_char_len(reinterpret_cast<const unsigned char *>(c));
        std::string_view piece = n == 1 ? escaped(c) : std::string_view(c, n);
        if (piece.size() > room - used)
            return;
        w->put(piece);
        used += piece.size();
        c += n;
    }
}

}  // namespace

size_t build_error_page(char *page, const char *cause, const char *errnum, const char *shortmsg,
                        const char *description)
{
    page_writer w = {page, 0, MAXLINE - 1};
    w.put(PAGE_HEAD);
    w.put(errnum);
    w.put(" ");
    w.put(shortmsg);
    w.put(PAGE_STATUS_END);
    w.put(description);
    w.put(PAGE_CAUSE_SEP);
    size_t fixed = w.len + PAGE_TAIL.size();
    if (fixed < w.cap)
        put_cause(&w, cause, w.cap - fixed);
    w.put(PAGE_TAIL);
    page[w.len] = '\0';
    return w.len;
}

void error_request(int fd, const char *cause, const char *errnum, const char *shortmsg, const char *description)
{
    char body[MAXLINE];
    char buf[MAXLINE];
    size_t body_len = build_error_page(body, cause, errnum, shortmsg, description);

    // Four writes in this order; a failed one does not stop the next.
    int n = snprintf(buf, sizeof(buf), "HTTP/1.0 %s %s\r\n", errnum, shortmsg);
    rio_writen(fd, buf, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(buf) - 1));
    // The page is UTF-8 Chinese; without the charset a browser falls back to
    // a Western encoding and shows it garbled.
    static constexpr char CONTENT_TYPE[] = "Content-type: text/html; charset=utf-8\r\n";
    rio_writen(fd, CONTENT_TYPE, sizeof(CONTENT_TYPE) - 1);
    n = snprintf(buf, sizeof(buf), "Content-length: %zu\r\n\r\n", body_len);
    rio_writen(fd, buf, static_cast<size_t>(n));
    rio_writen(fd, body, body_len);
}

void refuse_method(int fd, const char *method)
{
    error_request(fd, method, "501", "未实现", "本服务器不支持该请求方法");
}

void refuse_not_found(int fd, const char *filename)
{
    error_request(fd, filename, "404", "未找到", "服务器无法找到该文件");
}

void refuse_unreadable(int fd, const char *filename)
{
    error_request(fd, filename, "403", "禁止访问", "服务器无权读取该文件");
}

void refuse_unrunnable(int fd, const char *filename)
{
    error_request(fd, filename, "403", "禁止访问", "服务器无法执行该CGI程序");
}
