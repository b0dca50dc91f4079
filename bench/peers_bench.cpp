// DpaHash side by side with other hash tables, as a Google Benchmark program.
//
// Benchmark names are CASE/KEYS/TABLE/N:
//   CASE  build         insert N keys into an empty table (no reserve)
//         hit_in_order  look up present keys in insertion order
//         hit_random    look up present keys in a random order (fixed seed)
//         miss_in_order look up absent keys in their order
//         miss_random   look up absent keys in a random order (fixed seed)
//   KEYS  seq           the keys 0 .. N-1
//         rand          N distinct pseudo-random 32-bit keys
//   TABLE DpaHash, std_unordered, absl_flat, boost_flat, tsl_robin; in the builds also
//         DpaFloor (peers_floor.h), only the memory work DpaHash's layout forces on a build
//   N     2^8, 2^10, ..., 2^24
// Counters:
//   per_op           time per insert (build) or per lookup; the console prints it with its unit
//                    (ns, ps), the JSON output in seconds
//   bytes_per_entry  build only: bytes the table holds after the build, per entry: bytes asked
//                    from its allocator (a counting std allocator; for DpaHash its allocation
//                    seam, checked against the size of its two arrays)
//   heap_per_entry   build only: growth of the C heap's bytes in use, per entry (includes the
//                    allocator's own overhead per block)
//   huge_share       build only, tables with blocks of 1 MiB and more: the share of those blocks
//                    on transparent huge pages after the build (AnonHugePages of their mappings
//                    in /proc/self/smaps): 1 where they got huge pages, 0 where they got none
// Flags of its own, besides Google Benchmark's:
//   --pages=huge|small         the page policy of every table (peers_pages.h); default huge
//   --dpa_lookup=inline|call|both
//                              DpaHash's lookup inlined into the loop (default) or the real call,
//                              each named DpaHash; both: the two side by side, the call's
//                              benchmarks named DpaHash_call and run right after the inlined
//                              one's (the build is the same code and is measured once)
//   --dpa_build=ahead|single   DpaHash's build through dpa_insert_each, which asks for the home
//                              slots of the keys a few insertions ahead (default), or by one
//                              dpa_insert call a key, as every other table is built
// The JSON output's context records all three.
// Every lookup case checks the sum of the values found against the sum it expects; a mismatch,
// a failed insertion or a wrong entry count is reported as an error and the program then exits
// with status 1, as it does when no benchmark matches the filter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "peers_floor.h"
#include "peers_keys.h"
#include "peers_pages.h"
#include "peers_tables.h"

