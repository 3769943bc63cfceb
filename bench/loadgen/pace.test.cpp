// Arrival clocks: one stream split over several clocks keeps its rate and
// its shape.
#include "bench/loadgen/pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
