#include "driver/option_scanner.h"

#include <cerrno>
#include <cstdlib>

namespace seekbench {

namespace {

// Where the scan stands. All zero at program start.
struct OptionScanner {
    const char* const* vector;  // the vector being scanned; null before the first next_option
    int32_t index;              // the current word
    bool ended;                 // an end-of-options word has been passed
    const char* position;       // where scanning resumes; null once the words are used up
};

OptionScanner g_scanner;

bool is_prefix(char c) {
    return c == '-' || c == '/';
}

// ASCII only: bytes above 127 are never letters, whatever the locale or signedness of char.
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whole-word comparison that ignores the case of ASCII letters only.
bool same_name(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b)) {
            return false;
        }
    }
    return *a == *b;
}

bool at_word_start() {
    return g_scanner.position != nullptr && g_scanner.position == g_scanner.vector[g_scanner.index];
}

// Only called while position is not null, so vector[index] is a word and vector[index + 1]
// exists (it is at worst the terminating null pointer).
void move_to_next_word() {
    ++g_scanner.index;
    g_scanner.position = g_scanner.vector[g_scanner.index];
}

// The blanks strtoull skips before a number (isspace in the C locale, which the program never
// changes).
bool is_leading_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A binary prefix, 0b or 0B, after the blanks and the sign. Newer C libraries (glibc from 2.38,
// with _GNU_SOURCE, which g++ defines) read such a number in base 0; older ones stop at the b.
// The program takes decimal, hexadecimal and octal only, whatever the library.
bool has_binary_prefix(const char* text) {
    while (is_leading_blank(*text)) {
        ++text;
    }
    if (*text == '+' || *text == '-') {
        ++text;
    }
    return text[0] == '0' && (text[1] == 'b' || text[1] == 'B');
}

// Converts the text at the position. Returns false when no digit was converted, anything
// follows the number (trailing blanks included) or the number has a binary prefix.
bool read_number(uint64_t* value) {
    const char* text = g_scanner.position;
    if (has_binary_prefix(text)) {
        return false;
    }
    char* end = nullptr;
    const int saved_errno = errno;
    // Out of range saturates at 2^64 - 1, with or without a sign; the saturated value then
    // goes through the same tests as any other.
    const unsigned long long converted = std::strtoull(text, &end, 0);
    errno = saved_errno;
    if (end == text || *end != '\0') {
        return false;
    }
    *value = converted;
    return true;
}

void store_and_move(uint32_t* out, uint64_t value) {
    *out = static_cast<uint32_t>(value);
    move_to_next_word();
}

}  // namespace

int next_option(const char* const* vector, const char* const* table) {
    if (vector != g_scanner.vector) {
        g_scanner.vector = vector;
        g_scanner.ended = false;
        g_scanner.index = 1;
        g_scanner.position = vector == nullptr || vector[0] == nullptr ? nullptr : vector[1];
    }
    if (g_scanner.position == nullptr || g_scanner.ended) {
        return -1;
    }

    const char* c = g_scanner.position;
    if (at_word_start()) {
        const char* word = g_scanner.position;
        if (!is_prefix(word[0])) {
            return -1;  // not an option; left for next_operand
        }
        if (word[1] == '\0' || (is_prefix(word[1]) && word[2] == '\0')) {
            g_scanner.ended = true;
            move_to_next_word();
            return -1;
        }
        if (table != nullptr) {
            const char* candidate = is_prefix(word[1]) ? word + 2 : word + 1;
            for (const char* const* entry = table; *entry != nullptr; ++entry) {
                // An empty entry has no option character and no name to read past it.
                if ((*entry)[0] != '\0' && same_name(candidate, *entry + 1)) {
                    move_to_next_word();
                    return static_cast<unsigned char>((*entry)[0]);
                }
            }
        }
        c = word + 1;
    }

    if (!is_ascii_letter(*c) && *c != '?') {
        return -1;  // position stays on the word or character
    }
    g_scanner.position = c + 1;
    if (*g_scanner.position == '\0') {
        move_to_next_word();
    }
    return *c;
}

int option_int_in_range(uint32_t* out, int32_t min, int32_t max) {
    if (out == nullptr || g_scanner.position == nullptr) {
        return 1;
    }
    uint64_t value = 0;
    if (!read_number(&value)) {
        return -1;
    }
    const auto signed_value = static_cast<int64_t>(value);
    if (signed_value < min || signed_value > max) {
        return -1;
    }
    store_and_move(out, value);
    return 0;
}

int option_int(uint32_t* out) {
    if (out == nullptr || g_scanner.position == nullptr) {
        return 1;
    }
    uint64_t value = 0;
    if (!read_number(&value)) {
        return -1;
    }
    store_and_move(out, value);
    return 0;
}

const char* next_operand() {
    const char* text = g_scanner.position;
    if (text != nullptr) {
        move_to_next_word();
    }
    return text;
}

void reset_option_scanner() {
    g_scanner = OptionScanner{};
}

}  // namespace seekbench
