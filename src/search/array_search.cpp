#include "search/array_search.h"

#include "code_placement.h"

namespace seekbench {

SEEKBENCH_TIMED_CODE int compare_key_record(const void* key_arg, const void* record) {
    const auto k = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key_arg));
    const auto record_key = static_cast<uint32_t>(static_cast<const TableRecord*>(record)->key);
    // Unsigned subtraction wraps modulo 2^32; the conversion back to signed keeps the bits.
    return static_cast<int32_t>(k - record_key);
}

}  // namespace seekbench
