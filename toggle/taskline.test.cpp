// The task line: order, blocking when full or empty, hand-out to exactly one
// remover, restarts after signals, and init failure.
#include "toggle/taskline.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Generous bound for anything that should happen at once; a deadlock fails
// the test instead of hanging it.
constexpr auto BOUND = 10s;

template <class Pred> bool eventually(Pred pred)
{
    auto deadline = std::chrono::steady_clock::now() + BOUND;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A thread still blocked after a deadlock cannot be joined; give up on the
// whole test program rather than hang it.
void join_or_abort(std::thread &t, const std::atomic<bool> &done)
{
    if (!eventually([&] { return done.load(); })) {
        fprintf(stderr, "a task line operation did not finish: deadlock\n");
        abort();
    }
    t.join();
}

int sem_value(sem_t *s)
{
    int v = -1;
    sem_getvalue(s, &v);
    return v;
}

struct Line {
    task_line_t tl;
    explicit Line(int n)
    {
        task_line_init(&tl, n);
    }
    ~Line()
    {
        task_line_deinit(&tl);
    }
};

}  // namespace

TEST(TaskLine, InitMakesAnEmptyLine)
{
    Line line(16);
    EXPECT_EQ(line.tl.cnt, 16);
    EXPECT_EQ(line.tl.inpos, 0);
    EXPECT_EQ(line.tl.outpos, 0);
    EXPECT_EQ(sem_value(&line.tl.mutex), 1);
    EXPECT_EQ(sem_value(&line.tl.avail), 16);
    EXPECT_EQ(sem_value(&line.tl.ready), 0);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(line.tl.taskp[i].conn_sock, 0);
        EXPECT_EQ(line.tl.taskp[i].hit, 0);
    }
}

// Two full rounds of the ring, with the second starting mid-ring, so items
// cross the wrap from the last slot to slot 0.
TEST(TaskLine, FirstInFirstOutAcrossTheWrap)
{
    Line line(16);
    int next_in = 1, next_out = 1;
    for (int round : {16, 5, 16, 11}) {
        for (int i = 0; i < round; i++, next_in++)
            task_insert(&line.tl, task_t{100 + next_in, next_in});
        for (int i = 0; i < round; i++, next_out++) {
            task_t t = task_remove(&line.tl);
            ASSERT_EQ(t.hit, next_out);
            ASSERT_EQ(t.conn_sock, 100 + next_out);
        }
    }
    // 48 inserts and removes on 16 slots: both positions are back at 0.
    EXPECT_EQ(line.tl.inpos, 0);
    EXPECT_EQ(line.tl.outpos, 0);
    EXPECT_EQ(sem_value(&line.tl.avail), 16);
    EXPECT_EQ(sem_value(&line.tl.ready), 0);
}

TEST(TaskLine, SeventeenthInsertWaitsForARemove)
{
    Line line(16);
    for (int i = 1; i <= 16; i++)
        task_insert(&line.tl, task_t{i, i});

    std::atomic<bool> done{false};
    std::thread inserter([&] {
        task_insert(&line.tl, task_t{17, 17});
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done.load()) << "the 17th insert did not wait on a full line";

    EXPECT_EQ(task_remove(&line.tl).hit, 1);
    join_or_abort(inserter, done);
    for (int i = 2; i <= 17; i++)
        EXPECT_EQ(task_remove(&line.tl).hit, i);
}

TEST(TaskLine, RemoveWaitsForTheNextInsert)
{
    Line line(16);
    std::atomic<bool> done{false};
    task_t got{};
    std::thread remover([&] {
        got = task_remove(&line.tl);
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done.load()) << "a remove on an empty line did not wait";

    task_insert(&line.tl, task_t{9, 42});
    join_or_abort(remover, done);
    EXPECT_EQ(got.conn_sock, 9);
    EXPECT_EQ(got.hit, 42);
}

// With one slot the inserter can never be more than one item ahead.
TEST(TaskLine, OneSlotAlternatesStrictly)
{
    constexpr int N = 2000;
    Line line(1);
    std::atomic<int> inserted{0};
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 1; i <= N; i++) {
            task_insert(&line.tl, task_t{i, i});
            inserted = i;
        }
        done = true;
    });
    for (int i = 1; i <= N; i++) {
        ASSERT_LE(inserted.load(), i) << "insert ran ahead of the removes";
        ASSERT_EQ(task_remove(&line.tl).hit, i);
    }
    join_or_abort(producer, done);
}

