#include "search/dpa_alloc.h"

#include <cstdlib>

namespace seekbench {

namespace {

void* obtain_malloc(size_t bytes) {
    return std::malloc(bytes);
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
