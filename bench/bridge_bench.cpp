// The bridge's cost beside the direct call and the hardware's floor, in one
// run: an integration point (GSI_GetY then GSI_GetDX) made in-process on the
// native library, through the Linux client to the 32-bit DLL in its server
// under Wine, and through the client to the native library in the native
// server (an isolated run), each also with the host pinned to one CPU; the
// floor, two bare round trips of a cache line between this process and a
// spinning child (what two calls cost at the least); and the start of a
// server (load of a fresh client, GSI_Initialize answered) with a warm Wine
// prefix. The DLL: GSI_BRIDGE_TARGET, else the win32 build's. After the run,
// a table of the medians against the floor.
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_main.h"
#include "bridge_route.h"
#include "gsi_library.h"
#include "host_loop.h"

namespace kvo {
namespace {

constexpr int kRepetitions = 9;

std::string Dll() {
    const char* target = std::getenv("GSI_BRIDGE_TARGET");  // NOLINT(concurrency-mt-unsafe)
    return target != nullptr ? target : KVO_BRIDGE_BENCH_DLL;
}

// The median and the 99th percentile of single timings, as counters.
void Percentiles(benchmark::State& state, std::vector<double>& times) {
    if (times.empty()) return;
    auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    state.counters["point_median_ns"] = *middle;
    auto high = times.begin() + static_cast<std::ptrdiff_t>(times.size() * 99 / 100);
    std::nth_element(times.begin(), high, times.end());
    state.counters["point_p99_ns"] = *high;
}

// The floor: a child spins on one cache line and answers on another, which
// this process spins on; two round trips are timed together, as a point's
// two calls are, clock reads included.
void BM_Floor(benchmark::State& state) {
    void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return state.SkipWithError("no shared page");
    auto* ping = static_cast<std::uint32_t*>(shared);
    auto* pong = ping + 16;  // the next cache line
    const pid_t child = fork();
    if (child == 0) {
        std::uint32_t last = 0;
        for (;;) {
            const std::uint32_t v = std::atomic_ref<std::uint32_t>(*ping).load(std::memory_order_acquire);
            if (v == last) continue;
            if (v == ~0U) _exit(0);
            last = v;
            std::atomic_ref<std::uint32_t>(*pong).store(v, std::memory_order_release);
        }
    }
    std::vector<double> times;
    times.reserve(1U << 20U);
    std::uint32_t n = 0;
    const auto trip = [&] {
        std::atomic_ref<std::uint32_t>(*ping).store(++n, std::memory_order_seq_cst);
        while (std::atomic_ref<std::uint32_t>(*pong).load(std::memory_order_acquire) != n) {
        }
    };
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        trip();
        trip();
        const auto end = std::chrono::steady_clock::now();
        if (times.size() < times.capacity()) times.push_back(std::chrono::duration<double, std::nano>(end - begin).count());
    }
    std::atomic_ref<std::uint32_t>(*ping).store(~0U, std::memory_order_seq_cst);
    waitpid(child, nullptr, 0);
    munmap(shared, 4096);
    Percentiles(state, times);
}

void Points(benchmark::State& state, GsiLibrary& lib) {
    int_T status = 0;
    lib.GSI_Initialize(&status);
    if (status != 0) {
        state.SkipWithError("GSI_Initialize failed: no server?");
        return;
    }
    // Each point is timed on its own as well: the median of those is not
    // moved by the rare point at which a busy machine took a core away from
    // the client or the server (the mean is: Time and CPU show it).
    std::vector<double> times;
    times.reserve(1U << 20U);
    HostPoint p;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        GsiPoint(lib, p);
        const auto end = std::chrono::steady_clock::now();
        if (times.size() < times.capacity()) times.push_back(std::chrono::duration<double, std::nano>(end - begin).count());
    }
    Percentiles(state, times);
}

