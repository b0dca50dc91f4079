// DpaHash: seekbench's own hash table from unsigned 32-bit keys to 64-bit values.
//
// Keys are not stored. A key's hash h = key * 0x5E5BAEBD (mod 2^32) is a bijection of the 32-bit
// words (the multiplier is odd), so the hash stands for the key, and "same key" is one 32-bit
// comparison of hash words. Signed keys are hashed by their bit pattern.
//
// Slot layout (hashed mode, bits b from 5 to 31)
//   N = 2^b slots, shift s = 32 - b, slot width W = 2^s. Two parallel arrays: hashes[d] is the
//   32-bit slot word of slot d, values[d] its value. Probes read only slot words; a value is read
//   on a hit only, so a probe walks 4-byte words and never the 8-byte values.
//   The home slot of h is ((h + W) mod 2^32) >> s: one past the slot that the top b bits of h
//   name, so hashes whose top b bits are all ones have home slot 0.
//
// Empty markers
//   Slot d is empty when its word is d * W, its own marker; any other word is the hash of the
//   entry stored there. Every slot has a different marker, so no hash value is given up: hash 0
//   (key 0) equals the marker of slot 0, but its home is slot 1, whose marker is W.
//
// Offset order
//   The offset of a word x at slot d is x - d * W (mod 2^32). A marker has offset 0 at its own
//   slot. An entry k slots past its home has offset 2^32 - (k + 1) * W + (h mod W): the nearer
//   its home, the larger, and at equal distance the larger hash is larger. Comparing two words
//   by their offsets at one slot compares them in the order the table keeps. Walking one slot
//   forward lowers every offset by W, so a probe carries the offset of the hash it looks for
//   with one subtraction per slot.
//
// Invariants (outside an insertion)
//   1. No gaps: every slot from an entry's home to the slot it occupies, walking forward (slot
//      N - 1 is followed by slot 0), is occupied.
//   2. Sorted runs: for neighbouring occupied slots d and d + 1 (mod N), the offset at d + 1 of
//      the word in slot d is below the offset of the word in slot d + 1. The order runs on
//      across the end of the table: entries that wrapped from the last slots into slot 0 sort
//      before the small hashes whose home is slot 1.
//   3. Never full: count + count / 8 < N, so at least one slot is empty.
//   4. No stored hash equals the marker of its own slot (it would sit N - 1 slots past its
//      home, which 3 rules out), so the marker test is exact.
//   Invariants 1 and 2 fix the layout: for a given key set and bit count the arrays are the
//   same whatever the insertion order.
//
// Probe: from the home slot, stop at the first slot whose word equals h (a hit) or sorts after
//   h (h is absent; the slot is where it would go). An empty slot sorts after everything: with
//   q the slot word's offset and r that of h, one unsigned comparison q - 1 >= r - 1 covers the
//   hit, the larger word and the empty slot (q - 1 wraps to 2^32 - 1). A lookup (dpa_find, whose
//   body is in search/dpa_find_inline.h) makes that test on a group of four slots at once
//   (search/dpa_group.h): it compares the four words from the home slot on with h (a hash is
//   stored once, so an equal word is the hit wherever it is met) and otherwise applies the
//   stopping test to all four; only a probe longer than four slots, or one that starts in the
//   last three slots, walks on one slot at a time.
//   Insertions into tables of up to 2^16 slots find their insertion point the same way, and
//   move the rest of the run up one slot in blocks of slots held in vector registers (up to
//   2^12 slots an empty insertion point is tested for first, and only stored into); larger
//   tables, whose insertions miss the cache, walk one slot at a time and touch fewer lines.
//   The groups are SSE2 on x86-64 and NEON on aarch64; the block move is SSE2 only, and
//   aarch64 moves the run with dpa_place. Without either (other processors, or an x86-64 build
//   with -DSEEKBENCH_SSE2=OFF) the lookup and every insertion walk one slot at a time.
//
// Growth: an insertion that takes count to n with n + n / 8 >= N is placed into the old table
//   and the table then doubles: dpa_migrate copies it into 2N slots in one linear pass that
//   probes nothing and has no branch on the data. Only the first table (32 slots) has its
//   markers written in advance; the pass writes every word of the new table. The load stays
//   between about 4/9 and 8/9.
//
// Direct mode (bits 32): at count 1908874354, the first count that would need 32 bits, the
//   table switches to a presence bitmap of 2^32 bits (hashes, 512 MiB, zero-filled) and a value
//   array indexed by hash (values, 32 GiB). It never leaves direct mode.
//
// Memory comes from the allocation seam of search/dpa_alloc.h. An allocation that fails makes
// dpa_insert return -1 and leaves count, bits, arrays and entries exactly as they were.
#pragma once

