// The study code's own arithmetic: what makes a seed reproducible, and what
// the quantities mean.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quantities.h"
#include "sampling.h"
#include "study.h"

namespace kvo::sweep {
namespace {

constexpr const char* kMonteCarlo = R"({"library": "lib.so", "stop_time": 0.25,
  "vary": {"k_stiffness": {"normal": [-4, 0.4]}, "c_damping": {"uniform": [0.02, 0.05]}},
  "runs": 200, "seed": 7 SAMPLING})";

Study MonteCarlo(const std::string& sampling) {
    std::string text = kMonteCarlo;
    text.replace(text.find("SAMPLING"), 8, sampling);
    return ParseStudy(text, "/studies");
}

// The draws of seed 7, as every build must make them: a change here changes
// every study anyone has run.
TEST(Sampling, SeedGivesTheSameValuesOnEveryBuild) {
    const Study random = MonteCarlo("");
    EXPECT_EQ(random.Values(0), (std::vector<double>{0.03828183573704526, -3.9930461969919144}));
    EXPECT_EQ(random.Values(1), (std::vector<double>{0.048900551677767405, -4.085791290124387}));
    const Study lhs = MonteCarlo(", \"sampling\": \"latin_hypercube\"");
    EXPECT_EQ(lhs.Values(0), (std::vector<double>{0.032691409178685224, -4.047704011114315}));
    EXPECT_EQ(lhs.library, "/studies/lib.so");
}

TEST(Sampling, PermutationHitsEveryValueOnce) {
    for (const std::uint64_t n : {1ULL, 2ULL, 3ULL, 7ULL, 64ULL, 65ULL, 1000ULL, 1001ULL}) {
        std::vector<int> hits(n, 0);
        for (std::uint64_t i = 0; i < n; ++i) ++hits.at(Permute(i, n, 7, 3));
        for (std::uint64_t k = 0; k < n; ++k) EXPECT_EQ(hits[k], 1) << "n = " << n << ", value " << k;
    }
}

TEST(Sampling, NormalQuantileAgreesWithKnownValues) {
    EXPECT_EQ(NormalQuantile(0.5), 0.0);
    const struct {
        double p, z;
    } known[] = {{0.975, 1.959963984540054}, {0.841344746068543, 1.0}, {1e-10, -6.361340902404056}, {0.01, -2.326347874040841}};
    for (const auto& k : known) {
        EXPECT_NEAR(NormalQuantile(k.p), k.z, 1.2e-9 * std::abs(k.z)) << "p = " << k.p;
        // 1 - p is exact only away from the tail.
        if (k.p > 1e-3) {
            EXPECT_NEAR(NormalQuantile(1.0 - k.p), -k.z, 1.2e-9 * std::abs(k.z)) << "p = " << 1.0 - k.p;
        }
    }
    for (std::uint64_t i = 0; i < 1000; ++i) {
        const double u = UnitDraw(1, 0, i);
        EXPECT_TRUE(u > 0.0 && u < 1.0) << u;
    }
}

// A step response from 0 to 1 that overshoots to 1.2 and settles.
TEST(Quantities, StepResponse) {
    Study study = ParseStudy(R"({"library": "l.so", "stop_time": 1,
        "keep": ["final", "min", "max", "overshoot", "settling:0.05", "stop_time"]})", "");
    Series s;
    s.numOutputs = 1;
    const double rows[][3] = {{0.0, 0, 0.0}, {0.1, 0, 0.8}, {0.2, 0, 1.2}, {0.3, 1, 0.9}, {0.4, 0, 1.04}, {0.5, 0, 1.0}};
    for (const auto& r : rows) s.values.insert(s.values.end(), r, r + 3);
    EXPECT_EQ(QuantityColumns(study, 1),
              (std::vector<std::string>{"y0.final", "y0.min", "y0.max", "y0.overshoot", "y0.settling", "stop_time"}));
    const std::vector<double> q = ComputeQuantities(study, s, 0.5);
    ASSERT_EQ(q.size(), 6U);
    EXPECT_EQ(q[0], 1.0);
    EXPECT_EQ(q[1], 0.0);
    EXPECT_EQ(q[2], 1.2);
    EXPECT_NEAR(q[3], 20.0, 1e-12);
    EXPECT_EQ(q[4], 0.4);  // 0.9 at 0.3 is the last row outside 1 +- 0.05
    EXPECT_EQ(q[5], 0.5);
    // No step: no overshoot to speak of.
    s.values = {0.0, 0, 1.0, 1.0, 0, 1.0};
    EXPECT_TRUE(std::isnan(ComputeQuantities(study, s, std::numeric_limits<double>::quiet_NaN())[3]));
}

// Two steps of the inputs, each answered with an overshoot: each response is
// measured against its own step, from its own change; the worst is kept.
// A change the output does not follow, and one past the run, are no steps.
TEST(Quantities, EachResponseAgainstTheStepThatCausedIt) {
    Study study = ParseStudy(R"({"library": "l.so", "stop_time": 1, "keep": ["final", "overshoot", "settling:0.05"]})", "");
    Series s;
    s.numOutputs = 1;
    const double rows[][3] = {{0.0, 0, 0.0}, {0.1, 0, 0.0}, {0.2, 0, 1.3}, {0.3, 0, 1.05}, {0.4, 0, 1.0}, {0.5, 0, 1.0},
                              {0.6, 0, 1.0}, {0.7, 0, 3.0}, {0.8, 0, 3.5}, {0.9, 0, 3.0}, {1.0, 0, 3.0}};
    for (const auto& r : rows) s.values.insert(s.values.end(), r, r + 3);
    const std::vector<double> q = ComputeQuantities(study, s, std::numeric_limits<double>::quiet_NaN(), {0.6, 2.0, 0.1, 0.45});
    ASSERT_EQ(q.size(), 3U);
    EXPECT_EQ(q[0], 3.0);
    EXPECT_NEAR(q[1], 30.0, 1e-12);  // 1.3 over the step 0 -> 1; the second, 3.5 over 1 -> 3, is 25 %
    EXPECT_NEAR(q[2], 0.3, 1e-12);   // 0.8 after the change at 0.6 is the last row outside 3 +- 0.1
    // Measured against the whole run instead, the overshoot would be 16.7 % and the settling 0.9 s.
}

}  // namespace
}  // namespace kvo::sweep
