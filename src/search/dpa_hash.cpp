#include "search/dpa_hash.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "code_placement.h"
#include "search/dpa_alloc.h"
#include "search/dpa_find_inline.h"

namespace seekbench {

// Hashed mode goes up to 24 GiB of arrays and direct mode takes 32.5 GiB: a 64-bit address
// space is assumed throughout, so no byte count below can overflow size_t.
static_assert(sizeof(size_t) >= 8, "DpaHash needs a 64-bit size_t");

namespace {

constexpr size_t kBitmapBytes = (size_t{1} << 32) / 8;
constexpr size_t kDirectValueBytes = (size_t{1} << 32) * sizeof(uint64_t);

size_t slot_word_bytes(uint32_t bits) {
    return (size_t{1} << bits) * sizeof(uint32_t);
}
size_t slot_value_bytes(uint32_t bits) {
    return (size_t{1} << bits) * sizeof(uint64_t);
}

void release_arrays(DpaHash* table) {
    if (table->hashes == nullptr) {
        return;
    }
    if (table->bits == kDpaDirectBits) {
        dpa_give_back(table->hashes, kBitmapBytes);
        dpa_give_back(table->values, kDirectValueBytes);
    } else {
        dpa_give_back(table->hashes, slot_word_bytes(table->bits));
        dpa_give_back(table->values, slot_value_bytes(table->bits));
    }
    table->hashes = nullptr;
    table->values = nullptr;
}

// Direct mode: stores the value of hash h and sets its bit. Returns 1 if the bit was set.
int direct_set(DpaHash* table, uint32_t h, uint64_t value) {
    uint32_t& word = table->hashes[h >> 5];
    const uint32_t bit = uint32_t{1} << (h & 31);
    table->values[h] = value;
    if ((word & bit) != 0) {
        return 1;
    }
    word |= bit;
    ++table->count;
    return 0;
}

// The largest table (bit count) whose insertions use the window probe and the block move below.
constexpr uint32_t kWindowInsertBits = 16;
// The largest table whose insertions test first whether the insertion point is empty (see
// insert_small).
constexpr uint32_t kEmptyFirstBits = 12;

// The insertion's probe: dpa_probe's result, with the probe's end found in a window of four slot
// words as dpa_find_inline does (the first lane that does not sort before h is where the probe
// stops; it is the hit if its word is h). Probes longer than the window go on with the scalar
// walk from the fifth slot; windows that would pass the last slot take the walk from home.
[[gnu::always_inline]] inline DpaProbeResult insertion_probe(const DpaHash* table, uint32_t h,
                                                             uint32_t bits) {
    if (table->hashes == nullptr) {
        return DpaProbeResult{dpa_home(h, bits), false};
    }
#if SEEKBENCH_DPA_GROUPS
    namespace group = dpa_detail::vector_group;
    const dpa_detail::LookupConsts& k = dpa_detail::kLookupConsts;
    const uint32_t home = (h + k.width[bits]) >> k.shift[bits];
    if (home < k.window_end[bits]) {
        const group::Group words = group::group_load(table->hashes, home);
        const group::Key hv = group::group_key(h);
        const uint32_t stops = ~group::group_before(words, hv, home, bits) & 15u;
        if (stops != 0) {
            const uint32_t equal = group::group_equal(words, hv);
            return DpaProbeResult{home + static_cast<uint32_t>(std::countr_zero(stops)),
                                  equal != 0};
        }
        return dpa_detail::walk_words(table->hashes, h, bits, home + 4);
    }
#endif
    return dpa_detail::probe_words(table->hashes, h, bits);
}

#if SEEKBENCH_DPA_SSE2
// Slots in a window of the insertion's block move.
constexpr uint32_t kWindowSlots = 8;

// A block of slots held in vector registers: words and values of kWindowSlots slots, read before
// anything is written, so that a block can be written back over the slots it came from, moved.
// Named fields rather than arrays: g++ 12 kept arrays of vectors on the stack, a store and a
// load more for each of the block's six registers on every insertion.
struct SlotBlock {
    __m128i w0, w1;          // slot words 0-3, 4-7
    __m128i v0, v1, v2, v3;  // values 0-1, 2-3, 4-5, 6-7
};
static_assert(kWindowSlots == 8);

[[gnu::always_inline]] inline __m128i load16(const void* at) {
    return _mm_loadu_si128(static_cast<const __m128i*>(at));
}
[[gnu::always_inline]] inline void store16(void* at, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(at), v);
}

[[gnu::always_inline]] inline SlotBlock read_block(const uint32_t* hashes, const uint64_t* values) {
    return SlotBlock{load16(hashes),     load16(hashes + 4), load16(values),
                     load16(values + 2), load16(values + 4), load16(values + 6)};
}

[[gnu::always_inline]] inline void write_block(uint32_t* hashes, uint64_t* values,
                                               const SlotBlock& b) {
    store16(hashes, b.w0);
    store16(hashes + 4, b.w1);
    store16(values, b.v0);
    store16(values + 2, b.v1);
    store16(values + 4, b.v2);
    store16(values + 6, b.v3);
}
#endif

// What dpa_place does when entered at a probe's insertion point, where every step swaps: the
// entries from `slot` up to the first empty slot after it move one slot forward, and (h, value)
// takes `slot`. In blocks of slots held in vector registers: when the first empty slot e is one
// of a block's slots, the block moves up one slot and the slots after e that this overwrote, read
// before, are written back as they were, so that no branch depends on where in the block the run
// ends. Three insertions in four find e among the four slots from `slot` on (half of them at
// `slot` itself), so a block of four comes first, half the loads and stores of a block of eight:
// 235 -> 226 instructions an insertion over a build of 2^10 random keys (cachegrind), builds
// 0.87 of their time there and 0.81 on the keys 0 .. n-1 (2^16: 0.99 and 0.90), on an AMD EPYC
// Zen 5 VM under g++ 12.2. Longer runs go on eight slots at a time: a block without an empty slot
// moves up its first seven entries and carries its last one into the next. The last slots of
// the array, where these moves would pass its end and runs go on across it, are left to
// dpa_place.
[[gnu::always_inline]] inline void place_at_insertion_point(DpaHash* table, uint32_t h,
                                                            uint64_t value, uint32_t slot,
                                                            uint32_t bits) {
#if SEEKBENCH_DPA_SSE2
    uint32_t* const hashes = table->hashes;
    uint64_t* const values = table->values;
    const uint32_t shift = 32 - bits;
    // The markers of a window's first four slots are those of its first slot plus these: lane i
    // of kLookupConsts.lanes is i * W + 1 + 2^31.
    const __m128i steps = _mm_sub_epi32(
        _mm_load_si128(reinterpret_cast<const __m128i*>(dpa_detail::kLookupConsts.lanes[bits])),
        _mm_set1_epi32(static_cast<int>(0x80000001u)));
    const __m128i four_slots = _mm_set1_epi32(static_cast<int>(4u << shift));
    const uint32_t last_window = (uint32_t{1} << bits) - kWindowSlots;
    if (slot <= last_window) {
        // The block of four, its first slot's markers compared with the words of slots
        // slot .. slot + 3; e + 4 <= slot + 7 stays within the array.
        const __m128i m0 = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(slot << shift)), steps);
        const __m128i w0 = load16(hashes + slot);
        const auto empty =
            static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(w0, m0))));
        if (empty != 0) {
            const __m128i v0 = load16(values + slot);
            const __m128i v1 = load16(values + slot + 2);
            const uint32_t after = slot + static_cast<uint32_t>(std::countr_zero(empty)) + 1;
            const __m128i kept_w = load16(hashes + after);
            const __m128i kept_v0 = load16(values + after);
            const __m128i kept_v1 = load16(values + after + 2);
            store16(hashes + slot + 1, w0);
            store16(values + slot + 1, v0);
            store16(values + slot + 3, v1);
            store16(hashes + after, kept_w);
            store16(values + after, kept_v0);
            store16(values + after + 2, kept_v1);
            hashes[slot] = h;
            values[slot] = value;
            return;
        }
    }
    while (slot <= last_window) {
        const SlotBlock window = read_block(hashes + slot, values + slot);
        const __m128i m0 = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(slot << shift)), steps);
        const __m128i m1 = _mm_add_epi32(m0, four_slots);
        const auto empty = static_cast<uint32_t>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(window.w0, m0))) |
            (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(window.w1, m1))) << 4));
        if (empty != 0) {
            const uint32_t after = slot + static_cast<uint32_t>(std::countr_zero(empty)) + 1;
            if (after > last_window) {
                break;
            }
            const SlotBlock kept = read_block(hashes + after, values + after);
            write_block(hashes + slot + 1, values + slot + 1, window);
            write_block(hashes + after, values + after, kept);
            hashes[slot] = h;
            values[slot] = value;
            return;
        }
        // No empty slot: the first seven entries move up one slot, the last one is carried on.
        store16(hashes + slot + 1, window.w0);
        store16(hashes + slot + 4,
                _mm_or_si128(_mm_srli_si128(window.w0, 12), _mm_slli_si128(window.w1, 4)));
        store16(values + slot + 1, window.v0);
        store16(values + slot + 3, window.v1);
        store16(values + slot + 5, window.v2);
        store16(values + slot + 6,
                _mm_castpd_si128(
                    _mm_shuffle_pd(_mm_castsi128_pd(window.v2), _mm_castsi128_pd(window.v3), 1)));
        hashes[slot] = h;
        values[slot] = value;
        h = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(window.w1, 12)));
        value = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(window.v3, window.v3)));
        slot += kWindowSlots;
    }
