// The array search methods: BinarySearch's probe sequence and bounds, the bsearch comparator,
// what each body yields for present and absent keys, and one pass of the default data set.
#include "search/array_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "driver/data_set.h"
#include "record_table.h"

namespace seekbench {
namespace {

using seekbench_test::RecordTable;

// Record indices probed by BinarySearch for `key`, in order. A probe outside 0 .. tbl_size-1,
// or more probes than the bound allows, stops the test program at once: the search would
// otherwise read far outside the table or never end.
std::vector<uint64_t> probes_of(const RecordTable& table, int32_t key, int32_t* yielded) {
    std::vector<uint64_t> probes;
    unsigned max_probes = 1;
    for (uint32_t n = table.size; n > 1; n /= 2) {
        ++max_probes;  // floor(log2 tbl_size) + 1
    }
    *yielded = binary_search_key_observed(table.records, table.size, key, [&](uint64_t p) {
        probes.push_back(p);
        if (p >= table.size || probes.size() > max_probes) {
            std::fprintf(stderr, "BinarySearch over %u records for key %d: probe %zu at %llu\n",
                         table.size, key, probes.size(), static_cast<unsigned long long>(p));
            std::abort();
        }
    });
    return probes;
}

TEST(BinarySearchTest, ProbeSequences) {
    struct Case {
        uint32_t tbl_size;
        int32_t key;
        std::vector<uint64_t> probes;
    };
    const Case cases[] = {
        {1, 0, {0}},
        {256, 128, {128}},
        {256, 255, {128, 192, 224, 240, 248, 252, 254, 255}},
        {256, 0, {128, 64, 32, 16, 8, 4, 2, 1, 0}},
        {256, 129, {128, 192, 160, 144, 136, 132, 130, 129}},
        {5, 0, {2, 1, 0}},
        {5, 1, {2, 1}},
        {5, 2, {2}},
        {5, 3, {2, 4, 3}},
        {5, 4, {2, 4}},
        {1000, 0, {500, 250, 125, 62, 31, 15, 7, 3, 1, 0}},
        {1000, 999, {500, 750, 875, 938, 969, 985, 993, 997, 999}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tbl_size " << c.tbl_size << ", key " << c.key);
        const RecordTable table(c.tbl_size);
        int32_t yielded = -1;
        EXPECT_EQ(probes_of(table, c.key, &yielded), c.probes);
        EXPECT_EQ(yielded, c.key);
    }
}

TEST(BinarySearchTest, EveryKeyOfEverySizeEndsAtItsRecordWithinTheBound) {
    for (uint32_t tbl_size = 1; tbl_size <= 1100; ++tbl_size) {
        const RecordTable table(tbl_size);
        for (uint32_t k = 0; k < tbl_size; ++k) {
            const auto key = static_cast<int32_t>(k);
            int32_t yielded = -1;
            // probes_of stops the program on a probe out of range or past the bound.
            const std::vector<uint64_t> probes = probes_of(table, key, &yielded);
            ASSERT_EQ(probes.back(), k) << "tbl_size " << tbl_size;
            ASSERT_EQ(yielded, key) << "tbl_size " << tbl_size;
            ASSERT_EQ(binary_search_key(table.records, tbl_size, key), key);
        }
    }
}

TEST(CompareKeyRecordTest, SignIsTheOrderOfKAndTheRecordKey) {
    struct Case {
        int32_t k;
        int32_t record_key;
        int expected;
    };
    const Case cases[] = {
        {5, 7, -2},
        {7, 5, 2},
        {6, 6, 0},
        {0, 0, 0},
        {-1, 1, -2},
        {0, (1 << 30) - 1, -((1 << 30) - 1)},
        // Out of a run's key range the 32-bit difference wraps instead of overflowing.
        {std::numeric_limits<int32_t>::min(), 1, std::numeric_limits<int32_t>::max()},
    };
    for (const Case& c : cases) {
        TableRecord record{};
        record.key = c.record_key;
        EXPECT_EQ(compare_key_record(key_argument(c.k), &record), c.expected)
            << c.k << " vs " << c.record_key;
    }
}

TEST(CompareKeyRecordTest, KeyArgumentIsNeverNull) {
    // bsearch's key parameter is declared non-null; K 0 must not travel as a null pointer.
    for (int32_t k : {0, 1, -1, std::numeric_limits<int32_t>::min()}) {
        EXPECT_NE(key_argument(k), nullptr) << k;
    }
}

using Body = int32_t (*)(const TableRecord*, uint32_t, int32_t);
struct NamedBody {
    const char* label;
    Body body;
};
const NamedBody kBodies[] = {
    {"StdBinarySearch", std_binary_search_key}, {"BinarySearch", binary_search_key},
    {"StdLowerBound", std_lower_bound_key},     {"LinearSearch", linear_search_key},
    {"StdFindSearch", std_find_search_key},
};

TEST(ArraySearchTest, EveryBodyFindsEveryKey) {
    for (uint32_t tbl_size : {1u, 2u, 3u, 5u, 64u, 257u, 1000u}) {
        const RecordTable table(tbl_size);
        for (const NamedBody& m : kBodies) {
            for (uint32_t k = 0; k < tbl_size; ++k) {
                const auto key = static_cast<int32_t>(k);
                ASSERT_EQ(m.body(table.records, tbl_size, key), key)
                    << m.label << ", tbl_size " << tbl_size;
            }
        }
    }
}

TEST(ArraySearchTest, AbsentKeysYieldZero) {
    // Keys 0, 2, 4, .., 2*(tbl_size-1): odd keys fall in the gaps, and keys at or above
    // 2*tbl_size lie above every key, where the lower bound is record tbl_size (key 0).
    const NamedBody defined_for_absent[] = {
        {"StdLowerBound", std_lower_bound_key},
        {"LinearSearch", linear_search_key},
        {"StdFindSearch", std_find_search_key},
    };
    for (uint32_t tbl_size : {1u, 5u, 256u}) {
        const RecordTable table(tbl_size, 2);
        const auto top = static_cast<int32_t>(2 * tbl_size);
        const int32_t absent[] = {-1,
                                  1,
                                  top - 1,
                                  top,
                                  top + 1,
                                  std::numeric_limits<int32_t>::max(),
                                  std::numeric_limits<int32_t>::min()};
        for (const NamedBody& m : defined_for_absent) {
            for (int32_t key : absent) {
                EXPECT_EQ(m.body(table.records, tbl_size, key), 0)
                    << m.label << ", tbl_size " << tbl_size << ", key " << key;
            }
            // The present keys still come back, so 0 above is not a body that always fails.
            EXPECT_EQ(m.body(table.records, tbl_size, top - 2), top - 2) << m.label;
        }
    }
}

#ifndef NDEBUG
TEST(ArraySearchDeathTest, HalvingSearchesStopOnAnAbsentKeyInDebugBuilds) {
    const RecordTable table(8, 2);
    EXPECT_DEATH(binary_search_key(table.records, 8, 3), "BinarySearch");
    EXPECT_DEATH(binary_search_key(table.records, 8, 100), "BinarySearch");
    EXPECT_DEATH(std_binary_search_key(table.records, 8, 3), "StdBinarySearch");
}
#endif

TEST(ArraySearchTest, DefaultDataSetSumsTo32640) {
    DataSet data;
    ASSERT_TRUE(allocate_data_set(data, 256, 256));
    fill_data_set(data, false);
    for (const NamedBody& m : kBodies) {
        int64_t sum = 0;
        for (uint32_t j = 0; j < data.map_size; ++j) {
            sum += m.body(data.records, data.tbl_size, data.records[data.lookup_map[j]].key);
        }
        EXPECT_EQ(sum, 32640) << m.label;
    }
    release_data_set(data);
}

}  // namespace
}  // namespace seekbench
