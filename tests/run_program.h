// Runs the built seekbench as a child process and collects what it printed and how it ended.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "text_lines.h"

namespace seekbench_test {

struct Outcome {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;
};

struct RunOptions {
    // Address-space limit of the child in bytes; 0 for none.
    uint64_t address_space_limit = 0;
    // "NAME=value" words added to the child's environment (for example LD_PRELOAD of a test-only
    // library); none by default.
    std::vector<std::string> environment;
    // Where the child's standard output goes; only kFile collects it into Outcome::out.
    enum class Stdout { kFile, kDevFull, kClosed, kPipeWithoutReader };
    Stdout stdout_to = Stdout::kFile;
    // The child ignores SIGPIPE, so that a write to a pipe without reader fails with EPIPE.
    bool ignore_sigpipe = false;
    // Largest file the child may write, in bytes, as ulimit -f sets it; 0 for no limit. SIGXFSZ
    // is at its default, as a shell leaves it: the program itself must make a write past the
    // limit fail rather than end it. Standard error goes to a file too and is held to it as
    // well.
    uint64_t file_size_limit = 0;
};

namespace detail {

inline std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

inline int temp_file() {
    char name[] = "/tmp/seekbench_test_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
        unlink(name);
    }
    return fd;
}

}  // namespace detail

// A cross build, whose program runs under an emulator: a limit on the child's address space then
// holds the emulator's own mappings and its way of placing the program's blocks, and says nothing
// about the program's.
#if defined(SEEKBENCH_EMULATOR)
inline constexpr bool kUnderEmulator = true;
#else
inline constexpr bool kUnderEmulator = false;
#endif

struct Command {
    std::string path;                // what execve starts
    std::vector<std::string> words;  // its argument vector
};

// The command that starts the program with args as not-seekbench, a name other than its own,
// given the words to add to its environment. In a cross build the program runs under the emulator
// that CTest runs the tests with, qemu's user mode: it takes the program's name with -0 and the
// words for the program's environment with -E, so that none of them (LD_PRELOAD) reaches the
// emulator itself; the environment of the process is then left empty.
inline Command program_command(const std::vector<std::string>& args,
                               std::vector<std::string>* environment) {
    Command command{SEEKBENCH_BINARY, {}};
    std::vector<std::string>& words = command.words;
#if defined(SEEKBENCH_EMULATOR)
    const std::string emulator = SEEKBENCH_EMULATOR;  // words separated by blanks
    for (size_t at = 0; at < emulator.size();) {
        const size_t end = std::min(emulator.find(' ', at), emulator.size());
        if (end > at) {
            words.push_back(emulator.substr(at, end - at));
        }
        at = end + 1;
    }
    for (const std::string& e : *environment) {
        words.insert(words.end(), {"-E", e});
    }
    environment->clear();
    words.insert(words.end(), {"-0", "not-seekbench", SEEKBENCH_BINARY});
    command.path = words.front();
#else
    (void)environment;
    words.push_back("not-seekbench");
#endif
    words.insert(words.end(), args.begin(), args.end());
    return command;
}

// Runs the program with args, under a name other than its own. Standard output and error go to
// unlinked temporary files, so no pipe can fill up. The program reads no environment, so it gets
// an empty one but for the sanitizers' own settings.
inline Outcome run_program(const std::vector<std::string>& args, const RunOptions& options = {}) {
    Outcome outcome;
    std::vector<std::string> environment;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    Command command = program_command(args, &environment);
    std::vector<char*> argv;
    for (std::string& w : command.words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const int out_fd = detail::temp_file();
    const int err_fd = detail::temp_file();
    if (out_fd < 0 || err_fd < 0) {
        outcome.err = "cannot create temporary files";
        return outcome;
    }
    // A pipe whose read end is closed before the child starts.
    int pipe_fds[2] = {-1, -1};
    if (options.stdout_to == RunOptions::Stdout::kPipeWithoutReader) {
        if (pipe(pipe_fds) != 0) {
            outcome.err = "cannot create a pipe";
            return outcome;
        }
        close(pipe_fds[0]);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        switch (options.stdout_to) {
            case RunOptions::Stdout::kFile:
                dup2(out_fd, STDOUT_FILENO);
                break;
            case RunOptions::Stdout::kDevFull:
                dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
                break;
            case RunOptions::Stdout::kClosed:
                close(STDOUT_FILENO);
                break;
            case RunOptions::Stdout::kPipeWithoutReader:
                dup2(pipe_fds[1], STDOUT_FILENO);
                break;
        }
        dup2(err_fd, STDERR_FILENO);
        if (options.address_space_limit != 0) {
            const rlimit limit{options.address_space_limit, options.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.file_size_limit != 0) {
            signal(SIGXFSZ, SIG_DFL);
            const rlimit limit{options.file_size_limit, options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.ignore_sigpipe) {
            signal(SIGPIPE, SIG_IGN);
        }
        execve(command.path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (pipe_fds[1] >= 0) {
        close(pipe_fds[1]);
    }
    if (pid > 0) {
        int wstatus = 0;
        if (waitpid(pid, &wstatus, 0) == pid) {
            if (WIFEXITED(wstatus)) {
                outcome.status = WEXITSTATUS(wstatus);
            } else if (WIFSIGNALED(wstatus)) {
                outcome.signal = WTERMSIG(wstatus);
            }
        }
    }
    outcome.out = detail::read_all(out_fd);
    outcome.err = detail::read_all(err_fd);
    close(out_fd);
    close(err_fd);
    return outcome;
}

inline std::string describe(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) {
        s += " [" + a + "]";
    }
    return s;
}

}  // namespace seekbench_test
