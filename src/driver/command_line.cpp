#include "driver/command_line.h"

#include <cstdint>

#include "driver/option_scanner.h"

namespace seekbench {

namespace {

constexpr int32_t kMaxRuns = 1048576;          // 2^20
constexpr int32_t kMaxTableSize = 1073741824;  // 2^30, also the bound of map and hash table

}  // namespace

bool parse_command_line(char** argv, RunParams* params) {
    // A scan always starts at word 1, even when a vector at the address of an earlier one is
    // parsed again (tests, the fuzzer).
    reset_option_scanner();
    for (;;) {
        const int option = next_option(argv, kOptionTable);
        if (option == -1) {
            break;
        }
        int result = 0;
        switch (option) {
            case 'v':
                params->flags |= kFlagVerbose;
                break;
            case 'f': {
                uint32_t bits = 0;
                result = option_int(&bits);
                if (result == 0) {
                    params->flags |= bits;
                }
                break;
            }
            case 's':
                result = option_int(&params->seed);
                if (result == 0) {
                    params->flags |= kFlagRand;
                }
                break;
            case 'r':
                result = option_int_in_range(&params->runs, 1, kMaxRuns);
                break;
            case 't':
                result = option_int_in_range(&params->tbl_size, 1, kMaxTableSize);
                break;
            case 'm':
                result = option_int_in_range(&params->map_size, 1, kMaxTableSize);
                break;
            case 'z':
                result = option_int_in_range(&params->hashtbl_size, 1, kMaxTableSize);
                break;
            default:
                return false;  // any other letter, upper case, or '?'
        }
        if (result != 0) {
            return false;
        }
    }
    // The program takes no operands: whatever the scanner could not read as an option is a
    // fault, an end-of-options word as the last word excepted.
    if (next_operand() != nullptr) {
        return false;
    }
    // A random map defaults to 8 entries per record; refuse a table for which that count does
    // not fit in 32 bits rather than wrap it.
    if (has_flag(*params, kFlagRand) && params->map_size == 0 &&
        params->tbl_size > kMaxRandDefaultTblSize) {
        return false;
    }
    return true;
}

void print_usage(std::FILE* out) {
    std::fputs(
        "seekbench -v -f<flags> -r<runs> -t<tbl_size> -m<map_size> -z<hashtbl_size> -s<seed>\n"
        "  -v,-verbose\n"
        "  -f,-flags [1=RAND,2=VERBOSE,4=TABLE,8=NOSTAT,16=NOSLOW,32=HASHCOL]\n",
        out);
}

}  // namespace seekbench
