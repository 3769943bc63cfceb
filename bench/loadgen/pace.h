// How clients are paced: when the requests of an open-loop run fall due
// (evenly spaced or as a Poisson stream, each clock driven by one thread),
// and how a slow client spreads its exchange: the answer read at a link's
// rate, the request's lines sent some time apart.
//
// Times are CLOCK_MONOTONIC nanoseconds; nothing here reads the clock.
#pragma once

#include "bench/loadgen/options.h"

#include <cstdint>
#include <string_view>
#include <vector>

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

// Pacing timers fall on whole ticks, so that one wake-up of a thread serves
// every slow connection due within that tick instead of each at its own
// nanosecond: with thousands of them the wake-ups, not the reads, would
// cost the generator its CPU.
inline constexpr uint64_t PACE_TICK_NS = 1'000'000;
// The first tick at or after t.
uint64_t pace_tick_after(uint64_t t);

// A paced reader is a token bucket filled at the link's rate. It reads a
// quantum or more at a time, and the bucket holds two quanta: a reader
// woken a little late still keeps the rate, and a link that stood idle
// (while the server had not answered yet) does not bank a burst.
struct read_pacer {
    double ns_per_byte;
    uint64_t quantum;
    double paid_ns;  // the bytes taken so far are paid for up to this time
};

// How many bytes a reader at rate takes per wake-up: about READ_QUANTUM_NS
// of the link, at least one segment of mss bytes (0: no segment size set),
// and at most half of the receive buffer, so that the window opens again
// while the rest waits in the kernel.
inline constexpr double READ_QUANTUM_NS = 4e6;
uint64_t read_quantum(double rate, uint64_t rcvbuf, uint64_t mss);
// An empty bucket at t0 for a link of rate bytes per second.
void read_pacer_init(read_pacer *p, double rate, uint64_t quantum, uint64_t t0);
// The bytes that may be read at t (at most two quanta).
uint64_t read_allowance(const read_pacer *p, uint64_t t);
// Takes n bytes read at t out of the bucket.
void read_take(read_pacer *p, uint64_t t, uint64_t n);
// When the bucket holds one quantum again.
uint64_t read_due(const read_pacer *p);

// Where each line of a request ends (one past its '\n'); a last line
// without one ends with the text. A paced sender sends one line each time.
std::vector<size_t> request_line_ends(std::string_view request);
