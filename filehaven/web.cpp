#include "common/server.h"
#include "filehaven/filehaven.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const extension_t extensions[] = {
    {"gif", "image/gif"}, {"jpg", "image/jpg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},
    {"ico", "image/ico"}, {"zip", "image/zip"},  {"gz", "image/gz"},     {"tar", "image/tar"},
    {"htm", "text/html"}, {"html", "text/html"}, {nullptr, nullptr},
};

// Unread input discarded before a socket is closed: enough for any request
// that was sent whole, small enough that a client which never stops sending
// cannot hold a worker.
static constexpr size_t DISCARD_LIMIT = size_t{256} * 1024;

static timespec monotonic_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Set once at start-up, before any job runs; read by every worker.
static long request_timeout_ms = DEFAULT_REQUEST_TIMEOUT_MS;

void web_set_request_timeout(long timeout_ms)
{
    request_timeout_ms = timeout_ms;
}

// Set once at start-up, before any job runs; read by every worker.
static send_limits_t send_limits = {DEFAULT_SEND_TIMEOUT_MS, DEFAULT_SEND_MIN_RATE};

void web_set_send_timeout(long timeout_ms)
{
    send_limits.stall_ms = timeout_ms;
}

void web_set_send_min_rate(long bytes_per_second)
{
    send_limits.min_rate = bytes_per_second;
}

// A send that failed: the send time-out and the minimum rate have lines of
// their own, any other failure the line of what was being sent.
static void report_send_failure(const char *what, int sock)
{
    if (errno == ETIMEDOUT)
        what = "Timed out sending to browser";
    else if (errno == ETIME)
        what = "Too slow sending to browser";
    logger(ERROR, what, "", sock);
}

// Waits until sock has input, it has ended or failed (the read then tells),
// or the deadline passes; false, with errno ETIMEDOUT, in the last case.
static bool wait_for_request(int sock, const timespec *deadline)
{
    if (deadline == nullptr)
        return true;
    for (;;) {
        long left = calculate_time_diff(monotonic_now(), *deadline);
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd pfd = {sock, POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(std::min(left + 1, 1000000L)));
        if (rc > 0 || (rc < 0 && errno != EINTR))
            return true;
    }
}

static void report_phase(const char *what, timespec start)
{
    logger(INFO, what, "", static_cast<int>(calculate_time_diff(start, monotonic_now())));
}

static ssize_t read_restarting(int fd, char *buf, size_t n)
{
    for (;;) {
        ssize_t got = read(fd, buf, n);
        if (got < 0 && errno == EINTR)
            continue;
        return got;
    }
}

