// The timed trials over a scripted counter: the running minimum, the checksum, the verbose lines
// and the two report forms.
#include "measure/trials.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_counter.h"

namespace seekbench {
namespace {

// A record table of n records (keys 0..n-1) and a cyclic lookup map, in plain vectors.
struct SmallData {
    std::vector<TableRecord> records;
    std::vector<uint32_t> map;
    SmallData(uint32_t n, uint32_t map_size) : records(n + 1), map(map_size) {
        for (uint32_t i = 0; i < n; ++i) {
            records[i].key = static_cast<int32_t>(i);
        }
        for (uint32_t j = 0; j < map_size; ++j) {
            map[j] = j % n;
        }
    }
    TrialInput input(uint32_t runs, bool verbose, bool table) const {
        TrialInput in;
        in.records = records.data();
        in.lookup_map = map.data();
        in.map_size = static_cast<uint32_t>(map.size());
        in.runs = runs;
        in.verbose = verbose;
        in.table = table;
        return in;
    }
};

// Readings at 10 MHz: the first read captures the base, then each trial reads start and end.
std::vector<CounterReading> trial_readings(const std::vector<uint64_t>& durations) {
    std::vector<CounterReading> script;
    uint64_t now = 1000;
    for (uint64_t d : durations) {
        script.push_back({true, now, 10000000});
        now += d;
        script.push_back({true, now, 10000000});
        now += 7;
    }
    return script;
}

TEST(RunTrials, KeepsTheMinimumAndAddsItToTheChecksumAfterEachTrial) {
    const SmallData data(4, 4);
    FakeCounter counter(trial_readings({50, 30, 40, 20, 60}));
    testing::internal::CaptureStdout();
    const TrialResult r =
        run_trials("DirectSearch", data.input(1, true, false), [](int32_t k) { return k; });
    const std::string out = testing::internal::GetCapturedStdout();

    // Each trial adds the keys 0+1+2+3 = 6 and then the running minimum.
    // Minimum after each trial: 50, 30, 30, 20, 20; checksum: 56, 92, 128, 154, 180.
    EXPECT_EQ(r.min_ticks, 20u);
    EXPECT_EQ(r.checksum, 180);
    // 20 ticks at 10 MHz = 2000000 ps over 4 lookups.
    EXPECT_EQ(r.ps_per_lookup, 500000u);
    EXPECT_EQ(out,
              "td=50 (1250000) sum=38\n"
              "td=30 (750000) sum=5c\n"
              "td=40 (1000000) sum=80\n"
              "td=20 (500000) sum=9a\n"
              "td=60 (1500000) sum=b4\n"
              "DirectSearch: 500000 ps\n");
    EXPECT_EQ(FakeCounter::reads(), 10u);
}

TEST(RunTrials, ChecksumCoversEveryPassAndSignExtendsKeys) {
    const SmallData data(5, 7);  // map 0 1 2 3 4 0 1
    FakeCounter counter(trial_readings({0, 0, 0, 0, 0}));
    testing::internal::CaptureStdout();
    // A body that yields minus the key: every addition is sign-extended to 64 bits.
    const TrialResult r = run_trials("X", data.input(3, false, true), [](int32_t k) { return -k; });
    const std::string out = testing::internal::GetCapturedStdout();
    // One pass yields -(0+1+2+3+4+0+1) = -11; five trials of three passes; minimum 0.
    EXPECT_EQ(r.checksum, -11 * 3 * 5);
    EXPECT_EQ(r.ps_per_lookup, 0u);
    EXPECT_EQ(out, "0 ");  // table cell: the number and one blank
}

TEST(RunTrials, ChecksumWrapsModulo2To64) {
    const SmallData data(1, 1);
    // A counter that steps back gives a td near 2^64; the minimums then carry the sum past 2^64.
    FakeCounter counter(trial_readings({~uint64_t{0} - 2, 1, 1, 1, 1}));
    testing::internal::CaptureStdout();
    const TrialResult r = run_trials("X", data.input(1, false, false), [](int32_t k) { return k; });
    testing::internal::GetCapturedStdout();
    // (2^64 - 3) + 1 + 1 + 1 + 1, the single key being 0.
    EXPECT_EQ(r.checksum, 1);
    EXPECT_EQ(r.min_ticks, 1u);
}

TEST(RunTrials, ZeroLookupsReportZero) {
    const SmallData data(1, 1);
    FakeCounter counter(trial_readings({9, 9, 9, 9, 9}));
    TrialInput in = data.input(1, false, false);
    in.runs = 0;
    testing::internal::CaptureStdout();
    const TrialResult r = run_trials("X", in, [](int32_t k) { return k; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "X: 0 ps\n");
    EXPECT_EQ(r.ps_per_lookup, 0u);
}

TEST(ReportMethod, LineAndCellForms) {
    testing::internal::CaptureStdout();
    report_method("DirectSearch", 1177, false);
    report_method("HashSearch", 0, false);
    report_method("DirectSearch", 1177, true);
    report_method("HashSearch", 0, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DirectSearch: 1177 ps\nHashSearch: 0 ps\n1177 0 ");
}

TEST(RunTrials, MinimumOverTotalLookupsIsTruncated) {
    // 9990 ticks at 10 MHz = 999000000 ps; over 1000 x 1000 lookups that is 999 ps.
    const SmallData data(10, 1000);
    FakeCounter counter(trial_readings({9990, 9990, 9990, 9990, 9990}));
    testing::internal::CaptureStdout();
    const TrialResult r =
        run_trials("X", data.input(1000, false, false), [](int32_t k) { return k; });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.ps_per_lookup, 999u);
}

}  // namespace
}  // namespace seekbench
