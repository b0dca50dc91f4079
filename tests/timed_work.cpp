// What every measured method does inside its timed trials, counted on the program's own
// run_catalogue, trial by trial:
//
// - calls of dpa_find, of the C library's bsearch and of compare_key_record, through wrappers
//   that the linker puts in their place (-Wl,--wrap=, see tests/CMakeLists.txt). A call that the
//   compiler expanded in place never reaches a wrapper.
// - every read of the record table and of the lookup map. Both live on pages without access
//   rights; each read faults, the fault handler counts it and opens the pages for the one
//   instruction (single step), and the trap after that instruction closes them again. A load
//   that the compiler lifted out of a lookup, or served from an earlier lookup's read, is missing
//   from the count.
//
// The clock reader marks the trials: it records the counts at each clock read, and a trial is
// what happens between its two reads. The expected counts come from the lookup contract and
// from the searches' own algorithms, computed here key by key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/data_set.h"
#include "measure/catalogue.h"
#include "measure/clock.h"
#include "search/array_search.h"
#include "search/container_search.h"
#include "search/dpa_hash.h"
#include "search/dpa_search.h"

namespace {

struct Counts {
    uint64_t dpa_find = 0;
    uint64_t bsearch = 0;
    uint64_t compare = 0;
    uint64_t compare_outside_bsearch = 0;  // comparator calls that bsearch did not make
    uint64_t bad_comparator = 0;           // bsearch calls given another comparator
    uint64_t table_reads = 0;
    uint64_t map_reads = 0;
};

// Written by the wrappers and the signal handlers; one thread.
volatile uint64_t g_dpa_find;
volatile uint64_t g_bsearch;
volatile uint64_t g_compare;
volatile uint64_t g_compare_outside;
volatile uint64_t g_bad_comparator;
volatile uint64_t g_table_reads;
volatile uint64_t g_map_reads;
volatile bool g_in_bsearch;

Counts counts_now() {
    return Counts{g_dpa_find,       g_bsearch,     g_compare,  g_compare_outside,
                  g_bad_comparator, g_table_reads, g_map_reads};
}

Counts difference(const Counts& a, const Counts& b) {
    return Counts{b.dpa_find - a.dpa_find,
                  b.bsearch - a.bsearch,
                  b.compare - a.compare,
                  b.compare_outside_bsearch - a.compare_outside_bsearch,
                  b.bad_comparator - a.bad_comparator,
                  b.table_reads - a.table_reads,
                  b.map_reads - a.map_reads};
}

}  // namespace

// The linker sends the program's references to these three functions here; __real_ names the
// originals. dpa_find's is weak so that a build in which its calls were expanded in place
// everywhere (and no out-of-line dpa_find exists) still links, and the test then fails on its
// counts.
extern "C" {
[[gnu::weak]] seekbench::DpaFindResult __real__ZN9seekbench8dpa_findEPKNS_7DpaHashEj(
    const seekbench::DpaHash* table, uint32_t key);
int __real__ZN9seekbench18compare_key_recordEPKvS1_(const void* key_arg, const void* record);
void* __real_bsearch(const void* key, const void* base, size_t count, size_t size,
                     int (*compare)(const void*, const void*));

seekbench::DpaFindResult __wrap__ZN9seekbench8dpa_findEPKNS_7DpaHashEj(
    const seekbench::DpaHash* table, uint32_t key) {
    g_dpa_find = g_dpa_find + 1;
    return __real__ZN9seekbench8dpa_findEPKNS_7DpaHashEj(table, key);
}

int __wrap__ZN9seekbench18compare_key_recordEPKvS1_(const void* key_arg, const void* record) {
    g_compare = g_compare + 1;
    if (!g_in_bsearch) {
        g_compare_outside = g_compare_outside + 1;
    }
    return __real__ZN9seekbench18compare_key_recordEPKvS1_(key_arg, record);
}

void* __wrap_bsearch(const void* key, const void* base, size_t count, size_t size,
                     int (*compare)(const void*, const void*)) {
    g_bsearch = g_bsearch + 1;
    // The program's reference to compare_key_record is sent to the wrapper above, so that is
    // the address bsearch must be given.
    if (compare != &__wrap__ZN9seekbench18compare_key_recordEPKvS1_) {
        g_bad_comparator = g_bad_comparator + 1;
    }
    g_in_bsearch = true;
    void* found = __real_bsearch(key, base, count, size, compare);
    g_in_bsearch = false;
    return found;
}
}

