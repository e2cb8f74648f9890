// Heap requests and releases in this process so far, counted by replacing the
// C allocation calls. Off where a sanitizer brings its own allocator.
#ifndef KVO_TESTS_ALLOC_HEAP_COUNTER_H
#define KVO_TESTS_ALLOC_HEAP_COUNTER_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define KVO_HEAP_COUNTER 0
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#    define KVO_HEAP_COUNTER 0
#  endif
#endif
#ifndef KVO_HEAP_COUNTER
#  define KVO_HEAP_COUNTER 1
#endif

namespace kvo {

struct HeapCount {
    long requests;  // malloc, calloc, realloc and the aligned forms
    long releases;  // free of a non-null block
};

HeapCount CountHeap();

}  // namespace kvo

#endif  // KVO_TESTS_ALLOC_HEAP_COUNTER_H
