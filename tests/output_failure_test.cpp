// Output that cannot be written is a failure, not a run: a full disk, a closed standard output
// or a reader that has gone must end in one line on standard error and exit status 3, never in
// status 0 with the figures lost. A command-line fault keeps its status 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "measure/report.h"
#include "run_program.h"

namespace {

using seekbench_test::describe;
using seekbench_test::Outcome;
using seekbench_test::run_program;
using seekbench_test::RunOptions;
using Stdout = seekbench_test::RunOptions::Stdout;

constexpr const char* kNoSpace = "seekbench: cannot write the output: No space left on device\n";
constexpr const char* kBadFd = "seekbench: cannot write the output: Bad file descriptor\n";
constexpr const char* kBrokenPipe = "seekbench: cannot write the output: Broken pipe\n";
constexpr const char* kTooLarge = "seekbench: cannot write the output: File too large\n";

struct FailureCase {
    const char* what;
    std::vector<std::string> args;
    Stdout stdout_to;
    int status;
    const char* err;
    uint64_t file_size_limit = 0;  // as ulimit -f sets it, in bytes; 0 for none
};

TEST(OutputFailure, EveryOutputFormEndsWithTheMessageAndItsStatus) {
    const std::vector<FailureCase> cases = {
        {"TABLE and NOSTAT rows to a full disk",
         {"-t", "16", "-r", "1", "-f", "12"},
         Stdout::kDevFull,
         3,
         kNoSpace},
        {"report lines to a full disk", {"-t", "16", "-r", "1"}, Stdout::kDevFull, 3, kNoSpace},
        {"verbose table to a full disk",
         {"-t", "4", "-r", "1", "-f", "22"},
         Stdout::kDevFull,
         3,
         kNoSpace},
        {"report lines to a closed standard output",
         {"-t", "16", "-r", "1", "-f", "16"},
         Stdout::kClosed,
         3,
         kBadFd},
        {"TABLE rows to a closed standard output",
         {"-t", "16", "-r", "1", "-f", "12"},
         Stdout::kClosed,
         3,
         kBadFd},
        {"report lines to a pipe without reader",
         {"-t", "16", "-r", "1"},
         Stdout::kPipeWithoutReader,
         3,
         kBrokenPipe},
        {"TABLE rows to a pipe without reader",
         {"-t", "16", "-r", "1", "-f", "28"},
         Stdout::kPipeWithoutReader,
         3,
         kBrokenPipe},
        // Past the file size limit, which would end the process by SIGXFSZ; the limit holds
        // standard error too, and leaves room for the message there.
        {"report lines to a file past its size limit",
         {"-t", "16", "-r", "1", "-f", "8"},
         Stdout::kFile,
         3,
         kTooLarge,
         64},
        {"verbose table to a file past its size limit",
         {"-t", "4", "-r", "1", "-f", "22"},
         Stdout::kFile,
         3,
         kTooLarge,
         64},
        // The command-line fault is what the status reports; the lost usage text is added.
        {"usage text to a full disk", {"-x"}, Stdout::kDevFull, 1, kNoSpace},
        {"usage text to a closed standard output", {"-t", "0"}, Stdout::kClosed, 1, kBadFd},
        {"usage text to a pipe without reader",
         {"--runs=8"},
         Stdout::kPipeWithoutReader,
         1,
         kBrokenPipe},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", args:" + describe(c.args));
        RunOptions options;
        options.stdout_to = c.stdout_to;
        options.file_size_limit = c.file_size_limit;
        options.ignore_sigpipe = true;
        const Outcome o = run_program(c.args, options);
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
    }
}

TEST(OutputFailure, PipeWithoutReaderStillEndsBySignalWhenSigpipeIsNotIgnored) {
    RunOptions options;
    options.stdout_to = Stdout::kPipeWithoutReader;
    const Outcome o = run_program({"-t", "16", "-r", "1"}, options);
    EXPECT_EQ(o.signal, SIGPIPE);
    EXPECT_EQ(o.err, "");
}

// A file that fills up part way: what fitted stays, the run stops at the failed flush with the
// message. The limit falls inside the report lines, after the first flush got out.
TEST(OutputFailure, FileThatFillsUpKeepsWhatFitted) {
    const std::vector<std::string> args{"-t", "16", "-r", "1", "-v"};
    const Outcome full = run_program(args);
    ASSERT_EQ(full.status, 0);
    const size_t limit = full.out.find("StdMapSearch");
    ASSERT_NE(limit, std::string::npos);
    RunOptions options;
    options.file_size_limit = limit;
    const Outcome o = run_program(args, options);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, kTooLarge);
    ASSERT_EQ(o.out.size(), limit);
    EXPECT_EQ(o.out.rfind("Param: runs=1 flags=0x02 tbl_size=16 ", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("\nDirectSearch: "), std::string::npos) << o.out;
}

void send_stdout_to_dev_full() {
    std::fflush(stdout);
    const int fd = open("/dev/full", O_WRONLY);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

// In the process itself: the first report whose flush fails ends the process, and the check at
// the end of a run finds what is still buffered and cannot be written.
TEST(OutputFailureDeathTest, FailedFlushOfAReportEndsTheProcess) {
    EXPECT_EXIT(
        {
            send_stdout_to_dev_full();
            seekbench::report_method("DirectSearch", 1177, false);
            std::fputs("reached the next method\n", stderr);
            std::exit(0);
        },
        testing::ExitedWithCode(seekbench::kExitOutputFailed),
        "^seekbench: cannot write the output: No space left on device\n$");
}

// A report whose write fails inside its printf, before the flush: the printf writes more than
// the buffer holds, or writes its line at the newline of a line-buffered stream (standard output
// on a terminal). The failed write drops what was buffered, so the flush after it has nothing
// left to write and succeeds; the stream's error flag still tells that the line was lost.
TEST(OutputFailureDeathTest, WriteThatFailsBeforeTheFlushEndsTheProcess) {
    struct Buffering {
        const char* what;
        int mode;
        size_t size;
    };
    const Buffering cases[] = {
        {"a buffer shorter than the line", _IOFBF, 8},
        {"a line-buffered stream", _IOLBF, BUFSIZ},
    };
    for (const Buffering& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                send_stdout_to_dev_full();
                std::setvbuf(stdout, nullptr, c.mode, c.size);
                seekbench::report_method("StdBinarySearch", 27148, false);
                std::fputs("reached the next method\n", stderr);
                std::exit(0);
            },
            testing::ExitedWithCode(seekbench::kExitOutputFailed),
            "^seekbench: cannot write the output: No space left on device\n$");
    }
}

TEST(OutputFailureDeathTest, FinalCheckFindsWhatIsStillBuffered) {
    EXPECT_EXIT(
        {
            send_stdout_to_dev_full();
            std::fputs("\n", stdout);
            std::exit(seekbench::flush_output() ? 0 : 5);
        },
        testing::ExitedWithCode(5),
        "^seekbench: cannot write the output: No space left on device\n$");
}

TEST(OutputFailureDeathTest, FinalCheckPassesAWrittenOutput) {
    EXPECT_EXIT(
        {
            const int fd = open("/dev/null", O_WRONLY);
            std::fflush(stdout);
            dup2(fd, STDOUT_FILENO);
            std::fputs("a row\n", stdout);
            seekbench::report_method("DirectSearch", 1177, true);
            std::exit(seekbench::flush_output() ? 0 : 5);
        },
        testing::ExitedWithCode(0), "^$");
}

}  // namespace
