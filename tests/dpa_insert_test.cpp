// DpaHash's insertion and growth pass against the plain probe-and-place walk.
//
// dpa_insert moves runs eight slots at a time and grows through dpa_migrate; dpa_probe and
// dpa_place walk one slot at a time. After every insertion the table must hold, word by word
// and value by value, what placing the same keys one by one into a table of its size gives. The
// key sets make runs longer than a window, runs across the last slot and insertion points in the
// table's last slots; the growth cases put the start entry's new home on either side of its slot.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "dpa_owned_table.h"
#include "search/dpa_alloc.h"
#include "search/dpa_hash.h"

namespace seekbench {
namespace {

constexpr uint32_t kInverse = 0x4CDB3C95u;  // kDpaMultiplier * kInverse == 1 (mod 2^32)
static_assert(kDpaMultiplier * kInverse == 1);

uint32_t key_of(uint32_t h) {
    return h * kInverse;
}

uint64_t value_of(uint32_t key) {
    return (uint64_t{key} << 28) ^ 0xD6E8FEB86659FD93u;
}

// Fresh blocks come filled with a pattern that is no slot's marker and no stored hash here, so
// that a slot word the growth pass fails to write shows.
constexpr unsigned char kPoison = 0xA5;
void* poisoned_obtain(size_t bytes) {
    void* const block = std::malloc(bytes);
    if (block != nullptr) {
        std::memset(block, kPoison, bytes);
    }
    return block;
}
void* zeroed_obtain(size_t bytes) {
    return std::calloc(1, bytes);
}
void plain_release(void* block, size_t /*bytes*/) {
    std::free(block);
}

class DpaInsertTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dpa_set_allocator(DpaAllocator{poisoned_obtain, zeroed_obtain, plain_release});
    }
    void TearDown() override { dpa_reset_allocator(); }
};

// The table that placing these hashes one by one with dpa_probe and dpa_place gives at `bits`.
void place_all(OwnedTable* out, const std::vector<uint32_t>& hashes, uint32_t bits) {
    dpa_release(&out->t);
    ASSERT_TRUE(dpa_alloc(&out->t, bits, true));
    for (const uint32_t h : hashes) {
        const DpaProbeResult p = dpa_probe(&out->t, h, bits);
        ASSERT_FALSE(p.found);
        dpa_place(&out->t, h, value_of(key_of(h)), p.slot, bits);
        ++out->t.count;
    }
}

// Slots where the two tables differ: words, and the values of occupied slots (those of empty
// slots are undefined); at most a few are listed.
::testing::AssertionResult same_slots(const DpaHash& got, const DpaHash& want) {
    if (got.bits != want.bits || got.count != want.count) {
        return ::testing::AssertionFailure()
               << "bits " << int{got.bits} << " count " << got.count << ", want " << int{want.bits}
               << " and " << want.count;
    }
    const uint32_t shift = 32 - uint32_t{got.bits};
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    int wrong = 0;
    for (uint32_t d = 0; d < (uint32_t{1} << got.bits); ++d) {
        const bool occupied = want.hashes[d] != d << shift;
        if (got.hashes[d] != want.hashes[d] || (occupied && got.values[d] != want.values[d])) {
            if (wrong++ == 0) {
                result = ::testing::AssertionFailure();
            }
            if (wrong <= 4) {
                result << "slot " << d << ": word " << got.hashes[d] << ", want " << want.hashes[d]
                       << "; ";
            }
        }
    }
    return result;
}

// old_table, placed from `hashes` at `bits`, grown by one growth pass into poisoned slot words,
// against the same hashes placed anew at the doubled size.
::testing::AssertionResult grows_as_placed_anew(const OwnedTable& old_table,
                                                const std::vector<uint32_t>& hashes,
                                                uint32_t bits) {
    OwnedTable grown;
    if (!dpa_alloc(&grown.t, bits + 1, false)) {
        return ::testing::AssertionFailure() << "no room for the grown table";
    }
    grown.t.count = old_table.t.count;
    dpa_migrate(&old_table.t, &grown.t);
    OwnedTable placed;
    place_all(&placed, hashes, bits + 1);
    return same_slots(grown.t, placed.t);
}

