// Key sets and lookup streams of the hash table comparison.
//
// Two key sets of n keys each: the keys 0 .. n-1 (the keys seekbench itself stores) and n
// distinct pseudo-random 32-bit keys. Absent keys for the miss cases come from the same source:
// n .. 2n-1 for the first set, n further distinct random keys for the second.
//
// Distinct random keys are the images of 0, 1, 2, ... under a fixed pseudo-random permutation of
// the 32-bit integers (a four-round Feistel network), so no duplicate check is needed and the
// keys of a small set are the first keys of every larger one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace seekbench::peers {

enum class KeySet { kSequential, kRandom };

// Lookups in one benchmark iteration.
inline constexpr size_t kLookupsPerIteration = 1048576;

// The seed of the random key set and of every random lookup order.
inline constexpr uint64_t kSeed = 20240601;

inline uint64_t splitmix64(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A bijection of the 32-bit integers that looks random.
inline uint32_t random_key(uint32_t index) {
    uint32_t left = index >> 16;
    uint32_t right = index & 0xFFFFu;
    for (uint64_t round = 0; round < 4; ++round) {
        uint64_t state = kSeed + (round << 32) + right;
        const uint32_t mixed = static_cast<uint32_t>(splitmix64(&state)) & 0xFFFFu;
        const uint32_t next_right = left ^ mixed;
        left = right;
        right = next_right;
    }
    return (left << 16) | right;
}

// Key number `index` of a set: keys 0 .. n-1 are present in a table of n keys, keys n .. 2n-1
// are absent from it.
inline uint32_t key_at(KeySet set, uint32_t index) {
    return set == KeySet::kSequential ? index : random_key(index);
}

// The value stored with a key: never 0, distinct per key, and a sum of values found tells both
// how many keys were found (low half) and which (high half).
inline uint64_t value_of(uint32_t key) {
    return (uint64_t{key} << 32) | 1u;
}

struct Workload {
    KeySet set = KeySet::kSequential;
    uint32_t n = 0;
    std::vector<uint32_t> keys;  // the n present keys, in insertion order
    std::vector<uint32_t> hit_in_order;
    std::vector<uint32_t> hit_random;
    std::vector<uint32_t> miss_in_order;
    std::vector<uint32_t> miss_random;
    uint64_t hit_in_order_sum = 0;  // expected sums of the values found
    uint64_t hit_random_sum = 0;
};

// n must be a power of two.
inline void make_workload(Workload* w, KeySet set, uint32_t n) {
    w->set = set;
    w->n = n;
    w->keys.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        w->keys[i] = key_at(set, i);
    }
    const uint32_t mask = n - 1;
    w->hit_in_order.resize(kLookupsPerIteration);
    w->hit_random.resize(kLookupsPerIteration);
    w->miss_in_order.resize(kLookupsPerIteration);
    w->miss_random.resize(kLookupsPerIteration);
    uint64_t state = kSeed ^ (uint64_t{n} << 8) ^ static_cast<uint64_t>(set);
    w->hit_in_order_sum = 0;
    w->hit_random_sum = 0;
    for (size_t j = 0; j < kLookupsPerIteration; ++j) {
        const uint32_t in_order = static_cast<uint32_t>(j) & mask;
        const uint32_t hit_pick = static_cast<uint32_t>(splitmix64(&state)) & mask;
        const uint32_t miss_pick = static_cast<uint32_t>(splitmix64(&state)) & mask;
        w->hit_in_order[j] = w->keys[in_order];
        w->hit_random[j] = w->keys[hit_pick];
        w->miss_in_order[j] = key_at(set, n + in_order);
        w->miss_random[j] = key_at(set, n + miss_pick);
        w->hit_in_order_sum += value_of(w->hit_in_order[j]);
        w->hit_random_sum += value_of(w->hit_random[j]);
    }
}

}  // namespace seekbench::peers
