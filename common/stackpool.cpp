// Server-owned thread stacks: mapped once, each with a guard page, and
// reused once the thread that ran on one has ended.
#include "common/stackpool.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

struct stack_pool_slot {
    stack_pool_t *pool;
    char *map;               // guard and stack, or null when unmapped
    pid_t last_tid;          // the thread that gave the stack back; 0: none
    void *(*start)(void *);  // what the thread runs, set before it starts
    void *arg;
};

// Given-back stacks tried per start before a new one is mapped: a stack
// whose thread is still on its way out, or whose thread id a live thread
// has taken over, waits at the end of the ring.
static constexpr int TRIES_PER_START = 4;

// ThreadSanitizer keeps its own per-thread state of close to 1 MiB at the
// top of every thread's stack and refuses a given stack smaller than that.
#if defined(__SANITIZE_THREAD__)
static constexpr size_t SANITIZER_STACK_ROOM = size_t{2} * 1024 * 1024;
#else
static constexpr size_t SANITIZER_STACK_ROOM = 0;
#endif

static size_t page_size()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// True once no thread of the pool's process has the id: the thread that
// gave the stack back has left it for good. A thread that has never run is 0.
static bool thread_gone(const stack_pool_t *pool, pid_t tid)
{
    return tid == 0 || (tgkill(pool->pid, tid, 0) < 0 && errno == ESRCH);
}

int stack_pool_init(stack_pool_t *pool, int capacity, int keep, size_t stack_size)
{
    if (capacity <= 0 || keep < 0 || stack_size == 0) {
        errno = EINVAL;
        return -1;
    }
    size_t page = page_size();
    pool->pid = getpid();
    pool->guard_size = page;
    pool->stack_size = (stack_size + SANITIZER_STACK_ROOM + page - 1) / page * page;
    pool->capacity = capacity;
    pool->keep = keep;
    pool->head = 0;
    pool->count = 0;
    size_t n = static_cast<size_t>(capacity);
    pool->slots = static_cast<stack_pool_slot *>(calloc(n, sizeof(stack_pool_slot)));
    pool->given_back = static_cast<int *>(calloc(n, sizeof(int)));
    pool->unmapped = static_cast<int *>(calloc(n, sizeof(int)));
    if (pool->slots == nullptr || pool->given_back == nullptr || pool->unmapped == nullptr) {
        free(pool->slots);
        free(pool->given_back);
        free(pool->unmapped);
        errno = ENOMEM;
        return -1;
    }
    // Slots are handed out from the lowest up, and the pool's memory is
    // written only as far as slots have been used: a server that never has
    // many connections keeps these arrays' pages untouched.
    pool->used = 0;
    pool->nunmapped = 0;
    pthread_mutex_init(&pool->lock, nullptr);
    return 0;
}

// With the lock held. Takes the oldest given-back slot.
static int take_given_back(stack_pool_t *pool)
{
    int s = pool->given_back[pool->head];
    pool->head = (pool->head + 1) % pool->capacity;
    pool->count--;
    return s;
}

// With the lock held.
static void give_back(stack_pool_t *pool, int s)
{
    pool->given_back[(pool->head + pool->count) % pool->capacity] = s;
    pool->count++;
}

// With the lock held.
static void unmap_slot(stack_pool_t *pool, int s)
{
    stack_pool_slot *slot = &pool->slots[s];
    munmap(slot->map, pool->guard_size + pool->stack_size);
    slot->map = nullptr;
    slot->last_tid = 0;
    pool->unmapped[pool->nunmapped++] = s;
}

// With the lock held. A slot whose stack no thread uses, or -1 with errno.
static int take_slot(stack_pool_t *pool)
{
    // Beyond what the pool keeps, stacks whose thread has gone are unmapped,
    // two per start, so that a burst of connections does not stay resident.
    for (int i = 0; i < 2 && pool->count > pool->keep; i++) {
        int s = take_given_back(pool);
        if (thread_gone(pool, pool->slots[s].last_tid))
            unmap_slot(pool, s);
        else
            give_back(pool, s);
    }
    for (int i = 0; i < TRIES_PER_START && pool->count > 0; i++) {
        int s = take_given_back(pool);
        if (thread_gone(pool, pool->slots[s].last_tid))
            return s;
        give_back(pool, s);
    }
    if (pool->nunmapped == 0 && pool->used == pool->capacity) {
        errno = EAGAIN;
        return -1;
    }
    size_t len = pool->guard_size + pool->stack_size;
    void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED)
        return -1;
    // Stacks grow down: the guard sits at the low end.
    if (mprotect(map, pool->guard_size, PROT_NONE) < 0) {
        int err = errno;
        munmap(map, len);
        errno = err;
        return -1;
    }
    int s = pool->nunmapped > 0 ? pool->unmapped[--pool->nunmapped] : pool->used++;
    pool->slots[s].pool = pool;
    pool->slots[s].map = static_cast<char *>(map);
    pool->slots[s].last_tid = 0;
    return s;
}

static void *run_on_pool_stack(void *vslot)
{
    stack_pool_slot *slot = static_cast<stack_pool_slot *>(vslot);
    void *result = slot->start(slot->arg);
    // From here on the thread touches its stack only inside the C library's
    // thread exit; the stack is taken again only once this id is gone.
    stack_pool_t *pool = slot->pool;
    pthread_mutex_lock(&pool->lock);
    slot->last_tid = gettid();
    give_back(pool, static_cast<int>(slot - pool->slots));
    pthread_mutex_unlock(&pool->lock);
    return result;
}

int stack_pool_start(stack_pool_t *pool, pthread_t *tid, void *(*start)(void *), void *arg)
{
    pthread_mutex_lock(&pool->lock);
    int s = take_slot(pool);
    int err = s < 0 ? errno : 0;
    pthread_mutex_unlock(&pool->lock);
    if (s < 0)
        return err;

    // The slot is this call's alone until the thread gives it back.
    stack_pool_slot *slot = &pool->slots[s];
    slot->start = start;
    slot->arg = arg;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    err = pthread_attr_setstack(&attr, slot->map + pool->guard_size, pool->stack_size);
    if (err == 0)
        err = pthread_create(tid, &attr, run_on_pool_stack, slot);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        // No thread ever ran on it: free for the next start at once.
        pthread_mutex_lock(&pool->lock);
        slot->last_tid = 0;
        give_back(pool, s);
        pthread_mutex_unlock(&pool->lock);
    }
    return err;
}

void stack_pool_destroy(stack_pool_t *pool)
{
    for (int s = 0; s < pool->used; s++)
        if (pool->slots[s].map != nullptr)
            munmap(pool->slots[s].map, pool->guard_size + pool->stack_size);
    free(pool->slots);
    free(pool->given_back);
    free(pool->unmapped);
    pthread_mutex_destroy(&pool->lock);
}
