#include "common/common.h"
#include "common/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

ssize_t rio_readn(int fd, void *usrbuf, size_t n)
{
    size_t nleft = n;
    char *bufp = static_cast<char *>(usrbuf);

    while (nleft > 0) {
        ssize_t nread = read(fd, bufp, nleft);
        if (nread < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (nread == 0)
            break;
        nleft -= static_cast<size_t>(nread);
        bufp += nread;
    }
    return static_cast<ssize_t>(n - nleft);
}

ssize_t rio_writen(int fd, const void *usrbuf, size_t n)
{
    size_t nleft = n;
    const char *bufp = static_cast<const char *>(usrbuf);

    while (nleft > 0) {
        ssize_t nwritten = write(fd, bufp, nleft);
        if (nwritten <= 0) {
            if (nwritten < 0 && errno == EINTR)
                continue;
            if (nwritten == 0)
                errno = EIO;
            return -1;
        }
        nleft -= static_cast<size_t>(nwritten);
        bufp += nwritten;
    }
    return static_cast<ssize_t>(n);
}

// Moves iov past n written bytes, each entry's length left at what is still
// to be written of it; returns the entries still to be written.
static int iov_advance(struct iovec **iov, int iovcnt, size_t n)
{
    while (iovcnt > 0 && n >= (*iov)->iov_len) {
        n -= (*iov)->iov_len;
        (*iov)->iov_base = static_cast<char *>((*iov)->iov_base) + (*iov)->iov_len;
        (*iov)->iov_len = 0;
        (*iov)++;
        iovcnt--;
    }
    if (iovcnt > 0) {
        (*iov)->iov_base = static_cast<char *>((*iov)->iov_base) + n;
        (*iov)->iov_len -= n;
    }
    return iovcnt;
}

ssize_t rio_writevn(int fd, struct iovec *iov, int iovcnt)
{
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++)
        total += iov[i].iov_len;
    // Empty entries are skipped first, so nothing left means no call.
    iovcnt = iov_advance(&iov, iovcnt, 0);
    while (iovcnt > 0) {
        ssize_t nwritten = writev(fd, iov, iovcnt);
        if (nwritten <= 0) {
            if (nwritten < 0 && errno == EINTR)
                continue;
            if (nwritten == 0)
                errno = EIO;
            return -1;
        }
        iovcnt = iov_advance(&iov, iovcnt, static_cast<size_t>(nwritten));
    }
    return static_cast<ssize_t>(total);
}

void rio_readinitb(rio_t *rp, int fd)
{
    rp->rio_fd = fd;
    rp->rio_cnt = 0;
    rp->rio_bufptr = rp->rio_buf;
}