#endif
    dpa_place(table, h, value, slot, bits);
}

// dpa_place entered at a probe's insertion point, where every step swaps: each slot from `slot`
// on takes the entry carried so far and hands its own on, until an empty slot takes the last.
// No step compares offsets; the one test is the marker test that ends the run. For the tables
// above kWindowInsertBits, whose insertions miss the cache: the blocks would touch more lines
// there, and this loop touches those of the run alone. Against dpa_place it takes 291 -> 227
// instructions an insertion over a build of 2^20 random keys (cachegrind), and builds of 2^22
// keys 0.84 of their time on random keys and 0.87 on the keys 0 .. n-1 (2^20: 0.85 and level),
// on an AMD EPYC Zen 5 VM under g++ 12.2.
[[gnu::always_inline]] inline void shift_run(DpaHash* table, uint32_t h, uint64_t value,
                                             uint32_t slot, uint32_t bits) {
    uint32_t* const hashes = table->hashes;
    uint64_t* const values = table->values;
    const uint32_t shift = 32 - bits;
    const uint32_t width = uint32_t{1} << shift;
    uint32_t marker = slot << shift;  // of the current slot; its index is marker >> shift
    for (;;) {
        const uint32_t d = marker >> shift;
        const uint32_t w = hashes[d];
        hashes[d] = h;
        if (w == marker) {
            values[d] = value;
            return;
        }
        const uint64_t displaced = values[d];
        values[d] = value;
        h = w;
        value = displaced;
        marker += width;
    }
}

}  // namespace

