// One run of seekbench, from the parameters the command line set to the exit status.
#pragma once

#include "driver/run_params.h"

namespace seekbench {

// Fills in the defaults, builds the data set and the three indexes, prints the "Param:" line
// and the table header as the flags ask, runs the catalogue and ends the table row. Returns the
// exit status: 0 after a complete run, kExitNoMemory when something could not be allocated
// (after one line on standard error).
int run_seekbench(RunParams params);

}  // namespace seekbench
