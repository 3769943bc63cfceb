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

static bool passed(const timespec *t)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > t->tv_sec || (now.tv_sec == t->tv_sec && now.tv_nsec >= t->tv_nsec);
}

// Waits for room in the send buffer of fd until *deadline, which moves on
// by stall_ms whenever the peer is seen taking bytes. A writer is woken
// only once a third of the buffer is free again, which a slow reader takes
// long to make, so the wait stops every quarter of stall_ms to see whether
// the bytes the peer has not yet acknowledged (SIOCOUTQ) became fewer;
// *unacked keeps that count between the looks, -1 before the first.
// 0 when there is room, -1 with ETIMEDOUT or poll's errno.
static int wait_for_room(int fd, long stall_ms, timespec *deadline, int *unacked)
{
    long look_ms = stall_ms / 4 > 0 ? stall_ms / 4 : 1;
    if (*unacked < 0 && ioctl(fd, SIOCOUTQ, unacked) < 0)
        *unacked = -1;
    for (;;) {
        timespec look_at;
        deadline_after(look_ms, &look_at);
        bool look_first = look_at.tv_sec < deadline->tv_sec ||
                          (look_at.tv_sec == deadline->tv_sec && look_at.tv_nsec < deadline->tv_nsec);
        if (wait_for(fd, POLLOUT, look_first ? &look_at : deadline) == 0)
            return 0;
        if (errno != ETIMEDOUT)
            return -1;
        int now_unacked;
        if (ioctl(fd, SIOCOUTQ, &now_unacked) == 0) {
            if (*unacked >= 0 && now_unacked < *unacked)
                deadline_after(stall_ms, deadline);
            *unacked = now_unacked;
        }
        if (passed(deadline)) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

ssize_t rio_sendvn(int fd, struct iovec *iov, int iovcnt, long stall_ms)
{
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++)
        total += iov[i].iov_len;
    iovcnt = iov_advance(&iov, iovcnt, 0);
    int flags = MSG_NOSIGNAL | (stall_ms > 0 ? MSG_DONTWAIT : 0);
    // The time without progress counts from the last bytes the socket or
    // the peer took, not from the call's start: a long answer to a slow
    // reader takes as long as it takes.
    timespec deadline = {};
    deadline_after(stall_ms, &deadline);
    int unacked = -1;
    while (iovcnt > 0) {
        msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(iovcnt);
        ssize_t nwritten = sendmsg(fd, &msg, flags);
        if (nwritten > 0) {
            iovcnt = iov_advance(&iov, iovcnt, static_cast<size_t>(nwritten));
            deadline_after(stall_ms, &deadline);
            unacked = -1;
            continue;
        }
        if (nwritten < 0 && errno == EINTR)
            continue;
        if (nwritten < 0 && errno == ENOTSOCK)
            return rio_writevn(fd, iov, iovcnt) < 0 ? -1 : static_cast<ssize_t>(total);
        if (nwritten < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stall_ms > 0) {
            if (wait_for_room(fd, stall_ms, &deadline, &unacked) < 0)
                return -1;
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
// while fd has no room. *sent counts what fd has taken. 0, or -1 with errno.
static int splice_answer(int fd, const int p[2], const char *head, size_t head_len, const char *body, size_t body_len,
                         long stall_ms, size_t *sent)
{
    size_t head_off = 0, body_off = 0, in_pipe = 0;
    timespec deadline = {};
    deadline_after(stall_ms, &deadline);
    int unacked = -1;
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
            deadline_after(stall_ms, &deadline);
            unacked = -1;
            continue;
        }
        if (m < 0 && errno == EINTR)
            continue;
        if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stall_ms > 0) {
            if (wait_for_room(fd, stall_ms, &deadline, &unacked) < 0)
                return -1;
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

ssize_t rio_send_mapped(int fd, const void *head, size_t head_len, const void *body, size_t body_len, long stall_ms)
{
    iovec iov[2] = {{const_cast<void *>(head), head_len}, {const_cast<void *>(body), body_len}};
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    int p[2];
    if (flags < 0 || fstat(fd, &st) < 0 || !S_ISSOCK(st.st_mode) || take_pipe(p) < 0)
        return rio_sendvn(fd, iov, 2, stall_ms);
    bool switched = stall_ms > 0 && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    size_t sent = 0;
    int rc = splice_answer(fd, p, static_cast<const char *>(head), head_len, static_cast<const char *>(body), body_len,
                           stall_ms, &sent);
    int saved = errno;
    if (switched)
        fcntl(fd, F_SETFL, flags);
    give_back_pipe(p, rc == 0);
    errno = saved;
    // A socket that takes no splice has been sent nothing: the same answer
    // goes out by copying.
    if (rc < 0 && sent == 0 && errno == EINVAL)
        return rio_sendvn(fd, iov, 2, stall_ms);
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
