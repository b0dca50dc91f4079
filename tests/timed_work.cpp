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
//
// The same way, a second test counts the reads of the stack that the timed loop's own code
// makes: run_catalogue runs on a stack of the test's own, which is closed during every trial.
// Each read of it whose instruction lies in the trial's run_trials instance is a read of the
// loop's frame (its spills, or a body kept in memory), which the harness pays around the
// method's work; reads made inside the functions that a lookup calls (dpa_find, bsearch and its
// comparator) belong to those calls.
#include <execinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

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
    uint64_t frame_reads = 0;  // reads of the stack by the trial's own function (run_frames)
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
    return Counts{g_dpa_find,       g_bsearch,     g_compare,   g_compare_outside,
                  g_bad_comparator, g_table_reads, g_map_reads, 0};
}

Counts difference(const Counts& a, const Counts& b) {
    return Counts{b.dpa_find - a.dpa_find,
                  b.bsearch - a.bsearch,
                  b.compare - a.compare,
                  b.compare_outside_bsearch - a.compare_outside_bsearch,
                  b.bad_comparator - a.bad_comparator,
                  b.table_reads - a.table_reads,
                  b.map_reads - a.map_reads,
                  b.frame_reads - a.frame_reads};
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

// A block of whole pages that faults on every access while it is closed.
struct Region {
    char* start = nullptr;
    size_t bytes = 0;
    volatile uint64_t* counter = nullptr;  // reads, for the table and the map
    int open_protection = PROT_READ;       // what the region is opened with for one instruction
    volatile bool closed = false;          // closed again after each instruction that faulted

    bool holds(const void* address) const {
        const char* a = static_cast<const char*>(address);
        return a >= start && a < start + bytes;
    }
};

Region g_table;
Region g_map;
Region g_stack;  // the stack of the catalogue, while frame reads are counted

// A read of the closed stack: the instruction's address and the trial it fell in.
struct FrameRead {
    void* instruction;
    uint32_t trial;
};
constexpr size_t kMaxFrameReads = size_t{1} << 20;
FrameRead* g_frame_reads;  // kMaxFrameReads entries
volatile size_t g_frame_read_count;
volatile bool g_frame_log_full;
volatile uint32_t g_trial;  // the trial under way

Region* const g_regions[] = {&g_table, &g_map, &g_stack};
volatile unsigned g_open = 0;  // bit i: g_regions[i] opened for the instruction being stepped

constexpr greg_t kTrapFlag = 0x100;  // EFLAGS.TF: trap after the next instruction
constexpr greg_t kWriteFault = 0x2;  // page fault error code: the access was a write

void on_fault(int, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    unsigned index = 0;
    while (index < std::size(g_regions) && !g_regions[index]->holds(info->si_addr)) {
        ++index;
    }
    if (index == std::size(g_regions)) {
        signal(SIGSEGV, SIG_DFL);  // not ours: the instruction faults again, as a crash
        return;
    }
    Region* region = g_regions[index];
    if (region == &g_stack) {
        if ((uc->uc_mcontext.gregs[REG_ERR] & kWriteFault) == 0) {
            if (g_frame_read_count < kMaxFrameReads) {
                g_frame_reads[g_frame_read_count] =
                    FrameRead{reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]), g_trial};
                g_frame_read_count = g_frame_read_count + 1;
            } else {
                g_frame_log_full = true;
            }
        }
    } else {
        *region->counter = *region->counter + 1;
    }
    mprotect(region->start, region->bytes, region->open_protection);
    g_open = g_open | (1u << index);
    uc->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void on_trap(int, siginfo_t*, void* context) {
    for (unsigned i = 0; i < std::size(g_regions); ++i) {
        if ((g_open & (1u << i)) != 0 && g_regions[i]->closed) {
            mprotect(g_regions[i]->start, g_regions[i]->bytes, PROT_NONE);
        }
    }
    g_open = 0;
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
    return Region{static_cast<char*>(block), rounded, counter, PROT_READ, true};
}

// The clock reader of the trials: records the counts at every read.
std::vector<Counts>& clock_reads() {
    static std::vector<Counts> reads;
    return reads;
}

// The function that the trial starting now runs in: the first caller, from here on up, that is
// neither this reader nor the clock.
void* trial_function();

// With frame reads counted, the catalogue's stack is closed from the first clock read of each
// trial to its second.
bool g_count_frames = false;
std::vector<void*> g_trial_functions;

void set_stack_closed(bool closed) {
    g_stack.closed = closed;
    mprotect(g_stack.start, g_stack.bytes, closed ? PROT_NONE : PROT_READ | PROT_WRITE);
}

