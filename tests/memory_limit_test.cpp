// seekbench when memory runs out, from the outside: each allocation of a run is made to fail in
// turn, and the run must say so and stop, or, for a DpaHash insertion, go on without the key.
//
// A block or a container that cannot be allocated ends the run with one line on standard error
// and status 2: nothing on standard output for the two blocks, at most the "Param:" line for the
// containers (it is printed before them and leaves with the exit). A DpaHash insertion that
// cannot allocate is ignored; the key is left out, DpaHashSearch yields 0 for it, and the run
// completes with status 0 and a whole report.
//
// The large allocations fail under an address-space limit on the child (RLIMIT_AS). The limits
// are measured, not guessed: the program's own address space by bisection over a run of one
// record, and the peak of each stage by doing the same stages, with the same library code and
// allocator, in a child of this test and reading its VmPeak. Each limit is then put halfway
// between the peak of the stage before and the peak of the stage that is to fail, tens of MiB
// from either. The first DpaHash arrays (32 slots) and single container nodes are too small to
// aim at that way: a preloaded malloc (fail_malloc_shim) refuses exactly those calls.
//
// Under AddressSanitizer the limit means nothing (the shadow memory reserves terabytes) and the
// sanitizer's malloc cannot be replaced, so those cases are skipped there.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver/data_set.h"
#include "expected_output.h"
#include "random/random.h"
#include "run_program.h"
#include "search/container_search.h"
#include "search/dpa_hash.h"

namespace {

using seekbench_test::lines_of;
using seekbench_test::Outcome;
using seekbench_test::run_program;
using seekbench_test::RunOptions;

using seekbench_test::kSanitizedBuild;

#define SKIP_IN_SANITIZER_BUILD()                                                              \
    if (kSanitizedBuild) {                                                                     \
        GTEST_SKIP() << "needs a build without sanitizers: the sanitizer reserves its shadow " \
                        "memory and owns malloc, so that neither an address-space limit nor "  \
                        "a preloaded malloc can work here";                                    \
    }

// The address-space limits are measured on this process and the program; under an emulator both
// carry the emulator's mappings, which are no measure of the program's.
#define SKIP_UNDER_EMULATOR()                                                                 \
    if (seekbench_test::kUnderEmulator) {                                                     \
        GTEST_SKIP() << "needs a native run: under an emulator an address-space limit holds " \
                        "the emulator's own mappings, not the program's";                     \
    }

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string no_memory_line(const std::string& what, uint64_t amount, const char* unit) {
    return "seekbench: cannot allocate " + what + " (" + std::to_string(amount) + " " + unit +
           ")\n";
}

uint64_t record_table_bytes(uint32_t tbl_size) {
    return (uint64_t{tbl_size} + 4) * 32;
}

uint64_t lookup_map_bytes(uint32_t map_size) {
    return (uint64_t{map_size} + 16) * 4;
}

// The first count at which a DpaHash grows to `bits` bits: the smallest n with
// n + n / 8 >= 2^(bits - 1).
uint32_t growth_count(uint32_t bits) {
    const uint64_t slots = uint64_t{1} << (bits - 1);
    uint64_t n = slots * 8 / 9 - 2;
    while (n + n / 8 < slots) {
        ++n;
    }
    return static_cast<uint32_t>(n);
}

// Lines of a run that ended for lack of memory: exactly the message, nothing else on standard
// error, no signal, no usage text, and standard output as expected.
void expect_out_of_memory(const Outcome& o, const std::string& message, const std::string& out) {
    EXPECT_EQ(o.signal, 0) << "ended by signal " << o.signal;
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, message);
    EXPECT_EQ(o.out, out);
}

// ---------------------------------------------------------------------------------------------
// Address-space limits

// The bytes of address space the program takes before it allocates anything of the run's size:
// the smallest limit, to 64 KiB, under which a run over one record completes.
uint64_t program_baseline() {
    static const uint64_t baseline = [] {
        const auto completes = [](uint64_t limit) {
            RunOptions options;
            options.address_space_limit = limit;
            return run_program({"-t", "1", "-r", "1", "-f", "16"}, options).status == 0;
        };
        uint64_t fails = kMiB;
        uint64_t works = 1024 * kMiB;
        if (completes(fails) || !completes(works)) {
            return uint64_t{0};
        }
        while (works - fails > 64 * 1024) {
            const uint64_t mid = fails + (works - fails) / 2;
            (completes(mid) ? works : fails) = mid;
        }
        return works;
    }();
    return baseline;
}

// A figure of /proc/self/status ("VmSize", "VmPeak"), in bytes.
uint64_t vm_figure(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::stoull(line.substr(prefix.size())) * 1024;
        }
    }
    return 0;
}

