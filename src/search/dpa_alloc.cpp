#include "search/dpa_alloc.h"

#include <cstdlib>

#include <sys/mman.h>

namespace seekbench {

namespace {

// Arrays of 2 MiB and more start on a 2 MiB boundary and are advised to the kernel as huge-page
// memory. Lookups in a large table land on random slots, and with 4 KiB pages nearly each one
// also misses the TLB: 8 MiB of slot words span 2048 pages, 4 huge ones. Where the kernel keeps
// huge pages for regions that ask (transparent_hugepage "madvise", the usual setting), this is
// what gives them; the advice is only that, and a refusal changes nothing but the speed.
constexpr size_t kHugePage = size_t{2} << 20;

void* obtain_malloc(size_t bytes) {
    if (bytes < kHugePage) {
        return std::malloc(bytes);
    }
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, bytes) != 0) {
        return nullptr;
    }
#if defined(MADV_HUGEPAGE)
    (void)madvise(block, bytes, MADV_HUGEPAGE);
#endif
    return block;
}
void* obtain_calloc(size_t bytes) {
    return std::calloc(1, bytes);
}
void release_free(void* block, size_t /*bytes*/) {
    std::free(block);
}

DpaAllocator current_allocator{obtain_malloc, obtain_calloc, release_free};

}  // namespace

DpaAllocator dpa_default_allocator() {
    return DpaAllocator{obtain_malloc, obtain_calloc, release_free};
}

void dpa_set_allocator(const DpaAllocator& allocator) {
    current_allocator = allocator;
}

void dpa_reset_allocator() {
    current_allocator = dpa_default_allocator();
}

void* dpa_obtain(size_t bytes) {
    return current_allocator.obtain(bytes);
}

void* dpa_obtain_zeroed(size_t bytes) {
    return current_allocator.obtain_zeroed(bytes);
}

void dpa_give_back(void* block, size_t bytes) {
    current_allocator.release(block, bytes);
}

}  // namespace seekbench
