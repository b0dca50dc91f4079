// The option scanner driven call by call: each row gives the words after the program's name and
// the results of successive calls, so that what moves and what stays put shows in the next call.
#include "driver/option_scanner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace seekbench {
namespace {

constexpr uint32_t kUntouched = 0xdeadbeef;  // what a failed reader must leave in *out

struct Step {
    enum Kind { kOption, kRange, kInt, kOperand } kind;
    int result = 0;               // option character or -1; reader result
    uint32_t value = kUntouched;  // stored value after a reader result of 0
    const char* text = nullptr;   // next_operand text, null for "nothing left"
    int32_t min = 1;
    int32_t max = 1048576;
};

Step opt(int c) {
    return {Step::kOption, c};
}
Step none() {
    return opt(-1);
}
Step range(int result, uint32_t value = kUntouched) {
    return {Step::kRange, result, value};
}
Step num(int result, uint32_t value = kUntouched) {
    return {Step::kInt, result, value};
}
Step operand(const char* text) {
    return {Step::kOperand, 0, kUntouched, text};
}
Step no_operand() {
    return operand(nullptr);
}

std::vector<Step> letters(const char* s) {
    std::vector<Step> steps;
    for (; *s != '\0'; ++s) {
        steps.push_back(opt(*s));
    }
    return steps;
}

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ScanCase {
    std::vector<std::string> words;
    std::vector<Step> steps;
    bool no_table = false;
};

std::string describe(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) {
        s += " [" + w + "]";
    }
    return s;
}

void run_case(const ScanCase& c) {
    SCOPED_TRACE("words:" + describe(c.words));
    std::vector<const char*> argv{"seekbench"};
    for (const std::string& w : c.words) {
        argv.push_back(w.c_str());
    }
    argv.push_back(nullptr);
    reset_option_scanner();
    const char* const* table = c.no_table ? nullptr : kOptionTable;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& s = c.steps[i];
        uint32_t out = kUntouched;
        switch (s.kind) {
            case Step::kOption:
                EXPECT_EQ(next_option(argv.data(), table), s.result);
                break;
            case Step::kRange:
                EXPECT_EQ(option_int_in_range(&out, s.min, s.max), s.result);
                EXPECT_EQ(out, s.value);
                break;
            case Step::kInt:
                EXPECT_EQ(option_int(&out), s.result);
                EXPECT_EQ(out, s.value);
                break;
            case Step::kOperand: {
                const char* got = next_operand();
                if (s.text == nullptr) {
                    EXPECT_EQ(got, nullptr) << "got [" << got << "]";
                } else {
                    ASSERT_NE(got, nullptr);
                    EXPECT_STREQ(got, s.text);
                }
                break;
            }
        }
    }
}

