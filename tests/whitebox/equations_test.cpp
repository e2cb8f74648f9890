// The outputs and discrete steps on the model storage, called directly.
#include "static_state.h"

namespace kvo {
namespace {

TEST_F(StartedRun, OutputsStepIgnoresTheTaskIndex) {
    for (int_T tid : {0, 1, -1, 7}) {
        SCOPED_TRACE(tid);
        ModelInputs[1] = 0.3;
        ModelInputs[3] = -1.7;
        ContinuousStates[0] = 1e-4;
        ComputeOutputs(tid);
        EXPECT_EQ(ModelOutputs[0], 10000.0 * 1e-4);
        EXPECT_EQ(BlockSignals[0], 0.3 * -8.0 + -1.7 * -0.033);
        UpdateDiscrete(tid);  // no discrete state: changes nothing
        EXPECT_EQ(ModelOutputs[0], 10000.0 * 1e-4);
        EXPECT_EQ(BlockSignals[0], 0.3 * -8.0 + -1.7 * -0.033);
        EXPECT_EQ(ContinuousStates[0], 1e-4);
    }
}

}  // namespace
}  // namespace kvo
