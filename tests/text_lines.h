// The lines of a program's output, for the tests that read it and for scaled_seekbench, which
// rewrites some of them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace seekbench_test {

// The lines of a text, each without its newline; a last line without newline counts too, and a
// text that ends in a newline has no empty line after it.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace seekbench_test
