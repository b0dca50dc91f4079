// The largest parameters the command line accepts, from the outside. A table of 2^30 records
// needs a 32 GiB record table; RAND over it would need a default map of 2^33 entries, which does
// not fit in 32 bits. Each run must end at once, with the one-line message and status 2 or with
// the usage text and status 1, and never print a "Param:" line with a wrapped or zero size.
//
// Whether 32 GiB can be had depends on the host: with the kernel's heuristic overcommit a block
// larger than the machine's memory is refused, but on a host with more memory the run would get
// it and then spend minutes filling it. So these runs are made under an address-space limit of
// the machine's memory, at most 24 GiB: the machine seekbench's figures were taken on.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "expected_output.h"
#include "run_program.h"

namespace {

using seekbench_test::describe;
using seekbench_test::Outcome;
using seekbench_test::run_program;
using seekbench_test::RunOptions;

using seekbench_test::kSanitizedBuild;

using seekbench_test::kUsage;

constexpr uint64_t kGiB = uint64_t{1} << 30;

uint64_t machine_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const uint64_t bytes = pages > 0 && page_size > 0
                               ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                               : 24 * kGiB;
    return std::min(bytes, 24 * kGiB);
}

// In a sanitizer build no limit is set: the sanitizer's shadow memory alone exceeds it.
Outcome run_in_machine_memory(const std::vector<std::string>& args) {
    RunOptions options;
    options.address_space_limit = kSanitizedBuild ? 0 : machine_memory();
    return run_program(args, options);
}

std::string no_memory_line(const char* what, uint64_t bytes) {
    return std::string("seekbench: cannot allocate ") + what + " (" + std::to_string(bytes) +
           " bytes)\n";
}

const uint64_t kFullTable = (uint64_t{1073741824} + 4) * 32;  // 34359738496 bytes

struct LargeCase {
    std::vector<std::string> args;
    std::string message;
};

// Nothing is printed before the record table is allocated, so stdout stays empty: no "Param:"
// line, whatever it would have shown (here total_runs = 2^20 x 2^30 = 2^50 in one case).
TEST(LargestTable, RecordTableOfTwoToTheThirtyRecordsIsRefusedAtOnce) {
    if (kSanitizedBuild) {
        GTEST_SKIP() << "needs a build without sanitizers, whose allocator would reserve the "
                        "32 GiB and then fill them";
    }
    const LargeCase cases[] = {
        {{"-t", "1073741824"}, no_memory_line("the record table", kFullTable)},
        {{"-t", "1073741824", "-m", "1073741824", "-r", "1048576", "-z", "1073741824"},
         no_memory_line("the record table", kFullTable)},
        // RAND with a map given: the map's size is no question, the table still does not fit.
        {{"-t", "1073741824", "-f", "1", "-m", "8"},
         no_memory_line("the record table", kFullTable)},
    };
    for (const LargeCase& c : cases) {
        SCOPED_TRACE(describe(c.args));
        const Outcome o = run_in_machine_memory(c.args);
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, c.message);
        EXPECT_EQ(o.out, "");
    }
}

// The largest table with a default RAND map: 2^29 - 1 records (16 GiB) and a map of
// 4294967288 entries (16 GiB more). The two blocks together exceed the machine, so one of them
// is refused: the map here, the table already on a machine of less than 16 GiB.
TEST(LargestTable, LargestRandomMapIsRefusedWithItsFullSize) {
    if (kSanitizedBuild) {
        GTEST_SKIP() << "needs a build without sanitizers, whose allocator would reserve the "
                        "16 GiB blocks and fill them";
    }
    // Under qemu's user mode the limit let this run's blocks through, and the run was killed
    // while it filled them.
    if (seekbench_test::kUnderEmulator) {
        GTEST_SKIP() << "needs a native run: under an emulator the address-space limit does not "
                        "hold the program's blocks";
    }
    const Outcome o = run_in_machine_memory({"-t", "536870911", "-f", "1"});
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 2);
    const std::string table = no_memory_line("the record table", (uint64_t{536870911} + 4) * 32);
    const std::string map = no_memory_line("the lookup map", (uint64_t{4294967288} + 16) * 4);
    EXPECT_TRUE(o.err == map || o.err == table) << o.err;
    EXPECT_EQ(o.out, "");
}

// RAND without a map above 536870911 records: 8 x tbl_size does not fit in 32 bits, and the
// command line is refused before anything is allocated. -s sets RAND as well.
TEST(LargestTable, RandomMapThatWouldWrapIsAUsageError) {
    const std::vector<std::string> cases[] = {
        {"-t", "1073741824", "-f", "1"},
        {"-t", "536870912", "-f", "1"},
        {"-f", "1", "-t", "1073741824", "-r", "1"},
        {"-t", "1073741824", "-s", "7"},
        {"-t", "1073741824", "-v", "-f", "0xffffffff"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(describe(args));
        const Outcome o = run_in_machine_memory(args);
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, kUsage);
        EXPECT_EQ(o.err, "");
    }
}

}  // namespace
