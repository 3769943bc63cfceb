// End-to-end behaviour of tallyfan, the parallel sum benchmark.
#include "tests/helper/e2e.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// The sum of 0 .. 2^log_nelems - 1 modulo 2^64, formed in 128 bits.
uint64_t true_sum(int log_nelems)
{
    unsigned __int128 n = static_cast<unsigned __int128>(1) << log_nelems;
    return static_cast<uint64_t>(n * (n - 1) / 2);
}

const std::regex time_line(R"(Time taken: [0-9]+\.[0-9]{6} seconds\n)");

// Seconds from the time line of a correct run of prog with one thread.
double seconds_of(const std::string &prog, int log_nelems)
{
    std::string log = std::to_string(log_nelems);
    Result r = run({bin(prog), "1", log}, {}, 300);
    std::smatch m;
    std::regex correct("^Correct result: " + std::to_string(true_sum(log_nelems)) +
                       "\nTime taken: ([0-9]+\\.[0-9]{6}) seconds\n$");
    EXPECT_TRUE(std::regex_match(r.out, m, correct)) << prog << " 1 " << log << ": " << r.out << r.err;
    return m.empty() ? 0 : std::strtod(m[1].str().c_str(), nullptr);
}

struct SumCase {
    const char *nthreads;
    const char *log_nelems;
    std::string verdict;  // the first line
};

}  // namespace

TEST(Tallyfan, PrintsVerdictAndTimeLine)
{
    const SumCase cases[] = {
        {"4", "20", "Correct result: " + std::to_string(true_sum(20)) + "\n"},
        {"1", "0", "Correct result: 0\n"},
        {"16", "5", "Correct result: 496\n"},
        {"16", "32", "Correct result: 9223372034707292160\n"},
        // Blocks of 5 values cover 0 to 14 only.
        {"3", "4", "Wrong result: 105\n"},
        // Blocks of no value.
        {"8", "2", "Wrong result: 0\n"},
        // The total wraps modulo 2^64; a correct one is still called correct.
        {"16", "33", "Correct result: " + std::to_string(true_sum(33)) + "\n"},
        // n = 2^34 in 3 blocks misses one value, 2^34 - 1.
        {"3", "34", "Wrong result: " + std::to_string(true_sum(34) - ((uint64_t{1} << 34) - 1)) + "\n"},
    };
    for (const SumCase &c : cases) {
        SCOPED_TRACE(std::string(c.nthreads) + " " + c.log_nelems);
        Result r = run({bin("tallyfan"), c.nthreads, c.log_nelems}, {}, 120);
        EXPECT_EQ(exit_code(r.status), 0);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.rfind(c.verdict, 0), 0u) << r.out;
        std::string rest = r.out.substr(c.verdict.size());
        EXPECT_TRUE(std::regex_match(rest, time_line)) << r.out;
    }
}

TEST(Tallyfan, RefusesArgumentsWithUsageLineAndStatusZero)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"4"},
        {"4", "20", "1"},
        // Outside 1 to 16 threads or 0 to 63 for the logarithm.
        {"0", "3"},
        {"17", "3"},
        {"-1", "3"},
        {"x", "3"},
        {"4", "64"},
        {"4", "-1"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> argv = {bin("tallyfan")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string shown;
        for (const auto &a : args)
            shown += " " + a;
        SCOPED_TRACE("args:" + shown);
        Result r = run(argv);
        EXPECT_EQ(exit_code(r.status), 0);
        EXPECT_EQ(r.out, "Usage: " + bin("tallyfan") + " <nthreads> <log_nelems>\n");
        EXPECT_EQ(r.err, "");
    }
}