// Peaks of address space, in bytes above the start of a run, after each stage of a run.
struct StagePeaks {
    uint64_t parent_excess = 0;  // how far this process's inherited VmPeak lay above its VmSize
    uint64_t blocks = 0;         // record table and lookup map
    uint64_t dpa_before_last_growth = 0;
    uint64_t dpa = 0;  // through its last growth
    uint64_t ordered = 0;
    uint64_t hashed = 0;
};

// Does the stages of a run over tbl_size records and a map of map_size entries in a child of
// this process, with the program's own code, and reports the child's VmPeak after each.
// last_growth_key is the key whose insertion makes the DpaHash grow for the last time.
StagePeaks measure_stage_peaks(uint32_t tbl_size, uint32_t map_size, uint32_t last_growth_key) {
    StagePeaks peaks;
    int fds[2];
    if (pipe(fds) != 0) {
        return peaks;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        using namespace seekbench;
        close(fds[0]);
        const uint64_t start = vm_figure("VmSize");
        StagePeaks p;
        p.parent_excess = vm_figure("VmPeak") - start;
        const auto peak = [start] { return vm_figure("VmPeak") - start; };
        DataSet data;
        if (!allocate_data_set(data, tbl_size, map_size)) {
            _exit(1);
        }
        random_seed(0);
        fill_data_set(data, false);
        p.blocks = peak();
        DpaHash dpa{};
        const auto insert = [&](uint32_t i) {
            dpa_insert(&dpa, i, reinterpret_cast<uintptr_t>(data.records + i));
        };
        for (uint32_t i = 0; i < last_growth_key; ++i) {
            insert(i);
        }
        p.dpa_before_last_growth = peak();
        for (uint32_t i = last_growth_key; i < tbl_size; ++i) {
            insert(i);
        }
        p.dpa = peak();
        OrderedIndex ordered;
        if (!build_ordered_index(&ordered, data.records, tbl_size)) {
            _exit(1);
        }
        p.ordered = peak();
        HashIndex hashed;
        if (!build_hash_index(&hashed, data.records, tbl_size)) {
            _exit(1);
        }
        p.hashed = peak();
        const ssize_t written = write(fds[1], &p, sizeof p);
        _exit(written == static_cast<ssize_t>(sizeof p) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0) {
        const ssize_t got = read(fds[0], &peaks, sizeof peaks);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        if (got != static_cast<ssize_t>(sizeof peaks) || !WIFEXITED(wstatus) ||
            WEXITSTATUS(wstatus) != 0) {
            peaks = StagePeaks{};
        }
    }
    close(fds[0]);
    return peaks;
}

struct CapCase {
    const char* name;
    uint64_t limit;  // RLIMIT_AS of the run
    std::vector<std::string> flags;
    std::string message;
    std::string out;
};

void run_cap_cases(const std::vector<std::string>& args, const std::vector<CapCase>& cases) {
    for (const CapCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ": limit " << c.limit << " bytes (" << c.limit / kMiB << " MiB)");
        std::vector<std::string> all = args;
        all.insert(all.end(), c.flags.begin(), c.flags.end());
        RunOptions options;
        options.address_space_limit = c.limit;
        expect_out_of_memory(run_program(all, options), c.message, c.out);
    }
}

// The two blocks: a table of 2^21 records (64 MiB) and a map of 2^24 entries (64 MiB), each
// its own mapping, so that each limit lies 32 MiB from either edge of its stage.
TEST(AddressSpaceLimit, EachBlockThatDoesNotFitEndsTheRunBeforeAnyOutput) {
    SKIP_IN_SANITIZER_BUILD();
    SKIP_UNDER_EMULATOR();
    const uint64_t base = program_baseline();
    ASSERT_NE(base, 0u) << "a run over one record does not complete under any limit up to 1 GiB";
    constexpr uint32_t kTblSize = 1u << 21;
    constexpr uint32_t kMapSize = 1u << 24;
    const uint64_t table = record_table_bytes(kTblSize);
    const uint64_t map = lookup_map_bytes(kMapSize);
    run_cap_cases({"-t", std::to_string(kTblSize), "-m", std::to_string(kMapSize), "-r", "1"},
                  {
                      {"record table",
                       base + table / 2,
                       {},
                       no_memory_line("the record table", table, "bytes"),
                       ""},
                      {"lookup map",
                       base + table + map / 2,
                       {},
                       no_memory_line("the lookup map", map, "bytes"),
                       ""},
                  });
}