TEST(OptionScanner, CallSequences) {
    const std::vector<ScanCase> cases = {
        // Only the program's name.
        {{}, {none(), none(), no_operand()}},
        // Short options, clusters, letters the table does not list, case kept.
        {{"-v"}, {opt('v'), none(), no_operand()}},
        {{"-vv"}, {opt('v'), opt('v'), none(), no_operand()}},
        {{"-V"}, {opt('V'), none(), no_operand()}},
        {{"-h", "-x"}, {opt('h'), opt('x'), none(), no_operand()}},
        {{"-?", "/?"}, {opt('?'), opt('?'), none(), no_operand()}},
        {{"/v"}, {opt('v'), none()}},
        // Long names: whole words, any case, one or two prefix characters of either kind.
        {{"-verbose", "--verbose", "/verbose", "-VERBOSE", "//Verbose", "-/verbose", "/-vErBoSe"},
         {opt('v'), opt('v'), opt('v'), opt('v'), opt('v'), opt('v'), opt('v'), none(),
          no_operand()}},
        {{"--flags", "1", "-runs", "2", "/TBL_SIZE", "3", "//map_size", "4", "-HashTbl_Size", "5",
          "--seed", "6"},
         {opt('f'), num(0, 1), opt('r'), range(0, 2), opt('t'), range(0, 3), opt('m'), range(0, 4),
          opt('z'), range(0, 5), opt('s'), num(0, 6), none(), no_operand()}},
        // No prefix of a name and no extension of one: the short form reads the word.
        {{"-verbosex"}, concat(letters("verbosex"), {none(), no_operand()})},
        {{"-verbos"}, concat(letters("verbos"), {none()})},
        // Without a table every word is a cluster.
        {{"-verbose"}, concat(letters("verbose"), {none()}), true},
        // Attached and detached numbers, in clusters too.
        {{"-t256"}, {opt('t'), range(0, 256), none(), no_operand()}},
        {{"-t", "256"}, {opt('t'), range(0, 256), none(), no_operand()}},
        {{"-tbl_size", "256"}, {opt('t'), range(0, 256), none(), no_operand()}},
        {{"-vt8", "-r0x10"}, {opt('v'), opt('t'), range(0, 8), opt('r'), range(0, 16), none()}},
        {{"-tbl_size=256"}, {opt('t'), range(-1), operand("bl_size=256"), none(), no_operand()}},
        // Case folding touches ASCII letters only: DEL is not a folded "_".
        {{"-tbl\x7fsize"}, {opt('t'), range(-1), operand("bl\x7fsize")}},
        {{"-runs8"}, {opt('r'), range(-1), operand("uns8"), no_operand()}},
        {{"-t"}, {opt('t'), range(1), num(1), none(), no_operand()}},
        // The reader takes the next word whatever it looks like.
        {{"-f", "-1", "-v"}, {opt('f'), num(0, 4294967295), opt('v'), none()}},
        {{"-f", "--", "-v"}, {opt('f'), num(-1), operand("--"), opt('v')}},
        // A character that is no letter stops the scan where it stands.
        {{"-vx5"}, {opt('v'), opt('x'), none(), none(), operand("5"), no_operand()}},
        {{"-v-"}, {opt('v'), none(), operand("-")}},
        {{"-v=1"}, {opt('v'), none(), operand("=1")}},
        {{"-v\xe9", "-v"}, {opt('v'), none(), none(), operand("\xe9"), opt('v')}},
        {{"-\xc3\xa9"}, {none(), operand("-\xc3\xa9")}},
        {{"-VERBOS\xc5"}, concat(letters("VERBOS"), {none(), operand("\xc5")})},
        {{"-5"}, {none(), none(), operand("-5"), no_operand()}},
        {{"--foo"}, {none(), none(), operand("--foo"), no_operand()}},
        {{"--runs=8"}, {none(), operand("--runs=8")}},
        {{"/-x"}, {none(), operand("/-x")}},
        {{"---"}, {none(), operand("---")}},
        // Words that are not options, the empty word included.
        {{"foo", "-v"}, {none(), none(), operand("foo"), opt('v'), none()}},
        {{""}, {none(), none(), operand(""), no_operand()}},
        {{"-v", "", "-v"}, {opt('v'), none(), operand(""), opt('v'), none()}},
        // End-of-options words: one or two prefix characters alone.
        {{"--"}, {none(), none(), no_operand()}},
        {{"--", "-v"}, {none(), none(), none(), operand("-v"), none(), no_operand()}},
        {{"-", "-v"}, {none(), none(), operand("-v")}},
        {{"/", "-v"}, {none(), operand("-v")}},
        {{"-/", "x"}, {none(), operand("x")}},
        {{"//", "--", "x"}, {none(), none(), operand("--"), operand("x"), no_operand()}},
        {{"-v", "--"}, {opt('v'), none(), no_operand()}},
        // next_operand hands out the rest of a word, and the scan goes on after it.
        {{"-vq9", "-t", "1"},
         {opt('v'), opt('q'), none(), operand("9"), opt('t'), range(0, 1), no_operand()}},
    };
    for (const ScanCase& c : cases) {
        run_case(c);
    }
}

// One number in the word after -t, read by one reader.
struct NumberCase {
    const char* text;
    bool bounded;  // option_int_in_range with [min, max], or option_int
    int32_t min;
    int32_t max;
    int result;
    uint32_t value;
};

