// DpaHash in hashed mode and the DpaHashSearch lookup body.
//
// The layouts below are checked slot by slot; everything else is checked against an
// independent model: an invariant checker that recomputes homes, offsets and runs from their
// definitions, a layout computed without the table's code, and std::unordered_map.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dpa_owned_table.h"
#include "driver/data_set.h"
#include "search/dpa_alloc.h"
#include "search/dpa_hash.h"
#include "search/dpa_search.h"

namespace seekbench {
namespace {

// The multiplicative inverse of the hash multiplier modulo 2^32: key_of(h) is the key whose
// hash is h, which lets a test place keys where it wants them.
constexpr uint32_t inverse_of(uint32_t a) {
    uint32_t x = a;  // correct to 3 bits for odd a; each step doubles that
    for (int i = 0; i < 5; ++i) {
        x *= 2 - a * x;
    }
    return x;
}
constexpr uint32_t kInverse = inverse_of(kDpaMultiplier);
static_assert(kInverse * kDpaMultiplier == 1);
uint32_t key_of(uint32_t h) {
    return h * kInverse;
}

// Distinct 64-bit values with high bits set, so that a truncated or misplaced value shows.
uint64_t value_of(uint32_t key) {
    return (uint64_t{key} << 24) ^ 0x9E3779B97F4A7C15u;
}

// ---- Allocation ledger: counts and refuses the blocks the table asks for ------------------

struct Ledger {
    uint64_t attempts = 0;      // obtain calls, refused ones included
    uint64_t refuse_at = 0;     // the attempt to refuse (1-based); 0 refuses none
    bool refuse_later = false;  // refuse every attempt after refuse_at as well
    uint64_t obtained = 0;
    uint64_t released = 0;
    std::map<const void*, size_t> live;  // block -> bytes
    int bad_releases = 0;                // unknown block or wrong size
};
Ledger ledger;

void* ledger_obtain(size_t bytes, bool zeroed) {
    ++ledger.attempts;
    if (ledger.refuse_at != 0 && (ledger.attempts == ledger.refuse_at ||
                                  (ledger.refuse_later && ledger.attempts > ledger.refuse_at))) {
        return nullptr;
    }
    void* const block = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    if (block != nullptr) {
        ++ledger.obtained;
        ledger.live[block] = bytes;
    }
    return block;
}
void* ledger_plain(size_t bytes) {
    return ledger_obtain(bytes, false);
}
void* ledger_zeroed(size_t bytes) {
    return ledger_obtain(bytes, true);
}
void ledger_release(void* block, size_t bytes) {
    const auto it = ledger.live.find(block);
    if (it == ledger.live.end() || it->second != bytes) {
        ++ledger.bad_releases;
    }
    if (it != ledger.live.end()) {
        ledger.live.erase(it);
    }
    ++ledger.released;
    std::free(block);
}

// Refuses the n-th allocation from now on (n = 1: the next one), or that one and all later.
void refuse(uint64_t n, bool and_later = false) {
    ledger.refuse_at = ledger.attempts + n;
    ledger.refuse_later = and_later;
}
void refuse_none() {
    ledger.refuse_at = 0;
}

// Every test runs on the ledger and must give back every block it was handed.
class DpaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ledger = Ledger{};
        dpa_set_allocator(DpaAllocator{ledger_plain, ledger_zeroed, ledger_release});
    }
    void TearDown() override {
        dpa_reset_allocator();
        EXPECT_EQ(ledger.bad_releases, 0) << "a block went back unknown or with a wrong size";
        EXPECT_TRUE(ledger.live.empty()) << ledger.live.size() << " blocks leaked";
    }
};

void insert_all(DpaHash* table, const std::vector<uint32_t>& keys) {
    for (const uint32_t key : keys) {
        ASSERT_EQ(dpa_insert(table, key, value_of(key)), 0) << "key " << key;
    }
}

// Keys 0 .. n-1.
std::vector<uint32_t> first_keys(uint32_t n) {
    std::vector<uint32_t> keys;
    for (uint32_t k = 0; k < n; ++k) {
        keys.push_back(k);
    }
    return keys;
}

// ---- The model -----------------------------------------------------------------------------

