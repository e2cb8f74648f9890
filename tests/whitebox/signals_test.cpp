// The state check's tolerance, and a stop request as the exports report it.
#include <cstring>
#include <limits>

#include "static_state.h"

namespace kvo {
namespace {

constexpr real_T kInf = std::numeric_limits<real_T>::infinity();
constexpr real_T kNaN = std::numeric_limits<real_T>::quiet_NaN();

// The state check reads the host's x after the inputs were copied in. A host
// state vector laid over the model's input 1 therefore changes between the
// copy of the state and the check: the check compares the new input 1 (the
// host's "state" then) with the state copied from the old one.
TEST_F(StartedRun, StateCheckTolerance) {
    struct Case {
        const char* label;
        real_T kept;  // what the model copies as its state
        real_T host;  // what the check then reads as the host's state
        int_T restart;
    };
    const Case kCases[] = {
        {"equal", 0.5, 0.5, 0},
        {"exactly the tolerance", 0.0, 1e-8, 0},
        {"twice the tolerance", 0.0, 2e-8, 1},
        {"below, negative", 1e-8, 0.0, 0},
        {"above, negative", 2e-8, 0.0, 1},
        {"host NaN", 0.0, kNaN, 0},
        {"model NaN", kNaN, 0.0, 0},
        {"same infinity", kInf, kInf, 0},
        {"infinite difference", 0.0, kInf, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        Interface.restartPending = 0;
        ModelInputs[1] = c.kept;
        const real_T u[4] = {0.0, c.host, 0.0, 0.0};
        real_T y[1];
        GSI_GetY(0.0, u, &ModelInputs[1], y, &status);
        EXPECT_EQ(Bits(ContinuousStates[0]), Bits(c.kept));
        EXPECT_EQ(Interface.restartPending, c.restart);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(StartedRun, ChecksNeverClearAPendingRestart) {
    Interface.restartPending = 1;
    real_T u[4] = {}, x[1] = {0.0}, y[1], xdot[1];
    GSI_GetY(0.0, u, x, y, &status);
    GSI_GetDX(0.0, u, x, xdot, &status);
    real_T partial[4];
    GSI_GetPartials(0.0, u, x, partial, 'B', 1, &status);
    EXPECT_EQ(Interface.restartPending, 1);
}

TEST_F(StartedRun, StopRequestIsReportedAfterTheOutputs) {
    Timing.stopRequested = 1;
    real_T u[4] = {0, 1.0, 0, 0}, x[1] = {0.02}, y[1] = {0.0}, xdot[1] = {0.0}, state[1] = {0.0};

    status = 7;
    GSI_GetY(0.1, u, x, y, &status);
    EXPECT_EQ(y[0], 200.0);
    EXPECT_EQ(status, 1);
    status = 7;
    GSI_GetDiscY(0.1, u, x, y, &status);
    EXPECT_EQ(y[0], 200.0);
    EXPECT_EQ(status, 1);
    status = 7;
    GSI_GetDX(0.1, u, x, xdot, &status);
    EXPECT_EQ(xdot[0], -208.0);
    EXPECT_EQ(status, 0);
    status = 7;
    GSI_GetX(state, &status);
    EXPECT_EQ(status, 0);
    // The inner evaluations' 1 is not passed on.
    real_T u0[4] = {}, x0[1] = {}, b[4] = {};
    status = 7;
    GSI_GetPartials(0.1, u0, x0, b, 'B', 1, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(b[1], -8.0);

    for (int k = 0; k < 2; ++k) {
        char message[32];
        std::memset(message, '#', sizeof message);
        status = 7;
        GSI_GetException(&status, message);
        EXPECT_EQ(status, 3);
        EXPECT_STREQ(message, "stop signal detected");
        EXPECT_EQ(message[21], '#');
    }
    status = 7;
    GSI_GetException(&status, nullptr);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(Timing.stopRequested, 1);
}

}  // namespace
}  // namespace kvo
