/*
 * Expands a 32-bit seed into two shared state words that each draw reads and replaces, so results
 * depend on call order.
 */
#include "random/random.h"

namespace seekbench {
namespace {

__extension__ typedef unsigned __int128 Uint128;

// This generator's own seed scrambler, applied before splitmix64 expands the seed.
constexpr uint64_t kSeedXor = 0x0992ccaf6a6fca05;

// Zero until random_seed runs; the step maps zero to zero, so draws before that return lo.
RandomState g_random{};

constexpr uint64_t rotl(uint64_t v, int k) {
    return (v << k) | (v >> (64 - k));
}

uint64_t splitmix64_next(uint64_t& x) {
    x += 0x9e3779b97f4a7c15;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

}  // namespace

void random_seed(uint32_t seed) {
    uint64_t x = uint64_t{seed} ^ kSeedXor;
    g_random.s0 = splitmix64_next(x);
    g_random.s1 = splitmix64_next(x);
}

uint64_t random_range(uint64_t lo, uint64_t span) {
    const uint64_t s0 = g_random.s0;
    const uint64_t s1 = g_random.s1;
    const uint64_t out = rotl(s0 + s1, 17) + s0;
    const uint64_t t = s1 ^ s0;
    g_random.s0 = rotl(s0, 49) ^ t ^ (t << 21);
    g_random.s1 = rotl(t, 28);
    // The 128-bit product keeps its high half: span 10 with out 2^63 adds 5 to lo.
    return lo + static_cast<uint64_t>((static_cast<Uint128>(span) * out) >> 64);
}

RandomState random_state() {
    return g_random;
}

}  // namespace seekbench
