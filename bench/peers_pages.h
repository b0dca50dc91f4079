// The page policy of a peers_bench run: every table's memory on the same kind of pages.
//
//   huge   the kernel's transparent huge pages wherever a table asks for them: DpaHash advises
//          its arrays of 2 MiB and more (search/dpa_alloc.cpp), and the other tables get the
//          same from the C library's malloc, which advises its heap and its mapped blocks when
//          its tunable glibc.malloc.hugetlb is 1. The tunable is read when a process starts, so
//          the program starts itself again with it set when the environment lacks it.
//   small  4 KiB pages for every table: transparent huge pages switched off for the whole
//          process (prctl PR_SET_THP_DISABLE), which also voids DpaHash's advice.
//
// What each table actually got depends on the kernel (transparent_hugepage "never" gives none)
// and the C library; anon_huge_bytes() reads it back, and the build benchmarks report it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace seekbench::peers {

enum class PagePolicy { kHuge, kSmall };

inline const char* page_policy_name(PagePolicy policy) {
    return policy == PagePolicy::kHuge ? "huge" : "small";
}

inline constexpr const char* kHugeTunable = "glibc.malloc.hugetlb=1";
// Set in the environment of the program started again, so that it is started again only once.
inline constexpr const char* kRestartedVariable = "SEEKBENCH_PEERS_RESTARTED";

// Puts the policy in force. For huge pages without the C library's tunable in the environment,
// starts the program again with it (returns only if that fails, false). Returns false when the
// policy cannot be had here; a message says why.
inline bool apply_page_policy(PagePolicy policy, char** argv) {
#if defined(__linux__)
    if (policy == PagePolicy::kSmall) {
        if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
            std::perror("peers_bench: prctl(PR_SET_THP_DISABLE)");
            return false;
        }
        return true;
    }
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.hugetlb=") != nullptr) {
        return true;  // as the caller set it
    }
    if (std::getenv(kRestartedVariable) != nullptr) {
        std::fprintf(stderr, "peers_bench: GLIBC_TUNABLES was not passed on to the restart\n");
        return false;
    }
    const std::string value = tunables == nullptr || *tunables == '\0'
                                  ? std::string(kHugeTunable)
                                  : std::string(tunables) + ":" + kHugeTunable;
    if (setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0 ||
        setenv(kRestartedVariable, "1", 1) != 0) {
        std::perror("peers_bench: setenv");
        return false;
    }
    execv("/proc/self/exe", argv);
    std::perror("peers_bench: starting again with GLIBC_TUNABLES set");
    return false;
#else
    (void)argv;
    std::fprintf(stderr, "peers_bench: the page policy %s needs Linux\n", page_policy_name(policy));
    return false;
#endif
}

// Bytes of the process's anonymous memory on transparent huge pages, from
// /proc/self/smaps_rollup; 0 where it cannot be read.
inline size_t anon_huge_bytes() {
    std::FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
    if (f == nullptr) {
        return 0;
    }
    char line[256];
    size_t kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long value = 0;
        if (std::sscanf(line, "AnonHugePages: %llu kB", &value) == 1) {
            kib = static_cast<size_t>(value);
            break;
        }
    }
    std::fclose(f);
    return kib * 1024;
}

}  // namespace seekbench::peers
