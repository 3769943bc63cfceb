// Unit tests of the binary semaphore, the job queue and the thread pool.
#include "thpool/thpool.h"

#include "thpool/thpool_internal.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Seconds stretched by TEST_TIMEOUT_MULTIPLIER for slow (sanitized) builds.
double scaled(double seconds)
{
    // An unset variable, or text that atof reads as zero or less, gives a factor of 1. With
    // TEST_TIMEOUT_MULTIPLIER=3, scaled(5) yields 15.
    const char *m = getenv("TEST_TIMEOUT_MULTIPLIER");
    double k = m != nullptr ? atof(m) : 1.0;
    return seconds * (k > 0 ? k : 1.0);
}

void sleep_s(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Polls pred about every 2 ms until the scaled deadline, on the steady clock so that a change of
// wall time cannot stretch or cut the wait. The last call after the loop means pred runs at least
// once, and a condition that came true during the final sleep still counts.
template <class Pred> bool eventually(Pred pred, double seconds = 5)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaled(seconds));
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// A call run on a thread of its own, so that a test can bound how long it
// blocks. A call that never returns is left running: the test has failed.
struct Background {
    // Shared by the Background and its thread, so that a detached thread can still set done after
    // the Background itself is gone.
    struct State {
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::thread t;

    explicit Background(std::function<void()> f)
    {
        // The thread captures its own copy of the shared pointer and not this, because the
        // Background may be destroyed first. done is set after f returns, so a true value means
        // that the effects of f are complete.
        t = std::thread([s = state, f = std::move(f)] {
            f();
            s->done = true;
        });
    }
    ~Background()
    {
        // Once done is set the join waits just for the thread's last steps. Otherwise the thread
        // must be detached: destroying a std::thread that is still joinable ends the process.
        if (state->done)
            t.join();
        else
            t.detach();
    }
    bool done() const
    {
        return state->done;
    }
    bool returns_within(double seconds)
    {
        return eventually([&] { return done(); }, seconds);
    }
};

// Jobs block on it until the test opens it.
struct Gate {
    // Guards open. Nothing sets open back to false, so a released gate stays open and a later
    // pass() returns without blocking.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void pass()
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers spurious wakeups and also a release() that came before this call,
        // whose notification nobody was there to receive.
        cv.wait(lock, [&] { return open; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        // Every blocked job has to go on, so one notification would not do. It is sent after the
        // lock is dropped, so a woken job need not wait for this thread to let go of the mutex.
        cv.notify_all();
    }
};

int value_of(bsem *b)
{
    pthread_mutex_lock(&b->mutex);
    int v = b->v;
    pthread_mutex_unlock(&b->mutex);
    return v;
}

// Allocated with malloc because whoever ends up owning the record releases it with free. prev
// stays unset: a caller of jobqueue_push fills in just function and arg.
job *make_job(void (*function)(void *), void *arg)
{
    job *j = static_cast<job *>(malloc(sizeof(job)));
    j->function = function;
    j->arg = arg;
    return j;
}

// Counts its calls in the atomic that arg points to. The queue tests may pass null because the
// queue does not call the function. PausedIdlePoolTakesWorkOnlyAfterResume does let it run and
// expects a count of 8.
void never_run(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

/* Binary semaphore */

TEST(Bsem, PostsDoNotAccumulate)
{
    bsem b;
    bsem_init(&b, 0);
    bsem_post(&b);
    bsem_post(&b);
    // The second post finds the value already at 1 and leaves it there; a counting semaphore would
    // stand at 2 and let two waits through.
    EXPECT_EQ(value_of(&b), 1);

    Background first([&] { bsem_wait(&b); });
    ASSERT_TRUE(first.returns_within(5));
    EXPECT_EQ(value_of(&b), 0);

    Background second([&] { bsem_wait(&b); });
    sleep_s(0.2);
    EXPECT_FALSE(second.done()) << "the second wait got through on a merged post";
    // Besides proving that the waiter was merely waiting, this post lets its thread finish while b
    // still exists.
    bsem_post(&b);
    EXPECT_TRUE(second.returns_within(5));
}

TEST(Bsem, PostAllLetsOneWaiterThrough)
{
    bsem b;
    bsem_init(&b, 0);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    waiters.reserve(3);
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&] {
            bsem_wait(&b);
            through++;
        });
    // Gives the three threads time to block, so that the broadcast reaches real waiters and they
    // compete for the single value.
    sleep_s(0.1);
    bsem_post_all(&b);
    ASSERT_TRUE(eventually([&] { return through == 1; }));
    sleep_s(0.2);
    EXPECT_EQ(through, 1);
    // Release the other two, one post each.
    bsem_post(&b);
    // The count must reach 2 before the next post. Two posts in quick succession could merge into
    // one, which would leave the third waiter blocked and the joins below hanging.
    ASSERT_TRUE(eventually([&] { return through == 2; }));
    bsem_post(&b);
    ASSERT_TRUE(eventually([&] { return through == 3; }));
    for (auto &t : waiters)
        t.join();
}

TEST(Bsem, ResetReturnsToZero)
{
    bsem b;
    bsem_init(&b, 1);
    EXPECT_EQ(value_of(&b), 1);
    bsem_reset(&b);
    EXPECT_EQ(value_of(&b), 0);
}

TEST(BsemDeathTest, InitRefusesValuesOtherThanZeroAndOne)
{
    // In this style the child process runs the test binary afresh instead of continuing from a
    // bare fork, which matters when threads of earlier tests may still exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int value : {2, -1}) {
        bsem b;
        EXPECT_EXIT(bsem_init(&b, value), testing::ExitedWithCode(1),
                    "^bsem_init\\(\\): Binary semaphore can take only values 1 or 0$")
            << "value " << value;
    }
}