uint32_t dpa_bits_for(uint64_t n) {
    const uint64_t v = ((n + n / 8) >> 1) | 15;
    return 1 + static_cast<uint32_t>(std::bit_width(v));
}

void dpa_place(DpaHash* table, uint32_t h, uint64_t value, uint32_t slot, uint32_t bits) {
    uint32_t* const hashes = table->hashes;
    uint64_t* const values = table->values;
    const uint32_t shift = 32 - bits;
    const uint32_t width = uint32_t{1} << shift;
    uint32_t marker = slot << shift;  // of the current slot; its index is marker >> shift
    uint32_t r = h - marker;          // offset of the carried hash at the current slot
    for (;;) {
        const uint32_t d = marker >> shift;
        const uint32_t w = hashes[d];
        const uint32_t q = w - marker;
        if (r <= q - 1) {  // empty (q - 1 wraps) or the word sorts after the carried hash
            hashes[d] = h;
            if (q == 0) {
                values[d] = value;
                return;
            }
            const uint64_t displaced = values[d];
            values[d] = value;
            value = displaced;
            h = w;
            r = q;
        }
        r -= width;
        marker += width;
    }
}

bool dpa_alloc(DpaHash* target, uint32_t bits, bool init) {
    if (bits < kDpaFirstBits || bits >= kDpaDirectBits) {
        return false;
    }
    auto* const hashes = static_cast<uint32_t*>(dpa_obtain(slot_word_bytes(bits)));
    if (hashes == nullptr) {
        return false;
    }
    auto* const values = static_cast<uint64_t*>(dpa_obtain(slot_value_bytes(bits)));
    if (values == nullptr) {
        dpa_give_back(hashes, slot_word_bytes(bits));
        return false;
    }
    if (init) {
        const uint32_t shift = 32 - bits;
        const uint32_t slots = uint32_t{1} << bits;
        for (uint32_t d = 0; d < slots; ++d) {
            hashes[d] = d << shift;
        }
    }
    target->hashes = hashes;
    target->values = values;
    target->bits = static_cast<uint8_t>(bits);
    return true;
}

