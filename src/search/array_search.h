// The array search methods: lookup bodies that find a record in the sorted record table itself,
// with no index. Each body takes the wanted key K and yields the key of the record it found.
//
// The record table holds records 0 .. tbl_size-1 with keys strictly ascending (record i has key
// i in a run), and record tbl_size, one past the last, is readable and has key 0. A run only
// ever looks up keys that the table holds.
//
// Absent keys (a key that no record holds):
// - std_binary_search_key, binary_search_key: outside their contract. Debug builds stop on an
//   assert(); Release builds test nothing (bsearch would return null and the binary search's
//   range would empty and run past the table).
// - std_lower_bound_key: yields 0 ("no record"). For a key above every key it stops at record
//   tbl_size and reads its key 0 there, which is not K.
// - linear_search_key, std_find_search_key: stop at record tbl_size and yield its key, 0.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>

#include "shared_types.h"

namespace seekbench {

// The key argument that bsearch hands to compare_key_record carries K in its value, not an
// address. Its low 32 bits are K; bit 32 is set so that the argument is never a null pointer
// (bsearch's key parameter is declared non-null, and K 0 would otherwise be exactly that).
static_assert(sizeof(uintptr_t) >= 8, "the bsearch key argument needs a 64-bit pointer");
inline constexpr uintptr_t kKeyArgumentTag = uintptr_t{1} << 32;

// The tag is made afresh for every key (the empty asm emits nothing but hides the constant):
// held in a register across the lookup loop instead, it took one of the few registers that
// survive the call of bsearch, and g++ then kept a value of the loop on the stack and read it
// back on every lookup.
inline const void* key_argument(int32_t key) {
    uintptr_t tag = kKeyArgumentTag;
    asm volatile("" : "+r"(tag));
    const uintptr_t bits = uintptr_t{static_cast<uint32_t>(key)} | tag;
    return reinterpret_cast<const void*>(bits);
}

// bsearch comparator: K (the low 32 bits of key_arg) minus the record's key, as a 32-bit
// difference. Negative when K sorts before the record's key, 0 when equal, positive after. The
// sign is the order as long as the two keys are less than 2^31 apart, which holds for every key
// of a run (0 .. 2^30-1). Reads one value from memory: the record's key.
int compare_key_record(const void* key_arg, const void* record);

// The C library's own bsearch. With optimisation on, glibc's <stdlib.h> also defines an inline
// copy of bsearch that the compilers expand in place, calling the comparator directly instead of
// through the address bsearch received. g++ leaves a function declared under the library's symbol
// name alone, so each lookup is a direct call of the library's bsearch. clang++ expands the copy
// even through such a declaration; there the address of bsearch, which is always the library's
// function, is hidden from the compiler by an empty asm (no instruction), and each lookup calls
// the library's bsearch through it. Either way bsearch calls the comparator through the pointer
// for every probe.
#if defined(__clang__)
using BsearchFunction = void* (*)(const void*, const void*, std::size_t, std::size_t,
                                  int (*)(const void*, const void*));
inline BsearchFunction library_bsearch() {
    BsearchFunction function = &std::bsearch;
    // The address is taken afresh for each call (volatile) and, on x86-64, in rax: clang++ put it
    // in one of the six registers that survive the call, and then kept one of the loop's own
    // values on the stack, read back on every lookup.
#if defined(__x86_64__)
    asm volatile("" : "+a"(function));
#else
    asm volatile("" : "+r"(function));
#endif
    return function;
}
#else
extern "C" void* seekbench_library_bsearch(const void* key, const void* base, std::size_t count,
                                           std::size_t size,
                                           int (*compare)(const void*,
                                                          const void*)) __asm__("bsearch");
inline auto* library_bsearch() {
    return &seekbench_library_bsearch;
}
#endif

// StdBinarySearch: the C library's bsearch over records 0 .. tbl_size-1.
inline int32_t std_binary_search_key(const TableRecord* records, uint32_t tbl_size, int32_t key) {
    const void* found = library_bsearch()(key_argument(key), records, tbl_size, sizeof(TableRecord),
                                          compare_key_record);
    assert(found != nullptr && "StdBinarySearch: key not in the table");
    return static_cast<const TableRecord*>(found)->key;
}

// An observer that ignores every probe; it compiles away.
struct IgnoreProbes {
    void operator()(uint64_t /*record_index*/) const {}
};

// BinarySearch, with an observer that is told the index of every record probed, in order.
//
// The records base .. base+n-1 still hold K. Each probe reads record base + n/2; a match is the
// loop's only exit. Otherwise c = (probed key < K) picks the part above the probe (base moves
// to the probe + 1, length floor((n-1)/2)) or the part below (base stays, length floor(n/2)):
// the base by a conditional select, the length by (n - c) / 2, so the narrowing has no branch.
// The loop does not test for an empty range; with K present it ends within
// floor(log2 tbl_size) + 1 probes, each inside records 0 .. tbl_size-1.
template <class Observe>
inline int32_t binary_search_key_observed(const TableRecord* records, uint32_t tbl_size,
                                          int32_t key, Observe&& on_probe) {
    uint64_t base = 0;
    uint64_t n = tbl_size;
    uint64_t probe = n / 2;
    for (;;) {
        assert(n != 0 && "BinarySearch: key not in the table");
        on_probe(probe);
        const int32_t probed_key = records[probe].key;
        if (probed_key == key) {
            return probed_key;
        }
        uint64_t c = probed_key < key ? 1 : 0;
        // Hides where c came from. Without it the compilers either turn the select below back
        // into a branch on the comparison (g++), or, since the loop's only exit yields a value
        // equal to K and the loop has no side effect, drop the search altogether (clang++).
        // It emits no instruction.
        asm volatile("" : "+r"(c));
        base = c != 0 ? probe + 1 : base;
        n = (n - c) / 2;
        probe = base + n / 2;
    }
}

inline int32_t binary_search_key(const TableRecord* records, uint32_t tbl_size, int32_t key) {
    return binary_search_key_observed(records, tbl_size, key, IgnoreProbes{});
}

// StdLowerBound: std::lower_bound over records 0 .. tbl_size-1, then one equality test. The
// record at the position found is read without testing the position against tbl_size: when
// every key is below K the position is tbl_size, a readable record with key 0.
inline int32_t std_lower_bound_key(const TableRecord* records, uint32_t tbl_size, int32_t key) {
    const TableRecord* pos =
        std::lower_bound(records, records + tbl_size, key,
                         [](const TableRecord& record, int32_t k) { return record.key < k; });
    const int32_t found_key = pos->key;
    return found_key == key ? found_key : 0;
}

// Reads the key of the record at `at` from memory. The scans stop at a record whose key they
// have just compared, so the compiler would otherwise reuse the scan's load (or K itself) for
// the key they yield; hiding the address makes that a read of its own. It emits no instruction.
inline int32_t read_key_again(const TableRecord* at) {
    asm("" : "+r"(at));
    return at->key;
}

// LinearSearch: scans indices upward from 0 and reads the key again at the index it stopped at;
// tbl_size when nothing matched.
inline int32_t linear_search_key(const TableRecord* records, uint32_t tbl_size, int32_t key) {
    uint32_t i = 0;
    while (i < tbl_size && records[i].key != key) {
        ++i;
    }
    return read_key_again(records + i);
}

// StdFindSearch: std::find_if over records 0 .. tbl_size-1, then the key read at the position
// found; the end position is record tbl_size.
inline int32_t std_find_search_key(const TableRecord* records, uint32_t tbl_size, int32_t key) {
    const TableRecord* pos =
        std::find_if(records, records + tbl_size,
                     [key](const TableRecord& record) { return record.key == key; });
    return read_key_again(pos);
}

}  // namespace seekbench
