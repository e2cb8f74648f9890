// The floor for one integration point: the controller's equations, and nothing
// else, behind one exported function of a shared library.
#include "limit_point.h"

// c_damping, k_stiffness: in writable storage that other code could change,
// as the model keeps them, so that they are read at every call.
extern real_T LimitParameters[2];
real_T LimitParameters[2] = {-0.033, -8.0};

extern "C" __attribute__((visibility("default"))) void KvoLimitPoint(real_T /*t*/, const real_T* u, const real_T* x,
                                                                     real_T* y, real_T* xdot) {
    const real_T state = x[0];
    const real_T force = u[1] * LimitParameters[1] + u[3] * LimitParameters[0];
    y[0] = 10000.0 * state;
    xdot[0] = -10000.0 * state + force;
}