namespace {

using seekbench::TableRecord;

// A block of whole pages that faults on every read while it is closed.
struct Region {
    char* start = nullptr;
    size_t bytes = 0;
    volatile uint64_t* counter = nullptr;

    bool holds(const void* address) const {
        const char* a = static_cast<const char*>(address);
        return a >= start && a < start + bytes;
    }
};

Region g_table;
Region g_map;
Region* g_open = nullptr;  // the region opened for the instruction being single-stepped

constexpr greg_t kTrapFlag = 0x100;  // EFLAGS.TF: trap after the next instruction

void on_fault(int, siginfo_t* info, void* context) {
    Region* region = g_table.holds(info->si_addr) ? &g_table
                     : g_map.holds(info->si_addr) ? &g_map
                                                  : nullptr;
    if (region == nullptr) {
        signal(SIGSEGV, SIG_DFL);  // not ours: the instruction faults again, as a crash
        return;
    }
    *region->counter = *region->counter + 1;
    mprotect(region->start, region->bytes, PROT_READ);
    g_open = region;
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void on_trap(int, siginfo_t*, void* context) {
    if (g_open != nullptr) {
        mprotect(g_open->start, g_open->bytes, PROT_NONE);
        g_open = nullptr;
    }
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
}

Region map_pages(size_t bytes, volatile uint64_t* counter) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t rounded = (bytes + page - 1) / page * page;
    void* block =
        mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return Region{};
    }
    return Region{static_cast<char*>(block), rounded, counter};
}

// The clock reader of the trials: records the counts at every read.
std::vector<Counts>& clock_reads() {
    static std::vector<Counts> reads;
    return reads;
}

bool counting_reader(uint64_t* count, uint64_t* frequency) {
    clock_reads().push_back(counts_now());
    *count = clock_reads().size();
    *frequency = 1000000000;
    return true;
}

// The probes of BinarySearch as its algorithm makes them: from record n/2, narrowing by the
// comparison, until the probed key is K.
uint64_t binary_search_probes(uint32_t n, uint32_t key) {
    uint64_t base = 0;
    uint64_t length = n;
    uint64_t probe = length / 2;
    uint64_t probes = 1;
    while (probe != key) {
        const uint64_t below = probe < key ? 1 : 0;
        base = below != 0 ? probe + 1 : base;
        length = (length - below) / 2;
        probe = base + length / 2;
        ++probes;
    }
    return probes;
}

// The comparisons std::lower_bound makes for K, counted by running it over the same keys.
uint64_t lower_bound_probes(const std::vector<int32_t>& keys, int32_t key) {
    uint64_t probes = 0;
    std::lower_bound(keys.begin(), keys.end(), key, [&](int32_t a, int32_t b) {
        ++probes;
        return a < b;
    });
    return probes;
}

struct Case {
    const char* name;
    uint32_t tbl_size;
    uint32_t map_size;
    uint32_t runs;
    bool no_slow;
    uint32_t map_step;  // entry j names record (j * map_step) mod tbl_size
};

// Reads of the record table that one lookup of key K makes, per method, beyond the read of K
// itself (which every lookup makes). StdBinarySearch's probes are the library's: its
// comparator calls, each one read, are added from the count.
using TableReads = std::function<uint64_t(uint32_t key)>;

