// echofloor: the bare round-trip floor for the toggle comparison. It answers
// exactly as the toggle servers do (each receive of up to 8192 bytes comes
// back case-inverted with one send) but logs nothing and makes nothing per
// connection, so what it reaches is the cost of the round trip itself.
//
// Usage: echofloor <port> [threads] [blocking|epoll]
//   blocking (the default): a pool of threads made at start, each accepting
//     and serving one client at a time on blocking calls, the fewest system
//     calls per message; as many threads as clients serves them all at once.
//   epoll: every thread has a listening socket of its own on the port
//     (SO_REUSEPORT) and serves the connections it accepted on its own epoll
//     set, no connection handed from one thread to another.
// Ctrl+C ends it (default action).
#include "bench/loadgen/check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t ECHO_BUF = 8192;  // one receive, as the toggle servers do
constexpr int MAX_WORKERS = 4096;

// Sends all n bytes; a nonblocking socket that is full waits until it drains.
bool send_whole(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k > 0) {
            p += k;
            n -= static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            if (poll(&pfd, 1, 10000) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) < 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || listen(fd, 4096) < 0) {
        perror("echofloor: listen");
        exit(1);
    }
    return fd;
}

void accept_all(int ep, int lfd)
{
    int one = 1;
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // out of descriptors: do not spin
            return;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) < 0)
            close(fd);
    }
}

void serve(int lfd)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event le{};
    le.events = EPOLLIN;
    le.data.fd = lfd;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &le) < 0) {
        perror("echofloor: epoll");
        exit(1);
    }
    std::vector<epoll_event> events(256);
    char buf[ECHO_BUF];
    for (;;) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        if (n < 0 && errno != EINTR) {
            perror("echofloor: epoll_wait");
            exit(1);
        }
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                accept_all(ep, lfd);
                continue;
            }
            ssize_t k = recv(fd, buf, sizeof(buf), 0);
            if (k < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (k <= 0) {
                close(fd);  // also leaves the epoll set
                continue;
            }
            for (ssize_t j = 0; j < k; j++)
                buf[j] = toggle_byte(buf[j]);
            if (!send_whole(fd, buf, static_cast<size_t>(k)))
                close(fd);
        }
    }
}

}  // namespace

// One client at a time on blocking calls: accept, then receive and answer
// until the client closes.
void serve_blocking(int lfd)
{
    char buf[ECHO_BUF];
    int one = 1;
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        for (;;) {
            ssize_t k = recv(fd, buf, sizeof(buf), 0);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                break;
            for (ssize_t j = 0; j < k; j++)
                buf[j] = toggle_byte(buf[j]);
            if (!send_whole(fd, buf, static_cast<size_t>(k)))
                break;
        }
        close(fd);
    }
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: %s <port> [threads] [epoll|blocking]\n", argv[0]);
        return 1;
    }
    int port = atoi(argv[1]);
    int nworkers = argc >= 3 ? atoi(argv[2]) : 1;
    if (port <= 0 || port > 65535 || nworkers < 1 || nworkers > MAX_WORKERS) {
        fprintf(stderr, "%s: port 1-65535 and 1-%d threads\n", argv[0], MAX_WORKERS);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc == 4 ? argv[3] : "blocking";
    if (mode != "blocking" && mode != "epoll") {
        fprintf(stderr, "%s: the mode is blocking or epoll, not %s\n", argv[0], mode.c_str());
        return 1;
    }
    if (mode == "blocking") {
        int lfd = listen_on(port);
        int flags = fcntl(lfd, F_GETFL);
        fcntl(lfd, F_SETFL, flags & ~O_NONBLOCK);
        for (int i = 1; i < nworkers; i++)
            std::thread(serve_blocking, lfd).detach();
        serve_blocking(lfd);
    }

    // All sockets exist before any thread serves, so a client that comes
    // as soon as the port is open finds every one of them.
    std::vector<int> listeners;
    listeners.reserve(static_cast<size_t>(nworkers));
    for (int i = 0; i < nworkers; i++)
        listeners.push_back(listen_on(port));
    for (int i = 1; i < nworkers; i++)
        std::thread(serve, listeners[static_cast<size_t>(i)]).detach();
    serve(listeners[0]);
}
