// The catalogue: the fixed list of methods that a run reports on, in its fixed order.
//
//   1 DirectSearch      measured      9 BinarySearch_BL   placeholder
//   2 HashSearch        placeholder  10 StdLowerBound     measured
//   3 AVLTreeSearch     placeholder  11 HashSearchDirect  placeholder
//   4 StdSetSearch      placeholder  12 DpaHashSearch     measured
//   5 StdMapSearch      measured     13 LinearSearch      measured, slow
//   6 StdUMapSearch     measured     14 LinearSearch_NB   placeholder, slow
//   7 StdBinarySearch   measured     15 StdFindSearch     measured, slow
//   8 BinarySearch      measured
//
// A measured entry goes through the five timed trials; a placeholder reports a time of 0
// without running anything. NOSLOW leaves out the three slow entries at the end.
#pragma once

#include "search/container_search.h"
#include "search/dpa_hash.h"
#include "shared_types.h"

namespace seekbench {

// The three indexes built over the record table before the first method runs.
struct RunIndexes {
    const DpaHash* dpa = nullptr;
    const OrderedIndex* ordered = nullptr;
    const HashIndex* hashed = nullptr;
};

// Runs the catalogue's entries in order, each ending with its report line or cell and a flush.
void run_catalogue(const DataSet& data, const RunIndexes& indexes, const RunParams& params);

}  // namespace seekbench
