#include "measure/catalogue.h"

#include <cstddef>
#include <iterator>

#include "measure/direct_search.h"
#include "measure/report.h"
#include "measure/trials.h"
#include "search/array_search.h"
#include "search/dpa_search.h"

namespace seekbench {

namespace {

// The catalogue, in its order, which scripts rely on: never reorder it.
constexpr CatalogueEntry kEntries[] = {
    {"DirectSearch", true, false},       //  0
    {"HashSearch", false, false},        //  1
    {"AVLTreeSearch", false, false},     //  2
    {"StdSetSearch", false, false},      //  3
    {"StdMapSearch", true, false},       //  4
    {"StdUMapSearch", true, false},      //  5
    {"StdBinarySearch", true, false},    //  6
    {"BinarySearch", true, false},       //  7
    {"BinarySearch_BL", false, false},   //  8
    {"StdLowerBound", true, false},      //  9
    {"HashSearchDirect", false, false},  // 10
    {"DpaHashSearch", true, false},      // 11
    {"LinearSearch", true, true},        // 12
    {"LinearSearch_NB", false, true},    // 13
    {"StdFindSearch", true, true},       // 14
};
constexpr size_t kEntryCount = std::size(kEntries);

// The first slow entry; NOSLOW stops the run there.
constexpr size_t first_slow_entry() {
    size_t i = 0;
    while (i < kEntryCount && !kEntries[i].slow) {
        ++i;
    }
    return i;
}
constexpr size_t kFirstSlow = first_slow_entry();

constexpr bool slow_entries_come_last() {
    for (size_t i = kFirstSlow; i < kEntryCount; ++i) {
        if (!kEntries[i].slow) {
            return false;
        }
    }
    return true;
}
static_assert(slow_entries_come_last(), "NOSLOW cuts the catalogue at its first slow entry");

// Where an entry's trials put the top of a rotated search loop: at the start of its line, as
// every other loop, or 16 bytes into it (run_trials_top_at_16).
enum class LoopTop { kAtLine, kAt16 };

// Entry I, measured with this body. The checks catch a body put at a placeholder's place, or a
// slow body before the NOSLOW gate.
template <size_t I, LoopTop Top = LoopTop::kAtLine, class Lookup>
void measure(const TrialInput& in, Lookup lookup) {
    static_assert(I < kEntryCount && kEntries[I].measured, "entry I is a placeholder");
    if constexpr (Top == LoopTop::kAt16) {
        run_trials_top_at_16(kEntries[I].label, in, lookup);
    } else {
        run_trials(kEntries[I].label, in, lookup);
    }
}

template <size_t I>
void placeholder(const TrialInput& in) {
    static_assert(I < kEntryCount && !kEntries[I].measured, "entry I is measured");
    report_method(kEntries[I].label, 0, in.table);
}

}  // namespace

std::span<const CatalogueEntry> catalogue_entries() {
    return kEntries;
}

// The entries run as straight-line calls, numbered as in kEntries. Every measured entry hands
// its body to run_trials as a lambda, which the compiler inlines into the pass loop of that
// entry's own instance of run_trials.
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

    measure<0>(in, [](int32_t k) { return direct_search_key(k); });
    placeholder<1>(in);
    placeholder<2>(in);
    placeholder<3>(in);
    measure<4>(in, [&](int32_t k) { return std_map_search_key(ordered, k); });
    measure<5>(in, [&](int32_t k) { return std_umap_search_key(hashed, k); });
    measure<6>(in, [=](int32_t k) { return std_binary_search_key(records, n, k); });
    measure<7>(in, [=](int32_t k) { return binary_search_key(records, n, k); });
    placeholder<8>(in);
    measure<9>(in, [=](int32_t k) { return std_lower_bound_key(records, n, k); });
    placeholder<10>(in);
    measure<11>(in, [=](int32_t k) { return dpa_search_key(dpa, records, n, k); });
    static_assert(kFirstSlow == 12, "the NOSLOW gate stands before the first slow entry");
    if (has_flag(params, kFlagNoSlow)) {
        return;
    }
    measure<12>(in, [=](int32_t k) { return linear_search_key(records, n, k); });
    placeholder<13>(in);
    // std::find's unrolled loop (45 bytes) read some 4 % slower with its top at the start of its
    // line than 8 or 16 bytes into it (g++, AMD Zen 5; see docs/placement.md).
    measure<14, LoopTop::kAt16>(in, [=](int32_t k) { return std_find_search_key(records, n, k); });
    static_assert(kEntryCount == 15, "every entry has its call above");
}

}  // namespace seekbench
