#include "common/common.h"
#include "common/server.h"
#include "filehaven/filehaven.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

static constexpr char RESPONSE_403[] =
    "HTTP/1.1 403 Forbidden\n"
    "Content-Length: 185\n"
    "Connection: close\n"
    "Content-Type: text/html\n"
    "\n"
    "<html><head>\n"
    "<title>403 Forbidden</title>\n"
    "</head><body>\n"
    "<h1>Forbidden</h1>\n"
    "The requested URL, file type or operation is not allowed on this simple static file filehaven.\n"
    "</body></html>\n";

static constexpr char RESPONSE_404[] = "HTTP/1.1 404 Not Found\n"
                                       "Content-Length: 138\n"
                                       "Connection: close\n"
                                       "Content-Type: text/html\n"
                                       "\n"
                                       "<html><head>\n"
                                       "<title>404 Not Found</title>\n"
                                       "</head><body>\n"
                                       "<h1>Not Found</h1>\n"
                                       "The requested URL was not found on this server.\n"
                                       "</body></html>\n";

// Bytes after the empty line that ends the header.
static constexpr size_t body_size(const char *response, size_t size)
{
    for (size_t i = 0; i + 1 < size; i++) {
        if (response[i] == '\n' && response[i + 1] == '\n')
            return size - 1 - (i + 2);
    }
    return 0;
}

static_assert(sizeof(RESPONSE_403) - 1 == 271 && body_size(RESPONSE_403, sizeof(RESPONSE_403)) == 185);
static_assert(sizeof(RESPONSE_404) - 1 == 224 && body_size(RESPONSE_404, sizeof(RESPONSE_404)) == 138);

int send_whole(int fd, const char *buf, size_t len, size_t *sent_out, send_pace_t *pace)
{
    iovec iov = {const_cast<char *>(buf), len};
    int rc = rio_sendvn(fd, &iov, 1, pace) < 0 ? -1 : 0;
    if (sent_out != nullptr)
        *sent_out = len - iov.iov_len;
    return rc;
}

void logger_stamp(char *buf, size_t size, const timeval *now)
{
    // The date and time change once a second while every request logs
    // several lines: each worker keeps the last second it converted. The
    // conversion also takes the C library's time-zone lock, which the
    // workers would otherwise queue on.
    static thread_local time_t cached_secs = -1;
    static thread_local char cached[64];
    time_t secs = now->tv_sec;
    if (secs != cached_secs || secs == -1) {
        tm tm_info;
        if (localtime_r(&secs, &tm_info) == nullptr ||
            strftime(cached, sizeof(cached), "%Y-%m-%d %H:%M:%S", &tm_info) == 0)
            cached[0] = '\0';
        cached_secs = secs;
    }
    snprintf(buf, size, "[%s.%03ld]", cached, static_cast<long>(now->tv_usec) / 1000);
}

size_t logger_compose(char *buf, size_t size, int type, const char *s1, const char *s2, int num, int err,
                      const timeval *now)
{
    char stamp[STAMP_BUFSIZE];
    int len;
    switch (type) {
    case ERROR:
        logger_stamp(stamp, sizeof(stamp), now);
        len = snprintf(buf, size, "%s [ERROR] %s:%s Errno=%d exiting pid=%d", stamp, s1, s2, err,
                       static_cast<int>(getpid()));
        break;
    case FORBIDDEN:
        logger_stamp(stamp, sizeof(stamp), now);
        len = snprintf(buf, size, "%s [FORBIDDEN] %s:%s", stamp, s1, s2);
        break;
    case NOTFOUND:
        logger_stamp(stamp, sizeof(stamp), now);
        len = snprintf(buf, size, "%s [NOT FOUND] %s:%s", stamp, s1, s2);
        break;
    case INFO:
        logger_stamp(stamp, sizeof(stamp), now);
        len = snprintf(buf, size, "%s [INFO] %s:%s:%d", stamp, s1, s2, num);
        break;
    default:
        len = 0;
        if (size > 0)
            buf[0] = '\0';
        break;
    }
    if (len < 0)
        len = 0;
    if (size > 0 && static_cast<size_t>(len) >= size)
        len = static_cast<int>(size - 1);
    return static_cast<size_t>(len);
}

void logger(int type, const char *s1, const char *s2, int socket_fd)
{
    int saved = errno;
    timeval tv;
    gettimeofday(&tv, nullptr);

    // The refusal reaches the client before its line is composed. Sending
    // may wait for the client, so held lines go out first.
    if (type == FORBIDDEN || type == NOTFOUND)
        log_release();
    // A refusal is all that is ever sent on its connection, and a few hundred
    // bytes fit any socket's empty send buffer: it never waits for the
    // client, so it needs no send time-out.
    if (type == FORBIDDEN) {
        if (send_whole(socket_fd, RESPONSE_403, sizeof(RESPONSE_403) - 1, nullptr, nullptr) < 0)
            perror("Failed to send 403 Forbidden response");
    } else if (type == NOTFOUND) {
        if (send_whole(socket_fd, RESPONSE_404, sizeof(RESPONSE_404) - 1, nullptr, nullptr) < 0)
            perror("Failed to send 404 Not Found response");
    }

    char logbuffer[LOG_BUFSIZE];
    size_t len = logger_compose(logbuffer, sizeof(logbuffer), type, s1, s2, socket_fd, saved, &tv);
    if (len > 0) {
        // The line end takes the terminator's place, so a cut line keeps it.
        logbuffer[len] = '\n';
        // A request's lines are held back by its worker and written
        // together; any other line goes out at once. All of them are
        // written under one lock, so that a line longer than a pipe's
        // atomic size, or one whose write comes back short, still reaches
        // standard output whole.
        if (!log_append_held(logbuffer, len + 1))
            log_write_locked(logbuffer, len + 1);
    }
    errno = saved;
}

long calculate_time_diff(struct timespec start, struct timespec end)
{
    int64_t diff_sec = static_cast<int64_t>(end.tv_sec) - static_cast<int64_t>(start.tv_sec);
    int64_t diff_nsec = static_cast<int64_t>(end.tv_nsec) - static_cast<int64_t>(start.tv_nsec);
    return static_cast<long>(
        static_cast<int64_t>(static_cast<double>(diff_sec * 1000) + static_cast<double>(diff_nsec) / 1000000.0));
}