#if SEEKBENCH_DPA_SSE2
// The largest table whose growth pass takes four old slots a step (below): its distances and
// slot counts, up to 2^(bits + 1), stay within a signed 32-bit lane. Against the one-slot step
// alone: 195 -> 191 instructions an insertion over a build of 2^10 random keys and 220 -> 208
// at 2^16 (cachegrind; the keys 0 .. n-1 145 -> 136 and 186 -> 173), builds of 2^10 keys 0.95 of
// their time on random keys and 0.90 on the keys 0 .. n-1, of 2^16 keys 0.90 and 0.86 (medians
// of three alternated runs, AMD EPYC Zen 5 VM, g++ 12.2).
constexpr uint32_t kVectorMigrateBits = 29;

// What the growth pass's four-slot step reads for every step of one pass.
struct MigrateBlock {
    __m128i old_steps;  // lane i: i * W, the old markers' steps
    __m128i new_steps;  // lane i: i * W', the new markers' steps
    __m128i four_new;   // 4 * W'
    __m128i round_up;   // W' - 1
    __m128i new_shift;  // shift count of the new table
    __m128i lanes;      // lane i: i
    __m128i new_mask;   // 2M - 1
    __m128i above_one;  // lane 0 at INT32_MAX, the others 0
    __m128i above_two;  // lanes 0 and 1 at INT32_MAX, the others 0
    __m128i four_old;   // 4 * W
    __m128i four;       // 4
    __m128i eight;      // 8
};

inline MigrateBlock make_migrate_block(uint32_t old_width, uint32_t new_shift, uint32_t new_mask) {
    const uint32_t new_width = old_width / 2;
    const auto i32 = [](uint32_t v) { return static_cast<int>(v); };
    constexpr int kTop = 0x7FFFFFFF;
    return MigrateBlock{_mm_setr_epi32(0, i32(old_width), i32(2 * old_width), i32(3 * old_width)),
                        _mm_setr_epi32(0, i32(new_width), i32(2 * new_width), i32(3 * new_width)),
                        _mm_set1_epi32(i32(4 * new_width)),
                        _mm_set1_epi32(i32(new_width - 1)),
                        _mm_cvtsi32_si128(i32(new_shift)),
                        _mm_setr_epi32(0, 1, 2, 3),
                        _mm_set1_epi32(i32(new_mask)),
                        _mm_setr_epi32(kTop, 0, 0, 0),
                        _mm_setr_epi32(kTop, kTop, 0, 0),
                        _mm_set1_epi32(i32(4 * old_width)),
                        _mm_set1_epi32(4),
                        _mm_set1_epi32(8)};
}

[[gnu::always_inline]] inline __m128i min32(__m128i a, __m128i b) {
    const __m128i a_above = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(a_above, b), _mm_andnot_si128(a_above, a));
}

// The growth pass's step (dpa_migrate, below) for old slots f .. f + 3 at once, for every four
// old slots from `from` while four are left before `to`; marker is that of old slot `from`, *d
// the pass's d before it. Returns the first old slot not taken, *d the d before it.
//
// The step's d_i = min(reach_i, d_(i-1) + 1) unrolls to d_i = i + min(d + 1, min over j <= i of
// reach_j - j): a running minimum over the four lanes, two shifted minima, with no chain from
// lane to lane. Lane i's entry then goes to new slot 2(f + i) + 1 - d_i. The eight new slots'
// markers, 2f .. 2f + 7, are written first: no entry of the four lands past 2(f + i), so none is
// overwritten, as in the one-slot step, which writes a slot's markers before its entry.
[[gnu::always_inline]] inline uint32_t migrate_fours(const MigrateBlock& b,
                                                     const uint32_t* old_hashes,
                                                     const uint64_t* old_values,
                                                     uint32_t* new_hashes, uint64_t* new_values,
                                                     uint32_t from, uint32_t to, uint32_t marker,
                                                     uint64_t* d) {
    // d + 1 in every lane; within a pass d stays below 2^(bits + 1).
    __m128i next = _mm_set1_epi32(static_cast<int>(*d + 1));
    __m128i base = _mm_set1_epi32(static_cast<int>(marker));
    __m128i odd = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(2 * from + 1)), b.lanes);
    uint32_t f = from;
    for (; to - f >= 4; f += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(old_hashes + f));
        const __m128i markers = _mm_add_epi32(base, b.old_steps);
        const __m128i new_markers = _mm_add_epi32(base, b.new_steps);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(new_hashes + 2 * f), new_markers);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(new_hashes + 2 * f + 4),
                         _mm_add_epi32(new_markers, b.four_new));
        // reach as the one-slot step has it, raised to 1 for an empty slot (whose reach is 0).
        __m128i reach =
            _mm_srl_epi32(_mm_sub_epi32(_mm_add_epi32(markers, b.round_up), w), b.new_shift);
        reach = _mm_sub_epi32(reach, _mm_cmpeq_epi32(reach, _mm_setzero_si128()));
        // m's lanes are signed: reach_i - i can be as low as 1 - i.
        __m128i m = _mm_sub_epi32(reach, b.lanes);
        m = min32(m, _mm_or_si128(_mm_slli_si128(m, 4), b.above_one));
        m = min32(m, _mm_or_si128(_mm_slli_si128(m, 8), b.above_two));
        m = min32(m, next);
        alignas(16) uint32_t slot[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(slot),
                        _mm_and_si128(_mm_sub_epi32(odd, m), b.new_mask));
        // The value of an empty old slot is undefined and goes to a slot that is empty for now.
        new_hashes[slot[0]] = old_hashes[f];
        std::memcpy(new_values + slot[0], old_values + f, sizeof(uint64_t));
        new_hashes[slot[1]] = old_hashes[f + 1];
        std::memcpy(new_values + slot[1], old_values + f + 1, sizeof(uint64_t));
        new_hashes[slot[2]] = old_hashes[f + 2];
        std::memcpy(new_values + slot[2], old_values + f + 2, sizeof(uint64_t));
        new_hashes[slot[3]] = old_hashes[f + 3];
        std::memcpy(new_values + slot[3], old_values + f + 3, sizeof(uint64_t));
        // Lane 3's d is m_3 + 3, and the next four's d + 1 is m_3 + 4.
        next = _mm_add_epi32(_mm_shuffle_epi32(m, 0xFF), b.four);
        base = _mm_add_epi32(base, b.four_old);
        odd = _mm_add_epi32(odd, b.eight);
    }
    *d = static_cast<uint64_t>(_mm_cvtsi128_si32(next) - 1);
    return f;
}
#endif

