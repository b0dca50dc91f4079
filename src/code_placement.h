// Where the code of the timed lookups lies in memory.
//
// A processor predicts branches and fetches code by the addresses of the instructions, so the
// same loop can run at different speeds at different addresses: a few bytes added to one
// method's loop shifted every loop placed after it and moved another method's figure by more
// than 2x. Each method's timed trials, and each function a lookup calls (dpa_find, the bsearch
// comparator), are therefore functions of their own that start on a page boundary. Their
// addresses below the page size then depend on their own code only, whatever the code around
// them: a change to one method leaves every other method's loop where it was within its page.
// The C library's bsearch is mapped page-aligned, so it keeps its offset too.
#pragma once

#include <cstddef>

namespace seekbench {

inline constexpr std::size_t kTimedCodeAlignment = 4096;

}  // namespace seekbench

// Marks a function that runs inside the timed trials: out of line, and starting on a page.
#define SEEKBENCH_TIMED_CODE [[gnu::noinline, gnu::aligned(4096)]]

// Aligns a timed function's jump targets to 16 bytes in place of the 64 that the catalogue is
// built with (see run_trials_top_at_16 in measure/trials.h). g++ on x86-64 only: elsewhere the
// function keeps the catalogue's alignment (clang++ has no per-function alignment options).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define SEEKBENCH_JUMP_TARGETS_ON_16 [[gnu::optimize("align-jumps=16")]]
#else
#define SEEKBENCH_JUMP_TARGETS_ON_16
#endif
