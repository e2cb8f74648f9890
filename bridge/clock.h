// The bridge's clock for spins and time-outs, on both sides of the region:
// microseconds of a monotonic clock from an arbitrary origin.
// clock_posix.cpp and clock_win.cpp hold the two platforms.
#ifndef KVO_BRIDGE_CLOCK_H
#define KVO_BRIDGE_CLOCK_H

#include <cstdint>

namespace kvo::bridge {

std::uint64_t MonotonicMicros();

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_CLOCK_H
