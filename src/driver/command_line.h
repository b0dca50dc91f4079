// The command line of seekbench: the option loop that turns argv into RunParams, and the usage
// text that answers every fault.
#pragma once

#include <cstdio>

#include "driver/run_params.h"

namespace seekbench {

// Runs the option loop over argv (argv[0] is the program name; a null pointer ends it). Returns
// true when the whole command line is accepted, with *params set from it; false at the first
// fault, with *params partly set. Prints nothing and never exits. Each call scans argv afresh.
bool parse_command_line(char** argv, RunParams* params);

// Prints the three-line usage text and its final line feed.
void print_usage(std::FILE* out);

}  // namespace seekbench
