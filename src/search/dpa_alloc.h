// Where DpaHash gets its arrays from.
//
// The table takes its slot words and values as uninitialised blocks and its direct-mode bitmap
// as a zero-filled block, by default from malloc and calloc; blocks of 2 MiB and more start on a
// 2 MiB boundary and are advised as huge-page memory. The three functions sit behind this seam
// so that tests can refuse an allocation or count the blocks. Only allocation goes
// through it; the lookup path calls no function pointer.
#pragma once

#include <cstddef>

namespace seekbench {

struct DpaAllocator {
    void* (*obtain)(size_t bytes);               // an uninitialised block, or null
    void* (*obtain_zeroed)(size_t bytes);        // a zero-filled block, or null
    void (*release)(void* block, size_t bytes);  // a block from either, with its size
};

// malloc (posix_memalign for blocks of 2 MiB and more), calloc and free.
DpaAllocator dpa_default_allocator();

// Replaces the allocator for every table; blocks must go back to the allocator they came from.
void dpa_set_allocator(const DpaAllocator& allocator);
void dpa_reset_allocator();

void* dpa_obtain(size_t bytes);
void* dpa_obtain_zeroed(size_t bytes);
void dpa_give_back(void* block, size_t bytes);

}  // namespace seekbench
