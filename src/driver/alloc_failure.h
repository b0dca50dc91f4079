// The one message a run gives when memory runs out.
#pragma once

#include <cstddef>

namespace seekbench {

// Exit status of a run that could not allocate what it needs.
inline constexpr int kExitNoMemory = 2;

// Prints "seekbench: cannot allocate <what> (<amount> <unit>)" on standard error, for example
// "seekbench: cannot allocate the record table (34359738496 bytes)".
void report_allocation_failure(const char* what, size_t amount, const char* unit);

}  // namespace seekbench
