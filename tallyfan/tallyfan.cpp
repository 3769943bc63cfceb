// tallyfan: measures how fast a chosen number of threads add up the integers
// 0 to n - 1, n a power of two, and checks the total.
#include <pthread.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tallyfan/sumloop.h"

// Most threads a run may use: the size of the partial-sum table.
static constexpr int MAXTHREADS = 16;
// Largest log_nelems: n must fit 64 bits.
static constexpr int64_t MAX_LOG_NELEMS = 63;

// Slot i belongs to thread i, which writes it once, after its loop; the
// main thread reads the slots only after joining every thread.
static uint64_t tallyfan[MAXTHREADS];
// Written before any thread starts, read-only afterwards.
static uint64_t nelems_per_thread;
// The summing loop for this processor; chosen, like nelems_per_thread,
// before any thread starts.
static sumloop_fn sum_loop;

static double get_time()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

// Adds one block in local accumulators, so the loop touches no shared
// memory; the slots lie side by side and are written once each. The sum is
// taken modulo 2^64, so the order of the additions does not change it.
static void *sum(void *vargp)
{
    int index = *static_cast<int *>(vargp);
    uint64_t start = static_cast<uint64_t>(index) * nelems_per_thread;
    uint64_t acc = sum_loop(start, nelems_per_thread);
    tallyfan[index] = acc;
    return nullptr;
}

static void usage(const char *prog)
{
    printf("Usage: %s <nthreads> <log_nelems>\n", prog);
    exit(0);
}

int main(int argc, char **argv)
{
    if (argc != 3)
        usage(argv[0]);
    int64_t nthreads_arg = atoi(argv[1]);
    int64_t log_nelems = atoi(argv[2]);
    // The tables hold 16 threads and n is a 64-bit value.
    if (nthreads_arg < 1 || nthreads_arg > MAXTHREADS || log_nelems < 0 || log_nelems > MAX_LOG_NELEMS)
        usage(argv[0]);
    uint64_t nthreads = static_cast<uint64_t>(nthreads_arg);

    uint64_t n = uint64_t{1} << log_nelems;
    nelems_per_thread = n / nthreads;
    sum_loop = sumloop_pick()->fn;

    pthread_t tid[MAXTHREADS];
    int myid[MAXTHREADS];
    bool started[MAXTHREADS] = {};
    bool all_started = true;

    double start = get_time();
    for (uint64_t i = 0; i < nthreads; i++) {
        myid[i] = static_cast<int>(i);
        int err = pthread_create(&tid[i], nullptr, sum, &myid[i]);
        if (err != 0) {
            fprintf(stderr, "tallyfan: cannot create thread %d: %s\n", myid[i], strerror(err));
            all_started = false;
            continue;
        }
        started[i] = true;
    }
    for (uint64_t i = 0; i < nthreads; i++) {
        if (started[i])
            pthread_join(tid[i], nullptr);
    }

    uint64_t total = 0;
    for (uint64_t i = 0; i < nthreads; i++)
        total += tallyfan[i];

    // n is a power of two, so n / 2 is exact and the product equals the true
    // sum modulo 2^64 at every size, also where (n - 1) * n would wrap first.
    uint64_t expected = (n / 2) * (n - 1);
    if (all_started && total == expected)
        printf("Correct result: %llu\n", static_cast<unsigned long long>(total));
    else
        printf("Wrong result: %llu\n", static_cast<unsigned long long>(total));

    double end = get_time();
    printf("Time taken: %f seconds\n", end - start);
    return 0;
}
