// seekbench: times key lookups in an in-memory table by several methods.
#include <cstdio>

#include "driver/command_line.h"
#include "driver/run.h"

int main(int /*argc*/, char** argv) {
    seekbench::RunParams params;
    if (!seekbench::parse_command_line(argv, &params)) {
        seekbench::print_usage(stdout);
        return 1;
    }
    return seekbench::run_seekbench(params);
}
