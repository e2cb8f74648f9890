// The checker's own estimate of A, B, C and D: central differences of the
// outputs and state derivatives, with a step scaled to each variable, at h
// and h/2, combined by Richardson extrapolation, with an error bound per
// entry from the difference of the two quotients and the rounding of the
// function values.
#ifndef KVO_CHECK_ESTIMATOR_H
#define KVO_CHECK_ESTIMATOR_H

#include <functional>
#include <vector>

namespace kvo::check {

struct Block {
    int rows = 0;
    int cols = 0;
    std::vector<double> value;  // column-major
    std::vector<double> error;
};

struct Estimate {
    Block blocks[4];  // A (x by x), B (x by u), C (y by x), D (y by u)
};

// evaluate(u, x, y, xdot) gives the outputs and the state derivatives at a point.
using Evaluation = std::function<void(const std::vector<double>& u, const std::vector<double>& x, std::vector<double>& y,
                                      std::vector<double>& xdot)>;

Estimate EstimatePartials(const Evaluation& evaluate, const std::vector<double>& u, const std::vector<double>& x);

}  // namespace kvo::check

#endif  // KVO_CHECK_ESTIMATOR_H
