// End-to-end behaviour of flipfleet, the toggle server on a pool of four
// worker threads.
#include "tests/helper/e2e.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace e2e;

namespace {

std::string start_line(int hit)
{
    return "第" + std::to_string(hit) + "个客户通信开始\n";
}

std::string end_line(int hit)
{
    return "第" + std::to_string(hit) + "个客户通信结束\n";
}

std::string message_line(int hit, int no, size_t len)
{
    return "toggle服务器收到第" + std::to_string(hit) + "个客户第" + std::to_string(no) + "个消息,长度为" +
           std::to_string(len) + "字节\n";
}

// A running flipfleet whose listening socket is open.
struct Fleet {
    int port = free_port();
    Proc proc = start({bin("flipfleet"), std::to_string(port)});
    int fds_idle = -1;  // descriptors while no client is connected

    Fleet()
    {
        EXPECT_TRUE(wait_listening(proc, port));
        EXPECT_TRUE(proc.wait_output("start main\n"));
        fds_idle = count_fds(proc.pid);
    }
    // Connects and waits until the server has accepted, so that hit numbers
    // follow the order of the calls.
    int connect_accepted(int connected_before)
    {
        int fd = connect_port(port);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(eventually([&] { return count_fds(proc.pid) == fds_idle + connected_before + 1; }))
            << "connection " << connected_before + 1 << " not accepted";
        return fd;
    }
};

}  // namespace

TEST(Flipfleet, PrintsStartMainThenServesEachClientAsOneJob)
{
    Fleet fleet;
    EXPECT_EQ(fleet.proc.out(), "start main\n");

    int fd = connect_port(fleet.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "Hello, World 123\n"));
    EXPECT_EQ(recv_exact(fd, 17), "hELLO, wORLD 123\n");
    close(fd);
    ASSERT_TRUE(fleet.proc.wait_output(end_line(1)));

    // A client that sends nothing: start and end line, no message line.
    fd = connect_port(fleet.port);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(fleet.proc.wait_output(end_line(2)));

    EXPECT_EQ(fleet.proc.out(),
              "start main\n" + start_line(1) + message_line(1, 1, 17) + end_line(1) + start_line(2) + end_line(2));
}

TEST(Flipfleet, ServesFourAtOnceAndQueuesTheFifthAccepted)
{
    Fleet fleet;
    std::vector<int> fds;
    fds.reserve(5);
    for (int i = 0; i < 5; i++)
        fds.push_back(fleet.connect_accepted(i));

    // Client k sends k bytes, so each log line shows whose message it was.
    for (int k = 1; k <= 4; k++) {
        std::string msg(static_cast<size_t>(k), 'a');
        ASSERT_TRUE(send_all(fds[k - 1], msg));
        EXPECT_EQ(recv_exact(fds[k - 1], msg.size()), std::string(msg.size(), 'A')) << "client " << k;
    }
    ASSERT_TRUE(fleet.proc.wait_output("字节\n", 10, 4));
    ASSERT_TRUE(send_all(fds[4], "abcde"));
    EXPECT_TRUE(quiet_for(fds[4], 0.5)) << "a fifth client was served while four were connected";
    std::string out = fleet.proc.out();
    EXPECT_EQ(count(out, "通信开始"), 4) << out;
    EXPECT_EQ(count(out, start_line(5)), 0) << out;
    for (int k = 1; k <= 4; k++) {
        EXPECT_EQ(count(out, start_line(k)), 1) << out;
        EXPECT_EQ(count(out, message_line(k, 1, static_cast<size_t>(k))), 1) << out;
    }

    // One of the four leaves: the queued job starts and answers what waited.
    close(fds[1]);
    EXPECT_EQ(recv_exact(fds[4], 5), "ABCDE");
    ASSERT_TRUE(fleet.proc.wait_output(end_line(2)));
    ASSERT_TRUE(fleet.proc.wait_output(message_line(5, 1, 5)));
    out = fleet.proc.out();
    EXPECT_LT(out.find(end_line(2)), out.find(start_line(5))) << out;

    for (int k : {1, 3, 4, 5})
        close(fds[k - 1]);
    for (int k = 1; k <= 5; k++)
        EXPECT_TRUE(fleet.proc.wait_output(end_line(k))) << "client " << k;
    EXPECT_TRUE(eventually([&] { return count_fds(fleet.proc.pid) == fleet.fds_idle; })) << "descriptors left open";
}

