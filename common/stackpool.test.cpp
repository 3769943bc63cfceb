// Unit tests of the stack pool: a stack goes to a new thread only once the
// thread that gave it back has really ended, a full pool refuses, and every
// stack has its guard.
#include "common/stackpool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

constexpr size_t STACK = size_t{64} * 1024;

struct probe {
    void *stack;     // the stack the thread ran on
    int go[2];       // the test writes here to let the thread go on
    int reached[2];  // the thread writes here when it waits
};

void signal_and_wait(probe *p)
{
    char c = 1;
    ASSERT_EQ(write(p->reached[1], &c, 1), 1);
    ASSERT_EQ(read(p->go[0], &c, 1), 1);
}

void record_stack(probe *p)
{
    pthread_attr_t attr;
    size_t size = 0;
    p->stack = nullptr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        if (pthread_attr_getstack(&attr, &p->stack, &size) != 0)
            p->stack = nullptr;
        pthread_attr_destroy(&attr);
    }
}

// Thread-specific data is destroyed during the thread's exit, after its
// start routine has returned and so after the pool got the stack back: the
// thread is then alive on a stack the pool holds as given back.
pthread_key_t exit_key;

void wait_in_exit(void *vp)
{
    signal_and_wait(static_cast<probe *>(vp));
}

void *lingers_after_return(void *vp)
{
    probe *p = static_cast<probe *>(vp);
    record_stack(p);
    pthread_setspecific(exit_key, p);
    return nullptr;
}

void *waits_while_running(void *vp)
{
    probe *p = static_cast<probe *>(vp);
    record_stack(p);
    signal_and_wait(p);
    return nullptr;
}

void *returns_at_once(void *vp)
{
    record_stack(static_cast<probe *>(vp));
    return nullptr;
}

void open_probe(probe *p)
{
    p->stack = nullptr;
    ASSERT_EQ(pipe(p->go), 0);
    ASSERT_EQ(pipe(p->reached), 0);
}

void close_probe(probe *p)
{
    for (int fd : {p->go[0], p->go[1], p->reached[0], p->reached[1]})
        close(fd);
}

void wait_reached(probe *p)
{
    char c;
    ASSERT_EQ(read(p->reached[0], &c, 1), 1);
}

void let_go(probe *p)
{
    char c = 1;
    ASSERT_EQ(write(p->go[1], &c, 1), 1);
}

TEST(StackPool, StackReusedOnlyAfterItsThreadHasEndedAndFullPoolRefuses)
{
    ASSERT_EQ(pthread_key_create(&exit_key, wait_in_exit), 0);
    stack_pool_t pool;
    ASSERT_EQ(stack_pool_init(&pool, 2, 2, STACK), 0);
    probe a, b, c;
    open_probe(&a);
    open_probe(&b);
    open_probe(&c);

    // a gives its stack back and is still running on it.
    pthread_t ta, tb, tc;
    ASSERT_EQ(stack_pool_start(&pool, &ta, lingers_after_return, &a), 0);
    wait_reached(&a);
    ASSERT_EQ(stack_pool_start(&pool, &tb, waits_while_running, &b), 0);
    wait_reached(&b);
    EXPECT_NE(b.stack, a.stack) << "a stack went to a second thread while the first still ran on it";

    // Both stacks are on live threads: the pool is full.
    EXPECT_EQ(stack_pool_start(&pool, &tc, returns_at_once, &c), EAGAIN);

    // Once a has ended, its stack is free again. The thread id may outlive
    // the join for a moment, so the start is retried for a bounded time.
    let_go(&a);
    pthread_join(ta, nullptr);
    int err = EAGAIN;
    for (int i = 0; i < 5000 && err == EAGAIN; i++) {
        err = stack_pool_start(&pool, &tc, returns_at_once, &c);
        if (err == EAGAIN)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(err, 0);
    pthread_join(tc, nullptr);
    EXPECT_EQ(c.stack, a.stack);

    let_go(&b);
    pthread_join(tb, nullptr);
    stack_pool_destroy(&pool);
    close_probe(&a);
    close_probe(&b);
    close_probe(&c);
    pthread_key_delete(exit_key);
}

void *writes_below_its_stack(void *vp)
{
    record_stack(static_cast<probe *>(vp));
    if (static_cast<probe *>(vp)->stack == nullptr)
        _exit(2);
    volatile char *below = static_cast<char *>(static_cast<probe *>(vp)->stack) - 1;
    *below = 1;
    _exit(0);
}

TEST(StackPool, WriteBelowAStackHitsItsGuard)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(10);
        stack_pool_t pool;
        probe p;
        pthread_t t;
        if (stack_pool_init(&pool, 1, 1, STACK) != 0 || stack_pool_start(&pool, &t, writes_below_its_stack, &p) != 0)
            _exit(2);
        pthread_join(t, nullptr);
        _exit(3);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Exit statuses 0, 2 and 3 are the child's own: the write went through,
    // or no thread ran. A sanitizer reports the fault and exits with a
    // status of its own instead of dying by it.
    bool own_exit =
        WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3);
    EXPECT_FALSE(own_exit) << "the write below the stack did not fault; status " << status;
}

}  // namespace
