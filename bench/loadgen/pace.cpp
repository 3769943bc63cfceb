// Arrival clocks of the open-loop mode, and the pacing of slow clients.
#include "bench/loadgen/pace.h"

#include <algorithm>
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

uint64_t pace_tick_after(uint64_t t)
{
    return (t + PACE_TICK_NS - 1) / PACE_TICK_NS * PACE_TICK_NS;
}

uint64_t read_quantum(double rate, uint64_t rcvbuf, uint64_t mss)
{
    uint64_t q = static_cast<uint64_t>(rate * READ_QUANTUM_NS / 1e9);
    q = std::max(q, mss);
    return std::max<uint64_t>(1, std::min(q, rcvbuf / 2));
}

void read_pacer_init(read_pacer *p, double rate, uint64_t quantum, uint64_t t0)
{
    p->ns_per_byte = 1e9 / rate;
    p->quantum = quantum;
    p->paid_ns = static_cast<double>(t0);
}

// The bucket's depth as time: a link idle for longer banks no more.
static double burst_ns(const read_pacer *p)
{
    return 2.0 * static_cast<double>(p->quantum) * p->ns_per_byte;
}

uint64_t read_allowance(const read_pacer *p, uint64_t t)
{
    double credit = static_cast<double>(t) - p->paid_ns;
    if (credit <= 0)
        return 0;
    // Rounded to the nearest byte, so that at read_due the quantum is
    // there whatever the floating point made of it.
    return std::min(2 * p->quantum, static_cast<uint64_t>(std::llround(credit / p->ns_per_byte)));
}

void read_take(read_pacer *p, uint64_t t, uint64_t n)
{
    p->paid_ns = std::max(p->paid_ns, static_cast<double>(t) - burst_ns(p)) + static_cast<double>(n) * p->ns_per_byte;
}

uint64_t read_due(const read_pacer *p)
{
    return static_cast<uint64_t>(std::ceil(p->paid_ns + static_cast<double>(p->quantum) * p->ns_per_byte));
}

std::vector<size_t> request_line_ends(std::string_view request)
{
    std::vector<size_t> ends;
    for (size_t at = 0; at < request.size();) {
        size_t nl = request.find('\n', at);
        at = nl == std::string_view::npos ? request.size() : nl + 1;
        ends.push_back(at);
    }
    return ends;
}
