/*
 * Returns the library's static state to its load-time values by assigning fresh records and
 * clearing the arrays one element at a time. The Jacobian blocks go first, because resetting
 * Interface overwrites the pointers to them.
 */
#include "reset_to_load.h"

#include <initializer_list>

#include "interface_state.h"
#include "model.h"

namespace kvo {

void ResetToLoad() {
    for (PartialSlot* slot : {&Interface.partialA, &Interface.partialB, &Interface.partialC, &Interface.partialD}) {
        // delete[] on null does nothing, so slots without a block need no check.
        delete[] slot->block;
    }
    iface::AllocateReals = iface::AllocateRealsFromHeap;
    Interface = InterfaceState{};

    Model = ModelRecord{};
    Timing = TimingBlock{};
    for (int_T r = 0; r < kNumSampleRates; ++r) {
        TaskTimes[r] = 0.0;
        SampleHits[r] = 0;
        SamplePeriods[r] = 0.0;
        SampleOffsets[r] = 0.0;
        SampleTaskIds[r] = 0;
    }
    ModelStorageMap = StorageMap{};
    ModelLogging = LoggingDescription{};

    for (real_T& v : ModelInputs) v = 0.0;
    ModelOutputs[0] = 0.0;
    ContinuousStates[0] = 0.0;
    StateDerivatives[0] = 0.0;
    BlockSignals[0] = 0.0;
    ModelParameters[0] = -0.033;
    ModelParameters[1] = -8.0;

    InfValue = MinusInfValue = NaNValue = 0.0;
    InfValueF = MinusInfValueF = NaNValueF = 0.0f;
}

}  // namespace kvo
