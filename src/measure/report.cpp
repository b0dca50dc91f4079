#include "measure/report.h"

#include <cinttypes>
#include <cstdio>

namespace seekbench {

void report_method(const char* label, uint64_t ps, bool table) {
    if (table) {
        std::printf("%" PRIu64 " ", ps);
    } else {
        std::printf("%s: %" PRIu64 " ps\n", label, ps);
    }
    std::fflush(stdout);
}

void print_trial_line(uint64_t ticks, uint64_t ps_per_lookup, int64_t checksum) {
    std::printf("td=%" PRIu64 " (%" PRIu64 ") sum=%" PRIx64 "\n", ticks, ps_per_lookup,
                static_cast<uint64_t>(checksum));
}

}  // namespace seekbench
