/*
 * Formats the out-of-memory line on standard error and returns, leaving cleanup and exit status to
 * the caller.
 */
#include "driver/alloc_failure.h"

#include <cstdio>

namespace seekbench {

void report_allocation_failure(const char* what, size_t amount, const char* unit) {
    std::fprintf(stderr, "seekbench: cannot allocate %s (%zu %s)\n", what, amount, unit);
}

}  // namespace seekbench
