// The host's side of the measurements: what a host does around the calls at
// one integration point, shared by the benchmarks and the instruction-count
// driver so that both measure the same loop.
#ifndef KVO_BENCH_HOST_LOOP_H
#define KVO_BENCH_HOST_LOOP_H

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "gsi_library.h"
#include "limit/limit_point.h"

namespace kvo {

// The limit library, loaded by path and its one function found by name, as
// GsiLibrary does for the 28 exports.
class LimitLibrary {
public:
    explicit LimitLibrary(const std::string& file);
    ~LimitLibrary();
    LimitLibrary(const LimitLibrary&) = delete;
    LimitLibrary& operator=(const LimitLibrary&) = delete;

    decltype(&::KvoLimitPoint) KvoLimitPoint = nullptr;

private:
    void* handle_ = nullptr;
};

// The host's vectors at one integration point.
struct HostPoint {
    real_T t = 0.0;
    real_T u[4] = {0.0, 0.5, 0.0, 0.25};
    real_T x[1] = {0.0};
    real_T y[1] = {0.0};
    real_T xdot[1] = {0.0};
    int_T status = 0;
};

// A step small enough for explicit Euler on the lag's pole at -10000.
constexpr real_T kTimeStep = 1e-5;
constexpr real_T kInputStep = 1e-6;

// Moves to the next point: time, inputs and the state change on every step,
// and the state takes up the derivative just delivered, so it stays live.
inline void Advance(HostPoint& p) {
    p.t += kTimeStep;
    p.u[1] += kInputStep;
    p.u[3] -= kInputStep;
    p.x[0] += kTimeStep * p.xdot[0];
    benchmark::DoNotOptimize(p.y[0]);
    benchmark::ClobberMemory();
}

// One integration point of the limit: the equations in one call.
inline void LimitPoint(decltype(&::KvoLimitPoint) point, HostPoint& p) {
    point(p.t, p.u, p.x, p.y, p.xdot);
    Advance(p);
}

// One integration point of a GSI library: outputs, then derivatives.
inline void GsiPoint(const GsiLibrary& lib, HostPoint& p) {
    lib.GSI_GetY(p.t, p.u, p.x, p.y, &p.status);
    lib.GSI_GetDX(p.t, p.u, p.x, p.xdot, &p.status);
    Advance(p);
}

// What a linearisation costs if the host made its 20 evaluations itself.
inline void GsiTwentyEvaluations(const GsiLibrary& lib, HostPoint& p) {
    for (int k = 0; k < 10; ++k) {
        lib.GSI_GetY(p.t, p.u, p.x, p.y, &p.status);
        lib.GSI_GetDX(p.t, p.u, p.x, p.xdot, &p.status);
    }
    Advance(p);
}

// The four matrices of one operating point, then the next point.
struct Matrices {
    real_T a[1], b[4], c[1], d[4];
};

inline void GsiLinearisation(const GsiLibrary& lib, HostPoint& p, Matrices& m) {
    lib.GSI_GetPartials(p.t, p.u, p.x, m.a, 'A', 1, &p.status);
    lib.GSI_GetPartials(p.t, p.u, p.x, m.b, 'B', 0, &p.status);
    lib.GSI_GetPartials(p.t, p.u, p.x, m.c, 'C', 0, &p.status);
    lib.GSI_GetPartials(p.t, p.u, p.x, m.d, 'D', 0, &p.status);
    p.u[1] += kInputStep;
    p.x[0] += kInputStep;
    benchmark::DoNotOptimize(m);
    benchmark::ClobberMemory();
}

// The heap traffic of one linearisation, alone: blocks for A, B, C and D and
// four work vectors, obtained as the library obtains them; the work vectors
// go back at the end of the computation, each matrix when it is handed out.
inline void LinearisationHeapTraffic() {
    constexpr std::size_t kSizes[8] = {1, 4, 1, 4, 4, 4, 4, 4};
    real_T* blocks[8];
    for (int k = 0; k < 8; ++k) {
        blocks[k] = new (std::nothrow) real_T[kSizes[k]]{};
        benchmark::DoNotOptimize(blocks[k]);
    }
    benchmark::ClobberMemory();
    for (int k = 4; k < 8; ++k) delete[] blocks[k];
    for (int k = 0; k < 4; ++k) delete[] blocks[k];
}

}  // namespace kvo

#endif  // KVO_BENCH_HOST_LOOP_H
