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

}  // namespace

int run_seekbench(RunParams params) {
    fill_defaults(params);
    const bool table = has_flag(params, kFlagTable);
    const bool no_stat = has_flag(params, kFlagNoStat);

    // The record table, the lookup map and the DpaHash are left for the end of the process to
    // release; only the two standard containers are destroyed when the run ends.
    DataSet data;
    if (!allocate_data_set(data, params.tbl_size, params.map_size)) {
        return kExitNoMemory;
    }
    random_seed(params.seed);
    fill_data_set(data, has_flag(params, kFlagRand));
    if (!table && !no_stat) {
        print_param_line(stdout, params);
    }

    // A failed insertion leaves that key out of the DpaHash; the run goes on without it.
    DpaHash dpa{};
    build_dpa_index(&dpa, data.records, params.tbl_size);

    // Declared in this order so that the hash map is destroyed first.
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

    if (table && !no_stat) {
        print_table_header(params);
    }
    RunIndexes indexes;
    indexes.dpa = &dpa;
    indexes.ordered = &ordered;
    indexes.hashed = &hashed;
    run_catalogue(data, indexes, params);
    if (table) {
        std::fputc('\n', stdout);
    }
    return 0;
}

}  // namespace seekbench
