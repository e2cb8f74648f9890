// The host's view of the library's cost: every figure is set against the limit,
// the same equations behind one call into a shared library, measured in the
// same run.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_main.h"
#include "host_loop.h"

namespace kvo {
namespace {

std::string GsiLibraryPath() {
    const char* path = std::getenv("GSI_LIBRARY");
    return path != nullptr ? path : KVO_DEFAULT_GSI_LIBRARY;
}

std::string LimitLibraryPath() {
    const char* path = std::getenv("KVO_LIMIT_LIBRARY");
    return path != nullptr ? path : KVO_DEFAULT_LIMIT_LIBRARY;
}

// A started library of its own for each benchmark, so no benchmark sees the
// schedule or the held matrices that another left.
std::unique_ptr<GsiLibrary> StartedLibrary() {
    auto lib = GsiLibrary::FreshCopy(GsiLibraryPath());
    int_T status = -1;
    lib->GSI_Initialize(&status);
    return lib;
}

void BM_Limit(benchmark::State& state) {
    const LimitLibrary limit(LimitLibraryPath());
    HostPoint p;
    for (auto _ : state) LimitPoint(limit.KvoLimitPoint, p);
}

void BM_IntegrationPoint(benchmark::State& state) {
    const auto lib = StartedLibrary();
    HostPoint p;
    for (auto _ : state) GsiPoint(*lib, p);
}

void BM_TwentyEvaluations(benchmark::State& state) {
    const auto lib = StartedLibrary();
    HostPoint p;
    for (auto _ : state) GsiTwentyEvaluations(*lib, p);
}

void BM_DiscreteEvent(benchmark::State& state) {
    const auto lib = StartedLibrary();
    HostPoint p;
    real_T dt = 0.0;
    for (auto _ : state) {
        lib->GSI_GetDiscY(p.t, p.u, p.x, p.y, &p.status);
        lib->GSI_DeltaT(p.t, &dt, &p.status);
        p.t += dt;
        p.u[1] += kInputStep;
        benchmark::DoNotOptimize(p.y[0]);
        benchmark::ClobberMemory();
    }
}

void BM_Linearisation(benchmark::State& state) {
    const auto lib = StartedLibrary();
    HostPoint p;
    Matrices m;
    for (auto _ : state) GsiLinearisation(*lib, p, m);
}

void BM_HeapBlocks(benchmark::State& state) {
    for (auto _ : state) LinearisationHeapTraffic();
}

// A fresh copy of the file, loaded, its 28 names resolved and the run
// started; unloading and deleting the copy are part of each iteration.
void BM_LoadAndStart(benchmark::State& state) {
    const std::string path = GsiLibraryPath();
    for (auto _ : state) {
        auto lib = GsiLibrary::FreshCopy(path);
        int_T status = -1;
        lib->GSI_Initialize(&status);
        benchmark::DoNotOptimize(status);
    }
}

constexpr int kRepetitions = 9;

void Register(const char* name, void (*fn)(benchmark::State&), double minTime) {
    benchmark::RegisterBenchmark(name, fn)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->MinTime(minTime);
}

// The medians as ratios to the limit.
void PrintRatios(const bench::Medians& medians) {
    const double limit = medians.Time("limit");
    if (limit <= 0.0) return;
    std::printf("\n%-36s %14s %12s\n", "median time per iteration", "ns", "x limit");
    for (const char* name : {"limit", "integration_point", "discrete_event", "linearisation", "twenty_evaluations",
                             "heap_blocks", "load_and_start"}) {
        std::printf("%-36s %14.2f %12.2f\n", name, medians.Time(name), medians.Time(name) / limit);
    }
    const double direct = medians.Time("twenty_evaluations");
    if (direct > 0.0) {
        std::printf("\n%-36s %14s %12s\n", "median time", "", "x twenty");
        for (const char* name : {"linearisation", "heap_blocks"}) {
            std::printf("%-36s %14s %12.2f\n", name, "", medians.Time(name) / direct);
        }
    }
}

bool RegisterAll() {
    // Both libraries are loaded once up front, so that a wrong path stops the
    // run with its reason before any benchmark starts.
    try {
        const LimitLibrary limit(LimitLibraryPath());
        const GsiLibrary lib(GsiLibraryPath());
    } catch (const GsiLoadError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
    Register("limit", BM_Limit, 0.1);
    Register("integration_point", BM_IntegrationPoint, 0.1);
    Register("discrete_event", BM_DiscreteEvent, 0.1);
    Register("linearisation", BM_Linearisation, 0.1);
    Register("twenty_evaluations", BM_TwentyEvaluations, 0.1);
    Register("heap_blocks", BM_HeapBlocks, 0.1);
    Register("load_and_start", BM_LoadAndStart, 0.2);
    return true;
}

}  // namespace

bench::Program bench::BenchProgram() { return {true, RegisterAll, PrintRatios}; }

}  // namespace kvo
