// DpaHash's switch to direct mode, for real.
//
// Direct mode takes a 512 MiB bitmap and a 32 GiB value array. The blocks here come from mmap
// with MAP_NORESERVE: the address space is reserved but only the pages written are committed,
// and untouched pages read as zero, so the switch fits on a machine without that much memory
// and takes milliseconds. The threshold count is reached by setting the count of a small table.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <map>
#include <vector>

#include "search/dpa_alloc.h"
#include "search/dpa_hash.h"

namespace seekbench {
namespace {

constexpr size_t kBitmapBytes = size_t{1} << 29;
constexpr size_t kDirectValueBytes = size_t{1} << 35;

uint64_t value_of(uint32_t key) {
    return (uint64_t{key} << 24) ^ 0x9E3779B97F4A7C15u;
}

constexpr uint32_t inverse_of(uint32_t a) {
    uint32_t x = a;
    for (int i = 0; i < 5; ++i) {
        x *= 2 - a * x;
    }
    return x;
}
// The key whose hash is h.
uint32_t key_of(uint32_t h) {
    return h * inverse_of(kDpaMultiplier);
}

// Blocks mapped on demand; counts them and can refuse one.
struct Mapper {
    uint64_t attempts = 0;
    uint64_t refuse_at = 0;  // 1-based attempt to refuse; 0 refuses none
    std::map<const void*, size_t> live;
    int bad_releases = 0;
};
Mapper mapper;

void* map_block(size_t bytes) {
    ++mapper.attempts;
    if (mapper.attempts == mapper.refuse_at) {
        return nullptr;
    }
    void* const block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) {
        return nullptr;
    }
    mapper.live[block] = bytes;
    return block;
}
void unmap_block(void* block, size_t bytes) {
    const auto it = mapper.live.find(block);
    if (it == mapper.live.end() || it->second != bytes) {
        ++mapper.bad_releases;
    } else {
        mapper.live.erase(it);
    }
    munmap(block, bytes);
}

// Whether this process can reserve both direct-mode blocks at once. Under AddressSanitizer, or
// with overcommit turned off, it may not.
bool can_reserve_direct_mode() {
    void* const block = mmap(nullptr, kBitmapBytes + kDirectValueBytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) {
        return false;
    }
    munmap(block, kBitmapBytes + kDirectValueBytes);
    return true;
}

class DpaDirectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!can_reserve_direct_mode()) {
            GTEST_SKIP() << "needs 32.5 GiB of address space, which cannot be reserved here";
        }
        mapper = Mapper{};
        dpa_set_allocator(DpaAllocator{map_block, map_block, unmap_block});
        // A small table standing one entry short of the switch.
        for (const uint32_t key : earlier_keys) {
            ASSERT_EQ(dpa_insert(&table, key, value_of(key)), 0);
        }
        ASSERT_EQ(table.bits, 5);
        table.count = kDpaDirectCount - 1;
    }
    void TearDown() override {
        dpa_release(&table);
        dpa_reset_allocator();
        EXPECT_EQ(mapper.bad_releases, 0);
        EXPECT_TRUE(mapper.live.empty()) << mapper.live.size() << " blocks leaked";
    }

    // Key 0 has hash 0 (bit 0 of word 0), and the key with hash 2^32 - 1 the last bit of the
    // bitmap and the last value.
    const std::vector<uint32_t> earlier_keys = {0,  1,   2,           3,
                                                27, 255, 0xffffffffu, key_of(0xffffffffu)};
    DpaHash table{};
};

