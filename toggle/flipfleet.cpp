// flipfleet: the toggle service served by a thread pool. The main thread only
// accepts and queues one job per connection; four pool workers run the jobs.
#include "common/common.h"
#include "common/server.h"
#include "thpool/thpool.h"
#include "toggle/toggle.h"

#include <unistd.h>

#include <cstdlib>

// Workers in the pool, and so clients served at once; later clients wait in
// the pool's queue, already accepted.
static constexpr int NUM_WORKERS = 4;

// Hand-over record of one connection. The main thread fills it before
// queueing the job; from then on it belongs to the job, which frees it.
struct param {
    int hit;
    int socketfd;
};

// The job of one connection, run by a pool worker. Owns and closes the
// socket. Calls that the pool's SIGUSR1 cuts short are restarted inside
// toggle and log_printf.
static void handle_request(void *arg)
{
    param *p = static_cast<param *>(arg);
    int socketfd = p->socketfd;
    int hit = p->hit;

    log_printf("第%d个客户通信开始\n", hit);
    toggle(socketfd, hit, TOGGLE_BARE);
    log_printf("第%d个客户通信结束\n", hit);
    free(p);
    close(socketfd);
}

int main(int argc, char **argv)
{
    int port = toggle_port(argc, argv);

    int listen_sock = toggle_listen(port);
    log_printf("start main\n");

    threadpool pool = thpool_init(NUM_WORKERS);
    if (pool == nullptr) {
        // The pool has already said why.
        err_printf("flipfleet: cannot serve without the thread pool\n");
        exit(1);
    }

    // Hit numbers follow accept order; the queue hands jobs out in the same
    // order, whichever worker takes them.
    for (int hit = 1;; hit++) {
        int conn_sock = accept_client(listen_sock, nullptr);
        param *p = static_cast<param *>(malloc(sizeof(param)));
        if (p == nullptr) {
            err_printf("flipfleet: no memory to serve client %d, connection closed\n", hit);
            close(conn_sock);
            continue;
        }
        p->hit = hit;
        p->socketfd = conn_sock;
        // Never waits for a worker. On failure (the pool has said why) no job
        // owns the record and the socket, so they are let go here.
        if (thpool_add_work(pool, handle_request, p) == -1) {
            free(p);
            close(conn_sock);
        }
    }
}
