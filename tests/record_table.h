// A record table for tests of the search bodies: zero-filled, 64-byte aligned, tbl_size records
// plus 4 spares, record i with key key_step x i; the spares keep key 0.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/data_set.h"

namespace seekbench_test {

struct RecordTable {
    explicit RecordTable(uint32_t tbl_size, int32_t key_step = 1) : size(tbl_size) {
        using seekbench::kBlockAlignment;
        const size_t bytes =
            (size_t{tbl_size} + seekbench::kTableSpareRecords) * sizeof(seekbench::TableRecord);
        const size_t rounded = (bytes + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
        block.reset(std::aligned_alloc(kBlockAlignment, rounded));
        std::memset(block.get(), 0, rounded);
        records = static_cast<seekbench::TableRecord*>(block.get());
        for (uint32_t i = 0; i < tbl_size; ++i) {
            records[i].key = key_step * static_cast<int32_t>(i);
        }
    }
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<void, Free> block;
    seekbench::TableRecord* records = nullptr;
    uint32_t size = 0;
};

}  // namespace seekbench_test
