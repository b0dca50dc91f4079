// libFuzzer target for the option scanner and the option loop.
//
// Input format: the bytes after the program's name, split on NUL bytes into words. Every NUL
// separates two words, so "a\0" gives the words "a" and "" (an empty word), and an empty input
// gives no words at all. argv[0] is always "seekbench" and a null pointer ends the vector.
//
// The scanner takes up a new vector when the vector's address differs from the one it last
// scanned. One input's vector may well be allocated where the previous one was, so every scan
// below starts from a reset state: parse_command_line resets the scanner itself, and the direct
// walk calls reset_option_scanner() first. Without that the walk would go on from the last
// input's word index, past the end of a shorter vector.
//
// Each input is run three ways, and any disagreement or broken bound aborts:
//   1. parse_command_line on the vector: an accepted line must lie within the option bounds.
//   2. parse_command_line on a second vector with the same words at another address: the same
//      verdict and the same parameters.
//   3. A direct walk of the scanner that reads a number after f, s, r, t, m, z and takes an
//      operand after every -1: each text handed out must lie inside one of the words, and the
//      walk must end within a number of calls bounded by the input's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/command_line.h"
#include "driver/option_scanner.h"

namespace {

using seekbench::RunParams;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool same_params(const RunParams& a, const RunParams& b) {
    return a.runs == b.runs && a.flags == b.flags && a.tbl_size == b.tbl_size &&
           a.map_size == b.map_size && a.hashtbl_size == b.hashtbl_size && a.seed == b.seed;
}

void check_accepted(const RunParams& p) {
    check(p.runs <= 1048576);
    check(p.tbl_size <= 1073741824);
    check(p.map_size <= 1073741824);
    check(p.hashtbl_size <= 1073741824);
    check(!seekbench::has_flag(p, seekbench::kFlagRand) || p.map_size != 0 ||
          p.tbl_size <= seekbench::kMaxRandDefaultTblSize);
}

// True when text points into one of the words, its terminating NUL included.
bool inside_a_word(const std::vector<char*>& argv, const char* text) {
    for (size_t i = 1; argv[i] != nullptr; ++i) {
        const char* word = argv[i];
        if (text >= word && text <= word + std::strlen(word)) {
            return true;
        }
    }
    return false;
}

void walk_scanner(const std::vector<char*>& argv, size_t budget) {
    seekbench::reset_option_scanner();
    for (size_t calls = 0;; ++calls) {
        check(calls <= budget);
        const int c = seekbench::next_option(argv.data(), seekbench::kOptionTable);
        uint32_t value = 0;
        switch (c) {
            case -1: {
                const char* rest = seekbench::next_operand();
                if (rest == nullptr) {
                    // The words are used up or an end-of-options word was the last one;
                    // either way nothing is left.
                    check(seekbench::next_operand() == nullptr);
                    return;
                }
                check(inside_a_word(argv, rest));
                break;
            }
            case 'f':
            case 's':
                check(seekbench::option_int(&value) <= 1);
                break;
            case 'r':
            case 't':
            case 'm':
            case 'z': {
                const int result = seekbench::option_int_in_range(&value, 1, 1048576);
                check(result >= -1 && result <= 1);
                check(result != 0 || (value >= 1 && value <= 1048576));
                break;
            }
            default:
                check(c == '?' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One buffer holds every word, NUL-terminated in place.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    char name[] = "seekbench";
    std::vector<char*> argv{name};
    if (size > 0) {
        argv.push_back(text.data());
        for (size_t i = 0; i < size; ++i) {
            if (text[i] == '\0') {
                argv.push_back(text.data() + i + 1);
            }
        }
    }
    argv.push_back(nullptr);

    RunParams first;
    const bool accepted = seekbench::parse_command_line(argv.data(), &first);
    if (accepted) {
        check_accepted(first);
    }

    std::vector<char*> copy(argv);
    RunParams second;
    check(seekbench::parse_command_line(copy.data(), &second) == accepted);
    check(!accepted || same_params(first, second));

    // Every call either hands out an option character, which uses up at least one byte, or
    // ends in an operand, which uses up a word; a reader uses up what remains of a word.
    walk_scanner(argv, 2 * (size + argv.size()) + 2);
    return 0;
}
