// The data set every lookup method works on: the record table and the lookup map.
//
// Both live in zero-filled blocks whose usable start is aligned up to 64 bytes. The record table
// has 4 spare records and the lookup map 16 spare entries, enough to pay for the alignment and,
// for the table, to leave record tbl_size (one past the last) readable with key 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared_types.h"

namespace seekbench {

inline constexpr size_t kTableSpareRecords = 4;
inline constexpr size_t kMapSpareEntries = 16;
inline constexpr size_t kBlockAlignment = 64;

// Bytes of the two zero-filled blocks, spares included; computed in size_t so nothing wraps.
size_t record_block_bytes(uint32_t tbl_size);
size_t map_block_bytes(uint32_t map_size);

// Allocates both blocks (zero-filled, aligned). On failure prints one line on standard error
// naming the block and its size and returns false; nothing is left allocated then.
bool allocate_data_set(DataSet& ds, uint32_t tbl_size, uint32_t map_size);

// Record i gets key i; lookup-map entry j gets j mod tbl_size, or with RAND the j-th draw of
// the generator below tbl_size. The generator must be seeded first.
void fill_data_set(DataSet& ds, bool random_map);

// Releases both blocks. A run calls it at its very end, after the catalogue, so that leak
// checkers see a clean exit; the tests call it too.
void release_data_set(DataSet& ds);

}  // namespace seekbench
