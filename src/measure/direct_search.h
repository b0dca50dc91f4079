// DirectSearch: the record is reached by its position, with no search at all. The trial loop
// has already read the key of the record that the map entry names, so the body yields it.
#pragma once

#include <cstdint>

namespace seekbench {

inline int32_t direct_search_key(int32_t key) {
    return key;
}

}  // namespace seekbench
