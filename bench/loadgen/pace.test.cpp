// Arrival clocks: one stream split over several clocks keeps its rate and
// its shape. Slow clients: a paced reader keeps its link's rate however its
// wake-ups fall, and a paced sender's lines are the request's lines.
#include "bench/loadgen/pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// The due times of n arrivals from each of k clocks sharing one stream of
// `rate` per second, merged in order.
std::vector<uint64_t> merged(arrival_kind kind, double rate, int k, int n, uint64_t seed)
{
    const uint64_t start = 1'000'000'000;
    std::vector<arrival_clock> clocks(static_cast<size_t>(k));
    for (int i = 0; i < k; i++)
        arrival_init(&clocks[static_cast<size_t>(i)], kind, rate / k, start + static_cast<uint64_t>(1e9 * i / rate),
                     seed + static_cast<uint64_t>(i));
    std::vector<uint64_t> due;
    for (arrival_clock &c : clocks)
        for (int j = 0; j < n; j++) {
            uint64_t peeked = arrival_peek(&c);
            uint64_t taken = arrival_take(&c);
            EXPECT_EQ(peeked, taken);
            due.push_back(taken);
        }
    std::sort(due.begin(), due.end());
    return due;
}

}  // namespace

TEST(Arrivals, ConstantClocksInterleaveEvenly)
{
    // 3 clocks at 1000/s in all: one arrival per millisecond, none drifting.
    std::vector<uint64_t> due = merged(ARRIVALS_CONSTANT, 1000, 3, 2000, 1);
    for (size_t i = 1; i < due.size(); i++) {
        ASSERT_NEAR(static_cast<double>(due[i] - due[i - 1]), 1e6, 2) << "gap " << i;
    }
    EXPECT_NEAR(static_cast<double>(due.back() - due.front()), 1e6 * 5999, 2);
}

TEST(Arrivals, PoissonClocksAddUpToOneExponentialStream)
{
    // Mean gap 1/rate and, as for exponential gaps, a spread as large as the
    // mean; the same seed gives the same stream.
    const double rate = 5000;
    std::vector<uint64_t> due = merged(ARRIVALS_POISSON, rate, 4, 10000, 42);
    double sum = 0, sq = 0;
    size_t n = due.size() - 1;
    for (size_t i = 1; i < due.size(); i++) {
        double g = static_cast<double>(due[i] - due[i - 1]);
        sum += g;
        sq += g * g;
    }
    double mean = sum / static_cast<double>(n);
    double sd = std::sqrt(sq / static_cast<double>(n) - mean * mean);
    EXPECT_NEAR(mean, 1e9 / rate, 1e9 / rate * 0.05);
    EXPECT_NEAR(sd / mean, 1.0, 0.05);
    EXPECT_EQ(merged(ARRIVALS_POISSON, rate, 4, 100, 42), merged(ARRIVALS_POISSON, rate, 4, 100, 42));
    EXPECT_NE(merged(ARRIVALS_POISSON, rate, 4, 100, 42), merged(ARRIVALS_POISSON, rate, 4, 100, 43));
}

TEST(Pacing, TimersFallOnWholeTicks)
{
    const uint64_t tick = PACE_TICK_NS;
    const uint64_t cases[][2] = {
        {0, 0}, {1, tick}, {tick - 1, tick}, {tick, tick}, {tick + 1, 2 * tick}, {7 * tick + tick / 2, 8 * tick}};
    for (const auto &c : cases)
        EXPECT_EQ(pace_tick_after(c[0]), c[1]) << c[0];
}

