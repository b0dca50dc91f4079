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
// Under either policy the C library maps every block of kLargeBlock bytes and more afresh
// (mallopt M_MMAP_THRESHOLD, which also stops it from raising that threshold as blocks are
// freed), so that a table's large arrays lie in mappings of their own and get their pages when
// the table is built, not from an earlier table's freed memory.
//
// What each table actually got depends on the kernel (transparent_hugepage "never" gives none)
// and the C library; huge_share() reads it back from /proc/self/smaps for a table's large
// blocks, and the build benchmarks report it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace seekbench::peers {

enum class PagePolicy { kHuge, kSmall };

// Blocks from this size on are mapped on their own and have their pages looked up.
inline constexpr size_t kLargeBlock = size_t{1} << 20;

struct Block {
    void* start;
    size_t bytes;
};

inline void forget_block(std::vector<Block>* blocks, void* start) {
    const auto it = std::find_if(blocks->begin(), blocks->end(),
                                 [start](const Block& b) { return b.start == start; });
    if (it != blocks->end()) {
        blocks->erase(it);
    }
}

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
#if defined(__GLIBC__)
    if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock)) != 1) {
        std::fprintf(stderr, "peers_bench: mallopt(M_MMAP_THRESHOLD) failed\n");
        return false;
    }
#endif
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

// The share of the blocks' bytes that lie on transparent huge pages: for each mapping of
// /proc/self/smaps that holds one of the blocks, its AnonHugePages, taken in proportion to the
// part of the mapping that the blocks cover. -1 when there are no blocks or smaps cannot be read.
inline double huge_share(const std::vector<Block>& blocks) {
    size_t total = 0;
    for (const Block& b : blocks) {
        total += b.bytes;
    }
    std::FILE* f = total == 0 ? nullptr : std::fopen("/proc/self/smaps", "r");
    if (f == nullptr) {
        return -1;
    }
    double huge = 0;
    char line[512];
    uintptr_t start = 0;
    uintptr_t end = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long a = 0;
        unsigned long long b = 0;
        unsigned long long kib = 0;
        if (std::sscanf(line, "%llx-%llx ", &a, &b) == 2) {
            start = static_cast<uintptr_t>(a);
            end = static_cast<uintptr_t>(b);
        } else if (std::sscanf(line, "AnonHugePages: %llu kB", &kib) == 1 && kib != 0) {
            size_t covered = 0;  // bytes of the blocks within this mapping
            for (const Block& blk : blocks) {
                const auto lo = std::max(reinterpret_cast<uintptr_t>(blk.start), start);
                const auto hi = std::min(reinterpret_cast<uintptr_t>(blk.start) + blk.bytes, end);
                covered += hi > lo ? hi - lo : 0;
            }
            huge +=
                std::min<double>(static_cast<double>(kib) * 1024.0, static_cast<double>(covered));
        }
    }
    std::fclose(f);
    return huge / static_cast<double>(total);
}

}  // namespace seekbench::peers
