// What a run prints, by flags: the "Param:" line, the header, report lines or cells, the
// verbose trial lines and the newlines between them. Timings vary; the structure does not.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "expected_output.h"
#include "run_program.h"

namespace {

using seekbench_test::lines_of;
using seekbench_test::Outcome;
using seekbench_test::run_program;

using seekbench_test::kCatalogue;
using seekbench_test::Method;

constexpr unsigned kTable = 4;
constexpr unsigned kNoStat = 8;
constexpr unsigned kNoSlow = 16;

Outcome run_with_flags(unsigned flags, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-t", "4", "-r", "2", "-f", std::to_string(flags)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(args);
}

TEST(Output, ByFlags) {
    const std::regex param_line(
        "Param: runs=2 flags=(00|0x[0-9a-f]{2}) tbl_size=4 map_size=4 hashtbl_size=8 total_runs=8 "
        "seed=0");
    for (unsigned flags = 0; flags < 32; flags += 4) {
        const bool table = (flags & kTable) != 0;
        const bool no_stat = (flags & kNoStat) != 0;
        const bool no_slow = (flags & kNoSlow) != 0;
        if ((flags & 3) != 0) {
            continue;
        }
        SCOPED_TRACE("flags " + std::to_string(flags));
        const Outcome o = run_with_flags(flags);
        ASSERT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        const size_t methods = no_slow ? 12 : 15;
        ASSERT_FALSE(o.out.empty());
        EXPECT_EQ(o.out.back(), '\n');
        std::vector<std::string> lines = lines_of(o.out);
        size_t at = 0;
        if (!table && !no_stat) {
            ASSERT_GT(lines.size(), at);
            EXPECT_TRUE(std::regex_match(lines[at++], param_line)) << lines[0];
        }
        if (table) {
            if (!no_stat) {
                ASSERT_GT(lines.size(), at);
                EXPECT_EQ(lines[at++], no_slow ? "Direct Hash Tree" : "Direct Hash Tree Linear");
            }
            ASSERT_EQ(lines.size(), at + 1) << o.out;
            const std::regex cell("([0-9]+) ");
            std::vector<std::string> cells;
            for (std::sregex_iterator it(lines[at].begin(), lines[at].end(), cell), end; it != end;
                 ++it) {
                cells.push_back((*it)[1]);
            }
            ASSERT_EQ(cells.size(), methods) << lines[at];
            EXPECT_TRUE(std::regex_match(lines[at], std::regex("([0-9]+ )+")));
            for (size_t m = 0; m < methods; ++m) {
                if (!kCatalogue[m].measured) {
                    EXPECT_EQ(cells[m], "0") << kCatalogue[m].label;
                }
            }
        } else {
            ASSERT_EQ(lines.size(), at + methods) << o.out;
            for (size_t m = 0; m < methods; ++m) {
                const std::string& line = lines[at + m];
                const std::string label = kCatalogue[m].label;
                EXPECT_TRUE(std::regex_match(line, std::regex(label + ": [0-9]+ ps"))) << line;
                if (!kCatalogue[m].measured) {
                    EXPECT_EQ(line, label + ": 0 ps");
                }
            }
        }
    }
}

TEST(Output, ParamLineNeedsNeitherTableNorNoStat) {
    for (unsigned flags : {kTable, kNoStat, kTable | kNoStat}) {
        const Outcome o = run_with_flags(flags | kNoSlow);
        EXPECT_EQ(o.out.find("Param:"), std::string::npos) << o.out;
    }
}

TEST(Output, VerboseLinesComeBeforeEachMeasuredMethod) {
    const std::regex trial("td=[0-9]+ \\([0-9]+\\) sum=[0-9a-f]+");
    for (unsigned flags : {2u, 2u | kNoSlow}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        const Outcome o = run_with_flags(flags);
        ASSERT_EQ(o.status, 0);
        const std::vector<std::string> lines = lines_of(o.out);
        const size_t methods = (flags & kNoSlow) != 0 ? 12 : 15;
        size_t at = 1;  // after the "Param:" line
        size_t trial_lines = 0;
        for (size_t m = 0; m < methods; ++m) {
            if (kCatalogue[m].measured) {
                for (int t = 0; t < 5; ++t, ++at, ++trial_lines) {
                    ASSERT_LT(at, lines.size());
                    EXPECT_TRUE(std::regex_match(lines[at], trial)) << lines[at];
                }
            }
            ASSERT_LT(at, lines.size());
            EXPECT_EQ(lines[at].rfind(std::string(kCatalogue[m].label) + ": ", 0), 0u) << lines[at];
            ++at;
        }
        EXPECT_EQ(at, lines.size());
        EXPECT_EQ(trial_lines, (flags & kNoSlow) != 0 ? 35u : 45u);
    }
}

TEST(Output, VerboseTableLinesFollowThePreviousCell) {
    const Outcome o = run_with_flags(2 | kTable | kNoStat | kNoSlow);
    ASSERT_EQ(o.status, 0);
    const std::vector<std::string> lines = lines_of(o.out);
    // DirectSearch's five trial lines, then its cell with the placeholders' cells and the
    // trial lines of StdMapSearch on one line, and so on; the row ends with the last cell.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("td=.*")));
    EXPECT_TRUE(std::regex_match(lines[5], std::regex("[0-9]+ 0 0 0 td=.*"))) << lines[5];
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("[0-9]+ "))) << lines.back();
    EXPECT_EQ(lines.size(), 36u);  // 35 trial lines; the last one shares its line with cells
}

