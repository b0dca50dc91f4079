// DpaHash tables large enough to pass from the insertion path of small tables (a window of four
// slot words, runs moved as blocks, up to 2^16 slots) to the scalar walk of larger ones, through
// the growth passes in between. Each table must equal the one that dpa_probe and dpa_place give
// when every key is placed into a table allocated at the final size, whatever the insertion
// order, and dpa_find must agree with a set of the keys.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "search/dpa_alloc.h"
#include "search/dpa_hash.h"

namespace seekbench {
namespace {

// A table that releases its arrays when it goes.
struct ReleaseTable {
    void operator()(DpaHash* t) const {
        dpa_release(t);
        delete t;
    }
};
using Table = std::unique_ptr<DpaHash, ReleaseTable>;

Table empty_table() {
    return Table(new DpaHash{});
}

uint64_t value_of(uint32_t key) {
    return (uint64_t{key} << 20) ^ 0xC2B2AE3D27D4EB4Fu;
}

std::vector<uint32_t> words_of(const DpaHash& t) {
    return std::vector<uint32_t>(t.hashes, t.hashes + (size_t{1} << t.bits));
}

// Values of the occupied slots only; those of empty slots are undefined.
std::vector<uint64_t> values_of(const DpaHash& t) {
    std::vector<uint64_t> out;
    const uint32_t shift = 32 - t.bits;
    for (uint32_t d = 0; d < (uint32_t{1} << t.bits); ++d) {
        out.push_back(t.hashes[d] == d << shift ? 0 : t.values[d]);
    }
    return out;
}

enum class Keys { kRandom, kSequential, kCrowdedEnds };

// n distinct keys. kCrowdedEnds draws random keys, but one in 32 with its hash in the first or
// the last 1/256 of the range, so that long runs cross the end of the table and many homes fall
// into its last slots.
std::vector<uint32_t> make_keys(Keys kind, uint32_t n, std::mt19937& rng) {
    std::vector<uint32_t> keys;
    std::unordered_set<uint32_t> seen;
    constexpr uint32_t kInverse = 0x4CDB3C95u;  // kDpaMultiplier * kInverse == 1 (mod 2^32)
    static_assert(kDpaMultiplier * kInverse == 1);
    for (uint32_t i = 0; keys.size() < n; ++i) {
        uint32_t key = i;
        if (kind == Keys::kRandom) {
            key = static_cast<uint32_t>(rng());
        } else if (kind == Keys::kCrowdedEnds) {
            const auto r = static_cast<uint32_t>(rng());
            const uint32_t h = (r & 1u) != 0 ? 0xffffffffu - (r >> 8) : r >> 8;
            key = (r & 62u) == 0 ? h * kInverse : static_cast<uint32_t>(rng());
        }
        if (seen.insert(key).second) {
            keys.push_back(key);
        }
    }
    return keys;
}

TEST(DpaLargeTable, EqualsTheTablePlacedAtItsFinalSize) {
    struct Case {
        const char* name;
        Keys kind;
        uint32_t n;
    };
    // 80000 keys end in 2^17 slots; the growth to 17 bits comes at 58255 keys.
    const Case cases[] = {
        {"random", Keys::kRandom, 80000},
        {"0 .. n-1", Keys::kSequential, 80000},
        {"crowded ends", Keys::kCrowdedEnds, 80000},
    };
    std::mt19937 rng(20261222);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> keys = make_keys(c.kind, c.n, rng);
        const Table forwards = empty_table();
        const Table backwards = empty_table();
        for (const uint32_t key : keys) {
            ASSERT_EQ(dpa_insert(forwards.get(), key, value_of(key)), 0);
        }
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
            ASSERT_EQ(dpa_insert(backwards.get(), *it, value_of(*it)), 0);
        }
        ASSERT_EQ(forwards->count, c.n);
        ASSERT_EQ(forwards->bits, 17);
        ASSERT_EQ(backwards->bits, 17);

        const Table placed = empty_table();
        ASSERT_TRUE(dpa_alloc(placed.get(), forwards->bits, true));
        for (const uint32_t key : keys) {
            const uint32_t h = dpa_hash(key);
            const DpaProbeResult p = dpa_probe(placed.get(), h, placed->bits);
            ASSERT_FALSE(p.found);
            dpa_place(placed.get(), h, value_of(key), p.slot, placed->bits);
            ++placed->count;
        }
        EXPECT_EQ(words_of(*forwards), words_of(*placed));
        EXPECT_EQ(values_of(*forwards), values_of(*placed));
        EXPECT_EQ(words_of(*backwards), words_of(*placed));
        EXPECT_EQ(values_of(*backwards), values_of(*placed));

