// The built program from the outside: every command-line fault gives exactly the usage text on
// standard output with status 1, and every accepted form starts its output with the expected
// "Param:" line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "expected_output.h"
#include "run_program.h"

namespace {

using seekbench_test::describe;
using seekbench_test::Outcome;
using seekbench_test::run_program;

using seekbench_test::kUsage;

// Each row is one run of the built program, and the three checks take in its whole outcome. A
// message naming the bad option, or usage text sent to standard error, would fail here even with
// the right status.
TEST(Cli, FaultsPrintTheUsageTextAndExitWithOne) {
    // The numbers sit just outside their ranges: 1048577 is 2^20 + 1 and 1073741825 is 2^30 + 1.
    // In the RAND rows the size itself is in range, but the default map is not: 8 x 536870912 is
    // 2^32, one more than 32 bits can hold.
    const std::vector<std::vector<std::string>> faults = {
        {"-r", "0"},
        {"-r", "1048577"},
        {"-t", "0"},
        {"-t", "1073741825"},
        {"-m", "0"},
        {"-m", "1073741825"},
        {"-z", "0"},
        {"-z", "1073741825"},
        {"-t"},
        {"-r", "1", "-s"},
        {"-t", "abc"},
        {"-t", "12k"},
        {"-t", "0x"},
        {"-t", ""},
        {"-t", "8 "},
        {"-f", "1x"},
        {"-V"},
        {"-h"},
        {"-x"},
        {"-?"},
        {"/?"},
        {"5"},
        {"foo"},
        {"foo", "-v"},
        {"-v", "foo"},
        {""},
        {"-5"},
        {"--foo"},
        {"--runs=8"},
        {"-tbl_size=256"},
        {"-vx5"},
        {"-v\xe9"},
        {"--", "-v"},
        {"-", "-v"},
        {"--", "5"},
        {"-r", "1", "--", "-r", "2"},
        // The first fault ends the program even when a later word would start a long run.
        {"-x", "-r", "1048576"},
        // RAND with a default map of 8 x tbl_size that does not fit in 32 bits.
        {"-s", "1", "-t", "536870912"},
        {"-f", "1", "-t", "1073741824"},
    };
    for (const std::vector<std::string>& args : faults) {
        // All rows fail at the same source lines, so this trace is what tells which argument list
        // went wrong.
        SCOPED_TRACE("args:" + describe(args));
        const Outcome o = run_program(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, kUsage);
        EXPECT_EQ(o.err, "");
    }
}

struct AcceptedCase {
    std::vector<std::string> args;
    const char* param_line;  // null: the flags keep the "Param:" line away
};

// Ties the words typed to the parameters the run reports, so it also covers the defaults, which
// parse_command_line leaves at 0 (command_line_test.cpp).
TEST(Cli, AcceptedFormsPrintTheirParamLine) {
    // The expected lines follow from a few rules. Without -m the map has tbl_size entries, or 8 x
    // tbl_size under RAND; without -z the hash table has 2 x tbl_size; total_runs is runs x
    // map_size. So "-s 7 -r 1 -t 16" gives a map of 128, a hash table of 32 and 128 total runs.
    // Flags accumulate: -f 32 and -f 16 give 0x30. Numbers may be hexadecimal or octal, so 0x10
    // and 020 are both 16. A flags value of -64 leaves the low six bits clear, TABLE and NOSTAT
    // among them, so its "Param:" line still appears.
    const std::vector<AcceptedCase> cases = {
        {{"--runs", "8", "-t", "16", "-f", "16"},
         "Param: runs=8 flags=0x10 tbl_size=16 map_size=16 hashtbl_size=32 total_runs=128 "
         "seed=0"},
        {{"/RUNS", "8", "-t", "16", "-f", "16"},
         "Param: runs=8 flags=0x10 tbl_size=16 map_size=16 hashtbl_size=32 total_runs=128 "
         "seed=0"},
        {{"-t256", "-r", "1", "-f", "16"},
         "Param: runs=1 flags=0x10 tbl_size=256 map_size=256 hashtbl_size=512 total_runs=256 "
         "seed=0"},
        {{"-vt8", "-r", "1", "-f", "16"},
         "Param: runs=1 flags=0x12 tbl_size=8 map_size=8 hashtbl_size=16 total_runs=8 seed=0"},
        {{"-f", "-64", "-r", "1", "-t", "16"},
         "Param: runs=1 flags=0xffffffc0 tbl_size=16 map_size=16 hashtbl_size=32 total_runs=16 "
         "seed=0"},
        {{"-s", "4294967296", "-r", "1", "-t", "16", "-f", "16"},
         "Param: runs=1 flags=0x11 tbl_size=16 map_size=128 hashtbl_size=32 total_runs=128 "
         "seed=0"},
        {{"-s", "7", "-r", "1", "-t", "16", "-f", "16"},
         "Param: runs=1 flags=0x11 tbl_size=16 map_size=128 hashtbl_size=32 total_runs=128 "
         "seed=7"},
        {{"-s", "-1", "-r", "1", "-t", "16", "-f", "16"},
         "Param: runs=1 flags=0x11 tbl_size=16 map_size=128 hashtbl_size=32 total_runs=128 "
         "seed=4294967295"},
        {{"-f", "1", "-r", "1", "-t", "16", "-f", "16"},
         "Param: runs=1 flags=0x11 tbl_size=16 map_size=128 hashtbl_size=32 total_runs=128 "
         "seed=0"},
        {{"-m", "10", "-t", "5", "-r", "1", "-f", "16"},
         "Param: runs=1 flags=0x10 tbl_size=5 map_size=10 hashtbl_size=10 total_runs=10 seed=0"},
        {{"-z", "5", "-f", "32", "-r", "2", "-t", "16", "-f", "16"},
         "Param: runs=2 flags=0x30 tbl_size=16 map_size=16 hashtbl_size=5 total_runs=32 seed=0"},
        {{"-f", "64", "-r", "1", "-t", "16", "-f", "16"},
         "Param: runs=1 flags=0x50 tbl_size=16 map_size=16 hashtbl_size=32 total_runs=16 seed=0"},
        {{"-v", "-v", "-r", "1", "-t", "16", "-f", "16"},
         "Param: runs=1 flags=0x12 tbl_size=16 map_size=16 hashtbl_size=32 total_runs=16 seed=0"},
        {{"-t", "10", "-t", "20", "-r", "1", "-f", "16"},
         "Param: runs=1 flags=0x10 tbl_size=20 map_size=20 hashtbl_size=40 total_runs=20 seed=0"},
        {{"-TBL_SIZE", "0x10", "--MAP_size", "020", "-r", "+1", "-f", "16"},
         "Param: runs=1 flags=0x10 tbl_size=16 map_size=16 hashtbl_size=32 total_runs=16 seed=0"},
        {{"-r", "1", "-t", "16", "-f", "16", "--"},
         "Param: runs=1 flags=0x10 tbl_size=16 map_size=16 hashtbl_size=32 total_runs=16 seed=0"},
        {{"-r", "1", "-t", "16", "-f", "16", "//"},
         "Param: runs=1 flags=0x10 tbl_size=16 map_size=16 hashtbl_size=32 total_runs=16 seed=0"},
        // TABLE, NOSTAT or both: no "Param:" line.
        {{"-f", "4", "-r", "1", "-t", "16", "-f", "16"}, nullptr},
        {{"-f", "8", "-r", "1", "-t", "16", "-f", "16"}, nullptr},
        {{"-f", "12", "-r", "1", "-t", "16", "-f", "16"}, nullptr},
        {{"-f", "-1", "-r", "1", "-t", "16"}, nullptr},
    };
    for (const AcceptedCase& c : cases) {
        SCOPED_TRACE("args:" + describe(c.args));
        const Outcome o = run_program(c.args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        // With no newline in the output, find gives npos and substr returns all of it, so empty
        // output yields an empty line and fails the comparison below instead of throwing.
        const std::string first_line = o.out.substr(0, o.out.find('\n'));
        // Only the first line is compared, because the lines after it carry measured times that
        // differ from run to run.
        if (c.param_line != nullptr) {
            EXPECT_EQ(first_line, c.param_line);
        } else {
            // Searches the whole output and not just its first line, so a "Param:" line printed
            // later fails as well.
            EXPECT_EQ(o.out.find("Param:"), std::string::npos) << o.out;
            // The usage text starts with these words; finding them would mean the program took the
            // row for a fault.
            EXPECT_EQ(o.out.find("seekbench -v"), std::string::npos) << o.out;
        }
    }
}

}  // namespace
