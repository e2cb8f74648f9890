#include "group_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define KVO_CHECK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVO_CHECK_ASAN 1
#endif
#endif
#ifndef KVO_CHECK_ASAN
#define KVO_CHECK_ASAN 0
#endif

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#if KVO_CHECK_ASAN
// The sanitizer runtime's count of the bytes its allocator has handed out
// (its header, sanitizer/allocator_interface.h, is not installed with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "process_table.h"

namespace kvo::check {
namespace {

// Heap in use: the allocator's own count in this process (the sanitizer's
// allocator in an instrumented build), plus the data pages of the processes
// this one started (a bridge's server).
double HeapBytes() {
#if KVO_CHECK_ASAN
    auto bytes = static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
    const auto mi = mallinfo2();
    auto bytes = static_cast<double>(mi.uordblks + mi.hblkhd);
#endif
    const pid_t self = getpid();
    const pid_t group = getpgrp();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return bytes;
    while (const dirent* e = readdir(proc)) {
        const long pid = std::strtol(e->d_name, nullptr, 10);
        // The processes of this one's group, and the bridge's server, which
        // this process started in a group of its own (and what it started).
        if (pid <= 0 || pid == self) continue;
        const pid_t its = getpgid(static_cast<pid_t>(pid));
        if (its != group && (its <= 0 || ParentOf(its) != self)) continue;
        // statm: size resident shared text lib data dt, in pages.
        std::ifstream statm(fmt::format("/proc/{}/statm", pid));
        unsigned long pages[6] = {};
        for (unsigned long& p : pages) statm >> p;
        if (statm) bytes += static_cast<double>(pages[5]) * static_cast<double>(sysconf(_SC_PAGESIZE));
    }
    closedir(proc);
    return bytes;
}

}  // namespace

void Memory(ChildSession& s, const DynamicOptions& options) {
    const bool quick = options.quick;
    Driver d(s);
    d.Start();
    real_T t = 0.0;
    const auto cycle = [&] {
        const std::vector<real_T> dt = d.Call(Id::GSI_DeltaT, t).Reals();
        t += dt.empty() || !(dt[0] > 0.0) || !std::isfinite(dt[0]) ? 0.001 : dt[0];
        d.Evaluate(t);
        d.Call(Id::GSI_GetDiscY, t);
        d.in.which = 'E';  // computes, hands out nothing: the blocks stay held
        d.in.integer = 1;
        d.Call(Id::GSI_GetPartials);
        d.Partials();
        d.Call(Id::GSI_GetParameters);
        d.in.integer = 0;
        d.Call(Id::GSI_GetParameterName);
        d.Call(Id::GSI_GetException);
        d.Call(Id::GSI_GetVersionNumber);
        d.Call(Id::GSI_GetSensorTrigger);
    };
    const int n = quick ? 1500 : 6000;
    for (int k = 0; k < 300; ++k) cycle();
    const double m0 = HeapBytes();
    for (int k = 0; k < n; ++k) cycle();
    const double m1 = HeapBytes();
    for (int k = 0; k < n; ++k) cycle();
    const double m2 = HeapBytes();
    // Growth in both halves, over 64 KiB and 4 bytes a cycle in all: a leak.
    // (A server's heap grows by whole pages, in steps of 64 KiB under Wine.)
    const double perCycle = (m2 - m0) / (2.0 * n);
    const std::string detail = fmt::format("heap in use {:+.0f} bytes over cycles 300 to {}, {:+.0f} bytes over cycles {} to {} ({:.1f} bytes a cycle of 16 calls in all)",
                                           m1 - m0, 300 + n, m2 - m1, 300 + n, 300 + 2 * n, perCycle);
    if (m1 - m0 > 0.0 && m2 - m1 > 0.0 && m2 - m0 > 65536.0 && perCycle >= 4.0) s.Add("memory.heap", Verdict::kFail, std::string("leak: ") + detail);
    else s.Add("memory.heap", Verdict::kPass, detail);
}

}  // namespace kvo::check