/* Job queue */

struct JobQueue : testing::Test {
    jobqueue q;
    void SetUp() override
    {
        ASSERT_EQ(jobqueue_init(&q), 0);
    }
    // Destroying the queue also clears it, so a test may end with jobs still queued, as
    // PushOntoEmptyQueue does, without leaking them.
    void TearDown() override
    {
        jobqueue_destroy(&q);
    }
};

TEST_F(JobQueue, PushOntoEmptyQueue)
{
    EXPECT_EQ(q.len, 0);
    EXPECT_EQ(value_of(q.has_jobs), 0);
    job *j = make_job(never_run, nullptr);
    jobqueue_push(&q, j);
    EXPECT_EQ(q.front, j);
    EXPECT_EQ(q.rear, j);
    EXPECT_EQ(q.len, 1);
    EXPECT_EQ(value_of(q.has_jobs), 1);
}

TEST_F(JobQueue, PullFromEmptyQueueLeavesSemaphoreAlone)
{
    EXPECT_EQ(jobqueue_pull(&q), nullptr);
    EXPECT_EQ(value_of(q.has_jobs), 0);
    // Repeats the empty pull with the value at 1. Together the two halves show that such a pull
    // neither posts nor takes a post.
    bsem_post(q.has_jobs);
    EXPECT_EQ(jobqueue_pull(&q), nullptr);
    EXPECT_EQ(value_of(q.has_jobs), 1);
}