TEST_F(DpaDirectTest, SwitchKeepsEveryEntryAndCountsNewKeys) {
    // A repeated key at the threshold replaces its value and does not switch.
    EXPECT_EQ(dpa_insert(&table, 27, value_of(27)), 1);
    EXPECT_EQ(table.bits, 5);

    const uint32_t first_new = 1000;
    ASSERT_EQ(dpa_insert(&table, first_new, value_of(first_new)), 0);
    ASSERT_EQ(table.bits, 32);
    EXPECT_EQ(table.count, kDpaDirectCount);
    EXPECT_EQ(mapper.live.size(), 2u) << "the hashed arrays were not given back";
    EXPECT_EQ(mapper.live[table.hashes], kBitmapBytes);
    EXPECT_EQ(mapper.live[table.values], kDirectValueBytes);

    for (const uint32_t key : earlier_keys) {
        const DpaFindResult found = dpa_find(&table, key);
        EXPECT_TRUE(found.found) << "key " << key;
        EXPECT_EQ(found.value, value_of(key)) << "key " << key;
    }
    EXPECT_EQ(dpa_find(&table, first_new).value, value_of(first_new));
    for (const uint32_t absent : {4u, 999u, 1001u, key_of(0xfffffffeu), key_of(1)}) {
        const DpaFindResult found = dpa_find(&table, absent);
        EXPECT_FALSE(found.found) << "key " << absent;
        EXPECT_EQ(found.value, 0u) << "key " << absent;
    }

    // Repeated keys replace; new keys, at both ends of the hash range among them, add.
    for (const uint32_t key : earlier_keys) {
        EXPECT_EQ(dpa_insert(&table, key, ~value_of(key)), 1) << "key " << key;
        EXPECT_EQ(dpa_find(&table, key).value, ~value_of(key));
    }
    EXPECT_EQ(dpa_insert(&table, first_new, 5), 1);
    EXPECT_EQ(table.count, kDpaDirectCount);
    uint64_t count = kDpaDirectCount;
    for (const uint32_t key : {4u, 999u, key_of(0xfffffffeu), key_of(1), key_of(32)}) {
        EXPECT_EQ(dpa_insert(&table, key, value_of(key)), 0) << "key " << key;
        EXPECT_EQ(table.count, ++count);
        EXPECT_EQ(dpa_find(&table, key).value, value_of(key));
    }
    EXPECT_FALSE(dpa_find(&table, key_of(33)).found);  // the neighbour bit of hash 32
}

TEST_F(DpaDirectTest, RefusedBlockLeavesTheTableAsItWas) {
    const struct {
        const char* name;
        uint64_t refused;  // 1: the bitmap; 2: the values, after the bitmap was obtained
    } cases[] = {{"bitmap refused", 1}, {"values refused", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DpaHash before = table;
        const std::vector<uint32_t> words(table.hashes, table.hashes + 32);
        const size_t live = mapper.live.size();

        mapper.refuse_at = mapper.attempts + c.refused;
        EXPECT_FALSE(dpa_to_direct(&table));
        EXPECT_EQ(mapper.live.size(), live) << "a block was kept";
        mapper.refuse_at = mapper.attempts + c.refused;
        EXPECT_EQ(dpa_insert(&table, 1000, 1), -1);
        EXPECT_EQ(mapper.live.size(), live) << "a block was kept";

        EXPECT_EQ(table.count, before.count);
        EXPECT_EQ(table.bits, before.bits);
        EXPECT_EQ(table.hashes, before.hashes);
        EXPECT_EQ(table.values, before.values);
        EXPECT_EQ(std::vector<uint32_t>(table.hashes, table.hashes + 32), words);
        EXPECT_FALSE(dpa_find(&table, 1000).found);
        for (const uint32_t key : earlier_keys) {
            EXPECT_EQ(dpa_find(&table, key).value, value_of(key)) << "key " << key;
        }
    }
    // The next insertion asks again and switches.
    mapper.refuse_at = 0;
    EXPECT_EQ(dpa_insert(&table, 1000, 1), 0);
    EXPECT_EQ(table.bits, 32);
    EXPECT_EQ(table.count, kDpaDirectCount);
    EXPECT_EQ(dpa_find(&table, 0).value, value_of(0));
}

}  // namespace
}  // namespace seekbench