bool counting_reader(uint64_t* count, uint64_t* frequency) {
    if (g_count_frames && g_stack.closed) {
        set_stack_closed(false);
    }
    clock_reads().push_back(counts_now());
    *count = clock_reads().size();
    *frequency = 1000000000;
    if (g_count_frames && clock_reads().size() % 2 == 1) {
        g_trial = static_cast<uint32_t>(clock_reads().size() / 2);
        g_trial_functions.push_back(trial_function());
        set_stack_closed(true);
    }
    return true;
}

// The start of the function that holds the instruction at `address`. The unwinder's look-up
// takes a return address, which lies just after its call, and looks at the byte before it.
void* function_holding(const void* address) {
    return _Unwind_FindEnclosingFunction(const_cast<char*>(static_cast<const char*>(address)) + 1);
}

[[gnu::noinline]] void* trial_function() {
    void* frames[16];
    const int depth = backtrace(frames, 16);
    void* const skipped[] = {
        function_holding(reinterpret_cast<void*>(&trial_function)),
        function_holding(reinterpret_cast<void*>(&counting_reader)),
        function_holding(reinterpret_cast<void*>(&seekbench::ticks_now)),
    };
    for (int i = 0; i < depth; ++i) {
        void* const function = _Unwind_FindEnclosingFunction(frames[i]);
        if (function != nullptr &&
            std::find(std::begin(skipped), std::end(skipped), function) == std::end(skipped)) {
            return function;
        }
    }
    return nullptr;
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
        // The handlers run on a stack of their own, so that they can run while the catalogue's
        // stack is closed.
        alt_stack_.resize(size_t{1} << 16);
        stack_t alt{};
        alt.ss_sp = alt_stack_.data();
        alt.ss_size = alt_stack_.size();
        ASSERT_EQ(sigaltstack(&alt, &old_alt_), 0);
        struct sigaction fault {};
        fault.sa_sigaction = on_fault;
        fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&fault.sa_mask);
        struct sigaction trap {};
        trap.sa_sigaction = on_trap;
        trap.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&trap.sa_mask);
        ASSERT_EQ(sigaction(SIGSEGV, &fault, &old_fault_), 0);
        ASSERT_EQ(sigaction(SIGTRAP, &trap, &old_trap_), 0);
    }
    void TearDown() override {
        sigaction(SIGSEGV, &old_fault_, nullptr);
        sigaction(SIGTRAP, &old_trap_, nullptr);
        sigaltstack(&old_alt_, nullptr);
    }
    struct sigaction old_fault_ {};
    struct sigaction old_trap_ {};
    stack_t old_alt_{};
    std::vector<char> alt_stack_;
};

// run_catalogue's arguments, and the contexts of the test and of the catalogue on its own stack.
struct CatalogueCall {
    const seekbench::DataSet* data = nullptr;
    seekbench::RunIndexes indexes{};
    seekbench::RunParams params{};
};
CatalogueCall g_call;
ucontext_t g_test_context;
ucontext_t g_catalogue_context;

void call_catalogue() {
    seekbench::run_catalogue(*g_call.data, g_call.indexes, g_call.params);
}

constexpr size_t kCatalogueStackBytes = size_t{1} << 20;

// Runs the catalogue on a stack of its own, closed during every trial, and returns the reads of
// it that each trial's own function made, trial by trial.
std::vector<uint64_t> run_with_frames_counted() {
    std::vector<uint64_t> reads;
    std::vector<FrameRead> log(kMaxFrameReads);
    g_frame_reads = log.data();
    g_frame_read_count = 0;
    g_frame_log_full = false;
    g_trial_functions.clear();
    g_stack = map_pages(kCatalogueStackBytes, nullptr);
    if (g_stack.start == nullptr) {
        ADD_FAILURE() << "cannot map the catalogue's stack";
        return reads;
    }
    g_stack.open_protection = PROT_READ | PROT_WRITE;
    g_stack.closed = false;
    if (getcontext(&g_catalogue_context) != 0) {
        ADD_FAILURE() << "getcontext failed";
        return reads;
    }
    g_catalogue_context.uc_stack.ss_sp = g_stack.start;
    g_catalogue_context.uc_stack.ss_size = g_stack.bytes;
    g_catalogue_context.uc_link = &g_test_context;
    makecontext(&g_catalogue_context, call_catalogue, 0);
    g_count_frames = true;
    const int switched = swapcontext(&g_test_context, &g_catalogue_context);
    g_count_frames = false;
    if (g_stack.closed) {
        set_stack_closed(false);
    }
    EXPECT_EQ(switched, 0) << "swapcontext failed";
    EXPECT_FALSE(g_frame_log_full) << "more reads of the stack than the log holds";
    reads.assign(g_trial_functions.size(), 0);
    for (size_t i = 0; i < g_frame_read_count; ++i) {
        const FrameRead& r = log[i];
        if (r.trial < reads.size() && g_trial_functions[r.trial] != nullptr &&
            function_holding(r.instruction) == g_trial_functions[r.trial]) {
            ++reads[r.trial];
        }
    }
    for (size_t t = 0; t < g_trial_functions.size(); ++t) {
        EXPECT_NE(g_trial_functions[t], nullptr) << "no function found for trial " << t;
    }
    munmap(g_stack.start, g_stack.bytes);
    g_stack = Region{};
    g_frame_reads = nullptr;
    return reads;
}

