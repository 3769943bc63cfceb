// flipiter: the toggle service served iteratively, one client after another
// by the main thread.
#include "common/common.h"
#include "common/server.h"
#include "toggle/toggle.h"

#include <unistd.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 2) {
        err_printf("usage: %s <port>\n", argv[0]);
        exit(1);
    }
    int port = atoi(argv[1]);

    int listen_sock = open_listen_sock(port);
    if (listen_sock < 0) {
        log_printf("端口号%d繁忙\n", port);
        exit(1);
    }

    // Further clients wait in the listening socket's backlog meanwhile.
    for (int hit = 1;; hit++) {
        sockaddr_in clientaddr;
        int conn_sock = accept_client(listen_sock, &clientaddr);
        const char *dotted;
        const char *host = client_host_name(&clientaddr, &dotted);
        log_printf("server connected to %s (%s)\n", host, dotted);
        toggle(conn_sock, hit);
        close(conn_sock);
    }
}
