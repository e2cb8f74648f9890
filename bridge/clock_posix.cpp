/*
 * Takes monotonic time and CPU placement from the system's clock and scheduler calls; only
 * AvoidCpu keeps state, a mask its later calls share.
 */
#include <sched.h>

#include <ctime>

#include "clock.h"

namespace kvo::bridge {

std::uint64_t MonotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000U + static_cast<std::uint64_t>(ts.tv_nsec) / 1000U;
}

void YieldCpu() { sched_yield(); }

int CurrentCpu() { return sched_getcpu(); }

bool AvoidCpu(int cpu) {
    // Read once, before any narrowing here: avoiding CPU 2, then 3, allows 2 again.
    static cpu_set_t allowed = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        return set;
    }();
    if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
    cpu_set_t others = allowed;
    CPU_CLR(cpu, &others);
    return CPU_COUNT(&others) != 0 && sched_setaffinity(0, sizeof others, &others) == 0;
}

}  // namespace kvo::bridge
