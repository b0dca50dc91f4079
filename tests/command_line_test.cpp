// The option loop in-process: argument vectors and the run parameters they give, or their
// rejection.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace seekbench {
namespace {

// argv as main() gets it: mutable words, the program's name first, a null pointer last.
struct Argv {
    // Owns the characters that pointers refers to, so an Argv must outlive the parse. A copied
    // Argv would still point into the words of the original, which is why the tests build each one
    // in place.
    std::vector<std::string> words;
    std::vector<char*> pointers;

    // The pointers are taken only after the last word is in. Growing the vector moves its strings,
    // and a short string keeps its characters inside the object, so a pointer taken earlier could
    // dangle.
    explicit Argv(const std::vector<std::string>& args) : words{"seekbench"} {
        words.insert(words.end(), args.begin(), args.end());
        for (std::string& w : words) {
            pointers.push_back(w.data());
        }
        // parse_command_line receives no count, so this null is the only mark of where the words
        // end.
        pointers.push_back(nullptr);
    }
    char** data() { return pointers.data(); }
};

// A field that a row leaves out is expected to be 0, so each row also checks that its options
// touched nothing else. Designated initializers must follow this declaration order, which is why
// rows give .flags before .tbl_size and .seed last.
struct Expected {
    uint32_t runs = 0, flags = 0, tbl_size = 0, map_size = 0, hashtbl_size = 0, seed = 0;
};

struct LoopCase {
    std::vector<std::string> args;
    std::optional<Expected> expected;  // nullopt: a usage fault
};

constexpr std::nullopt_t kFault = std::nullopt;

// Brackets keep empty words and stray spaces visible in a failure: {"-t", "5 "} becomes " [-t] [5
// ]".
std::string describe(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) {
        s += " [" + a + "]";
    }
    return s;
}

// The parser only records what was given: an empty command line is accepted with every field 0,
// and the sizes derived from tbl_size are not filled in here.
TEST(CommandLine, AcceptedAndRejected) {
    // 2^32 - 1, all 32 bits set, which is what -1 becomes as flags or as a seed.
    const uint32_t kAll = 4294967295;
    // Seeds and flags keep the low 32 bits, so -f 0x100000004 gives 4, while sizes are checked at
    // full width: 4294967297 is a fault although its low 32 bits are 1. Flags are or-ed together,
    // so 2, -v, the RAND bit of -s and 32 make 35. At the RAND limit, 8 x 536870911 is 4294967288
    // and still fits; one record more gives 2^32. An explicit -m lifts that limit, since no
    // default map is needed.
    const std::vector<LoopCase> cases = {
        {{}, Expected{}},
        // Each option, short and long.
        {{"-v"}, Expected{.flags = 2}},
        {{"-verbose"}, Expected{.flags = 2}},
        {{"-r", "8"}, Expected{.runs = 8}},
        {{"--runs", "8"}, Expected{.runs = 8}},
        {{"/RUNS", "8"}, Expected{.runs = 8}},
        {{"-t256"}, Expected{.tbl_size = 256}},
        {{"-tbl_size", "256"}, Expected{.tbl_size = 256}},
        {{"-m", "10", "-t", "5"}, Expected{.tbl_size = 5, .map_size = 10}},
        {{"-t", "5", "--map_size", "10"}, Expected{.tbl_size = 5, .map_size = 10}},
        {{"-z5"}, Expected{.hashtbl_size = 5}},
        {{"//HASHTBL_SIZE", "0x20"}, Expected{.hashtbl_size = 32}},
        {{"-vt8"}, Expected{.flags = 2, .tbl_size = 8}},
        {{"-vvr", "3"}, Expected{.runs = 3, .flags = 2}},
        // Seeds and flags: 32 bits of any number; -s always sets RAND, -f RAND leaves seed 0.
        {{"-s", "7"}, Expected{.flags = 1, .seed = 7}},
        {{"-s", "0"}, Expected{.flags = 1}},
        {{"-f", "1"}, Expected{.flags = 1}},
        {{"-s", "4294967296"}, Expected{.flags = 1, .seed = 0}},
        {{"-s", "-1"}, Expected{.flags = 1, .seed = kAll}},
        {{"--seed", "0x7fffffff"}, Expected{.flags = 1, .seed = 0x7fffffff}},
        {{"-f", "-1"}, Expected{.flags = kAll}},
        {{"-f", "-64"}, Expected{.flags = 4294967232}},
        {{"-f", "64"}, Expected{.flags = 64}},
        {{"-f", "4", "-f", "8"}, Expected{.flags = 12}},
        {{"-f", "0x100000004"}, Expected{.flags = 4}},
        {{"-v", "-v"}, Expected{.flags = 2}},
        {{"-vv"}, Expected{.flags = 2}},
        {{"-f", "2", "-v", "-s", "3", "-f", "32"}, Expected{.flags = 35, .seed = 3}},
        // Last value wins.
        {{"-t", "10", "-t", "20"}, Expected{.tbl_size = 20}},
        {{"-s", "5", "-s", "6"}, Expected{.flags = 1, .seed = 6}},
        // Bounds.
        {{"-r", "1"}, Expected{.runs = 1}},
        {{"-r", "1048576"}, Expected{.runs = 1048576}},
        {{"-r", "0"}, kFault},
        {{"-r", "1048577"}, kFault},
        {{"-t", "1073741824"}, Expected{.tbl_size = 1073741824}},
        {{"-t", "0"}, kFault},
        {{"-t", "1073741825"}, kFault},
        {{"-m", "1073741824"}, Expected{.map_size = 1073741824}},
        {{"-m", "0"}, kFault},
        {{"-m", "1073741825"}, kFault},
        {{"-z", "1073741824"}, Expected{.hashtbl_size = 1073741824}},
        {{"-z", "0"}, kFault},
        {{"-z", "1073741825"}, kFault},
        {{"-t", "-1"}, kFault},
        {{"-t", "4294967297"}, kFault},
        {{"-t", "99999999999999999999"}, kFault},
        // Missing and malformed numbers.
        {{"-t"}, kFault},
        {{"-v", "-f"}, kFault},
        {{"-s"}, kFault},
        {{"--runs"}, kFault},
        {{"-t", "abc"}, kFault},
        {{"-t", "12k"}, kFault},
        {{"-t", "0x"}, kFault},
        {{"-t", ""}, kFault},
        {{"-t", "5 "}, kFault},
        {{"-f", "1x"}, kFault},
        {{"-f", "-"}, kFault},
        {{"-s", "--"}, kFault},
        {{"-tbl_size=256"}, kFault},
        // Letters that are no option, and "?".
        {{"-V"}, kFault},
        {{"-h"}, kFault},
        {{"-x"}, kFault},
        {{"-?"}, kFault},
        {{"/?"}, kFault},
        {{"-vx5"}, kFault},
        {{"-Verbose"}, Expected{.flags = 2}},  // long names ignore case; short letters do not
        // Operands, anywhere.
        {{"5"}, kFault},
        {{"foo"}, kFault},
        {{"foo", "-v"}, kFault},
        {{"-v", "foo"}, kFault},
        {{"-r", "1", "2"}, kFault},
        {{""}, kFault},
        {{"-v", ""}, kFault},
        {{"-5"}, kFault},
        {{"--foo"}, kFault},
        {{"--runs=8"}, kFault},
        {{"--runs8"}, kFault},
        {{"-v-"}, kFault},
        {{"-v\xe9"}, kFault},
        // End of options: accepted only as the last word.
        {{"--"}, Expected{}},
        {{"-v", "--"}, Expected{.flags = 2}},
        {{"-r", "1", "/"}, Expected{.runs = 1}},
        {{"--", "-v"}, kFault},
        {{"-", "-v"}, kFault},
        {{"--", "5"}, kFault},
        {{"--", ""}, kFault},
        {{"--", "--"}, kFault},
        // A RAND run whose default map (8 x tbl_size) would not fit in 32 bits.
        {{"-s", "1", "-t", "536870911"}, Expected{.flags = 1, .tbl_size = 536870911, .seed = 1}},
        {{"-s", "1", "-t", "536870912"}, kFault},
        {{"-f", "1", "-t", "1073741824"}, kFault},
        {{"-f", "-1", "-t", "536870912"}, kFault},
        {{"-f", "1", "-t", "1073741824", "-m", "5"},
         Expected{.flags = 1, .tbl_size = 1073741824, .map_size = 5}},
        {{"-f", "2", "-t", "1073741824"}, Expected{.flags = 2, .tbl_size = 1073741824}},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE("args:" + describe(c.args));
        Argv argv(c.args);
        RunParams p;
        const bool accepted = parse_command_line(argv.data(), &p);
        // Has to be an ASSERT: the block below dereferences c.expected when the parse was
        // accepted, which is valid only if the two agree.
        ASSERT_EQ(accepted, c.expected.has_value());
        if (accepted) {
            const Expected& e = *c.expected;
            EXPECT_EQ(p.runs, e.runs);
            EXPECT_EQ(p.flags, e.flags);
            EXPECT_EQ(p.tbl_size, e.tbl_size);
            EXPECT_EQ(p.map_size, e.map_size);
            EXPECT_EQ(p.hashtbl_size, e.hashtbl_size);
            EXPECT_EQ(p.seed, e.seed);
        }
    }
}

