// What the program prints that does not vary from run to run: the usage text and the catalogue's
// labels in their order. Tests that run the executable compare against these.
#pragma once

#include "measure/catalogue.h"

namespace seekbench_test {

inline constexpr char kUsage[] =
    "seekbench -v -f<flags> -r<runs> -t<tbl_size> -m<map_size> -z<hashtbl_size> -s<seed>\n"
    "  -v,-verbose\n"
    "  -f,-flags [1=RAND,2=VERBOSE,4=TABLE,8=NOSTAT,16=NOSLOW,32=HASHCOL]\n";

// The catalogue as a script that reads seekbench's report hard-codes it: the fifteen labels in
// their order, whether the method is measured (a placeholder always reports 0) and whether it is
// slow (NOSLOW leaves it out). Written out here, not read from the program, so that a label, an
// entry's place or its kind changed in the program fails the tests.
using Method = seekbench::CatalogueEntry;
inline constexpr Method kCatalogue[] = {
    // label, measured, slow
    {"DirectSearch", true, false},       //  1
    {"HashSearch", false, false},        //  2
    {"AVLTreeSearch", false, false},     //  3
    {"StdSetSearch", false, false},      //  4
    {"StdMapSearch", true, false},       //  5
    {"StdUMapSearch", true, false},      //  6
    {"StdBinarySearch", true, false},    //  7
    {"BinarySearch", true, false},       //  8
    {"BinarySearch_BL", false, false},   //  9
    {"StdLowerBound", true, false},      // 10
    {"HashSearchDirect", false, false},  // 11
    {"DpaHashSearch", true, false},      // 12
    {"LinearSearch", true, true},        // 13
    {"LinearSearch_NB", false, true},    // 14
    {"StdFindSearch", true, true},       // 15
};

// Built with a sanitizer: address-space limits and a preloaded malloc mean nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace seekbench_test
