// Outputs, state derivatives and states at the host's time, inputs and states.
#include <cmath>
#include <limits>

#include "gsi_fixture.h"

namespace kvo {
namespace {

constexpr real_T kNaN = std::numeric_limits<real_T>::quiet_NaN();

TEST_F(Started, InitialStateIsZero) {
    real_T x[1] = {-1.0};
    status = 7;
    lib->GSI_GetX(x, &status);
    EXPECT_EQ(Bits(x[0]), Bits(0.0));
    EXPECT_EQ(status, 0);
}

TEST_F(Started, OutputsTakeHostStateAndTime) {
    real_T u[4] = {3.0, -7.0, 11.0, 5.0}, x[1] = {0.02}, y[1] = {0.0};
    status = 7;
    lib->GSI_GetY(0.3, u, x, y, &status);
    EXPECT_EQ(y[0], 200.0);
    EXPECT_EQ(status, 0);

    real_T t = 0.0, state[1] = {0.0}, trigger = 0.0;
    lib->GSI_GetDiscX(&t, &status);
    EXPECT_EQ(t, 0.3);
    lib->GSI_GetX(state, &status);
    EXPECT_EQ(state[0], 0.02);
    lib->GSI_GetSensorTrigger(0.0, &trigger, &status);
    EXPECT_EQ(trigger, -1.0);  // no restart pending
}

// GetY then GetDX at the same point, as a host's integrator calls them.
struct Point {
    const char* label;
    real_T u[4];
    real_T x;
    real_T y;
    real_T xdot;
};
const Point kPoints[] = {
    {"unit input 1 at rest", {0, 1.0, 0, 0}, 0.0, 0.0, -8.0},
    {"inputs 1 and 3", {0, 1.0, 0, 1.0}, 0.0, 0.0, -8.033},
    {"inputs 0 and 2 play no part", {1e6, 1.0, -3.5, 1.0}, 0.0, 0.0, -8.033},
    {"equilibrium", {0, 1.0, 0, 0}, -0.0008, -8.0, 0.0},
    {"state alone", {0, 0, 0, 0}, 0.02, 200.0, -200.0},
    {"NaN state", {0, 1.0, 0, 0}, kNaN, kNaN, kNaN},
};

TEST_F(Started, OutputsThenDerivativesAtOnePoint) {
    for (const auto& p : kPoints) {
        SCOPED_TRACE(p.label);
        real_T u[4] = {p.u[0], p.u[1], p.u[2], p.u[3]}, x[1] = {p.x}, y[1] = {0.0}, xdot[1] = {0.0};
        status = 7;
        lib->GSI_GetY(0.0, u, x, y, &status);
        EXPECT_EQ(status, 0);
        status = 7;
        lib->GSI_GetDX(0.0, u, x, xdot, &status);
        EXPECT_EQ(status, 0);
        if (std::isnan(p.y)) {
            EXPECT_TRUE(std::isnan(y[0]));
            EXPECT_TRUE(std::isnan(xdot[0]));
        } else {
            EXPECT_EQ(y[0], p.y);
            EXPECT_EQ(xdot[0], p.xdot);
        }
        // A NaN state never counts as a disagreement with the host.
        real_T trigger = 0.0;
        lib->GSI_GetSensorTrigger(0.0, &trigger, &status);
        EXPECT_EQ(trigger, -1.0);
    }
}

TEST_F(Started, DerivativesUseTheForceOfTheLastOutputsStep) {
    real_T xdot[1] = {0.0};
    // Before any outputs step the force is 0.0.
    real_T u[4] = {0, 1.0, 0, 0}, x[1] = {0.02};
    lib->GSI_GetDX(0.0, u, x, xdot, &status);
    EXPECT_EQ(xdot[0], -200.0);

    real_T y[1];
    x[0] = 0.0;
    lib->GSI_GetY(0.0, u, x, y, &status);
    real_T u2[4] = {0, 2.0, 0, 0};
    lib->GSI_GetDX(0.0, u2, x, xdot, &status);
    EXPECT_EQ(xdot[0], -8.0);
    // The new inputs reach the force at the next outputs step.
    lib->GSI_GetY(0.0, u2, x, y, &status);
    lib->GSI_GetDX(0.0, u2, x, xdot, &status);
    EXPECT_EQ(xdot[0], -16.0);
    // The state handed to GetDX does count.
    real_T x2[1] = {0.001};
    lib->GSI_GetDX(0.0, u2, x2, xdot, &status);
    EXPECT_EQ(xdot[0], -10000.0 * 0.001 + -16.0);
}

TEST_F(Started, PutXdotTakesNothing) {
    real_T x[1] = {0.0};
    status = 7;
    lib->GSI_PutXdot(0, &status);
    EXPECT_EQ(status, 0);
    lib->GSI_GetX(x, &status);
    EXPECT_EQ(x[0], 0.0);
}

}  // namespace
}  // namespace kvo
