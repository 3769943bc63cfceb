// flipclient: the interactive toggle client. Sends each line read from
// standard input and prints the server's answer, in strict lock-step.
#include "common/common.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <host><port>\n", argv[0]);
        exit(1);
    }
    const char *host = argv[1];
    int port = atoi(argv[2]);

    int client_sock = open_client_sock(host, port);
    if (client_sock < 0) {
        fputs("Error to connect the Server\n", stdout);
        exit(1);
    }

    // SIGPIPE keeps its default action: once the server has gone, the next
    // send ends the client.
    char buf[MAXLINE];
    while (fgets(buf, sizeof(buf), stdin) != nullptr) {
        // A line cut to nothing by a leading NUL sends nothing, so no answer
        // will come; waiting for one would hang the client.
        size_t len = strlen(buf);
        if (len == 0)
            continue;
        send(client_sock, buf, len, 0);
        ssize_t n;
        while ((n = recv(client_sock, buf, sizeof(buf), 0)) < 0 && errno == EINTR) {
        }
        // A full receive leaves no room for a terminator, so the answer is
        // written by its count, and flushed at once so that it survives a
        // later end by broken pipe when standard output is a pipe.
        if (n > 0) {
            fwrite(buf, 1, static_cast<size_t>(n), stdout);
            fflush(stdout);
        }
    }
    close(client_sock);
    exit(0);
}