// The old table is read once, in slot order from the first entry that sits at its home; the
// new one is written front to back. An entry's new home is one of the two new slots that its
// old home splits into, and entries keep their order, so each run of the old table becomes one
// or more runs of the new one at the same place, about twice as far along.
//
// Count positions on past the end of either table (old slot P is P mod M, new slot X is X mod
// 2M), from the start slot on. An entry goes to its new home or, if an earlier entry took that,
// to the slot after the earlier entry. The entry read at old position P goes no further than new
// position 2P: its new home is at most twice its old home, and if it follows the entry of P - 1
// (at most 2P - 2 by the same bound), one past that is below 2P. So when P is read, new
// positions 2P and 2P + 1 (new slots 2f and 2f + 1 of old slot f) hold no entry yet, and no
// later entry lands before them: the step writes their markers, then the entry. This gives
// every new slot its marker in one lap from position 2 * start on, a lap that ends on the new
// home of the start entry, written by the first step. When that home is 2 * start - 1, the last
// step writes only one marker, so as not to overwrite it; that is the only end the pass has to
// watch.
//
// The step keeps d, the distance from 2P back to the slot after the last entry written, and
// back, the distance from 2P back to the entry's new home (less than one lap of the new table:
// the entry sits less than M slots past its old home). The entry goes min(back, d) slots before
// 2P. Nothing branches on the data: an empty old slot writes its word, the marker of new slot
// 2f, there a second time (with its undefined value), and sets d to 1, not to the distance. d
// only counts when it is below back, and after an empty old slot (or at the start) comes an
// entry at its old home, whose new home is 2P or 2P - 1, at most 1 back: any d of at least 1
// gives it that home.
void dpa_migrate(const DpaHash* old_table, DpaHash* new_table) {
    const uint32_t bits = old_table->bits;
    const uint32_t old_shift = 32 - bits;
    const uint32_t new_shift = old_shift - 1;
    const uint32_t old_width = uint32_t{1} << old_shift;
    const uint32_t new_width = uint32_t{1} << new_shift;
    const uint32_t old_slots = uint32_t{1} << bits;
    const uint32_t old_mask = old_slots - 1;
    const uint32_t new_mask = (old_mask << 1) | 1;
    const uint32_t* const old_hashes = old_table->hashes;
    const uint64_t* const old_values = old_table->values;
    uint32_t* const new_hashes = new_table->hashes;
    uint64_t* const new_values = new_table->values;

    // The first old slot whose word sits at its home. A marker never does: its home would be
    // the slot after its own.
    uint32_t start = 0;
    while (start <= old_mask && ((old_hashes[start] + old_width) >> old_shift) != start) {
        ++start;
    }
    if (start > old_mask) {  // no entries: all markers
        for (uint32_t d = 0; d <= new_mask; ++d) {
            new_hashes[d] = d << new_shift;
        }
        return;
    }

    uint64_t d = 1;  // the start entry sits at its old home
    // Reads old slot f, whose marker is also that of new slot 2f, and writes new slots 2f and
    // 2f + 1 (the second one only if `both`) and the slot its word goes to.
    const auto step = [&](uint32_t f, uint32_t marker, bool both) {
        const uint32_t w = old_hashes[f];
        const uint32_t even = 2 * f;
        new_hashes[even] = marker;
        if (both) {
            new_hashes[even + 1] = marker + new_width;
        }
        // reach is back + 1 for an entry, and 0 for an empty slot, whose word is the marker: the
        // word's offset below 2f's marker, rounded up to whole slots, wraps to the distance of
        // its new home behind 2f plus one (marker - w - 1 = (2f - n(w)) * W' + W' - 1 - (the
        // low bits of w + W'), and back stays below 2M - 1, so nothing overflows). Raised to 1
        // for an empty slot, min(reach, d + 1) is the step's before + 1: for an empty slot 1, the
        // slot written 2f itself. Only the minimum waits for the step before (the raise does
        // not), and it is a select, not a branch.
        uint64_t reach = (marker + (new_width - 1) - w) >> new_shift;
        reach += static_cast<uint64_t>(reach == 0);
        d = reach < d + 1 ? reach : d + 1;  // before + 1
        const uint32_t slot = (even + 1 - static_cast<uint32_t>(d)) & new_mask;
        new_hashes[slot] = w;
        // The value of an empty old slot is undefined and goes to a slot that is empty for now.
        std::memcpy(new_values + slot, old_values + f, sizeof(uint64_t));
    };
    // The start entry's home is 2 * start - 1 when its hash has the bit below the old top bits
    // clear.
    const bool odd_home = (old_hashes[start] & new_width) == 0;
    const auto run = [&](uint32_t from, uint32_t to) {  // old slots from .. to - 1
        uint32_t marker = from << old_shift;
        uint32_t f = from;
#if SEEKBENCH_DPA_SSE2
        if (bits <= kVectorMigrateBits) {
            // One slot at a time up to a multiple of four, so that the steps of four read their
            // slot words in aligned groups and write their markers in aligned blocks, none split
            // across two cache lines.
            for (; (f & 3) != 0 && f != to; ++f) {
                step(f, marker, true);
                marker += old_width;
            }
            f = migrate_fours(make_migrate_block(old_width, new_shift, new_mask), old_hashes,
                              old_values, new_hashes, new_values, f, to, marker, &d);
            marker = f << old_shift;
        }
#endif
        for (; f != to; ++f) {
            step(f, marker, true);
            marker += old_width;
        }
    };
    // Old slots start .. M - 1, then 0 .. start - 1, the last one on its own.
    const uint32_t last = (start - 1) & old_mask;
    if (start == 0) {
        run(0, last);
    } else {
        run(start, old_slots);
        run(0, last);
    }
    step(last, last << old_shift, !odd_home);
}

