// The bridge's cost beside the direct call, in one run: an integration point
// (GSI_GetY then GSI_GetDX) made in-process on the native library, through the
// Linux client to the 32-bit DLL in its server under Wine, and through the
// client to the native library in the native server (an isolated run); and
// the start of a server (load of a fresh client, GSI_Initialize answered)
// with a warm Wine prefix. The DLL: GSI_BRIDGE_TARGET, else the win32 build's.
#include <algorithm>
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
    if (times.empty()) return;
    auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    state.counters["point_median_ns"] = *middle;
    auto high = times.begin() + static_cast<std::ptrdiff_t>(times.size() * 99 / 100);
    std::nth_element(times.begin(), high, times.end());
    state.counters["point_p99_ns"] = *high;
}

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
    points("integration_point/direct", BM_DirectPoint);
    points("integration_point/bridged_wine_dll", BM_BridgedPointWine);
    points("integration_point/bridged_native_server", BM_BridgedPointNative);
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

}  // namespace

bench::Program bench::BenchProgram() { return {false, RegisterAll, nullptr}; }

}  // namespace kvo
