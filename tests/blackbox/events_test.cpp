// The discrete rate's event schedule, and evaluation at an event.
#include <cmath>
#include <limits>

#include "gsi_fixture.h"

namespace kvo {
namespace {

TEST_F(Started, DeltaTAtEachAnnouncedEventGivesOnePeriod) {
    // dt = k * 0.005 - t, each hit time formed from its number: 0.005 up to the last bit.
    struct Step {
        real_T t;
        real_T dt;
    };
    const Step kSteps[] = {
        {0.0, 0.005},
        {0.005, 0.005},
        {0.01, 0.004999999999999999},  // 0.015 - 0.01
        {0.015, 0.005000000000000001},  // 0.02 - 0.015
    };
    for (const auto& s : kSteps) {
        SCOPED_TRACE(s.t);
        real_T dt = 0.0;
        status = 7;
        lib->GSI_DeltaT(s.t, &dt, &status);
        EXPECT_EQ(dt, s.dt);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(Started, EveryCallAdvancesWhateverTheTime) {
    real_T dt = 0.0;
    lib->GSI_DeltaT(0.0, &dt, &status);
    EXPECT_EQ(dt, 0.005);
    lib->GSI_DeltaT(0.0, &dt, &status);
    EXPECT_EQ(dt, 0.01);
    // A time past the next event gives a negative dt; the schedule does not catch up.
    lib->GSI_DeltaT(0.02, &dt, &status);
    EXPECT_EQ(dt, 0.015 - 0.02);
    lib->GSI_DeltaT(std::numeric_limits<real_T>::quiet_NaN(), &dt, &status);
    EXPECT_TRUE(std::isnan(dt));
    EXPECT_EQ(status, 0);
    lib->GSI_DeltaT(0.0, &dt, &status);
    EXPECT_EQ(dt, 0.025);
}

TEST_F(Started, LateTimeAfterTheFirstEvent) {
    real_T dt = 0.0;
    lib->GSI_DeltaT(0.0, &dt, &status);
    lib->GSI_DeltaT(0.02, &dt, &status);
    EXPECT_EQ(dt, -0.01);
}

TEST_F(Started, HitTimesDoNotDrift) {
    real_T dt = 0.0;
    for (int k = 0; k < 200; ++k) lib->GSI_DeltaT(0.0, &dt, &status);
    EXPECT_EQ(dt, 1.0);  // 200 additions of 0.005 would give 1.0000000000000007
}

TEST_F(Started, DiscreteOutputsEqualOutputs) {
    real_T u[4] = {0, 1.0, 0, 0.5}, x[1] = {0.0125}, y[1] = {0.0}, yd[1] = {0.0};
    int_T statusDisc = 7;
    lib->GSI_GetY(0.01, u, x, y, &status);
    lib->GSI_GetDiscY(0.01, u, x, yd, &statusDisc);
    EXPECT_EQ(Bits(yd[0]), Bits(y[0]));
    EXPECT_EQ(statusDisc, status);
    EXPECT_EQ(statusDisc, 0);
    // The force it computed is what GetDX uses next.
    real_T xdot[1] = {0.0};
    lib->GSI_GetDX(0.01, u, x, xdot, &status);
    EXPECT_EQ(xdot[0], -10000.0 * 0.0125 + (1.0 * -8.0 + 0.5 * -0.033));
}

TEST_F(Started, DiscreteValueIsTheModelTime) {
    real_T t = -1.0, dt = 0.0;
    status = 7;
    lib->GSI_GetDiscX(&t, &status);
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(status, 0);

    real_T u[4] = {}, x[1] = {0.0}, out[1];
    using Eval = decltype(&::GSI_GetY);
    struct Case {
        const char* label;
        Eval GsiLibrary::* fn;
        real_T t;
    };
    const Case kCases[] = {
        {"GetY", &GsiLibrary::GSI_GetY, 0.125},
        {"GetDX", &GsiLibrary::GSI_GetDX, 0.25},
        {"GetDiscY", &GsiLibrary::GSI_GetDiscY, 0.375},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        (lib.get()->*c.fn)(c.t, u, x, out, &status);
        lib->GSI_DeltaT(9.0, &dt, &status);  // does not touch the model time
        lib->GSI_GetDiscX(&t, &status);
        EXPECT_EQ(t, c.t);
    }
}

}  // namespace
}  // namespace kvo