bool dpa_to_direct(DpaHash* table) {
    if (table->bits == kDpaDirectBits) {
        return true;
    }
    auto* const bitmap = static_cast<uint32_t*>(dpa_obtain_zeroed(kBitmapBytes));
    if (bitmap == nullptr) {
        return false;
    }
    auto* const values = static_cast<uint64_t*>(dpa_obtain(kDirectValueBytes));
    if (values == nullptr) {
        dpa_give_back(bitmap, kBitmapBytes);
        return false;
    }
    if (table->hashes != nullptr) {
        const uint32_t shift = 32 - uint32_t{table->bits};
        const uint32_t slots = uint32_t{1} << table->bits;
        for (uint32_t d = 0; d < slots; ++d) {
            const uint32_t w = table->hashes[d];
            if (w != d << shift) {
                values[w] = table->values[d];
                bitmap[w >> 5] |= uint32_t{1} << (w & 31);
            }
        }
        release_arrays(table);
    }
    table->hashes = bitmap;
    table->values = values;
    table->bits = static_cast<uint8_t>(kDpaDirectBits);
    return true;
}

namespace dpa_detail {

DpaFindResult find_walk(const DpaHash* table, uint32_t h, uint32_t from) {
    if (table->count == 0) {
        return DpaFindResult{0, false};
    }
    const uint32_t bits = table->bits;
    if (bits == kDpaDirectBits) {
        if (((table->hashes[h >> 5] >> (h & 31)) & 1u) == 0) {
            return DpaFindResult{0, false};
        }
        return DpaFindResult{table->values[h], true};
    }
    const DpaProbeResult probe = walk_words(table->hashes, h, bits, from);
    if (!probe.found) {
        return DpaFindResult{0, false};
    }
    return DpaFindResult{table->values[probe.slot], true};
}

}  // namespace dpa_detail

