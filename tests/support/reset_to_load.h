// Programs that link the library's objects into one process (the white-box
// tests, the in-process fuzzer) see its statics persist from one run to the
// next. ResetToLoad puts them back as they are when the library is loaded.
#ifndef KVO_TESTS_SUPPORT_RESET_TO_LOAD_H
#define KVO_TESTS_SUPPORT_RESET_TO_LOAD_H

namespace kvo {

// Frees any held Jacobian block, restores the heap allocator, and zeroes every
// record, array and vector, but for the parameters' defaults.
void ResetToLoad();

}  // namespace kvo

#endif  // KVO_TESTS_SUPPORT_RESET_TO_LOAD_H
