// The controller's arithmetic: a spring-damper force law and a fast first-order lag.
#include "model.h"

void ComputeOutputs(int_T /*tid*/) {
    // The lag's output depends on the state alone: no direct feedthrough.
    ModelOutputs[0] = 10000.0 * ContinuousStates[0];
    // Spring-damper force: k_stiffness * input 1 + c_damping * input 3. Each
    // product is rounded before the sum (the build forbids fused multiply-add).
    BlockSignals[0] = ModelInputs[1] * ModelParameters[1] + ModelInputs[3] * ModelParameters[0];
}

void UpdateDiscrete(int_T /*tid*/) {
    // The model has no discrete state.
}

void ComputeDerivatives() {
    // dx/dt = F - 10000 x, with F the force of the most recent outputs step.
    real_T* const xdot = ModelHandle->derivatives;
    const real_T state = ContinuousStates[0];
    xdot[0] = BlockSignals[0];
    xdot[0] = -10000.0 * state + xdot[0];
}

void TerminateModel() {}
