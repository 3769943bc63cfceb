// tallyprobe: the most additions per second that one thread of this machine
// makes, the limit beside which tallyfan's rate per thread is shown. It runs
// every variant of the summing loop that the processor can run, on one
// pinned CPU, the variants taking turns, and keeps each one's fastest round.
//
// Usage: tallyprobe [log_nelems [rounds]]   (default 29 and 5; log_nelems
// 10 to 40, rounds 1 to 100)
//
// The result is one JSON line: the CPU, the size and the rounds, the
// variant that tallyfan runs here and its rate, the fastest variant and
// its rate, and every variant's rate, in additions per second.
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tallyfan/sumloop.h"

namespace {

constexpr long DEFAULT_LOG_NELEMS = 29;
constexpr long MIN_LOG_NELEMS = 10;
constexpr long MAX_LOG_NELEMS = 40;
constexpr long DEFAULT_ROUNDS = 5;
constexpr long MAX_ROUNDS = 100;
// Rounds of a small size before the counted ones, so that the clock of the
// core has risen before anything is timed.
constexpr int WARMUP_ROUNDS = 3;
constexpr uint64_t WARMUP_NELEMS = uint64_t{1} << 26;

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The argument at index i as a number in [lo, hi], or def when absent;
// -1 for anything else.
long number_arg(int argc, char **argv, int i, long def, long lo, long hi)
{
    if (i >= argc)
        return def;
    char *end = nullptr;
    errno = 0;
    long v = strtol(argv[i], &end, 10);
    if (errno != 0 || end == argv[i] || *end != '\0' || v < lo || v > hi)
        return -1;
    return v;
}

// Pins the process to the lowest-numbered CPU it may run on; returns it,
// or -1 with errno.
int pin_to_first_cpu()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &set))
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0)
            return -1;
        return cpu;
    }
    errno = ESRCH;
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    long log_nelems = number_arg(argc, argv, 1, DEFAULT_LOG_NELEMS, MIN_LOG_NELEMS, MAX_LOG_NELEMS);
    long rounds = number_arg(argc, argv, 2, DEFAULT_ROUNDS, 1, MAX_ROUNDS);
    if (argc > 3 || log_nelems < 0 || rounds < 0) {
        fprintf(stderr, "Usage: %s [log_nelems [rounds]]   (log_nelems %ld to %ld, rounds 1 to %ld)\n", argv[0],
                MIN_LOG_NELEMS, MAX_LOG_NELEMS, MAX_ROUNDS);
        return 2;
    }
    int cpu = pin_to_first_cpu();
    if (cpu < 0) {
        fprintf(stderr, "tallyprobe: cannot pin to a CPU: %s\n", strerror(errno));
        return 1;
    }

    const sumloop_variant_t *usable[SUMLOOP_NVARIANTS];
    double rate[SUMLOOP_NVARIANTS] = {};  // additions per second, 0 until timed
    int nusable = 0;
    for (const sumloop_variant_t *v = sumloop_variants; v->fn != nullptr; v++) {
        if (sumloop_usable(v))
            usable[nusable++] = v;
    }
    // Not on x86-64, where the SSE2 rows run on every processor.
    if (nusable == 0) {
        fprintf(stderr, "tallyprobe: no variant of the summing loop runs on this processor\n");
        return 1;
    }

    for (int w = 0; w < WARMUP_ROUNDS; w++) {
        for (int i = 0; i < nusable; i++)
            usable[i]->fn(0, WARMUP_NELEMS);
    }
    uint64_t n = uint64_t{1} << log_nelems;
    uint64_t expected = (n / 2) * (n - 1);
    for (long r = 0; r < rounds; r++) {
        for (int i = 0; i < nusable; i++) {
            double start = now_seconds();
            uint64_t total = usable[i]->fn(0, n);
            double seconds = now_seconds() - start;
            if (total != expected) {
                fprintf(stderr, "tallyprobe: %s summed %llu, not %llu\n", usable[i]->name,
                        static_cast<unsigned long long>(total), static_cast<unsigned long long>(expected));
                return 1;
            }
            if (seconds > 0 && static_cast<double>(n) / seconds > rate[i])
                rate[i] = static_cast<double>(n) / seconds;
        }
    }

    const sumloop_variant_t *picked = sumloop_pick();
    int best = 0;
    int picked_at = 0;
    for (int i = 0; i < nusable; i++) {
        if (rate[i] > rate[best])
            best = i;
        if (usable[i] == picked)
            picked_at = i;
    }
    printf("{\"cpu\": %d, \"log_nelems\": %ld, \"rounds\": %ld, \"picked\": \"%s\", \"picked_rate\": %.4g, "
           "\"best\": \"%s\", \"best_rate\": %.4g, \"variants\": {",
           cpu, log_nelems, rounds, picked->name, rate[picked_at], usable[best]->name, rate[best]);
    for (int i = 0; i < nusable; i++)
        printf("%s\"%s\": %.4g", i > 0 ? ", " : "", usable[i]->name, rate[i]);
    printf("}}\n");
    return 0;
}
