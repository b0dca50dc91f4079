// The five timed trials of one measured method.
//
// A trial makes `runs` passes over the whole lookup map. Each lookup reads the map entry, reads
// the key of the record it names and hands that key to the method's lookup body, which finds a
// record by its own means and yields that record's key; the key is added, sign-extended, to the
// checksum. The body is a template parameter so that it is inlined into the pass loop: inside a
// trial nothing runs but the lookups, the checksum additions and the loop control. A method that
// is itself a call (bsearch, dpa_find) makes that call for every lookup, and every lookup makes
// all its own loads: none is shared with another lookup or lifted out of the loop.
//
// The fastest trial, in picoseconds divided by the lookups of one trial, is the method's result.
#pragma once

#include <cstdint>

#include "code_placement.h"
#include "measure/clock.h"
#include "measure/report.h"
#include "shared_types.h"

namespace seekbench {

inline constexpr int kTrialsPerMethod = 5;

// What the trials of every method read.
struct TrialInput {
    const TableRecord* records = nullptr;
    const uint32_t* lookup_map = nullptr;
    uint32_t map_size = 0;
    uint32_t runs = 0;
    bool verbose = false;  // one line per trial
    bool table = false;    // report as a bare table cell
};

struct TrialResult {
    uint64_t min_ticks = 0;      // fastest trial, in counter ticks
    int64_t checksum = 0;        // keys yielded plus the running minimum after each trial
    uint64_t ps_per_lookup = 0;  // what was reported
};

// Picoseconds per lookup for a tick count over `lookups` lookups; 0 when there are none.
inline uint64_t per_lookup_ps(uint64_t ticks, uint64_t lookups) {
    return lookups == 0 ? 0 : ticks_to_ps(ticks) / lookups;
}

// `runs` passes over the map; returns the checksum with every yielded key added. `lookup` is
// run_trials' own copy of the body (see there).
//
// While the lookups of a pass run, the harness holds four registers: the map entry, the map's
// end, the record table and the checksum. What a pass needs only at its start, the passes left
// and the map's start, is kept in memory (volatile, so read and written once a pass), so that it
// takes no register from the lookups: in a body that needs many registers the compiler would
// otherwise keep it and spill a value of the lookup instead, reloading it on every lookup. An
// empty map makes no pass, so that every pass goes straight into its first lookup.
template <class Lookup>
[[gnu::always_inline]] inline uint64_t run_passes(const TrialInput& in, uint64_t checksum,
                                                  Lookup& lookup) {
    const TableRecord* const records = in.records;
    const uint32_t* const map_end = in.lookup_map + in.map_size;
    volatile uint32_t passes_left = in.map_size == 0 ? 0 : in.runs;
    const uint32_t* volatile pass_start = in.lookup_map;
    // The passes start at the next 256-byte boundary (no-ops run once a trial to reach it), so
    // that the loops lie at the same addresses within their page whatever the code of the trial
    // before them, as long as it stays below 256 bytes: their lines and the lines' pairs alike.
    asm volatile(".p2align 8");
    while (passes_left != 0) {
        passes_left = passes_left - 1;
        const uint32_t* entry = pass_start;
        // Tells the compiler the map and the records may have changed since the last pass, so
        // that it cannot compute one pass and multiply it by the number of passes. It emits no
        // instruction.
        asm volatile("" : : "r"(entry), "r"(records) : "memory");
        do {
            // Tells the compiler that memory may have changed before every lookup, so that no
            // load of a lookup can be served by an earlier lookup's read or lifted out of the
            // loop: a key that every lookup reads (the first probe of a search, the table's first
            // record) is read again by each lookup, as are an index's fields. It emits no
            // instruction, and values held in registers stay there: the body's captures among
            // them, since the body is a local whose address no one else has.
            asm volatile("" : : : "memory");
            const int32_t key = records[*entry].key;
            const int32_t found = lookup(key);
            checksum += static_cast<uint64_t>(static_cast<int64_t>(found));
        } while (++entry != map_end);
    }
    // Pins the passes between the two clock reads.
    asm volatile("" : "+r"(checksum) : : "memory");
    return checksum;
}

// Times one method over five trials, prints the verbose lines when asked, and reports the
// fastest trial under `label`. It is inlined into each method's timed function (run_trials, or
// run_trials_top_at_16 below), a function of its own on a page of its own (see
// code_placement.h), so that no other method's code moves its loop.
//
// The body is copied into a local before the first trial. A parameter larger than two registers
// is passed in memory that the caller owns, and the barrier before every lookup makes the
// compiler read such a body's captures from there again on every lookup, where a body of two
// registers keeps them in registers: one method would pay loads that another does not. The
// local copy, whose address never leaves this function once run_passes is inlined into it,
// lives in registers whatever the body's size, so that every method pays the same harness.
template <class Lookup>
inline TrialResult time_trials(const char* label, const TrialInput& in, const Lookup& lookup_arg) {
    Lookup lookup = lookup_arg;
    const uint64_t total_lookups = uint64_t{in.runs} * in.map_size;
    uint64_t minimum = ~uint64_t{0};
    uint64_t checksum = 0;  // kept unsigned so that it wraps modulo 2^64
    for (int trial = 0; trial < kTrialsPerMethod; ++trial) {
        const uint64_t t0 = ticks_now();
        checksum = run_passes(in, checksum, lookup);
        const uint64_t td = ticks_now() - t0;
        if (td < minimum) {
            minimum = td;
        }
        checksum += minimum;
        if (in.verbose) {
            print_trial_line(td, per_lookup_ps(td, total_lookups), static_cast<int64_t>(checksum));
        }
    }
    TrialResult result;
    result.min_ticks = minimum;
    result.checksum = static_cast<int64_t>(checksum);
    result.ps_per_lookup = per_lookup_ps(minimum, total_lookups);
    report_method(label, result.ps_per_lookup, in.table);
    return result;
}

// A method's timed trials, every loop on a 64-byte line (see CMakeLists.txt). `flatten` inlines
// time_trials whole, after g++ has optimised it as a function of its own, so that each method's
// code is what it was with the trials written here; marked always_inline instead, time_trials
// came out with other registers in every method.
template <class Lookup>
SEEKBENCH_TIMED_CODE [[gnu::flatten]] TrialResult run_trials(const char* label,
                                                             const TrialInput& in,
                                                             const Lookup& lookup) {
    return time_trials(label, in, lookup);
}

// The same for a method whose search loop g++ rotates (enters it by a jump to its last block)
// and which runs faster with the loop's top 16 bytes into its line than at its start. Under g++
// on x86-64 the jump targets of these trials are aligned to 16 bytes, not to 64: the block that
// enters the loop heads the loop over the lookups and so starts a line, and the loop's top
// follows it at the next 16-byte boundary, in the same line. bench/placement loops checks that
// it lies there. Elsewhere it is run_trials under another name.
template <class Lookup>
SEEKBENCH_TIMED_CODE [[gnu::flatten]] SEEKBENCH_JUMP_TARGETS_ON_16 TrialResult
run_trials_top_at_16(const char* label, const TrialInput& in, const Lookup& lookup) {
    return time_trials(label, in, lookup);
}

}  // namespace seekbench
