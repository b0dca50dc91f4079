// The record table and the lookup map: alignment, spares, and both fills.
#include "driver/data_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "random/random.h"

namespace seekbench {
namespace {

class DataSetTest : public testing::Test {
  protected:
    // Also runs after a failed ASSERT. Some tests have already released the set by then, so
    // release_data_set must accept a second call.
    void TearDown() override { release_data_set(data); }
    // Seeds right before the fill, so a random map depends only on the arguments. It releases
    // nothing: a test that calls it again releases the old set first.
    void make(uint32_t tbl_size, uint32_t map_size, bool random_map, uint32_t seed = 0) {
        ASSERT_TRUE(allocate_data_set(data, tbl_size, map_size));
        random_seed(seed);
        fill_data_set(data, random_map);
    }
    std::vector<uint32_t> map() const {
        return std::vector<uint32_t>(data.lookup_map, data.lookup_map + data.map_size);
    }
    DataSet data;
};

TEST_F(DataSetTest, BlocksAreAlignedZeroFilledAndKeyed) {
    for (uint32_t tbl_size : {1u, 2u, 3u, 255u, 256u, 1000u}) {
        make(tbl_size, 3 * tbl_size, false);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data.records) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data.lookup_map) % 64, 0u);
        // The aligned start leaves room inside the block for record tbl_size and one more.
        const auto* block_end =
            static_cast<const char*>(data.records_block) + record_block_bytes(tbl_size);
        // For one record the block is (1 + 4) x 32 = 160 bytes; aligning to 64 skips at most 63,
        // leaving 97 for the three records counted here.
        EXPECT_LE(reinterpret_cast<const char*>(data.records + tbl_size + 2), block_end);
        const auto* map_end =
            static_cast<const char*>(data.map_block) + map_block_bytes(3 * tbl_size);
        EXPECT_LE(reinterpret_cast<const char*>(data.lookup_map + 3 * tbl_size), map_end);
        // Runs one past the table on purpose: the spare record must be all zero, key included.
        for (uint32_t i = 0; i <= tbl_size; ++i) {
            const TableRecord& r = data.records[i];
            EXPECT_EQ(r.key, i < tbl_size ? static_cast<int32_t>(i) : 0);
            for (uint8_t b : r.head) {
                ASSERT_EQ(b, 0);
            }
            for (uint8_t b : r.tail) {
                ASSERT_EQ(b, 0);
            }
        }
        release_data_set(data);
    }
}

// Entry j is j modulo tbl_size, so entry 6 over 3 records is 0; a map shorter than the table
// leaves the later records out.
TEST_F(DataSetTest, CyclicMapWrapsOrStopsShort) {
    make(3, 7, false);
    EXPECT_EQ(map(), (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 0}));
    release_data_set(data);
    make(10, 4, false);
    EXPECT_EQ(map(), (std::vector<uint32_t>{0, 1, 2, 3}));
}

// The literal values pin both the generator's sequence and its reduction to the table size. With
// one record, only index 0 is possible.
TEST_F(DataSetTest, RandomMapFollowsTheSeed) {
    make(256, 8, true, 0);
    EXPECT_EQ(map(), (std::vector<uint32_t>{216, 111, 16, 26, 100, 129, 67, 224}));
    release_data_set(data);
    make(1000, 8, true, 7);
    EXPECT_EQ(map(), (std::vector<uint32_t>{931, 203, 354, 849, 97, 101, 241, 116}));
    release_data_set(data);
    make(1, 100, true, 5);
    EXPECT_EQ(map(), std::vector<uint32_t>(100, 0));
}

TEST(DataSetSizes, CountsAreFormedWithoutWrapping) {
    EXPECT_EQ(record_block_bytes(1073741824), (1073741824ull + 4) * 32);
    // In 32 bits, 4294967295 + 16 would wrap to 15 and ask for 60 bytes.
    EXPECT_EQ(map_block_bytes(4294967295u), (4294967295ull + 16) * 4);
}

}  // namespace
}  // namespace seekbench
