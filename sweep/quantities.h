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
// or NaN. On each output over all rows:
//   final      the value in the last row
//   min, max   the smallest and largest finite value (NaN without one)
//   overshoot  how far the output goes past its final value, in percent of
//              the step |final - first|, in the direction of the step (0 if
//              it never does; NaN when final equals first)
//   settling   the time of the first row from which on the output stays
//              within band x |final - first| of its final value
std::vector<double> ComputeQuantities(const Study& study, const Series& series, double stopTime);

}  // namespace kvo::sweep

#endif  // KVO_SWEEP_QUANTITIES_H
