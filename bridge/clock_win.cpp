/*
 * Scales performance-counter ticks to microseconds and steers the calling thread by affinity mask;
 * the tick rate and the process's mask are each read once.
 */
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

void YieldCpu() { SwitchToThread(); }

int CurrentCpu() { return static_cast<int>(GetCurrentProcessorNumber()); }

bool AvoidCpu(int cpu) {
    static const DWORD_PTR allowed = [] {
        DWORD_PTR process = 0;
        DWORD_PTR system = 0;
        GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
        return process;
    }();
    // Shifting by the mask's width or more is undefined, so such a cpu stops here.
    if (cpu < 0 || cpu >= static_cast<int>(8 * sizeof(DWORD_PTR))) return false;
    const DWORD_PTR others = allowed & ~(DWORD_PTR{1} << cpu);
    // The call returns the previous mask, or zero on failure; 0b0110 without cpu 1 is 0b0100, but
    // 0b0010 leaves none.
    return others != 0 && SetThreadAffinityMask(GetCurrentThread(), others) != 0;
}

}  // namespace kvo::bridge
