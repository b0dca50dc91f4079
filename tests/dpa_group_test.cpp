// The groups of four slot words (search/dpa_group.h): the vector group of the build (SSE2 on
// x86-64, NEON on aarch64, run under qemu in the cross build) lane for lane against the scalar
// group, and both against the scalar probe on tables that insertions built.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dpa_owned_table.h"
#include "search/dpa_group.h"
#include "search/dpa_hash.h"

namespace seekbench {
namespace {

using dpa_detail::kLookupConsts;

struct Masks {
    uint32_t equal;
    uint32_t before;
};

Masks scalar_masks(const uint32_t* words, uint32_t h, uint32_t d, uint32_t bits) {
    namespace g = dpa_detail::scalar_group;
    const g::Group group = g::group_load(words, d);
    return Masks{g::group_equal(group, g::group_key(h)),
                 g::group_before(group, g::group_key(h), d, bits)};
}

#if SEEKBENCH_DPA_GROUPS
Masks vector_masks(const uint32_t* words, uint32_t h, uint32_t d, uint32_t bits) {
    namespace g = dpa_detail::vector_group;
    const g::Group group = g::group_load(words, d);
    return Masks{g::group_equal(group, g::group_key(h)),
                 g::group_before(group, g::group_key(h), d, bits)};
}

// Words of four slots from slot d on, chosen where the tests' answers turn: h itself and its
// neighbours, each lane's marker and the words on either side of it (c_i - 1 is the marker, the
// empty slot), the words one slot width away, and the ends of the 32-bit range, besides words
// drawn at random.
std::vector<uint32_t> edge_words(uint32_t h, uint32_t d, uint32_t bits, std::mt19937& rng) {
    const uint32_t width = kLookupConsts.width[bits];
    std::vector<uint32_t> w = {h, h - 1,       h + 1,       h - width,  h + width,
                               0, 0xffffffffu, 0x80000000u, 0x7fffffffu};
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t marker = (d + i) << kLookupConsts.shift[bits];
        for (const uint32_t x : {marker, marker - 1, marker + 1, marker + width, marker - width}) {
            w.push_back(x);
        }
    }
    for (int i = 0; i < 8; ++i) {
        w.push_back(static_cast<uint32_t>(rng()));
    }
    return w;
}
#endif

TEST(DpaGroup, VectorLanesEqualTheScalarGroupsOnEveryBitCount) {
#if !SEEKBENCH_DPA_GROUPS
    GTEST_SKIP() << "needs a vector group (SSE2 or NEON); this build walks one slot at a time";
#else
    std::mt19937 rng(20270104);
    for (uint32_t bits = kDpaFirstBits; bits < kDpaDirectBits; ++bits) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        const uint32_t last =
            kLookupConsts.window_end[bits] - 1;  // the last slot a group starts at
        for (const uint32_t d : {0u, 1u, last / 2, last - 1, last}) {
            for (int round = 0; round < 60; ++round) {
                const uint32_t h = round < 3 ? (d + static_cast<uint32_t>(round)) << (32 - bits)
                                             : static_cast<uint32_t>(rng());
                const std::vector<uint32_t> pool = edge_words(h, d, bits, rng);
                uint32_t words[4];
                for (uint32_t& word : words) {
                    word = pool[rng() % pool.size()];
                }
                // The group is read from slot d of an array, as the table's words are.
                std::vector<uint32_t> slots(8, 0x5a5a5a5au);
                for (uint32_t i = 0; i < 4; ++i) {
                    slots[2 + i] = words[i];
                }
                const Masks want = scalar_masks(slots.data() + 2 - d, h, d, bits);
                const Masks got = vector_masks(slots.data() + 2 - d, h, d, bits);
                ASSERT_EQ(got.equal, want.equal) << "h " << h << " slot " << d;
                ASSERT_EQ(got.before, want.before) << "h " << h << " slot " << d;
            }
        }
    }
#endif
}

// A group's first lane that does not sort before h is where the probe from that slot stops, and
// its word is h exactly when the probe finds h; the scalar group, and the vector one where it is
// built, on tables of random keys with runs of every length, the last slots' runs wrapped.
TEST(DpaGroup, FirstStopOfAGroupIsWhereTheProbeStops) {
    std::mt19937 rng(20270105);
    for (uint32_t bits = kDpaFirstBits; bits <= 14; ++bits) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        OwnedTable table;
        const uint32_t slots = uint32_t{1} << bits;
        // As full as the table gets before it grows: the longest runs.
        while (table.t.count + 1 + (table.t.count + 1) / 8 < slots) {
            ASSERT_GE(dpa_insert(&table.t, static_cast<uint32_t>(rng()), 7), 0);
        }
        ASSERT_EQ(table.t.bits, bits);
        const uint32_t width = kLookupConsts.width[bits];
        for (uint32_t d = 0; d < kLookupConsts.window_end[bits]; ++d) {
            // Hashes whose home is d: the first and last of its range, some between, and the
            // entries of the slots that follow with their neighbours.
            const uint32_t base = (d - 1) << (32 - bits);
            std::vector<uint32_t> asked = {base, base + width - 1};
            for (int i = 0; i < 4; ++i) {
                asked.push_back(base + (static_cast<uint32_t>(rng()) & (width - 1)));
            }
            for (uint32_t i = 0; i < 8 && d + i < slots; ++i) {
                const uint32_t w = table.t.hashes[d + i];
                for (const uint32_t q : {w, w - 1, w + 1}) {
                    asked.push_back(q);
                }
            }
            for (const uint32_t h : asked) {
                if (dpa_home(h, bits) != d) {
                    continue;
                }
                const DpaProbeResult probe = dpa_probe(&table.t, h, bits);
                std::vector<Masks> groups = {scalar_masks(table.t.hashes, h, d, bits)};
#if SEEKBENCH_DPA_GROUPS
                groups.push_back(vector_masks(table.t.hashes, h, d, bits));
#endif
                for (const Masks& m : groups) {
                    const uint32_t stops = ~m.before & 15u;
                    if (stops == 0) {  // the probe goes on past the group
                        ASSERT_GE((probe.slot - d) & (slots - 1), 4u) << "h " << h;
                        ASSERT_EQ(m.equal, 0u) << "h " << h;
                        continue;
                    }
                    const auto lane = static_cast<uint32_t>(__builtin_ctz(stops));
                    ASSERT_EQ(probe.slot, d + lane) << "h " << h;
                    ASSERT_EQ(probe.found, m.equal != 0) << "h " << h;
                    if (probe.found) {
                        ASSERT_EQ(m.equal, 1u << lane) << "h " << h;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace seekbench
