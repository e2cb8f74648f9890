// The default experiment of an FMU, from what the export found: the step
// size an explicit fixed-step solver survives, whether the model is stiff,
// and the states' nominal values.
#ifndef KVO_FMU_EXPORT_EXPERIMENT_H
#define KVO_FMU_EXPORT_EXPERIMENT_H

#include <string>
#include <vector>

#include "fmu_model.h"

namespace kvo::fmu {

// The largest step explicit Euler is stable with for the modes of A at the
// start: the smallest −2·Re λ / |λ|² over the decaying modes; infinity when
// none decays (or the linearisation failed).
double ExplicitEulerLimit(const ModelFacts& facts);
// The largest |λ| of A at the start; 0 without eigenvalues.
double FastestRate(const ModelFacts& facts);
// A thousandth of the run, or half the explicit Euler limit rounded down to
// 1, 2 or 5 × 10^k where that is smaller.
double DefaultStepSize(const ModelFacts& facts, double stopTime);
// Stiff: the fastest mode decays over 1000 times within the run
// (|λ|max · stopTime > 1000), so an explicit solver's step is set by
// stability long before accuracy.
bool Stiff(const ModelFacts& facts, double stopTime);
// Per state: its largest magnitude along the probe run, 1 where it stayed 0
// or the probe did not run.
std::vector<double> Nominals(const ModelFacts& facts);
// One or two sentences for the documentation: stiff or not, and why the
// step is what it is.
std::string ExperimentText(const ModelFacts& facts, const ExportSettings& settings);

}  // namespace kvo::fmu

#endif  // KVO_FMU_EXPORT_EXPERIMENT_H