TEST_F(JobQueue, PullsInPushOrderAndWakesWhileJobsRemain)
{
    job *jobs[3];
    for (auto &j : jobs) {
        j = make_job(never_run, nullptr);
        jobqueue_push(&q, j);
    }
    EXPECT_EQ(q.len, 3);
    EXPECT_EQ(q.front, jobs[0]);
    EXPECT_EQ(q.rear, jobs[2]);

    // Each pull that leaves work behind posts; the last one does not.
    const int posted_after[] = {1, 1, 0};
    // Waits and then pulls, one wait per job. The three pushes merged into a value of 1; the first
    // wait takes it to 0 and the pull, leaving two jobs, posts it back to 1. The second round does
    // the same with one job left. The third pull leaves none, so the value stays 0. A missing post
    // would block the next wait.
    for (int i = 0; i < 3; i++) {
        bsem_wait(q.has_jobs);
        job *got = jobqueue_pull(&q);
        EXPECT_EQ(got, jobs[i]) << "pull " << i;
        EXPECT_EQ(value_of(q.has_jobs), posted_after[i]) << "pull " << i;
        EXPECT_EQ(q.len, 2 - i);
        free(got);
    }
    EXPECT_EQ(q.front, nullptr);
    EXPECT_EQ(q.rear, nullptr);
    EXPECT_EQ(jobqueue_pull(&q), nullptr);
}

TEST_F(JobQueue, ClearFreesJobsUnrun)
{
    // Serves as the argument of each queued job, so a single call of the function during the clear
    // would show up as a count above 0.
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; i++)
        jobqueue_push(&q, make_job(never_run, &ran));
    jobqueue_clear(&q);
    EXPECT_EQ(q.len, 0);
    EXPECT_EQ(q.front, nullptr);
    EXPECT_EQ(q.rear, nullptr);
    EXPECT_EQ(value_of(q.has_jobs), 0);
    EXPECT_EQ(ran, 0);
    // Still usable after a clear.
    jobqueue_push(&q, make_job(never_run, &ran));
    EXPECT_EQ(q.len, 1);
}

/* Thread pool */

// A job that blocks on a gate while counting how many such jobs run at once.
struct GatedJobs {
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::atomic<int> finished{0};
    std::mutex m;
    // Guarded by m. With several workers the order is that of reaching the lock, which can differ
    // from the order in which the jobs were pulled.
    std::vector<int> started;  // job numbers in the order they began

    struct Arg {
        GatedJobs *jobs;
        int number;
    };
    // The pool is handed pointers to these elements, and each element points back to its
    // GatedJobs. So the vector must not grow, nor the object move or die, while a job is queued or
    // running.
    std::vector<Arg> args;

    explicit GatedJobs(int n)
    {
        for (int i = 0; i < n; i++)
            args.push_back({this, i});
    }

    static void run(void *p)
    {
        Arg *a = static_cast<Arg *>(p);
        GatedJobs *g = a->jobs;
        {
            std::lock_guard<std::mutex> lock(g->m);
            g->started.push_back(a->number);
        }
        int now = ++g->running;
        int seen = g->max_running;
        // Raises max_running to now unless another job has recorded as much. A failed exchange
        // reloads seen: with now at 3 and seen at 2, if another thread has just stored 4, seen
        // becomes 4 and the loop ends without lowering the maximum.
        while (now > seen && !g->max_running.compare_exchange_weak(seen, now)) {
        }
        g->gate.pass();
        g->running--;
        // Counted as the job's last act, before it returns to the pool. A caller that finds
        // finished complete after thpool_wait therefore knows that the jobs got through the gate.
        g->finished++;
    }

    void add_all(threadpool pool)
    {
        for (auto &a : args)
            ASSERT_EQ(thpool_add_work(pool, run, &a), 0);
    }
    std::vector<int> started_order()
    {
        std::lock_guard<std::mutex> lock(m);
        return started;
    }
};