// Runs the catalogue over the case's data set and returns the counts of every trial, in order.
// With count_frames, the reads of the table and the map are not counted; the reads of the
// stack by each trial's function are, as frame_reads.
std::vector<Counts> run_counted(const Case& c, bool count_frames = false) {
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
    std::vector<uint64_t> frame_reads;
    if (count_frames) {
        g_call = CatalogueCall{&data, seekbench::RunIndexes{&dpa, &ordered, &hashed}, params};
        frame_reads = run_with_frames_counted();
    } else {
        mprotect(g_table.start, g_table.bytes, PROT_NONE);
        mprotect(g_map.start, g_map.bytes, PROT_NONE);
        seekbench::run_catalogue(data, seekbench::RunIndexes{&dpa, &ordered, &hashed}, params);
        mprotect(g_table.start, g_table.bytes, PROT_READ | PROT_WRITE);
        mprotect(g_map.start, g_map.bytes, PROT_READ | PROT_WRITE);
    }
    seekbench::set_counter_reader(nullptr);
    std::printf("\n");

    std::vector<Counts> trials;
    const std::vector<Counts>& reads = clock_reads();
    for (size_t r = 0; r + 1 < reads.size(); r += 2) {
        trials.push_back(difference(reads[r], reads[r + 1]));
        if (r / 2 < frame_reads.size()) {
            trials.back().frame_reads = frame_reads[r / 2];
        }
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

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TIMED_WORK_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TIMED_WORK_SANITIZED 1
#endif

// The harness pays the same for every method, nothing: per lookup, no method's loop reads its
// frame (a body whose captures the compiler keeps in memory, reloaded after the barrier before
// each lookup, or a value of the lookup spilled to make room for the pass's own state, is the
// fault this catches). The reads per lookup are the difference between a trial over a map of 2M
// entries and one over M, divided by M, so that what a trial and a pass read once drops out.
TEST_F(TimedWork, NoMethodReadsItsLoopFramePerLookup) {
#if !defined(__OPTIMIZE__) || defined(TIMED_WORK_SANITIZED)
    GTEST_SKIP() << "needs an optimised build without sanitizers: at -O0 and under ASan every "
                    "value of the loop lives in memory";
#else
    struct FrameCase {
        const char* name;
        uint32_t tbl_size;
        uint32_t map_size;  // M; the second run has 2M
        uint32_t map_step;
    };
    const FrameCase cases[] = {
        {"256 records, cyclic", 256, 256, 1},
        {"64 records, scattered", 64, 64, 5},
    };
    for (const FrameCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        std::vector<const seekbench::CatalogueEntry*> measured;
        for (const seekbench::CatalogueEntry& e : seekbench::catalogue_entries()) {
            if (e.measured) {
                measured.push_back(&e);
            }
        }
        std::vector<Counts> runs[2];
        for (uint32_t k = 0; k < 2; ++k) {
            const Case c{fc.name, fc.tbl_size, fc.map_size << k, 1, false, fc.map_step};
            runs[k] = run_counted(c, true);
            ASSERT_EQ(runs[k].size(), measured.size() * 5);
        }
        std::string figures;
        std::string readers;
        for (size_t m = 0; m < measured.size(); ++m) {
            int64_t extra = 0;  // over the 5 trials, 2M lookups against M
            for (size_t t = m * 5; t < m * 5 + 5; ++t) {
                extra += static_cast<int64_t>(runs[1][t].frame_reads) -
                         static_cast<int64_t>(runs[0][t].frame_reads);
            }
            const double per_lookup = static_cast<double>(extra) / (5.0 * fc.map_size);
            char line[96];
            std::snprintf(line, sizeof line, "  %-16s %.2f\n", measured[m]->label, per_lookup);
            figures += line;
            if (extra != 0) {
                readers += std::string(" ") + measured[m]->label;
            }
        }
        std::printf("reads of the loop's frame per lookup, %s:\n%s", fc.name, figures.c_str());
        EXPECT_EQ(readers, "") << "these methods' loops read their frames per lookup:\n" << figures;
    }
#endif
}

}  // namespace
