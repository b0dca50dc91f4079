// The types every subsystem shares: the run parameters, the record and the data set.
//
// They sit below every subsystem's folder so that the searches and the measurement can use them
// without reaching up into the driver, which fills them in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace seekbench {

// Flag bits of RunParams::flags. Bits outside these six are carried and shown, nothing more.
enum : uint32_t {
    kFlagRand = 1,      // lookup map drawn at random from the seed
    kFlagVerbose = 2,   // one line per timed trial
    kFlagTable = 4,     // one row of bare numbers instead of report lines
    kFlagNoStat = 8,    // no "Param:" line and no table header
    kFlagNoSlow = 16,   // leave out the linear scans
    kFlagHashCol = 32,  // shown in the "Param:" line only
};

// Every field starts at 0; for runs, tbl_size, map_size and hashtbl_size 0 means "not given".
struct RunParams {
    uint32_t runs = 0;
    uint32_t flags = 0;
    uint32_t tbl_size = 0;
    uint32_t map_size = 0;
    uint32_t hashtbl_size = 0;
    uint32_t seed = 0;
};

// Lookups in one timed trial: runs x map_size, carried in 64 bits so that no product wraps.
inline uint64_t total_runs(const RunParams& p) {
    return uint64_t{p.runs} * p.map_size;
}

inline bool has_flag(const RunParams& p, uint32_t flag) {
    return (p.flags & flag) != 0;
}

// 32 bytes; only bytes 16..19 carry data (the key), the rest stays zero for the whole run.
struct TableRecord {
    uint8_t head[16];
    int32_t key;
    uint8_t tail[12];
};
static_assert(sizeof(TableRecord) == 32);
static_assert(offsetof(TableRecord, key) == 16);

// The record table and the lookup map of one run (driver/data_set.h allocates and fills them).
struct DataSet {
    TableRecord* records = nullptr;  // aligned start: records[0 .. tbl_size] are readable
    uint32_t* lookup_map = nullptr;  // aligned start: map_size record indices
    uint32_t tbl_size = 0;
    uint32_t map_size = 0;
    void* records_block = nullptr;  // what the allocator returned, for release by tests
    void* map_block = nullptr;
};

}  // namespace seekbench
