// The catalogue: the fixed list of methods that a run reports on, in its fixed order.
//
// A measured entry goes through the five timed trials; a placeholder reports a time of 0
// without running anything. NOSLOW leaves out the slow entries, which come last. The entries,
// their labels and kinds are listed once, in catalogue.cpp; the tests read them from there.
#pragma once

#include <span>

#include "search/container_search.h"
#include "search/dpa_hash.h"
#include "shared_types.h"

namespace seekbench {

// One entry of the catalogue.
struct CatalogueEntry {
    const char* label;  // printed as it stands
    bool measured;      // false: a placeholder, which always reports 0
    bool slow;          // left out by NOSLOW
};

// Every entry, in the order a run reports them.
std::span<const CatalogueEntry> catalogue_entries();

// The three indexes built over the record table before the first method runs.
struct RunIndexes {
    const DpaHash* dpa = nullptr;
    const OrderedIndex* ordered = nullptr;
    const HashIndex* hashed = nullptr;
};

// Runs the catalogue's entries in order, each ending with its report line or cell and a flush.
void run_catalogue(const DataSet& data, const RunIndexes& indexes, const RunParams& params);

}  // namespace seekbench
