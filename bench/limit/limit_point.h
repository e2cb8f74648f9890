// The one export of the limit library: outputs and state derivatives of the
// controller at one point, in one call.
#ifndef KVO_BENCH_LIMIT_LIMIT_POINT_H
#define KVO_BENCH_LIMIT_LIMIT_POINT_H

#include "gsi_exports.h"

extern "C" void KvoLimitPoint(real_T t, const real_T* u, const real_T* x, real_T* y, real_T* xdot);

#endif  // KVO_BENCH_LIMIT_LIMIT_POINT_H
