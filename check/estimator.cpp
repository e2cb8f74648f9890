/*
 * Estimates the matrices A, B, C and D numerically, with an error bound for each entry. One
 * evaluation at the operating point gives the number of outputs and so the block sizes. Each state
 * and input is then perturbed in turn, and central quotients at two step sizes are combined into
 * one column of two blocks.
 */
#include "estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvo::check {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// Central quotients of xdot (f = 0) and y (f = 1) for one perturbed variable.
struct Quotients {
    std::vector<double> q[2];
    std::vector<double> scale[2];  // the largest function values seen
};

// u and x are copies, so the perturbation never reaches the caller's operating point or the next
// column.
Quotients Quotient(const Evaluation& evaluate, std::vector<double> u, std::vector<double> x, bool state, std::size_t i, double step) {
    std::vector<double>& v = state ? x : u;
    const double v0 = v[i];
    std::vector<double> yp;
    std::vector<double> dp;
    std::vector<double> ym;
    std::vector<double> dm;
    v[i] = v0 + step;
    const double up = v[i];
    evaluate(u, x, yp, dp);
    v[i] = v0 - step;
    const double down = v[i];
    evaluate(u, x, ym, dm);
    const double span = up - down;  // the step as represented
    Quotients out;
    for (int f = 0; f < 2; ++f) {
        const std::vector<double>& plus = f == 0 ? dp : yp;
        const std::vector<double>& minus = f == 0 ? dm : ym;
        // The shorter result sets the length, so a call that returns fewer values cannot cause a
        // read past its end.
        const std::size_t n = std::min(plus.size(), minus.size());
        out.q[f].resize(n);
        out.scale[f].resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            out.q[f][j] = (plus[j] - minus[j]) / span;
            out.scale[f][j] = std::max(std::abs(plus[j]), std::abs(minus[j]));
        }
    }
    return out;
}

// Column i of (A, C) for a state or of (B, D) for an input: Richardson of
// the quotients at h and h/2, with the error bound.
void Column(const Evaluation& evaluate, const std::vector<double>& u, const std::vector<double>& x, bool state, std::size_t i,
            Block& fromXdot, Block& fromY) {
    const double v0 = state ? x[i] : u[i];
    // The step grows with the variable but has a floor, so a variable at 0 still moves: about
    // 6.1e-6 for |v0| up to 1, 6.1e-3 for 1000.
    const double h = std::cbrt(kEps) * std::max(std::abs(v0), 1.0);
    const Quotients coarse = Quotient(evaluate, u, x, state, i, h);
    const Quotients fine = Quotient(evaluate, u, x, state, i, h / 2.0);
    for (int f = 0; f < 2; ++f) {
        Block& b = f == 0 ? fromXdot : fromY;
        const auto rows = static_cast<std::size_t>(b.rows);
        for (std::size_t j = 0; j < rows && j < coarse.q[f].size() && j < fine.q[f].size(); ++j) {
            const double scale = std::max(coarse.scale[f][j], fine.scale[f][j]);
            // Halving h quarters the leading error, so this cancels it: for v^3 at 1 the quotients
            // are 3 + h^2 and 3 + h^2/4, which combine to 3. Storage is column by column.
            b.value[j + i * rows] = fine.q[f][j] + (fine.q[f][j] - coarse.q[f][j]) / 3.0;
            // The size of the correction stands for truncation; the second term allows for
            // rounding, which grows as h shrinks.
            b.error[j + i * rows] = std::abs(fine.q[f][j] - coarse.q[f][j]) / 3.0 + 3.0 * kEps * scale / h;
        }
    }
}

}  // namespace

Estimate EstimatePartials(const Evaluation& evaluate, const std::vector<double>& u, const std::vector<double>& x) {
    std::vector<double> y0;
    std::vector<double> xdot0;
    evaluate(u, x, y0, xdot0);
    const int ny = static_cast<int>(y0.size());
    const int nx = static_cast<int>(x.size());
    const int nu = static_cast<int>(u.size());
    Estimate e;
    // Block order is A, B, C, D. Entries that no quotient fills keep value 0 and error 0.
    const int rows[4] = {nx, nx, ny, ny};
    const int cols[4] = {nx, nu, nx, nu};
    for (int k = 0; k < 4; ++k) {
        const std::size_t n = static_cast<std::size_t>(rows[k]) * static_cast<std::size_t>(cols[k]);
        e.blocks[k].rows = rows[k];
        e.blocks[k].cols = cols[k];
        e.blocks[k].value.assign(n, 0.0);
        e.blocks[k].error.assign(n, 0.0);
    }
    for (std::size_t i = 0; i < x.size(); ++i) Column(evaluate, u, x, true, i, e.blocks[0], e.blocks[2]);
    for (std::size_t i = 0; i < u.size(); ++i) Column(evaluate, u, x, false, i, e.blocks[1], e.blocks[3]);
    return e;
}

}  // namespace kvo::check
