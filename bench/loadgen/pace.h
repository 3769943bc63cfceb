// When the requests of an open-loop run fall due: evenly spaced or as a
// Poisson stream, each clock driven by one thread.
#pragma once

#include "bench/loadgen/options.h"

#include <cstdint>

struct arrival_clock {
    arrival_kind kind;
    double gap_ns;    // mean time between two arrivals
    double first_ns;  // when the first one is due
    uint64_t index;   // arrivals handed out so far
    double next_ns;   // when the next one is due (Poisson)
    uint64_t rng;     // state of the random stream
};

// A clock of `rate` arrivals per second from start_ns on. For one stream
// split over n clocks, give each clock rate / n and a start of
// start + k / rate (clock k of n): the constant streams then interleave
// evenly, and the Poisson streams add up to one Poisson stream of the whole
// rate. The seed picks the random stream.
void arrival_init(arrival_clock *a, arrival_kind kind, double rate, uint64_t start_ns, uint64_t seed);
// When the next arrival is due; does not advance the clock.
uint64_t arrival_peek(const arrival_clock *a);
// Hands the next arrival out and returns when it was due.
uint64_t arrival_take(arrival_clock *a);