        // Every key is found with its value; keys next to them mostly are not, and a repeated
        // insertion replaces the value.
        const std::unordered_set<uint32_t> present(keys.begin(), keys.end());
        int wrong = 0;
        for (const uint32_t key : keys) {
            for (const uint32_t k : {key, key + 1, key ^ 0x80000000u}) {
                const DpaFindResult f = dpa_find(forwards.get(), k);
                const bool want = present.count(k) != 0;
                if (f.found != want || f.value != (want ? value_of(k) : 0)) {
                    ++wrong;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        ASSERT_EQ(dpa_insert(forwards.get(), keys[c.n / 2], 7), 1);
        EXPECT_EQ(dpa_find(forwards.get(), keys[c.n / 2]).value, 7u);
        EXPECT_EQ(forwards->count, c.n);
    }
}

// Refuses every block of at least this many bytes while set; the rest come from the default.
size_t g_refused_from_bytes = 0;
void* obtain_unless_large(size_t bytes) {
    return g_refused_from_bytes != 0 && bytes >= g_refused_from_bytes
               ? nullptr
               : dpa_default_allocator().obtain(bytes);
}
struct RefuseLargeBlocks {
    explicit RefuseLargeBlocks(size_t bytes) {
        g_refused_from_bytes = bytes;
        DpaAllocator a = dpa_default_allocator();
        a.obtain = obtain_unless_large;
        dpa_set_allocator(a);
    }
    RefuseLargeBlocks(const RefuseLargeBlocks&) = delete;
    RefuseLargeBlocks& operator=(const RefuseLargeBlocks&) = delete;
    ~RefuseLargeBlocks() {
        dpa_reset_allocator();
        g_refused_from_bytes = 0;
    }
};

// dpa_insert_each asks for slots ahead from 2^17 slots on and must change nothing else: the
// same arrays, count and results as the same insertions made one dpa_insert call at a time,
// through growth into and beyond those tables, with keys that come again (their values
// replaced) and with growth refused.
TEST(DpaLargeTable, ASequenceInsertedAtOnceEqualsItsKeysInsertedOneByOne) {
    struct Case {
        const char* name;
        Keys kind;
        uint32_t n;
        bool repeats;          // every fifth key again later in the sequence, with a new value
        size_t refused_bytes;  // blocks from this size on refused; 0: none
        uint64_t failed;       // insertions that fail
    };
    // 200000 distinct keys end in 2^18 slots. The first block of 1 MiB is the values of the
    // growth to 17 bits, at 58255 keys: every insertion from there on fails.
    const Case cases[] = {
        {"small tables alone", Keys::kRandom, 1000, true, 0, 0},
        {"random", Keys::kRandom, 200000, false, 0, 0},
        {"0 .. n-1", Keys::kSequential, 200000, false, 0, 0},
        {"crowded ends, keys again", Keys::kCrowdedEnds, 200000, true, 0, 0},
        {"growth to 17 bits refused", Keys::kRandom, 60000, false, size_t{1} << 20, 60000 - 58254},
    };
    std::mt19937 rng(20270104);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> keys = make_keys(c.kind, c.n, rng);
        std::vector<uint64_t> values;
        for (const uint32_t key : keys) {
            values.push_back(value_of(key));
        }
        if (c.repeats) {
            for (uint32_t i = 0; i < c.n; i += 5) {
                keys.push_back(keys[i]);
                values.push_back(~values[i]);
            }
        }
        const RefuseLargeBlocks refusal(c.refused_bytes);
        const Table one_by_one = empty_table();
        uint64_t failed = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            const int r = dpa_insert(one_by_one.get(), keys[i], values[i]);
            failed += r < 0 ? 1u : 0u;
        }
        const Table at_once = empty_table();
        const uint64_t failed_at_once = dpa_insert_each(
            at_once.get(), keys.size(), [&keys](uint64_t i) { return keys[i]; },
            [&values](uint64_t i) { return values[i]; });
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(failed_at_once, c.failed);
        ASSERT_EQ(at_once->count, one_by_one->count);
        ASSERT_EQ(at_once->bits, one_by_one->bits);
        EXPECT_EQ(words_of(*at_once), words_of(*one_by_one));
        EXPECT_EQ(values_of(*at_once), values_of(*one_by_one));
    }
}

}  // namespace
}  // namespace seekbench
