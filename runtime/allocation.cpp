// The DLL's array allocation, straight on the C runtime's heap. The C++
// library's versions reach the heap through its exception machinery, which
// drags the unwinder, the demangler and formatted printing into the DLL; the
// library allocates only with new (std::nothrow) and never throws.
#include <cstddef>
#include <cstdlib>
#include <new>

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size != 0 ? size : 1); }

void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
