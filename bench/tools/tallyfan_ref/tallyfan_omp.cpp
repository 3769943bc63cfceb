// tallyfan_omp: the same sum as tallyfan, the integers 0 to n - 1 for n a
// power of two, written as one OpenMP reduction. Same command line, same
// lines, and the same measured interval (thread start-up to the verdict line).
// Like tallyfan's loop, the reduction runs on the widest vector registers
// the processor has, chosen when the program starts.
#include <omp.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

static constexpr int64_t MAXTHREADS = 16;
static constexpr int64_t MAX_LOG_NELEMS = 63;

static double get_time()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

// The reduction, compiled for each of three vector widths; main picks the
// widest one that the processor runs, as tallyfan picks its own loop. Each
// thread's part of it is an OpenMP simd loop, so every width is used. The
// choice is made in main rather than by the loader, which would run it
// before a sanitizer's run time is ready.
// clang-format off
#define OMP_SUM(name, ...)                                                                      \
    __VA_ARGS__ static uint64_t name(uint64_t n, int nthreads)                                  \
    {                                                                                           \
        uint64_t total = 0;                                                                     \
        _Pragma("omp parallel for simd num_threads(nthreads) schedule(static) reduction(+ : total)") \
        for (uint64_t i = 0; i < n; i++)                                                        \
            total += i;                                                                         \
        return total;                                                                           \
    }
// clang-format on
OMP_SUM(omp_sum_avx512f, __attribute__((target("avx512f"))))
OMP_SUM(omp_sum_avx2, __attribute__((target("avx2"))))
OMP_SUM(omp_sum_sse2)

static uint64_t (*omp_sum_pick())(uint64_t, int)
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return omp_sum_avx512f;
    if (__builtin_cpu_supports("avx2"))
        return omp_sum_avx2;
    return omp_sum_sse2;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        printf("Usage: %s <nthreads> <log_nelems>\n", argv[0]);
        return 0;
    }
    int64_t nthreads = atoi(argv[1]);
    int64_t log_nelems = atoi(argv[2]);
    if (nthreads < 1 || nthreads > MAXTHREADS || log_nelems < 0 || log_nelems > MAX_LOG_NELEMS) {
        printf("Usage: %s <nthreads> <log_nelems>\n", argv[0]);
        return 0;
    }
    uint64_t n = uint64_t{1} << log_nelems;
    // Exactly nthreads threads, each one equal block, as tallyfan splits it.
    omp_set_dynamic(0);

    uint64_t (*omp_sum)(uint64_t, int) = omp_sum_pick();

    double start = get_time();
    uint64_t total = omp_sum(n, static_cast<int>(nthreads));

    uint64_t expected = (n / 2) * (n - 1);
    if (total == expected)
        printf("Correct result: %llu\n", static_cast<unsigned long long>(total));
    else
        printf("Wrong result: %llu\n", static_cast<unsigned long long>(total));
    double end = get_time();
    printf("Time taken: %f seconds\n", end - start);
    return 0;
}
