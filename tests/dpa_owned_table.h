// A DpaHash that frees its arrays when the test ends.
#pragma once

#include "search/dpa_hash.h"

namespace seekbench {

struct OwnedTable {
    DpaHash t{};
    OwnedTable() = default;
    OwnedTable(const OwnedTable&) = delete;
    OwnedTable& operator=(const OwnedTable&) = delete;
    ~OwnedTable() { dpa_release(&t); }
};

}  // namespace seekbench