TEST(Thpool, OneWorkerRunsJobsInFifoOrder)
{
    threadpool pool = thpool_init(1);
    ASSERT_NE(pool, nullptr);
    GatedJobs jobs(10);
    // Opened before any job is queued, so the jobs run straight through and, with a single worker,
    // the recorded order is the order of execution.
    jobs.gate.release();
    jobs.add_all(pool);
    Background wait([&] { thpool_wait(pool); });
    ASSERT_TRUE(wait.returns_within(10));
    EXPECT_EQ(jobs.started_order(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    thpool_destroy(pool);
}

TEST(Thpool, FourWorkersRunAtMostFourJobsTakenInOrder)
{
    threadpool pool = thpool_init(4);
    ASSERT_NE(pool, nullptr);
    GatedJobs jobs(10);
    jobs.add_all(pool);

    // Checks both counts because the pool and the job body keep them separately and they need not
    // change at the same moment.
    ASSERT_TRUE(eventually([&] { return jobs.running == 4 && thpool_num_threads_working(pool) == 4; }));
    sleep_s(0.2);
    EXPECT_EQ(jobs.running, 4);
    std::vector<int> first = jobs.started_order();
    // The pool hands out jobs 0 to 3 first, but four threads may record their numbers in any
    // order, such as 2, 0, 3, 1. Sorting compares which jobs began, not who reached the lock
    // first.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3})) << "the first four jobs queued run first";

    jobs.gate.release();
    Background wait([&] { thpool_wait(pool); });
    ASSERT_TRUE(wait.returns_within(10));
    EXPECT_EQ(jobs.finished, 10);
    EXPECT_EQ(jobs.max_running, 4);
    thpool_destroy(pool);
}

TEST(Thpool, WaitReturnsAtOnceOnPoolWithoutWork)
{
    threadpool pool = thpool_init(4);
    ASSERT_NE(pool, nullptr);
    Background wait([&] { thpool_wait(pool); });
    EXPECT_TRUE(wait.returns_within(2));
    thpool_destroy(pool);
}

TEST(Thpool, WaitReturnsOnlyAfterLastJobHasReturned)
{
    threadpool pool = thpool_init(2);
    ASSERT_NE(pool, nullptr);
    GatedJobs jobs(5);
    jobs.add_all(pool);
    // Stored by the waiting thread right after thpool_wait returns, so it shows how many jobs had
    // finished at that moment. The -1 stands for a wait that has not returned yet.
    std::atomic<int> finished_at_return{-1};
    Background wait([&] {
        thpool_wait(pool);
        finished_at_return = jobs.finished.load();
    });
    sleep_s(0.3);
    EXPECT_FALSE(wait.done()) << "wait returned while jobs were running";
    jobs.gate.release();
    ASSERT_TRUE(wait.returns_within(10));
    EXPECT_EQ(finished_at_return, 5);
    thpool_destroy(pool);
}

TEST(Thpool, NumThreadsWorkingCountsRunningJobs)
{
    threadpool pool = thpool_init(4);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thpool_num_threads_working(pool), 0);
    GatedJobs jobs(3);
    // Each new job blocks on the gate and keeps its worker busy, so the count climbs 1, 2, 3. The
    // fourth worker stays idle, which shows that idle workers are not counted.
    for (int k = 1; k <= 3; k++) {
        ASSERT_EQ(thpool_add_work(pool, GatedJobs::run, &jobs.args[k - 1]), 0);
        EXPECT_TRUE(eventually([&] { return thpool_num_threads_working(pool) == k && jobs.running == k; }))
            << "with " << k << " jobs running: " << thpool_num_threads_working(pool);
    }
    jobs.gate.release();
    Background wait([&] { thpool_wait(pool); });
    ASSERT_TRUE(wait.returns_within(10));
    EXPECT_EQ(thpool_num_threads_working(pool), 0);
    thpool_destroy(pool);
}

TEST(Thpool, NegativeCountMakesPoolWithoutWorkers)
{
    threadpool pool = thpool_init(-3);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> ran{0};
    // The job is accepted although nobody can run it. The test must not call thpool_wait here,
    // since the queue would never drain; destroy frees the record unrun.
    ASSERT_EQ(thpool_add_work(pool, never_run, &ran), 0);
    sleep_s(0.2);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(thpool_num_threads_working(pool), 0);
    Background destroy([&] { thpool_destroy(pool); });
    EXPECT_TRUE(destroy.returns_within(5));
    EXPECT_EQ(ran, 0);
}

std::multiset<std::string> own_thread_names()
{
    std::multiset<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // A thread can end between the directory read and the opening of its comm file; the read
        // then fails and the thread is left out.
        if (std::getline(f, name))
            names.insert(name);
    }
    closedir(d);
    return names;
}

