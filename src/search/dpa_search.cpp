#include "search/dpa_search.h"

namespace seekbench {

void build_dpa_index(DpaHash* table, const TableRecord* records, uint32_t tbl_size) {
    dpa_insert_each(
        table, tbl_size, [](uint64_t i) { return static_cast<uint32_t>(i); },
        [records](uint64_t i) {
            return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(records + i));
        });
}

}  // namespace seekbench
