// Restart and stop signalling.
#include "gsi_fixture.h"

namespace kvo {
namespace {

real_T Trigger(GsiLibrary& lib) {
    real_T value = 0.0;
    int_T status = 7;
    lib.GSI_GetSensorTrigger(0.0, &value, &status);
    EXPECT_EQ(status, 0);
    return value;
}

int_T UserAction(GsiLibrary& lib) {
    int_T action = -1, status = 7;
    lib.GSI_GetUserAction(0.0, &action, &status);
    EXPECT_EQ(status, 0);
    return action;
}

TEST_F(Loaded, NoRestartPendingThroughANormalRun) {
    EXPECT_EQ(Trigger(*lib), -1.0);
    EXPECT_EQ(UserAction(*lib), 0);
    lib->GSI_Initialize(&status);
    real_T u[4] = {0, 1.0, 0, 1.0}, x[1] = {0.0}, y[1], xdot[1], dt;
    for (int k = 0; k < 5; ++k) {
        lib->GSI_GetY(0.001 * k, u, x, y, &status);
        lib->GSI_GetDX(0.001 * k, u, x, xdot, &status);
        lib->GSI_GetDiscY(0.001 * k, u, x, y, &status);
        lib->GSI_DeltaT(0.001 * k, &dt, &status);
        x[0] += 0.001 * xdot[0];
    }
    EXPECT_EQ(Trigger(*lib), -1.0);
    EXPECT_EQ(UserAction(*lib), 0);
}

TEST_F(Loaded, SensorActionRecognisesOnlyRestart) {
    struct Case {
        const char* name;
        int_T flag;
    };
    const Case kCases[] = {{"restart", 1}, {"Restart", 0}, {"restart ", 0}, {"restarts", 0},
                           {"restar", 0},  {"", 0},        {"RESTART", 0}};
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.name);
            int_T flag = -1;
            status = 7;
            lib->GSI_GetSensorAction(&flag, c.name, 0, &status);
            EXPECT_EQ(flag, c.flag);
            EXPECT_EQ(status, 0);
        }
        lib->GSI_Initialize(&status);
    }
    int_T flag = -1;
    status = 7;
    lib->GSI_GetSensorAction(&flag, nullptr, 0, &status);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(status, 1);
}

TEST_F(Started, ExceptionWithoutAStopIsGeneric) {
    for (int k = 0; k < 2; ++k) {
        auto buf = GuardedBuffer();
        status = 7;
        lib->GSI_GetException(&status, buf.data());
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(HoldsExactly(buf, "generic msg"));
    }
    status = 7;
    lib->GSI_GetException(&status, nullptr);
    EXPECT_EQ(status, 1);
}

// A host that hands in its state vector as the output vector has it
// overwritten by the output before the state check reads it: the check then
// finds a disagreement and the restart protocol runs.
TEST_F(Started, RestartProtocolAfterAStateDisagreement) {
    real_T u[4] = {0, 1.0, 0, 0}, x[1] = {0.02};
    lib->GSI_GetY(0.1, u, x, x, &status);
    EXPECT_EQ(x[0], 200.0);
    EXPECT_EQ(status, 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(Trigger(*lib), 1.0);
    int_T flag = -1;
    lib->GSI_GetSensorAction(&flag, "restart", 0, &status);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(Trigger(*lib), 1.0);

    // While pending, the model keeps its own state and inputs but follows the time.
    real_T u2[4] = {0, 5.0, 0, 5.0}, x2[1] = {0.5}, y[1] = {0.0}, xdot[1] = {0.0}, state[1] = {0.0}, t = 0.0;
    lib->GSI_GetY(0.2, u2, x2, y, &status);
    EXPECT_EQ(y[0], 200.0);
    lib->GSI_GetDX(0.3, u2, x2, xdot, &status);
    EXPECT_EQ(xdot[0], -200.0 + -8.0);
    lib->GSI_GetX(state, &status);
    EXPECT_EQ(state[0], 0.02);
    lib->GSI_GetDiscX(&t, &status);
    EXPECT_EQ(t, 0.3);
    // Linearising sees no perturbation of the kept vectors.
    real_T matrix[4] = {-1.0, -1.0, -1.0, -1.0};
    lib->GSI_GetPartials(0.3, u2, x2, matrix, 'B', 1, &status);
    for (real_T v : matrix) EXPECT_EQ(Bits(v), Bits(0.0));
    lib->GSI_GetPartials(0.3, u2, x2, matrix, 'A', 0, &status);
    EXPECT_EQ(Bits(matrix[0]), Bits(0.0));
    EXPECT_EQ(Trigger(*lib), 1.0);

    EXPECT_EQ(UserAction(*lib), 1);
    EXPECT_EQ(UserAction(*lib), 0);
    EXPECT_EQ(Trigger(*lib), -1.0);
    // The kept state stays until the next evaluation copies the host's in.
    lib->GSI_GetX(state, &status);
    EXPECT_EQ(state[0], 0.02);
    lib->GSI_GetY(0.4, u2, x2, y, &status);
    EXPECT_EQ(y[0], 5000.0);
    lib->GSI_GetX(state, &status);
    EXPECT_EQ(state[0], 0.5);
    EXPECT_EQ(Trigger(*lib), -1.0);
}

}  // namespace
}  // namespace kvo
