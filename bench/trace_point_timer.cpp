// What the trace proxy adds to one integration point, for every build: the
// DLL proxy under Wine as well as the native one (Google Benchmark is there
// for native builds only). Times a million points made directly and through
// the proxy, five times each, alternating, and prints each pair.
//   kvo_trace_point_timer [PROXY LIBRARY TRACE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#endif

#include "gsi_library.h"

namespace {

void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value);
#else
    if (value != nullptr) setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe)
    else unsetenv(name);                           // NOLINT(concurrency-mt-unsafe)
#endif
}

constexpr int kPoints = 1000000;
volatile real_T gSink = 0.0;  // keeps the outputs live

// Nanoseconds per point: GSI_GetY then GSI_GetDX, time, two inputs and the state changing at every point.
double TimePoints(const kvo::GsiLibrary& lib) {
    int_T status = 0;
    lib.GSI_Initialize(&status);
    real_T t = 0.0;
    real_T u[4] = {0.0, 0.5, 0.0, 0.25};
    real_T x[1] = {0.0};
    real_T y[1] = {};
    real_T xdot[1] = {};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPoints; ++i) {
        lib.GSI_GetY(t, u, x, y, &status);
        lib.GSI_GetDX(t, u, x, xdot, &status);
        t += 1e-5;
        u[1] += 1e-6;
        u[3] -= 1e-6;
        x[0] += 1e-5 * xdot[0];
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    gSink = y[0];
    return elapsed.count() / kPoints;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string proxy = argc > 3 ? argv[1] : KVO_TRACE_PROXY;
    const std::string library = argc > 3 ? argv[2] : KVO_DEFAULT_GSI_LIBRARY;
    const std::string trace = argc > 3 ? argv[3] : "kvo_trace_point_timer.gsitrace";
    SetEnv("GSI_TRACE_TARGET", library.c_str());
    SetEnv("GSI_TRACE_FILE", trace.c_str());
    SetEnv("GSI_TRACE_FLUSH", nullptr);
    try {
        for (int run = 0; run < 5; ++run) {
            const double direct = TimePoints(*kvo::GsiLibrary::FreshCopy(library));
            SetEnv("GSI_TRACE_LOADS", nullptr);
            const double traced = TimePoints(*kvo::GsiLibrary::FreshCopy(proxy));
            std::printf("per point: direct %.1f ns, traced %.1f ns, extra %.1f ns\n", direct, traced, traced - direct);
        }
    } catch (const kvo::GsiLoadError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::remove(trace.c_str());
    return 0;
}
