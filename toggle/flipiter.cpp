// flipiter: the toggle service served iteratively, one client after another
// by the main thread.
#include "common/common.h"
#include "common/server.h"
#include "toggle/toggle.h"

#include <unistd.h>

int main(int argc, char **argv)
{
    int port = toggle_port(argc, argv);

    int listen_sock = toggle_listen(port);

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
