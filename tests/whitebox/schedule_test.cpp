// The event schedule's fields, and the discrete evaluation's step flag.
#include <climits>
#include <limits>

#include "static_state.h"

namespace kvo {
namespace {

// Drives GSI_DeltaT and checks the schedule it keeps in Interface. A call first advances the rates
// that fired at the last event, giving each the hit time count * period + offset and raising its
// count. It then finds the earliest hit time, marks the rates less than 1e-10 after it in both
// rateFired and SampleHits, and returns that time minus t. The tests set periods, offsets or
// fields directly, and call StartSchedule again where the change must be taken up.
constexpr real_T kNaN = std::numeric_limits<real_T>::quiet_NaN();
// Gives a reference to the live schedule, so a test that needs the earlier state has to copy it
// first.
const EventSchedule& Schedule() { return Interface.schedule; }

real_T DeltaT(real_T t) {
    // Neither starting value is an expected result, so an output the call failed to write is
    // caught.
    real_T dt = -1.0;
    int_T status = 7;
    GSI_DeltaT(t, &dt, &status);
    EXPECT_EQ(status, 0);
    return dt;
}

TEST_F(StartedRun, ScheduleAtTheStart) {
    EXPECT_EQ(Schedule().firstDiscreteRate, 1);
    EXPECT_EQ(SampleHits[0], 1);
    EXPECT_EQ(SampleHits[1], 1);
    EXPECT_EQ(Schedule().rateFired[0], 0);
    EXPECT_EQ(Schedule().rateFired[1], 1);
    EXPECT_EQ(Bits(Schedule().nextHitTime[0]), Bits(0.0));
    EXPECT_EQ(Bits(Schedule().nextHitTime[1]), Bits(0.0));
    EXPECT_EQ(Schedule().hitCount[0], 0);
    // The count is the index of the next hit: hit 0 falls at the start itself, so the first
    // advance computes 1 * 0.005.
    EXPECT_EQ(Schedule().hitCount[1], 1);
}

TEST_F(StartedRun, EachCallAdvancesTheDiscreteRateByOneHit) {
    for (int_T k = 1; k <= 250; ++k) {
        // With t at 0.0 the step returned equals the hit time; the schedule moves on by calls, not
        // by the time passed in.
        const real_T dt = DeltaT(0.0);
        // Exact equality holds for a product of count and period; adding 0.005 over and over would
        // gather rounding errors.
        ASSERT_EQ(Schedule().nextHitTime[1], static_cast<real_T>(k) * 0.005) << k;
        ASSERT_EQ(dt, Schedule().nextHitTime[1]);
        ASSERT_EQ(Schedule().hitCount[1], k + 1);
        ASSERT_EQ(Schedule().rateFired[1], 1);
        ASSERT_EQ(SampleHits[1], 1);
        // The continuous rate's entries are never written.
        ASSERT_EQ(SampleHits[0], 1);
        ASSERT_EQ(Schedule().rateFired[0], 0);
        ASSERT_EQ(Bits(Schedule().nextHitTime[0]), Bits(0.0));
        ASSERT_EQ(Schedule().hitCount[0], 0);
    }
    EXPECT_EQ(Schedule().nextHitTime[1], 1.25);
}

// Which rates count as continuous when the schedule starts.
TEST_F(StartedRun, FirstDiscreteRateCountsPeriodsOfExactlyZero) {
    struct Case {
        const char* label;
        real_T period1;
        int_T firstDiscreteRate;
    };
    // Minus zero compares equal to zero and so counts as continuous, giving 2; NaN equals nothing,
    // so that rate counts as discrete and the result stays 1.
    const Case kCases[] = {{"discrete", 0.005, 1}, {"zero", 0.0, 2}, {"minus zero", -0.0, 2}, {"NaN", kNaN, 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        Interface.schedule = EventSchedule{};
        SamplePeriods[1] = c.period1;
        iface::StartSchedule();
        EXPECT_EQ(Schedule().firstDiscreteRate, c.firstDiscreteRate);
    }
}

TEST_F(StartedRun, WithoutADiscreteRateNothingIsScheduled) {
    SamplePeriods[1] = 0.0;
    Interface.schedule = EventSchedule{};
    iface::StartSchedule();
    ASSERT_EQ(Schedule().firstDiscreteRate, 2);
    // A copy, not a reference, or the comparisons below would set the schedule against itself.
    const EventSchedule before = Schedule();
    // The search for the earliest hit starts from 1e11, which remains when no rate offers a time.
    EXPECT_EQ(DeltaT(0.0), 1e11);
    EXPECT_EQ(DeltaT(2.5), 1e11 - 2.5);
    EXPECT_EQ(SampleHits[0], 1);
    EXPECT_EQ(SampleHits[1], 1);
    for (int_T r = 0; r < 2; ++r) {
        EXPECT_EQ(Schedule().rateFired[r], before.rateFired[r]);
        EXPECT_EQ(Bits(Schedule().nextHitTime[r]), Bits(before.nextHitTime[r]));
        EXPECT_EQ(Schedule().hitCount[r], before.hitCount[r]);
    }
}

TEST_F(StartedRun, ANaNPeriodLeavesItsRateWaitingForGood) {
    SamplePeriods[1] = kNaN;
    // A nonzero offset keeps the rate from being hit at the start. Its hit time is NaN, which is
    // never less than the 1e11 limit, so the rate is never marked and never advances.
    SampleOffsets[1] = 0.001;
    iface::StartSchedule();
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(DeltaT(0.0), 1e11);
        EXPECT_EQ(SampleHits[1], 0);
        EXPECT_EQ(Schedule().rateFired[1], 0);
    }
}

// Both rates discrete: which are marked for the next event, from given next
// hit times, with neither advancing (nothing marked before the call).
TEST_F(StartedRun, RatesWithinTheWindowShareAnEvent) {
    struct Case {
        const char* label;
        real_T next0;
        real_T next1;
        int_T hit0;
        int_T hit1;
        real_T earliest;
    };
    // The window is strict: 0.99e-10 after the earliest hit is still shared, exactly 1e-10 is not.
    // A NaN neither becomes the earliest nor gets marked.
    const Case kCases[] = {
        {"equal", 0.25, 0.25, 1, 1, 0.25},
        {"just inside", 0.0, 0.99e-10, 1, 1, 0.0},
        {"exactly the window", 0.0, 1e-10, 1, 0, 0.0},
        {"outside", 0.0, 2e-10, 1, 0, 0.0},
        {"second earlier", 0.5, 0.25, 0, 1, 0.25},
        {"one NaN", kNaN, 0.25, 0, 1, 0.25},
        {"both NaN", kNaN, kNaN, 0, 0, 1e11},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        // A cleared schedule has 0 as its first discrete rate, so both rates take part without a
        // call to StartSchedule, and no rate is marked as fired.
        Interface.schedule = EventSchedule{};
        Interface.schedule.nextHitTime[0] = c.next0;
        Interface.schedule.nextHitTime[1] = c.next1;
        // An arbitrary count that must still be 5 afterwards, showing that neither rate advanced.
        Interface.schedule.hitCount[0] = Interface.schedule.hitCount[1] = 5;
        // The result is not clamped: an earliest hit at 0.0 gives -0.125.
        EXPECT_EQ(DeltaT(0.125), c.earliest - 0.125);
        EXPECT_EQ(SampleHits[0], c.hit0);
        EXPECT_EQ(SampleHits[1], c.hit1);
        EXPECT_EQ(Schedule().rateFired[0], c.hit0);
        EXPECT_EQ(Schedule().rateFired[1], c.hit1);
        EXPECT_EQ(Schedule().hitCount[0], 5);
        EXPECT_EQ(Schedule().hitCount[1], 5);
    }
}

TEST_F(StartedRun, TwoDiscreteRatesAdvanceTogetherOnceTheyShareAnEvent) {
    SamplePeriods[0] = SamplePeriods[1] = 0.005;
    // Half the sharing window, so the two rates can share an event once both have the same hit
    // index.
    SampleOffsets[1] = 5e-11;
    iface::StartSchedule();
    ASSERT_EQ(Schedule().firstDiscreteRate, 0);
    EXPECT_EQ(Schedule().rateFired[0], 1);  // offset 0.0: hit at the start
    EXPECT_EQ(Schedule().rateFired[1], 0);
    EXPECT_EQ(Schedule().nextHitTime[1], 5e-11);

    // Rate 1's hit 0 comes first; rate 0 has advanced to 0.005.
    EXPECT_EQ(DeltaT(0.0), 5e-11);
    EXPECT_EQ(SampleHits[0], 0);
    EXPECT_EQ(SampleHits[1], 1);
    // Now 0.005 and 0.005 + 5e-11: both marked, dt to the smaller.
    EXPECT_EQ(DeltaT(0.0), 0.005);
    EXPECT_EQ(SampleHits[0], 1);
    EXPECT_EQ(SampleHits[1], 1);
    // Rate 0 advanced in the first call and rate 1 in the second, so the counts are level from
    // here on.
    EXPECT_EQ(Schedule().hitCount[0], 2);
    EXPECT_EQ(Schedule().hitCount[1], 2);
    // Both advance at the next call.
    EXPECT_EQ(DeltaT(0.0), 0.01);
    EXPECT_EQ(Schedule().hitCount[0], 3);
    EXPECT_EQ(Schedule().hitCount[1], 3);
    EXPECT_EQ(Schedule().nextHitTime[1], 2.0 * 0.005 + 5e-11);
}

TEST_F(StartedRun, HitCountStopsAtItsLimit) {
    // One below the limit: the next call uses this count for its hit time and then raises it to
    // INT_MAX, where it must stay because going further would overflow a signed integer.
    Interface.schedule.hitCount[1] = INT_MAX - 1;
    const real_T last = static_cast<real_T>(INT_MAX) * 0.005;
    EXPECT_EQ(DeltaT(0.0), static_cast<real_T>(INT_MAX - 1) * 0.005);
    EXPECT_EQ(Schedule().hitCount[1], INT_MAX);
    for (int k = 0; k < 3; ++k) {
        // From now on the same hit time, 10737418.235, comes back each time, and the rate is still
        // marked as hit.
        EXPECT_EQ(DeltaT(0.0), last);
        EXPECT_EQ(Schedule().hitCount[1], INT_MAX);
        EXPECT_EQ(Schedule().nextHitTime[1], last);
        EXPECT_EQ(SampleHits[1], 1);
    }
}

TEST_F(StartedRun, DiscreteOutputsEndTheMajorStep) {
    real_T u[4] = {0, 1.0, 0, 0}, x[1] = {0.0}, y[1];
    // Starting from 1 and from 0 shows that the call sets the flag to 0 and does not toggle it.
    for (int_T before : {1, 0}) {
        SCOPED_TRACE(before);
        Timing.majorTimeStep = before;
        // Copied before the call, to show that evaluating the discrete outputs does not move the
        // schedule; only GSI_DeltaT does that here.
        const EventSchedule schedule = Schedule();
        GSI_GetDiscY(0.005, u, x, y, &status);
        EXPECT_EQ(Timing.majorTimeStep, 0);
        EXPECT_EQ(SampleHits[1], 1);
        EXPECT_EQ(Schedule().rateFired[1], schedule.rateFired[1]);
        EXPECT_EQ(Schedule().hitCount[1], schedule.hitCount[1]);
    }
}

}  // namespace
}  // namespace kvo
