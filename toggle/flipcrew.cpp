// flipcrew: the toggle service with four workers started in advance and fed
// through a task line of 16 slots. The main thread only accepts, logs and
// queues; when the line is full it stops accepting until a worker is free.
#include "common/common.h"
#include "common/server.h"
#include "toggle/taskline.h"
#include "toggle/toggle.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

static constexpr int WORKERS = 4;
static constexpr int TASK_SLOTS = 16;

// The only state the main thread shares with the workers; guarded by its own
// semaphores.
static task_line_t tlp;

// Worker routine; vargp points to the worker's number, which outlives it.
static void *handle_request(void *vargp)
{
    int tid = *static_cast<const int *>(vargp);
    pthread_detach(pthread_self());
    for (;;) {
        // The task's socket belongs to this worker from here on.
        task_t task = task_remove(&tlp);
        log_printf("线程%d服务第%d个客户通信开始\n", tid, task.hit);
        toggle(task.conn_sock, task.hit, TOGGLE_BARE);
        close(task.conn_sock);
        log_printf("线程%d服务第%d个客户通信结束\n", tid, task.hit);
    }
}

int main(int argc, char **argv)
{
    int port = toggle_port(argc, argv);

    task_line_init(&tlp, TASK_SLOTS);

    int listen_sock = toggle_listen(port);

    // main never returns, so the numbers outlive every worker's read.
    static int nth[WORKERS];
    for (int i = 0; i < WORKERS; i++) {
        nth[i] = i;
        pthread_t tid;
        int err = pthread_create(&tid, nullptr, handle_request, &nth[i]);
        // The server still serves with the workers it has.
        if (err != 0)
            err_printf("worker %d: cannot start: %s\n", i, strerror(err));
    }

    for (int hit = 1;; hit++) {
        sockaddr_in clientaddr;
        task_t task;
        task.conn_sock = accept_client(listen_sock, &clientaddr);
        task.hit = hit;
        const char *dotted;
        const char *host = client_host_name(&clientaddr, &dotted);
        log_printf("server connected to %s (%s)\n", host, dotted);
        // Blocks while all slots are full, which holds back further accepts.
        task_insert(&tlp, task);
    }
}
