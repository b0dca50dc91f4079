/*
 * Settles a run's sizes, each default derived from values already filled in, and prints the
 * outcome.
 */
#include "driver/run_params.h"

#include <cinttypes>

namespace seekbench {

void fill_defaults(RunParams& p) {
    if (p.tbl_size == 0) {
        p.tbl_size = 256;
    }
    if (p.map_size == 0) {
        p.map_size = has_flag(p, kFlagRand) ? 8 * p.tbl_size : p.tbl_size;
    }
    if (p.hashtbl_size == 0) {
        p.hashtbl_size = 2 * p.tbl_size;
    }
    if (p.runs == 0) {
        // Aims for about 2^20 lookups per trial: map_size 3000 gives 349 runs. Larger maps get one
        // pass, where the division would yield 0.
        p.runs = p.map_size <= 1048576 ? 1048576 / p.map_size : 1;
    }
}

void print_param_line(std::FILE* out, const RunParams& p) {
    std::fprintf(out,
                 "Param: runs=%" PRIu32 " flags=%#.2" PRIx32 " tbl_size=%" PRIu32
                 " map_size=%" PRIu32 " hashtbl_size=%" PRIu32 " total_runs=%" PRIu64
                 " seed=%" PRIu32 "\n",
                 p.runs, p.flags, p.tbl_size, p.map_size, p.hashtbl_size, total_runs(p), p.seed);
}

}  // namespace seekbench
