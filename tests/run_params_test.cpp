// The defaults and the "Param:" line they produce.
#include "driver/run_params.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace seekbench {
namespace {

// Captures the text that print_param_line writes to a stdio stream by giving it an in-memory
// stream, so a case can compare the whole line, newline included.
std::string param_line(const RunParams& p) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    print_param_line(out, p);
    // Closing flushes the stream and settles text and size, so it has to come before either is
    // read. The buffer outlives the stream and then belongs to this function.
    std::fclose(out);
    std::string line(text, size);
    // open_memstream allocates the buffer with malloc, hence free, and only once the string holds
    // its own copy.
    std::free(text);
    return line;
}

// Zero stands for "not given", which is what fill_defaults replaces. The argument order differs
// from the printed order: runs comes fourth here but first in the line, so a case that sets only
// the seed needs three zeros before it.
RunParams given(uint32_t flags, uint32_t tbl_size, uint32_t map_size, uint32_t runs = 0,
                uint32_t hashtbl_size = 0, uint32_t seed = 0) {
    RunParams p;
    p.flags = flags;
    p.tbl_size = tbl_size;
    p.map_size = map_size;
    p.runs = runs;
    p.hashtbl_size = hashtbl_size;
    p.seed = seed;
    return p;
}

struct DefaultsCase {
    const char* what;
    RunParams given;
    const char* line;
};

// The expected lines follow from a few rules: tbl_size falls back to 256, map_size to tbl_size or,
// with RAND, to 8 times it, hashtbl_size to twice tbl_size, and runs to 1048576 / map_size,
// truncated but at least 1. With tbl_size 100 and RAND, map_size is 800, runs is 1048576 / 800 =
// 1310 and total_runs is 1310 * 800 = 1048000.
TEST(FillDefaults, ParamLines) {
    // Flags 33 is 0x21 and so includes RAND, which gives the larger map. The largest RAND table is
    // the last whose default map fits 32 bits: 536870911 * 8 = 4294967288.
    const DefaultsCase cases[] = {
        {"nothing given", given(0, 0, 0),
         "Param: runs=4096 flags=00 tbl_size=256 map_size=256 hashtbl_size=512 "
         "total_runs=1048576 seed=0\n"},
        {"RAND", given(kFlagRand, 0, 0),
         "Param: runs=512 flags=0x01 tbl_size=256 map_size=2048 hashtbl_size=512 "
         "total_runs=1048576 seed=0\n"},
        {"RAND, seed 7", given(kFlagRand, 0, 0, 0, 0, 7),
         "Param: runs=512 flags=0x01 tbl_size=256 map_size=2048 hashtbl_size=512 "
         "total_runs=1048576 seed=7\n"},
        {"tbl_size 1000", given(0, 1000, 0),
         "Param: runs=1048 flags=00 tbl_size=1000 map_size=1000 hashtbl_size=2000 "
         "total_runs=1048000 seed=0\n"},
        {"tbl_size 100, RAND", given(kFlagRand, 100, 0),
         "Param: runs=1310 flags=0x01 tbl_size=100 map_size=800 hashtbl_size=200 "
         "total_runs=1048000 seed=0\n"},
        {"tbl_size 3", given(0, 3, 0),
         "Param: runs=349525 flags=00 tbl_size=3 map_size=3 hashtbl_size=6 "
         "total_runs=1048575 seed=0\n"},
        {"map_size 1048576", given(0, 0, 1048576),
         "Param: runs=1 flags=00 tbl_size=256 map_size=1048576 hashtbl_size=512 "
         "total_runs=1048576 seed=0\n"},
        {"map_size 1048577", given(0, 0, 1048577),
         "Param: runs=1 flags=00 tbl_size=256 map_size=1048577 hashtbl_size=512 "
         "total_runs=1048577 seed=0\n"},
        {"map_size 3000000", given(0, 0, 3000000),
         "Param: runs=1 flags=00 tbl_size=256 map_size=3000000 hashtbl_size=512 "
         "total_runs=3000000 seed=0\n"},
        {"map_size 10, tbl_size 5", given(0, 5, 10),
         "Param: runs=104857 flags=00 tbl_size=5 map_size=10 hashtbl_size=10 "
         "total_runs=1048570 seed=0\n"},
        {"HASHCOL and hashtbl_size", given(kFlagHashCol, 0, 0, 0, 5),
         "Param: runs=4096 flags=0x20 tbl_size=256 map_size=256 hashtbl_size=5 "
         "total_runs=1048576 seed=0\n"},
        {"none of the six flags", given(0xffffffc0u, 0, 0),
         "Param: runs=4096 flags=0xffffffc0 tbl_size=256 map_size=256 hashtbl_size=512 "
         "total_runs=1048576 seed=0\n"},
        {"flags 33", given(33, 0, 0),
         "Param: runs=512 flags=0x21 tbl_size=256 map_size=2048 hashtbl_size=512 "
         "total_runs=1048576 seed=0\n"},
        {"flags 256", given(256, 0, 0),
         "Param: runs=4096 flags=0x100 tbl_size=256 map_size=256 hashtbl_size=512 "
         "total_runs=1048576 seed=0\n"},
        // A product of 2^32 or more is carried in 64 bits, never wrapped.
        {"total_runs past 32 bits", given(0, 0, 1073741824, 1048576),
         "Param: runs=1048576 flags=00 tbl_size=256 map_size=1073741824 hashtbl_size=512 "
         "total_runs=1125899906842624 seed=0\n"},
        {"largest table", given(0, 1073741824, 0),
         "Param: runs=1 flags=00 tbl_size=1073741824 map_size=1073741824 "
         "hashtbl_size=2147483648 total_runs=1073741824 seed=0\n"},
        {"largest RAND table with a default map", given(kFlagRand, 536870911, 0),
         "Param: runs=1 flags=0x01 tbl_size=536870911 map_size=4294967288 "
         "hashtbl_size=1073741822 total_runs=4294967288 seed=0\n"},
    };
    for (const DefaultsCase& c : cases) {
        // fill_defaults changes its argument, so it works on a copy of the const case.
        RunParams p = c.given;
        fill_defaults(p);
        EXPECT_EQ(param_line(p), c.line) << c.what;
    }
}

// Each value differs from the default it would otherwise get: map_size would be 56 (7 * 8 with
// RAND), hashtbl_size 14 and runs 1048576 / 9 = 116508. The numbers also differ from one another,
// so a mix-up of two fields shows.
TEST(FillDefaults, KeepsWhatWasGiven) {
    RunParams p = given(kFlagRand | kFlagVerbose, 7, 9, 3, 11, 13);
    fill_defaults(p);
    EXPECT_EQ(p.runs, 3u);
    EXPECT_EQ(p.flags, kFlagRand | kFlagVerbose);
    EXPECT_EQ(p.tbl_size, 7u);
    EXPECT_EQ(p.map_size, 9u);
    EXPECT_EQ(p.hashtbl_size, 11u);
    EXPECT_EQ(p.seed, 13u);
}

}  // namespace
}  // namespace seekbench