namespace seekbench::peers {
namespace {

constexpr uint32_t kMinLog2 = 8;
constexpr uint32_t kMaxLog2 = 24;
// A build iteration inserts at least this many keys, into several tables when N is small, so
// that pausing the timer around the teardown costs little against the timed inserts.
constexpr size_t kMinBuildInserts = 262144;

int g_failures = 0;

void fail(benchmark::State& state, const std::string& what) {
    ++g_failures;
    state.SkipWithError(what.c_str());
}

size_t heap_in_use() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#else
    return 0;
#endif
}

const char* key_set_name(KeySet set) {
    return set == KeySet::kSequential ? "seq" : "rand";
}

// The workload of the current key set and size, and the tables built over it for the lookup
// cases. Benchmarks run in registration order, which keeps all cases of one key set and size
// together, so each table is built once for them and dropped when the next workload begins.
Workload& current_workload() {
    static Workload workload;
    return workload;
}

template <class P>
struct BuiltTable {
    AllocCounter counter;
    std::unique_ptr<typename P::Table> table;
    bool ok = false;
};

template <class P>
std::unique_ptr<BuiltTable<P>>& built_slot() {
    static std::unique_ptr<BuiltTable<P>> slot;
    return slot;
}

template <class... P>
void drop_built_tables() {
    (built_slot<P>().reset(), ...);
}

void drop_all_built_tables() {
    drop_built_tables<DpaPeer, DpaCallPeer, DpaCallOnlyPeer, StdUnorderedPeer, AbslFlatPeer,
                      BoostFlatPeer, TslRobinPeer>();
}

const Workload& workload(KeySet set, uint32_t n) {
    Workload& w = current_workload();
    if (w.n != n || w.set != set) {
        drop_all_built_tables();
        make_workload(&w, set, n);
    }
    return w;
}

template <class P>
bool fill(typename P::Table& table, const Workload& w) {
    bool ok = true;
    for (const uint32_t key : w.keys) {
        ok &= P::insert(table, key, value_of(key));
    }
    return ok && P::size(table) == w.n;
}

template <class P>
const BuiltTable<P>& built_table(const Workload& w) {
    std::unique_ptr<BuiltTable<P>>& slot = built_slot<P>();
    if (!slot) {
        slot = std::make_unique<BuiltTable<P>>();
        slot->table = P::make(&slot->counter);
        slot->ok = fill<P>(*slot->table, w);
    }
    return *slot;
}

template <class P>
uint64_t sum_found(const typename P::Table& table, const std::vector<uint32_t>& keys) {
    uint64_t sum = 0;
    for (const uint32_t key : keys) {
        sum += P::value_or_zero(table, key);
    }
    return sum;
}

benchmark::Counter per_op(size_t ops_per_iteration) {
    return benchmark::Counter(
        static_cast<double>(ops_per_iteration),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// How DpaHash's build inserts its keys: through dpa_insert_each, which asks for the home slots
// of the keys a few insertions ahead (the table's build of a known sequence, as seekbench's own
// build makes it), or by one dpa_insert call a key, as the other tables' builds go.
enum class DpaBuild { kAhead, kSingle };

// Tables whose arrays come through DpaHash's allocation seam, which counts them.
template <class P>
inline constexpr bool kUsesDpaSeam = kIsDpa<P> || std::is_same_v<P, DpaFloorPeer>;

template <class P>
void bench_build(benchmark::State& state, KeySet set, uint32_t n, DpaBuild dpa_build) {
    const Workload& w = workload(set, n);
    const size_t batch = std::max<size_t>(1, kMinBuildInserts / n);
    size_t bytes = 0;
    size_t heap = 0;
    double huge = -1;
    bool ok = true;
    bool seam_ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<AllocCounter> counters(batch);
        std::vector<std::unique_ptr<typename P::Table>> tables;
        tables.reserve(batch);
        for (size_t b = 0; b < batch; ++b) {
            tables.push_back(P::make(&counters[b]));
        }
        const size_t heap_before = heap_in_use();
        const std::vector<Block> dpa_before = dpa_seam_large();
        const size_t seam_before = dpa_seam_live();
        state.ResumeTiming();
        for (auto& table : tables) {
            if (kIsDpa<P> && dpa_build == DpaBuild::kSingle) {
                for (const uint32_t key : w.keys) {
                    ok &= P::insert(*table, key, value_of(key));
                }
            } else {
                ok &= P::build(*table, w.keys);
            }
        }
        state.PauseTiming();
        heap = heap_in_use() - heap_before;
        std::vector<Block> large;
        if constexpr (kUsesDpaSeam<P>) {
            for (const Block& b : dpa_seam_large()) {
                if (std::none_of(dpa_before.begin(), dpa_before.end(),
                                 [&b](const Block& o) { return o.start == b.start; })) {
                    large.push_back(b);
                }
            }
        } else {
            for (const AllocCounter& c : counters) {
                large.insert(large.end(), c.large.begin(), c.large.end());
            }
        }
        huge = huge_share(large);
        bytes = 0;
        for (size_t b = 0; b < batch; ++b) {
            bytes += P::bytes(*tables[b], counters[b]);
            ok &= P::size(*tables[b]) == n;
            if constexpr (std::is_same_v<P, DpaFloorPeer>) {
                // The floor grows where DpaHash does: it ends with the arrays DpaHash's would have.
                ok &= tables[b]->bits == dpa_bits_for(n);
            }
        }
        if constexpr (kUsesDpaSeam<P>) {
            // What the tables took through the allocation seam is exactly their arrays.
            seam_ok &= dpa_seam_live() - seam_before == bytes;
        }
        tables.clear();
        state.ResumeTiming();
    }
    if (!ok) {
        fail(state, "an insertion failed or the entry count is wrong");
        return;
    }
    if (!seam_ok) {
        fail(state, "DpaHash holds more or less memory than its arrays");
        return;
    }
    const double entries = static_cast<double>(batch) * n;
    state.counters["per_op"] = per_op(batch * n);
    state.counters["bytes_per_entry"] = static_cast<double>(bytes) / entries;
    if (heap != 0) {
        state.counters["heap_per_entry"] = static_cast<double>(heap) / entries;
    }
    if (huge >= 0) {
        state.counters["huge_share"] = huge;
    }
}

enum class Lookup { kHitInOrder, kHitRandom, kMissInOrder, kMissRandom };

const char* lookup_name(Lookup lookup) {
    switch (lookup) {
        case Lookup::kHitInOrder:
            return "hit_in_order";
        case Lookup::kHitRandom:
            return "hit_random";
        case Lookup::kMissInOrder:
            return "miss_in_order";
        case Lookup::kMissRandom:
            return "miss_random";
    }
    return "?";
}

template <class P>
void bench_find(benchmark::State& state, KeySet set, uint32_t n, Lookup lookup) {
    const Workload& w = workload(set, n);
    const BuiltTable<P>& built = built_table<P>(w);
    if (!built.ok) {
        fail(state, "building the table failed");
        return;
    }
    const std::vector<uint32_t>* keys = nullptr;
    uint64_t expected = 0;
    switch (lookup) {
        case Lookup::kHitInOrder:
            keys = &w.hit_in_order;
            expected = w.hit_in_order_sum;
            break;
        case Lookup::kHitRandom:
            keys = &w.hit_random;
            expected = w.hit_random_sum;
            break;
        case Lookup::kMissInOrder:
            keys = &w.miss_in_order;
            break;
        case Lookup::kMissRandom:
            keys = &w.miss_random;
            break;
    }
    uint64_t sum = 0;
    for (auto _ : state) {
        sum = sum_found<P>(*built.table, *keys);
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    if (sum != expected) {
        fail(state, "the values found do not add up to the expected sum");
        return;
    }
    state.counters["per_op"] = per_op(keys->size());
}

std::string bench_name(const char* what, KeySet set, const char* table, uint32_t n) {
    return std::string(what) + "/" + key_set_name(set) + "/" + table + "/" + std::to_string(n);
}

template <class... P>
void register_builds(KeySet set, uint32_t n, DpaBuild dpa_build) {
    (benchmark::RegisterBenchmark(bench_name("build", set, P::kName, n).c_str(), bench_build<P>,
                                  set, n, dpa_build)
         ->Unit(benchmark::kMillisecond),
     ...);
}

template <class... P>
void register_finds(KeySet set, uint32_t n, Lookup lookup) {
    (benchmark::RegisterBenchmark(bench_name(lookup_name(lookup), set, P::kName, n).c_str(),
                                  bench_find<P>, set, n, lookup)
         ->Unit(benchmark::kMillisecond),
     ...);
}

// Dpa... are the DpaHash lookups measured: one of DpaPeer and DpaCallOnlyPeer, or DpaPeer and
// DpaCallPeer. The build is measured with the first.
template <class Dpa, class... MoreDpa>
void register_all(DpaBuild dpa_build) {
    for (uint32_t log2 = kMinLog2; log2 <= kMaxLog2; log2 += 2) {
        const uint32_t n = uint32_t{1} << log2;
        for (const KeySet set : {KeySet::kSequential, KeySet::kRandom}) {
            register_builds<Dpa, DpaFloorPeer, StdUnorderedPeer, AbslFlatPeer, BoostFlatPeer,
                            TslRobinPeer>(set, n, dpa_build);
            for (const Lookup lookup : {Lookup::kHitInOrder, Lookup::kHitRandom,
                                        Lookup::kMissInOrder, Lookup::kMissRandom}) {
                register_finds<Dpa, MoreDpa..., StdUnorderedPeer, AbslFlatPeer, BoostFlatPeer,
                               TslRobinPeer>(set, n, lookup);
            }
        }
    }
}

enum class DpaLookup { kInline, kCall, kBoth };

struct OwnFlags {
    PagePolicy pages = PagePolicy::kHuge;
    DpaLookup dpa = DpaLookup::kInline;
    DpaBuild dpa_build = DpaBuild::kAhead;
};

const char* dpa_lookup_name(DpaLookup lookup) {
    return lookup == DpaLookup::kInline ? "inline" : lookup == DpaLookup::kCall ? "call" : "both";
}

// What choice_of gives for a flag that is not the one asked for, and for a value it refused.
constexpr int kOtherFlag = -1;
constexpr int kRefused = -2;

// The index of `arg`'s value among `choices` when `arg` is `name=value`; kOtherFlag when it is
// another flag; kRefused, said, when the value is none of the choices.
template <size_t N>
int choice_of(const std::string& arg, const std::string& name, const char* const (&choices)[N]) {
    if (arg.rfind(name + "=", 0) != 0) {
        return kOtherFlag;
    }
    const std::string value = arg.substr(name.size() + 1);
    std::string said;
    for (size_t i = 0; i < N; ++i) {
        if (value == choices[i]) {
            return static_cast<int>(i);
        }
        said += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(choices[i]);
    }
    std::fprintf(stderr, "peers_bench: %s takes %s, not %s\n", name.c_str(), said.c_str(),
                 value.c_str());
    return kRefused;
}

// Takes this program's own flags out of argv (Google Benchmark refuses flags it does not know).
// Returns false, with a message, on a value it does not know.
bool take_own_flags(int* argc, char** argv, OwnFlags* flags) {
    constexpr const char* kPages[] = {"huge", "small"};
    constexpr const char* kLookups[] = {"inline", "call", "both"};
    constexpr const char* kBuilds[] = {"ahead", "single"};
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string a = argv[i];
        const int pages = choice_of(a, "--pages", kPages);
        const int lookup = choice_of(a, "--dpa_lookup", kLookups);
        const int build = choice_of(a, "--dpa_build", kBuilds);
        if (pages == kRefused || lookup == kRefused || build == kRefused) {
            return false;
        }
        if (pages >= 0) {
            flags->pages = pages == 0 ? PagePolicy::kHuge : PagePolicy::kSmall;
        } else if (lookup >= 0) {
            flags->dpa = lookup == 0   ? DpaLookup::kInline
                         : lookup == 1 ? DpaLookup::kCall
                                       : DpaLookup::kBoth;
        } else if (build >= 0) {
            flags->dpa_build = build == 0 ? DpaBuild::kAhead : DpaBuild::kSingle;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argv[kept] = nullptr;
    *argc = kept;
    return true;
}

}  // namespace
}  // namespace seekbench::peers

int main(int argc, char** argv) {
    using namespace seekbench::peers;
    OwnFlags flags;
    // The page policy first, on the arguments as given: it may start the program again.
    {
        std::vector<char*> args(argv, argv + argc);
        args.push_back(nullptr);
        int count = argc;
        if (!take_own_flags(&count, args.data(), &flags)) {
            return 2;
        }
        if (!apply_page_policy(flags.pages, argv)) {
            return 1;
        }
    }
    take_own_flags(&argc, argv, &flags);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::AddCustomContext("compiler", __VERSION__);
    benchmark::AddCustomContext("lookups_per_iteration", std::to_string(kLookupsPerIteration));
    benchmark::AddCustomContext("pages", page_policy_name(flags.pages));
    benchmark::AddCustomContext("dpa_lookup", dpa_lookup_name(flags.dpa));
    benchmark::AddCustomContext("dpa_build",
                                flags.dpa_build == DpaBuild::kAhead ? "ahead" : "single");
    install_counting_dpa_allocator();
    switch (flags.dpa) {
        case DpaLookup::kInline:
            register_all<DpaPeer>(flags.dpa_build);
            break;
        case DpaLookup::kCall:
            register_all<DpaCallOnlyPeer>(flags.dpa_build);
            break;
        case DpaLookup::kBoth:
            register_all<DpaPeer, DpaCallPeer>(flags.dpa_build);
            break;
    }
    const size_t ran = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ran == 0) {
        std::fprintf(stderr, "peers_bench: no benchmark matches the filter\n");
        return 1;
    }
    return g_failures == 0 ? 0 : 1;
}
