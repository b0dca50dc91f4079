// Groups of four slot words: the word search that DpaHash's lookups and insertions share.
//
// Layout. A group is the four slot words of slots d, d + 1, d + 2 and d + 3 of a hashed table
// (search/dpa_hash.h has the slot layout), read with one unaligned load from hashes + d. The
// group never wraps: d + 3 is the table's last slot at most (d < 2^bits - 3), and callers send
// the probes that start in the last three slots to the scalar walk. Lane i is slot d + i.
//
// What a group answers, as bit masks with bit i for lane i (bits 4 to 31 are zero):
//   group_equal(g, key)            the word of slot d + i is h. A hash is stored once, so at
//                                  most one bit is set, and a set bit is the hit wherever the
//                                  probe would have met it.
//   group_before(g, key, d, bits)  the word of slot d + i sorts before h: its offset at slot
//                                  d + i is above h's (see "Offset order" in dpa_hash.h). With
//                                  c_i the marker of slot d + i plus one, that is
//                                  w - c_i < h - c_i unsigned; an empty slot (w = c_i - 1) never
//                                  sorts before h, nor does h itself. The probe from d stops at
//                                  the first lane whose bit is clear.
//   group_first_lane(mask)         the lane of a nonzero mask's lowest set bit.
// Invariants that make the masks exact: the four lanes' c_i depend on d and bits alone
// (kLookupConsts.lanes[bits][i] is i * W + 1 + 2^31, the 2^31 turning the unsigned test into a
// signed one where the vector units compare signed only), and every lane's test is independent
// of the others', so a lane past the end of a run answers as the scalar walk would at that slot.
//
// Three implementations of one interface, chosen when compiling: SSE2 (every x86-64 processor;
// -DSEEKBENCH_SSE2=OFF, which defines SEEKBENCH_NO_SSE2, leaves it out), NEON (every aarch64
// processor) and a scalar one of four plain compares, which builds anywhere and is the reference
// the tests hold the vector ones to. SEEKBENCH_DPA_GROUPS is 1 where a vector one is built: only
// then do lookups and insertions search by groups; elsewhere they take the scalar walk, one slot
// at a time, with the same answers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(SEEKBENCH_NO_SSE2)
#define SEEKBENCH_DPA_SSE2 1
#include <emmintrin.h>
#else
#define SEEKBENCH_DPA_SSE2 0
#endif

#if !SEEKBENCH_DPA_SSE2 && defined(__aarch64__) && defined(__ARM_NEON)
#define SEEKBENCH_DPA_NEON 1
#include <arm_neon.h>
#else
#define SEEKBENCH_DPA_NEON 0
#endif

#define SEEKBENCH_DPA_GROUPS (SEEKBENCH_DPA_SSE2 || SEEKBENCH_DPA_NEON)

#include "search/dpa_hash.h"

namespace seekbench::dpa_detail {

// What a lookup in a table of `bits` bits needs, indexed by bits. The fields are arrays of their
// own, so that one base address and the bit count reach all of them.
struct LookupConsts {
    alignas(16) uint32_t lanes[kDpaDirectBits + 1][4];  // lane i: i * W + 1 + 2^31
    uint32_t width[kDpaDirectBits + 1];                 // W = 2^shift
    uint32_t shift[kDpaDirectBits + 1];                 // 32 - bits
    // Homes from here on take the walk: 2^bits - 3, or 0 for bits 0 (no arrays) and 32 (direct
    // mode), whose lookups all take the walk, which knows both.
    uint32_t window_end[kDpaDirectBits + 1];
};

constexpr LookupConsts make_lookup_consts() {
    LookupConsts k{};
    for (uint32_t bits = kDpaFirstBits; bits < kDpaDirectBits; ++bits) {
        k.shift[bits] = 32 - bits;
        k.width[bits] = uint32_t{1} << k.shift[bits];
        for (uint32_t i = 0; i < 4; ++i) {
            k.lanes[bits][i] = i * k.width[bits] + 1 + 0x80000000u;
        }
        k.window_end[bits] = (uint32_t{1} << bits) - 3;
    }
    return k;
}

inline constexpr LookupConsts kLookupConsts = make_lookup_consts();

// The scalar group: the reference, and what a build without vector units could use.
namespace scalar_group {

struct Group {
    uint32_t words[4];
};
struct Key {
    uint32_t h;
};

[[gnu::always_inline]] inline Group group_load(const uint32_t* hashes, uint32_t d) {
    return Group{{hashes[d], hashes[d + 1], hashes[d + 2], hashes[d + 3]}};
}
[[gnu::always_inline]] inline Key group_key(uint32_t h) {
    return Key{h};
}
[[gnu::always_inline]] inline uint32_t group_equal(const Group& g, Key key) {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        mask |= static_cast<uint32_t>(g.words[i] == key.h) << i;
    }
    return mask;
}
[[gnu::always_inline]] inline std::size_t group_first_lane(uint32_t mask) {
    return static_cast<std::size_t>(std::countr_zero(mask));
}
[[gnu::always_inline]] inline uint32_t group_before(const Group& g, Key key, uint32_t d,
                                                    uint32_t bits) {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t c =
            (d << kLookupConsts.shift[bits]) + kLookupConsts.lanes[bits][i] - 0x80000000u;
        mask |= static_cast<uint32_t>(g.words[i] - c < key.h - c) << i;
    }
    return mask;
}

}  // namespace scalar_group

