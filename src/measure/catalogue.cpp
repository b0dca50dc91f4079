#include "measure/catalogue.h"

#include "measure/direct_search.h"
#include "measure/report.h"
#include "measure/trials.h"
#include "search/array_search.h"
#include "search/dpa_search.h"

namespace seekbench {

// Every measured entry hands its body to run_trials as a lambda, which the compiler inlines
// into the pass loop of that entry's own instance of run_trials.
void run_catalogue(const DataSet& data, const RunIndexes& indexes, const RunParams& params) {
    TrialInput in;
    in.records = data.records;
    in.lookup_map = data.lookup_map;
    in.map_size = params.map_size;
    in.runs = params.runs;
    in.verbose = has_flag(params, kFlagVerbose);
    in.table = has_flag(params, kFlagTable);

    const TableRecord* const records = data.records;
    const uint32_t n = data.tbl_size;
    const OrderedIndex& ordered = *indexes.ordered;
    const HashIndex& hashed = *indexes.hashed;
    const DpaHash* const dpa = indexes.dpa;
    const auto placeholder = [&](const char* label) { report_method(label, 0, in.table); };

    run_trials("DirectSearch", in, [](int32_t k) { return direct_search_key(k); });
    placeholder("HashSearch");
    placeholder("AVLTreeSearch");
    placeholder("StdSetSearch");
    run_trials("StdMapSearch", in, [&](int32_t k) { return std_map_search_key(ordered, k); });
    run_trials("StdUMapSearch", in, [&](int32_t k) { return std_umap_search_key(hashed, k); });
    run_trials("StdBinarySearch", in,
               [=](int32_t k) { return std_binary_search_key(records, n, k); });
    run_trials("BinarySearch", in, [=](int32_t k) { return binary_search_key(records, n, k); });
    placeholder("BinarySearch_BL");
    run_trials("StdLowerBound", in, [=](int32_t k) { return std_lower_bound_key(records, n, k); });
    placeholder("HashSearchDirect");
    run_trials("DpaHashSearch", in, [=](int32_t k) { return dpa_search_key(dpa, records, n, k); });
    if (has_flag(params, kFlagNoSlow)) {
        return;
    }
    run_trials("LinearSearch", in, [=](int32_t k) { return linear_search_key(records, n, k); });
    placeholder("LinearSearch_NB");
    run_trials("StdFindSearch", in, [=](int32_t k) { return std_find_search_key(records, n, k); });
}

}  // namespace seekbench
