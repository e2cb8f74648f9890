// Continuous evaluation: outputs, state derivatives and states at the host's time.
#include <cmath>
#include <type_traits>
#include <utility>

#include "gsi_exports.h"
#include "interface_state.h"

namespace {
// An absolute difference, per state, above which the host's states and the model's disagree.
constexpr real_T kStateTolerance = 1e-8;

using iface::Known;

// Copies a known count of reals one by one, unrolled.
template <std::size_t... kI>
void CopyEach(real_T* to, const real_T* from, std::index_sequence<kI...> /*indices*/) {
    ((to[kI] = from[kI]), ...);
}

// Copies n reals between the host's arrays and the model's storage, in index
// order. A known count is copied element by element without a loop: the host
// has usually just written single elements of its arrays, and wider loads of
// them would wait for those writes to complete.
template <class N>
void CopyReals(real_T* to, const real_T* from, N n) {
    if constexpr (std::is_same_v<N, int_T>) {
        for (int_T i = 0; i < n; ++i) to[i] = from[i];
    } else {
        CopyEach(to, from, std::make_index_sequence<N::value>{});
    }
}

// The bodies of GetY and GetDX, for counts that are either int_T or Known.
template <class Nx, class Nu, class Ny>
void Outputs(real_T t, const real_T* u, const real_T* x, real_T* y, int_T* status, Nx nx, Nu nu, Ny ny) {
    Timing.taskTime[0] = t;
    if (Interface.restartPending == 0) {
        CopyReals(ContinuousStates, x, nx);
        CopyReals(ModelInputs, u, nu);
    }
    ComputeOutputs(0);
    CopyReals(y, ModelOutputs, ny);

    // The host's x is read again here, after y was written. A NaN difference
    // compares false and does not count; exactly the tolerance does not either.
    for (int_T i = 0; i < nx; ++i) {
        const real_T d = std::fabs(x[i] - ContinuousStates[i]);
        if (d > kStateTolerance) {
            Interface.restartPending = 1;
            break;
        }
    }

    *status = Timing.stopRequested != 0 ? kStatusFailed : kStatusOk;
}

template <class Nx, class Nu>
void Derivatives(real_T t, const real_T* u, const real_T* x, real_T* xdot, int_T* status, Nx nx, Nu nu) {
    Timing.taskTime[0] = t;
    // Inputs before states here; the outputs step copies them the other way round.
    if (Interface.restartPending == 0) {
        CopyReals(ModelInputs, u, nu);
        CopyReals(ContinuousStates, x, nx);
    }
    ComputeDerivatives();
    CopyReals(xdot, Model.derivatives, nx);
    *status = kStatusOk;
}

// The sizes are the model's own only once the run has started: before it
// they are 0, and GSI_Initialize sets them and the started flag together. Any
// other counts (the record's sizes changed by hand, or no start yet) take
// these out-of-line paths, so that the usual path stays short.
[[gnu::noinline, gnu::cold]] void OutputsForCounts(real_T t, const real_T* u, const real_T* x, real_T* y,
                                                   int_T* status, int_T nx, int_T nu, int_T ny) {
    if (!iface::RequireStarted(status)) return;  // the record is not wired yet
    Outputs(t, u, x, y, status, nx, nu, ny);
}

[[gnu::noinline, gnu::cold]] void DerivativesForCounts(real_T t, const real_T* u, const real_T* x, real_T* xdot,
                                                       int_T* status, int_T nx, int_T nu) {
    if (!iface::RequireStarted(status)) return;
    Derivatives(t, u, x, xdot, status, nx, nu);
}
}  // namespace

namespace iface {

void GetY(real_T t, const real_T* u, const real_T* x, real_T* y, int_T* status) {
    int_T nx = 0;
    int_T nu = 0;
    int_T ny = 0;
    GetNumX(&nx, status);
    GetNumU(&nu, status);
    GetNumY(&ny, status);
    if (nx != kNumStates || nu != kNumInputs || ny != kNumOutputs) [[unlikely]] {
        return OutputsForCounts(t, u, x, y, status, nx, nu, ny);
    }
    Outputs(t, u, x, y, status, Known<kNumStates>{}, Known<kNumInputs>{}, Known<kNumOutputs>{});
}

void GetDX(real_T t, const real_T* u, const real_T* x, real_T* xdot, int_T* status) {
    int_T nx = 0;
    int_T nu = 0;
    GetNumX(&nx, status);
    GetNumU(&nu, status);
    if (nx != kNumStates || nu != kNumInputs) [[unlikely]] {
        return DerivativesForCounts(t, u, x, xdot, status, nx, nu);
    }
    Derivatives(t, u, x, xdot, status, Known<kNumStates>{}, Known<kNumInputs>{});
}

}  // namespace iface

GSI_API void GSI_CALL GSI_GetX(real_T* x, int_T* status) {
    int_T nx = 0;
    iface::GetNumX(&nx, status);
    for (int_T i = 0; i < nx; ++i) x[i] = ContinuousStates[i];
    *status = kStatusOk;
}

GSI_API void GSI_CALL GSI_GetDX(real_T t, const real_T* u, const real_T* x, real_T* xdot, int_T* status) {
    iface::GetDX(t, u, x, xdot, status);
}

GSI_API void GSI_CALL GSI_GetY(real_T t, const real_T* u, const real_T* x, real_T* y, int_T* status) {
    iface::GetY(t, u, x, y, status);
}

GSI_API void GSI_CALL GSI_PutXdot(int_T /*unused*/, int_T* status) { *status = kStatusOk; }
