// The benchmark clock: a monotonic tick counter and the conversion of ticks to picoseconds.
//
// The first successful read captures a base count and the counter's frequency; every later
// read returns ticks since that base. By default the counter is CLOCK_MONOTONIC in nanoseconds
// (frequency 1000000000); tests substitute a reader of their own.
#pragma once

#include <cstdint>

namespace seekbench {

// One read of a counter: fills the count and its frequency in ticks per second and returns
// true, or returns false when the counter cannot be read.
using CounterReader = bool (*)(uint64_t* count, uint64_t* frequency);

// Ticks since the first successful read; 0 when the counter cannot be read (and the first
// successful read itself returns 0).
uint64_t ticks_now();

// Picoseconds for a tick count, in whole nanoseconds at the frequency in whole kilohertz;
// 0 while no frequency has been captured. A counter slower than 1000 ticks per second counts
// as one without a frequency.
uint64_t ticks_to_ps(uint64_t ticks);

// Replaces the counter (nullptr restores the monotonic clock) and forgets the captured base
// count and frequency. For tests; a run never calls it.
void set_counter_reader(CounterReader reader);

}  // namespace seekbench
