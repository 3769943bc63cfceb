// The helpers that look names up: connecting to a server named by host and
// naming a connected client. They live apart from the rest of the common
// code so that a program linked statically that uses neither carries no
// resolver, which would need the shared name-service libraries at run time.
#include "common/common.h"
#include "common/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// A connect interrupted by a signal goes on in the kernel; calling connect
// again would fail with EALREADY, so wait for the socket to become writable
// and read the outcome instead.
static int finish_interrupted_connect(int sock)
{
    pollfd pfd = {sock, POLLOUT, 0};
    int rc;
    while ((rc = poll(&pfd, 1, -1)) < 0 && errno == EINTR) {
    }
    if (rc < 0)
        return -1;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

int open_client_sock(const char *hostname, int port)
{
    int client_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client_sock < 0)
        return -1;

    hostent *hp = gethostbyname(hostname);
    if (hp == nullptr || hp->h_addrtype != AF_INET || hp->h_addr_list[0] == nullptr) {
        close(client_sock);
        return -2;
    }

    sockaddr_in serveraddr;
    memset(&serveraddr, 0, sizeof(serveraddr));
    serveraddr.sin_family = AF_INET;
    size_t addrlen = static_cast<size_t>(hp->h_length);
    if (addrlen > sizeof(serveraddr.sin_addr))
        addrlen = sizeof(serveraddr.sin_addr);
    memcpy(&serveraddr.sin_addr, hp->h_addr_list[0], addrlen);
    serveraddr.sin_port = htons(static_cast<uint16_t>(port));

    if (connect(client_sock, reinterpret_cast<SA *>(&serveraddr), sizeof(serveraddr)) < 0) {
        if (errno != EINTR || finish_interrupted_connect(client_sock) < 0) {
            int saved = errno;
            close(client_sock);
            errno = saved;
            return -1;
        }
    }
    return client_sock;
}

const char *client_host_name(const sockaddr_in *clientaddr, const char **dotted)
{
    hostent *hp = gethostbyaddr(&clientaddr->sin_addr, sizeof(clientaddr->sin_addr), AF_INET);
    *dotted = inet_ntoa(clientaddr->sin_addr);
    if (hp == nullptr || hp->h_name == nullptr)
        return *dotted;
    return hp->h_name;
}
