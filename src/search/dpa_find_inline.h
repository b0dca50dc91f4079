// The body of dpa_find, for code that wants the lookup inlined into its own loop.
//
// dpa_find (search/dpa_hash.h) is an out-of-line function whose body is dpa_find_inline; the
// program itself always calls dpa_find. This header exists for bench/, which measures DpaHash
// with its lookup inlined, as the template tables it is compared with are.
//
// A lookup reads four slot words at once, from the home slot on, with one 16-byte load (SSE2,
// on every x86-64 processor), and compares all four with h: the hit is the one lane that
// equals h, so finding it takes no branch that depends on where the entry sits. When no lane
// equals h, the probe's stopping test (see dpa_hash.h) runs on the same four lanes as one
// signed comparison: lane i holds slot home + i, whose marker plus one is c_i; its word w sorts
// before h when w - c_i < h - c_i unsigned, and adding 2^31 to c_i turns that unsigned test into
// a signed one. Any lane that does not sort before h ends the probe: h is absent. Only when all
// four sort before h (about 3 lookups in 100 at the usual loads), or the window would pass the
// last slot, does the scalar walk take over, out of line.
//
// The constants this needs, the shift, the slot width and the four lanes' c_i - marker + 2^31,
// depend on the bit count alone; they come from one small table indexed by bits, so a lookup
// reads them with the table's fields instead of building them.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

// The window of four slots, here and in the insertion, needs SSE2, which every x86-64 compiler
// targets by default. A build with -DSEEKBENCH_SSE2=OFF (which defines SEEKBENCH_NO_SSE2) and
// every other processor, aarch64 among them, take the scalar walk alone: the same answers, one
// slot at a time.
#if defined(__SSE2__) && !defined(SEEKBENCH_NO_SSE2)
#define SEEKBENCH_DPA_SSE2 1
#include <emmintrin.h>
#else
#define SEEKBENCH_DPA_SSE2 0
#endif

#include "search/dpa_hash.h"

namespace seekbench {

namespace dpa_detail {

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

#if SEEKBENCH_DPA_SSE2
// The four slot words from slot `home` on (home below window_end[bits]).
[[gnu::always_inline]] inline __m128i window_words(const uint32_t* hashes, uint32_t home) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(hashes + home));
}

// Bit i set when the word of slot home + i is h.
[[gnu::always_inline]] inline uint32_t window_equal(__m128i words, __m128i hv) {
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(words, hv))));
}

// The lane of the lowest bit set in a nonzero mask, counted with tzcnt (bsf on processors
// without it, which gives the same count for a nonzero mask). clang++ otherwise counts with bsf
// after a zero extension of the mask's low byte, on every hit's way to its value: DpaHashSearch
// read about 6 % slower in a default run (medians of 9 alternated runs on one machine: an AMD
// EPYC KVM virtual machine, Zen 5, CPU family 26 model 2, clang 14; g++ 12.2 uses tzcnt itself).
[[gnu::always_inline]] inline uint32_t hit_lane(uint32_t equal) {
    uint32_t lane;
    asm("tzcnt %1, %0" : "=r"(lane) : "r"(equal));
    return lane;
}

// Bit i set when the word of slot home + i sorts before h, the probe's stopping test on all four
// lanes at once: lane i's marker plus one, c_i, biased by 2^31, turns w - c_i < h - c_i unsigned
// into one signed comparison.
[[gnu::always_inline]] inline uint32_t window_before(__m128i words, __m128i hv, uint32_t home,
                                                     uint32_t bits) {
    const __m128i cs =
        _mm_add_epi32(_mm_set1_epi32(static_cast<int>(home << kLookupConsts.shift[bits])),
                      _mm_load_si128(reinterpret_cast<const __m128i*>(kLookupConsts.lanes[bits])));
    const __m128i before = _mm_cmpgt_epi32(_mm_sub_epi32(hv, cs), _mm_sub_epi32(words, cs));
    return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(before)));
}
#endif