// The first trial of every measured method adds runs passes over the lookup map and then its own
// ticks, the minimum so far, to a checksum that starts at 0. The pass sums are worked out by
// hand: a cyclic map over 4 records holds 0, 1, 2, 3; seed 7's first eight draws below 1000 are
// 931, 203, 354, 849, 97, 101, 241, 116, and seed 0's below 256 are 216, 111, 16, 26, 100, 129,
// 67, 224. A run that never seeds the generator, seeds it with something else, or leaves the map
// cyclic under RAND gives other sums.
TEST(Output, FirstTrialChecksumIsThePassesPlusItsTicks) {
    struct Row {
        std::vector<std::string> args;
        uint64_t passes_sum;
    };
    const Row rows[] = {
        {{"-t", "4", "-m", "4", "-r", "1", "-v", "-f", "16"}, 6},
        {{"-s", "7", "-t", "1000", "-m", "8", "-r", "1", "-v", "-f", "16"}, 2892},
        {{"-s", "7", "-t", "1000", "-m", "8", "-r", "3", "-v", "-f", "16"}, 3 * 2892},
        // RAND with the default seed 0.
        {{"-t", "256", "-m", "8", "-r", "1", "-v", "-f", "17"}, 889},
    };
    const std::regex trial("td=([0-9]+) \\([0-9]+\\) sum=([0-9a-f]+)");
    for (const Row& row : rows) {
        std::string command;
        for (const std::string& a : row.args) {
            command += " " + a;
        }
        SCOPED_TRACE(command);
        const Outcome o = run_program(row.args);
        ASSERT_EQ(o.status, 0);
        const std::vector<std::string> lines = lines_of(o.out);
        size_t at = 1;  // after the "Param:" line
        size_t checked = 0;
        for (const Method& m : kCatalogue) {
            if (m.slow) {
                continue;  // NOSLOW
            }
            SCOPED_TRACE(m.label);
            if (m.measured) {
                ASSERT_LT(at + 5, lines.size());
                std::smatch match;
                ASSERT_TRUE(std::regex_match(lines[at], match, trial)) << lines[at];
                EXPECT_EQ(std::stoull(match[2].str(), nullptr, 16),
                          row.passes_sum + std::stoull(match[1].str()));
                ++checked;
                at += 5;
            }
            ASSERT_LT(at, lines.size());
            EXPECT_EQ(lines[at].rfind(std::string(m.label) + ": ", 0), 0u) << lines[at];
            ++at;
        }
        EXPECT_EQ(checked, 7u);
    }
}

}  // namespace
