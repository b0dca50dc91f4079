// A test-only malloc that refuses chosen calls. memory_limit_test preloads it (LD_PRELOAD) into
// the built seekbench to make one small allocation of a run fail, which an address-space limit
// cannot aim at: the first DpaHash arrays, a given DpaHash growth, a container node.
//
// It counts the calls of one request size and refuses a stretch of them:
//   FAIL_MALLOC_SIZE   the request size in bytes whose calls are counted; unset: nothing fails
//   FAIL_MALLOC_FROM   the first counted call that is refused, counting from 1 (default 1)
//   FAIL_MALLOC_TIMES  how many counted calls are refused from there on; 0 or unset: all of them
// A refused call returns null with errno ENOMEM, as malloc does when memory runs out.
//
// Only malloc is replaced (operator new calls it). calloc, realloc and free stay the C library's:
// blocks from this malloc are the C library's own, so free takes them back as usual. The program
// is single-threaded, so the counter needs no lock.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(size_t size) noexcept;

namespace {

struct FailRule {
    bool loaded = false;
    bool active = false;
    size_t size = 0;
    unsigned long from = 1;
    unsigned long times = 0;  // 0: no end
    unsigned long seen = 0;   // counted calls so far
};

FailRule rule;

unsigned long number_from(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    return std::strtoul(text, nullptr, 0);
}

// getenv and strtoul allocate nothing, so this may run inside the first malloc.
void load_rule() {
    rule.loaded = true;
    const char* size = std::getenv("FAIL_MALLOC_SIZE");
    if (size == nullptr || *size == '\0') {
        return;
    }
    rule.active = true;
    rule.size = std::strtoul(size, nullptr, 0);
    rule.from = number_from("FAIL_MALLOC_FROM", 1);
    rule.times = number_from("FAIL_MALLOC_TIMES", 0);
}

bool refuse(size_t size) {
    if (!rule.loaded) {
        load_rule();
    }
    if (!rule.active || size != rule.size) {
        return false;
    }
    const unsigned long call = ++rule.seen;
    return call >= rule.from && (rule.times == 0 || call - rule.from < rule.times);
}

}  // namespace

extern "C" void* malloc(size_t size) noexcept {
    if (refuse(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