TEST(TaskLine, OneInsertReleasesExactlyOneOfFourRemovers)
{
    Line line(16);
    std::mutex m;
    std::vector<int> got;
    std::atomic<int> finished{0};
    std::vector<std::thread> removers;
    removers.reserve(4);
    for (int i = 0; i < 4; i++)
        removers.emplace_back([&] {
            task_t t = task_remove(&line.tl);
            {
                std::lock_guard<std::mutex> lock(m);
                got.push_back(t.hit);
            }
            finished++;
        });
    std::this_thread::sleep_for(100ms);

    task_insert(&line.tl, task_t{1, 1});
    ASSERT_TRUE(eventually([&] { return finished.load() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(finished.load(), 1) << "one insert released more than one remover";

    for (int i = 2; i <= 4; i++)
        task_insert(&line.tl, task_t{i, i});
    if (!eventually([&] { return finished.load() == 4; })) {
        fprintf(stderr, "removers left waiting with items in the line\n");
        abort();
    }
    for (auto &t : removers)
        t.join();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

// Four inserters and four removers on a short line: every item comes out
// exactly once, and each inserter's items in the order it put them in.
TEST(TaskLine, ManyInsertersAndRemoversLoseNothing)
{
    constexpr int PER_INSERTER = 2000;
    constexpr int THREADS = 4;
    Line line(3);
    std::atomic<int> removed{0};
    std::vector<std::vector<int>> seen(THREADS);
    std::vector<std::thread> threads;
    threads.reserve(THREADS);
    for (int p = 0; p < THREADS; p++)
        threads.emplace_back([&, p] {
            for (int i = 0; i < PER_INSERTER; i++)
                task_insert(&line.tl, task_t{p, i});
        });
    for (int c = 0; c < THREADS; c++)
        threads.emplace_back([&, c] {
            std::vector<int> last(THREADS, -1);
            for (int i = 0; i < PER_INSERTER; i++) {
                task_t t = task_remove(&line.tl);
                seen[static_cast<size_t>(c)].push_back(t.conn_sock * PER_INSERTER + t.hit);
                // One remover sees any inserter's items in increasing order,
                // since the line hands them out in insertion order.
                EXPECT_GT(t.hit, last[static_cast<size_t>(t.conn_sock)]);
                last[static_cast<size_t>(t.conn_sock)] = t.hit;
                removed++;
            }
        });
    if (!eventually([&] { return removed.load() == THREADS * PER_INSERTER; })) {
        fprintf(stderr, "only %d of %d items came out: deadlock\n", removed.load(), THREADS * PER_INSERTER);
        abort();
    }
    for (auto &t : threads)
        t.join();
    std::set<int> all;
    for (const auto &v : seen)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * PER_INSERTER));
}

namespace {

std::atomic<int> signals_taken{0};
void count_signal(int)
{
    signals_taken++;
}

// State letter of one thread of this process ('S' while it sleeps in a
// blocking call).
char thread_state(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = s.rfind(')');
    return paren != std::string::npos && paren + 2 < s.size() ? s[paren + 2] : '?';
}

}  // namespace

// A handler installed without SA_RESTART cuts a semaphore wait short; the
// line must wait again instead of handing out a slot that holds nothing.
TEST(TaskLine, SignalDoesNotCutAWaitShort)
{
    struct sigaction sa = {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    struct sigaction old = {};
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);

    Line line(4);
    std::atomic<pid_t> remover_tid{0};
    std::atomic<bool> done{false};
    task_t got{};
    std::thread remover([&] {
        remover_tid = static_cast<pid_t>(syscall(SYS_gettid));
        got = task_remove(&line.tl);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return remover_tid.load() != 0 && thread_state(remover_tid) == 'S'; }));
    for (int i = 0; i < 3; i++) {
        int before = signals_taken.load();
        pthread_kill(remover.native_handle(), SIGUSR2);
        ASSERT_TRUE(eventually([&] { return signals_taken.load() > before; }));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load()) << "a signal ended the wait on an empty line";

    task_insert(&line.tl, task_t{5, 77});
    join_or_abort(remover, done);
    EXPECT_EQ(got.conn_sock, 5);
    EXPECT_EQ(got.hit, 77);
    sigaction(SIGUSR2, &old, nullptr);
}

TEST(TaskLineDeathTest, InitFailureExitsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    task_line_t tl;
    EXPECT_EXIT(task_line_init(&tl, 0), testing::ExitedWithCode(1), "task_line_init: .*");
}