// The indexes, over a table 1000 records past a DpaHash growth point: its last growth, to 2^22
// slots, needs 48 MiB next to the 24 MiB it replaces, while the growth before it peaks at 36 MiB,
// and each container takes some 60 MiB or more. Only 1001 insertions meet a refused growth, so
// the run stays short (each refused insertion tries the allocation again).
TEST(AddressSpaceLimit, EachIndexThatDoesNotFitEndsTheRunWithItsMessage) {
    SKIP_IN_SANITIZER_BUILD();
    SKIP_UNDER_EMULATOR();
    const uint64_t base = program_baseline();
    ASSERT_NE(base, 0u) << "a run over one record does not complete under any limit up to 1 GiB";
    const uint32_t last_growth = growth_count(22);
    const uint32_t tbl_size = last_growth + 1000;
    constexpr uint32_t kMapSize = 1024;
    const StagePeaks peaks = measure_stage_peaks(tbl_size, kMapSize, last_growth - 1);
    ASSERT_NE(peaks.hashed, 0u) << "the stages could not be measured in a child";
    ASSERT_LT(peaks.parent_excess, peaks.blocks / 2)
        << "this process's own peak hides the stages' peaks";
    std::cout << "[ stages ] baseline " << base / kMiB << " MiB; peaks above it: blocks "
              << peaks.blocks / kMiB << ", DpaHash before its last growth "
              << peaks.dpa_before_last_growth / kMiB << ", DpaHash " << peaks.dpa / kMiB
              << ", ordered map " << peaks.ordered / kMiB << ", hash map " << peaks.hashed / kMiB
              << " MiB\n";

    const std::string size = std::to_string(tbl_size);
    const std::string map_size = std::to_string(kMapSize);
    const std::string param_line = "Param: runs=1 flags=00 tbl_size=" + size +
                                   " map_size=" + map_size +
                                   " hashtbl_size=" + std::to_string(2 * uint64_t{tbl_size}) +
                                   " total_runs=" + map_size + " seed=0\n";
    const std::string param_line_rand_verbose =
        std::regex_replace(param_line, std::regex("flags=00"), "flags=0x03");
    const auto midway = [base](uint64_t below, uint64_t above) {
        return base + below + (above - below) / 2;
    };
    const std::string ordered_line = no_memory_line("the ordered map", tbl_size, "entries");
    const std::string hash_line = no_memory_line("the hash map", tbl_size, "entries");
    run_cap_cases(
        {"-t", size, "-m", map_size, "-r", "1"},
        {
            // Room for the table of 2^21 slots, not for its growth: the last 1001 insertions
            // are refused and ignored, and the ordered map, larger still, ends the run.
            {"DpaHash growth",
             midway(peaks.dpa_before_last_growth, peaks.dpa),
             {},
             ordered_line,
             param_line},
            // With TABLE the header comes after the indexes: nothing at all on stdout.
            {"ordered map", midway(peaks.dpa, peaks.ordered), {"-f", "4"}, ordered_line, ""},
            // The catalogue never starts, so no trial line either.
            {"hash map",
             midway(peaks.ordered, peaks.hashed),
             {"-f", "3"},
             hash_line,
             param_line_rand_verbose},
        });
}

// ---------------------------------------------------------------------------------------------
// A preloaded malloc that refuses chosen calls

struct Refusal {
    uint64_t size;   // request size whose calls are counted
    uint64_t from;   // the first refused call, from 1
    uint64_t times;  // how many are refused; 0: all from there on
};

// The shim is built only where the C library has __libc_malloc (glibc): see tests/CMakeLists.txt.
#if defined(FAIL_MALLOC_SHIM)
constexpr const char* kFailMallocShim = FAIL_MALLOC_SHIM;
#else
constexpr const char* kFailMallocShim = nullptr;
#endif

#define SKIP_WITHOUT_SHIM()                                                              \
    if (kFailMallocShim == nullptr) {                                                    \
        GTEST_SKIP() << "needs glibc's __libc_malloc, which the refusing malloc (tests/" \
                        "fail_malloc_shim.cpp) hands the calls it lets through to";      \
    }

Outcome run_refusing(const std::vector<std::string>& args, const Refusal& refusal) {
    RunOptions options;
    options.environment = {
        std::string("LD_PRELOAD=") + kFailMallocShim,
        "FAIL_MALLOC_SIZE=" + std::to_string(refusal.size),
        "FAIL_MALLOC_FROM=" + std::to_string(refusal.from),
        "FAIL_MALLOC_TIMES=" + std::to_string(refusal.times),
    };
    return run_program(args, options);
}

using seekbench_test::kCatalogue;
using seekbench_test::Method;

