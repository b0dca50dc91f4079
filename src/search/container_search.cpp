#include "search/container_search.h"

#include <new>

namespace seekbench {

namespace {

// Inserts key i -> &records[i] in ascending order. A failed allocation (a node, or a bucket
// array while the hash map grows) empties the container and gives its memory back.
template <class Index>
bool build_index(Index* index, const TableRecord* records, uint32_t tbl_size) {
    try {
        for (uint32_t i = 0; i < tbl_size; ++i) {
            index->insert({static_cast<int32_t>(i), &records[i]});
        }
    } catch (const std::bad_alloc&) {
        Index().swap(*index);
        return false;
    }
    return true;
}

}  // namespace

bool build_ordered_index(OrderedIndex* index, const TableRecord* records, uint32_t tbl_size) {
    return build_index(index, records, tbl_size);
}

bool build_hash_index(HashIndex* index, const TableRecord* records, uint32_t tbl_size) {
    return build_index(index, records, tbl_size);
}

}  // namespace seekbench