// The rest of a lookup of h when the window did not decide it: direct mode, the table's last
// slots, and probes longer than four slots. `from` is the slot to go on from; every slot from
// the home slot up to it sorts before h. Out of line, so that the window stays small, and
// returning the lookup's own result, so that dpa_find ends in a jump to it: a lookup that the
// window decides then makes no call and needs no frame (clang++ otherwise aligns the stack for
// the call on every lookup).
[[gnu::noinline]] DpaFindResult find_walk(const DpaHash* table, uint32_t h, uint32_t from);

// The window's answer, as two full 64-bit words until it leaves dpa_find_inline: with the flag in
// a byte of its own, g++ merges the flag of the ways out into one register with two extra moves
// on every hit. found is kWalkFrom when the window did not decide, value the slot to walk from.
struct FindWords {
    uint64_t value;
    uint64_t found;  // 0, 1 or kWalkFrom
};
inline constexpr uint64_t kWalkFrom = 2;

[[gnu::always_inline]] inline FindWords find_words(const DpaHash* table, uint32_t h) {
    const uint32_t bits = table->bits;
    const LookupConsts& k = kLookupConsts;
    const uint32_t shift = k.shift[bits];
    const uint32_t home = (h + k.width[bits]) >> shift;
    uint32_t from = home;  // where the walk starts if the window does not decide
#if SEEKBENCH_DPA_SSE2
    // Tables without arrays (bits 0) and in direct mode (bits 32) have window_end 0 and take the
    // walk, which also answers the empty table without touching its arrays. A table with arrays
    // but no entry counted, which dpa_alloc leaves until an insertion counts its entry, is read
    // like any other: the program never looks anything up in one, and a test of count in front
    // of the window cost 2-4 % of DpaHashSearch's time in a default run, in each of three places
    // tried (alternated runs on one machine: an AMD EPYC KVM virtual machine, Zen 5, CPU family
    // 26 model 2, g++ 12.2; not measured elsewhere).
    if (__builtin_expect(home < k.window_end[bits], 1)) {
        const __m128i words = window_words(table->hashes, home);
        const __m128i hv = _mm_set1_epi32(static_cast<int>(h));
        const uint32_t equal = window_equal(words, hv);
        if (__builtin_expect(equal != 0, 1)) {
            // A hit, the usual case, is laid out straight on and takes no branch. Where a run of
            // hits is predicted, this runs ahead of the slot words: the line of the home slot's
            // value, where nearly every hit's value lies, is on its way before the words are.
            const uint64_t* const at_home = table->values + home;
            __builtin_prefetch(at_home);
            return FindWords{at_home[hit_lane(equal)], 1};
        }
        if (window_before(words, hv, home, bits) != 15) {
            return FindWords{0, 0};
        }
        from = home + 4;
    }
#endif
    return FindWords{from, kWalkFrom};
}

}  // namespace dpa_detail

[[gnu::always_inline]] inline DpaFindResult dpa_find_inline(const DpaHash* table, uint32_t key) {
    const uint32_t h = dpa_hash(key);
    const dpa_detail::FindWords words = dpa_detail::find_words(table, h);
    if (__builtin_expect(words.found == dpa_detail::kWalkFrom, 0)) {
        return dpa_detail::find_walk(table, h, static_cast<uint32_t>(words.value));
    }
    if constexpr (std::endian::native == std::endian::little) {
        // The words as they stand: the low byte of found, 0 or 1, is where the flag lies and is
        // the object representation of false or true. Converting the word to bool instead costs
        // a zero extension on every hit and a test on every walk.
        static_assert(sizeof(DpaFindResult) == sizeof(dpa_detail::FindWords) &&
                      offsetof(DpaFindResult, found) == offsetof(dpa_detail::FindWords, found) &&
                      sizeof(bool) == 1);
        return std::bit_cast<DpaFindResult>(words);
    } else {
        return DpaFindResult{words.value, words.found != 0};
    }
}

}  // namespace seekbench
