#include "common/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int write_whole(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Most lines fit the stack buffer; a longer one (a request line of up to 8191
// bytes) is formatted once more into a heap buffer of the exact size.
__attribute__((format(printf, 2, 0))) static void vwrite_line(int fd, const char *fmt, va_list ap)
{
    char small[1024];
    va_list again;
    va_copy(again, ap);
    int len = vsnprintf(small, sizeof(small), fmt, ap);
    if (len < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(len) < sizeof(small)) {
        va_end(again);
        write_whole(fd, small, static_cast<size_t>(len));
        return;
    }
    char *big = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (big == nullptr) {
        va_end(again);
        write_whole(fd, small, sizeof(small) - 1);
        return;
    }
    vsnprintf(big, static_cast<size_t>(len) + 1, fmt, again);
    va_end(again);
    write_whole(fd, big, static_cast<size_t>(len));
    free(big);
}

void log_vprintf(const char *fmt, va_list ap)
{
    int saved = errno;
    vwrite_line(STDOUT_FILENO, fmt, ap);
    errno = saved;
}

void log_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_vprintf(fmt, ap);
    va_end(ap);
}

void err_printf(const char *fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vwrite_line(STDERR_FILENO, fmt, ap);
    va_end(ap);
    errno = saved;
}

int accept_client(int listen_sock, sockaddr_in *clientaddr)
{
    for (;;) {
        sockaddr_in addr;
        socklen_t addrlen = sizeof(addr);
        int conn = accept4(listen_sock, reinterpret_cast<sockaddr *>(&addr), &addrlen, SOCK_CLOEXEC);
        if (conn >= 0) {
            if (clientaddr != nullptr)
                *clientaddr = addr;
            return conn;
        }
        int err = errno;
        if (err == EINTR || err == ECONNABORTED)
            continue;
        err_printf("accept: %s\n", strerror(err));
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        } else if (err == EBADF || err == EINVAL || err == ENOTSOCK) {
            // The listening socket itself is unusable; retrying at full speed
            // would only flood standard error.
            sleep(1);
        }
    }
}

const char *client_host_name(const sockaddr_in *clientaddr, const char **dotted)
{
    hostent *hp = gethostbyaddr(&clientaddr->sin_addr, sizeof(clientaddr->sin_addr), AF_INET);
    *dotted = inet_ntoa(clientaddr->sin_addr);
    if (hp == nullptr || hp->h_name == nullptr)
        return *dotted;
    return hp->h_name;
}