// Reads a verbose report (the "Param:" line, then per measured method five trial lines and its
// report line, per placeholder "<label>: 0 ps") and gives, for each measured method, the sum of
// the keys its lookups yielded in one pass over the map. A trial's checksum is the one before
// plus that pass sum plus the fastest trial so far, so the sum follows from the printed trial
// ticks and checksums; it must come out the same for all five trials.
std::map<std::string, uint64_t> pass_sums_of(const std::string& out, const std::string& param) {
    std::map<std::string, uint64_t> sums;
    const std::vector<std::string> lines = lines_of(out);
    size_t at = 0;
    const auto next = [&]() -> const std::string& {
        static const std::string missing = "(no more lines)";
        return at < lines.size() ? lines[at++] : missing;
    };
    EXPECT_EQ(next(), param);
    const std::regex trial("td=([0-9]+) \\([0-9]+\\) sum=([0-9a-f]+)");
    for (const Method& m : kCatalogue) {
        SCOPED_TRACE(m.label);
        if (!m.measured) {
            EXPECT_EQ(next(), std::string(m.label) + ": 0 ps");
            continue;
        }
        uint64_t fastest = ~uint64_t{0};
        uint64_t checksum = 0;
        std::vector<uint64_t> per_trial;
        for (int t = 0; t < 5; ++t) {
            const std::string& line = next();
            std::smatch match;
            if (!std::regex_match(line, match, trial)) {
                ADD_FAILURE() << "not a trial line: " << line;
                return sums;
            }
            const uint64_t ticks = std::stoull(match[1]);
            const uint64_t sum = std::stoull(match[2], nullptr, 16);
            fastest = std::min(fastest, ticks);
            per_trial.push_back(sum - checksum - fastest);
            checksum = sum;
        }
        for (uint64_t s : per_trial) {
            EXPECT_EQ(s, per_trial[0]) << "the checksums do not follow from one pass sum";
        }
        sums[m.label] = per_trial[0];
        EXPECT_TRUE(std::regex_match(next(), std::regex(std::string(m.label) + ": [0-9]+ ps")));
    }
    EXPECT_EQ(at, lines.size()) << "lines after the report";
    return sums;
}

// Slot words are 4 bytes a slot, values 8, the first table has 32 slots and each growth doubles
// it; growths come at the 29th key (64 slots) and the 57th (128 slots).
uint64_t slot_words_bytes(uint32_t bits) {
    return uint64_t{4} << bits;
}
uint64_t values_bytes(uint32_t bits) {
    return uint64_t{8} << bits;
}

struct InsertionCase {
    const char* name;
    Refusal refusal;
    uint32_t first_missing;  // the keys first_missing .. last_missing are left out of the table
    uint32_t last_missing;
};

// 64 records, a cyclic map, one pass: every method's lookups yield 0 + 1 + .. + 63 = 2016 per
// pass, but DpaHashSearch yields 0 for each key that could not be inserted.
TEST(RefusedMalloc, DpaHashInsertionsThatCannotAllocateLeaveTheirKeysOut) {
    SKIP_IN_SANITIZER_BUILD();
    SKIP_WITHOUT_SHIM();
    const InsertionCase cases[] = {
        // Each insertion tries again and fails again: the table never gets its arrays.
        {"first slot words, always", {slot_words_bytes(5), 1, 0}, 0, 63},
        // Slot words granted, values refused: the insertion gives the words back and fails;
        // the sixth insertion gets both and builds the table.
        {"first values, five times", {values_bytes(5), 1, 5}, 0, 4},
        // The first request of that size is the first table's values; the second, the slot
        // words of 64 slots: the table stays at 32 slots with its first 28 keys.
        {"growth to 64 slots, slot words always", {slot_words_bytes(6), 2, 0}, 28, 63},
        {"growth to 128 slots, values always", {values_bytes(7), 1, 0}, 56, 63},
        // Refused once: the 29th key is left out, the 30th grows the table.
        {"growth to 64 slots, values once", {values_bytes(6), 1, 1}, 28, 28},
    };
    const std::string param =
        "Param: runs=1 flags=0x02 tbl_size=64 map_size=64 hashtbl_size=128 total_runs=64 seed=0";
    for (const InsertionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run_refusing({"-t", "64", "-r", "1", "-v"}, c.refusal);
        ASSERT_EQ(o.signal, 0);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        const std::map<std::string, uint64_t> sums = pass_sums_of(o.out, param);
        uint64_t missing = 0;
        for (uint32_t k = c.first_missing; k <= c.last_missing; ++k) {
            missing += k;
        }
        for (const auto& [label, sum] : sums) {
            EXPECT_EQ(sum, label == std::string("DpaHashSearch") ? 2016 - missing : 2016) << label;
        }
    }
}

