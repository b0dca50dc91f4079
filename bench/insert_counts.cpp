// insert_counts: builds one table of peers_bench's (bench/peers_tables.h) from the keys of a key
// set (bench/peers_keys.h), a given number of times, and nothing else: the program that
// bench/insert-counts runs under valgrind's cachegrind. Two runs that differ only in the number
// of builds differ by one build's instructions and branches, the keys' making, the start and the
// exit cancelling out.
//
//   insert_counts TABLE KEYS N BUILDS
//     TABLE   DpaHash, std_unordered, absl_flat, boost_flat or tsl_robin, each built as
//             peers_bench builds it (DpaHash through dpa_insert_each); or DpaHash_single, by one
//             dpa_insert call a key (peers_bench --dpa_build=single); or DpaFloor, the memory
//             work alone that DpaHash's layout forces on a build key by key (peers_floor.h)
//     KEYS    sequential (the keys 0 .. N-1) or random (N distinct random keys)
//     N       keys a build inserts, 1 .. 2^26
//     BUILDS  builds one after another, each into a fresh empty table freed before the next
//
// Exit status 0 when every build held N entries afterwards, 1 when one did not, or an insertion
// failed, 2 on a usage error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "peers_floor.h"
#include "peers_keys.h"
#include "peers_tables.h"

namespace seekbench::peers {
namespace {

// The keys made before the first build, so that a build is the insertions alone.
template <class P>
bool build_times(const std::vector<uint32_t>& keys, uint64_t builds, bool single) {
    bool ok = true;
    for (uint64_t b = 0; b < builds; ++b) {
        AllocCounter counter;
        const auto table = P::make(&counter);
        if (single) {
            for (const uint32_t key : keys) {
                ok &= P::insert(*table, key, value_of(key));
            }
        } else {
            ok &= P::build(*table, keys);
        }
        ok &= P::size(*table) == keys.size();
    }
    return ok;
}

bool read_count(const char* text, uint64_t low, uint64_t high, uint64_t* out) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || v < low || v > high) {
        return false;
    }
    *out = v;
    return true;
}

int usage() {
    std::fputs(
        "usage: insert_counts TABLE KEYS N BUILDS\n"
        "  TABLE: DpaHash DpaHash_single DpaFloor std_unordered absl_flat boost_flat tsl_robin\n"
        "  KEYS: sequential random; N: 1 .. 67108864; BUILDS: 0 .. 1000\n",
        stderr);
    return 2;
}

}  // namespace
}  // namespace seekbench::peers

int main(int argc, char** argv) {
    using namespace seekbench::peers;
    if (argc != 5) {
        return usage();
    }
    KeySet set{};
    if (std::strcmp(argv[2], "sequential") == 0) {
        set = KeySet::kSequential;
    } else if (std::strcmp(argv[2], "random") == 0) {
        set = KeySet::kRandom;
    } else {
        return usage();
    }
    uint64_t n = 0;
    uint64_t builds = 0;
    if (!read_count(argv[3], 1, uint64_t{1} << 26, &n) || !read_count(argv[4], 0, 1000, &builds)) {
        return usage();
    }
    std::vector<uint32_t> keys(n);
    for (uint64_t i = 0; i < n; ++i) {
        keys[i] = key_at(set, static_cast<uint32_t>(i));
    }
    const char* const table = argv[1];
    bool ok = false;
    if (std::strcmp(table, DpaPeer::kName) == 0) {
        ok = build_times<DpaPeer>(keys, builds, false);
    } else if (std::strcmp(table, "DpaHash_single") == 0) {
        ok = build_times<DpaPeer>(keys, builds, true);
    } else if (std::strcmp(table, DpaFloorPeer::kName) == 0) {
        ok = build_times<DpaFloorPeer>(keys, builds, false);
    } else if (std::strcmp(table, StdUnorderedPeer::kName) == 0) {
        ok = build_times<StdUnorderedPeer>(keys, builds, false);
    } else if (std::strcmp(table, AbslFlatPeer::kName) == 0) {
        ok = build_times<AbslFlatPeer>(keys, builds, false);
    } else if (std::strcmp(table, BoostFlatPeer::kName) == 0) {
        ok = build_times<BoostFlatPeer>(keys, builds, false);
    } else if (std::strcmp(table, TslRobinPeer::kName) == 0) {
        ok = build_times<TslRobinPeer>(keys, builds, false);
    } else {
        return usage();
    }
    if (!ok) {
        std::fprintf(stderr, "insert_counts: a build of %s failed or holds the wrong count\n",
                     table);
        return 1;
    }
    return 0;
}