// The host pinned to the CPU it runs on while its server starts and its
// points run: the server is placed elsewhere.
class Pinned {
public:
    Pinned() {
        CPU_ZERO(&old_);
        sched_getaffinity(0, sizeof old_, &old_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    Pinned(Pinned&&) = delete;
    Pinned& operator=(Pinned&&) = delete;
    ~Pinned() { sched_setaffinity(0, sizeof old_, &old_); }

private:
    cpu_set_t old_;
};

void BM_DirectPoint(benchmark::State& state) {
    const auto lib = GsiLibrary::FreshCopy(KVO_DEFAULT_GSI_LIBRARY);
    Points(state, *lib);
}

void BM_BridgedPointWine(benchmark::State& state) {
    if (!std::filesystem::exists(Dll())) return state.SkipWithError("no DLL: build the win32 preset");
    const auto lib = bridge::OpenBridged(Dll());
    Points(state, *lib);
}

void BM_BridgedPointNative(benchmark::State& state) {
    const auto lib = bridge::OpenBridged(KVO_DEFAULT_GSI_LIBRARY);
    Points(state, *lib);
}

void BM_BridgedPointWinePinned(benchmark::State& state) {
    if (!std::filesystem::exists(Dll())) return state.SkipWithError("no DLL: build the win32 preset");
    const Pinned pinned;
    const auto lib = bridge::OpenBridged(Dll());
    Points(state, *lib);
}

void BM_BridgedPointNativePinned(benchmark::State& state) {
    const Pinned pinned;
    const auto lib = bridge::OpenBridged(KVO_DEFAULT_GSI_LIBRARY);
    Points(state, *lib);
}

// A fresh client, its server started and GSI_Initialize answered; the unload
// (which ends the server) is not timed.
void Start(benchmark::State& state, const std::string& target) {
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        auto lib = bridge::OpenBridged(target);
        int_T status = 0;
        lib->GSI_Initialize(&status);
        const auto end = std::chrono::steady_clock::now();
        if (status != 0) return state.SkipWithError("the server did not start");
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        lib.reset();
    }
}

void BM_StartWine(benchmark::State& state) {
    if (!std::filesystem::exists(Dll())) return state.SkipWithError("no DLL: build the win32 preset");
    Start(state, Dll());
}
void BM_StartNative(benchmark::State& state) { Start(state, KVO_DEFAULT_GSI_LIBRARY); }

bool RegisterAll() {
    const auto points = [](const char* name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, fn)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->MinTime(0.2);
    };
    points("round_trip/floor", BM_Floor);
    points("integration_point/direct", BM_DirectPoint);
    points("integration_point/bridged_wine_dll", BM_BridgedPointWine);
    points("integration_point/bridged_native_server", BM_BridgedPointNative);
    points("integration_point/bridged_wine_dll_pinned", BM_BridgedPointWinePinned);
    points("integration_point/bridged_native_server_pinned", BM_BridgedPointNativePinned);
    const auto starts = [](const char* name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, fn)
            ->UseManualTime()
            ->Iterations(10)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
    };
    starts("server_start/wine_dll", BM_StartWine);
    starts("server_start/native_server", BM_StartNative);
    return true;
}

// The medians against the floor of the same run.
void Summary(const bench::Medians& m) {
    const auto median = [&m](const char* name) { return m.Counter(name, "point_median_ns"); };
    const auto p99 = [&m](const char* name) { return m.Counter(name, "point_p99_ns"); };
    const double floor = median("round_trip/floor");
    std::printf("\n%-50s %10s %10s %9s %9s\n", "median of 9 (ns)", "point", "p99", "x floor", "p99 x fl");
    for (const char* name : {"round_trip/floor", "integration_point/direct", "integration_point/bridged_wine_dll",
                             "integration_point/bridged_native_server", "integration_point/bridged_wine_dll_pinned",
                             "integration_point/bridged_native_server_pinned"}) {
        std::printf("%-50s %10.0f %10.0f %9.2f %9.2f\n", name, median(name), p99(name), floor > 0 ? median(name) / floor : 0,
                    floor > 0 ? p99(name) / floor : 0);
    }
    const double wine = median("integration_point/bridged_wine_dll");
    const double native = median("integration_point/bridged_native_server");
    std::printf("pinned / unpinned: Wine server %.2f, native server %.2f\n",
                wine > 0 ? median("integration_point/bridged_wine_dll_pinned") / wine : 0,
                native > 0 ? median("integration_point/bridged_native_server_pinned") / native : 0);
}

}  // namespace

bench::Program bench::BenchProgram() { return {false, RegisterAll, Summary}; }

}  // namespace kvo