SEEKBENCH_TIMED_CODE DpaFindResult dpa_find(const DpaHash* table, uint32_t key) {
    return dpa_find_inline(table, key);
}

namespace {

// dpa_insert's every case; it takes those that its usual path leaves: the first insertion, an
// insertion that grows the table (or finds its key present at a growth point), direct mode.
[[gnu::noinline]] int insert_any(DpaHash* table, uint32_t h, uint64_t value) {
    if (table->bits != kDpaDirectBits) {
        const uint32_t bits = table->bits == 0 ? kDpaFirstBits : uint32_t{table->bits};
        // Tables up to kWindowInsertBits take the window probe and the block move; in larger
        // ones, which miss the cache, the windows cross into further cache lines, more lines to
        // wait for, and the scalar walk and shift_run are faster. There the value's line is
        // asked for at once, so that it arrives with the slot word's.
        const bool windowed = bits <= kWindowInsertBits;
        if (!windowed) {
            __builtin_prefetch(table->values + dpa_home(h, bits), 1);
        }
        const DpaProbeResult probe =
            windowed ? insertion_probe(table, h, bits) : dpa_probe(table, h, bits);
        if (probe.found) {
            table->values[probe.slot] = value;
            return 1;
        }
        const uint64_t n = table->count + 1;
        if (n < kDpaDirectCount) {
            // Everything that can fail comes first.
            DpaHash grown{};
            if (table->hashes == nullptr) {
                if (!dpa_alloc(table, kDpaFirstBits, true)) {
                    return -1;
                }
            } else if (dpa_bits_for(n) > bits) {
                // Count rises by one per insertion, so the table needs exactly one bit more.
                if (!dpa_alloc(&grown, bits + 1, false)) {
                    return -1;
                }
            }
            table->count = n;
            if (windowed) {
                place_at_insertion_point(table, h, value, probe.slot, bits);
            } else {
                shift_run(table, h, value, probe.slot, bits);
            }
            if (grown.hashes != nullptr) {
                grown.count = n;
                dpa_migrate(table, &grown);
                release_arrays(table);
                *table = grown;
            }
            return 0;
        }
        if (!dpa_to_direct(table)) {
            return -1;
        }
    }
    return direct_set(table, h, value);
}

// An insertion into a table that keeps its size: the value replaced where h is found, else count
// set to n and h placed at the probe's insertion point. Windowed: the window probe and the block
// move of tables up to kWindowInsertBits; otherwise the scalar walk and shift_run.
template <bool kWindowed>
[[gnu::always_inline]] inline int replace_or_place(DpaHash* table, uint32_t h, uint64_t value,
                                                   uint64_t n, uint32_t bits) {
    const DpaProbeResult probe = kWindowed ? insertion_probe(table, h, bits)
                                           : dpa_detail::probe_words(table->hashes, h, bits);
    if (probe.found) {
        table->values[probe.slot] = value;
        return 1;
    }
    table->count = n;
    if constexpr (kWindowed) {
        place_at_insertion_point(table, h, value, probe.slot, bits);
    } else {
        shift_run(table, h, value, probe.slot, bits);
    }
    return 0;
}

// The usual insertions, each out of line, so that dpa_insert saves no register before it knows
// which: the windowed path's vector blocks need six saved, the large tables' walk fewer.
[[gnu::noinline]] int insert_windowed(DpaHash* table, uint32_t h, uint64_t value, uint64_t n,
                                      uint32_t bits) {
    return replace_or_place<true>(table, h, value, n, bits);
}
#if SEEKBENCH_DPA_GROUPS
[[gnu::noinline]] int move_and_place(DpaHash* table, uint32_t h, uint64_t value, uint32_t slot,
                                     uint32_t bits) {
    place_at_insertion_point(table, h, value, slot, bits);
    return 0;
}
#endif
// Tables of up to kEmptyFirstBits bits: the window probe, then a test of the insertion point's
// own word. Half the insertions of random keys and nearly all of the keys 0 .. n-1 find it empty
// and only store there; the rest go on to the block move, out of line, so that this path saves
// two registers and not six. On random keys the test is a branch that the predictor misses
// about 0.4 times an insertion (cachegrind's model: 0.84 -> 1.19 mispredicts an insertion at 2^10
// random keys, for 218 -> 195 instructions); while the window's words are in the first-level
// cache (2^12 slots: 48 KiB of words and values) the miss costs less than the block move it
// spares, and beyond it more: builds of 2^14 random keys were 1.05 times slower with the test up
// to 2^14 slots; with it up to 2^12, builds of 2^8 to 2^12 random keys take 0.85 to 0.86 of
// their time, of the keys 0 .. n-1 0.67 to 0.72, and 2^14 and 2^16 keys 0.91 to 0.99 (AMD EPYC
// Zen 5 VM, g++ 12.2).
[[gnu::noinline]] int insert_small(DpaHash* table, uint32_t h, uint64_t value, uint64_t n,
                                   uint32_t bits) {
#if SEEKBENCH_DPA_GROUPS
    namespace group = dpa_detail::vector_group;
    const dpa_detail::LookupConsts& k = dpa_detail::kLookupConsts;
    uint32_t* const hashes = table->hashes;  // a table of 5 bits and more has its arrays
    const uint32_t home = (h + k.width[bits]) >> k.shift[bits];
    if (home < k.window_end[bits]) {
        const group::Group words = group::group_load(hashes, home);
        const group::Key hv = group::group_key(h);
        const uint32_t stops = ~group::group_before(words, hv, home, bits) & 15u;
        if (stops != 0) {
            // As insertion_probe: the first lane that does not sort before h, the hit if a word
            // of the window is h.
            const uint32_t slot = home + static_cast<uint32_t>(std::countr_zero(stops));
            if (group::group_equal(words, hv) != 0) {
                table->values[slot] = value;
                return 1;
            }
            table->count = n;
            if (hashes[slot] == slot << k.shift[bits]) {
                hashes[slot] = h;
                table->values[slot] = value;
                return 0;
            }
            return move_and_place(table, h, value, slot, bits);
        }
    }
#endif
    return insert_windowed(table, h, value, n, bits);
}
[[gnu::noinline]] int insert_large(DpaHash* table, uint32_t h, uint64_t value, uint64_t n,
                                   uint32_t bits) {
    // The value's line is asked for at once, so that it arrives with the slot word's.
    __builtin_prefetch(table->values + dpa_home(h, bits), 1);
    return replace_or_place<false>(table, h, value, n, bits);
}

// kGrowAt[bits]: the count whose insertion grows a table of `bits` bits, the smallest n with
// n + n / 8 >= 2^bits; 0 for bits 0 (no arrays) and 32 (direct mode), which no insertion's count
// is below, so that one comparison sends every insertion that keeps a hashed table's size to its
// usual path.
struct GrowthCounts {
    uint64_t at[kDpaDirectBits + 1];
};
constexpr GrowthCounts make_growth_counts() {
    GrowthCounts g{};
    for (uint32_t bits = kDpaFirstBits; bits < kDpaDirectBits; ++bits) {
        const uint64_t slots = uint64_t{1} << bits;
        uint64_t n = slots * 8 / 9;
        while (n + n / 8 >= slots) {
            --n;
        }
        while (n + n / 8 < slots) {
            ++n;
        }
        g.at[bits] = n;
    }
    return g;
}
constexpr GrowthCounts kGrowAt = make_growth_counts();
static_assert(kGrowAt.at[5] == 29 && kGrowAt.at[31] == kDpaDirectCount);
static_assert(kGrowAt.at[kDpaAheadBits - 1] == kDpaAheadCount);

}  // namespace

int dpa_insert(DpaHash* table, uint32_t key, uint64_t value) {
    const uint32_t h = dpa_hash(key);
    const uint32_t bits = table->bits;
    const uint64_t n = table->count + 1;
    // Most insertions: a hashed table with arrays that stays as large as it is (the growth test
    // of dpa_bits_for, read from kGrowAt; bits 0 and 32 fail it). Up to kWindowInsertBits the
    // window probe and the block move; larger tables, which miss the cache, walk one slot at a
    // time.
    if (n < kGrowAt.at[bits]) {
        if (bits > kWindowInsertBits) {
            return insert_large(table, h, value, n, bits);
        }
        if (bits > kEmptyFirstBits) {
            return insert_windowed(table, h, value, n, bits);
        }
        return insert_small(table, h, value, n, bits);
    }
    return insert_any(table, h, value);
}

void dpa_release(DpaHash* table) {
    release_arrays(table);
    *table = DpaHash{};
}

}  // namespace seekbench
