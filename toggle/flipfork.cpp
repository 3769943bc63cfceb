// flipfork: the toggle service with one child process per client; the
// parent only accepts, logs and forks, and reaps ended children.
#include "common/common.h"
#include "common/server.h"
#include "common/signals.h"
#include "toggle/toggle.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    int port = toggle_port(argc, argv);

    // Installed before anything can fork, so no child ends unreaped; with
    // SA_RESTART the parent's blocking calls resume after it.
    Signal(SIGCHLD, sigchld_handler);

    int listen_sock = toggle_listen(port);

    for (int hit = 1;; hit++) {
        sockaddr_in clientaddr;
        int conn_sock = accept_client(listen_sock, &clientaddr);
        const char *dotted;
        const char *host = client_host_name(&clientaddr, &dotted);
        log_printf("server connected to %s (%s)\n", host, dotted);

        pid_t pid = fork();
        if (pid == 0) {
            // The connection now belongs to this child alone.
            close(listen_sock);
            toggle(conn_sock, hit);
            close(conn_sock);
            exit(0);
        }
        // Without a child the client is simply disconnected; its hit number
        // stays used up.
        if (pid < 0)
            err_printf("fork: %s\n", strerror(errno));
        close(conn_sock);
    }
}
