// briskofork: the HTTP/1.0 server that serves every connection in a child
// process of its own.
#include "brisko/brisko.h"
#include "common/server.h"
#include "common/signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

int main(int argc, char **argv)
{
    int port = brisko_port(argc, argv);
    Signal(SIGCHLD, sigchld_handler);
    Signal(SIGPIPE, SIG_IGN);
    int listen_sock = brisko_listen(argv[0], port);

    // The parent has no Ctrl+C handler: only children that serve a request
    // print the stop message.
    for (int hit = 1;; hit++) {
        int conn_sock = accept_client(listen_sock, nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(listen_sock);
            install_ctrlc_handler();
            process_trans(conn_sock, hit);
            close(conn_sock);
            // process_trans has written out every line it held back, so
            // nothing is left to flush.
            _exit(0);
        }
        if (pid < 0)
            err_printf("fork: %s\n", strerror(errno));
        close(conn_sock);
    }
}
