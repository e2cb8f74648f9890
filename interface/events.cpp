// Discrete events: the schedule of the discrete rates, and evaluation at an event.
#include <climits>
#include <cmath>

#include "gsi_exports.h"
#include "interface_state.h"

namespace {
// Returned as the earliest hit when no discrete rate has one.
constexpr real_T kNoEvent = 1e11;
// Rates whose next hits lie closer than this are hit at the same event.
constexpr real_T kSameEventWindow = 1e-10;

// Hit n falls at n * period + offset: computed from the hit number, never
// accumulated, so hit times do not drift.
real_T HitTime(int_T n, int_T rate) {
    return static_cast<real_T>(n) * Model.period[rate] + Model.offset[rate];
}
}  // namespace

namespace iface {

void StartSchedule() {
    EventSchedule& s = Interface.schedule;
    // -0.0 counts as continuous; a NaN period does not.
    s.firstDiscreteRate = 0;
    for (int_T r = 0; r < kScheduledRates; ++r) {
        if (Model.period[r] == 0.0) ++s.firstDiscreteRate;
    }
    for (int_T r = 0; r < s.firstDiscreteRate; ++r) Model.timing->sampleHit[r] = 1;
    for (int_T r = s.firstDiscreteRate; r < kScheduledRates; ++r) {
        s.rateFired[r] = 0;
        s.nextHitTime[r] = Model.period[r] * 0.0 + Model.offset[r];
        s.hitCount[r] = 1;
        if (Model.offset[r] == 0.0) {  // hit at the start
            Model.timing->sampleHit[r] = 1;
            s.rateFired[r] = 1;
        }
    }
}

}  // namespace iface

GSI_API void GSI_CALL GSI_DeltaT(real_T t, real_T* dt, int_T* status) {
    if (!iface::RequireStarted(status)) return;  // no schedule before the run starts
    EventSchedule& s = Interface.schedule;
    int_T* const sampleHit = Model.timing->sampleHit;
    real_T earliest = kNoEvent;
    *status = kStatusOk;

    for (int_T r = s.firstDiscreteRate; r < kScheduledRates; ++r) sampleHit[r] = 0;

    // Each call treats the event it announced last (or the start) as reached,
    // and advances the rates hit there by one period.
    for (int_T r = s.firstDiscreteRate; r < kScheduledRates; ++r) {
        if (s.rateFired[r] == 1) {
            s.nextHitTime[r] = HitTime(s.hitCount[r], r);
            // A rate that has reached hit INT_MAX stays there: its hit time
            // repeats instead of the count overflowing.
            if (s.hitCount[r] < INT_MAX) ++s.hitCount[r];
        }
    }

    for (int_T r = s.firstDiscreteRate; r < kScheduledRates; ++r) {
        s.rateFired[r] = 0;
        if (s.nextHitTime[r] < earliest) earliest = s.nextHitTime[r];
    }

    for (int_T r = s.firstDiscreteRate; r < kScheduledRates; ++r) {
        if (std::fabs(s.nextHitTime[r] - earliest) < kSameEventWindow) {
            sampleHit[r] = 1;
            s.rateFired[r] = 1;
        }
    }

    *dt = earliest - t;
}

GSI_API void GSI_CALL GSI_GetDiscY(real_T t, const real_T* u, const real_T* x, real_T* y, int_T* status) {
    if (!iface::RequireStarted(status)) return;
    Model.timing->majorTimeStep = 1;
    iface::GetY(t, u, x, y, status);
    UpdateDiscrete(0);
    Model.timing->majorTimeStep = 0;
}

GSI_API void GSI_CALL GSI_GetDiscX(real_T* value, int_T* status) {
    if (!iface::RequireStarted(status)) return;
    value[0] = Model.timing->taskTime[0];
    *status = kStatusOk;
}
