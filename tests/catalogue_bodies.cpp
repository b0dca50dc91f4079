// The catalogue's contract with the scripts that read a report: its labels, their order and
// kinds as a script hard-codes them (expected_output.h), and under each measured label the body
// of that method and no other.
//
// The bodies are told apart on the program's own run_catalogue, over a data set in which their
// answers differ, and by the one call only StdBinarySearch makes: the C library's bsearch, which
// the linker sends through a counting wrapper here (-Wl,--wrap=bsearch, tests/CMakeLists.txt).
// Bodies that yield the same key and make no such call (DirectSearch, BinarySearch and the two
// scans) are told apart by what they read, which timed_work counts on x86-64; the two scans read
// the same records in the same order and cannot be told apart from the outside at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "driver/data_set.h"
#include "expected_output.h"
#include "measure/catalogue.h"
#include "measure/clock.h"
#include "search/container_search.h"
#include "search/dpa_hash.h"

namespace {

volatile uint64_t g_bsearch_calls;

}  // namespace

extern "C" {
void* __real_bsearch(const void* key, const void* base, size_t count, size_t size,
                     int (*compare)(const void*, const void*));

void* __wrap_bsearch(const void* key, const void* base, size_t count, size_t size,
                     int (*compare)(const void*, const void*)) {
    g_bsearch_calls = g_bsearch_calls + 1;
    return __real_bsearch(key, base, count, size, compare);
}
}

namespace {

using seekbench_test::kCatalogue;
using seekbench_test::Method;

TEST(Catalogue, IsTheOneScriptsHardCode) {
    const std::span<const seekbench::CatalogueEntry> entries = seekbench::catalogue_entries();
    ASSERT_EQ(entries.size(), std::size(kCatalogue));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i + 1);
        EXPECT_STREQ(entries[i].label, kCatalogue[i].label);
        EXPECT_EQ(entries[i].measured, kCatalogue[i].measured);
        EXPECT_EQ(entries[i].slow, kCatalogue[i].slow);
    }
}

// The clock of the trials: it stands still (every trial takes 0 ticks, so a trial's checksum is
// the keys its lookups yielded), and it notes the bsearch calls made so far at every read.
std::vector<uint64_t>& bsearch_calls_at_reads() {
    static std::vector<uint64_t> calls;
    return calls;
}

bool still_clock(uint64_t* count, uint64_t* frequency) {
    const uint64_t calls = g_bsearch_calls;
    bsearch_calls_at_reads().push_back(calls);
    *count = 1000;
    *frequency = 1000000000;
    return true;
}

// The one lookup of the data set below, key 10, and what each measured method yields for it.
struct Answer {
    const char* label;
    int32_t yields;
    uint64_t bsearch_calls;  // per lookup
};

// The record table holds keys 20, 30, 10, 40, 50: sorted but for its first two records. Every
// binary search meets key 10 at its first probe, the middle record, and the scans find it on
// their way; but no key of the table is below 10, so the lower bound of 10 is record 0, whose
// key 20 is not 10, and StdLowerBound yields 0. Each index maps key 10 to a record of its own,
// whose key the index's method yields.
const Answer kAnswers[] = {
    {"DirectSearch", 10, 0},    {"StdMapSearch", 20, 0}, {"StdUMapSearch", 30, 0},
    {"StdBinarySearch", 10, 1}, {"BinarySearch", 10, 0}, {"StdLowerBound", 0, 0},
    {"DpaHashSearch", 40, 0},   {"LinearSearch", 10, 0}, {"StdFindSearch", 10, 0},
};

TEST(Catalogue, EachLabelMeasuresItsOwnBody) {
    constexpr uint32_t kTblSize = 5;
    std::vector<seekbench::TableRecord> records(kTblSize + seekbench::kTableSpareRecords);
    const int32_t keys[kTblSize] = {20, 30, 10, 40, 50};
    for (uint32_t i = 0; i < kTblSize; ++i) {
        records[i].key = keys[i];
    }
    std::vector<uint32_t> map(1 + seekbench::kMapSpareEntries);
    map[0] = 2;  // key 10

    seekbench::OrderedIndex ordered{{10, &records[0]}};
    seekbench::HashIndex hashed{{10, &records[1]}};
    seekbench::DpaHash dpa{};
    ASSERT_EQ(seekbench::dpa_insert(&dpa, 10, reinterpret_cast<uintptr_t>(&records[3])), 0);

    seekbench::DataSet data;
    data.records = records.data();
    data.lookup_map = map.data();
    data.tbl_size = kTblSize;
    data.map_size = 1;
    seekbench::RunParams params;
    params.runs = 1;
    params.tbl_size = kTblSize;
    params.map_size = 1;
    params.hashtbl_size = 2 * kTblSize;
    params.flags = seekbench::kFlagVerbose;

    bsearch_calls_at_reads().clear();
    seekbench::set_counter_reader(&still_clock);
    testing::internal::CaptureStdout();
    seekbench::run_catalogue(data, seekbench::RunIndexes{&dpa, &ordered, &hashed}, params);
    const std::string out = testing::internal::GetCapturedStdout();
    seekbench::set_counter_reader(nullptr);
    seekbench::dpa_release(&dpa);

    // Five trial lines before each measured method's line: after trial t the checksum is t times
    // what the one lookup yielded.
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(out.substr(start, end - start));
    }
    const std::regex trial("td=0 \\(0\\) sum=([0-9a-f]+)");
    const std::vector<uint64_t>& calls = bsearch_calls_at_reads();
    ASSERT_EQ(calls.size(), 2 * 5 * std::size(kAnswers));
    size_t at = 0;
    size_t measured = 0;
    for (const Method& m : kCatalogue) {
        SCOPED_TRACE(m.label);
        if (m.measured) {
            ASSERT_LT(measured, std::size(kAnswers));
            const Answer& answer = kAnswers[measured];
            ASSERT_STREQ(answer.label, m.label);
            for (uint64_t t = 1; t <= 5; ++t, ++at) {
                ASSERT_LT(at, lines.size());
                std::smatch match;
                ASSERT_TRUE(std::regex_match(lines[at], match, trial)) << lines[at];
                EXPECT_EQ(std::stoull(match[1], nullptr, 16),
                          t * static_cast<uint64_t>(int64_t{answer.yields}))
                    << "trial " << t << ": not the answer of " << m.label << "'s body";
                const size_t read = 2 * (5 * measured + (t - 1));
                EXPECT_EQ(calls[read + 1] - calls[read], answer.bsearch_calls)
                    << "bsearch calls in trial " << t;
            }
            ++measured;
        }
        ASSERT_LT(at, lines.size());
        EXPECT_EQ(lines[at], std::string(m.label) + ": 0 ps");
        ++at;
    }
    EXPECT_EQ(at, lines.size());
    EXPECT_EQ(g_bsearch_calls, 5u) << "bsearch called outside StdBinarySearch's trials";
}

}  // namespace