// Under a task limit that leaves no room for a thread: every failed creation
// is reported, and a total that happens to match (0 for a single value 0) is
// still not called correct.
TEST(Tallyfan, ReportsThreadsThatCannotBeCreated)
{
    // As root, under a user id of its own: the limit counts every process of
    // the user, and root is exempt from it.
    std::vector<std::string> argv;
    if (geteuid() == 0) {
        std::string uid = std::to_string(200000 + getpid() % 100000);
        argv = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"};
    }
    argv.insert(argv.end(), {"/usr/bin/prlimit", "--nproc=1", bin("tallyfan")});
    if (access("/usr/bin/prlimit", X_OK) != 0 || (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0))
        GTEST_SKIP() << "needs prlimit and setpriv";
    // The leak checker would need a thread of its own at exit.
    StartOptions opts;
    opts.env = {"ASAN_OPTIONS=detect_leaks=0"};

    struct LimitCase {
        const char *nthreads, *log_nelems;
        int failures;
    };
    for (const LimitCase &c : {LimitCase{"1", "0", 1}, LimitCase{"4", "20", 4}}) {
        SCOPED_TRACE(std::string(c.nthreads) + " " + c.log_nelems);
        std::vector<std::string> cmd = argv;
        cmd.insert(cmd.end(), {c.nthreads, c.log_nelems});
        Result r = run(cmd, opts);
        if (r.err.find("tallyfan: cannot create thread") == std::string::npos && r.out.rfind("Correct", 0) == 0)
            GTEST_SKIP() << "the task limit does not apply here";
        EXPECT_EQ(exit_code(r.status), 0) << r.err;
        EXPECT_EQ(count(r.err, "tallyfan: cannot create thread "), c.failures) << r.err;
        EXPECT_EQ(count(r.err, "tallyfan: cannot create thread 0: "), 1) << r.err;
        ASSERT_EQ(r.out.rfind("Wrong result: 0\n", 0), 0u) << r.out;
        EXPECT_TRUE(std::regex_match(r.out.substr(16), time_line)) << r.out;
    }
}

// The additions are made, one per value: 1024 times the values take far more
// than 16 times as long. A loop replaced by its closed form would take the
// same few microseconds at both sizes. The small size gets its fastest of
// three runs, so that a delay there cannot make the ratio look large; a
// delay in the large run only makes it larger.
TEST(Tallyfan, TimeGrowsWithTheNumberOfValues)
{
    std::vector<std::string> progs = {"tallyfan"};
    if (access(bin("tallyfan_omp").c_str(), X_OK) == 0)
        progs.push_back("tallyfan_omp");
    for (const std::string &prog : progs) {
        SCOPED_TRACE(prog);
        double small = seconds_of(prog, 24);
        for (int i = 0; i < 2; i++)
            small = std::min(small, seconds_of(prog, 24));
        double large = seconds_of(prog, 34);
        EXPECT_GT(large, 16 * small) << "2^24 values in " << small << " s, 2^34 in " << large << " s";
    }
}

// The probe names the variant tallyfan runs here and rates every variant it
// tried; its fastest variant is among them.
TEST(Tallyprobe, RatesEveryVariantOnOneCpu)
{
    Result r = run({bin("tallyprobe"), "20", "2"}, {}, 120);
    ASSERT_EQ(exit_code(r.status), 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    const std::regex shape(R"re(^\{"cpu": [0-9]+, "log_nelems": 20, "rounds": 2, "picked": "([a-z0-9]+ x[0-9]+)", )re"
                           R"re("picked_rate": [0-9.e+]+, "best": "([a-z0-9]+ x[0-9]+)", "best_rate": [0-9.e+]+, )re"
                           R"re("variants": \{(.*)\}\}\n$)re");
    ASSERT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
    std::string variants = m[3];
    EXPECT_NE(variants.find("\"" + m[1].str() + "\": "), std::string::npos) << r.out;
    EXPECT_NE(variants.find("\"" + m[2].str() + "\": "), std::string::npos) << r.out;
    // The baseline variants run everywhere.
    for (const char *v : {"sse2 x1", "sse2 x2", "sse2 x4", "sse2 x8"})
        EXPECT_NE(variants.find(std::string("\"") + v + "\": "), std::string::npos) << v << ": " << r.out;
}

TEST(Tallyprobe, RefusesArgumentsWithUsageAndStatusTwo)
{
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"9"}, {"41"}, {"20", "0"}, {"20", "101"}, {"x"}, {"20", "2", "1"}}) {
        std::vector<std::string> argv = {bin("tallyprobe")};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        Result r = run(argv);
        EXPECT_EQ(exit_code(r.status), 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("Usage: " + bin("tallyprobe") + " [log_nelems [rounds]]", 0), 0u) << r.err;
    }
}
