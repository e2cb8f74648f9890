#include "quantities.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace kvo::sweep {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The output's response to one input change: rows [first, last], the change
// at time start (the first row's time for the stretch before any change),
// the value before it (from) and at the stretch's end (to).
struct Response {
    std::size_t first = 0, last = 0;
    double start = 0.0, from = 0.0, to = 0.0;
    double Step() const { return to - from; }
};

// The stretches between the input changes that lie inside the run, each a
// response; a change of the output smaller than a millionth of the run's
// largest is no step of its own (an input the output does not follow).
std::vector<Response> Responses(const Series& s, int column, const std::vector<double>& changes) {
    const std::size_t rows = s.Rows();
    const auto cols = static_cast<std::size_t>(s.Columns());
    const auto time = [&](std::size_t row) { return s.values[row * cols]; };
    const auto at = [&](std::size_t row) { return s.values[row * cols + static_cast<std::size_t>(column)]; };
    std::vector<Response> all;
    std::size_t row = 0;
    double start = time(0);
    for (std::size_t c = 0; c <= changes.size(); ++c) {
        const double end = c < changes.size() ? changes[c] : std::numeric_limits<double>::infinity();
        if (c < changes.size() && !(end > time(0) && end < time(rows - 1))) continue;
        Response r;
        r.first = row;
        while (row < rows && time(row) < end) ++row;
        if (row > r.first) {
            r.last = row - 1;
            r.start = start;
            r.from = r.first > 0 ? at(r.first - 1) : at(0);
            r.to = at(r.last);
            all.push_back(r);
        }
        start = end;
    }
    double largest = 0.0;
    for (const Response& r : all) {
        if (std::isfinite(r.Step())) largest = std::max(largest, std::abs(r.Step()));
    }
    std::vector<Response> steps;
    std::copy_if(all.begin(), all.end(), std::back_inserter(steps), [largest](const Response& r) {
        return std::isfinite(r.Step()) && r.Step() != 0.0 && std::abs(r.Step()) >= 1e-6 * largest;
    });
    return steps;
}

// Overshoot of one response in percent of its step: how far the output goes
// past the value it ends at, in the direction of the step (0 if it never does).
double Overshoot(const Series& s, int column, const Response& r) {
    const auto cols = static_cast<std::size_t>(s.Columns());
    double beyond = 0.0;
    for (std::size_t row = r.first; row <= r.last; ++row) {
        const double v = s.values[row * cols + static_cast<std::size_t>(column)];
        if (std::isfinite(v)) beyond = std::max(beyond, r.Step() > 0.0 ? v - r.to : r.to - v);
    }
    return beyond / std::abs(r.Step()) * 100.0;
}

// Settling time of one response, from its change: the first row from which
// on the output stays within band x |step| of the value it ends at (NaN
// counts as outside).
double Settling(const Series& s, int column, const Response& r, double band) {
    const auto cols = static_cast<std::size_t>(s.Columns());
    std::size_t settled = r.first;
    for (std::size_t row = r.first; row <= r.last; ++row) {
        const double v = s.values[row * cols + static_cast<std::size_t>(column)];
        if (!(std::abs(v - r.to) <= band * std::abs(r.Step()))) settled = row + 1;
    }
    return s.values[std::min(settled, r.last) * cols] - r.start;
}

double ValueOf(const Quantity& q, const Series& s, int column, const std::vector<double>& changes) {
    const std::size_t rows = s.Rows();
    const auto cols = static_cast<std::size_t>(s.Columns());
    if (rows == 0) return kNaN;
    const auto at = [&](std::size_t row) { return s.values[row * cols + static_cast<std::size_t>(column)]; };
    double low = kNaN, high = kNaN;
    for (std::size_t r = 0; r < rows; ++r) {
        const double v = at(r);
        if (!std::isfinite(v)) continue;
        low = std::isnan(low) ? v : std::min(low, v);
        high = std::isnan(high) ? v : std::max(high, v);
    }
    switch (q.kind) {
        case QuantityKind::kFinal: return at(rows - 1);
        case QuantityKind::kMin: return low;
        case QuantityKind::kMax: return high;
        case QuantityKind::kOvershoot:
        case QuantityKind::kSettling: {
            // The worst response of the run: the largest overshoot, the longest settling.
            double worst = kNaN;
            for (const Response& r : Responses(s, column, changes)) {
                const double v = q.kind == QuantityKind::kOvershoot ? Overshoot(s, column, r) : Settling(s, column, r, q.band);
                worst = std::isnan(worst) ? v : std::max(worst, v);
            }
            return worst;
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

std::vector<double> ComputeQuantities(const Study& study, const Series& series, double stopTime, std::vector<double> changes) {
    std::sort(changes.begin(), changes.end());
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    std::vector<double> out;
    for (const int j : QuantityOutputs(study, series.numOutputs)) {
        const int column = 2 + series.numInputs + series.numStates + j;
        std::transform(study.quantities.begin(), study.quantities.end(), std::back_inserter(out),
                       [&series, column, &changes](const Quantity& q) { return ValueOf(q, series, column, changes); });
    }
    if (study.keepStopTime) out.push_back(stopTime);
    return out;
}

}  // namespace kvo::sweep
