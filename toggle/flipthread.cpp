// flipthread: the toggle service with one detached thread per client; the
// main thread only accepts, logs and starts threads.
#include "common/common.h"
#include "common/server.h"
#include "common/stackpool.h"
#include "toggle/toggle.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// A client's thread needs room for the exchange's 8 KiB buffer and a log
// line. The server owns the stacks and hands an ended thread's stack to the
// next one with its pages still resident, instead of the C library
// releasing them at every thread's end and the next thread faulting them
// back in.
static constexpr size_t CLIENT_STACK_SIZE = size_t{256} * 1024;

// Hand-over record: owned by the main thread until its thread has started,
// then by the client thread, which frees it before serving.
struct client_data_t {
    int conn_sock;
    int hit;
};

static void *serve_client(void *vargp)
{
    client_data_t cd = *static_cast<client_data_t *>(vargp);
    pthread_detach(pthread_self());
    free(vargp);
    toggle(cd.conn_sock, cd.hit);
    close(cd.conn_sock);
    return nullptr;
}

int main(int argc, char **argv)
{
    int port = toggle_port(argc, argv);
    // A thread that frees the hand-over record gets the C library's
    // allocation cache for itself, and, for each of the first eight threads
    // per CPU, a malloc arena of its own with a page of it touched. The
    // threads allocate next to nothing (the main thread makes the records),
    // so one arena serves them all.
    mallopt(M_ARENA_MAX, 1);

    int listen_sock = toggle_listen(port);
    static stack_pool_t stacks;
    if (stack_pool_init(&stacks, STACK_POOL_MAX_STACKS, STACK_POOL_KEPT_STACKS, CLIENT_STACK_SIZE) < 0) {
        err_printf("flipthread: %s\n", strerror(errno));
        return 1;
    }

    for (int hit = 1;; hit++) {
        client_data_t *cdp = static_cast<client_data_t *>(malloc(sizeof(client_data_t)));
        sockaddr_in clientaddr;
        int conn_sock = accept_client(listen_sock, &clientaddr);
        const char *dotted;
        const char *host = client_host_name(&clientaddr, &dotted);
        log_printf("server connected to %s (%s)\n", host, dotted);

        // A client that cannot get a thread is disconnected at once and its
        // hit number stays used up; the server goes on with the next one.
        if (cdp == nullptr) {
            err_printf("client %d: cannot allocate its record\n", hit);
            close(conn_sock);
            continue;
        }
        cdp->conn_sock = conn_sock;
        cdp->hit = hit;
        pthread_t tid;
        int err = stack_pool_start(&stacks, &tid, serve_client, cdp);
        if (err != 0) {
            err_printf("client %d: cannot start its thread: %s\n", hit, strerror(err));
            free(cdp);
            close(conn_sock);
        }
    }
}
