/*
 * A ring under three semaphores: an insert takes one count from avail, stores under mutex and
 * posts ready, and a remove does the reverse, so each finished call moves one slot between empty
 * and filled. Init must come before the other calls.
 */
#include "toggle/taskline.h"

#include "common/server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

[[noreturn]] static void init_failed(const char *what, int err)
{
    err_printf("task_line_init: %s: %s\n", what, strerror(err));
    exit(1);
}

void task_line_init(task_line_t *tlp, int n)
{
    // Checked before the cast to size_t below, which would turn a negative n into a huge slot
    // count.
    if (n < 1)
        init_failed("slot count below 1", EINVAL);
    tlp->taskp = static_cast<task_t *>(calloc(static_cast<size_t>(n), sizeof(task_t)));
    if (tlp->taskp == nullptr)
        init_failed("cannot allocate the slots", errno);
    tlp->cnt = n;
    tlp->outpos = 0;
    tlp->inpos = 0;
    if (sem_init(&tlp->mutex, 0, 1) < 0 || sem_init(&tlp->avail, 0, static_cast<unsigned>(n)) < 0 ||
        sem_init(&tlp->ready, 0, 0) < 0)
        init_failed("cannot make a semaphore", errno);
}

void task_line_deinit(task_line_t *tlp)
{
    sem_destroy(&tlp->ready);
    sem_destroy(&tlp->avail);
    sem_destroy(&tlp->mutex);
    free(tlp->taskp);
    tlp->taskp = nullptr;
}

// sem_wait is never restarted after a signal handler, whatever the
// handler's flags; a wait cut short that way has taken nothing, so it is
// simply made again.
static void wait_restarting(sem_t *sem)
{
    while (sem_wait(sem) < 0 && errno == EINTR) {
    }
}

void task_insert(task_line_t *tlp, task_t item)
{
    // The slot is claimed before the lock: an inserter asleep on a full line while holding mutex
    // would keep out the remover that could free one.
    wait_restarting(&tlp->avail);
    wait_restarting(&tlp->mutex);
    tlp->taskp[tlp->inpos] = item;
    tlp->inpos = (tlp->inpos + 1) % tlp->cnt;
    sem_post(&tlp->mutex);
    sem_post(&tlp->ready);
}

task_t task_remove(task_line_t *tlp)
{
    wait_restarting(&tlp->ready);
    wait_restarting(&tlp->mutex);
    task_t item = tlp->taskp[tlp->outpos];
    tlp->outpos = (tlp->outpos + 1) % tlp->cnt;
    // The item is already copied out, so an inserter woken here may reuse the slot.
    sem_post(&tlp->avail);
    sem_post(&tlp->mutex);
    return item;
}
