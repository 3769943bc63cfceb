// Arrival clocks of the open-loop mode.
#include "bench/loadgen/pace.h"

#include <cmath>

namespace {

// splitmix64: small, fast and good enough to draw exponential gaps.
uint64_t next_random(uint64_t *state)
{
    uint64_t z = (*state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// An exponential gap of the given mean: the time to the next event of a
// Poisson stream. The uniform draw lies in (0, 1], so the log is finite.
double exponential_gap(uint64_t *state, double mean)
{
    double u = (static_cast<double>(next_random(state) >> 11) + 1.0) / 9007199254740992.0;
    return -std::log(u) * mean;
}

}  // namespace

void arrival_init(arrival_clock *a, arrival_kind kind, double rate, uint64_t start_ns, uint64_t seed)
{
    a->kind = kind;
    a->gap_ns = 1e9 / rate;
    a->first_ns = static_cast<double>(start_ns);
    a->index = 0;
    a->rng = seed;
    a->next_ns = a->first_ns;
    if (kind == ARRIVALS_POISSON)
        a->next_ns += exponential_gap(&a->rng, a->gap_ns);
}

uint64_t arrival_peek(const arrival_clock *a)
{
    // Constant gaps are computed from the index, not summed, so rounding
    // does not drift over a long run.
    double due = a->kind == ARRIVALS_CONSTANT ? a->first_ns + static_cast<double>(a->index) * a->gap_ns : a->next_ns;
    return static_cast<uint64_t>(due);
}

uint64_t arrival_take(arrival_clock *a)
{
    uint64_t due = arrival_peek(a);
    a->index++;
    if (a->kind == ARRIVALS_POISSON)
        a->next_ns += exponential_gap(&a->rng, a->gap_ns);
    return due;
}
