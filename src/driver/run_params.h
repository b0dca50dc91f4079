// Run parameters of one seekbench run: what the command line sets, and the defaults that fill
// in whatever it left at 0.
#pragma once

#include <cstdint>
#include <cstdio>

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

// Largest tbl_size whose default RAND map (8 entries per record) still fits in 32 bits.
inline constexpr uint32_t kMaxRandDefaultTblSize = 536870911;

// Lookups in one timed trial: runs x map_size, carried in 64 bits so that no product wraps.
inline uint64_t total_runs(const RunParams& p) {
    return uint64_t{p.runs} * p.map_size;
}

inline bool has_flag(const RunParams& p, uint32_t flag) {
    return (p.flags & flag) != 0;
}

// Fills in the defaults, in order: tbl_size, map_size, hashtbl_size, runs. The caller makes sure
// that a RAND run without map_size has tbl_size <= kMaxRandDefaultTblSize.
void fill_defaults(RunParams& p);

// Prints the "Param:" line for p as it stands after the defaults.
void print_param_line(std::FILE* out, const RunParams& p);

}  // namespace seekbench
