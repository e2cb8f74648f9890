// Reading, naming and overwriting the two tunable parameters.
#include <climits>
#include <cmath>
#include <limits>

#include "gsi_fixture.h"

namespace kvo {
namespace {

// Reads both parameters back and compares them exactly, index 0 as damping and index 1 as
// stiffness. Status starts at 7, so a call that leaves it unwritten fails too.
void ExpectParameters(GsiLibrary& lib, real_T damping, real_T stiffness) {
    real_T p[2] = {0.0, 0.0};
    int_T status = 7;
    lib.GSI_GetParameters(p, &status);
    EXPECT_EQ(p[0], damping);
    EXPECT_EQ(p[1], stiffness);
    EXPECT_EQ(status, 0);
}

// Parameters are readable before GSI_Initialize, and starting the run leaves them as they were.
TEST_F(Loaded, DefaultsBeforeAndAfterStart) {
    ExpectParameters(*lib, -0.033, -8.0);
    lib->GSI_Initialize(&status);
    ExpectParameters(*lib, -0.033, -8.0);
}

TEST_F(Loaded, NamesByIndex) {
    struct Case {
        int_T index;
        const char* name;
    };
    // Index 2 lies past the two parameters but still has a name, the text "null", and succeeds.
    const Case kCases[] = {{0, "c_damping"}, {1, "k_stiffness"}, {2, "null"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.index);
        auto buf = GuardedBuffer();
        status = 7;
        lib->GSI_GetParameterName(c.index, buf.data(), &status);
        EXPECT_TRUE(HoldsExactly(buf, c.name));
        EXPECT_EQ(status, 0);
    }
}

TEST_F(Loaded, NameWithoutBufferOrOutsideTheTableWritesNothing) {
    const int_T kIndices[] = {0, 2, 3, 7, -1, INT_MAX, INT_MIN};
    for (int_T index : kIndices) {
        SCOPED_TRACE(index);
        status = 7;
        lib->GSI_GetParameterName(index, nullptr, &status);
        EXPECT_EQ(status, 1);
        // Indices 0 to 2 would write a name into a real buffer, so only the out-of-range ones go
        // on to the untouched check.
        if (index >= 0 && index <= 2) continue;
        auto buf = GuardedBuffer();
        status = 7;
        lib->GSI_GetParameterName(index, buf.data(), &status);
        EXPECT_TRUE(Untouched(buf));
        EXPECT_EQ(status, 1);
    }
}

TEST_F(Loaded, SetOverwritesTheFirstCountParameters) {
    struct Case {
        const char* label;
        int_T count;
        real_T values[2];
        int_T status;
        real_T damping;
        real_T stiffness;
    };
    // Each case starts from the defaults; a count the parameters cannot hold changes nothing.
    const Case kCases[] = {
        {"both", 2, {1.0, 2.0}, 0, 1.0, 2.0},
        {"damping only", 1, {0.5, 99.0}, 0, 0.5, -8.0},
        {"none", 0, {5.0, 6.0}, 0, -0.033, -8.0},
        {"one too many", 3, {5.0, 6.0}, 1, -0.033, -8.0},
        {"negative", -1, {5.0, 6.0}, 1, -0.033, -8.0},
    };
    const real_T kDefaults[2] = {-0.033, -8.0};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        // All cases share one loaded library, so the defaults go back in first; otherwise the
        // values set by "both" would leak into "damping only".
        lib->GSI_SetParameters(2, kDefaults, &status);
        status = 7;
        lib->GSI_SetParameters(c.count, c.values, &status);
        EXPECT_EQ(status, c.status);
        ExpectParameters(*lib, c.damping, c.stiffness);
    }
    status = 7;
    // With a count of 0 a null array is accepted.
    lib->GSI_SetParameters(0, nullptr, &status);
    EXPECT_EQ(status, 0);
    ExpectParameters(*lib, -0.033, -8.0);
}

TEST_F(Loaded, ValuesSetBeforeStartStayInForce) {
    const real_T p[2] = {0.0, -4.0};
    lib->GSI_SetParameters(2, p, &status);
    lib->GSI_Initialize(&status);
    ExpectParameters(*lib, 0.0, -4.0);

    real_T u[4] = {0, 1.0, 0, 1.0}, x[1] = {0.0}, y[1], xdot[1] = {0.0};
    lib->GSI_GetY(0.0, u, x, y, &status);
    lib->GSI_GetDX(0.0, u, x, xdot, &status);
    // Input 1 scales the stiffness and input 3 the damping: 1.0 * -4.0 + 1.0 * 0.0 = -4.0, and the
    // zero state adds nothing.
    EXPECT_EQ(xdot[0], -4.0);
}

// GSI_GetY computes the force and GSI_GetDX only reuses it, so a parameter change shows in the
// derivative one outputs step later: -10 - 8 = -18 before that step, -10 - 2 = -12 after it.
TEST_F(Started, NewValuesEnterAtTheNextOutputsStep) {
    real_T u[4] = {0, 1.0, 0, 0}, x[1] = {0.001}, y[1] = {0.0}, xdot[1] = {0.0};
    lib->GSI_GetY(0.0, u, x, y, &status);
    const real_T p[2] = {-0.033, -2.0};
    lib->GSI_SetParameters(2, p, &status);
    lib->GSI_GetDX(0.0, u, x, xdot, &status);
    EXPECT_EQ(xdot[0], -10000.0 * 0.001 + -8.0);  // the old force
    lib->GSI_GetY(0.0, u, x, y, &status);
    EXPECT_EQ(y[0], 10000.0 * 0.001);              // the output follows the state alone
    lib->GSI_GetDX(0.0, u, x, xdot, &status);
    EXPECT_EQ(xdot[0], -10000.0 * 0.001 + -2.0);

    // A count of 1 replaces the damping alone, and NaN is stored as given. Bits are compared
    // because NaN never equals itself.
    const real_T nan[1] = {std::numeric_limits<real_T>::quiet_NaN()};
    lib->GSI_SetParameters(1, nan, &status);
    real_T back[2];
    lib->GSI_GetParameters(back, &status);
    EXPECT_EQ(Bits(back[0]), Bits(nan[0]));
    lib->GSI_GetY(0.0, u, x, y, &status);
    lib->GSI_GetDX(0.0, u, x, xdot, &status);
    // Input 3 is 0.0 here, yet 0.0 * NaN is NaN, so the damping term still spoils the whole force.
    EXPECT_TRUE(std::isnan(xdot[0]));
}

}  // namespace
}  // namespace kvo
