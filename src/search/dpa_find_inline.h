// The body of dpa_find, for code that wants the lookup inlined into its own loop.
//
// dpa_find (search/dpa_hash.h) is an out-of-line function whose body is dpa_find_inline; the
// program itself always calls dpa_find. This header exists for bench/, which measures DpaHash
// with its lookup inlined, as the template tables it is compared with are.
//
// A lookup reads the group of four slot words from the home slot on (search/dpa_group.h: one
// 16-byte load, SSE2 on x86-64, NEON on aarch64) and compares all four with h: the hit is the
// one lane that equals h, so finding it takes no branch that depends on where the entry sits.
// When no lane equals h, the probe's stopping test runs on the same four lanes at once: any lane
// that does not sort before h ends the probe, and h is absent. Only when all four sort before h
// (about 3 lookups in 100 at the usual loads), or the group would pass the last slot, does the
// scalar walk take over, out of line. Builds without a vector group take the walk alone.
//
// The constants this needs, the shift, the slot width and the four lanes' c_i - marker + 2^31,
// depend on the bit count alone; they come from one small table indexed by bits
// (kLookupConsts), so a lookup reads them with the table's fields instead of building them.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "search/dpa_group.h"

namespace seekbench {

namespace dpa_detail {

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
#if SEEKBENCH_DPA_GROUPS
    // Tables without arrays (bits 0) and in direct mode (bits 32) have window_end 0 and take the
    // walk, which also answers the empty table without touching its arrays. A table with arrays
    // but no entry counted, which dpa_alloc leaves until an insertion counts its entry, is read
    // like any other: the program never looks anything up in one, and a test of count in front
    // of the window cost 2-4 % of DpaHashSearch's time in a default run, in each of three places
    // tried (alternated runs on one machine: an AMD EPYC KVM virtual machine, Zen 5, CPU family
    // 26 model 2, g++ 12.2; not measured elsewhere).
    if (__builtin_expect(home < k.window_end[bits], 1)) {
        const vector_group::Group words = vector_group::group_load(table->hashes, home);
        const vector_group::Key hv = vector_group::group_key(h);
        const uint32_t equal = vector_group::group_equal(words, hv);
        if (__builtin_expect(equal != 0, 1)) {
            // A hit, the usual case, is laid out straight on and takes no branch. Where a run of
            // hits is predicted, this runs ahead of the slot words: the line of the home slot's
            // value, where nearly every hit's value lies, is on its way before the words are.
            const uint64_t* const at_home = table->values + home;
            __builtin_prefetch(at_home);
            return FindWords{at_home[vector_group::group_first_lane(equal)], 1};
        }
        if (vector_group::group_before(words, hv, home, bits) != 15) {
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
