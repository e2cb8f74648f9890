// Shared by the trace tests: loading the proxy with a target and a trace
// file, and reading back what it recorded.
#ifndef KVO_TESTS_TRACE_TRACE_TEST_SUPPORT_H
#define KVO_TESTS_TRACE_TRACE_TEST_SUPPORT_H

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#endif

#include <gtest/gtest.h>

#include "gsi_library.h"
#include "trace_reader.h"

namespace kvo::trace::testing {

namespace fs = std::filesystem;

// The process environment, which the proxy reads (on Windows through the
// system's calls, not the C runtime's copy).
inline void SetEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
#endif
}
inline void UnsetEnv(const char* name) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, nullptr);
#else
    unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
#endif
}

// A folder of its own for a test, removed at the end.
class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = fs::temp_directory_path() /
                ("kvo-trace-" + std::to_string(ticks % 1000000007) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;

    [[nodiscard]] std::string File(const std::string& name) const { return (path_ / name).string(); }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Loads a fresh copy of the proxy that forwards to target and records into
// file, as the first load of the process (the proxy's load counter lives in
// the environment, so it is reset here).
inline std::unique_ptr<GsiLibrary> LoadProxy(const std::string& target, const std::string& file,
                                             const char* flush = nullptr) {
    SetEnv("GSI_TRACE_TARGET", target);
    SetEnv("GSI_TRACE_FILE", file);
    if (flush != nullptr) SetEnv("GSI_TRACE_FLUSH", flush);
    else UnsetEnv("GSI_TRACE_FLUSH");
    UnsetEnv("GSI_TRACE_LOADS");
    return GsiLibrary::FreshCopy(KVO_TRACE_PROXY);
}

// Every whole call of a trace, in order.
inline std::vector<CallRecord> ReadCalls(const std::vector<std::uint8_t>& bytes, std::vector<std::string>* notes = nullptr) {
    std::vector<CallRecord> calls;
    WalkTrace(
        bytes,
        [&](const CallRecord& call, bool finished) {
            if (finished) calls.push_back(call);
        },
        [&](const std::string& note) {
            if (notes != nullptr) notes->push_back(note);
        });
    return calls;
}

// A short host run: start-up, a few integration points with inputs that
// jump at t = 0.01, two events, a linearisation and the end.
inline void TypicalRun(const GsiLibrary& lib) {
    int_T status = 0;
    int_T n = 0;
    char text[64];
    lib.GSI_Initialize(&status);
    lib.GSI_GetNumU(&n, &status);
    lib.GSI_GetNumY(&n, &status);
    lib.GSI_GetNumX(&n, &status);
    lib.GSI_GetModelName(text, &status);
    real_T x[1] = {0.0};
    real_T y[1] = {0.0};
    real_T xdot[1] = {0.0};
    real_T u[4] = {0.0, 0.0, 0.0, 0.0};
    real_T dt = 0.0;
    lib.GSI_GetX(x, &status);
    lib.GSI_DeltaT(0.0, &dt, &status);
    real_T t = 0.0;
    for (int event = 0; event < 3; ++event) {
        const real_T next = t + dt;
        for (int k = 1; k <= 4; ++k) {
            const real_T tk = t + (next - t) * k / 4;
            u[1] = tk >= 0.0075 ? 1.0 : 0.0;
            u[3] = tk >= 0.01 ? 100.0 : 0.0;
            lib.GSI_GetY(tk, u, x, y, &status);
            lib.GSI_GetDX(tk, u, x, xdot, &status);
            x[0] += (next - t) / 4 * xdot[0] * 1e-3;
        }
        t = next;
        lib.GSI_GetDiscY(t, u, x, y, &status);
        lib.GSI_DeltaT(t, &dt, &status);
    }
    real_T m[4];
    lib.GSI_GetPartials(t, u, x, m, 'A', 1, &status);
    lib.GSI_GetPartials(t, u, x, m, 'B', 0, &status);
    lib.GSI_Terminate(&status);
}

}  // namespace kvo::trace::testing

#endif  // KVO_TESTS_TRACE_TRACE_TEST_SUPPORT_H