#include <cstdint>

namespace seekbench {

// All zero is the empty table: no arrays yet.
struct DpaHash {
    uint64_t count;    // entries (distinct keys)
    uint8_t bits;      // 0: no arrays; 5..31: 2^bits slots; 32: direct mode
    uint32_t* hashes;  // slot words, or the presence bitmap in direct mode
    uint64_t* values;  // one value per slot, or one per hash in direct mode
};

struct DpaFindResult {
    uint64_t value;  // 0 when not found
    bool found;
};

struct DpaProbeResult {
    uint32_t slot;  // the hit, or the insertion point
    bool found;
};

inline constexpr uint32_t kDpaMultiplier = 0x5E5BAEBDu;
inline constexpr uint32_t kDpaFirstBits = 5;
inline constexpr uint32_t kDpaDirectBits = 32;
// The first count whose table would need 32 bits: the insertion that reaches it switches the
// table to direct mode.
inline constexpr uint64_t kDpaDirectCount = 1908874354;

inline uint32_t dpa_hash(uint32_t key) {
    return key * kDpaMultiplier;
}

// Home slot of hash h in a table of `bits` bits (5..31); the sum wraps, so it is below 2^bits.
inline uint32_t dpa_home(uint32_t h, uint32_t bits) {
    const uint32_t shift = 32 - bits;
    return (h + (uint32_t{1} << shift)) >> shift;
}

// The bit count a table of n entries needs: the smallest b >= 5 with n + n / 8 < 2^b.
uint32_t dpa_bits_for(uint64_t n);

namespace dpa_detail {

// The probe over existing slot words (bits 5..31), entered at slot `from`, where h has not
// been passed yet: every slot from h's home up to `from` holds a word that sorts before h.
inline DpaProbeResult walk_words(const uint32_t* hashes, uint32_t h, uint32_t bits, uint32_t from) {
    const uint32_t shift = 32 - bits;
    const uint32_t width = uint32_t{1} << shift;
    // c is the current slot's marker plus one. The marker's low `shift` bits are zero and shift
    // is at least 1, so c >> shift is the slot index; adding W steps to the next slot and wraps
    // from the last slot to slot 0 by itself, since N * W = 2^32.
    uint32_t c = (from << shift) + 1;
    // Offset of h at the current slot, minus one: h - c. The word's offset minus one is w - c.
    uint32_t r = h - c;
    uint32_t w = hashes[c >> shift];
    while (w - c < r) {  // the word sorts before h: step on
        c += width;
        r -= width;
        w = hashes[c >> shift];
    }
    return DpaProbeResult{c >> shift, w == h};
}

// The probe from h's home slot.
inline DpaProbeResult probe_words(const uint32_t* hashes, uint32_t h, uint32_t bits) {
    return walk_words(hashes, h, bits, dpa_home(h, bits));
}

}  // namespace dpa_detail

// Finds h in a table of `bits` bits: its slot and found, or the insertion point and not found.
// A table without arrays gives the home slot, not found.
inline DpaProbeResult dpa_probe(const DpaHash* table, uint32_t h, uint32_t bits) {
    if (table->hashes == nullptr) {
        return DpaProbeResult{dpa_home(h, bits), false};
    }
    return dpa_detail::probe_words(table->hashes, h, bits);
}

// The value stored for key, or value 0 and not found. Does not touch the arrays of a table that
// has none (all zero); a table with arrays is answered from its slot words whatever its count,
// so that only tables built by dpa_insert are looked up in. Defined out of line: a lookup is one
// call, which reads the table's fields afresh.
DpaFindResult dpa_find(const DpaHash* table, uint32_t key);

// A hint for a caller that knows which key comes next: starts loading the home slot of key,
// its word and its value, into the cache, with the intent to write. Reads and changes nothing.
// Forced inline: g++ 12 takes a function whose only effect is a prefetch for one without
// effect and drops calls to it before they are inlined.
[[gnu::always_inline]] inline void dpa_prefetch(const DpaHash* table, uint32_t key) {
    const uint32_t bits = table->bits;
    if (bits == 0 || bits == kDpaDirectBits) {
        return;
    }
    const uint32_t home = dpa_home(dpa_hash(key), bits);
    __builtin_prefetch(table->hashes + home, 1);
    __builtin_prefetch(table->values + home, 1);
}

// Inserts key with value, or replaces the value of a present key.
// Returns 1 replaced, 0 added, -1 an allocation failed (the table is unchanged).
int dpa_insert(DpaHash* table, uint32_t key, uint64_t value);

// What dpa_insert_each asks for ahead: the home slots of the key this many insertions on, in
// tables of at least kDpaAheadBits bits. Smaller tables (2^16 slots: 768 KiB of words and values)
// stay in a core's cache from one insertion to the next, where the requests would only add work.
// A table first has kDpaAheadBits bits after the insertion that takes its count to
// kDpaAheadCount.
inline constexpr uint64_t kDpaInsertAhead = 16;
inline constexpr uint32_t kDpaAheadBits = 17;
inline constexpr uint64_t kDpaAheadCount = 58255;

// Inserts key_at(i) with value_at(i) for i = 0 .. n - 1, in that order: the same table, slot for
// slot, and the same results as n calls of dpa_insert. For a caller that knows its keys before
// it inserts them: consecutive keys have homes far apart, so in a table larger than the cache
// nearly every insertion waits for its slot from memory, and asking for the home slots of the
// key kDpaInsertAhead insertions on (its word's line and its value's) overlaps those waits.
// Returns how many insertions failed (dpa_insert's -1: an allocation was refused).
template <class KeyAt, class ValueAt>
uint64_t dpa_insert_each(DpaHash* table, uint64_t n, KeyAt key_at, ValueAt value_at) {
    uint64_t failed = 0;
    uint64_t i = 0;
    const auto insert = [&](uint64_t at) {
        failed += static_cast<uint64_t>(dpa_insert(table, static_cast<uint32_t>(key_at(at)),
                                                   static_cast<uint64_t>(value_at(at))) < 0);
    };
    // Stretches of insertions, each told from the count alone, so that the insertions inside one
    // make no test of the table's size: a count rises by one an insertion at most, and the bit
    // count follows it.
    while (i < n) {
        const uint32_t bits = table->bits;
        const uint64_t count = table->count;
        if (bits < kDpaAheadBits) {
            // Small tables: nothing asked for, until the count could have reached kDpaAheadCount.
            const uint64_t stretch = count < kDpaAheadCount ? kDpaAheadCount - count : 1;
            const uint64_t end = n - i < stretch ? n : i + stretch;
            for (; i < end; ++i) {
                insert(i);
            }
        } else if (bits < kDpaDirectBits && n - i > kDpaInsertAhead) {
            // Large hashed tables, until the count could reach direct mode's.
            const uint64_t stretch = count < kDpaDirectCount ? kDpaDirectCount - count : 1;
            const uint64_t last = n - kDpaInsertAhead;
            const uint64_t end = last - i < stretch ? last : i + stretch;
            for (; i < end; ++i) {
                const uint32_t home = dpa_home(
                    dpa_hash(static_cast<uint32_t>(key_at(i + kDpaInsertAhead))), table->bits);
                __builtin_prefetch(table->hashes + home, 1);
                __builtin_prefetch(table->values + home, 1);
                insert(i);
            }
        } else {
            // Direct mode, and the last insertions, whose keys have none after them to ask for.
            insert(i);
            ++i;
        }
    }
    return failed;
}

// Stores (h, value) at insertion point `slot` of a table of `bits` bits, moving the rest of the
// run one slot forward into the first empty slot after it.
void dpa_place(DpaHash* table, uint32_t h, uint64_t value, uint32_t slot, uint32_t bits);

// Gives target two fresh arrays of 2^bits slots (bits 5..31) and sets its bits; count is not
// touched. With init every slot word is set to its marker; without, the arrays are left
// uninitialised. Returns false, target untouched and nothing kept, when an allocation fails.
bool dpa_alloc(DpaHash* target, uint32_t bits, bool init);

// Fills new_table, whose arrays have one bit more than old_table's, with old_table's entries,
// in one pass over both arrays. Writes every slot of new_table; touches no count.
void dpa_migrate(const DpaHash* old_table, DpaHash* new_table);

// Switches a hashed table to direct mode, count unchanged. Returns false, the table unchanged
// and nothing kept, when an allocation fails.
bool dpa_to_direct(DpaHash* table);

// Frees the arrays and zeroes the table. A run calls it at its very end, after the catalogue,
// so that leak checkers see a clean exit; tests and benchmarks call it too.
void dpa_release(DpaHash* table);

}  // namespace seekbench
