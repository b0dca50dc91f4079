// The standard container lookups: an ordered map and a hash map from a key to the address of
// its record. A lookup is the container's own search for K, then a read of the key from the
// record that the entry points to (not from the entry).
//
// Both containers are built once, before any timed lookup, and only read afterwards, so no
// lookup allocates. The hash map keeps the library's defaults: no bucket count, no reserve.
//
// Absent keys: a run never looks up a key the containers do not hold, and the timed path tests
// nothing for it. Debug builds stop on an assert(); in Release the result is undefined (the
// lower bound or find may be the end position).
#pragma once

#include <cassert>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "shared_types.h"

namespace seekbench {

using OrderedIndex = std::map<int32_t, const TableRecord*>;
using HashIndex = std::unordered_map<int32_t, const TableRecord*>;

// Each inserts key i -> &records[i] for i = 0 .. tbl_size-1, in ascending order. On
// std::bad_alloc they return false with the container emptied and its memory released.
bool build_ordered_index(OrderedIndex* index, const TableRecord* records, uint32_t tbl_size);
bool build_hash_index(HashIndex* index, const TableRecord* records, uint32_t tbl_size);

// StdMapSearch: the lower bound of K, used as it comes.
inline int32_t std_map_search_key(const OrderedIndex& index, int32_t key) {
    const auto entry = index.lower_bound(key);
    assert(entry != index.end() && entry->first == key && "StdMapSearch: key not in the map");
    return entry->second->key;
}

// StdUMapSearch: find K, used without a test for the end position.
inline int32_t std_umap_search_key(const HashIndex& index, int32_t key) {
    const auto entry = index.find(key);
    assert(entry != index.end() && "StdUMapSearch: key not in the map");
    return entry->second->key;
}

}  // namespace seekbench