TEST(OptionScanner, NumberReaders) {
    constexpr bool kRange = true;
    constexpr bool kAny = false;
    const NumberCase cases[] = {
        {"0x10", kRange, 1, 1048576, 0, 16},
        {"0X1f", kRange, 1, 1048576, 0, 31},
        {"010", kRange, 1, 1048576, 0, 8},
        {"+3", kRange, 1, 1048576, 0, 3},
        {" 7", kRange, 1, 1048576, 0, 7},
        {"\t\n 7", kRange, 1, 1048576, 0, 7},
        {"7 ", kRange, 1, 1048576, -1, kUntouched},
        {"7\n", kRange, 1, 1048576, -1, kUntouched},
        {"08", kRange, 1, 1048576, -1, kUntouched},
        {"0x", kRange, 1, 1048576, -1, kUntouched},
        {"0xg", kRange, 1, 1048576, -1, kUntouched},
        // A binary prefix is refused, even by a C library that reads it.
        {"0b101", kRange, 1, 1048576, -1, kUntouched},
        {" -0B1", kRange, -5, 5, -1, kUntouched},
        {"\t+0b0", kAny, 0, 0, -1, kUntouched},
        {"", kRange, 1, 1048576, -1, kUntouched},
        {" ", kRange, 1, 1048576, -1, kUntouched},
        {"+", kRange, 1, 1048576, -1, kUntouched},
        {"- 5", kRange, 1, 1048576, -1, kUntouched},
        {"abc", kRange, 1, 1048576, -1, kUntouched},
        {"12k", kRange, 1, 1048576, -1, kUntouched},
        {"0", kRange, 1, 1048576, -1, kUntouched},
        {"-0", kRange, 1, 1048576, -1, kUntouched},
        {"-1", kRange, 1, 1048576, -1, kUntouched},
        {"1", kRange, 1, 1048576, 0, 1},
        {"1048576", kRange, 1, 1048576, 0, 1048576},
        {"0x100000", kRange, 1, 1048576, 0, 1048576},
        {"04000000", kRange, 1, 1048576, 0, 1048576},
        {"1048577", kRange, 1, 1048576, -1, kUntouched},
        {"4294967297", kRange, 1, 1048576, -1, kUntouched},  // low 32 bits would be 1
        {"18446744073709551616", kRange, 1, 1048576, -1, kUntouched},
        {"99999999999999999999999", kRange, 1, 1048576, -1, kUntouched},
        // The bounds compare the 64-bit value as signed: 2^64 - 1 is -1, 2^63 the least.
        {"-5", kRange, -5, 5, 0, 4294967291},
        {"-6", kRange, -5, 5, -1, kUntouched},
        {"18446744073709551615", kRange, -1, 5, 0, 4294967295},
        {"9223372036854775808", kRange, INT32_MIN, INT32_MAX, -1, kUntouched},
        // Out of range saturates at 2^64 - 1 (-1 as signed), and a sign does not change that.
        {"99999999999999999999", kRange, -1, 5, 0, 4294967295},
        {"-99999999999999999999", kRange, -1, 5, 0, 4294967295},
        // option_int keeps the low 32 bits of anything that is a number.
        {"-1", kAny, 0, 0, 0, 4294967295},
        {"-4294967295", kAny, 0, 0, 0, 1},
        {"4294967296", kAny, 0, 0, 0, 0},
        {"4294967297", kAny, 0, 0, 0, 1},
        {"0xffffffffffffffff", kAny, 0, 0, 0, 4294967295},
        {"9223372036854775808", kAny, 0, 0, 0, 0},
        {"18446744073709551616", kAny, 0, 0, 0, 4294967295},
        {"-99999999999999999999", kAny, 0, 0, 0, 4294967295},
        {"1x", kAny, 0, 0, -1, kUntouched},
        {"0x", kAny, 0, 0, -1, kUntouched},
        {"", kAny, 0, 0, -1, kUntouched},
        {"8 ", kAny, 0, 0, -1, kUntouched},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(std::string(c.bounded ? "in range [" : "option_int [") + c.text + "]");
        const char* argv[] = {"seekbench", "-t", c.text, nullptr};
        reset_option_scanner();
        ASSERT_EQ(next_option(argv, kOptionTable), 't');
        uint32_t out = kUntouched;
        const int result = c.bounded ? option_int_in_range(&out, c.min, c.max) : option_int(&out);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.value);
        // A stored number uses up its word; a rejected one stays where it was.
        if (result == 0) {
            EXPECT_EQ(next_operand(), nullptr);
        } else {
            EXPECT_EQ(next_operand(), c.text);
        }
    }
}

TEST(OptionScanner, ReaderWithoutOutMovesNothing) {
    const char* argv[] = {"seekbench", "-t", "5", nullptr};
    reset_option_scanner();
    ASSERT_EQ(next_option(argv, kOptionTable), 't');
    EXPECT_EQ(option_int_in_range(nullptr, 1, 10), 1);
    EXPECT_EQ(option_int(nullptr), 1);
    EXPECT_STREQ(next_operand(), "5");
}

TEST(OptionScanner, DifferentVectorRestartsAtWordOne) {
    const char* first[] = {"seekbench", "-v", "--", "-t", "5", nullptr};
    const char* second[] = {"seekbench", "-r", "3", nullptr};
    reset_option_scanner();
    ASSERT_EQ(next_option(first, kOptionTable), 'v');
    ASSERT_EQ(next_option(first, kOptionTable), -1);  // ended
    EXPECT_EQ(next_option(second, kOptionTable), 'r');
    uint32_t runs = 0;
    EXPECT_EQ(option_int_in_range(&runs, 1, 10), 0);
    EXPECT_EQ(runs, 3u);
    EXPECT_EQ(next_option(second, kOptionTable), -1);
    EXPECT_EQ(next_operand(), nullptr);
    // Back to the first vector: a new scan from word 1 with ended clear.
    EXPECT_EQ(next_option(first, kOptionTable), 'v');
    // The same vector carries on where it stopped.
    EXPECT_EQ(next_option(first, kOptionTable), -1);
    EXPECT_STREQ(next_operand(), "-t");
}

TEST(OptionScanner, EmptyVectors) {
    const char* no_name[] = {nullptr, "-v", nullptr};
    reset_option_scanner();
    EXPECT_EQ(next_option(no_name, kOptionTable), -1);
    EXPECT_EQ(next_operand(), nullptr);
    EXPECT_EQ(next_option(nullptr, kOptionTable), -1);
    EXPECT_EQ(next_operand(), nullptr);
    uint32_t out = kUntouched;
    EXPECT_EQ(option_int(&out), 1);
    EXPECT_EQ(out, kUntouched);
}

}  // namespace
}  // namespace seekbench
