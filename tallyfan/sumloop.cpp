// The summing loop, written once over GCC's generic vector types and
// compiled for three register widths; the build compiles this file at -O3.
#include "tallyfan/sumloop.h"

#include <cstring>

namespace {

// Accumulator chains of the variant that tallyfan runs: enough independent
// additions in flight to keep every vector adder busy, few enough that the
// indexes and partial sums (two registers a chain) and the step stay in
// registers: AVX-512 has 32 vector registers, AVX2 and SSE2 16. tallyprobe
// rates every count.
constexpr int WIDE_REGISTER_CHAINS = 8;
constexpr int DEFAULT_CHAINS = 4;

typedef uint64_t v2u64 __attribute__((vector_size(16)));
typedef uint64_t v4u64 __attribute__((vector_size(32)));
typedef uint64_t v8u64 __attribute__((vector_size(64)));

// Lane l of chain c holds the value start + c * LANES + l and moves on by
// LANES * CHAINS per step, so the chains together visit every value of the
// block once; the values past the last whole step are added one by one.
template <typename V, int CHAINS>
inline __attribute__((always_inline)) uint64_t sum_body(uint64_t start, uint64_t count)
{
    constexpr uint64_t LANES = sizeof(V) / sizeof(uint64_t);
    constexpr uint64_t STEP = LANES * CHAINS;
    uint64_t steps = count / STEP;
    uint64_t acc = 0;
    if (steps > 0) {
        V idx[CHAINS];
        V part[CHAINS];
        for (int c = 0; c < CHAINS; c++) {
            for (uint64_t l = 0; l < LANES; l++)
                idx[c][l] = start + static_cast<uint64_t>(c) * LANES + l;
            part[c] = V{};
        }
        V step = V{} + STEP;
        for (uint64_t s = 0; s < steps; s++) {
            // The optimiser cannot see through this, so it knows neither the
            // counter nor the number of steps, and no closed form can stand
            // in for the loop; it emits no instruction.
            asm("" : "+r"(s));
            for (int c = 0; c < CHAINS; c++) {
                part[c] += idx[c];
                idx[c] += step;
            }
        }
        for (int c = 1; c < CHAINS; c++)
            part[0] += part[c];
        for (uint64_t l = 0; l < LANES; l++)
            acc += part[0][l];
    }
    // Counted, not compared with start + count, which wraps for a block
    // that ends at 2^64.
    for (uint64_t k = steps * STEP; k < count; k++) {
        asm("" : "+r"(k));
        acc += start + k;
    }
    return acc;
}

#define SUMLOOP_WIDTHS(chains)                                                                                         \
    __attribute__((target("avx512f"))) uint64_t sum_avx512f_##chains(uint64_t start, uint64_t count)                   \
    {                                                                                                                  \
        return sum_body<v8u64, chains>(start, count);                                                                  \
    }                                                                                                                  \
    __attribute__((target("avx2"))) uint64_t sum_avx2_##chains(uint64_t start, uint64_t count)                         \
    {                                                                                                                  \
        return sum_body<v4u64, chains>(start, count);                                                                  \
    }                                                                                                                  \
    uint64_t sum_sse2_##chains(uint64_t start, uint64_t count)                                                         \
    {                                                                                                                  \
        return sum_body<v2u64, chains>(start, count);                                                                  \
    }

SUMLOOP_WIDTHS(1)
SUMLOOP_WIDTHS(2)
SUMLOOP_WIDTHS(4)
SUMLOOP_WIDTHS(8)

}  // namespace

const sumloop_variant_t sumloop_variants[SUMLOOP_NVARIANTS + 1] = {
    {"avx512f x1", "avx512f", 1, sum_avx512f_1},
    {"avx512f x2", "avx512f", 2, sum_avx512f_2},
    {"avx512f x4", "avx512f", 4, sum_avx512f_4},
    {"avx512f x8", "avx512f", 8, sum_avx512f_8},
    {"avx2 x1", "avx2", 1, sum_avx2_1},
    {"avx2 x2", "avx2", 2, sum_avx2_2},
    {"avx2 x4", "avx2", 4, sum_avx2_4},
    {"avx2 x8", "avx2", 8, sum_avx2_8},
    {"sse2 x1", "sse2", 1, sum_sse2_1},
    {"sse2 x2", "sse2", 2, sum_sse2_2},
    {"sse2 x4", "sse2", 4, sum_sse2_4},
    {"sse2 x8", "sse2", 8, sum_sse2_8},
    {nullptr, nullptr, 0, nullptr},
};

bool sumloop_usable(const sumloop_variant_t *v)
{
    // The processor checks also look at the operating system's register
    // state, so a kernel that does not save the wide registers rules the
    // wide variants out. SSE2 is part of every x86-64 processor.
    __builtin_cpu_init();
    if (strcmp(v->isa, "avx512f") == 0)
        return __builtin_cpu_supports("avx512f");
    if (strcmp(v->isa, "avx2") == 0)
        return __builtin_cpu_supports("avx2");
    return true;
}

const sumloop_variant_t *sumloop_pick()
{
    const sumloop_variant_t *v = sumloop_variants;
    for (; v->fn != nullptr; v++) {
        int chains = strcmp(v->isa, "avx512f") == 0 ? WIDE_REGISTER_CHAINS : DEFAULT_CHAINS;
        if (v->chains == chains && sumloop_usable(v))
            return v;
    }
    // Not reached: the SSE2 rows run everywhere. The last row is one of them.
    return v - 1;
}