#if SEEKBENCH_DPA_SSE2
namespace vector_group {

using Group = __m128i;
using Key = __m128i;

[[gnu::always_inline]] inline Group group_load(const uint32_t* hashes, uint32_t d) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(hashes + d));
}
[[gnu::always_inline]] inline Key group_key(uint32_t h) {
    return _mm_set1_epi32(static_cast<int>(h));
}
// The mask is taken with an asm of the one instruction: clang++ 14 read _mm_movemask_ps as four
// one-bit lanes and widened them again with a movzbl on every hit's way to its lane count.
[[gnu::always_inline]] inline uint32_t group_equal(Group g, Key key) {
    const __m128 equal = _mm_castsi128_ps(_mm_cmpeq_epi32(g, key));
    uint32_t mask;
    asm("movmskps %1, %0" : "=r"(mask) : "x"(equal));
    return mask;
}
// The lane of the lowest bit set in a nonzero mask, counted with tzcnt (bsf on processors
// without it, which gives the same count for a nonzero mask). clang++ otherwise counts with bsf
// after a zero extension of the mask's low byte, on every hit's way to its value: DpaHashSearch
// read about 6 % slower in a default run (medians of 9 alternated runs on one machine: an AMD
// EPYC KVM virtual machine, Zen 5, CPU family 26 model 2, clang 14; g++ 12.2 uses tzcnt itself).
// The count is written to the 32-bit register, which clears the upper half, and given back as
// an index: the compilers then index the values with it as it stands, where a 32-bit result took
// a zero extension (mov %eax,%eax) on every hit.
[[gnu::always_inline]] inline std::size_t group_first_lane(uint32_t mask) {
    std::size_t lane;
    asm("tzcnt %k1, %k0" : "=r"(lane) : "r"(mask));
    return lane;
}
// The biased c_i turn w - c_i < h - c_i unsigned into one signed comparison.
[[gnu::always_inline]] inline uint32_t group_before(Group g, Key key, uint32_t d, uint32_t bits) {
    const __m128i cs =
        _mm_add_epi32(_mm_set1_epi32(static_cast<int>(d << kLookupConsts.shift[bits])),
                      _mm_load_si128(reinterpret_cast<const __m128i*>(kLookupConsts.lanes[bits])));
    const __m128i before = _mm_cmpgt_epi32(_mm_sub_epi32(key, cs), _mm_sub_epi32(g, cs));
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(before)));
}

}  // namespace vector_group
#elif SEEKBENCH_DPA_NEON
namespace vector_group {

using Group = uint32x4_t;
using Key = uint32x4_t;

// NEON has no movemask: each lane's all-ones or zero keeps its own bit, and the four are added.
[[gnu::always_inline]] inline uint32_t lane_mask(uint32x4_t lanes) {
    static constexpr uint32_t kBits[4] = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(lanes, vld1q_u32(kBits)));
}

[[gnu::always_inline]] inline Group group_load(const uint32_t* hashes, uint32_t d) {
    return vld1q_u32(hashes + d);
}
[[gnu::always_inline]] inline Key group_key(uint32_t h) {
    return vdupq_n_u32(h);
}
[[gnu::always_inline]] inline uint32_t group_equal(Group g, Key key) {
    return lane_mask(vceqq_u32(g, key));
}
// The lane of the lowest bit set in a nonzero mask.
[[gnu::always_inline]] inline std::size_t group_first_lane(uint32_t mask) {
    return static_cast<std::size_t>(std::countr_zero(mask));
}
// The same signed comparison of the biased differences as SSE2's, so that both read the same
// constants.
[[gnu::always_inline]] inline uint32_t group_before(Group g, Key key, uint32_t d, uint32_t bits) {
    const uint32x4_t cs = vaddq_u32(vdupq_n_u32(d << kLookupConsts.shift[bits]),
                                    vld1q_u32(kLookupConsts.lanes[bits]));
    return lane_mask(vcltq_s32(vreinterpretq_s32_u32(vsubq_u32(g, cs)),
                               vreinterpretq_s32_u32(vsubq_u32(key, cs))));
}

}  // namespace vector_group
#endif

}  // namespace seekbench::dpa_detail
