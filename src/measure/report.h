// Output of the measured methods: the report line or table cell of a method, and the line that
// VERBOSE prints after every timed trial. Also the check that standard output was written.
#pragma once

#include <cstdint>

namespace seekbench {

// Exit status of a run whose output could not be written.
inline constexpr int kExitOutputFailed = 3;

// Prints "<label>: <ps> ps\n", or the cell "<ps> " when table is set, then flushes standard
// output. The flush after each method is the only one of a run. When the flush fails the output
// is lost, so the run is not worth finishing: the process ends at once with kExitOutputFailed,
// after the message of flush_output.
void report_method(const char* label, uint64_t ps, bool table);

// Flushes standard output and tells whether everything written to it so far got out. When not,
// prints "seekbench: cannot write the output: <reason>" on standard error and returns false.
bool flush_output();

// Prints "td=<ticks> (<ps per lookup>) sum=<checksum in hex>\n".
void print_trial_line(uint64_t ticks, uint64_t ps_per_lookup, int64_t checksum);

}  // namespace seekbench