int own_thread_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

TEST(Thpool, WorkersAreNamedByIndex)
{
    threadpool pool = thpool_init(4);
    ASSERT_NE(pool, nullptr);
    // Workers of pools destroyed earlier may still be on their way out.
    std::multiset<std::string> names;
    const std::multiset<std::string> expected = {"thpool-0", "thpool-1", "thpool-2", "thpool-3"};
    EXPECT_TRUE(eventually([&] {
        names.clear();
        for (const std::string &name : own_thread_names())
            if (name.rfind("thpool-", 0) == 0)
                names.insert(name);
        // Demands an exact match, so a missing, duplicate or extra worker fails. The names are
        // gathered afresh on each poll.
        return names == expected;
    })) << testing::PrintToString(names);
    thpool_destroy(pool);
}

// Jobs that tick a counter each until they are told to stop.
struct TickingJobs {
    std::atomic<bool> stop{false};
    std::atomic<long> ticks[4] = {};
    struct Arg {
        TickingJobs *jobs;
        int slot;
    } args[4];

    TickingJobs()
    {
        for (int i = 0; i < 4; i++)
            args[i] = {this, i};
    }
    static void run(void *p)
    {
        Arg *a = static_cast<Arg *>(p);
        // A held job cannot see stop. It has to be resumed before it can read the flag and return.
        while (!a->jobs->stop) {
            a->jobs->ticks[a->slot]++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::vector<long> snapshot()
    {
        std::vector<long> v;
        for (auto &t : ticks)
            v.push_back(t.load());
        return v;
    }
    bool all_advance_from(const std::vector<long> &before)
    {
        for (int i = 0; i < 4; i++)
            if (ticks[i] <= before[i])
                return false;
        return true;
    }
};

TEST(Thpool, PauseHoldsRunningJobsAndResumeReleasesEveryWorker)
{
    threadpool pool = thpool_init(4);
    ASSERT_NE(pool, nullptr);
    TickingJobs jobs;
    for (auto &a : jobs.args)
        ASSERT_EQ(thpool_add_work(pool, TickingJobs::run, &a), 0);
    std::vector<long> zero(4, 0);
    // Every slot must have ticked once, which proves that all four workers are inside a job. An
    // idle worker would hold as soon as it woke and never start its job.
    ASSERT_TRUE(eventually([&] { return jobs.all_advance_from(zero); }));

    thpool_pause(pool);
    // Held: the counters stop moving.
    std::vector<long> held;
    // thpool_pause returns before the workers have stopped, so the test looks for two equal
    // snapshots 50 ms apart; a running job ticks many times in that span. held keeps the later one
    // as the baseline for the checks below.
    ASSERT_TRUE(eventually([&] {
        std::vector<long> a = jobs.snapshot();
        sleep_s(0.05);
        held = jobs.snapshot();
        return a == held;
    }));
    sleep_s(0.3);
    EXPECT_EQ(jobs.snapshot(), held) << "a paused job went on";
    // A worker held inside a job still counts as working, because its job has not returned.
    EXPECT_EQ(thpool_num_threads_working(pool), 4);

    thpool_resume(pool);
    EXPECT_TRUE(eventually([&] { return jobs.all_advance_from(held); }, 3))
        << "not every worker came back within about a second";

    jobs.stop = true;
    Background wait([&] { thpool_wait(pool); });
    ASSERT_TRUE(wait.returns_within(10));
    thpool_destroy(pool);
}

// A job may pause its own pool: every worker is held, not just the caller.
struct SelfPausingJobs {
    threadpool pool;
    std::atomic<bool> stop{false};
    std::atomic<long> ticks[2] = {};
    struct Arg {
        SelfPausingJobs *jobs;
        int slot;
    } args[2] = {{this, 0}, {this, 1}};

    static void run(void *p)
    {
        Arg *a = static_cast<Arg *>(p);
        // Linux limits a thread name to 15 characters plus the terminator, so 16 bytes hold any
        // name.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        // The first slot is the one the pause signals first; it pauses once
        // the other job is under way.
        if (std::string(name) == "thpool-0") {
            // 1 - slot picks the other job's counter. The thread name decides who pauses, not the
            // slot, because either worker may have taken either job.
            eventually([&] { return a->jobs->ticks[1 - a->slot] > 0; });
            thpool_pause(a->jobs->pool);
        }
        while (!a->jobs->stop) {
            a->jobs->ticks[a->slot]++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::vector<long> snapshot()
    {
        return {ticks[0].load(), ticks[1].load()};
    }
};

TEST(Thpool, JobThatPausesItsPoolHoldsEveryWorker)
{
    SelfPausingJobs jobs;
    jobs.pool = thpool_init(2);
    ASSERT_NE(jobs.pool, nullptr);
    for (auto &a : jobs.args)
        ASSERT_EQ(thpool_add_work(jobs.pool, SelfPausingJobs::run, &a), 0);
    ASSERT_TRUE(eventually([&] { return thpool_num_threads_working(jobs.pool) == 2; }));
    std::vector<long> held;
    EXPECT_TRUE(eventually([&] {
        std::vector<long> a = jobs.snapshot();
        sleep_s(0.1);
        held = jobs.snapshot();
        return a == held;
    })) << "a worker went on after its pool was paused";

    thpool_resume(jobs.pool);
    jobs.stop = true;
    Background wait([&] { thpool_wait(jobs.pool); });
    ASSERT_TRUE(wait.returns_within(10));
    thpool_destroy(jobs.pool);
}

TEST(Thpool, PausedIdlePoolTakesWorkOnlyAfterResume)
{
    threadpool pool = thpool_init(4);
    ASSERT_NE(pool, nullptr);
    thpool_pause(pool);
    std::atomic<int> ran{0};
    // Runs on its own thread, since a worker held while it owned a queue lock would block
    // thpool_add_work and with it the whole test.
    Background add([&] {
        for (int i = 0; i < 8; i++)
            thpool_add_work(pool, never_run, &ran);
    });
    EXPECT_TRUE(add.returns_within(5)) << "adding work waited for a held worker";
    sleep_s(0.3);
    EXPECT_EQ(ran, 0) << "a paused pool ran a job";

    thpool_resume(pool);
    Background wait([&] { thpool_wait(pool); });
    ASSERT_TRUE(wait.returns_within(10));
    EXPECT_EQ(ran, 8);
    thpool_destroy(pool);
}

// Idle workers take the pause signal only when they next wake, that is after
// the resume: those late signals must not hold anyone.
TEST(Thpool, ResumeRightAfterPauseLeavesNoWorkerHeld)
{
    threadpool pool = thpool_init(4);
    ASSERT_NE(pool, nullptr);
    for (int round = 0; round < 3; round++) {
        thpool_pause(pool);
        thpool_resume(pool);
        GatedJobs jobs(4);
        jobs.add_all(pool);
        // Each job keeps its worker at the gate, so four running at once requires that none of the
        // four workers is held. A single stuck worker would leave the count at 3.
        EXPECT_TRUE(eventually([&] { return jobs.running == 4; }, 3)) << "round " << round;
        jobs.gate.release();
        Background wait([&] { thpool_wait(pool); });
        // The jobs must be over before the round ends, because the pool holds pointers into this
        // round's GatedJobs.
        ASSERT_TRUE(wait.returns_within(10)) << "round " << round;
    }
    thpool_destroy(pool);
}

void count_one(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->fetch_add(1, std::memory_order_relaxed);
}

// Workers that are busy with the queue when the pause comes are held outside
// its locks, so the queue stays open to callers.
TEST(Thpool, AddingWorkNeverWaitsForHeldWorkers)
{
    threadpool pool = thpool_init(4);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> ran{0};
    for (int round = 0; round < 5; round++) {
        // So many tiny jobs keep the workers going in and out of the queue's locks, which makes it
        // likely that the pause reaches some of them there.
        for (int i = 0; i < 20000; i++)
            ASSERT_EQ(thpool_add_work(pool, count_one, &ran), 0);
        thpool_pause(pool);
        Background add([&] {
            for (int i = 0; i < 1000; i++)
                thpool_add_work(pool, count_one, &ran);
        });
        EXPECT_TRUE(add.returns_within(5)) << "round " << round;
        thpool_resume(pool);
        // The adding thread must be finished before the next round starts, and a failure above
        // does not stop the test. Each round adds 20000 + 1000 jobs, hence the total of 5 * 21000
        // = 105000.
        ASSERT_TRUE(add.returns_within(10));
    }
    Background wait([&] { thpool_wait(pool); });
    ASSERT_TRUE(wait.returns_within(20));
    EXPECT_EQ(ran, 5 * 21000);
    thpool_destroy(pool);
}

TEST(Thpool, DestroyNullDoesNothing)
{
    thpool_destroy(nullptr);
}

int own_worker_count()
{
    int n = 0;
    // rfind with position 0 can match just at the start of the name, so this is a prefix test; its
    // result adds 1 or 0.
    for (const std::string &name : own_thread_names())
        n += name.rfind("thpool-", 0) == 0;
    return n;
}

TEST(Thpool, DestroyIdlePoolEndsEveryWorker)
{
    threadpool pool = thpool_init(4);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(own_worker_count(), 4);
    Background destroy([&] { thpool_destroy(pool); });
    EXPECT_TRUE(destroy.returns_within(5));
    EXPECT_TRUE(eventually([&] { return own_worker_count() == 0; })) << own_worker_count() << " workers left";
}

TEST(Thpool, DestroyWaitsForRunningJob)
{
    threadpool pool = thpool_init(2);
    ASSERT_NE(pool, nullptr);
    GatedJobs jobs(1);
    jobs.add_all(pool);
    ASSERT_TRUE(eventually([&] { return jobs.running == 1; }));
    std::atomic<int> finished_at_return{-1};
    Background destroy([&] {
        thpool_destroy(pool);
        finished_at_return = jobs.finished.load();
    });
    sleep_s(0.5);
    EXPECT_FALSE(destroy.done()) << "destroy returned while a job ran";
    jobs.gate.release();
    ASSERT_TRUE(destroy.returns_within(5));
    EXPECT_EQ(finished_at_return, 1);
}

TEST(Thpool, DestroyFreesQueuedJobsUnrunAndLeavesTheirArguments)
{
    threadpool pool = thpool_init(1);
    ASSERT_NE(pool, nullptr);
    // Keeps the single worker busy, so the four jobs added below are certain to be still queued
    // when destroy begins.
    GatedJobs blocker(1);
    blocker.add_all(pool);
    ASSERT_TRUE(eventually([&] { return blocker.running == 1; }));

    // Arguments on the heap: the pool must neither run nor free them.
    std::vector<std::unique_ptr<std::atomic<int>>> args;
    for (int i = 0; i < 4; i++) {
        args.push_back(std::make_unique<std::atomic<int>>(0));
        ASSERT_EQ(thpool_add_work(pool, never_run, args.back().get()), 0);
    }
    Background destroy([&] { thpool_destroy(pool); });
    // Let destroy lower the keep-alive flag before the running job ends.
    sleep_s(scaled(0.3));
    blocker.gate.release();
    ASSERT_TRUE(destroy.returns_within(5));
    // Reading the counters, and freeing them when args goes out of scope, also relies on the pool
    // having left the arguments alone.
    for (auto &a : args)
        EXPECT_EQ(a->load(), 0) << "a queued job ran during destroy";
}

// Runs in a child process: fills the user's task limit with parked threads,
// frees two slots and asks for four workers. Exits 0 when the start failed
// and left no worker running, 4 when the limit cannot be arranged here.
// Run as root, it first takes a user id of its own, which no other process
// counts against.
[[noreturn]] void init_failure_child()
{
    // Gives an id from 200000 to 299999; process 123456 gets 223456. RLIMIT_NPROC counts tasks per
    // user and does not bind root, so the change of id has to come before the threads are created.
    uid_t own_uid = 200000 + static_cast<uid_t>(getpid() % 100000);
    if (geteuid() == 0 && setresuid(own_uid, own_uid, own_uid) != 0)
        _exit(4);
    constexpr int LIMIT = 64;
    rlimit lim = {LIMIT, LIMIT};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0)
        _exit(4);

    static Gate gates[LIMIT];
    static pthread_t parked[LIMIT];
    int k = 0;
    while (k < LIMIT && pthread_create(
                            &parked[k], nullptr,
                            [](void *g) -> void * {
                                static_cast<Gate *>(g)->pass();
                                return nullptr;
                            },
                            &gates[k]) == 0)
        k++;
    // The main thread counts against the limit too, so an enforced limit of 64 allows at most 63
    // parked threads. Reaching 64 means that the limit has no effect here, and fewer than 2 leaves
    // no two slots to free.
    if (k < 2 || k == LIMIT)
        _exit(4);

    int before = own_thread_count();
    for (int i = 0; i < 2; i++) {
        gates[i].release();
        pthread_join(parked[i], nullptr);
    }
    // A task leaves the list only after it stopped counting against the limit.
    if (!eventually([&] { return own_thread_count() == before - 2; }))
        _exit(5);

    int count = own_thread_count();
    // With two free slots, workers 0 and 1 can start and worker 2 cannot, which is why the parent
    // expects the text "thread 2 of 4".
    threadpool pool = thpool_init(4);
    if (pool != nullptr) {
        fputs("thpool_init returned a pool\n", stderr);
        _exit(6);
    }
    if (!eventually([&] { return own_thread_count() == count; })) {
        fputs("workers left running\n", stderr);
        _exit(7);
    }
    for (int i = 2; i < k; i++) {
        gates[i].release();
        pthread_join(parked[i], nullptr);
    }
    // Ends the forked child without running the exit handlers and static destructors it inherited
    // from the test program.
    _exit(0);
}

TEST(Thpool, InitStopsStartedWorkersWhenOneCannotStart)
{
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err_pipe[1], STDERR_FILENO);
        close(err_pipe[0]);
        close(err_pipe[1]);
        init_failure_child();
    }
    // The reader sees end of file once no write end is open. If the parent kept its copy, read
    // would block even after the child had ended.
    close(err_pipe[1]);
    std::string err;
    // Drains the pipe while the child still runs, so that a child with much to say cannot block on
    // a full pipe.
    Background reader([&] {
        char buf[512];
        ssize_t n;
        while ((n = read(err_pipe[0], buf, sizeof(buf))) > 0)
            err.append(buf, static_cast<size_t>(n));
    });
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. That
    // succeeds once, as the child is then reaped; eventually stops at the first true result and
    // does not ask again.
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // err is appended to by the reader thread, so the test must see that thread finished before it
    // uses the string.
    ASSERT_TRUE(reader.returns_within(5));
    close(err_pipe[0]);
    ASSERT_TRUE(ended) << err;
    ASSERT_TRUE(WIFEXITED(status)) << err;
    if (WEXITSTATUS(status) == 4)
        GTEST_SKIP() << "cannot limit the number of threads here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_NE(err.find("thread_init(): Could not create thread: "), std::string::npos) << err;
    EXPECT_NE(err.find("thpool_init(): Could not start thread 2 of 4\n"), std::string::npos) << err;
}

}  // namespace
