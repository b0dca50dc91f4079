#include "search/dpa_hash.h"

#include <bit>
#include <cstddef>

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
// or more runs of the new one at the same place, about twice as far along. An empty old slot f
// only says that nothing of the new table before slot 2f + 1, the new home of its marker, is
// still to come.
void dpa_migrate(const DpaHash* old_table, DpaHash* new_table) {
    const uint32_t bits = old_table->bits;
    const uint32_t old_shift = 32 - bits;
    const uint32_t new_shift = old_shift - 1;
    const uint32_t old_width = uint32_t{1} << old_shift;
    const uint32_t new_width = uint32_t{1} << new_shift;
    const uint32_t old_mask = (uint32_t{1} << bits) - 1;
    const uint32_t new_mask = (old_mask << 1) | 1;
    const uint32_t* const old_hashes = old_table->hashes;
    const uint64_t* const old_values = old_table->values;
    uint32_t* const new_hashes = new_table->hashes;
    uint64_t* const new_values = new_table->values;

    // New home of an old word, entry or marker; the marker of old slot f gives 2f + 1.
    const auto new_home = [=](uint32_t w) { return (w + new_width) >> new_shift; };
    uint32_t g = 0;  // next new slot to write
    const auto markers_up_to = [&](uint32_t end) {
        while (g != end) {
            new_hashes[g] = g << new_shift;
            g = (g + 1) & new_mask;
        }
    };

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

    g = (2 * start - 1) & new_mask;
    uint32_t f = start;
    bool lap_done = false;
    while (!lap_done) {
        uint32_t w = old_hashes[f];
        markers_up_to(new_home(w));  // that home is never behind g
        if (w == f << old_shift) {
            f = (f + 1) & old_mask;
            lap_done = f == start;
            continue;
        }
        // Copy a run: its words go to consecutive new slots for as long as each one's new home
        // lies at most k slots behind g, k being the number copied so far. A word whose home
        // lies ahead of g starts a new run there; a marker's home always lies ahead.
        uint32_t k = 0;
        for (;;) {
            new_hashes[g] = w;
            new_values[g] = old_values[f];
            g = (g + 1) & new_mask;
            f = (f + 1) & old_mask;
            if (f == start) {
                lap_done = true;
                break;
            }
            ++k;
            w = old_hashes[f];
            if (((g - new_home(w)) & new_mask) > k) {
                break;
            }
        }
    }
    markers_up_to(new_home(old_hashes[start]));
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
    // The walk of probe_words, entered at slot `from` with the offset of h there: c is the slot's
    // marker plus one, r the offset of h minus one, and the slot index wraps with c.
    const uint32_t shift = 32 - bits;
    const uint32_t width = uint32_t{1} << shift;
    const uint32_t* const hashes = table->hashes;
    uint32_t c = (from << shift) + 1;
    uint32_t r = h - c;
    uint32_t w = hashes[c >> shift];
    while (w - c < r) {
        c += width;
        r -= width;
        w = hashes[c >> shift];
    }
    if (w != h) {
        return DpaFindResult{0, false};
    }
    return DpaFindResult{table->values[c >> shift], true};
}

}  // namespace dpa_detail

DpaFindResult dpa_find(const DpaHash* table, uint32_t key) {
    return dpa_find_inline(table, key);
}

int dpa_insert(DpaHash* table, uint32_t key, uint64_t value) {
    const uint32_t h = dpa_hash(key);
    if (table->bits != kDpaDirectBits) {
        const uint32_t bits = table->bits == 0 ? kDpaFirstBits : uint32_t{table->bits};
        const DpaProbeResult probe = dpa_probe(table, h, bits);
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
            dpa_place(table, h, value, probe.slot, bits);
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
