#include "search/dpa_hash.h"

#include <bit>
#include <cstddef>
#include <cstring>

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

// The insertion's probe: dpa_probe's result, with the probe's end found in a window of four slot
// words as dpa_find_inline does (the first lane that does not sort before h is where the probe
// stops; it is the hit if its word is h). Probes longer than the window, and windows that would
// pass the last slot, take the scalar walk.
DpaProbeResult insertion_probe(const DpaHash* table, uint32_t h, uint32_t bits) {
    if (table->hashes == nullptr) {
        return DpaProbeResult{dpa_home(h, bits), false};
    }
#if defined(__SSE2__)
    const dpa_detail::LookupConsts& k = dpa_detail::kLookupConsts;
    const uint32_t home = (h + k.width[bits]) >> k.shift[bits];
    if (home < k.window_end[bits]) {
        const __m128i words = dpa_detail::window_words(table->hashes, home);
        const __m128i hv = _mm_set1_epi32(static_cast<int>(h));
        const uint32_t stops = ~dpa_detail::window_before(words, hv, home, bits) & 15u;
        if (stops != 0) {
            const uint32_t equal = dpa_detail::window_equal(words, hv);
            return DpaProbeResult{home + static_cast<uint32_t>(std::countr_zero(stops)),
                                  equal != 0};
        }
    }
#endif
    return dpa_detail::probe_words(table->hashes, h, bits);
}

// What dpa_place does when entered at a probe's insertion point, where every step swaps: the
// entries from `slot` up to the first empty slot after it move one slot forward, and (h, value)
// takes `slot`. The empty slot is found four markers at a time, and the two arrays move as
// blocks.
void place_at_insertion_point(DpaHash* table, uint32_t h, uint64_t value, uint32_t slot,
                              uint32_t bits) {
    uint32_t* const hashes = table->hashes;
    uint64_t* const values = table->values;
    const uint32_t shift = 32 - bits;
    const uint32_t slots = uint32_t{1} << bits;
    uint32_t empty = slot;
#if defined(__SSE2__)
    const __m128i steps = _mm_sub_epi32(
        _mm_load_si128(reinterpret_cast<const __m128i*>(dpa_detail::kLookupConsts.lanes[bits])),
        _mm_set1_epi32(static_cast<int>(0x80000001u)));  // lane i: i * W
    for (;;) {
        if (empty + 4 > slots) {
            break;
        }
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hashes + empty));
        const __m128i markers =
            _mm_add_epi32(_mm_set1_epi32(static_cast<int>(empty << shift)), steps);
        const auto found = static_cast<uint32_t>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(words, markers))));
        if (found != 0) {
            empty += static_cast<uint32_t>(std::countr_zero(found));
            break;
        }
        empty += 4;
    }
#endif
    while (hashes[empty & (slots - 1)] != (empty & (slots - 1)) << shift) {
        ++empty;
    }
    if (empty < slots) {
        std::memmove(hashes + slot + 1, hashes + slot, (empty - slot) * sizeof(uint32_t));
        std::memmove(values + slot + 1, values + slot, (empty - slot) * sizeof(uint64_t));
    } else {  // the run goes on across the last slot
        empty &= slots - 1;
        std::memmove(hashes + 1, hashes, empty * sizeof(uint32_t));
        std::memmove(values + 1, values, empty * sizeof(uint64_t));
        hashes[0] = hashes[slots - 1];
        values[0] = values[slots - 1];
        std::memmove(hashes + slot + 1, hashes + slot, (slots - 1 - slot) * sizeof(uint32_t));
        std::memmove(values + slot + 1, values + slot, (slots - 1 - slot) * sizeof(uint64_t));
    }
    hashes[slot] = h;
    values[slot] = value;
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
// 2f, there a second time (with its undefined value), and adds 2 to d.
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

    // From 2P to one before the start entry's new home, 2 * start or 2 * start - 1.
    uint64_t d = 1;
    // Reads old slot f, whose marker is also that of new slot 2f, and writes new slots 2f and
    // 2f + 1 (the second one only if `both`) and the slot its word goes to.
    const auto step = [&](uint32_t f, uint32_t marker, bool both) {
        const uint32_t w = old_hashes[f];
        const uint32_t even = 2 * f;
        new_hashes[even] = marker;
        if (both) {
            new_hashes[even + 1] = marker + new_width;
        }
        // Masks rather than conditions, so that the compiler makes no branch of them.
        const uint64_t entry = static_cast<uint64_t>(w != marker);  // 1 or 0
        const uint64_t back = (even - ((w + new_width) >> new_shift)) & new_mask;
        const uint64_t before = (back < d ? back : d) & (0 - entry);  // 0 for an empty slot
        const uint32_t slot = (even - static_cast<uint32_t>(before)) & new_mask;
        new_hashes[slot] = w;
        // The value of an empty old slot is undefined and goes to a slot that is empty for now.
        std::memcpy(new_values + slot, old_values + f, sizeof(uint64_t));
        d = entry != 0 ? before + 1 : d + 2;
    };
    // The start entry's home is 2 * start - 1 when its hash has the bit below the old top bits
    // clear.
    const bool odd_home = (old_hashes[start] & new_width) == 0;
    const auto run = [&](uint32_t from, uint32_t to) {  // old slots from .. to - 1
        uint32_t marker = from << old_shift;
        for (uint32_t f = from; f != to; ++f) {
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

FindWords find_walk(const DpaHash* table, uint32_t h, uint32_t from) {
    if (table->count == 0) {
        return FindWords{0, 0};
    }
    const uint32_t bits = table->bits;
    if (bits == kDpaDirectBits) {
        if (((table->hashes[h >> 5] >> (h & 31)) & 1u) == 0) {
            return FindWords{0, 0};
        }
        return FindWords{table->values[h], 1};
    }
    const DpaProbeResult probe = walk_words(table->hashes, h, bits, from);
    if (!probe.found) {
        return FindWords{0, 0};
    }
    return FindWords{table->values[probe.slot], 1};
}

}  // namespace dpa_detail

DpaFindResult dpa_find(const DpaHash* table, uint32_t key) {
    return dpa_find_inline(table, key);
}

int dpa_insert(DpaHash* table, uint32_t key, uint64_t value) {
    const uint32_t h = dpa_hash(key);
    if (table->bits != kDpaDirectBits) {
        const uint32_t bits = table->bits == 0 ? kDpaFirstBits : uint32_t{table->bits};
        // Tables up to kWindowInsertBits take the window probe and the block move; in larger
        // ones, which miss the cache, the 16-byte window crosses into the next cache line for
        // 3 homes in 16, one line more to wait for, and the scalar walk and dpa_place are faster.
        const bool windowed = bits <= kWindowInsertBits;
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
                dpa_place(table, h, value, probe.slot, bits);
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

void dpa_release(DpaHash* table) {
    release_arrays(table);
    *table = DpaHash{};
}

}  // namespace seekbench
