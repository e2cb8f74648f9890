// What is kept of a run besides its rows: per output the final value, the
// range, the overshoot and the settling time, and the time of the first
// stop request.
#ifndef KVO_SWEEP_QUANTITIES_H
#define KVO_SWEEP_QUANTITIES_H

#include <string>
#include <vector>

#include "study.h"

namespace kvo::sweep {

// The rows of a run, row-major: time, event, the inputs, the states, the outputs.
struct Series {
    int numInputs = 0, numStates = 0, numOutputs = 0;
    std::vector<double> values;
    int Columns() const { return 2 + numInputs + numStates + numOutputs; }
    std::size_t Rows() const { return values.size() / static_cast<std::size_t>(Columns()); }
};

// The outputs the quantities are taken of: the study's, or all of them.
std::vector<int> QuantityOutputs(const Study& study, int numOutputs);
// Column names, "y0.final", ..., "stop_time", in the order Compute gives them.
std::vector<std::string> QuantityColumns(const Study& study, int numOutputs);
// The quantities of one run. stopTime: the time the model asked to stop,
// or NaN; changes: the times the inputs change (step times, a ramp's start
// and end), in any order. On each output over all rows:
//   final      the value in the last row
//   min, max   the smallest and largest finite value (NaN without one)
// and over each response, the rows from one input change (or the start) to
// the next (or the end), with from the output's value in the last row before
// the change, to its value in the response's last row, and step = to - from:
//   overshoot  100 x max(0, max over the response of (y - to) x sign(step)) / |step|
//   settling   the time from the change to the first row from which on
//              |y - to| <= band x |step|
// each the worst over the responses (the largest overshoot, the longest
// settling); a response whose step is 0, or under a millionth of the run's
// largest, is none; NaN without one.
std::vector<double> ComputeQuantities(const Study& study, const Series& series, double stopTime, std::vector<double> changes = {});

}  // namespace kvo::sweep

#endif  // KVO_SWEEP_QUANTITIES_H
