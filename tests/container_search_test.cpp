// The ordered map and the hash map: their contents after the build, a build whose allocation
// fails, and the two lookup bodies.
#include "search/container_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "driver/data_set.h"
#include "record_table.h"

// This test program replaces the global operator new so that a build can be made to fail for
// real: once armed, the allocation after `allocations_left` successful ones throws
// std::bad_alloc, as an exhausted heap would.
namespace {
bool g_fail_armed = false;
long g_allocations_left = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (g_fail_armed) {
        if (g_allocations_left == 0) {
            throw std::bad_alloc();
        }
        --g_allocations_left;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace seekbench {
namespace {

// Lets `successes` allocations through, then fails every one, until it goes out of scope.
struct FailAllocationsAfter {
    explicit FailAllocationsAfter(long successes) {
        g_allocations_left = successes;
        g_fail_armed = true;
    }
    ~FailAllocationsAfter() { g_fail_armed = false; }
    FailAllocationsAfter(const FailAllocationsAfter&) = delete;
    FailAllocationsAfter& operator=(const FailAllocationsAfter&) = delete;
};

using seekbench_test::RecordTable;

TEST(ContainerBuildTest, EveryKeyPointsToItsRecord) {
    for (uint32_t tbl_size : {1u, 2u, 256u, 1000u}) {
        SCOPED_TRACE(testing::Message() << "tbl_size " << tbl_size);
        const RecordTable table(tbl_size);
        OrderedIndex ordered;
        HashIndex hashed;
        ASSERT_TRUE(build_ordered_index(&ordered, table.records, tbl_size));
        ASSERT_TRUE(build_hash_index(&hashed, table.records, tbl_size));
        ASSERT_EQ(ordered.size(), tbl_size);
        ASSERT_EQ(hashed.size(), tbl_size);
        for (uint32_t i = 0; i < tbl_size; ++i) {
            const auto key = static_cast<int32_t>(i);
            const auto in_ordered = ordered.find(key);
            const auto in_hashed = hashed.find(key);
            ASSERT_NE(in_ordered, ordered.end()) << i;
            ASSERT_NE(in_hashed, hashed.end()) << i;
            EXPECT_EQ(in_ordered->second, &table.records[i]) << i;
            EXPECT_EQ(in_hashed->second, &table.records[i]) << i;
            EXPECT_EQ(std_map_search_key(ordered, key), key);
            EXPECT_EQ(std_umap_search_key(hashed, key), key);
        }
    }
}

TEST(ContainerBuildTest, FailedAllocationEmptiesTheContainerAndReportsFalse) {
    const RecordTable table(1000);
    // 0: the very first node; the others fall on later nodes and, for the hash map, on the
    // bucket arrays of its rehashes.
    for (long successes : {0L, 1L, 2L, 13L, 100L, 999L}) {
        SCOPED_TRACE(testing::Message() << "failing after " << successes << " allocations");
        OrderedIndex ordered;
        HashIndex hashed;
        bool ordered_built = true;
        bool hashed_built = true;
        {
            FailAllocationsAfter fail(successes);
            ordered_built = build_ordered_index(&ordered, table.records, table.size);
        }
        {
            FailAllocationsAfter fail(successes);
            hashed_built = build_hash_index(&hashed, table.records, table.size);
        }
        EXPECT_FALSE(ordered_built);
        EXPECT_FALSE(hashed_built);
        EXPECT_TRUE(ordered.empty());
        EXPECT_TRUE(hashed.empty());
        // The emptied containers build normally once memory is back.
        ASSERT_TRUE(build_ordered_index(&ordered, table.records, table.size));
        ASSERT_TRUE(build_hash_index(&hashed, table.records, table.size));
        EXPECT_EQ(ordered.size(), table.size);
        EXPECT_EQ(hashed.size(), table.size);
    }
}

TEST(ContainerBuildTest, BuildWithinTheAllocationsItNeedsSucceeds) {
    // The failure above comes from the armed allocator, not from the build itself.
    const RecordTable table(1000);
    OrderedIndex ordered;
    HashIndex hashed;
    {
        FailAllocationsAfter fail(100000);
        ASSERT_TRUE(build_ordered_index(&ordered, table.records, table.size));
        ASSERT_TRUE(build_hash_index(&hashed, table.records, table.size));
    }
    EXPECT_EQ(ordered.size(), table.size);
    EXPECT_EQ(hashed.size(), table.size);
}

TEST(ContainerSearchTest, KeyIsReadFromTheRecordNotTheEntry) {
    const RecordTable table(8);
    OrderedIndex ordered;
    HashIndex hashed;
    ASSERT_TRUE(build_ordered_index(&ordered, table.records, table.size));
    ASSERT_TRUE(build_hash_index(&hashed, table.records, table.size));
    table.records[3].key = 42;
    EXPECT_EQ(std_map_search_key(ordered, 3), 42);
    EXPECT_EQ(std_umap_search_key(hashed, 3), 42);
}

#ifndef NDEBUG
TEST(ContainerSearchDeathTest, AbsentKeyStopsInDebugBuilds) {
    const RecordTable table(4);
    OrderedIndex ordered;
    HashIndex hashed;
    ASSERT_TRUE(build_ordered_index(&ordered, table.records, table.size));
    ASSERT_TRUE(build_hash_index(&hashed, table.records, table.size));
    EXPECT_DEATH(std_map_search_key(ordered, 4), "StdMapSearch");
    EXPECT_DEATH(std_map_search_key(ordered, -1), "StdMapSearch");
    EXPECT_DEATH(std_umap_search_key(hashed, 4), "StdUMapSearch");
}
#endif

TEST(ContainerSearchTest, DefaultDataSetSumsTo32640) {
    DataSet data;
    ASSERT_TRUE(allocate_data_set(data, 256, 256));
    fill_data_set(data, false);
    OrderedIndex ordered;
    HashIndex hashed;
    ASSERT_TRUE(build_ordered_index(&ordered, data.records, data.tbl_size));
    ASSERT_TRUE(build_hash_index(&hashed, data.records, data.tbl_size));
    int64_t map_sum = 0;
    int64_t umap_sum = 0;
    for (uint32_t j = 0; j < data.map_size; ++j) {
        const int32_t key = data.records[data.lookup_map[j]].key;
        map_sum += std_map_search_key(ordered, key);
        umap_sum += std_umap_search_key(hashed, key);
    }
    EXPECT_EQ(map_sum, 32640);
    EXPECT_EQ(umap_sum, 32640);
    release_data_set(data);
}

}  // namespace
}  // namespace seekbench
