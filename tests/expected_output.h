// What the program prints that does not vary from run to run: the usage text and the catalogue's
// labels in their order. Tests that run the executable compare against these.
#pragma once

#include <span>

#include "measure/catalogue.h"

namespace seekbench_test {

inline constexpr char kUsage[] =
    "seekbench -v -f<flags> -r<runs> -t<tbl_size> -m<map_size> -z<hashtbl_size> -s<seed>\n"
    "  -v,-verbose\n"
    "  -f,-flags [1=RAND,2=VERBOSE,4=TABLE,8=NOSTAT,16=NOSLOW,32=HASHCOL]\n";

// The catalogue's entries in their order, as the program itself lists them; NOSLOW keeps those
// that are not slow.
using Method = seekbench::CatalogueEntry;
inline const std::span<const Method> kCatalogue = seekbench::catalogue_entries();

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
