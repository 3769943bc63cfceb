#include "thpool/thpool.h"

#include "thpool/thpool_internal.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

// Seconds thpool_destroy polls without pause for the workers to end before it
// falls back to checking once a second.
static constexpr double TIMEOUT = 1.0;

// Longest worker name the kernel keeps (15 characters and a terminator).
static constexpr size_t THREAD_NAME_SIZE = 16;

struct thread;

struct thpool_ {
    thread **threads;  // num_threads slots, indexed by worker id
    int num_threads;   // slots requested
    // Both counters change only under thcount_lock; they are atomic because
    // init's spin, destroy's loops and thpool_num_threads_working read them
    // without it.
    std::atomic<int> num_threads_alive;
    std::atomic<int> num_threads_working;
    pthread_mutex_t thcount_lock;
    pthread_cond_t threads_all_idle;  // signalled when num_threads_working drops to 0
    struct jobqueue jobqueue;
};

struct thread {
    int id;
    pthread_t pthread;
    thpool_ *thpool_p;
};

// Shared by every pool of the process. Workers read both without a lock, and
// threads_on_hold is read inside the SIGUSR1 handler, hence lock-free atomics.
static std::atomic<int> threads_keepalive{0};
static std::atomic<int> threads_on_hold{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Per thread: set while the thread is in a section that takes one of the
// pool's locks (every pool call, and a worker's time between jobs). A pause
// signal that lands then is only noted in hold_pending, and the hold begins
// when the section ends, so a held thread never owns a lock others need: a
// held worker never makes thpool_add_work or thpool_wait wait for the
// resume. Flags of the thread's own, shared only with its signal handler,
// instead of blocking SIGUSR1 around every section, which took two system
// calls per section.
static thread_local volatile sig_atomic_t in_pool_section = 0;
static thread_local volatile sig_atomic_t hold_pending = 0;

// Waits, checking once a second, until the pool is resumed.
static void hold_while_paused()
{
    int saved_errno = errno;
    while (threads_on_hold.load()) {
        struct timespec one_second = {1, 0};
        nanosleep(&one_second, nullptr);
    }
    errno = saved_errno;
}

static void enter_section()
{
    in_pool_section = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Ends the section; a pause that arrived during it takes hold now.
static void leave_section()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    in_pool_section = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (hold_pending) {
        hold_pending = 0;
        hold_while_paused();
    }
}

namespace {

// A pool section for the lifetime of the object; nested ones end with the
// outermost.
struct hold_off {
    bool outermost;
    hold_off() : outermost(in_pool_section == 0)
    {
        enter_section();
    }
    ~hold_off()
    {
        if (outermost)
            leave_section();
    }
    hold_off(const hold_off &) = delete;
    hold_off &operator=(const hold_off &) = delete;
};

}  // namespace

static void sigusr1_mask(int how, sigset_t *saved)
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(how, &usr1, saved);
}

/* Binary semaphore */

void bsem_init(bsem *bsem_p, int value)
{
    if (value < 0 || value > 1) {
        fputs("bsem_init(): Binary semaphore can take only values 1 or 0", stderr);
        exit(1);
    }
    pthread_mutex_init(&bsem_p->mutex, nullptr);
    pthread_cond_init(&bsem_p->cond, nullptr);
    bsem_p->v = value;
}

static void bsem_destroy(bsem *bsem_p)
{
    pthread_mutex_destroy(&bsem_p->mutex);
    pthread_cond_destroy(&bsem_p->cond);
}

void bsem_reset(bsem *bsem_p)
{
    bsem_destroy(bsem_p);
    bsem_init(bsem_p, 0);
}

void bsem_post(bsem *bsem_p)
{
    pthread_mutex_lock(&bsem_p->mutex);
    bsem_p->v = 1;
    pthread_cond_signal(&bsem_p->cond);
    pthread_mutex_unlock(&bsem_p->mutex);
}

void bsem_post_all(bsem *bsem_p)
{
    pthread_mutex_lock(&bsem_p->mutex);
    bsem_p->v = 1;
    pthread_cond_broadcast(&bsem_p->cond);
    pthread_mutex_unlock(&bsem_p->mutex);
}

