/*
 * Reduces a run's time series to a few numbers per output. QuantityColumns and ComputeQuantities
 * go through the outputs and, within each, the study's quantities in the same order, with the stop
 * time last; a name and a value belong together by index alone, so the two must change together.
 */
#include "quantities.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace kvo::sweep {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double ValueOf(const Quantity& q, const Series& s, int column) {
    const std::size_t rows = s.Rows();
    const auto cols = static_cast<std::size_t>(s.Columns());
    if (rows == 0) return kNaN;
    const auto at = [&](std::size_t row) { return s.values[row * cols + static_cast<std::size_t>(column)]; };
    const double first = at(0), final = at(rows - 1);
    // NaN stands for "nothing finite seen yet" and remains the result if no row has a finite
    // value.
    double low = kNaN, high = kNaN;
    for (std::size_t r = 0; r < rows; ++r) {
        const double v = at(r);
        if (!std::isfinite(v)) continue;
        low = std::isnan(low) ? v : std::min(low, v);
        high = std::isnan(high) ? v : std::max(high, v);
    }
    const double step = final - first;
    switch (q.kind) {
        case QuantityKind::kFinal: return final;
        case QuantityKind::kMin: return low;
        case QuantityKind::kMax: return high;
        case QuantityKind::kOvershoot:
            if (!std::isfinite(step) || step == 0.0) return kNaN;
            // In percent of the step, in its own direction: from 0 to 10 with a peak of 12 gives
            // 20, from 10 to 0 with a low of -1 gives 10.
            return std::max(0.0, step > 0.0 ? (high - final) / step : (final - low) / -step) * 100.0;
        case QuantityKind::kSettling: {
            if (!std::isfinite(step)) return kNaN;
            const double band = q.band * std::abs(step);
            // Ends as the row after the last one outside the band: distances 10, 0.3, 0.1, 0 with
            // a band of 0.2 give row 2, and the result is that row's first column.
            std::size_t settled = 0;
            for (std::size_t r = 0; r < rows; ++r) {
                // NaN counts as outside the band.
                if (!(std::abs(at(r) - final) <= band)) settled = r + 1;
            }
            return settled < rows ? s.values[settled * cols] : kNaN;
        }
    }
    return kNaN;
}

}  // namespace

std::vector<int> QuantityOutputs(const Study& study, int numOutputs) {
    if (!study.outputs.empty()) return study.outputs;
    std::vector<int> all;
    all.reserve(static_cast<std::size_t>(std::max(0, numOutputs)));
    for (int j = 0; j < numOutputs; ++j) all.push_back(j);
    return all;
}

std::vector<std::string> QuantityColumns(const Study& study, int numOutputs) {
    std::vector<std::string> names;
    for (const int j : QuantityOutputs(study, numOutputs)) {
        std::transform(study.quantities.begin(), study.quantities.end(), std::back_inserter(names),
                       [j](const Quantity& q) { return "y" + std::to_string(j) + "." + q.Name(); });
    }
    if (study.keepStopTime) names.emplace_back("stop_time");
    return names;
}

std::vector<double> ComputeQuantities(const Study& study, const Series& series, double stopTime) {
    std::vector<double> out;
    for (const int j : QuantityOutputs(study, series.numOutputs)) {
        // Two columns come before the inputs: with 1 input and 2 states, y0 is column 5.
        const int column = 2 + series.numInputs + series.numStates + j;
        std::transform(study.quantities.begin(), study.quantities.end(), std::back_inserter(out),
                       [&series, column](const Quantity& q) { return ValueOf(q, series, column); });
    }
    if (study.keepStopTime) out.push_back(stopTime);
    return out;
}

}  // namespace kvo::sweep
