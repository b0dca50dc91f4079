// DpaHashSearch: the lookup body that measures DpaHash, and the index it searches.
#pragma once

#include <cstdint>

#include "search/dpa_hash.h"
#include "shared_types.h"

namespace seekbench {

// Inserts key i with the address of record i, for i from 0 to tbl_size - 1, into table (empty
// at first). The results are ignored: after a failed allocation the keys that could not be
// stored are simply absent.
void build_dpa_index(DpaHash* table, const TableRecord* records, uint32_t tbl_size);

// Looks the key up with dpa_find and yields the key of the record at the address found. A key
// is absent only after a failed insertion; the body then reads record tbl_size, which is always
// readable and holds key 0, so it yields 0. Absent keys being that rare, the found path is the
// one laid out in the loop: a hit goes on to the record's key (g++ places that read at the top of
// the rotated loop, where the test of the flag branches back to), and only an absent key leaves
// the loop, for the block that names record tbl_size and goes back to the same read.
inline int32_t dpa_search_key(const DpaHash* table, const TableRecord* records, uint32_t tbl_size,
                              int32_t key) {
    const DpaFindResult result = dpa_find(table, static_cast<uint32_t>(key));
    auto address = static_cast<uintptr_t>(result.value);
    if (__builtin_expect(!result.found, 0)) {
        address = reinterpret_cast<uintptr_t>(records + tbl_size);
        // Emits nothing; keeps the compilers from turning the test into a conditional move,
        // which would make every hit's read of the key wait for the flag as well.
        asm volatile("" : "+r"(address));
    }
    return reinterpret_cast<const TableRecord*>(address)->key;
}

}  // namespace seekbench