void bsem_wait(bsem *bsem_p)
{
    pthread_mutex_lock(&bsem_p->mutex);
    while (bsem_p->v != 1)
        pthread_cond_wait(&bsem_p->cond, &bsem_p->mutex);
    bsem_p->v = 0;
    pthread_mutex_unlock(&bsem_p->mutex);
}

/* Job queue */

int jobqueue_init(jobqueue *jobqueue_p)
{
    jobqueue_p->len = 0;
    jobqueue_p->front = nullptr;
    jobqueue_p->rear = nullptr;
    jobqueue_p->has_jobs = static_cast<bsem *>(malloc(sizeof(bsem)));
    if (jobqueue_p->has_jobs == nullptr)
        return -1;
    pthread_mutex_init(&jobqueue_p->rwmutex, nullptr);
    bsem_init(jobqueue_p->has_jobs, 0);
    return 0;
}

void jobqueue_push(jobqueue *jobqueue_p, job *newjob)
{
    pthread_mutex_lock(&jobqueue_p->rwmutex);
    newjob->prev = nullptr;
    if (jobqueue_p->len == 0) {
        jobqueue_p->front = newjob;
        jobqueue_p->rear = newjob;
    } else {
        jobqueue_p->rear->prev = newjob;
        jobqueue_p->rear = newjob;
    }
    jobqueue_p->len++;
    bsem_post(jobqueue_p->has_jobs);
    pthread_mutex_unlock(&jobqueue_p->rwmutex);
}

job *jobqueue_pull(jobqueue *jobqueue_p)
{
    pthread_mutex_lock(&jobqueue_p->rwmutex);
    job *job_p = jobqueue_p->front;
    switch (jobqueue_p->len) {
    case 0:
        break;
    case 1:
        jobqueue_p->front = nullptr;
        jobqueue_p->rear = nullptr;
        jobqueue_p->len = 0;
        break;
    default:
        jobqueue_p->front = job_p->prev;
        jobqueue_p->len--;
        // However many pushes merged into one post, each pull that leaves
        // work behind wakes the next idle worker.
        bsem_post(jobqueue_p->has_jobs);
    }
    pthread_mutex_unlock(&jobqueue_p->rwmutex);
    return job_p;
}

void jobqueue_clear(jobqueue *jobqueue_p)
{
    while (jobqueue_p->len != 0)
        free(jobqueue_pull(jobqueue_p));
    jobqueue_p->front = nullptr;
    jobqueue_p->rear = nullptr;
    // Drops the posts the pulls above made.
    bsem_reset(jobqueue_p->has_jobs);
    jobqueue_p->len = 0;
}

void jobqueue_destroy(jobqueue *jobqueue_p)
{
    jobqueue_clear(jobqueue_p);
    bsem_destroy(jobqueue_p->has_jobs);
    free(jobqueue_p->has_jobs);
    jobqueue_p->has_jobs = nullptr;
    pthread_mutex_destroy(&jobqueue_p->rwmutex);
}

/* Workers */

// SIGUSR1 handler. thpool_pause raises threads_on_hold before it signals, so
// the hold only waits for the flag to drop: a signal that arrives after the
// resume finds it lowered and returns at once. Inside a pool section the
// hold waits for the section's end.
static void thread_hold(int)
{
    if (in_pool_section) {
        hold_pending = 1;
        return;
    }
    hold_while_paused();
}

static void count_working(thpool_ *thpool_p, int delta)
{
    pthread_mutex_lock(&thpool_p->thcount_lock);
    thpool_p->num_threads_working += delta;
    if (thpool_p->num_threads_working == 0)
        pthread_cond_signal(&thpool_p->threads_all_idle);
    pthread_mutex_unlock(&thpool_p->thcount_lock);
}

static void count_alive(thpool_ *thpool_p, int delta)
{
    pthread_mutex_lock(&thpool_p->thcount_lock);
    thpool_p->num_threads_alive += delta;
    pthread_mutex_unlock(&thpool_p->thcount_lock);
}