enum class Hashes { kRandom, kNarrow, kCrowdedEnds, kLastSlots };

// n distinct hashes. kNarrow puts a quarter of them in 1/64 of the range, so that runs grow past
// two windows of eight; kCrowdedEnds puts half of them in the first and last 1/128, so that runs
// cross the last slot into slot 0; kLastSlots puts a third in the last 1/64, where a window
// would pass the end of the array.
std::vector<uint32_t> make_hashes(Hashes kind, uint32_t n, std::mt19937& rng) {
    std::vector<uint32_t> out;
    std::unordered_set<uint32_t> seen;
    while (out.size() < n) {
        auto h = static_cast<uint32_t>(rng());
        const uint32_t pick = static_cast<uint32_t>(rng()) % 12;
        switch (kind) {
            case Hashes::kRandom:
                break;
            case Hashes::kNarrow:
                if (pick < 3) {
                    h = 0x40000000u + (h >> 6);
                }
                break;
            case Hashes::kCrowdedEnds:
                if (pick < 6) {
                    h = (pick & 1) != 0 ? h >> 7 : 0xffffffffu - (h >> 7);
                }
                break;
            case Hashes::kLastSlots:
                if (pick < 4) {
                    h = 0xffffffffu - (h >> 6);
                }
                break;
        }
        if (seen.insert(h).second) {
            out.push_back(h);
        }
    }
    return out;
}

TEST_F(DpaInsertTest, EveryInsertionLeavesThePlacedTable) {
    struct Case {
        const char* name;
        Hashes kind;
        uint32_t n;
        uint32_t check_every;  // insertions between two comparisons of the whole table
    };
    // Up to 3000 keys: tables from 5 to 12 bits, through seven growths, where an insertion tests
    // for an empty insertion point first; 12000 keys go on through 13 and 14 bits, where every
    // insertion takes the block move. A wrong move leaves a wrong table for good, so the larger
    // tables are compared every few insertions (and after the last), which keeps the test short.
    const Case cases[] = {
        {"random", Hashes::kRandom, 3000, 1},
        {"narrow", Hashes::kNarrow, 3000, 1},
        {"crowded ends", Hashes::kCrowdedEnds, 3000, 1},
        {"last slots", Hashes::kLastSlots, 3000, 1},
        {"random, to 14 bits", Hashes::kRandom, 12000, 37},
        {"narrow, to 14 bits", Hashes::kNarrow, 12000, 37},
        {"crowded ends, to 14 bits", Hashes::kCrowdedEnds, 12000, 37},
        {"last slots, to 14 bits", Hashes::kLastSlots, 12000, 37},
    };
    std::mt19937 rng(20261223);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> hashes = make_hashes(c.kind, c.n, rng);
        OwnedTable table;
        OwnedTable placed;
        std::vector<uint32_t> inserted;
        for (const uint32_t h : hashes) {
            ASSERT_EQ(dpa_insert(&table.t, key_of(h), value_of(key_of(h))), 0);
            inserted.push_back(h);
            if (placed.t.bits != table.t.bits) {
                place_all(&placed, inserted, table.t.bits);
            } else {
                const DpaProbeResult p = dpa_probe(&placed.t, h, placed.t.bits);
                ASSERT_FALSE(p.found);
                dpa_place(&placed.t, h, value_of(key_of(h)), p.slot, placed.t.bits);
                ++placed.t.count;
            }
            if (inserted.size() % c.check_every == 0 || inserted.size() == c.n) {
                ASSERT_TRUE(same_slots(table.t, placed.t))
                    << "after " << inserted.size() << " keys, the last hash " << h;
            }
        }
        // Inserting them again replaces every value and changes nothing else.
        for (const uint32_t h : hashes) {
            ASSERT_EQ(dpa_insert(&table.t, key_of(h), 7), 1);
            const DpaFindResult f = dpa_find(&table.t, key_of(h));
            ASSERT_TRUE(f.found);
            ASSERT_EQ(f.value, 7u);
        }
        EXPECT_EQ(table.t.count, c.n);
    }
}

