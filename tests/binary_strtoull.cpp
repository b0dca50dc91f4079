// A strtoull that reads a 0b or 0B prefix in base 0, as glibc does from 2.38 on: the linker puts
// it in place of the C library's (-Wl,--wrap=strtoull, tests/CMakeLists.txt), and the option
// scanner's tests run again against it. On a C library that stops at the b, as glibc 2.36 does,
// the scanner's own refusal of the prefix is never needed; here it is.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

extern "C" {
unsigned long long __real_strtoull(const char* text, char** end, int base);

unsigned long long __wrap_strtoull(const char* text, char** end, int base) {
    if (base == 0) {
        const char* p = text;
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
            ++p;
        }
        const bool negative = *p == '-';
        if (*p == '+' || *p == '-') {
            ++p;
        }
        if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B') && (p[2] == '0' || p[2] == '1')) {
            const int saved_errno = errno;
            errno = 0;
            const unsigned long long value = __real_strtoull(p + 2, end, 2);
            if (errno == ERANGE) {
                return ULLONG_MAX;  // as strtoull saturates, whatever the sign
            }
            errno = saved_errno;
            return negative ? 0 - value : value;
        }
    }
    return __real_strtoull(text, end, base);
}
}

namespace {

// The wrapper is in place, and reads what such a C library reads.
TEST(BinaryStrtoull, ReadsTheBinaryPrefixInBaseZero) {
    struct Case {
        const char* text;
        unsigned long long value;
        size_t used;  // characters converted
    };
    const Case cases[] = {
        {"0b101", 5, 5}, {" -0B1", ULLONG_MAX, 5}, {"\t+0b0", 0, 5},
        {"0b", 0, 1},  // no binary digit: the 0 alone
        {"0b2", 0, 1},   {"0x1f", 31, 4},          {"010", 8, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char* end = nullptr;
        EXPECT_EQ(std::strtoull(c.text, &end, 0), c.value);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used);
    }
}

}  // namespace
