// The option scanner: walks the argument vector one option at a time. Short options are single
// letters that may share a word (-vt256); long options are whole names from a table, matched
// without regard to ASCII case after one or two prefix characters ("-" or "/"). After an option
// that takes an argument the caller reads it with one of the integer readers; when the options
// stop, next_operand() hands out whatever is left.
//
// The scanner keeps its place in one process-wide state and prints nothing.
#pragma once

#include <cstdint>

namespace seekbench {

// The program's option table. Each entry is the option character followed by its long name; a
// null pointer ends the table.
inline constexpr const char* kOptionTable[] = {
    "vverbose", "fflags", "rruns", "ttbl_size", "mmap_size", "zhashtbl_size", "sseed", nullptr,
};

// Returns the next option character, or -1 when there is no option at the current place (end of
// the words, an end-of-options word, a word that is not an option, or a character that cannot
// be one; nothing moves in the last two cases). vector is argv: word 0 is the program's name and
// a null pointer ends it. A vector pointer other than the one being scanned starts a new scan at
// word 1; the same pointer carries on where the last call stopped. table may be null.
int next_option(const char* const* vector, const char* const* table);

// Reads a number (strtoull base 0: optional blanks, sign, 0x hex or 0 octal; a 0b prefix is
// refused, though newer C libraries read it) from the current place: the rest of the option's
// word, or the whole next word. Stores its low 32 bits in *out and moves to the next word when
// the whole text is the number and, taken as a signed 64-bit value, lies in [min, max]. Returns 0
// when stored, -1 when malformed or out of bounds, 1 when out is null or there is nothing left to
// read. Nothing changes unless it returns 0.
int option_int_in_range(uint32_t* out, int32_t min, int32_t max);

// As option_int_in_range with no bounds: negative numbers store their two's complement and
// numbers of 2^32 and more lose their high bits.
int option_int(uint32_t* out);

// Returns the text at the current place (a whole word or the rest of one) and moves to the next
// word; returns null and moves nothing when the words are used up.
const char* next_operand();

// Forgets the vector being scanned, as at program start. A vector that is freed and another
// allocated at the same address would otherwise be taken for the old one and scanned from its
// old place, so tests and the fuzzer call this before each new vector.
void reset_option_scanner();

}  // namespace seekbench
