/*
 * Builds, fills and frees the two zeroed arrays that key lookups run over. Allocation records in
 * the DataSet both the raw calloc pointers, which freeing needs, and the aligned pointers that
 * filling writes through. Filling takes its loop bounds from the sizes stored there, so it must
 * follow a successful allocation.
 */
#include "driver/data_set.h"

#include <cstdint>
#include <cstdlib>

#include "driver/alloc_failure.h"
#include "random/random.h"

namespace seekbench {

// The largest record table, 2^30 + 4 records, takes 32 GiB and the largest map, 2^32 - 8 + 16
// entries, 16 GiB: their byte counts need a 64-bit size_t.
static_assert(sizeof(size_t) >= 8, "the record table and the lookup map need a 64-bit size_t");

namespace {

// The block's address rounded up to the next multiple of 64.
void* align_up(void* block) {
    const auto address = reinterpret_cast<uintptr_t>(block);
    // Adding 63 and clearing the low six bits moves 0x1010 up to 0x1040 and leaves 0x1040
    // unchanged.
    return reinterpret_cast<void*>((address + (kBlockAlignment - 1)) & ~(kBlockAlignment - 1));
}

}  // namespace

size_t record_block_bytes(uint32_t tbl_size) {
    return (size_t{tbl_size} + kTableSpareRecords) * sizeof(TableRecord);
}

size_t map_block_bytes(uint32_t map_size) {
    return (size_t{map_size} + kMapSpareEntries) * sizeof(uint32_t);
}

bool allocate_data_set(DataSet& ds, uint32_t tbl_size, uint32_t map_size) {
    void* records = std::calloc(size_t{tbl_size} + kTableSpareRecords, sizeof(TableRecord));
    if (records == nullptr) {
        report_allocation_failure("the record table", record_block_bytes(tbl_size), "bytes");
        return false;
    }
    void* map = std::calloc(size_t{map_size} + kMapSpareEntries, sizeof(uint32_t));
    if (map == nullptr) {
        report_allocation_failure("the lookup map", map_block_bytes(map_size), "bytes");
        // ds is written only once both blocks exist, so the first block must be freed here or its
        // pointer is lost.
        std::free(records);
        return false;
    }
    ds.records_block = records;
    ds.map_block = map;
    ds.records = static_cast<TableRecord*>(align_up(records));
    ds.lookup_map = static_cast<uint32_t*>(align_up(map));
    ds.tbl_size = tbl_size;
    ds.map_size = map_size;
    return true;
}

void fill_data_set(DataSet& ds, bool random_map) {
    for (uint32_t i = 0; i < ds.tbl_size; ++i) {
        ds.records[i].key = static_cast<int32_t>(i);
    }
    if (random_map) {
        for (uint32_t j = 0; j < ds.map_size; ++j) {
            ds.lookup_map[j] = static_cast<uint32_t>(random_range(0, ds.tbl_size));
        }
    } else {
        // j mod tbl_size, counted rather than divided.
        uint32_t index = 0;
        for (uint32_t j = 0; j < ds.map_size; ++j) {
            ds.lookup_map[j] = index;
            // With tbl_size 3 the entries run 0, 1, 2, 0, 1, and so on.
            if (++index == ds.tbl_size) {
                index = 0;
            }
        }
    }
}

void release_data_set(DataSet& ds) {
    std::free(ds.records_block);
    std::free(ds.map_block);
    // Drops the now dangling block and array pointers together with the sizes.
    ds = DataSet{};
}

}  // namespace seekbench
