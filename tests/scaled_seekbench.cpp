// A seekbench that is slower in one method by a known factor, for testing comparisons.
//
//   scaled_seekbench REAL_BINARY LABEL FACTOR [SEEKBENCH ARGS...]
//
// Runs the real binary with the arguments and multiplies LABEL's figure by FACTOR (every method's,
// for the LABEL "all"): in its report line ("LABEL: N ps"), in the trial lines of a VERBOSE run
// before that line, and in its cell of a TABLE row. Its runs then carry exactly the real binary's
// noise and a known change, and a comparison run on the machine can be judged against the true
// ratio. A comparison tool takes one path per binary, so it is meant to be wrapped in a small
// script of its own, every path in it absolute (tools/sweep ab runs a private copy of the script,
// elsewhere, so a path from the script's own place finds nothing; and the copy is of the script
// alone, so the binaries it names must stay as they are until the comparison ends):
//
//   #!/bin/sh
//   b=/src/seekbench/build
//   exec "$b/tests/scaled_seekbench" "$b/seekbench" BinarySearch 1.05 "$@"
//
// The real run writes into an unlinked file, not a pipe, so that this process sleeps until the
// run has ended instead of waking on every write and taking its CPU from it: the run is switched
// out no more often than the real binary run alone. Only then does a second, tiny run of the real
// binary tell where LABEL stands in a TABLE row. A compiled program, it starts in a millisecond;
// an interpreter started for every run took tens of milliseconds of the measured CPU.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "text_lines.h"

namespace {

using seekbench_test::lines_of;

// Runs argv with its standard output into a temporary file; returns the exit status and the
// output, or -1 when the run could not be made.
int run_into_file(const std::vector<std::string>& argv, std::string& output) {
    std::FILE* out = std::tmpfile();
    if (out == nullptr) {
        return -1;
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::fclose(out);
        return -1;
    }
    if (child == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::fprintf(stderr, "scaled_seekbench: cannot run %s: %s\n", args[0],
                     std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fclose(out);
            return -1;
        }
    }
    std::rewind(out);
    char block[4096];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, out)) > 0) {
        output.append(block, got);
    }
    std::fclose(out);
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string scaled(const std::string& figure, double factor) {
    const double value = std::strtod(figure.c_str(), nullptr) * factor;
    return std::to_string(static_cast<uint64_t>(std::llround(value)));
}

// The labels of the catalogue in order, from the report lines of a tiny run.
std::vector<std::string> catalogue_of(const std::string& real) {
    std::string output;
    run_into_file({real, "-t", "1", "-r", "1", "-f", "8"}, output);
    std::vector<std::string> labels;
    for (const std::string& line : lines_of(output)) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos && line.size() > 3 &&
            line.compare(line.size() - 3, 3, " ps") == 0) {
            labels.push_back(line.substr(0, colon));
        }
    }
    return labels;
}

// A TABLE row with LABEL's cell scaled, or the line as it was when it is no such row.
std::string scaled_row(const std::string& line, size_t index, double factor) {
    const size_t body_end = line.find_last_not_of(' ') + 1;
    std::vector<std::string> cells;
    size_t start = 0;
    while (start < body_end) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos || end > body_end) {
            end = body_end;
        }
        cells.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string& cell : cells) {
        if (!all_digits(cell)) {
            return line;
        }
    }
    if (index >= cells.size()) {
        return line;
    }
    cells[index] = scaled(cells[index], factor);
    std::string row;
    for (size_t i = 0; i < cells.size(); ++i) {
        row += (i ? " " : "") + cells[i];
    }
    return row + line.substr(body_end);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: scaled_seekbench REAL_BINARY LABEL FACTOR [ARGS...]\n");
        return 2;
    }
    const std::string real = argv[1];
    const std::string label = argv[2];
    const double factor = std::strtod(argv[3], nullptr);
    std::vector<std::string> run_argv{real};
    for (int i = 4; i < argc; ++i) {
        run_argv.emplace_back(argv[i]);
    }
    std::string output;
    const int status = run_into_file(run_argv, output);
    if (status < 0) {
        std::fprintf(stderr, "scaled_seekbench: cannot run %s: %s\n", real.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const std::string report = label + ": ";
    const bool every = label == "all";
    std::vector<std::string> lines = lines_of(output);
    std::vector<std::string> labels;
    std::vector<size_t> pending;  // trial lines waiting for the report line of their method
    for (size_t n = 0; n < lines.size(); ++n) {
        std::string& line = lines[n];
        if (line.rfind("td=", 0) == 0) {
            pending.push_back(n);
            continue;
        }
        const bool hit = line.rfind(report, 0) == 0 && line.size() > report.size() + 3 &&
                         line.compare(line.size() - 3, 3, " ps") == 0;
        if (hit) {
            line = report +
                   scaled(line.substr(report.size(), line.size() - report.size() - 3), factor) +
                   " ps";
            for (size_t t : pending) {
                // td=TICKS (PS) sum=HEX: the picoseconds are scaled.
                const size_t open = lines[t].find(" (");
                const size_t close = lines[t].find(')', open);
                if (open != std::string::npos && close != std::string::npos) {
                    lines[t] = lines[t].substr(0, open + 2) +
                               scaled(lines[t].substr(open + 2, close - open - 2), factor) +
                               lines[t].substr(close);
                }
            }
        }
        if (line.find(": ") != std::string::npos) {
            pending.clear();
            continue;
        }
        pending.clear();
        if (!line.empty() && all_digits(line.substr(0, line.find(' ')))) {
            if (labels.empty()) {
                labels = catalogue_of(real);
            }
            for (size_t i = 0; i < labels.size(); ++i) {
                if (labels[i] == label || every) {
                    line = scaled_row(line, i, factor);
                }
            }
        }
    }
    // Every line as it came, with its newline; the last one without, if it had none.
    const bool ends_in_newline = !output.empty() && output.back() == '\n';
    for (size_t n = 0; n < lines.size(); ++n) {
        std::fputs(lines[n].c_str(), stdout);
        if (n + 1 < lines.size() || ends_in_newline) {
            std::fputc('\n', stdout);
        }
    }
    return status;
}
