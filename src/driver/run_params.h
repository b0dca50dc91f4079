// Run parameters of one seekbench run: what the command line sets, and the defaults that fill
// in whatever it left at 0.
#pragma once

#include <cstdint>
#include <cstdio>

#include "shared_types.h"

namespace seekbench {

// Largest tbl_size whose default RAND map (8 entries per record) still fits in 32 bits.
inline constexpr uint32_t kMaxRandDefaultTblSize = 536870911;

// Fills in the defaults, in order: tbl_size, map_size, hashtbl_size, runs. The caller makes sure
// that a RAND run without map_size has tbl_size <= kMaxRandDefaultTblSize.
void fill_defaults(RunParams& p);

// Prints the "Param:" line for p as it stands after the defaults.
void print_param_line(std::FILE* out, const RunParams& p);

}  // namespace seekbench
