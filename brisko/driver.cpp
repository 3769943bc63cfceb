// Start-up shared by the three brisko servers.
#include "brisko/brisko.h"

#include "common/server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Takes a server from its command line to a listening socket: the first step stores the time
// limits before any transaction starts, the second opens the port.
int brisko_port(int argc, char **argv)
{
    if (argc != 2) {
        // With argc 0, argv[0] is null and cannot be printed.
        err_printf("用法: %s <端口号>\n", argc > 0 ? argv[0] : "brisko");
        exit(1);
    }
    brisko_set_request_timeout(timeout_from_env(BRISKO_TIMEOUT_VAR, DEFAULT_REQUEST_TIMEOUT_MS));
    brisko_set_send_timeout(timeout_from_env(BRISKO_SEND_TIMEOUT_VAR, DEFAULT_SEND_TIMEOUT_MS));
    brisko_set_send_min_rate(rate_from_env(BRISKO_SEND_MIN_RATE_VAR, DEFAULT_SEND_MIN_RATE));
    return atoi(argv[1]);
}

int brisko_listen(const char *prog, int port)
{
    int listen_sock = open_listen_sock(port);
    if (listen_sock < 0) {
        err_printf("%s: 无法在端口%d上监听: %s\n", prog, port, strerror(errno));
        // Ending here means callers never receive a negative descriptor.
        exit(1);
    }
    return listen_sock;
}