// The worker's body. It starts with SIGUSR1 blocked, inherited from
// thpool_init, and unblocks it once its handler is in place; from then on it
// is in a pool section except while it runs a job.
static void *thread_do(void *arg)
{
    enter_section();
    thread *thread_p = static_cast<thread *>(arg);
    thpool_ *thpool_p = thread_p->thpool_p;

    char thread_name[THREAD_NAME_SIZE] = {};
    snprintf(thread_name, sizeof(thread_name), "thpool-%d", thread_p->id);
    prctl(PR_SET_NAME, thread_name);

    // No SA_RESTART: a held worker's interrupted calls fail with EINTR, and
    // the code that jobs run restarts them.
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_ONSTACK;
    act.sa_handler = thread_hold;
    if (sigaction(SIGUSR1, &act, nullptr) == -1)
        fputs("thread_do(): cannot handle SIGUSR1", stderr);
    sigusr1_mask(SIG_UNBLOCK, nullptr);

    count_alive(thpool_p, 1);

    while (threads_keepalive.load()) {
        bsem_wait(thpool_p->jobqueue.has_jobs);
        // A pause that reached the worker while it waited for work takes
        // hold here.
        if (hold_pending) {
            hold_pending = 0;
            hold_while_paused();
        }
        if (!threads_keepalive.load())
            break;
        // Counted as working before the pull, so that from push to the end
        // of the job either the queue length or this count is above 0.
        count_working(thpool_p, 1);
        job *job_p = jobqueue_pull(&thpool_p->jobqueue);
        if (job_p != nullptr) {
            void (*func_buff)(void *) = job_p->function;
            void *arg_buff = job_p->arg;
            leave_section();
            func_buff(arg_buff);
            enter_section();
            free(job_p);
        }
        count_working(thpool_p, -1);
    }

    // The last touch of the pool: thpool_destroy frees it once it has seen
    // the alive count reach 0 under thcount_lock.
    count_alive(thpool_p, -1);
    return nullptr;
}

// Fills *thread_p with a new record and starts its detached worker. Returns
// 0, or -1 with the slot left null.
static int thread_init(thpool_ *thpool_p, thread **thread_p, int id)
{
    *thread_p = static_cast<thread *>(malloc(sizeof(thread)));
    if (*thread_p == nullptr) {
        fputs("thread_init(): Could not allocate memory for thread\n", stderr);
        return -1;
    }
    (*thread_p)->thpool_p = thpool_p;
    (*thread_p)->id = id;
    int err = pthread_create(&(*thread_p)->pthread, nullptr, thread_do, *thread_p);
    if (err != 0) {
        fprintf(stderr, "thread_init(): Could not create thread: %s\n", strerror(err));
        free(*thread_p);
        *thread_p = nullptr;
        return -1;
    }
    pthread_detach((*thread_p)->pthread);
    return 0;
}

static void thread_destroy(thread *thread_p)
{
    free(thread_p);
}

/* Pool */

// Ends every worker: a running job is finished first, then its worker finds
// the keep-alive flag down. Each post_all lets one idle worker out of its
// wait. The caller has SIGUSR1 blocked.
static void stop_workers(thpool_ *thpool_p)
{
    threads_keepalive = 0;

    time_t start = time(nullptr);
    double tpassed = 0.0;
    while (tpassed < TIMEOUT && thpool_p->num_threads_alive.load() != 0) {
        bsem_post_all(thpool_p->jobqueue.has_jobs);
        tpassed = difftime(time(nullptr), start);
    }
    while (thpool_p->num_threads_alive.load() != 0) {
        bsem_post_all(thpool_p->jobqueue.has_jobs);
        sleep(1);
    }
    // The last worker lets go of thcount_lock before the record goes.
    pthread_mutex_lock(&thpool_p->thcount_lock);
    pthread_mutex_unlock(&thpool_p->thcount_lock);
}

// Frees the pool record and everything it owns; no worker is alive.
static void free_pool(thpool_ *thpool_p)
{
    jobqueue_destroy(&thpool_p->jobqueue);
    for (int n = 0; n < thpool_p->num_threads; n++)
        thread_destroy(thpool_p->threads[n]);
    delete[] thpool_p->threads;
    pthread_mutex_destroy(&thpool_p->thcount_lock);
    pthread_cond_destroy(&thpool_p->threads_all_idle);
    delete thpool_p;
}

