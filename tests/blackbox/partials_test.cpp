// Linearisation by central differences.
#include "gsi_fixture.h"

namespace kvo {
namespace {

// A result buffer whose every entry shows whether it was written.
struct Matrix {
    // No test here expects -1.0 as a matrix entry, so it marks an unwritten one. Four entries hold
    // the largest matrices, B and D, with one column per input.
    real_T v[4] = {-1.0, -1.0, -1.0, -1.0};
    bool Untouched() const {
        for (real_T e : v) {
            if (Bits(e) != Bits(-1.0)) return false;
        }
        return true;
    }
};

class Linearised : public Started {
protected:
    // One call; u and x are the host's vectors at the operating point.
    Matrix Partials(char which, int_T compute) {
        Matrix m;
        status = 7;
        // A nonzero compute runs a new linearisation before handing out the selected matrix; 0
        // hands out one still held. Status is 0 even if nothing is written.
        lib->GSI_GetPartials(0.0, u, x, m.v, which, compute, &status);
        EXPECT_EQ(status, 0);
        return m;
    }

    real_T u[4] = {0.0, 0.0, 0.0, 0.0};
    real_T x[1] = {0.0};
};

TEST_F(Linearised, AtTheOriginEachMatrixOnceAndExactly) {
    // This call computes all four matrices and takes B; the calls with 0 below take the rest of
    // the same set.
    const Matrix b = Partials('B', 1);
    EXPECT_EQ(Bits(b.v[0]), Bits(0.0));
    EXPECT_EQ(b.v[1], -8.0);
    EXPECT_EQ(Bits(b.v[2]), Bits(0.0));
    EXPECT_EQ(b.v[3], -0.033);

    const Matrix a = Partials('A', 0);
    EXPECT_EQ(a.v[0], -10000.0);
    EXPECT_EQ(Bits(a.v[1]), Bits(-1.0));  // one entry only
    const Matrix c = Partials('C', 0);
    EXPECT_EQ(c.v[0], 10000.0);
    EXPECT_EQ(Bits(c.v[1]), Bits(-1.0));
    const Matrix d = Partials('D', 0);
    // The output follows the state alone, so no input moves it and D is exactly +0.0.
    for (real_T e : d.v) EXPECT_EQ(Bits(e), Bits(0.0));

    // Each is handed out once per computation.
    for (char which : {'A', 'B', 'C', 'D'}) {
        SCOPED_TRACE(which);
        EXPECT_TRUE(Partials(which, 0).Untouched());
    }
}

TEST_F(Linearised, SelectorsAndTheirCases) {
    struct Case {
        char which;
        int_T entries;  // 0: selects nothing
        real_T first;
    };
    // Either letter case selects a matrix. '\xC1' is 'A' with the top bit set and must not be
    // taken for it.
    const Case kCases[] = {{'a', 1, -10000.0}, {'b', 4, 0.0},  {'c', 1, 10000.0}, {'d', 4, 0.0},
                           {'A', 1, -10000.0}, {'B', 4, 0.0},  {'C', 1, 10000.0}, {'D', 4, 0.0},
                           {'E', 0, 0.0},      {'z', 0, 0.0},  {'1', 0, 0.0},     {'\0', 0, 0.0},
                           {'\xC1', 0, 0.0}};
    for (const auto& c : kCases) {
        // Printed as a number, since '\0' and '\xC1' are not readable characters.
        SCOPED_TRACE(static_cast<int>(c.which));
        const Matrix m = Partials(c.which, 1);
        if (c.entries == 0) {
            EXPECT_TRUE(m.Untouched());
            continue;
        }
        EXPECT_EQ(m.v[0], c.first);
        for (int k = c.entries; k < 4; ++k) EXPECT_EQ(Bits(m.v[k]), Bits(-1.0));
    }
    // Selecting nothing left the last computation's matrices held.
    EXPECT_EQ(Partials('A', 0).v[0], -10000.0);
    EXPECT_EQ(Partials('d', 0).v[3], 0.0);
}

// 'E' computes but takes nothing, so the first set, made with the default parameters, is still
// held when the second replaces it. B then shows -4.0 and -0.5, not -8.0 and -0.033.
TEST_F(Linearised, ALaterComputationOverwritesHeldMatrices) {
    EXPECT_TRUE(Partials('E', 1).Untouched());
    const real_T p[2] = {-0.5, -4.0};
    lib->GSI_SetParameters(2, p, &status);
    EXPECT_TRUE(Partials('E', 1).Untouched());
    const Matrix b = Partials('B', 0);
    EXPECT_EQ(b.v[1], -4.0);
    EXPECT_EQ(b.v[3], -0.5);
}

// Stepping an input by 1e-9 and back can round, so the vectors are compared by bits to catch even
// a last-bit change.
TEST_F(Linearised, HostVectorsComeBackBitForBit) {
    const real_T kInputs[4] = {0.5, 0.1, 1.0, 0.5};
    const real_T kStates[1] = {0.5};
    for (int k = 0; k < 4; ++k) u[k] = kInputs[k];
    x[0] = kStates[0];
    Partials('B', 1);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(Bits(u[k]), Bits(kInputs[k])) << "input " << k;
    EXPECT_EQ(Bits(x[0]), Bits(kStates[0]));

    // The model is left at the last perturbed point: input 3 at its -delta
    // value. A GetDX without a GetY uses the force of that point.
    real_T xdot[1] = {0.0};
    lib->GSI_GetDX(0.0, u, x, xdot, &status);
    // Repeats the steps on input 3 one by one, up once and down twice, to about 0.499999999. The
    // volatile variables make each result round to a double, so the exact comparison below can
    // hold.
    volatile real_T u3 = 0.5 + 1e-9;
    u3 = u3 - 1e-9;
    u3 = u3 - 1e-9;
    volatile real_T force = 0.1 * -8.0;
    force = force + u3 * -0.033;
    EXPECT_EQ(xdot[0], -10000.0 * 0.5 + force);
    real_T y[1];
    lib->GSI_GetY(0.0, u, x, y, &status);
    lib->GSI_GetDX(0.0, u, x, xdot, &status);
    // The restored input shifts the force by about 1e-9 * 0.033 = 3.3e-11, which a double near
    // 5000 still resolves (its spacing is about 9e-13).
    EXPECT_NE(xdot[0], -10000.0 * 0.5 + force);
}

// Away from zero the perturbed points round, and dividing by the tiny step magnifies that error,
// hence the tolerances. Inputs 0 and 2 never enter the force, so their differences, like those in
// D, stay exactly zero.
TEST_F(Linearised, AwayFromTheOriginDIsExactAndTheRestClose) {
    const real_T kInputs[4] = {0.7, -1.3, 2.9, 0.45};
    for (int k = 0; k < 4; ++k) u[k] = kInputs[k];
    x[0] = -0.00031;
    const Matrix a = Partials('A', 1);
    const Matrix b = Partials('B', 0);
    const Matrix c = Partials('C', 0);
    const Matrix d = Partials('D', 0);
    EXPECT_NEAR(a.v[0], -10000.0, 1e-2);
    EXPECT_NEAR(c.v[0], 10000.0, 1e-2);
    EXPECT_EQ(Bits(b.v[0]), Bits(0.0));
    EXPECT_NEAR(b.v[1], -8.0, 1e-5);
    EXPECT_EQ(Bits(b.v[2]), Bits(0.0));
    EXPECT_NEAR(b.v[3], -0.033, 1e-5);
    for (real_T e : d.v) EXPECT_EQ(Bits(e), Bits(0.0));
}

}  // namespace
}  // namespace kvo
