#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "clock.h"

namespace kvo::bridge {

std::uint64_t MonotonicMicros() {
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<std::uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart) / (frequency / 1000000U);
}

}  // namespace kvo::bridge
