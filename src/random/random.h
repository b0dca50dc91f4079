// The seeded generator behind random lookup maps: xoroshiro128++ seeded through splitmix64,
// with a multiply-high reduction of each output to the requested range. The same seed gives
// the same draws on every run and every machine.
#pragma once

#include <cstdint>

namespace seekbench {

struct RandomState {
    uint64_t s0;
    uint64_t s1;
};

// Replaces the process-wide state with one derived from seed (widened with zeros).
void random_seed(uint32_t seed);

// One step of the generator: lo plus the high 64 bits of span x output, so the result lies in
// [lo, lo + span) for span >= 1, and is lo for span 0.
uint64_t random_range(uint64_t lo, uint64_t span);

// The process-wide state, for tests that check it word by word.
RandomState random_state();

}  // namespace seekbench