TEST(Flipfleet, RunsMainAndFourNamedWorkers)
{
    Fleet fleet;
    // "start main" comes before the pool starts, and each worker names
    // itself once it runs: the names are read until four workers have them.
    std::vector<std::string> workers, others;
    eventually([&] {
        workers.clear();
        others.clear();
        for (const std::string &name : thread_names(fleet.proc.pid)) {
            if (name.rfind("thpool-", 0) == 0)
                workers.push_back(name);
            else
                others.push_back(name);
        }
        return workers.size() >= 4;
    });
    std::sort(workers.begin(), workers.end());
    EXPECT_EQ(workers, (std::vector<std::string>{"thpool-0", "thpool-1", "thpool-2", "thpool-3"}));
    // Besides the workers only the main thread, and perhaps a sanitizer's
    // helper, both named like the program.
    EXPECT_FALSE(others.empty());
    for (const std::string &name : others)
        EXPECT_EQ(name, "flipfleet");
}

// SIGUSR1 belongs to the pool; a stray one (no pause in force) interrupts
// the receive, send and accept it lands in, and every one of them goes on.
TEST(Flipfleet, GoesOnAfterStrayPauseSignals)
{
    Fleet fleet;
    int fd = fleet.connect_accepted(0);
    ASSERT_TRUE(send_all(fd, "one"));
    ASSERT_EQ(recv_exact(fd, 3), "ONE");

    std::string task_dir = "/proc/" + std::to_string(fleet.proc.pid) + "/task";
    for (int round = 0; round < 3; round++) {
        DIR *d = opendir(task_dir.c_str());
        ASSERT_NE(d, nullptr);
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                syscall(SYS_tgkill, fleet.proc.pid, atoi(e->d_name), SIGUSR1);
        }
        closedir(d);
        sleep_ms(50);
    }
    ASSERT_TRUE(fleet.proc.alive());
    ASSERT_TRUE(send_all(fd, "two"));
    EXPECT_EQ(recv_exact(fd, 3), "TWO");

    int fd2 = connect_port(fleet.port);
    ASSERT_GE(fd2, 0);
    ASSERT_TRUE(send_all(fd2, "three"));
    EXPECT_EQ(recv_exact(fd2, 5), "THREE");
    close(fd2);
    close(fd);
    ASSERT_TRUE(fleet.proc.wait_output(end_line(1)));
    ASSERT_TRUE(fleet.proc.wait_output(end_line(2)));
    std::string out = fleet.proc.out();
    EXPECT_EQ(count(out, end_line(1)), 1) << out;
    EXPECT_EQ(count(out, message_line(1, 2, 3)), 1) << "the exchange was cut short:\n" << out;
}

TEST(Flipfleet, RefusesBusyPortAndWrongArguments)
{
    Fleet fleet;
    Result busy = run({bin("flipfleet"), std::to_string(fleet.port)});
    EXPECT_EQ(exit_code(busy.status), 1);
    EXPECT_EQ(busy.out, "端口号" + std::to_string(fleet.port) + "繁忙\n");

    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{bin("flipfleet")}, {bin("flipfleet"), "1", "2"}}) {
        Result r = run(argv);
        EXPECT_EQ(exit_code(r.status), 1);
        EXPECT_EQ(r.err, "usage: " + bin("flipfleet") + " <port>\n");
        EXPECT_EQ(r.out, "");
    }
}

// Under a task limit that leaves no room for a worker the pool cannot be
// made: the pool says why, and the server ends with status 1.
TEST(Flipfleet, EndsWhenThePoolCannotStart)
{
    if (access("/usr/bin/prlimit", X_OK) != 0 || (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0))
        GTEST_SKIP() << "needs prlimit and setpriv";
    // As root, under a user id of its own: the limit counts every process of
    // the user, and root is exempt from it.
    std::vector<std::string> argv;
    if (geteuid() == 0) {
        std::string uid = std::to_string(200000 + getpid() % 100000);
        argv = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"};
    }
    int port = free_port();
    argv.insert(argv.end(), {"/usr/bin/prlimit", "--nproc=1", bin("flipfleet"), std::to_string(port)});
    // The leak checker would need a thread of its own at exit.
    StartOptions opts;
    opts.env = {"ASAN_OPTIONS=detect_leaks=0"};
    Result r = run(argv, opts);
    EXPECT_EQ(exit_code(r.status), 1) << r.err;
    EXPECT_EQ(r.out, "start main\n");
    EXPECT_EQ(r.err, "thread_init(): Could not create thread: Resource temporarily unavailable\n"
                     "thpool_init(): Could not start thread 0 of 4\n"
                     "flipfleet: cannot serve without the thread pool\n");
}
