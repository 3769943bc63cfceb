// briskothread: the HTTP/1.0 server that serves every connection in a
// detached thread of its own.
#include "brisko/brisko.h"
#include "common/server.h"
#include "common/signals.h"
#include "common/stackpool.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

// The hand-over record: owned by the main thread until its thread has
// started, then by the new thread, which frees it before serving.
struct client_data_t {
    int conn_sock;
    int hit;
};

// Stack of a connection's thread: the transaction needs about 80 KiB at its
// deepest. The server owns the stacks and hands an ended thread's stack to
// the next one with its pages still resident: the C library would release
// the pages of every ended thread's stack (a TLB flush on every CPU the
// process runs on) and the next thread would fault them back in.
static constexpr size_t CONNECTION_STACK_SIZE = size_t{256} * 1024;

// Set once the Ctrl+C handler is in place: installing it is process-wide,
// so later transactions need not repeat the system call.
static std::atomic<bool> ctrlc_installed{false};

static void *serve_client(void *vargp)
{
    client_data_t cd = *static_cast<client_data_t *>(vargp);
    pthread_detach(pthread_self());
    delete static_cast<client_data_t *>(vargp);

    if (!ctrlc_installed.load(std::memory_order_relaxed) && install_ctrlc_handler() == 0)
        ctrlc_installed.store(true, std::memory_order_relaxed);
    process_trans(cd.conn_sock, cd.hit);
    close(cd.conn_sock);
    return nullptr;
}

int main(int argc, char **argv)
{
    int port = brisko_port(argc, argv);
    Signal(SIGPIPE, SIG_IGN);
    int listen_sock = brisko_listen(argv[0], port);
    // A thread that frees the hand-over record gets the C library's
    // allocation cache for itself, and, for each of the first eight threads
    // per CPU, a malloc arena of its own with a page of it touched. The
    // threads allocate next to nothing (the main thread makes the records),
    // so one arena serves them all.
    mallopt(M_ARENA_MAX, 1);
    static stack_pool_t stacks;
    if (stack_pool_init(&stacks, STACK_POOL_MAX_STACKS, STACK_POOL_KEPT_STACKS, CONNECTION_STACK_SIZE) < 0) {
        err_printf("briskothread: %s\n", strerror(errno));
        return 1;
    }

    for (int hit = 1;; hit++) {
        client_data_t *cdp = new (std::nothrow) client_data_t;
        int conn_sock = accept_client(listen_sock, nullptr);
        if (cdp == nullptr) {
            err_printf("briskothread: 无法为第%d次连接分配记录\n", hit);
            close(conn_sock);
            continue;
        }
        cdp->conn_sock = conn_sock;
        cdp->hit = hit;
        pthread_t tid;
        int err = stack_pool_start(&stacks, &tid, serve_client, cdp);
        if (err != 0) {
            err_printf("briskothread: 无法为第%d次连接启动线程: %s\n", hit, strerror(err));
            close(conn_sock);
            delete cdp;
        }
    }
}