std::map<std::string, TableReads> table_reads_by_method(uint32_t n) {
    std::vector<int32_t> keys(n);
    for (uint32_t i = 0; i < n; ++i) {
        keys[i] = static_cast<int32_t>(i);
    }
    return {
        {"DirectSearch", [](uint32_t) { return uint64_t{0}; }},
        // The key of the record whose address the index gives.
        {"StdMapSearch", [](uint32_t) { return uint64_t{1}; }},
        {"StdUMapSearch", [](uint32_t) { return uint64_t{1}; }},
        {"DpaHashSearch", [](uint32_t) { return uint64_t{1}; }},
        // The key of the record bsearch returned, plus the comparator's reads.
        {"StdBinarySearch", [](uint32_t) { return uint64_t{1}; }},
        {"BinarySearch", [n](uint32_t k) { return binary_search_probes(n, k); }},
        // The library's probes, then the key at the position found.
        {"StdLowerBound",
         [keys](uint32_t k) { return lower_bound_probes(keys, static_cast<int32_t>(k)) + 1; }},
        // K + 1 keys compared, then the key read again where the scan stopped.
        {"LinearSearch", [](uint32_t k) { return uint64_t{k} + 2; }},
        {"StdFindSearch", [](uint32_t k) { return uint64_t{k} + 2; }},
    };
}

uint64_t floor_log2(uint64_t v) {
    uint64_t bits = 0;
    while (v > 1) {
        v >>= 1;
        ++bits;
    }
    return bits;
}

class TimedWork : public ::testing::Test {
  protected:
    void SetUp() override {
        struct sigaction fault {};
        fault.sa_sigaction = on_fault;
        fault.sa_flags = SA_SIGINFO;
        sigemptyset(&fault.sa_mask);
        struct sigaction trap {};
        trap.sa_sigaction = on_trap;
        trap.sa_flags = SA_SIGINFO;
        sigemptyset(&trap.sa_mask);
        ASSERT_EQ(sigaction(SIGSEGV, &fault, &old_fault_), 0);
        ASSERT_EQ(sigaction(SIGTRAP, &trap, &old_trap_), 0);
    }
    void TearDown() override {
        sigaction(SIGSEGV, &old_fault_, nullptr);
        sigaction(SIGTRAP, &old_trap_, nullptr);
    }
    struct sigaction old_fault_ {};
    struct sigaction old_trap_ {};
};

// Runs the catalogue over the case's data set and returns the counts of every trial, in order.
std::vector<Counts> run_counted(const Case& c) {
    g_table = map_pages((size_t{c.tbl_size} + seekbench::kTableSpareRecords) * sizeof(TableRecord),
                        &g_table_reads);
    g_map = map_pages((size_t{c.map_size} + seekbench::kMapSpareEntries) * sizeof(uint32_t),
                      &g_map_reads);
    if (g_table.start == nullptr || g_map.start == nullptr) {
        ADD_FAILURE() << "cannot map the data set";
        return {};
    }
    seekbench::DataSet data;
    data.records = reinterpret_cast<TableRecord*>(g_table.start);
    data.lookup_map = reinterpret_cast<uint32_t*>(g_map.start);
    data.tbl_size = c.tbl_size;
    data.map_size = c.map_size;
    for (uint32_t i = 0; i < c.tbl_size; ++i) {
        data.records[i].key = static_cast<int32_t>(i);
    }
    for (uint32_t j = 0; j < c.map_size; ++j) {
        data.lookup_map[j] = static_cast<uint32_t>(uint64_t{j} * c.map_step % c.tbl_size);
    }
    seekbench::DpaHash dpa{};
    seekbench::build_dpa_index(&dpa, data.records, c.tbl_size);
    seekbench::OrderedIndex ordered;
    seekbench::HashIndex hashed;
    EXPECT_TRUE(seekbench::build_ordered_index(&ordered, data.records, c.tbl_size));
    EXPECT_TRUE(seekbench::build_hash_index(&hashed, data.records, c.tbl_size));

    seekbench::RunParams params;
    params.runs = c.runs;
    params.tbl_size = c.tbl_size;
    params.map_size = c.map_size;
    params.hashtbl_size = 2 * c.tbl_size;
    params.flags = seekbench::kFlagTable | (c.no_slow ? seekbench::kFlagNoSlow : 0u);

    clock_reads().clear();
    seekbench::set_counter_reader(&counting_reader);
    mprotect(g_table.start, g_table.bytes, PROT_NONE);
    mprotect(g_map.start, g_map.bytes, PROT_NONE);
    seekbench::run_catalogue(data, seekbench::RunIndexes{&dpa, &ordered, &hashed}, params);
    mprotect(g_table.start, g_table.bytes, PROT_READ | PROT_WRITE);
    mprotect(g_map.start, g_map.bytes, PROT_READ | PROT_WRITE);
    seekbench::set_counter_reader(nullptr);
    std::printf("\n");

    std::vector<Counts> trials;
    const std::vector<Counts>& reads = clock_reads();
    for (size_t r = 0; r + 1 < reads.size(); r += 2) {
        trials.push_back(difference(reads[r], reads[r + 1]));
        if (r + 2 < reads.size()) {
            // Between two trials nothing is looked up.
            const Counts between = difference(reads[r + 1], reads[r + 2]);
            EXPECT_EQ(between.table_reads + between.map_reads + between.dpa_find + between.bsearch +
                          between.compare,
                      0u)
                << "work between the clock reads " << r + 1 << " and " << r + 2;
        }
    }
    seekbench::dpa_release(&dpa);
    munmap(g_table.start, g_table.bytes);
    munmap(g_map.start, g_map.bytes);
    return trials;
}

