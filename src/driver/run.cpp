#include "driver/run.h"

#include <cstdio>

#include "driver/alloc_failure.h"
#include "driver/data_set.h"
#include "measure/catalogue.h"
#include "random/random.h"
#include "search/container_search.h"
#include "search/dpa_hash.h"
#include "search/dpa_search.h"

namespace seekbench {
namespace {

void print_table_header(const RunParams& params) {
    std::fputs("Direct Hash Tree", stdout);
    if (!has_flag(params, kFlagNoSlow)) {
        std::fputs(" Linear", stdout);
    }
    std::fputc('\n', stdout);
}

// Everything after the data set: the indexes, the header, the catalogue and the end of the row.
// The two standard containers live only here; the hash map is destroyed first.
int run_over(const RunParams& params, const DataSet& data, const DpaHash& dpa) {
    OrderedIndex ordered;
    HashIndex hashed;
    if (!build_ordered_index(&ordered, data.records, params.tbl_size)) {
        report_allocation_failure("the ordered map", params.tbl_size, "entries");
        return kExitNoMemory;
    }
    if (!build_hash_index(&hashed, data.records, params.tbl_size)) {
        report_allocation_failure("the hash map", params.tbl_size, "entries");
        return kExitNoMemory;
    }
    if (has_flag(params, kFlagTable) && !has_flag(params, kFlagNoStat)) {
        print_table_header(params);
    }
    RunIndexes indexes;
    indexes.dpa = &dpa;
    indexes.ordered = &ordered;
    indexes.hashed = &hashed;
    run_catalogue(data, indexes, params);
    if (has_flag(params, kFlagTable)) {
        std::fputc('\n', stdout);
    }
    return 0;
}

}  // namespace

int run_seekbench(RunParams params) {
    fill_defaults(params);
    DataSet data;
    if (!allocate_data_set(data, params.tbl_size, params.map_size)) {
        return kExitNoMemory;
    }
    random_seed(params.seed);
    fill_data_set(data, has_flag(params, kFlagRand));
    if (!has_flag(params, kFlagTable) && !has_flag(params, kFlagNoStat)) {
        print_param_line(stdout, params);
    }
    // An insertion that cannot allocate leaves its key out; the run goes on without it, and
    // DpaHashSearch yields 0 for that key.
    DpaHash dpa{};
    build_dpa_index(&dpa, data.records, params.tbl_size);

    const int status = run_over(params, data, dpa);

    // The record table, the lookup map and the DpaHash last to the very end of the run; they
    // are released here so that leak checkers see a clean exit.
    dpa_release(&dpa);
    release_data_set(data);
    return status;
}

}  // namespace seekbench