// One growth of a hand-made table: the start entry (the first that sits at its home) at the
// first, a middle or the last slot, or after a run that wraps across the end into slot 0; its new
// home the slot before twice its slot, or twice its slot (the bit below the old top bits clear
// or set). The pass ends on that entry's new home and must write every other new slot.
TEST_F(DpaInsertTest, GrowthPassAroundTheStartEntry) {
    struct Case {
        const char* name;
        uint32_t start;    // old slot of the start entry
        bool wrapped_run;  // entries with homes in the last slot fill slots 0 .. start - 1
    };
    const Case cases[] = {
        {"start at slot 0", 0, false},      {"start at slot 1", 1, false},
        {"start in the middle", 13, false}, {"start at the last slot", 31, false},
        {"after a wrapped run", 3, true},
    };
    const uint32_t bits = kDpaFirstBits;
    const uint32_t old_shift = 32 - bits;
    for (const Case& c : cases) {
        for (const bool low_bit : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (low_bit ? ", new home 2 * start" : ", new home 2 * start - 1"));
            std::vector<uint32_t> hashes;
            // The start entry: top bits start - 1 (home start), then the bit below them; the
            // run after it shares both and sorts after it.
            const uint32_t prefix = (((c.start + 31) & 31) << old_shift) |
                                    (low_bit ? uint32_t{1} << (old_shift - 1) : 0);
            hashes.push_back(prefix | 5);
            for (uint32_t i = 1; i <= 3; ++i) {
                hashes.push_back(prefix | (5 + i * 997));
            }
            if (c.wrapped_run) {  // homes in the last slot, from slot 31 on into 0 .. start - 1
                for (uint32_t i = 0; i <= c.start; ++i) {
                    hashes.push_back((30u << old_shift) + 1000 * i + 1);
                }
            }
            // Entries at their homes after the run, none before the start entry.
            for (const uint32_t i : {6u, 10u, 14u, 18u, 22u, 26u}) {
                if (c.start + i <= 31) {
                    hashes.push_back(((c.start + i - 1) << old_shift) | (i * 2654435761u >> 8));
                }
            }
            OwnedTable old_table;
            place_all(&old_table, hashes, bits);
            // The start entry is where the case says.
            uint32_t first_at_home = 0;
            while (first_at_home < 32 &&
                   dpa_home(old_table.t.hashes[first_at_home], bits) != first_at_home) {
                ++first_at_home;
            }
            ASSERT_EQ(first_at_home, c.start);
            ASSERT_EQ(old_table.t.hashes[c.start], prefix | 5);

            EXPECT_TRUE(grows_as_placed_anew(old_table, hashes, bits));
        }
    }
}

// Growth passes of many tables, each against placing its entries anew at the doubled size: every
// fill from a few entries to the fullest a table holds before it grows, and key sets whose runs
// are long, cross the last slot or crowd the last slots, so that the pass starts at every slot
// position, and displaced entries meet every way the pass splits its old slots into steps.
TEST_F(DpaInsertTest, GrowthPassOfEveryFill) {
    std::mt19937 rng(20270104);
    for (uint32_t bits = kDpaFirstBits; bits <= 12; ++bits) {
        const uint32_t slots = uint32_t{1} << bits;
        uint32_t fullest = slots * 8 / 9;
        while (dpa_bits_for(fullest) > bits) {
            --fullest;
        }
        for (const Hashes kind :
             {Hashes::kRandom, Hashes::kNarrow, Hashes::kCrowdedEnds, Hashes::kLastSlots}) {
            for (const uint32_t n : {uint32_t{3}, slots / 4, slots / 2, fullest - 7, fullest}) {
                for (int round = 0; round < 6; ++round) {
                    SCOPED_TRACE("bits " + std::to_string(bits) + ", " + std::to_string(n) +
                                 " entries, kind " + std::to_string(static_cast<int>(kind)) +
                                 ", round " + std::to_string(round));
                    const std::vector<uint32_t> hashes = make_hashes(kind, n, rng);
                    OwnedTable old_table;
                    place_all(&old_table, hashes, bits);
                    ASSERT_TRUE(grows_as_placed_anew(old_table, hashes, bits));
                }
            }
        }
    }
}

}  // namespace
}  // namespace seekbench
