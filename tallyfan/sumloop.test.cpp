// Every variant of the summing loop that this processor runs, against the
// sum formed in 128 bits, at block sizes around each variant's step and at
// starts where the values wrap past 2^64.
#include "tallyfan/sumloop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// start + (start + 1) + ... + (start + count - 1) modulo 2^64, the values
// themselves wrapping as the loop's do.
uint64_t reference_sum(uint64_t start, uint64_t count)
{
    unsigned __int128 c = count;
    unsigned __int128 s = static_cast<unsigned __int128>(start) * c + c * (c - 1) / 2;
    return static_cast<uint64_t>(s);
}

}  // namespace

TEST(Sumloop, EveryUsableVariantAddsEveryValueOnce)
{
    // Counts around the steps of 2 to 64 values (lanes times chains), so a
    // lost or doubled lane, chain or tail value shows; odd starts so that a
    // lane started at the wrong value shows.
    const uint64_t counts[] = {0, 1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 4097, 100003};
    const uint64_t starts[] = {0, 1, 5, 1000003, UINT64_MAX - 40};
    int ran = 0;
    for (const sumloop_variant_t *v = sumloop_variants; v->fn != nullptr; v++) {
        if (!sumloop_usable(v))
            continue;
        ran++;
        for (uint64_t start : starts) {
            for (uint64_t count : counts) {
                SCOPED_TRACE(std::string(v->name) + " start " + std::to_string(start) + " count " +
                             std::to_string(count));
                EXPECT_EQ(v->fn(start, count), reference_sum(start, count));
            }
        }
    }
    // The baseline variants run on every x86-64 processor.
    EXPECT_GE(ran, 4);
}

TEST(Sumloop, PicksAUsableVariantOfTheWidestInstructionSet)
{
    const sumloop_variant_t *picked = sumloop_pick();
    ASSERT_NE(picked, nullptr);
    EXPECT_TRUE(sumloop_usable(picked));
    // The table lists the widest instruction set first.
    for (const sumloop_variant_t *v = sumloop_variants; v != picked; v++)
        EXPECT_TRUE(std::string(v->isa) == picked->isa || !sumloop_usable(v)) << v->name << " before " << picked->name;
    uint64_t n = uint64_t{1} << 20;
    EXPECT_EQ(picked->fn(0, n), (n / 2) * (n - 1));
}
