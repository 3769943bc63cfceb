// brisko: the HTTP/1.0 server that serves one connection after another in
// its only thread.
#include "brisko/brisko.h"
#include "common/server.h"
#include "common/signals.h"

#include <unistd.h>

#include <csignal>

int main(int argc, char **argv)
{
    int port = brisko_port(argc, argv);
    install_ctrlc_handler();
    Signal(SIGPIPE, SIG_IGN);
    int listen_sock = brisko_listen(argv[0], port);

    // Further clients wait in the listening socket's backlog meanwhile,
    // including while a CGI program runs.
    for (int hit = 1;; hit++) {
        int conn_sock = accept_client(listen_sock, nullptr);
        process_trans(conn_sock, hit);
        close(conn_sock);
    }
}
