// seekbench: times key lookups in an in-memory table by several methods.
#include <csignal>
#include <cstdio>

#include "driver/command_line.h"
#include "driver/run.h"
#include "measure/report.h"

int main(int /*argc*/, char** argv) {
    // A write past the file size limit (ulimit -f) would end the process by SIGXFSZ, its
    // figures lost without a word; ignored, the write fails with EFBIG, and the run ends as
    // for any other output that cannot be written: the message, and status 3.
    std::signal(SIGXFSZ, SIG_IGN);
    seekbench::RunParams params;
    if (!seekbench::parse_command_line(argv, &params)) {
        seekbench::print_usage(stdout);
        // The command-line fault is what the status tells; a usage text that could not be
        // written is only added on standard error.
        seekbench::flush_output();
        return 1;
    }
    const int status = seekbench::run_seekbench(params);
    // What is still buffered (the end of a table row, or all of a run that ran out of memory)
    // leaves here, where a failure can still be reported.
    if (!seekbench::flush_output() && status == 0) {
        return seekbench::kExitOutputFailed;
    }
    return status;
}
