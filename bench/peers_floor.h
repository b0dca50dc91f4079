// DpaFloor: the memory work that DpaHash's layout forces on a build key by key, and nothing else.
//
// For each key in order it takes DpaHash's hash and home slot, reads the home slot's word and
// writes the hash there and the value into the home slot's value: the slot word's line and the
// value's line of every insertion, at random in a table larger than the cache. At the counts at
// which DpaHash grows it allocates the doubled arrays through DpaHash's allocation seam (so that
// they take the same pages and the same huge-page advice), reads every old slot word and value
// once in order and writes every new slot word and one value an old slot, front to back, as
// DpaHash's growth pass does, and gives the old arrays back. The first table of 32 slots has its
// words written in advance, as DpaHash's first table does.
//
// It keeps no order and finds nothing (a second key with the same home overwrites the first),
// so it answers no lookup: it stands in the build benchmarks only, as a floor under DpaHash's
// build in this layout. Where the floor itself takes longer than a peer's build, no insertion
// code keeps DpaHash's layout and builds as fast as that peer; where it is below, the
// difference is DpaHash's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "search/dpa_alloc.h"
#include "search/dpa_hash.h"

#include "peers_keys.h"

namespace seekbench::peers {

struct FloorTable {
    uint64_t count = 0;
    uint64_t grow_at = 0;  // the count whose insertion grows the table; 0: no arrays yet
    uint32_t bits = 0;
    uint32_t seen = 0;  // the words read, folded together, so that no read is left out
    uint32_t* hashes = nullptr;
    uint64_t* values = nullptr;

    FloorTable() = default;
    FloorTable(const FloorTable&) = delete;
    FloorTable& operator=(const FloorTable&) = delete;
    ~FloorTable() { release(); }

    void release() {
        if (hashes != nullptr) {
            dpa_give_back(hashes, (size_t{1} << bits) * sizeof(uint32_t));
            dpa_give_back(values, (size_t{1} << bits) * sizeof(uint64_t));
        }
        hashes = nullptr;
        values = nullptr;
    }
};

// The smallest count n with dpa_bits_for(n) > bits: the insertion that takes count to it grows
// a table of `bits` bits.
inline uint64_t floor_grow_count(uint32_t bits) {
    uint64_t n = ((uint64_t{1} << bits) * 8) / 9;
    while (dpa_bits_for(n) > bits) {
        --n;
    }
    while (dpa_bits_for(n) <= bits) {
        ++n;
    }
    return n;
}

// Arrays of 2^bits slots from DpaHash's allocation seam; false when one is refused.
inline bool floor_alloc(uint32_t bits, uint32_t** hashes, uint64_t** values) {
    *hashes = static_cast<uint32_t*>(dpa_obtain((size_t{1} << bits) * sizeof(uint32_t)));
    if (*hashes == nullptr) {
        return false;
    }
    *values = static_cast<uint64_t*>(dpa_obtain((size_t{1} << bits) * sizeof(uint64_t)));
    if (*values == nullptr) {
        dpa_give_back(*hashes, (size_t{1} << bits) * sizeof(uint32_t));
        return false;
    }
    return true;
}

// The home slot's word read, the hash and the value written.
[[gnu::always_inline]] inline void floor_store(FloorTable& t, uint32_t h, uint64_t value) {
    const uint32_t home = dpa_home(h, t.bits);
    t.seen ^= t.hashes[home];
    t.hashes[home] = h;
    t.values[home] = value;
}

// The first insertion and the growth points: the store into the old table, then the doubled
// arrays written from the old ones in one pass, as DpaHash's insertion at a growth point does.
[[gnu::noinline]] inline bool floor_insert_growing(FloorTable& t, uint32_t h, uint64_t value) {
    if (t.hashes == nullptr) {
        if (!floor_alloc(kDpaFirstBits, &t.hashes, &t.values)) {
            return false;
        }
        t.bits = kDpaFirstBits;
        const uint32_t shift = 32 - t.bits;
        for (uint32_t d = 0; d < (uint32_t{1} << t.bits); ++d) {
            t.hashes[d] = d << shift;
        }
        t.grow_at = floor_grow_count(t.bits);
        floor_store(t, h, value);
        ++t.count;
        return true;
    }
    uint32_t* hashes = nullptr;
    uint64_t* values = nullptr;
    if (!floor_alloc(t.bits + 1, &hashes, &values)) {
        return false;
    }
    floor_store(t, h, value);
    ++t.count;
    const uint32_t old_slots = uint32_t{1} << t.bits;
    const uint32_t new_shift = 31 - t.bits;
    for (uint32_t f = 0; f < old_slots; ++f) {
        hashes[2 * f] = t.hashes[f];
        hashes[2 * f + 1] = (2 * f + 1) << new_shift;
        values[2 * f] = t.values[f];
    }
    t.release();
    t.hashes = hashes;
    t.values = values;
    ++t.bits;
    t.grow_at = floor_grow_count(t.bits);
    return true;
}

struct DpaFloorPeer {
    static constexpr const char* kName = "DpaFloor";
    using Table = FloorTable;

    template <class Counter>
    static std::unique_ptr<Table> make(Counter*) {
        return std::make_unique<Table>();
    }
    [[gnu::always_inline]] static bool insert(Table& t, uint32_t key, uint64_t value) {
        const uint32_t h = dpa_hash(key);
        if (t.count + 1 >= t.grow_at) {
            return floor_insert_growing(t, h, value);
        }
        floor_store(t, h, value);
        ++t.count;
        return true;
    }
    // Key by key: the floor of DpaHash's build by one dpa_insert a key, as the peers are built.
    template <class Keys>
    static bool build(Table& t, const Keys& keys) {
        bool ok = true;
        for (const uint32_t key : keys) {
            ok &= insert(t, key, value_of(key));
        }
        return ok;
    }
    static size_t size(const Table& t) { return static_cast<size_t>(t.count); }
    template <class Counter>
    static size_t bytes(const Table& t, const Counter&) {
        return t.hashes == nullptr ? 0
                                   : (size_t{1} << t.bits) * (sizeof(uint32_t) + sizeof(uint64_t));
    }
};

}  // namespace seekbench::peers
