// The request transaction: request line, header lines, routing and the file
// checks that pick the answer.
#include "brisko/brisko.h"

#include "common/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

// Draining stops after this many bytes, so a client that keeps sending
// cannot keep the transaction here.
static constexpr size_t DRAIN_LIMIT = 1 << 20;

static constexpr char DEFAULT_PAGE[] = "index.html";

// Room for the first read of a request: a whole request of a usual client
// (the load generator's is 66 bytes, a browser's mostly under a kilobyte),
// on one page of the small frame in which an idle connection waits.
static constexpr size_t FIRST_READ_SIZE = 4096;

// Set once at start-up, before any transaction runs; read by all of them.
static long request_timeout_ms = DEFAULT_REQUEST_TIMEOUT_MS;

void brisko_set_request_timeout(long timeout_ms)
{
    request_timeout_ms = timeout_ms;
}

// Logs one line read from the request. A line that lost its line end (cut by
// the line limit or by the end of the stream) still ends its log line.
static void log_request_line(int rhn, const char *line, ssize_t len)
{
    if (len > 0 && line[len - 1] == '\n')
        log_printf("请求头%d:%s", rhn, line);
    else
        log_printf("请求头%d:%s\n", rhn, line);
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Copies the next white-space separated token of *p into token (left empty
// when the line has no more) and moves *p past it. token holds MAXLINE bytes,
// as much as the whole line.
static void next_token(const char **p, char *token)
{
    const char *s = *p;
    while (is_blank(*s))
        s++;
    size_t n = 0;
    while (s[n] != '\0' && !is_blank(s[n]))
        n++;
    memcpy(token, s, n);
    token[n] = '\0';
    *p = s + n;
}

// Reads what has already arrived and was never asked for, without waiting,
// so that close sends a normal end of stream rather than a reset that could
// destroy the answer before the client has read it.
static void discard_unread_input(int fd, char *sink, size_t size)
{
    for (size_t total = 0; total < DRAIN_LIMIT;) {
        ssize_t n = recv(fd, sink, size, MSG_DONTWAIT);
        if (n <= 0)
            return;
        total += static_cast<size_t>(n);
    }
}

// Reads what has arrived on fd without waiting for more; -1 with EAGAIN
// when nothing has. A descriptor that is not a socket (a test's pipe) is
// asked with a poll first.
static ssize_t read_arrived(int fd, char *buf, size_t size)
{
    for (;;) {
        ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) {
            pollfd pfd = {fd, POLLIN, 0};
            n = poll(&pfd, 1, 0);
            if (n == 0)
                errno = EAGAIN;
            if (n > 0)
                n = read(fd, buf, size);
            else
                n = -1;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// Hands the bytes of the first read to the empty reader rp, as if its own
// refill had read them.
static void preload(rio_t *rp, const char *bytes, size_t n)
{
    memcpy(rp->rio_buf, bytes, n);
    rp->rio_cnt = static_cast<int>(n);
    rp->rio_bufptr = rp->rio_buf;
}

// rio_readlineb_until, but lines held back in the log go out first when the
// next line is not yet whole in the reader's buffer, so that they never wait
// for the client.
static ssize_t next_line(rio_t *rp, char *buf, const timespec *deadline)
{
    if (log_held() && rp->rio_cnt < MAXLINE - 1 &&
        (rp->rio_cnt <= 0 || memchr(rp->rio_bufptr, '\n', static_cast<size_t>(rp->rio_cnt)) == nullptr))
        log_release();
    return rio_readlineb_until(rp, buf, MAXLINE, deadline);
}

// A request that has not all arrived by its deadline gets no answer: the
// connection is closed after this line.
static void log_timed_out(int hit)
{
    log_printf("第%d次请求超时\n\n", hit);
}

// read_requesthdrs with the request's deadline. False when the deadline
// passed before the empty line came; the end of the request is then not
// logged.
static bool read_headers(rio_t *rp, int hit, int rhn, const timespec *deadline)
{
    char buf[MAXLINE];
    ssize_t n;
    // Only CR LF ends the header; the end of the stream ends it too.
    while ((n = next_line(rp, buf, deadline)) > 0 && !(n == 2 && buf[0] == '\r' && buf[1] == '\n'))
        log_request_line(++rhn, buf, n);
    if (n < 0 && errno == ETIMEDOUT)
        return false;
    log_printf("第%d次请求结束\n\n", hit);
    return true;
}

void read_requesthdrs(rio_t *rp, int hit, int rhn)
{
    read_headers(rp, hit, rhn, nullptr);
}

int is_static(const char *uri)
{
    return strstr(uri, "cgi-bin") == nullptr ? 1 : 0;
}

// Writes "." + text + suffix into filename (MAXLINE bytes); false, with a cut
// copy, when it does not fit.
static bool map_name(const char *text, size_t text_len, const char *suffix, char *filename)
{
    size_t suffix_len = strlen(suffix);
    bool fits = 1 + text_len + suffix_len <= static_cast<size_t>(MAXLINE - 1);
    size_t room = MAXLINE - 2;
    filename[0] = '.';
    size_t n = text_len < room ? text_len : room;
    memcpy(filename + 1, text, n);
    room -= n;
    size_t m = suffix_len < room ? suffix_len : room;
    memcpy(filename + 1 + n, suffix, m);
    filename[1 + n + m] = '\0';
    return fits;
}

bool parse_static_uri(const char *uri, char *filename)
{
    size_t len = strlen(uri);
    return map_name(uri, len, len > 0 && uri[len - 1] == '/' ? DEFAULT_PAGE : "", filename);
}

bool parse_dynamic_uri(char *uri, char *filename, char *cgiargs)
{
    char *query = strchr(uri, '?');
    if (query != nullptr) {
        strcpy(cgiargs, query + 1);
        *query = '\0';
    } else {
        cgiargs[0] = '\0';
    }
    return map_name(uri, strlen(uri), "", filename);
}

bool has_dotdot_segment(const char *filename)
{
    for (const char *seg = filename;;) {
        const char *end = strchr(seg, '/');
        size_t len = end != nullptr ? static_cast<size_t>(end - seg) : strlen(seg);
        if (len == 2 && seg[0] == '.' && seg[1] == '.')
            return true;
        if (end == nullptr)
            return false;
        seg = end + 1;
    }
}

// Everything after the header: routing, file checks and the answer. Kept out
// of line, so that its buffers are not part of the frame a thread waits in.
// 0, or ETIMEDOUT or ETIME when a static answer was given up at the send
// time-out or the minimum send rate.
[[gnu::noinline]] static int answer(int fd, char *uri)
{
    char filename[MAXLINE];
    char cgiargs[MAXLINE];
    int static_flag = is_static(uri);
    bool fits = static_flag ? parse_static_uri(uri, filename) : parse_dynamic_uri(uri, filename, cgiargs);
    auto refuse_kind = static_flag ? refuse_unreadable : refuse_unrunnable;

    // A cut name could be the name of another file: it is never looked up.
    if (!fits) {
        refuse_not_found(fd, filename);
        return 0;
    }
    if (has_dotdot_segment(filename)) {
        refuse_kind(fd, filename);
        return 0;
    }
    struct stat sbuf;
    if (stat(filename, &sbuf) < 0) {
        refuse_not_found(fd, filename);
        return 0;
    }
    if (!S_ISREG(sbuf.st_mode) || !(sbuf.st_mode & (static_flag ? S_IRUSR : S_IXUSR))) {
        refuse_kind(fd, filename);
        return 0;
    }
    if (static_flag)
        return feed_static_file(fd, filename, &sbuf) < 0 && (errno == ETIMEDOUT || errno == ETIME) ? errno : 0;
    feed_dynamic(fd, filename, cgiargs);
    return 0;
}

// The request once some of it has arrived: read, log, parse and answer.
// The first n bytes of the request (n <= 0: none yet) are at first; started
// tells whether the start line has been logged already.
[[gnu::noinline]] static void serve_request(int fd, int hit, const timespec *deadline, const char *first, ssize_t n,
                                            bool started)
{
    // The lines of the request go out in one write, just before the answer
    // (or earlier, when the request has not all arrived yet).
    log_batch batch;
    log_hold(&batch);
    if (!started)
        log_printf("第%d次请求开始\n", hit);
    rio_t rio;
    rio_readinitb(&rio, fd);
    if (n > 0)
        preload(&rio, first, static_cast<size_t>(n));
    char buf[MAXLINE];
    n = next_line(&rio, buf, deadline);
    // Nothing of a request line arrived: nothing to log, parse or answer.
    if (n <= 0) {
        if (n < 0 && errno == ETIMEDOUT)
            log_timed_out(hit);
        log_release();
        return;
    }
    int rhn = 1;
    log_request_line(rhn, buf, n);

    char method[MAXLINE], uri[MAXLINE], version[MAXLINE];
    const char *p = buf;
    next_token(&p, method);
    next_token(&p, uri);
    next_token(&p, version);

    if (strcasecmp(method, "GET") != 0) {
        log_release();
        refuse_method(fd, method);
    } else if (!read_headers(&rio, hit, rhn, deadline)) {
        log_timed_out(hit);
        log_release();
    } else {
        // The answer may wait for the client or for a CGI program, and a
        // CGI program is forked: nothing may be held from here on.
        log_release();
        int given_up = answer(fd, uri);
        if (given_up == ETIMEDOUT)
            log_printf("第%d次应答发送超时\n\n", hit);
        else if (given_up == ETIME)
            log_printf("第%d次应答发送过慢\n\n", hit);
    }
    discard_unread_input(fd, rio.rio_buf, sizeof(rio.rio_buf));
}

void process_trans(int fd, int hit)
{
    // One deadline for the whole request, not one per read: a client that
    // sends a byte now and then cannot hold the server for longer.
    timespec deadline_at;
    const timespec *deadline = deadline_after(request_timeout_ms, &deadline_at);
    // The first read is also the test whether the request has arrived: on a
    // loaded server, and for nearly every client of an idle one, it has by
    // the time the connection is accepted, and then that one call is the
    // whole cost of the wait. A connection whose request has not arrived
    // logs its start at once and waits here, in a small frame: the
    // request's buffers and its log batch (tens of KiB, every page of them
    // touched by the stack probes as their frame is entered) are not
    // resident on an idle connection's stack. Hence the first bytes land in
    // a buffer of this frame and are copied into the reader; the reader
    // reads on when a request is longer.
    char first[FIRST_READ_SIZE];
    ssize_t n = read_arrived(fd, first, sizeof(first));
    bool started = false;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        log_printf("第%d次请求开始\n", hit);
        started = true;
        if (rio_wait_readable(fd, deadline) < 0) {
            if (errno == ETIMEDOUT)
                log_timed_out(hit);
            return;
        }
        n = read_arrived(fd, first, sizeof(first));
    }
    // An end of stream or a failure is met again by the reader's own read,
    // which reports it.
    serve_request(fd, hit, deadline, first, n, started);
}