// Options before the fault are already stored when the parse returns false, so the parameters are
// then half filled: runs is 5 from "-r 5". The table size still at 0 shows that "-t 7" after the
// fault was not applied.
TEST(CommandLine, FirstFaultEndsTheLoop) {
    Argv argv({"-r", "5", "-x", "-t", "7"});
    RunParams p;
    EXPECT_FALSE(parse_command_line(argv.data(), &p));
    EXPECT_EQ(p.runs, 5u);
    EXPECT_EQ(p.tbl_size, 0u);
}

TEST(CommandLine, SameVectorParsedTwiceGivesTheSameParams) {
    // The scanner recognises a new vector by its address; a second parse of the same vector
    // must still start at its first option.
    Argv argv({"-r", "5", "-v"});
    for (int round = 0; round < 2; ++round) {
        // Fresh parameters each round, so the second cannot pass on values left by the first. Had
        // the scanner stayed at the end of the vector, runs would be 0 here.
        RunParams p;
        ASSERT_TRUE(parse_command_line(argv.data(), &p));
        EXPECT_EQ(p.runs, 5u);
        EXPECT_EQ(p.flags, 2u);
    }
}

TEST(CommandLine, UsageText) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    print_usage(out);
    // The memory stream sets buffer and size only on a flush or close, so the stream must be
    // closed before they are read.
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, size),
              "seekbench -v -f<flags> -r<runs> -t<tbl_size> -m<map_size> -z<hashtbl_size> "
              "-s<seed>\n"
              "  -v,-verbose\n"
              "  -f,-flags [1=RAND,2=VERBOSE,4=TABLE,8=NOSTAT,16=NOSLOW,32=HASHCOL]\n");
    // The buffer belongs to the caller once the stream is closed. The comparison above is an
    // EXPECT, so this is reached even when the text differs.
    std::free(buffer);
}

}  // namespace
}  // namespace seekbench