TEST(Pacing, ReadQuantumIsAFewMillisecondsOfTheLinkWithinTheBuffer)
{
    struct Case {
        double rate;
        uint64_t rcvbuf, mss, want;
    };
    const Case cases[] = {
        {1e6, 16384, 1460, 4000},    // 4 ms of the link
        {2.1e6, 16384, 1460, 8192},  // capped at half the receive buffer
        {128e3, 16384, 1460, 1460},  // at least one segment
        {128e3, 16384, 0, 512},      // no segment size set: the link alone
        {1e3, 2048, 1460, 1024},     // a tiny buffer wins over the segment
        {10, 16384, 0, 1},           // never nothing
    };
    for (const Case &c : cases)
        EXPECT_EQ(read_quantum(c.rate, c.rcvbuf, c.mss), c.want)
            << "rate " << c.rate << ", rcvbuf " << c.rcvbuf << ", mss " << c.mss;
}

TEST(Pacing, PacedReaderKeepsItsRateWhateverItsWakeUps)
{
    // 1 MiB at 2 MiB/s, woken at each due time's tick and up to 0.9 ms
    // late: the download takes 0.5 s, give or take a quantum, and at no
    // moment is more read than the link brought plus the bucket's two quanta.
    const double rate = 2097152;
    const uint64_t size = 1 << 20, q = 8192, t0 = 5'000'000'123;
    for (uint64_t lag : {uint64_t{0}, uint64_t{300'000}, uint64_t{900'000}}) {
        read_pacer p;
        read_pacer_init(&p, rate, q, t0);
        EXPECT_EQ(read_allowance(&p, t0), 0u) << "the bucket starts empty";
        uint64_t got = 0, t = t0, reads = 0;
        while (got < size) {
            t = pace_tick_after(read_due(&p)) + lag * (reads % 3) / 2;
            uint64_t a = read_allowance(&p, t);
            ASSERT_GE(a, q) << "due, but less than a quantum, at read " << reads;
            uint64_t n = std::min(a, size - got);
            read_take(&p, t, n);
            got += n;
            reads++;
            ASSERT_LE(static_cast<double>(got), rate * static_cast<double>(t - t0) / 1e9 + 2 * q) << "read " << reads;
        }
        double ideal = static_cast<double>(size) / rate * 1e9;
        EXPECT_GE(static_cast<double>(t - t0), ideal - 2.0 * q / rate * 1e9) << "lag " << lag;
        EXPECT_LE(static_cast<double>(t - t0), ideal + 2.0 * q / rate * 1e9) << "lag " << lag;
        EXPECT_LE(reads, size / q + 1) << "lag " << lag;
    }
}

TEST(Pacing, IdleLinkBanksNoMoreThanTwoQuanta)
{
    const double rate = 1e6;  // a byte per microsecond
    const uint64_t q = 4000, t0 = 1'000'000'000;
    read_pacer p;
    read_pacer_init(&p, rate, q, t0);
    EXPECT_EQ(read_allowance(&p, t0 + 1'000'000), 1000u);
    EXPECT_EQ(read_due(&p), t0 + 4'000'000);
    // A second of waiting for the server's answer: two quanta, no more.
    uint64_t t = t0 + 1'000'000'000;
    EXPECT_EQ(read_allowance(&p, t), 2 * q);
    read_take(&p, t, 2 * q);
    EXPECT_EQ(read_allowance(&p, t), 0u);
    EXPECT_EQ(read_due(&p), t + 4'000'000);
    // Reading less than allowed leaves the rest for later.
    read_take(&p, t + 6'000'000, 1000);
    EXPECT_EQ(read_allowance(&p, t + 6'000'000), 5000u);
    EXPECT_EQ(read_due(&p), t + 5'000'000);
}

TEST(Pacing, RequestLinesEndAfterEachNewline)
{
    struct Case {
        std::string request;
        std::vector<size_t> ends;
    };
    const std::string http10 = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: loadgen\r\n\r\n";
    const Case cases[] = {
        {http10, {16, 33, 54, 56}},
        {"GET /\n\n", {6, 7}},
        {"GET / HTTP/1.0\r\nHost: x", {16, 23}},  // a last line without an end
        {"", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(request_line_ends(c.request), c.ends) << c.request;
}