// Closing a socket with unread input makes the kernel answer with a reset,
// which can destroy the response before the client has read it. So what has
// already arrived is read away first, without waiting for more.
static void discard_arrived(int sock, char *buf, size_t size)
{
    size_t total = 0;
    while (total < DISCARD_LIMIT) {
        ssize_t n = recv(sock, buf, size, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        total += static_cast<size_t>(n);
    }
}

static const char *filetype_of(const char *text, size_t len)
{
    for (const extension_t *e = extensions; e->ext != nullptr; e++) {
        size_t n = strlen(e->ext);
        if (n <= len && memcmp(text + len - n, e->ext, n) == 0)
            return e->filetype;
    }
    return nullptr;
}

// Sends the file after the header that fills the first hdr_len bytes of
// buffer. The first chunk shares one send with the header; no more than
// size bytes, the announced length, are ever sent. Returns false when the
// header itself could not be sent.
static bool send_file(int sock, int file_fd, off_t size, char *buffer, size_t hdr_len)
{
    off_t left = size;
    size_t pending = hdr_len;
    ssize_t got = 0;
    if (left > 0) {
        size_t room = std::min(static_cast<size_t>(REQUEST_BUFSIZE) - hdr_len, static_cast<size_t>(left));
        got = read_restarting(file_fd, buffer + hdr_len, room);
        if (got > 0) {
            pending += static_cast<size_t>(got);
            left -= got;
        }
    }
    // A small answer normally fits the socket's buffer at once: then the
    // request's held log lines need not go out before it. Anything that
    // would wait for the client is sent after they have.
    size_t sent = 0;
    if (log_held()) {
        ssize_t n = send(sock, buffer, pending, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            sent = static_cast<size_t>(n);
        if (sent < pending || left > 0)
            log_release();
    }
    // One pace for the whole answer: its minimum rate is judged over all
    // of it, not chunk by chunk.
    send_pace_t pace;
    send_pace_init(&pace, &send_limits);
    size_t more = 0;
    int rc = sent < pending ? send_whole(sock, buffer + sent, pending - sent, &more, &pace) : 0;
    sent += more;
    if (rc < 0) {
        if (sent < hdr_len) {
            report_send_failure("Failed to write HTTP header", sock);
            return false;
        }
        report_send_failure("Failed to write file content", sock);
        return true;
    }
    while (got > 0 && left > 0) {
        got =
            read_restarting(file_fd, buffer, std::min(static_cast<size_t>(REQUEST_BUFSIZE), static_cast<size_t>(left)));
        if (got <= 0)
            break;
        left -= got;
        if (send_whole(sock, buffer, static_cast<size_t>(got), nullptr, &pace) < 0) {
            report_send_failure("Failed to write file content", sock);
            break;
        }
    }
    return true;
}

// One request from reading to the end of the answer. Returns the opened
// file in *file_fd, for the caller to close, or leaves it at -1.
static void serve(int sock, int hit, char *buffer, int *file_fd)
{
    logger(INFO, "Process new web request", "", sock);

    // The request is what one read returns. When nothing has arrived yet,
    // the held line goes out before the read waits for the client, and the
    // wait lasts no longer than the time-out: a client that sends nothing
    // would otherwise hold one of the few workers for good.
    timespec start = monotonic_now();
    timespec deadline_at;
    const timespec *deadline = deadline_after(request_timeout_ms, &deadline_at);
    ssize_t ret = recv(sock, buffer, REQUEST_BUFSIZE, MSG_DONTWAIT);
    if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOTSOCK)) {
        log_release();
        if (!wait_for_request(sock, deadline)) {
            logger(ERROR, "Timed out waiting for browser request", "", sock);
            return;
        }
        ret = read_restarting(sock, buffer, REQUEST_BUFSIZE);
    }
    if (ret <= 0) {
        logger(FORBIDDEN, "Failed to read browser request", "", sock);
        return;
    }
    size_t received = static_cast<size_t>(ret);
    buffer[received] = '\0';
    report_phase("Time taken for request reading", start);

    // From here on the whole request, header lines included, is one line.
    for (size_t i = 0; i < received; i++) {
        if (buffer[i] == '\r' || buffer[i] == '\n')
            buffer[i] = '*';
    }

    start = monotonic_now();
    if (strncmp(buffer, "GET ", 4) != 0) {
        logger(FORBIDDEN, "Only simple GET operation supported", buffer, sock);
        return;
    }
    logger(INFO, "request", buffer, hit);
    const char *blank = static_cast<const char *>(memchr(buffer + 4, ' ', received - 4));
    size_t cut = blank != nullptr ? static_cast<size_t>(blank - buffer) : received;
    buffer[cut] = '\0';
    report_phase("Time taken for request parsing", start);

    // Every byte before the cut is searched, also past a stray NUL, so the
    // name that is opened below never holds "..".
    if (memmem(buffer, cut, "..", 2) != nullptr) {
        logger(FORBIDDEN, "Parent directory (..) path names not supported", buffer, sock);
        return;
    }
    if (strcmp(buffer, "GET /") == 0)
        strcpy(buffer, "GET /index.html");

    start = monotonic_now();
    size_t len = strlen(buffer);
    const char *filetype = filetype_of(buffer, len);
    report_phase("Time taken for file type detection", start);
    if (filetype == nullptr) {
        logger(FORBIDDEN, "File extension type not supported", buffer, sock);
        return;
    }

    // The character after "GET " is passed over whatever it is, and further
    // slashes too, so the name is always relative to the top directory.
    start = monotonic_now();
    char *name = buffer + std::min(len, static_cast<size_t>(5));
    while (*name == '/')
        name++;
    // Opening without blocking keeps a FIFO from holding the worker; only a
    // regular file has a size worth announcing.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        logger(NOTFOUND, "Failed to open file", name, sock);
        return;
    }
    *file_fd = fd;
    report_phase("Time taken for file opening", start);
    logger(INFO, "SEND", name, hit);

    start = monotonic_now();
    int hdr =
        snprintf(buffer, REQUEST_BUFSIZE + 1,
                 "HTTP/1.1 200 OK\nServer: plim/%d.0\nContent-Length: %ld\nConnection: close\nContent-Type: %s\n\n",
                 VERSION, static_cast<long>(st.st_size), filetype);
    logger(INFO, "Header", buffer, hit);
    // A failed header write ends the request without the transfer report;
    // a failure in the copy does not.
    if (!send_file(sock, fd, st.st_size, buffer, static_cast<size_t>(hdr)))
        return;
    report_phase("Time taken for file transfer", start);
}

void web(void *arg)
{
    param *p = static_cast<param *>(arg);
    int sock = p->socketfd;
    int file_fd = -1;
    char buffer[REQUEST_BUFSIZE + 1];

    // The request's log lines go out together, before the connection is
    // closed (serve releases them earlier whenever it has to wait).
    log_batch batch;
    log_hold(&batch);
    serve(sock, p->hit, buffer, &file_fd);
    log_release();

    free(p);
    if (file_fd >= 0)
        close(file_fd);
    discard_arrived(sock, buffer, sizeof(buffer));
    close(sock);
}