uint64_t slots_of(uint32_t bits) {
    return uint64_t{1} << bits;
}
uint32_t marker_of(uint64_t slot, uint32_t bits) {
    return static_cast<uint32_t>(slot << (32 - bits));
}
uint64_t home_of(uint32_t h, uint32_t bits) {
    return ((h >> (32 - bits)) + 1) % slots_of(bits);
}
// Offset of word x at slot d, from the definition.
uint32_t offset_at(uint32_t x, uint64_t d, uint32_t bits) {
    return x - marker_of(d, bits);
}

// Checks the table against the entries it should hold and against the layout invariants: no
// gaps, sorted runs across the end, never full, and every entry stored under a word that is not
// its slot's marker (an entry whose hash equalled the marker would be missing from the table).
::testing::AssertionResult holds_invariants(const DpaHash& table,
                                            const std::unordered_map<uint32_t, uint64_t>& want) {
    if (table.bits == 0) {
        if (table.count == 0 && table.hashes == nullptr && table.values == nullptr &&
            want.empty()) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "a table without arrays must be empty";
    }
    const uint32_t bits = table.bits;
    if (bits < 5 || bits > 31) {
        return ::testing::AssertionFailure() << "bits " << bits;
    }
    const uint64_t n = slots_of(bits);
    if (table.count != want.size()) {
        return ::testing::AssertionFailure() << "count " << table.count << ", want " << want.size();
    }
    if (table.count + table.count / 8 >= n) {
        return ::testing::AssertionFailure() << "too full: " << table.count << " in " << n;
    }
    const auto occupied = [&](uint64_t d) { return table.hashes[d] != marker_of(d, bits); };
    uint64_t entries = 0;
    uint64_t empty = n;
    for (uint64_t d = 0; d < n; ++d) {
        if (!occupied(d)) {
            empty = d;
            continue;
        }
        ++entries;
        const uint32_t key = key_of(table.hashes[d]);
        const auto it = want.find(key);
        if (it == want.end()) {
            return ::testing::AssertionFailure() << "slot " << d << " holds stray key " << key;
        }
        if (table.values[d] != it->second) {
            return ::testing::AssertionFailure() << "slot " << d << " has a wrong value";
        }
    }
    if (entries != want.size()) {  // hashes are distinct, so this counts each key once
        return ::testing::AssertionFailure() << entries << " occupied slots, want " << want.size();
    }
    if (empty == n) {
        return ::testing::AssertionFailure() << "no empty slot";
    }
    // One lap starting after an empty slot; run = occupied slots so far in the current run.
    uint64_t run = 0;
    for (uint64_t i = 1; i <= n; ++i) {
        const uint64_t d = (empty + i) % n;
        if (!occupied(d)) {
            run = 0;
            continue;
        }
        ++run;
        const uint32_t w = table.hashes[d];
        const uint64_t distance = (d + n - home_of(w, bits)) % n;
        if (distance >= run) {
            return ::testing::AssertionFailure()
                   << "gap: slot " << d << " is " << distance << " past its home, run " << run;
        }
        if (run > 1) {
            const uint64_t before = (d + n - 1) % n;
            if (offset_at(table.hashes[before], d, bits) >= offset_at(w, d, bits)) {
                return ::testing::AssertionFailure()
                       << "run not sorted at slots " << before << ", " << d;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The slot words an empty table of `bits` bits ends with after taking these hashes, computed
// without the table's code: with the hashes in ascending order (so homes ascending), each goes
// to max(its home, one past the previous one), counting slots past the end on from N; whatever
// runs past the end pushes the smallest hashes on, so the pass is repeated until nothing moves.
std::vector<uint32_t> model_words(std::vector<uint32_t> hashes, uint32_t bits) {
    const uint64_t n = slots_of(bits);
    std::sort(hashes.begin(), hashes.end());
    std::vector<uint64_t> pos(hashes.size(), 0);
    uint64_t carried = 0;  // first position free for the smallest hash, from the wrap
    for (bool moved = true; moved && !hashes.empty();) {
        moved = false;
        uint64_t next = carried;
        for (size_t j = 0; j < hashes.size(); ++j) {
            const uint64_t p = std::max<uint64_t>((hashes[j] >> (32 - bits)) + 1, next);
            moved = moved || p != pos[j];
            pos[j] = p;
            next = p + 1;
        }
        carried = next > n ? next - n : 0;
    }
    std::vector<uint32_t> words(n);
    for (uint64_t d = 0; d < n; ++d) {
        words[d] = marker_of(d, bits);
    }
    for (size_t j = 0; j < hashes.size(); ++j) {
        words[pos[j] % n] = hashes[j];
    }
    return words;
}

std::vector<uint32_t> words_of(const DpaHash& t) {
    return std::vector<uint32_t>(t.hashes, t.hashes + slots_of(t.bits));
}
std::vector<uint64_t> values_of(const DpaHash& t) {
    std::vector<uint64_t> v;
    for (uint64_t d = 0; d < slots_of(t.bits); ++d) {
        if (t.hashes[d] != marker_of(d, t.bits)) {  // values of empty slots are undefined
            v.push_back(t.values[d]);
        }
    }
    return v;
}

// ---- Hashes and layouts --------------------------------------------------------------------

TEST_F(DpaTest, HashesAndHomeSlotsOfTheFirstKeys) {
    const struct {
        uint32_t key, hash, home5;
    } cases[] = {{0, 0, 1}, {1, 1583066813, 12}, {2, 3166133626, 24}, {3, 454233143, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(dpa_hash(c.key), c.hash) << "key " << c.key;
        EXPECT_EQ(dpa_home(c.hash, 5), c.home5) << "key " << c.key;
    }
    EXPECT_EQ(dpa_hash(0xffffffffu), 0u - kDpaMultiplier);
}

struct LayoutCase {
    const char* name;
    std::vector<uint32_t> keys;                        // in insertion order
    uint32_t bits;                                     // after the insertions
    std::vector<std::pair<uint32_t, uint32_t>> slots;  // slot:key; every other slot is empty
};

// Keys 0..27 in 32 slots; slots 10, 15, 23 and 30 stay empty.
const std::vector<std::pair<uint32_t, uint32_t>> kLayout28 = {
    {0, 27},  {1, 0},  {2, 19},  {3, 11},  {4, 3},  {5, 22},  {6, 14},  {7, 6},  {8, 25},  {9, 17},
    {11, 9},  {12, 1}, {13, 20}, {14, 12}, {16, 4}, {17, 23}, {18, 15}, {19, 7}, {20, 26}, {21, 18},
    {22, 10}, {24, 2}, {25, 21}, {26, 13}, {27, 5}, {28, 24}, {29, 16}, {31, 8}};

std::vector<uint32_t> reversed(std::vector<uint32_t> v) {
    std::reverse(v.begin(), v.end());
    return v;
}
std::vector<uint32_t> shuffled(std::vector<uint32_t> v, uint32_t seed) {
    std::mt19937 rng(seed);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

TEST_F(DpaTest, ListedLayoutsSlotBySlot) {
    const LayoutCase cases[] = {
        {"keys 0..4", first_keys(5), 5, {{1, 0}, {4, 3}, {12, 1}, {16, 4}, {24, 2}}},
        {"shift: 19 sorts between 0 and 11", {0, 11, 19}, 5, {{1, 0}, {2, 19}, {3, 11}}},
        {"wrap: 27 runs on into slot 0", {8, 27}, 5, {{31, 8}, {0, 27}}},
        {"wrap, other order", {27, 8}, 5, {{31, 8}, {0, 27}}},
        {"keys 0..27 ascending", first_keys(28), 5, kLayout28},
        {"keys 0..27 descending", reversed(first_keys(28)), 5, kLayout28},
        {"keys 0..27 shuffled", shuffled(first_keys(28), 1), 5, kLayout28},
        {"key 28 grows the table to 6 bits",
         first_keys(29),
         6,
         {{1, 0},   {2, 19},  {4, 11},  {7, 3},   {8, 22},  {11, 14}, {14, 6},  {15, 25},
          {18, 17}, {21, 9},  {22, 28}, {24, 1},  {25, 20}, {28, 12}, {31, 4},  {32, 23},
          {34, 15}, {38, 7},  {39, 26}, {41, 18}, {44, 10}, {48, 2},  {49, 21}, {51, 13},
          {54, 5},  {55, 24}, {58, 16}, {61, 8},  {62, 27}}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedTable table;
        insert_all(&table.t, c.keys);
        ASSERT_EQ(table.t.bits, c.bits);
        EXPECT_EQ(table.t.count, c.keys.size());
        std::vector<uint32_t> want(slots_of(c.bits));
        for (uint32_t d = 0; d < want.size(); ++d) {
            want[d] = marker_of(d, c.bits);
        }
        for (const auto& [slot, key] : c.slots) {
            want[slot] = dpa_hash(key);
        }
        EXPECT_EQ(words_of(table.t), want);
        for (const auto& [slot, key] : c.slots) {
            EXPECT_EQ(table.t.values[slot], value_of(key)) << "slot " << slot;
            const DpaFindResult found = dpa_find(&table.t, key);
            EXPECT_TRUE(found.found) << "key " << key;
            EXPECT_EQ(found.value, value_of(key)) << "key " << key;
        }
    }
}

TEST_F(DpaTest, MissesStopAtTheFirstLargerHash) {
    OwnedTable table;
    insert_all(&table.t, first_keys(28));
    const struct {
        uint32_t key, stop_slot;
    } misses[] = {
        {28, 12},  // home 11 holds key 9, smaller; slot 12 holds key 1, larger
        {255, 1},  // home 0 holds key 27; key 0 in slot 1 sorts after it across the end
    };
    for (const auto& m : misses) {
        const DpaFindResult found = dpa_find(&table.t, m.key);
        EXPECT_FALSE(found.found) << "key " << m.key;
        EXPECT_EQ(found.value, 0u) << "key " << m.key;
        const DpaProbeResult probe = dpa_probe(&table.t, dpa_hash(m.key), 5);
        EXPECT_FALSE(probe.found) << "key " << m.key;
        EXPECT_EQ(probe.slot, m.stop_slot) << "key " << m.key;
    }
    for (uint32_t key = 0; key < 28; ++key) {
        const DpaFindResult found = dpa_find(&table.t, key);
        EXPECT_TRUE(found.found);
        EXPECT_EQ(found.value, value_of(key));
    }
}

TEST_F(DpaTest, GrowthPointsUpTo16Bits) {
    const std::vector<std::pair<uint64_t, uint32_t>> want = {
        {1, 5},    {29, 6},    {57, 7},    {114, 8},   {228, 9},    {456, 10},
        {911, 11}, {1821, 12}, {3641, 13}, {7282, 14}, {14564, 15}, {29128, 16}};
    std::vector<std::pair<uint64_t, uint32_t>> seen;  // count at which bits changed, new bits
    OwnedTable table;
    uint32_t bits = 0;
    for (uint32_t key = 0; key < 29128; ++key) {
        ASSERT_EQ(dpa_insert(&table.t, key, value_of(key)), 0);
        if (table.t.bits != bits) {
            bits = table.t.bits;
            seen.emplace_back(table.t.count, bits);
        }
    }
    EXPECT_EQ(seen, want);
    // Each growth gave back the arrays it replaced.
    EXPECT_EQ(ledger.live.size(), 2u);
    EXPECT_EQ(ledger.obtained, 2 * want.size());
}

TEST_F(DpaTest, DefaultTableOf256KeysHasEveryEntryAtHome) {
    OwnedTable table;
    insert_all(&table.t, first_keys(256));
    ASSERT_EQ(table.t.bits, 9);
    EXPECT_EQ(table.t.count, 256u);
    uint32_t at_home = 0;
    for (uint32_t d = 0; d < 512; ++d) {
        const uint32_t w = table.t.hashes[d];
        if (w != marker_of(d, 9)) {
            EXPECT_EQ(dpa_home(w, 9), d) << "slot " << d;
            ++at_home;
        }
    }
    EXPECT_EQ(at_home, 256u);
}

TEST_F(DpaTest, EmptyTableFindsNothingAndReplacingKeepsCount) {
    OwnedTable table;
    for (const uint32_t key : {0u, 1u, 255u, 0xffffffffu}) {
        const DpaFindResult found = dpa_find(&table.t, key);  // arrays are null: not touched
        EXPECT_FALSE(found.found);
        EXPECT_EQ(found.value, 0u);
    }
    insert_all(&table.t, first_keys(100));
    const uint64_t attempts = ledger.attempts;
    EXPECT_EQ(dpa_insert(&table.t, 42, 7), 1);
    EXPECT_EQ(dpa_insert(&table.t, 0, 0), 1);
    EXPECT_EQ(table.t.count, 100u);
    EXPECT_EQ(ledger.attempts, attempts) << "a replacement allocated";
    EXPECT_EQ(dpa_find(&table.t, 42).value, 7u);
    const DpaFindResult zero = dpa_find(&table.t, 0);
    EXPECT_TRUE(zero.found);
    EXPECT_EQ(zero.value, 0u);
}

// Arrays of empty markers with no entry: every slot's window sees only markers, and a key whose
// hash is some slot's marker (key 0's hash is slot 0's) must not be taken for a hit there.
TEST_F(DpaTest, TableOfMarkersOnlyFindsNothing) {
    for (const uint32_t bits : {5u, 9u, 16u}) {
        SCOPED_TRACE(bits);
        OwnedTable table;
        ASSERT_TRUE(dpa_alloc(&table.t, bits, true));
        const uint32_t slots = uint32_t{1} << bits;
        const uint32_t width = uint32_t{1} << (32 - bits);
        for (uint32_t d = 0; d < slots; d += slots / 32) {
            for (const uint32_t h : {d * width, d * width + 1, d * width - 1}) {
                const DpaFindResult found = dpa_find(&table.t, key_of(h));
                EXPECT_FALSE(found.found) << "hash " << h;
                EXPECT_EQ(found.value, 0u) << "hash " << h;
            }
        }
    }
}

// ---- Randomised differential test ---------------------------------------------------------

// A pool of keys of one kind; insertions draw from it, so keys repeat.
std::vector<uint32_t> key_pool(int kind, size_t size, std::mt19937& rng) {
    std::vector<uint32_t> pool = {0, 0xffffffffu};
    std::uniform_int_distribution<uint32_t> any;
    while (pool.size() < size) {
        const uint32_t r = any(rng);
        switch (kind) {
            case 0:  // anything
                pool.push_back(r);
                break;
            case 1:  // keys whose top bits are all ones, and small keys
                pool.push_back((r & 1) != 0 ? 0xffffffffu - (r >> 20) : r >> 20);
                break;
            default:  // hashes crowded at both ends of the range: long runs across the end,
                      // from homes in the last slots and in slot 0
                pool.push_back(key_of((r & 3) == 0   ? r >> 21
                                      : (r & 3) == 1 ? 0xffffffffu - (r >> 21)
                                                     : 0xffffffffu - (r >> 5)));
                break;
        }
    }
    return pool;
}

TEST_F(DpaTest, RandomisedAgainstUnorderedMap) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kRounds = 16;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    constexpr int kRounds = 16;
#else
    constexpr int kRounds = 60;
#endif
#else
    constexpr int kRounds = 60;
#endif
    std::mt19937 rng(20240531);
    for (int round = 0; round < kRounds; ++round) {
        const int kind = round % 3;
        const size_t pool_size = std::uniform_int_distribution<size_t>(2, 2600)(rng);
        const size_t inserts = pool_size + pool_size / 2;
        SCOPED_TRACE("round " + std::to_string(round) + ", kind " + std::to_string(kind) +
                     ", pool " + std::to_string(pool_size));
        const std::vector<uint32_t> pool = key_pool(kind, pool_size, rng);
        std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
        std::uniform_int_distribution<uint32_t> any;
        std::unordered_map<uint32_t, uint64_t> ref;
        std::vector<uint32_t> order;  // first insertion of each key
        OwnedTable table;
        for (size_t i = 0; i < inserts; ++i) {
            const uint32_t key = pool[pick(rng)];
            const uint64_t value = (uint64_t{any(rng)} << 32) | i;
            const bool present = ref.count(key) != 0;
            ASSERT_EQ(dpa_insert(&table.t, key, value), present ? 1 : 0) << "key " << key;
            if (!present) {
                order.push_back(key);
            }
            ref[key] = value;
            ASSERT_TRUE(holds_invariants(table.t, ref)) << "after inserting key " << key;
            // A lookup of a key that may or may not be there.
            const uint32_t probe_key = (i & 1) != 0 ? pool[pick(rng)] : any(rng);
            const DpaFindResult found = dpa_find(&table.t, probe_key);
            const auto it = ref.find(probe_key);
            ASSERT_EQ(found.found, it != ref.end()) << "key " << probe_key;
            ASSERT_EQ(found.value, it != ref.end() ? it->second : 0) << "key " << probe_key;
        }
        for (const auto& [key, value] : ref) {
            const DpaFindResult found = dpa_find(&table.t, key);
            ASSERT_TRUE(found.found);
            ASSERT_EQ(found.value, value);
        }

        // The layout is that of the model, and the same for the reverse order.
        std::vector<uint32_t> hashes;
        for (const uint32_t key : order) {
            hashes.push_back(dpa_hash(key));
        }
        ASSERT_EQ(words_of(table.t), model_words(hashes, table.t.bits));
        OwnedTable backwards;
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            ASSERT_EQ(dpa_insert(&backwards.t, *it, ref[*it]), 0);
        }
        ASSERT_EQ(backwards.t.bits, table.t.bits);
        ASSERT_EQ(words_of(backwards.t), words_of(table.t));
        ASSERT_EQ(values_of(backwards.t), values_of(table.t));

        // And the same as a table allocated at the final size and filled without growing.
        OwnedTable fresh;
        ASSERT_TRUE(dpa_alloc(&fresh.t, table.t.bits, true));
        for (const uint32_t key : order) {
            const DpaProbeResult p = dpa_probe(&fresh.t, dpa_hash(key), fresh.t.bits);
            ASSERT_FALSE(p.found);
            dpa_place(&fresh.t, dpa_hash(key), ref[key], p.slot, fresh.t.bits);
            ++fresh.t.count;
        }
        ASSERT_EQ(words_of(fresh.t), words_of(table.t));
        ASSERT_EQ(values_of(fresh.t), values_of(table.t));
    }
}

// dpa_find takes up the probe after its home and next tests with the two words it has read;
// it must stop where dpa_probe's walk from the home slot stops. Tables of every bit count from
// 5 to 20 at loads from half to the growth point, filled by dpa_place; some with their hashes
// crowded at both ends of the range, so that runs wrap across the last slot. Each is asked for
// every stored hash (or a sample of them), the hashes next to them and past them by one slot
// width, and random ones.
TEST_F(DpaTest, FindStopsWhereTheProbeStops) {
    std::mt19937 rng(20261222);
    for (uint32_t bits = kDpaFirstBits; bits <= 20; ++bits) {
        const uint64_t capacity = (slots_of(bits) * 8 - 1) / 9;  // most entries before growing
        for (const bool crowded : {false, true}) {
            if (crowded && bits > 12) {
                continue;  // crowded runs make dpa_place quadratic
            }
            const uint64_t entries =
                std::uniform_int_distribution<uint64_t>(capacity / 2, capacity)(rng);
            SCOPED_TRACE("bits " + std::to_string(bits) + ", entries " + std::to_string(entries) +
                         (crowded ? ", crowded" : ""));
            OwnedTable table;
            ASSERT_TRUE(dpa_alloc(&table.t, bits, true));
            std::vector<uint32_t> stored;
            while (stored.size() < entries) {
                uint32_t h = static_cast<uint32_t>(rng());
                if (crowded) {  // the last and the first sixteenth of the range
                    h = (h & 1u) != 0 ? 0xffffffffu - (h >> 5) : h >> 5;
                }
                const DpaProbeResult p = dpa_probe(&table.t, h, bits);
                if (p.found) {
                    continue;
                }
                dpa_place(&table.t, h, value_of(key_of(h)), p.slot, bits);
                ++table.t.count;
                stored.push_back(h);
            }
            const uint32_t width = uint32_t{1} << (32 - bits);
            std::vector<uint32_t> asked;
            const size_t step = stored.size() > 4000 ? stored.size() / 4000 : 1;
            for (size_t i = 0; i < stored.size(); i += step) {
                const uint32_t h = stored[i];
                for (const uint32_t q : {h, h - 1, h + 1, h - width, h + width}) {
                    asked.push_back(q);
                }
            }
            for (int i = 0; i < 4000; ++i) {
                asked.push_back(static_cast<uint32_t>(rng()));
            }
            for (const uint32_t q : {0u, 1u, width - 1, width, 0u - width, 0xffffffffu}) {
                asked.push_back(q);
            }
            int wrong = 0;
            for (const uint32_t q : asked) {
                const DpaProbeResult p = dpa_probe(&table.t, q, bits);
                const DpaFindResult f = dpa_find(&table.t, key_of(q));
                const uint64_t want = p.found ? value_of(key_of(q)) : 0;
                if (f.found != p.found || f.value != want) {
                    if (++wrong <= 5) {
                        ADD_FAILURE()
                            << "hash " << q << ": probe found " << p.found << " at slot " << p.slot
                            << ", find found " << f.found << " value " << f.value;
                    }
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// A growth whose old table has entries wrapped across its end, and runs reaching the start.
TEST_F(DpaTest, MigrationOfCrowdedEnds) {
    for (const uint32_t bits : {5u, 6u, 9u}) {
        const uint64_t capacity = (slots_of(bits) * 8 - 1) / 9;  // most entries before growing
        for (uint64_t end_share = 0; end_share <= 4; ++end_share) {
            SCOPED_TRACE("bits " + std::to_string(bits) + ", share " + std::to_string(end_share));
            // Hashes in the last and the first eighth of the range, end_share quarters of
            // them at the end; as many as the old table holds when it grows.
            std::vector<uint32_t> hashes;
            const uint64_t entries = capacity + 1;
            const uint64_t at_end = entries * end_share / 4;
            for (uint64_t i = 0; i < entries; ++i) {
                const auto step = static_cast<uint32_t>((i * 0x1fffffffu) / entries);
                hashes.push_back(i < at_end ? 0xffffffffu - step : step);
            }
            OwnedTable old_table;
            ASSERT_TRUE(dpa_alloc(&old_table.t, bits, true));
            std::unordered_map<uint32_t, uint64_t> ref;
            for (const uint32_t h : hashes) {
                const DpaProbeResult p = dpa_probe(&old_table.t, h, bits);
                ASSERT_FALSE(p.found);
                dpa_place(&old_table.t, h, value_of(key_of(h)), p.slot, bits);
                ++old_table.t.count;
                ref[key_of(h)] = value_of(key_of(h));
            }
            OwnedTable grown;
            ASSERT_TRUE(dpa_alloc(&grown.t, bits + 1, false));
            grown.t.count = old_table.t.count;
            dpa_migrate(&old_table.t, &grown.t);
            EXPECT_TRUE(holds_invariants(grown.t, ref));
            EXPECT_EQ(words_of(grown.t), model_words(hashes, bits + 1));
            for (const auto& [key, value] : ref) {
                EXPECT_EQ(dpa_find(&grown.t, key).value, value) << "key " << key;
            }
        }
    }
}

// ---- Allocation failures -------------------------------------------------------------------

struct FailureCase {
    const char* name;
    uint32_t keys_before;  // keys 0 .. keys_before-1 are in the table
    uint64_t refused;      // which allocation of the insertion is refused: 1 words, 2 values
};

TEST_F(DpaTest, FailedAllocationLeavesTheTableAsItWas) {
    const FailureCase cases[] = {
        {"first insertion, slot words", 0, 1},    {"first insertion, values", 0, 2},
        {"growth to 6 bits, slot words", 28, 1},  {"growth to 6 bits, values", 28, 2},
        {"growth to 8 bits, slot words", 113, 1}, {"growth to 8 bits, values", 113, 2},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedTable table;
        insert_all(&table.t, first_keys(c.keys_before));
        ASSERT_EQ(table.t.count, c.keys_before);
        const DpaHash before = table.t;
        const std::vector<uint32_t> words =
            c.keys_before > 0 ? words_of(table.t) : std::vector<uint32_t>{};
        const std::vector<uint64_t> values =
            c.keys_before > 0 ? values_of(table.t) : std::vector<uint64_t>{};
        const size_t live = ledger.live.size();
        const uint32_t new_key = c.keys_before;

        refuse(c.refused);
        EXPECT_EQ(dpa_insert(&table.t, new_key, value_of(new_key)), -1);
        EXPECT_EQ(ledger.live.size(), live) << "a block was kept or lost";
        EXPECT_EQ(table.t.count, before.count);
        EXPECT_EQ(table.t.bits, before.bits);
        EXPECT_EQ(table.t.hashes, before.hashes);
        EXPECT_EQ(table.t.values, before.values);
        if (c.keys_before > 0) {
            EXPECT_EQ(words_of(table.t), words);
            EXPECT_EQ(values_of(table.t), values);
        }
        EXPECT_FALSE(dpa_find(&table.t, new_key).found);
        for (uint32_t key = 0; key < c.keys_before; ++key) {
            EXPECT_EQ(dpa_find(&table.t, key).value, value_of(key));
        }

        // While no allocation can succeed, replacing still works and asks for nothing.
        refuse(1, true);
        const uint64_t attempts = ledger.attempts;
        if (c.keys_before > 0) {
            EXPECT_EQ(dpa_insert(&table.t, 0, 12345), 1);
            EXPECT_EQ(dpa_find(&table.t, 0).value, 12345u);
        }
        EXPECT_EQ(ledger.attempts, attempts);
        EXPECT_EQ(dpa_insert(&table.t, new_key, 1), -1);

        // A later insertion asks again and succeeds.
        refuse_none();
        EXPECT_EQ(dpa_insert(&table.t, new_key, value_of(new_key)), 0);
        EXPECT_EQ(table.t.count, c.keys_before + 1u);
        std::unordered_map<uint32_t, uint64_t> ref;
        for (uint32_t key = 0; key <= c.keys_before; ++key) {
            ref[key] = value_of(key);
        }
        if (c.keys_before > 0) {
            ref[0] = 12345;
        }
        EXPECT_TRUE(holds_invariants(table.t, ref));
    }
}

// ---- DpaHashSearch -------------------------------------------------------------------------

// Records 0..n-1 with key i, and record n with key 0 as the run's table has it.
std::vector<TableRecord> make_records(uint32_t n) {
    std::vector<TableRecord> records(n + 1, TableRecord{});
    for (uint32_t i = 0; i < n; ++i) {
        records[i].key = static_cast<int32_t>(i);
    }
    return records;
}

TEST_F(DpaTest, SearchBodyYieldsTheKeyOfTheRecordFound) {
    constexpr uint32_t kSize = 1000;
    std::vector<TableRecord> records = make_records(kSize);
    OwnedTable table;
    build_dpa_index(&table.t, records.data(), kSize);
    ASSERT_EQ(table.t.count, kSize);
    for (uint32_t i = 0; i < kSize; ++i) {
        const DpaFindResult found = dpa_find(&table.t, i);
        ASSERT_EQ(found.value, reinterpret_cast<uintptr_t>(&records[i]));
        ASSERT_EQ(dpa_search_key(&table.t, records.data(), kSize, static_cast<int32_t>(i)),
                  static_cast<int32_t>(i));
    }
    // Absent keys read record kSize, never address 0.
    for (const int32_t absent : {1000, 1001, 123456789, -1, INT32_MIN}) {
        EXPECT_EQ(dpa_search_key(&table.t, records.data(), kSize, absent), 0) << absent;
    }
}

TEST_F(DpaTest, SearchBodyAfterFailedBuildYieldsZeroForMissingKeys) {
    constexpr uint32_t kSize = 100;
    std::vector<TableRecord> records = make_records(kSize);
    const struct {
        const char* name;
        uint64_t refused_from;  // allocation attempts from this one on are refused
        uint64_t stored;        // keys 0 .. stored-1 make it into the table
    } cases[] = {{"nothing allocated", 1, 0}, {"no growth", 3, 28}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedTable table;
        refuse(c.refused_from, true);
        build_dpa_index(&table.t, records.data(), kSize);
        refuse_none();
        ASSERT_EQ(table.t.count, c.stored);
        for (uint32_t i = 0; i < kSize; ++i) {
            const int32_t want = i < c.stored ? static_cast<int32_t>(i) : 0;
            EXPECT_EQ(dpa_search_key(&table.t, records.data(), kSize, static_cast<int32_t>(i)),
                      want)
                << "key " << i;
        }
    }
}

}  // namespace
}  // namespace seekbench