static threadpool start_pool(int num_threads);

threadpool thpool_init(int num_threads)
{
    // The workers inherit the blocked SIGUSR1 until their handler is in
    // place (see thread_do).
    hold_off no_hold;
    sigset_t saved_mask;
    sigusr1_mask(SIG_BLOCK, &saved_mask);
    threadpool pool = start_pool(num_threads);
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    return pool;
}

static threadpool start_pool(int num_threads)
{
    threads_on_hold = 0;
    threads_keepalive = 1;
    if (num_threads < 0)
        num_threads = 0;

    thpool_ *thpool_p = new (std::nothrow) thpool_;
    if (thpool_p == nullptr) {
        fputs("thpool_init(): Could not allocate memory for thread pool\n", stderr);
        return nullptr;
    }
    thpool_p->num_threads = num_threads;
    thpool_p->num_threads_alive = 0;
    thpool_p->num_threads_working = 0;

    if (jobqueue_init(&thpool_p->jobqueue) == -1) {
        fputs("thpool_init(): Could not allocate memory for job queue\n", stderr);
        delete thpool_p;
        return nullptr;
    }

    thpool_p->threads = new (std::nothrow) thread *[num_threads]();
    if (thpool_p->threads == nullptr) {
        fputs("thpool_init(): Could not allocate memory for threads\n", stderr);
        jobqueue_destroy(&thpool_p->jobqueue);
        delete thpool_p;
        return nullptr;
    }

    pthread_mutex_init(&thpool_p->thcount_lock, nullptr);
    pthread_cond_init(&thpool_p->threads_all_idle, nullptr);

    int started = 0;
    while (started < num_threads && thread_init(thpool_p, &thpool_p->threads[started], started) == 0)
        started++;

    // A worker counts itself once it is named and has its hold handler, so
    // after this spin every started worker can be paused.
    while (thpool_p->num_threads_alive.load() != started)
        sched_yield();

    if (started < num_threads) {
        fprintf(stderr, "thpool_init(): Could not start thread %d of %d\n", started, num_threads);
        stop_workers(thpool_p);
        free_pool(thpool_p);
        return nullptr;
    }
    return thpool_p;
}

int thpool_add_work(threadpool thpool_p, void (*function_p)(void *), void *arg_p)
{
    job *newjob = static_cast<job *>(malloc(sizeof(job)));
    if (newjob == nullptr) {
        fputs("thpool_add_work(): Could not allocate memory for new job\n", stderr);
        return -1;
    }
    newjob->function = function_p;
    newjob->arg = arg_p;

    hold_off no_hold;
    jobqueue_push(&thpool_p->jobqueue, newjob);
    return 0;
}

void thpool_wait(threadpool thpool_p)
{
    hold_off no_hold;
    pthread_mutex_lock(&thpool_p->thcount_lock);
    while (thpool_p->jobqueue.len != 0 || thpool_p->num_threads_working != 0)
        pthread_cond_wait(&thpool_p->threads_all_idle, &thpool_p->thcount_lock);
    pthread_mutex_unlock(&thpool_p->thcount_lock);
}

void thpool_pause(threadpool thpool_p)
{
    // Raised here, before any signal goes out, so that the resume that
    // lowers it releases every worker whenever its signal lands.
    threads_on_hold = 1;
    // A job that pauses its own pool would otherwise take its own signal
    // at once and hold before the other workers were asked.
    hold_off no_hold;
    for (int n = 0; n < thpool_p->num_threads; n++) {
        if (thpool_p->threads[n] != nullptr)
            pthread_kill(thpool_p->threads[n]->pthread, SIGUSR1);
    }
}

void thpool_resume(threadpool)
{
    threads_on_hold = 0;
}

void thpool_destroy(threadpool thpool_p)
{
    if (thpool_p == nullptr)
        return;
    hold_off no_hold;
    stop_workers(thpool_p);
    free_pool(thpool_p);
}

int thpool_num_threads_working(threadpool thpool_p)
{
    return thpool_p->num_threads_working.load();
}
