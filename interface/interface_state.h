// The host interface layer's own state, and the calls its exports share.
//
// One InterfaceState per loaded library, all zero at load. Exports that are
// built from other exports call the functions below, not the exports
// themselves, so no call inside the library goes through the dynamic-symbol
// table.
#ifndef KVO_INTERFACE_INTERFACE_STATE_H
#define KVO_INTERFACE_INTERFACE_STATE_H

#include <cstddef>
#include <type_traits>

#include "../model/model.h"

// The schedule of the discrete rates. Its per-rate arrays are sized by the
// interface's own rate count, not by the record's sampleTimeCount.
constexpr int_T kScheduledRates = 2;

struct EventSchedule {
    int_T firstDiscreteRate;             // number of rates with period 0.0, so the first discrete one
    int_T rateFired[kScheduledRates];    // 1 if hit at the event most recently announced
    real_T nextHitTime[kScheduledRates];
    int_T hitCount[kScheduledRates];     // hit n falls at n * period + offset
};

// One Jacobian block: owned here from its allocation until it is handed out.
struct PartialSlot {
    real_T* block;       // null while empty
    std::size_t count;   // rows * columns at allocation
};

constexpr std::size_t kHostModelNameCapacity = 32;

// The values the exports report through status.
constexpr int_T kStatusOk = 0;
constexpr int_T kStatusFailed = 1;  // not successful; also GSI_GetY's answer while a stop is requested
constexpr int_T kStatusStop = 3;    // GSI_GetException: the model asked to stop

struct InterfaceState {
    int_T initialized;
    int_T restartPending;
    EventSchedule schedule;
    char hostModelName[kHostModelNameCapacity];  // never written: the empty text
    PartialSlot partialA;
    PartialSlot partialB;
    PartialSlot partialC;
    PartialSlot partialD;
};
static_assert(std::is_trivially_destructible_v<InterfaceState>);

extern InterfaceState Interface;

namespace iface {

// A count known when the library is built. Once started, the size queries
// always find the model's own sizes, so the calls that loop over them test the
// counts once and then run with constant counts: no loop over a run-time count.
template <int_T kN>
using Known = std::integral_constant<int_T, kN>;

// GSI_Initialize has run: the record is wired and the sizes are the model's.
inline bool Started() { return Interface.initialized != 0; }

// The guard of the calls that need the started run. Before the start it
// reports kStatusFailed and the call returns at once, touching nothing else:
//     if (!iface::RequireStarted(status)) return;
inline bool RequireStarted(int_T* status) {
    if (!Started()) {
        *status = kStatusFailed;
        return false;
    }
    return true;
}

// Size queries: each writes its count and then kStatusOk.
inline void GetNumX(int_T* count, int_T* status) {
    *count = Model.sizes.continuousStateCount;
    *status = kStatusOk;
}
inline void GetNumU(int_T* count, int_T* status) {
    *count = Model.sizes.inputCount;
    *status = kStatusOk;
}
inline void GetNumY(int_T* count, int_T* status) {
    *count = Model.sizes.outputCount;
    *status = kStatusOk;
}

void GetY(real_T t, const real_T* u, const real_T* x, real_T* y, int_T* status);
void GetDX(real_T t, const real_T* u, const real_T* x, real_T* xdot, int_T* status);

// Sets the schedule to its start: every discrete rate at hit 0, marked if its offset is 0.0.
void StartSchedule();

// Allocates a zeroed block of n reals, or returns null. Replaceable so that a
// failing allocation can be exercised.
using RealAllocator = real_T* (*)(std::size_t n);
extern RealAllocator AllocateReals;
real_T* AllocateRealsFromHeap(std::size_t n);

}  // namespace iface

#endif  // KVO_INTERFACE_INTERFACE_STATE_H
