// Output of the measured methods: the report line or table cell of a method, and the line that
// VERBOSE prints after every timed trial.
#pragma once

#include <cstdint>

namespace seekbench {

// Prints "<label>: <ps> ps\n", or the cell "<ps> " when table is set, then flushes standard
// output. The flush after each method is the only one of a run.
void report_method(const char* label, uint64_t ps, bool table);

// Prints "td=<ticks> (<ps per lookup>) sum=<checksum in hex>\n".
void print_trial_line(uint64_t ticks, uint64_t ps_per_lookup, int64_t checksum);

}  // namespace seekbench