TEST_F(TimedWork, EveryLookupMakesItsOwnCallsAndReads) {
    const Case cases[] = {
        // A power of two: the first probe of the binary searches is record 128 for every key.
        {"256 records, cyclic, 2 runs", 256, 256, 2, true, 1},
        {"200 records, scattered", 200, 600, 1, true, 7},
        {"64 records, every method", 64, 128, 1, false, 5},
        {"5 records, every method", 5, 5, 3, false, 2},
        {"1 record, every method", 1, 4, 1, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<std::string, TableReads> model = table_reads_by_method(c.tbl_size);
        std::vector<const seekbench::CatalogueEntry*> measured;
        for (const seekbench::CatalogueEntry& e : seekbench::catalogue_entries()) {
            if (e.measured && !(c.no_slow && e.slow)) {
                measured.push_back(&e);
            }
        }
        const std::vector<Counts> trials = run_counted(c);
        ASSERT_EQ(trials.size(), measured.size() * 5);

        const uint64_t lookups = uint64_t{c.runs} * c.map_size;
        for (size_t t = 0; t < trials.size(); ++t) {
            const std::string label = measured[t / 5]->label;
            SCOPED_TRACE(label + ", trial " + std::to_string(t % 5));
            const auto it = model.find(label);
            ASSERT_NE(it, model.end()) << "no expected reads for this method";
            uint64_t table_reads = 0;
            for (uint32_t j = 0; j < c.map_size; ++j) {
                const uint32_t key = static_cast<uint32_t>(uint64_t{j} * c.map_step % c.tbl_size);
                table_reads += 1 + it->second(key);
            }
            table_reads *= c.runs;
            const Counts& n = trials[t];
            EXPECT_EQ(n.map_reads, lookups);
            EXPECT_EQ(n.dpa_find, label == "DpaHashSearch" ? lookups : 0);
            EXPECT_EQ(n.bsearch, label == "StdBinarySearch" ? lookups : 0);
            EXPECT_EQ(n.bad_comparator, 0u);
            EXPECT_EQ(n.compare_outside_bsearch, 0u);
            if (label == "StdBinarySearch") {
                // Every probe is one call of the comparator, which reads one key; a lookup
                // makes at least one probe and at most floor(log2 n) + 1.
                EXPECT_GE(n.compare, lookups);
                EXPECT_LE(n.compare, lookups * (floor_log2(c.tbl_size) + 1));
                table_reads += n.compare;
            } else {
                EXPECT_EQ(n.compare, 0u);
            }
            EXPECT_EQ(n.table_reads, table_reads);
        }
    }
}

}  // namespace
