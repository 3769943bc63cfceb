// Unit tests of held log lines: one write per batch, order kept, nothing
// lost at Ctrl+C. Each case runs in a child process whose standard output is
// a pipe, so the test runner's own output stays apart.
#include "common/server.h"
#include "common/signals.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct child_run {
    std::string out;
    int status;
};

// Runs body in a child whose standard output is a pipe; step, when given,
// runs in the parent with the child's output pipe and the two ends of a
// control pipe pair while the child runs.
child_run run_child(const std::function<void(int ctl_in, int ctl_out)> &body,
                    const std::function<void(int out_fd, int ctl_in, int ctl_out)> &step = nullptr)
{
    int out[2], to_child[2], to_parent[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(to_parent), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        close(to_child[1]);
        close(to_parent[0]);
        alarm(10);
        body(to_child[0], to_parent[1]);
        _exit(0);
    }
    close(out[1]);
    close(to_child[0]);
    close(to_parent[1]);
    if (step)
        step(out[0], to_parent[0], to_child[1]);
    close(to_child[1]);
    close(to_parent[0]);
    child_run r{};
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

bool readable_now(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

}  // namespace

TEST(LogBatch, HeldLinesGoOutTogetherAtRelease)
{
    child_run r = run_child(
        [](int ctl_in, int ctl_out) {
            log_batch batch;
            log_hold(&batch);
            log_printf("one %d\n", 1);
            log_printf("two\n");
            EXPECT_TRUE(log_append_held("three\n", 6));
            char c = 'h';
            (void)!write(ctl_out, &c, 1);
            (void)!read(ctl_in, &c, 1);
            log_release();
            log_printf("after\n");
        },
        [](int out_fd, int ctl_in, int ctl_out) {
            char c;
            ASSERT_EQ(read(ctl_in, &c, 1), 1);
            EXPECT_FALSE(readable_now(out_fd)) << "held lines went out before the release";
            (void)!write(ctl_out, &c, 1);
            // The three held lines arrive in one piece.
            char buf[256];
            ssize_t n = read(out_fd, buf, sizeof(buf));
            ASSERT_GT(n, 0);
            std::string first(buf, static_cast<size_t>(n));
            EXPECT_TRUE(first.rfind("one 1\ntwo\nthree\n", 0) == 0) << first;
        });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST(LogBatch, LongLinesKeepTheirOrderAndStandardErrorIsNotHeld)
{
    child_run r = run_child([](int, int) {
        std::string longline(LOG_BATCH_SIZE + 100, 'x');
        std::string mid(LOG_BATCH_SIZE - 10, 'y');
        log_batch batch;
        log_hold(&batch);
        log_printf("a\n");
        log_printf("%s\n", longline.c_str());
        log_printf("b\n");
        log_printf("%s\n", mid.c_str());
        log_printf("c\n");
        EXPECT_FALSE(log_append_held(longline.c_str(), longline.size()));
        log_release();
        EXPECT_FALSE(log_held());
        EXPECT_FALSE(log_append_held("x\n", 2));
    });
    std::string longline(LOG_BATCH_SIZE + 100, 'x');
    std::string mid(LOG_BATCH_SIZE - 10, 'y');
    EXPECT_EQ(r.out, "a\n" + longline + "\nb\n" + mid + "\nc\n");
}

TEST(LogBatch, CtrlCWaitsForLinesHeldByAnotherThread)
{
    child_run r = run_child([](int, int) {
        install_ctrlc_handler();
        std::atomic<bool> holding{false};
        std::thread holder([&] {
            log_batch batch;
            log_hold(&batch);
            log_printf("held line\n");
            holding = true;
            // Busy for a while inside the hold, as a transaction between
            // two log lines is; SIGINT reaches the main thread meanwhile.
            timespec start, now;
            clock_gettime(CLOCK_MONOTONIC, &start);
            do
                clock_gettime(CLOCK_MONOTONIC, &now);
            while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 200000000L);
            log_release();
            for (;;)
                pause();
        });
        while (!holding)
            std::this_thread::yield();
        kill(getpid(), SIGINT);
        for (;;)
            pause();
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    EXPECT_EQ(r.out, "held line\n您按下了Ctrl+C终止了Web服务器\n");
}

TEST(LogBatch, CtrlCOnTheHoldingThreadWritesItsLinesFirst)
{
    child_run r = run_child([](int, int) {
        install_ctrlc_handler();
        log_batch batch;
        log_hold(&batch);
        log_printf("first\n");
        log_printf("second\n");
        raise(SIGINT);
        log_printf("never\n");
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    EXPECT_EQ(r.out, "first\nsecond\n您按下了Ctrl+C终止了Web服务器\n");
}

// Everything a file written by the test holds, read from its start.
std::string read_from_start(int fd)
{
    std::string got;
    char buf[65536];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

// Runs body in a child whose standard output is a pipe drained a kilobyte
// at a time with pauses, so that long writes are taken in pieces; returns
// what came. The child must end with status 0 (body may end it itself).
std::string slow_pipe_output(const std::function<void()> &body)
{
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        alarm(20);
        body();
        _exit(0);
    }
    close(out[1]);
    std::string got;
    char buf[1024];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) {
        got.append(buf, static_cast<size_t>(n));
        timespec pause = {0, 20000};
        nanosleep(&pause, nullptr);
    }
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return got;
}

// Threads write short batches and lines longer than a pipe takes at once
// through the log's lock, to a pipe drained slowly (so that the long writes
// are cut into pieces) and to a regular file: every line arrives whole.
TEST(LogWrite, ConcurrentShortAndLongLinesStayWhole)
{
    static constexpr int threads = 4, rounds = 40;
    static constexpr size_t short_len = 100, long_len = 3 * PIPE_BUF + 7;
    auto writer = [] {
        std::thread t[threads];
        for (int k = 0; k < threads; k++)
            t[k] = std::thread([k] {
                char fill = static_cast<char>('a' + k);
                std::string batch;
                for (size_t i = 0; batch.size() + short_len <= PIPE_BUF; i++)
                    batch += std::string(short_len - 1, fill) + "\n";
                std::string longline = std::string(long_len - 1, static_cast<char>('A' + k)) + "\n";
                for (int i = 0; i < rounds; i++) {
                    log_write_locked(batch.data(), batch.size());
                    log_write_locked(longline.data(), longline.size());
                }
            });
        for (auto &x : t)
            x.join();
    };
    auto check = [](const std::string &out) {
        size_t lines = 0, start = 0;
        for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1, lines++) {
            std::string line = out.substr(start, end - start);
            ASSERT_FALSE(line.empty());
            bool is_long = line[0] >= 'A' && line[0] < 'A' + threads;
            ASSERT_EQ(line.size() + 1, is_long ? long_len : short_len) << "line " << lines << " cut or mixed";
            ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << lines << " mixed";
        }
        EXPECT_EQ(start, out.size());
        EXPECT_EQ(lines, static_cast<size_t>(threads) * rounds * (1 + PIPE_BUF / short_len));
    };

    // A pipe, drained a little at a time.
    check(slow_pipe_output(writer));
    // A regular file.
    {
        char path[] = "/tmp/logwrite-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fd, STDOUT_FILENO);
            close(fd);
            alarm(20);
            writer();
            _exit(0);
        }
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string got = read_from_start(fd);
        close(fd);
        check(got);
    }
}

// Output of the processes that fill(k) runs in, k = 0 .. n-1, forked from
// one child whose standard output is a slowly drained pipe.
std::string drain_forked_writers(int n, const std::function<void(int)> &fill)
{
    return slow_pipe_output([&] {
        std::vector<pid_t> kids;
        for (int k = 0; k < n; k++) {
            pid_t kid = fork();
            if (kid == 0) {
                fill(k);
                _exit(0);
            }
            kids.push_back(kid);
        }
        int bad = 0;
        for (pid_t kid : kids) {
            int st;
            if (waitpid(kid, &st, 0) != kid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
                bad++;
        }
        _exit(bad == 0 ? 0 : 1);
    });
}

// What each writer process k of the tests below logs: per round a long
// line, then a short and a long one held in a batch.
constexpr int LONG_LINE_LEN = 6000;

void log_long_and_short_lines(int k, int rounds)
{
    std::string fill(LONG_LINE_LEN, static_cast<char>('a' + k));
    for (int i = 0; i < rounds; i++) {
        log_printf("%d:%s\n", k, fill.c_str());
        log_batch batch;
        log_hold(&batch);
        log_printf("%d:short\n", k);
        log_printf("%d:%s\n", k, fill.c_str());
        log_release();
    }
}

// Every line of got is one of those lines whole, and each of the procs
// writers has all 3 * rounds of its lines there.
void expect_whole_lines(const std::string &got, int procs, int rounds)
{
    std::vector<int> seen(static_cast<size_t>(procs));
    size_t start = 0;
    for (size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = got.substr(start, end - start);
        int k = line[0] - '0';
        ASSERT_TRUE(k >= 0 && k < procs && line[1] == ':') << "line starts mixed: " << line.substr(0, 40);
        std::string rest = line.substr(2);
        ASSERT_TRUE(rest == "short" || rest == std::string(LONG_LINE_LEN, static_cast<char>('a' + k)))
            << "line of process " << k << " cut or mixed, " << rest.size() << " bytes";
        seen[static_cast<size_t>(k)]++;
    }
    EXPECT_EQ(start, got.size());
    for (int k = 0; k < procs; k++)
        EXPECT_EQ(seen[static_cast<size_t>(k)], 3 * rounds) << "process " << k;
}

// A writer process that takes the log lock and stays stuck in the middle
// of a write to the pipe out, which nobody reads; returns once the pipe is
// full (its pid), or -1 when it did not fill within 10 s.
pid_t stuck_writer(const int out[2])
{
    pid_t stuck = fork();
    if (stuck == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        alarm(20);
        // Far more than the pipe holds while nobody reads: the write blocks
        // with the lock taken.
        std::string huge(1 << 20, 'x');
        huge.back() = '\n';
        log_write_locked(huge.data(), huge.size());
        _exit(0);
    }
    for (int i = 0; i < 2000; i++) {
        int queued = 0;
        if (ioctl(out[0], FIONREAD, &queued) == 0 && queued >= 65536)
            return stuck;
        timespec pause = {0, 5L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(stuck, SIGKILL);
    waitpid(stuck, nullptr, 0);
    return -1;
}

// Processes forked from one server share its log lock: their long lines,
// printed and held, reach one slow pipe whole.
TEST(LogWrite, LinesOfForkedProcessesStayWhole)
{
    static constexpr int procs = 6, rounds = 30;
    std::string got = drain_forked_writers(procs, [](int k) { log_long_and_short_lines(k, rounds); });
    expect_whole_lines(got, procs, rounds);
}

// A process that dies in the middle of a long write, holding the log lock,
// does not stop the others from logging.
TEST(LogWrite, AWriterThatDiesHoldingTheLockBlocksNoOne)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Once the pipe is full the writer is stuck in the middle of its write.
    pid_t stuck = stuck_writer(out);
    ASSERT_GT(stuck, 0);
    kill(stuck, SIGKILL);
    waitpid(stuck, nullptr, 0);

    pid_t next = fork();
    if (next == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        alarm(5);
        log_printf("after the dead writer\n");
        _exit(0);
    }
    close(out[1]);
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status;
    waitpid(next, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the next writer was stopped: " << status;
    // The dead writer's piece stays cut, but is ended; the next line
    // follows on a line of its own.
    const std::string after = "x\nafter the dead writer\n";
    EXPECT_TRUE(got.size() > after.size() && got.compare(got.size() - after.size(), after.size(), after) == 0);
}

// On a regular file the kernel keeps every write whole by itself: writers
// there neither wait for the log lock (held meanwhile by a writer stuck on a
// full pipe) nor let their long lines mix with other processes' lines.
TEST(LogWrite, AFileNeedsNoLockAndItsLinesStayWhole)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t stuck = stuck_writer(out);
    ASSERT_GT(stuck, 0);

    // The file needs no name: the writers inherit the descriptor, which is
    // closed however the test ends.
    struct closing_fd {
        int fd;
        ~closing_fd()
        {
            if (fd >= 0)
                close(fd);
        }
    };
    char path[] = "/tmp/logfile-XXXXXX";
    closing_fd log_file{mkstemp(path)};
    int file = log_file.fd;
    if (file >= 0)
        unlink(path);
    ASSERT_GE(file, 0);
    static constexpr int procs = 4, rounds = 30;
    std::vector<pid_t> kids;
    for (int k = 0; k < procs; k++) {
        pid_t kid = fork();
        if (kid == 0) {
            dup2(file, STDOUT_FILENO);
            alarm(10);
            log_long_and_short_lines(k, rounds);
            _exit(0);
        }
        kids.push_back(kid);
    }
    for (pid_t kid : kids) {
        int st;
        ASSERT_EQ(waitpid(kid, &st, 0), kid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a file writer waited for the lock: " << st;
    }
    kill(stuck, SIGKILL);
    waitpid(stuck, nullptr, 0);
    close(out[0]);
    close(out[1]);

    expect_whole_lines(read_from_start(file), procs, rounds);
}

// What a time-out variable (the request and the send time-outs of the web
// servers) may say, and what it then means, for two defaults.
TEST(TimeoutFromEnv, ValuesAndTheDefault)
{
    constexpr long DEFAULT = -1;  // the default the caller gives
    struct Case {
        const char *value;  // null: unset
        long ms;
        bool complains;
    };
    const Case cases[] = {
        {nullptr, DEFAULT, false}, {"", DEFAULT, false},     {"2", 2000, false},         {"0.25", 250, false},
        {"0.0001", 1, false},      {"0", 0, false},          {"86400", 86400000, false}, {"86401", DEFAULT, true},
        {"-1", DEFAULT, true},     {"1e3", DEFAULT, true},   {" 5", DEFAULT, true},      {"5s", DEFAULT, true},
        {".", DEFAULT, true},      {"1.2.3", DEFAULT, true}, {"0x10", DEFAULT, true},
    };
    for (long default_ms : {DEFAULT_REQUEST_TIMEOUT_MS, DEFAULT_SEND_TIMEOUT_MS, 5000L}) {
        for (const Case &c : cases) {
            SCOPED_TRACE((c.value != nullptr ? std::string("\"") + c.value + "\"" : std::string("unset")) +
                         ", default " + std::to_string(default_ms) + " ms");
            if (c.value != nullptr)
                setenv("TEST_TIMEOUT_VAR", c.value, 1);
            else
                unsetenv("TEST_TIMEOUT_VAR");
            testing::internal::CaptureStderr();
            long ms = timeout_from_env("TEST_TIMEOUT_VAR", default_ms);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(ms, c.ms == DEFAULT ? default_ms : c.ms);
            EXPECT_EQ(!err.empty(), c.complains) << err;
            if (c.complains) {
                EXPECT_NE(err.find("TEST_TIMEOUT_VAR"), std::string::npos) << err;
                EXPECT_NE(err.find("stays " + std::to_string(default_ms / 1000) + " s"), std::string::npos) << err;
            }
        }
    }
    unsetenv("TEST_TIMEOUT_VAR");
}

// A minimum rate is read as a time-out is: the same forms, the same
// complaint naming the variable and the value kept.
TEST(RateFromEnv, ValuesAndTheDefault)
{
    constexpr long DEFAULT = -1;
    struct Case {
        const char *value;  // null: unset
        long rate;
        bool complains;
    };
    const Case cases[] = {
        {nullptr, DEFAULT, false},
        {"", DEFAULT, false},
        {"1500", 1500, false},
        {"0", 0, false},
        {"0.4", 1, false},
        {"2.5", 3, false},
        {"1000000000", 1000000000, false},
        {"1000000001", DEFAULT, true},
        {"-5", DEFAULT, true},
        {"1e3", DEFAULT, true},
        {"1k", DEFAULT, true},
        {" 1", DEFAULT, true},
        {".", DEFAULT, true},
    };
    for (long default_rate : {DEFAULT_SEND_MIN_RATE, 0L}) {
        for (const Case &c : cases) {
            SCOPED_TRACE((c.value != nullptr ? std::string("\"") + c.value + "\"" : std::string("unset")) +
                         ", default " + std::to_string(default_rate));
            if (c.value != nullptr)
                setenv("TEST_RATE_VAR", c.value, 1);
            else
                unsetenv("TEST_RATE_VAR");
            testing::internal::CaptureStderr();
            long rate = rate_from_env("TEST_RATE_VAR", default_rate);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(rate, c.rate == DEFAULT ? default_rate : c.rate);
            EXPECT_EQ(!err.empty(), c.complains) << err;
            if (c.complains) {
                EXPECT_NE(err.find("TEST_RATE_VAR"), std::string::npos) << err;
                EXPECT_NE(err.find("stays " + std::to_string(default_rate) + " B/s"), std::string::npos) << err;
            }
        }
    }
    unsetenv("TEST_RATE_VAR");
}
