// sumloop: the summing loop of tallyfan, one addition per value on the
// widest vector registers the processor has, chosen when the program runs,
// so that one binary built for the baseline x86-64 is fast on every machine.
#pragma once

#include <cstdint>

// Adds start, start + 1, ..., start + count - 1 modulo 2^64 and returns the
// sum. Every value is added: the loop is never replaced by a closed form.
typedef uint64_t (*sumloop_fn)(uint64_t start, uint64_t count);

// One compiled form of the loop: the instruction set it needs, the number
// of independent accumulator chains it keeps, and the loop itself.
struct sumloop_variant_t {
    const char *name;  // e.g. "avx512f x4"
    const char *isa;   // "avx512f", "avx2" or "sse2"
    int chains;
    sumloop_fn fn;
};

// Every compiled variant, widest instruction set first, ended by a row
// whose fn is null. Only the rows for which sumloop_usable is true may run.
constexpr int SUMLOOP_NVARIANTS = 12;
extern const sumloop_variant_t sumloop_variants[SUMLOOP_NVARIANTS + 1];

// Whether this processor (and the kernel, for the register state) runs
// the instructions that variant v needs.
bool sumloop_usable(const sumloop_variant_t *v);

// The variant tallyfan runs here: the widest usable instruction set with
// the default number of chains. Never null.
const sumloop_variant_t *sumloop_pick();
