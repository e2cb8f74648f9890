// The bridge's clock for spins and time-outs, on both sides of the region:
// microseconds of a monotonic clock from an arbitrary origin; and the yield
// of a spinning side.
// clock_posix.cpp and clock_win.cpp hold the two platforms.
#ifndef KVO_BRIDGE_CLOCK_H
#define KVO_BRIDGE_CLOCK_H

#include <cstdint>

namespace kvo::bridge {

std::uint64_t MonotonicMicros();
// Gives the CPU to another runnable thread, if there is one.
void YieldCpu();
// The CPU the calling thread runs on, or -1.
int CurrentCpu();
// Moves the calling thread off cpu: it may run on the CPUs it was allowed
// at its first call, but that one. False when there is no other.
bool AvoidCpu(int cpu);

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_CLOCK_H