TEST(RefusedMalloc, TableRowStaysWholeWithoutTheDpaHash) {
    SKIP_IN_SANITIZER_BUILD();
    SKIP_WITHOUT_SHIM();
    const Outcome o = run_refusing({"-t", "64", "-r", "1", "-f", "4"}, {slot_words_bytes(5), 1, 0});
    ASSERT_EQ(o.signal, 0);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(std::regex_match(o.out, std::regex("Direct Hash Tree Linear\n([0-9]+ ){15}\n")))
        << o.out;
}

// Sizes of the blocks the standard containers ask for, learnt with an allocator that records
// every request and passes it on to std::allocator, which takes it from malloc.
std::vector<std::pair<size_t, size_t>>* g_requests = nullptr;  // (element size, count)

template <class T>
struct RecordingAllocator {
    using value_type = T;
    RecordingAllocator() = default;
    template <class U>
    RecordingAllocator(const RecordingAllocator<U>& /*other*/) {}  // NOLINT: rebinding
    T* allocate(size_t n) {
        if (g_requests != nullptr) {
            g_requests->emplace_back(sizeof(T), n);
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
    template <class U>
    bool operator==(const RecordingAllocator<U>& /*other*/) const {
        return true;
    }
};

struct ContainerRequests {
    size_t ordered_node = 0;
    size_t hash_node = 0;
    std::vector<size_t> bucket_arrays;  // in the order the hash map asks for them
};

// What building the program's two containers over `entries` keys asks malloc for.
ContainerRequests container_requests(uint32_t entries) {
    using Value = std::pair<const int32_t, const seekbench::TableRecord*>;
    static_assert(std::is_same_v<Value, seekbench::OrderedIndex::value_type>);
    static_assert(std::is_same_v<Value, seekbench::HashIndex::value_type>);
    ContainerRequests found;
    std::vector<std::pair<size_t, size_t>> requests;
    g_requests = &requests;
    {
        std::map<int32_t, const seekbench::TableRecord*, std::less<int32_t>,
                 RecordingAllocator<Value>>
            ordered;
        ordered.insert({0, nullptr});
        found.ordered_node = requests.at(0).first;
    }
    requests.clear();
    {
        std::unordered_map<int32_t, const seekbench::TableRecord*, std::hash<int32_t>,
                           std::equal_to<int32_t>, RecordingAllocator<Value>>
            hashed;
        for (uint32_t i = 0; i < entries; ++i) {
            hashed.insert({static_cast<int32_t>(i), nullptr});
        }
    }
    g_requests = nullptr;
    for (const auto& [element, count] : requests) {
        if (count == 1 && found.hash_node == 0) {
            found.hash_node = element;
        } else if (count > 1) {
            found.bucket_arrays.push_back(element * count);
        }
    }
    return found;
}

struct ContainerCase {
    const char* name;
    Refusal refusal;
    const char* index;
};

// A refused node or bucket array while a container is filled: the one line and status 2, the
// "Param:" line already printed, no report.
TEST(RefusedMalloc, ContainerThatCannotAllocateEndsTheRun) {
    SKIP_IN_SANITIZER_BUILD();
    SKIP_WITHOUT_SHIM();
    const ContainerRequests sizes = container_requests(64);
    ASSERT_NE(sizes.ordered_node, 0u);
    ASSERT_NE(sizes.hash_node, 0u);
    ASSERT_GE(sizes.bucket_arrays.size(), 2u) << "the hash map of 64 keys rehashes at least once";
    const ContainerCase cases[] = {
        {"ordered map, first node", {sizes.ordered_node, 1, 1}, "the ordered map"},
        {"ordered map, 40th node", {sizes.ordered_node, 40, 1}, "the ordered map"},
        {"hash map, first node", {sizes.hash_node, 1, 1}, "the hash map"},
        {"hash map, 40th node", {sizes.hash_node, 40, 1}, "the hash map"},
        {"hash map, first bucket array", {sizes.bucket_arrays[0], 1, 1}, "the hash map"},
        {"hash map, a rehash", {sizes.bucket_arrays.back(), 1, 1}, "the hash map"},
    };
    const std::string param =
        "Param: runs=1 flags=00 tbl_size=64 map_size=64 hashtbl_size=128 total_runs=64 seed=0\n";
    for (const ContainerCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " (" << c.refusal.size << " bytes)");
        expect_out_of_memory(run_refusing({"-t", "64", "-r", "1"}, c.refusal),
                             no_memory_line(c.index, 64, "entries"), param);
    }
}

}  // namespace
