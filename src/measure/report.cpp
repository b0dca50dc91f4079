#include "measure/report.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace seekbench {

void report_method(const char* label, uint64_t ps, bool table) {
    if (table) {
        std::printf("%" PRIu64 " ", ps);
    } else {
        std::printf("%s: %" PRIu64 " ps\n", label, ps);
    }
    if (!flush_output()) {
        std::exit(kExitOutputFailed);
    }
}

bool flush_output() {
    // A write that failed before this flush, while a printf filled the buffer past its end or
    // wrote a line of a line-buffered stream (a terminal), has set the error flag, and dropped
    // what was buffered: this flush then has nothing to write and succeeds. The flag alone tells
    // that output was lost, and errno still says why.
    if (std::ferror(stdout) == 0) {
        errno = 0;
    }
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return true;
    }
    const int reason = errno;
    if (reason != 0) {
        std::fprintf(stderr, "seekbench: cannot write the output: %s\n", std::strerror(reason));
    } else {
        std::fputs("seekbench: cannot write the output\n", stderr);
    }
    return false;
}

void print_trial_line(uint64_t ticks, uint64_t ps_per_lookup, int64_t checksum) {
    std::printf("td=%" PRIu64 " (%" PRIu64 ") sum=%" PRIx64 "\n", ticks, ps_per_lookup,
                static_cast<uint64_t>(checksum));
}

}  // namespace seekbench