// Waits until fd reports one of events (or an error or hang-up, which the
// next read or write then returns) or deadline passes: 0, -1 with ETIMEDOUT
// when the deadline has passed first, -1 with poll's errno on failure.
static int wait_for(int fd, short events, const timespec *deadline)
{
    for (;;) {
        if (deadline == nullptr) {
            pollfd pfd = {fd, events, 0};
            int rc = poll(&pfd, 1, -1);
            if (rc > 0)
                return 0;
            if (rc < 0 && errno != EINTR)
                return -1;
            continue;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left_ns = (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
        if (left_ns <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        // Rounded up, so that the wait never ends just before the deadline.
        long long left_ms = (left_ns + 999999) / 1000000;
        pollfd pfd = {fd, events, 0};
        int rc = poll(&pfd, 1, left_ms > 1000000 ? 1000000 : static_cast<int>(left_ms));
        if (rc > 0)
            return 0;
        if (rc < 0 && errno != EINTR)
            return -1;
    }
}

int rio_wait_readable(int fd, const timespec *deadline)
{
    return wait_for(fd, POLLIN, deadline);
}

int rio_wait_writable(int fd, const timespec *deadline)
{
    return wait_for(fd, POLLOUT, deadline);
}

long send_rate_window_ms(const send_limits_t *limits)
{
    long stall_ms = limits->stall_ms > 0 ? limits->stall_ms : DEFAULT_SEND_TIMEOUT_MS;
    return SEND_RATE_WINDOW_STALLS * stall_ms;
}

void send_pace_init(send_pace_t *pace, const send_limits_t *limits)
{
    pace->limits = *limits;
    pace->written = 0;
    pace->started = false;
    pace->wrote = false;
    pace->taken = 0;
    pace->last_taken_us = 0;
    pace->samples = 0;
    pace->head = 0;
}

static bool pace_limited(const send_pace_t *pace)
{
    return pace != nullptr && (pace->limits.stall_ms > 0 || pace->limits.min_rate > 0);
}

static long long monotonic_us()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Bytes of the answer the peer has acknowledged: what was handed to the
// kernel less what it still holds unacknowledged (SIOCOUTQ). Bytes queued
// before the pace's first write count against it, the same at every look,
// so differences between looks are exact. False when the count cannot be
// had.
static bool peer_taken(int fd, const send_pace_t *pace, long long *taken)
{
    int unacked;
    if (ioctl(fd, SIOCOUTQ, &unacked) < 0)
        return false;
    *taken = static_cast<long long>(pace->written) - unacked;
    return true;
}

// Keeps (now_us, taken) as the newest rate sample when the newest is at
// least a sixteenth of the window old, so that the samples span a window
// and a sixteenth with room to spare.
static void pace_sample(send_pace_t *pace, long long now_us, long long taken, long window_ms)
{
    if (pace->samples > 0 && now_us - pace->sample[pace->head].us < window_ms * 1000LL / 16)
        return;
    pace->head = (pace->head + 1) % SEND_PACE_SAMPLES;
    pace->sample[pace->head] = {now_us, taken};
    if (pace->samples < SEND_PACE_SAMPLES)
        pace->samples++;
}

// True when, over the span from the newest sample at least a window old to
// now, the peer took fewer bytes than the minimum rate asks for that span.
// An answer younger than a window is not judged.
static bool below_min_rate(const send_pace_t *pace, long long now_us, long long taken, long window_ms)
{
    for (int i = 0; i < pace->samples; i++) {
        const auto &s = pace->sample[(pace->head - i + SEND_PACE_SAMPLES) % SEND_PACE_SAMPLES];
        long long span_us = now_us - s.us;
        if (span_us >= window_ms * 1000LL)
            return static_cast<double>(taken - s.taken) * 1e6 <
                   static_cast<double>(pace->limits.min_rate) * static_cast<double>(span_us);
    }
    return false;
}

// Takes the peer's progress at now_us into pace: the stall limit counts
// from the last look that saw it take bytes, the rate samples are kept. -1
// with ETIMEDOUT or ETIME when a limit is passed, else 0.
static int pace_look(int fd, send_pace_t *pace, long long now_us, long window_ms)
{
    const send_limits_t &lim = pace->limits;
    long long taken;
    if (peer_taken(fd, pace, &taken)) {
        if (taken > pace->taken)
            pace->last_taken_us = now_us;
        pace->taken = taken;
    }
    if (lim.stall_ms > 0 && now_us - pace->last_taken_us >= lim.stall_ms * 1000LL) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (lim.min_rate > 0) {
        if (below_min_rate(pace, now_us, pace->taken, window_ms)) {
            errno = ETIME;
            return -1;
        }
        pace_sample(pace, now_us, pace->taken, window_ms);
    }
    return 0;
}

// Waits for room in the send buffer of fd, looking at the peer's progress
// at least every look interval and when the stall limit would pass: a peer
// is cut at most one look interval after the limit since its last bytes.
// 0 when there is room, -1 with ETIMEDOUT or ETIME when a limit is passed,
// or with poll's errno.
static int wait_for_room(int fd, send_pace_t *pace)
{
    const send_limits_t &lim = pace->limits;
    long look_ms = SEND_LOOK_MAX_MS;
    if (lim.stall_ms > 0 && lim.stall_ms / 8 < look_ms)
        look_ms = lim.stall_ms / 8 > 0 ? lim.stall_ms / 8 : 1;
    long window_ms = send_rate_window_ms(&lim);
    long long now_us = monotonic_us();
    if (!pace->started) {
        // The answer's clock starts at its first wait: until then every
        // write went through at once.
        pace->started = true;
        pace->last_taken_us = now_us;
        if (!peer_taken(fd, pace, &pace->taken))
            pace->taken = 0;
        pace_sample(pace, now_us, pace->taken, window_ms);
    } else {
        // Room for a write is room the peer's acknowledgements made.
        if (pace->wrote)
            pace->last_taken_us = now_us;
        // A peer that keeps the writer busy is judged too, at most at
        // every rate sample, so that writes cost no look of their own.
        if (lim.min_rate > 0 && now_us - pace->sample[pace->head].us >= window_ms * 1000LL / 16 &&
            pace_look(fd, pace, now_us, window_ms) < 0)
            return -1;
    }
    pace->wrote = false;
    for (;;) {
        long wait_ms = look_ms;
        if (lim.stall_ms > 0) {
            // Rounded up, so that the look is not made just before the limit.
            long long left_ms = (pace->last_taken_us + lim.stall_ms * 1000LL - now_us + 999) / 1000;
            if (left_ms < wait_ms)
                wait_ms = left_ms > 1 ? static_cast<long>(left_ms) : 1;
        }
        timespec look_at;
        deadline_after(wait_ms, &look_at);
        if (wait_for(fd, POLLOUT, &look_at) == 0)
            return 0;
        if (errno != ETIMEDOUT)
            return -1;
        now_us = monotonic_us();
        if (pace_look(fd, pace, now_us, window_ms) < 0)
            return -1;
    }
}

// Makes the coming close of fd reset the connection, dropping whatever it
// still holds unsent; keeps errno.
static void reset_at_close(int fd)
{
    int saved = errno;
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    errno = saved;
}

ssize_t rio_sendvn(int fd, struct iovec *iov, int iovcnt, send_pace_t *pace)
{
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++)
        total += iov[i].iov_len;
    iovcnt = iov_advance(&iov, iovcnt, 0);
    bool limited = pace_limited(pace);
    int flags = MSG_NOSIGNAL | (limited ? MSG_DONTWAIT : 0);
    while (iovcnt > 0) {
        msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(iovcnt);
        ssize_t nwritten = sendmsg(fd, &msg, flags);
        if (nwritten > 0) {
            iovcnt = iov_advance(&iov, iovcnt, static_cast<size_t>(nwritten));
            if (pace != nullptr) {
                pace->written += static_cast<unsigned long long>(nwritten);
                pace->wrote = true;
            }
            continue;
        }
        if (nwritten < 0 && errno == EINTR)
            continue;
        if (nwritten < 0 && errno == ENOTSOCK)
            return rio_writevn(fd, iov, iovcnt) < 0 ? -1 : static_cast<ssize_t>(total);
        if (nwritten < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && limited) {
            if (wait_for_room(fd, pace) < 0) {
                if (errno == ETIMEDOUT || errno == ETIME)
                    reset_at_close(fd);
                return -1;
            }
            continue;
        }
        if (nwritten == 0)
            errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(total);
}

// Size asked for the pipe of rio_send_mapped: a 1 MiB body in one round of
// vmsplice and splice. The system's limit on a pipe's size, or the user's
// on all of them, may give less, which only makes more rounds.
static constexpr int SPLICE_PIPE_SIZE = 1 << 20;

// The loop of rio_send_mapped on the pipe p, fd already set to how it must
// block: fills the pipe with what is left of the head (copied) and then of
// the body (its pages), hands the pipe to fd, and waits as rio_sendvn does
// while fd has no room, under the limits of pace when limited. *sent counts
// what fd has taken. 0, or -1 with errno.
static int splice_answer(int fd, const int p[2], const char *head, size_t head_len, const char *body, size_t body_len,
                         send_pace_t *pace, bool limited, size_t *sent)
{
    size_t head_off = 0, body_off = 0, in_pipe = 0;
    while (head_off < head_len || body_off < body_len || in_pipe > 0) {
        ssize_t n = 0;
        if (head_off < head_len)
            n = write(p[1], head + head_off, head_len - head_off);
        else if (body_off < body_len) {
            iovec rest = {const_cast<char *>(body + body_off), body_len - body_off};
            n = vmsplice(p[1], &rest, 1, SPLICE_F_NONBLOCK);
        }
        if (n > 0) {
            (head_off < head_len ? head_off : body_off) += static_cast<size_t>(n);
            in_pipe += static_cast<size_t>(n);
            // The body's pages follow the head into the pipe before it is
            // handed on, so that small heads do not leave in a packet alone.
            if (head_off == head_len && body_off == 0 && body_len > 0)
                continue;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return -1;
        }
        if (in_pipe == 0) {
            // An empty pipe has room: only an interrupted fill tries again.
            if (n < 0 && errno == EINTR)
                continue;
            errno = EIO;
            return -1;
        }
        bool more = head_off < head_len || body_off < body_len;
        ssize_t m = splice(p[0], nullptr, fd, nullptr, in_pipe, SPLICE_F_MOVE | (more ? SPLICE_F_MORE : 0));
        if (m > 0) {
            in_pipe -= static_cast<size_t>(m);
            *sent += static_cast<size_t>(m);
            if (pace != nullptr) {
                pace->written += static_cast<unsigned long long>(m);
                pace->wrote = true;
            }
            continue;
        }
        if (m < 0 && errno == EINTR)
            continue;
        if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && limited) {
            if (wait_for_room(fd, pace) < 0) {
                if (errno == ETIMEDOUT || errno == ETIME)
                    reset_at_close(fd);
                return -1;
            }
            continue;
        }
        if (m == 0)
            errno = EIO;
        return -1;
    }
    return 0;
}

// Empty pipes of earlier calls, for the next ones: making a pipe and
// sizing it costs as many calls as the rest of the answer. Guarded by
// pipes_lock; a pipe is either here or in one call's hands.
static constexpr int SPLICE_PIPES_KEPT = 32;
static pthread_mutex_t pipes_lock = PTHREAD_MUTEX_INITIALIZER;
static int kept_pipes[SPLICE_PIPES_KEPT][2];
static int kept_pipe_count;

// A kept pipe or a new one (close-on-exec, non-blocking). -1 when none can
// be made.
static int take_pipe(int p[2])
{
    pthread_mutex_lock(&pipes_lock);
    bool kept = kept_pipe_count > 0;
    if (kept) {
        kept_pipe_count--;
        p[0] = kept_pipes[kept_pipe_count][0];
        p[1] = kept_pipes[kept_pipe_count][1];
    }
    pthread_mutex_unlock(&pipes_lock);
    if (kept)
        return 0;
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
        return -1;
    fcntl(p[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
    return 0;
}

// Keeps the pipe p when it is empty (its answer went out whole) and there
// is room, and closes it otherwise: a pipe left holding pages would send
// them with the next answer. errno is kept.
static void give_back_pipe(const int p[2], bool empty)
{
    pthread_mutex_lock(&pipes_lock);
    bool kept = empty && kept_pipe_count < SPLICE_PIPES_KEPT;
    if (kept) {
        kept_pipes[kept_pipe_count][0] = p[0];
        kept_pipes[kept_pipe_count][1] = p[1];
        kept_pipe_count++;
    }
    pthread_mutex_unlock(&pipes_lock);
    if (!kept) {
        int saved = errno;
        close(p[0]);
        close(p[1]);
        errno = saved;
    }
}

ssize_t rio_send_mapped(int fd, const void *head, size_t head_len, const void *body, size_t body_len, send_pace_t *pace)
{
    iovec iov[2] = {{const_cast<void *>(head), head_len}, {const_cast<void *>(body), body_len}};
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    int p[2];
    if (flags < 0 || fstat(fd, &st) < 0 || !S_ISSOCK(st.st_mode) || take_pipe(p) < 0)
        return rio_sendvn(fd, iov, 2, pace);
    bool limited = pace_limited(pace);
    bool switched = limited && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    size_t sent = 0;
    int rc = splice_answer(fd, p, static_cast<const char *>(head), head_len, static_cast<const char *>(body), body_len,
                           pace, limited, &sent);
    int saved = errno;
    if (switched)
        fcntl(fd, F_SETFL, flags);
    give_back_pipe(p, rc == 0);
    errno = saved;
    // A socket that takes no splice has been sent nothing: the same answer
    // goes out by copying.
    if (rc < 0 && sent == 0 && errno == EINVAL)
        return rio_sendvn(fd, iov, 2, pace);
    return rc < 0 ? -1 : static_cast<ssize_t>(head_len + body_len);
}

// The only place a reader touches its descriptor: refills the buffer when it
// is empty, then hands out up to n buffered bytes. With a deadline, no read
// waits past it.
static ssize_t rio_read(rio_t *rp, char *usrbuf, size_t n, const timespec *deadline = nullptr)
{
    while (rp->rio_cnt <= 0) {
        if (deadline != nullptr && rio_wait_readable(rp->rio_fd, deadline) < 0)
            return -1;
        ssize_t nread = read(rp->rio_fd, rp->rio_buf, sizeof(rp->rio_buf));
        if (nread < 0) {
            rp->rio_cnt = 0;
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (nread == 0) {
            rp->rio_cnt = 0;
            return 0;
        }
        rp->rio_cnt = static_cast<int>(nread);
        rp->rio_bufptr = rp->rio_buf;
    }

    size_t cnt = n < static_cast<size_t>(rp->rio_cnt) ? n : static_cast<size_t>(rp->rio_cnt);
    memcpy(usrbuf, rp->rio_bufptr, cnt);
    rp->rio_bufptr += cnt;
    rp->rio_cnt -= static_cast<int>(cnt);
    return static_cast<ssize_t>(cnt);
}

ssize_t rio_readnb(rio_t *rp, void *usrbuf, size_t n)
{
    size_t nleft = n;
    char *bufp = static_cast<char *>(usrbuf);

    while (nleft > 0) {
        ssize_t nread = rio_read(rp, bufp, nleft);
        if (nread < 0)
            return -1;
        if (nread == 0)
            break;
        nleft -= static_cast<size_t>(nread);
        bufp += nread;
    }
    return static_cast<ssize_t>(n - nleft);
}

ssize_t rio_readlineb(rio_t *rp, void *usrbuf, size_t maxlen)
{
    return rio_readlineb_until(rp, usrbuf, maxlen, nullptr);
}

ssize_t rio_readlineb_until(rio_t *rp, void *usrbuf, size_t maxlen, const timespec *deadline)
{
    if (maxlen == 0) {
        errno = EINVAL;
        return -1;
    }

    char *bufp = static_cast<char *>(usrbuf);
    size_t stored = 0;
    while (stored < maxlen - 1) {
        char c;
        ssize_t rc = rio_read(rp, &c, 1, deadline);
        if (rc < 0)
            return -1;
        if (rc == 0) {
            if (stored == 0)
                return 0;
            break;
        }
        bufp[stored++] = c;
        if (c == '\n')
            break;
    }
    bufp[stored] = '\0';
    return static_cast<ssize_t>(stored);
}

// Closes fd for a failed set-up step without clobbering the errno being
// reported.
static int close_keep_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

int open_listen_sock(int port)
{
    int listen_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_sock < 0)
        return -1;

    int optval = 1;
    if (setsockopt(listen_sock, SOL_SOCKET, SO_REUSEADDR, &optval, sizeof(optval)) < 0)
        return close_keep_errno(listen_sock);

    sockaddr_in serveraddr;
    memset(&serveraddr, 0, sizeof(serveraddr));
    serveraddr.sin_family = AF_INET;
    serveraddr.sin_addr.s_addr = htonl(INADDR_ANY);
    serveraddr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listen_sock, reinterpret_cast<SA *>(&serveraddr), sizeof(serveraddr)) < 0)
        return close_keep_errno(listen_sock);

    if (listen(listen_sock, LISTENQ) < 0)
        return close_keep_errno(listen_sock);
    return listen_sock;
}
