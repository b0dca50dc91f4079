// The generator's sequences are part of what users rely on: a seed names a lookup map.
#include "random/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace seekbench {
namespace {

struct SeedCase {
    uint32_t seed;
    uint64_t s0;
    uint64_t s1;
};

TEST(RandomSeed, SetsBothWordsFromTheSeedWidenedWithZeros) {
    const SeedCase cases[] = {
        {0, 0xeac091c9f414f5eb, 0x99ede4dd3657ee75},
        {7, 0xda4f4119c365262e, 0xd800c90269e54bb7},
        {4294967295u, 0x05333289b4f12b24, 0xec0a1f6065104473},
    };
    for (const SeedCase& c : cases) {
        random_seed(c.seed);
        const RandomState state = random_state();
        EXPECT_EQ(state.s0, c.s0) << "seed " << c.seed;
        EXPECT_EQ(state.s1, c.s1) << "seed " << c.seed;
    }
}

TEST(RandomRange, FirstStepOfSeedZero) {
    random_seed(0);
    // Span 2^64 - 1 nearly returns the raw output; span 0 returns lo and still steps.
    EXPECT_EQ(random_range(0, 0), 0u);
    const RandomState state = random_state();
    EXPECT_EQ(state.s0, 0x3a62e8f69210f3b7u);
    EXPECT_EQ(state.s1, 0x4c2431b9e732d751u);
    random_seed(0);
    // The high half of out x 2^64 - 1 is out - 1 for any out > 0.
    EXPECT_EQ(random_range(0, ~uint64_t{0}), 0xd80ee6a3bcd5ff47u - 1);
}

struct DrawCase {
    uint32_t seed;
    uint64_t lo;
    uint64_t span;
    std::vector<uint64_t> draws;
};

TEST(RandomRange, DrawSequences) {
    const DrawCase cases[] = {
        {0, 0, 256, {216, 111, 16, 26, 100, 129, 67, 224}},
        {7, 0, 1000, {931, 203, 354, 849, 97, 101, 241, 116}},
        {4294967295u, 5, 10, {11}},
    };
    for (const DrawCase& c : cases) {
        random_seed(c.seed);
        std::vector<uint64_t> got;
        for (size_t i = 0; i < c.draws.size(); ++i) {
            got.push_back(random_range(c.lo, c.span));
        }
        EXPECT_EQ(got, c.draws) << "seed " << c.seed;
    }
}

TEST(RandomRange, SpanOneGivesLoAndStillAdvances) {
    random_seed(0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(random_range(3, 1), 3u);
    }
    // Eight steps taken: the ninth draw is the ninth of the sequence, not the first.
    uint64_t ninth = random_range(0, 256);
    random_seed(0);
    for (int i = 0; i < 8; ++i) {
        random_range(0, 256);
    }
    EXPECT_EQ(ninth, random_range(0, 256));
}

}  // namespace
}  // namespace seekbench
