// Counts every heap request and release made in this process, the loaded
// library's included: the executable's definitions of the C allocation calls
// take precedence over the C library's for every module, and forward to the
// C library's own allocator. operator new and delete end up here too.
#include "heap_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if KVO_HEAP_COUNTER

// The C library's own allocator entry points, which the replacements below
// forward to; their names are the C library's, reserved as they are.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* block);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {
std::atomic<long> requests{0};
std::atomic<long> releases{0};

void* Counted(void* block) {
    requests.fetch_add(1, std::memory_order_relaxed);
    return block;
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) { return Counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) { return Counted(__libc_calloc(count, size)); }
void* realloc(void* block, std::size_t size) { return Counted(__libc_realloc(block, size)); }
void* memalign(std::size_t alignment, std::size_t size) { return Counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(std::size_t alignment, std::size_t size) { return Counted(__libc_memalign(alignment, size)); }
void* valloc(std::size_t size) { return Counted(__libc_valloc(size)); }
void* pvalloc(std::size_t size) { return Counted(__libc_pvalloc(size)); }
int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* const p = Counted(__libc_memalign(alignment, size));
    if (p == nullptr) return ENOMEM;
    *block = p;
    return 0;
}
void free(void* block) {
    if (block != nullptr) releases.fetch_add(1, std::memory_order_relaxed);
    __libc_free(block);
}
}

namespace kvo {
HeapCount CountHeap() { return {requests.load(std::memory_order_relaxed), releases.load(std::memory_order_relaxed)}; }
}  // namespace kvo

#else

namespace kvo {
HeapCount CountHeap() { return {0, 0}; }
}  // namespace kvo

#endif
