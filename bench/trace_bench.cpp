// What recording costs a host: one integration point (GSI_GetY then
// GSI_GetDX) and one discrete event made directly and through the gsi_trace
// proxy, in the same run, and the bytes each point adds to the trace.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_main.h"
#include "host_loop.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;

// Points per run: a fixed number, so that every run writes a trace of the same size.
constexpr benchmark::IterationCount kPoints = 200000;
constexpr int kRepetitions = 9;

std::string TraceFile() { return (fs::temp_directory_path() / "kvo-trace-bench.gsitrace").string(); }

std::unique_ptr<GsiLibrary> Started(const std::string& path) {
    auto lib = GsiLibrary::FreshCopy(path);
    int_T status = -1;
    lib->GSI_Initialize(&status);
    return lib;
}

// A started proxy that records the library into the bench's trace file.
std::unique_ptr<GsiLibrary> StartedProxy(const char* flush) {
    setenv("GSI_TRACE_TARGET", KVO_DEFAULT_GSI_LIBRARY, 1);  // NOLINT(concurrency-mt-unsafe)
    setenv("GSI_TRACE_FILE", TraceFile().c_str(), 1);        // NOLINT(concurrency-mt-unsafe)
    setenv("GSI_TRACE_FLUSH", flush, 1);                     // NOLINT(concurrency-mt-unsafe)
    unsetenv("GSI_TRACE_LOADS");                             // NOLINT(concurrency-mt-unsafe)
    return Started(KVO_TRACE_PROXY);
}

// Unloads the proxy, so that its trace is on file, and counts its bytes per iteration.
void CountTraceBytes(benchmark::State& state, std::unique_ptr<GsiLibrary> proxy) {
    proxy.reset();
    std::error_code ec;
    const auto bytes = fs::file_size(TraceFile(), ec);
    fs::remove(TraceFile(), ec);
    state.counters["trace_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_DirectPoint(benchmark::State& state) {
    const auto lib = Started(KVO_DEFAULT_GSI_LIBRARY);
    HostPoint p;
    for (auto _ : state) GsiPoint(*lib, p);
}

void TracedPoint(benchmark::State& state, const char* flush) {
    auto lib = StartedProxy(flush);
    HostPoint p;
    for (auto _ : state) GsiPoint(*lib, p);
    CountTraceBytes(state, std::move(lib));
}
void BM_TracedPoint(benchmark::State& state) { TracedPoint(state, "buffer"); }
void BM_TracedPointFlushEveryCall(benchmark::State& state) { TracedPoint(state, "call"); }

void Event(const GsiLibrary& lib, HostPoint& p, real_T& dt) {
    lib.GSI_GetDiscY(p.t, p.u, p.x, p.y, &p.status);
    lib.GSI_DeltaT(p.t, &dt, &p.status);
    p.t += dt;
    p.u[1] += kInputStep;
    benchmark::DoNotOptimize(p.y[0]);
    benchmark::ClobberMemory();
}

void BM_DirectEvent(benchmark::State& state) {
    const auto lib = Started(KVO_DEFAULT_GSI_LIBRARY);
    HostPoint p;
    real_T dt = 0.0;
    for (auto _ : state) Event(*lib, p, dt);
}

void BM_TracedEvent(benchmark::State& state) {
    auto lib = StartedProxy("buffer");
    HostPoint p;
    real_T dt = 0.0;
    for (auto _ : state) Event(*lib, p, dt);
    CountTraceBytes(state, std::move(lib));
}

// What the proxy adds per point and per event, and the bytes of each.
void PrintTraceCost(const bench::Medians& medians) {
    const auto row = [&medians](const char* traced, const char* direct) {
        std::printf("%-34s %10.1f %10.1f %12.1f %10.1f\n", traced, medians.Time(direct), medians.Time(traced),
                    medians.Time(traced) - medians.Time(direct), medians.Counter(traced, "trace_bytes"));
    };
    std::printf("\n%-34s %10s %10s %12s %10s\n", "median per iteration", "direct ns", "traced ns", "extra ns", "bytes");
    row("traced_point", "direct_point");
    row("traced_point_flush_every_call", "direct_point");
    row("traced_event", "direct_event");
}

void Register(const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->Iterations(kPoints);
}

bool RegisterAll() {
    Register("direct_point", BM_DirectPoint);
    Register("traced_point", BM_TracedPoint);
    Register("traced_point_flush_every_call", BM_TracedPointFlushEveryCall);
    Register("direct_event", BM_DirectEvent);
    Register("traced_event", BM_TracedEvent);
    return true;
}

}  // namespace

bench::Program bench::BenchProgram() { return {true, RegisterAll, PrintTraceCost}; }

}  // namespace kvo
