// The clock and the tick-to-picosecond conversion, over a substituted counter.
#include "measure/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "fake_counter.h"

namespace seekbench {
namespace {

struct ConversionCase {
    uint64_t frequency;
    uint64_t ticks;
    uint64_t ps;
};

TEST(TicksToPs, ConvertsInWholeNanosecondsAtWholeKilohertz) {
    const ConversionCase cases[] = {
        {10000000, 1, 100000},
        {10000000, 12345, 1234500000},
        {3579545, 1, 279000},
        {3579545, 3, 838000},  // multiplies before it divides
        {2000000000, 1, 0},
        {2000000000, 2, 1000},
        {1000000000, 0, 0},
        // ticks x 1000000 passes 2^64 here: about four months of a nanosecond counter.
        {1000000000, 10000000000000000ull, 10000000000000000000ull},
        {999, 5, 0},  // under 1 kHz counts as no frequency
        {1000, 1, 1000000000},
    };
    for (const ConversionCase& c : cases) {
        FakeCounter counter({{true, 5, c.frequency}});
        ticks_now();  // captures the frequency
        EXPECT_EQ(ticks_to_ps(c.ticks), c.ps) << c.frequency << " Hz, " << c.ticks << " ticks";
    }
}

TEST(TicksToPs, ZeroBeforeAnyRead) {
    FakeCounter counter({});
    EXPECT_EQ(ticks_to_ps(12345), 0u);
}

TEST(TicksNow, CountsFromTheFirstSuccessfulRead) {
    FakeCounter counter({
        {false, 100, 10000000},  // failed read: 0, nothing captured
        {true, 1000, 10000000},  // first success: base 1000, returns 0
        {true, 1500, 20000000},  // later frequency is ignored
        {false, 9999, 10000000},
        {true, 1001, 10000000},
    });
    EXPECT_EQ(ticks_now(), 0u);
    EXPECT_EQ(ticks_to_ps(1), 0u);
    EXPECT_EQ(ticks_now(), 0u);
    EXPECT_EQ(ticks_now(), 500u);
    EXPECT_EQ(ticks_now(), 0u);
    EXPECT_EQ(ticks_now(), 1u);
    EXPECT_EQ(ticks_to_ps(1), 100000u);
}

TEST(TicksNow, MonotonicClockAdvancesInNanoseconds) {
    set_counter_reader(nullptr);
    const uint64_t first = ticks_now();
    uint64_t later = first;
    for (int i = 0; i < 1000000 && later == first; ++i) {
        later = ticks_now();
    }
    EXPECT_EQ(first, 0u);
    EXPECT_GT(later, first);
    EXPECT_EQ(ticks_to_ps(1), 1000u);
}

}  // namespace
}  // namespace seekbench
