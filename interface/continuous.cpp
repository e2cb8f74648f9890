// Continuous evaluation: outputs, state derivatives and states at the host's time.
#include <cmath>

#include "gsi_exports.h"
#include "interface_state.h"

namespace {
// An absolute difference, per state, above which the host's states and the model's disagree.
constexpr real_T kStateTolerance = 1e-8;
}  // namespace

namespace iface {

void GetY(real_T t, const real_T* u, const real_T* x, real_T* y, int_T* status) {
    if (Interface.initialized == 0) {  // the record is not wired yet
        *status = 1;
        return;
    }
    int_T nx = 0;
    int_T nu = 0;
    int_T ny = 0;
    GetNumX(&nx, status);
    GetNumU(&nu, status);
    GetNumY(&ny, status);

    Model.timing->taskTime[0] = t;
    if (Interface.restartPending == 0) {
        for (int_T i = 0; i < nx; ++i) ContinuousStates[i] = x[i];
        for (int_T i = 0; i < nu; ++i) ModelInputs[i] = u[i];
    }
    ComputeOutputs(0);
    for (int_T i = 0; i < ny; ++i) y[i] = ModelOutputs[i];

    // The host's x is read again here, after y was written. A NaN difference
    // compares false and does not count; exactly the tolerance does not either.
    for (int_T i = 0; i < nx; ++i) {
        const real_T d = std::fabs(x[i] - ContinuousStates[i]);
        if (d > kStateTolerance) {
            Interface.restartPending = 1;
            break;
        }
    }

    *status = 0;
    if (Model.timing->stopRequested != 0) *status = 1;
}

void GetDX(real_T t, const real_T* u, const real_T* x, real_T* xdot, int_T* status) {
    if (Interface.initialized == 0) {
        *status = 1;
        return;
    }
    int_T nx = 0;
    int_T nu = 0;
    GetNumX(&nx, status);
    GetNumU(&nu, status);

    Model.timing->taskTime[0] = t;
    // Inputs before states here; the outputs step copies them the other way round.
    if (Interface.restartPending == 0) {
        for (int_T i = 0; i < nu; ++i) ModelInputs[i] = u[i];
        for (int_T i = 0; i < nx; ++i) ContinuousStates[i] = x[i];
    }
    ComputeDerivatives();
    const real_T* const derivatives = Model.derivatives;
    for (int_T i = 0; i < nx; ++i) xdot[i] = derivatives[i];
    *status = 0;
}

}  // namespace iface

GSI_API void GSI_CALL GSI_GetX(real_T* x, int_T* status) {
    int_T nx = 0;
    iface::GetNumX(&nx, status);
    for (int_T i = 0; i < nx; ++i) x[i] = ContinuousStates[i];
    *status = 0;
}

GSI_API void GSI_CALL GSI_GetDX(real_T t, const real_T* u, const real_T* x, real_T* xdot, int_T* status) {
    iface::GetDX(t, u, x, xdot, status);
}

GSI_API void GSI_CALL GSI_GetY(real_T t, const real_T* u, const real_T* x, real_T* y, int_T* status) {
    iface::GetY(t, u, x, y, status);
}

GSI_API void GSI_CALL GSI_PutXdot(int_T /*unused*/, int_T* status) { *status = 0; }
