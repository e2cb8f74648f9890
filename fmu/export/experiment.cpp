/*
 * Derives solver advice from the eigenvalues of the linearised model: a default step size, a
 * stiffness verdict, nominal state values and a paragraph explaining them. The step comes from the
 * explicit Euler stability limit, the verdict from the fastest mode and the run length.
 * ExperimentText uses the same helpers, so its wording follows the same numbers.
 */
#include "experiment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "xml_text.h"

namespace kvo::fmu {
namespace {

constexpr double kStiffness = 1000.0;  // |λ|max · run length beyond which the model is stiff

}  // namespace

// Euler multiplies a mode by 1 + hλ each step, and |1 + hλ| < 1 gives h < -2·re / (re² + im²): -3
// ± 4i allows 6 / 25 = 0.24 s. Modes that do not decay set no limit; with none decaying the result
// is infinity.
double ExplicitEulerLimit(const ModelFacts& facts) {
    double limit = std::numeric_limits<double>::infinity();
    for (const auto& [re, im] : facts.eigenvalues) {
        if (re < 0.0) limit = std::min(limit, -2.0 * re / (re * re + im * im));
    }
    return limit;
}

// Growing and purely oscillating modes count too, unlike in ExplicitEulerLimit; an empty list
// gives 0.
double FastestRate(const ModelFacts& facts) {
    double fastest = 0.0;
    for (const auto& [re, im] : facts.eigenvalues) fastest = std::max(fastest, std::hypot(re, im));
    return fastest;
}

double DefaultStepSize(const ModelFacts& facts, double stopTime) {
    const double fraction = stopTime / 1000.0;
    const double half = ExplicitEulerLimit(facts) / 2.0;
    // Negated so that a NaN also takes the thousandth of the run, as an infinite limit does.
    if (!(half < fraction)) return fraction;
    // The largest 1, 2 or 5 × 10^k not above half the limit.
    const double decade = std::pow(10.0, std::floor(std::log10(half)));
    static constexpr double kMantissas[] = {5.0, 2.0, 1.0};
    // Tried from the largest down, so the first fit wins: λ = -300 gives half = 0.00333 and decade
    // = 0.001; 0.005 is too big, 0.002 is taken. The tolerance keeps a rounding error in half from
    // dropping an exact match to the next smaller mantissa.
    const double* m = std::find_if(std::begin(kMantissas), std::end(kMantissas), [&](double v) { return v * decade <= half * (1.0 + 1e-12); });
    return (m != std::end(kMantissas) ? *m : 1.0) * decade;
}

bool Stiff(const ModelFacts& facts, double stopTime) { return FastestRate(facts) * stopTime > kStiffness; }

std::vector<double> Nominals(const ModelFacts& facts) {
    std::vector<double> nominals(static_cast<std::size_t>(facts.states), 1.0);
    // The magnitudes may be fewer than the states; a state without one, or with a zero or
    // non-finite one, keeps 1.0.
    for (std::size_t s = 0; s < nominals.size() && s < facts.probe.stateMagnitudes.size(); ++s) {
        const double m = facts.probe.stateMagnitudes[s];
        if (m > 0.0 && std::isfinite(m)) nominals[s] = m;
    }
    return nominals;
}

std::string ExperimentText(const ModelFacts& facts, const ExportSettings& settings) {
    if (facts.eigenvalues.empty()) {
        return facts.states == 0 ? "The model has no continuous states: any step size serves."
                                 : "The linearisation failed at export, so nothing is known of the model's stiffness; the step is a thousandth of the run.";
    }
    const double fastest = FastestRate(facts);
    const double limit = ExplicitEulerLimit(facts);
    std::string out;
    if (Stiff(facts, settings.stopTime)) {
        // The division by fastest is sound in this branch, since Stiff is false when fastest is 0.
        out = fmt::format("The model is stiff: its fastest mode (|&lambda;| = {} 1/s, time constant {} s) decays {} times over "
                          "the {} s run, so an explicit solver's step is set by stability, not accuracy. ",
                          ExactReal(fastest), ExactReal(1.0 / fastest), ExactReal(std::round(fastest * settings.stopTime)),
                          ExactReal(settings.stopTime));
    } else {
        out = fmt::format("The model is not stiff: its fastest mode (|&lambda;| = {} 1/s) decays {} times over the {} s run. ",
                          ExactReal(fastest), ExactReal(std::round(fastest * settings.stopTime)), ExactReal(settings.stopTime));
    }
    if (std::isfinite(limit)) {
        // The 1e-12 matches DefaultStepSize, so a step chosen there at exactly half the limit
        // still counts as having the full margin.
        out += fmt::format("Explicit Euler is stable below a step of 2/|&lambda;| = {} s; the default step, {} s, {}. ", ExactReal(limit),
                           ExactReal(settings.stepSize),
                           settings.stepSize <= limit / 2.0 * (1.0 + 1e-12) ? "keeps a margin of at least 2 below it"
                           : settings.stepSize < limit                       ? "lies below it, with less than a margin of 2"
                                                                             : "was given at export and lies ABOVE it: a fixed-step explicit solver diverges");
    }
    out += "Variable-step implicit solvers (BDF, as CVODE) take far larger steps.";
    return out;
}

}  // namespace kvo::fmu
