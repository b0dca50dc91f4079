#include "measure/clock.h"

#include <ctime>

namespace seekbench {
namespace {

__extension__ typedef unsigned __int128 Uint128;

bool read_monotonic(uint64_t* count, uint64_t* frequency) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return false;
    }
    *count = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    *frequency = 1000000000u;
    return true;
}

// Process-wide clock state: captured once, by the first successful read.
struct ClockState {
    CounterReader reader = read_monotonic;
    uint64_t base = 0;       // 0: nothing captured yet
    uint64_t frequency = 0;  // ticks per second; 0: none
};

ClockState g_clock;

}  // namespace

uint64_t ticks_now() {
    uint64_t count = 0;
    uint64_t frequency = 0;
    if (!g_clock.reader(&count, &frequency)) {
        return 0;
    }
    if (g_clock.base == 0) {
        g_clock.base = count;
        g_clock.frequency = frequency;
    }
    return count - g_clock.base;
}

uint64_t ticks_to_ps(uint64_t ticks) {
    const uint64_t khz = g_clock.frequency / 1000;
    if (khz == 0) {
        return 0;
    }
    // Multiply before dividing, as whole nanoseconds; the product is taken in 128 bits so that
    // a long trial on a fast counter does not wrap.
    const Uint128 product = static_cast<Uint128>(ticks) * 1000000u;
    const auto ns = static_cast<uint64_t>(product / khz);
    return ns * 1000;
}

void set_counter_reader(CounterReader reader) {
    g_clock.reader = reader != nullptr ? reader : read_monotonic;
    g_clock.base = 0;
    g_clock.frequency = 0;
}

}  // namespace seekbench
