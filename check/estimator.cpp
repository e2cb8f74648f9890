#include "estimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvo::check {

Estimate EstimatePartials(const Evaluation& evaluate, const std::vector<double>& u, const std::vector<double>& x) {
    constexpr double kEps = std::numeric_limits<double>::epsilon();
    std::vector<double> y0;
    std::vector<double> xdot0;
    evaluate(u, x, y0, xdot0);
    const int ny = static_cast<int>(y0.size());
    const int nx = static_cast<int>(x.size());
    const int nu = static_cast<int>(u.size());
    Estimate e;
    const int rows[4] = {nx, nx, ny, ny};
    const int cols[4] = {nx, nu, nx, nu};
    for (int k = 0; k < 4; ++k) {
        e.blocks[k].rows = rows[k];
        e.blocks[k].cols = cols[k];
        e.blocks[k].value.assign(static_cast<std::size_t>(rows[k] * cols[k]), 0.0);
        e.blocks[k].error.assign(static_cast<std::size_t>(rows[k] * cols[k]), 0.0);
    }
    // One column of (A, C) or (B, D): perturbs variable index of x or u.
    const auto column = [&](bool state, int index, Block& fromXdot, Block& fromY) {
        std::vector<double> uu = u;
        std::vector<double> xx = x;
        std::vector<double>& v = state ? xx : uu;
        const auto i = static_cast<std::size_t>(index);
        const double v0 = v[i];
        const double h = std::cbrt(kEps) * std::max(std::abs(v0), 1.0);
        std::vector<double> q[2][2];  // [step][xdot, y]
        std::vector<double> scale[2];
        for (int s = 0; s < 2; ++s) {
            const double step = s == 0 ? h : h / 2.0;
            std::vector<double> yp, dp, ym, dm;
            v[i] = v0 + step;
            const double up = v[i];
            evaluate(uu, xx, yp, dp);
            v[i] = v0 - step;
            const double down = v[i];
            evaluate(uu, xx, ym, dm);
            v[i] = v0;
            const double span = up - down;
            for (int f = 0; f < 2; ++f) {
                const std::vector<double>& plus = f == 0 ? dp : yp;
                const std::vector<double>& minus = f == 0 ? dm : ym;
                q[s][f].resize(plus.size());
                scale[f].resize(plus.size(), 0.0);
                for (std::size_t j = 0; j < plus.size() && j < minus.size(); ++j) {
                    q[s][f][j] = (plus[j] - minus[j]) / span;
                    scale[f][j] = std::max({scale[f][j], std::abs(plus[j]), std::abs(minus[j])});
                }
            }
        }
        for (int f = 0; f < 2; ++f) {
            Block& b = f == 0 ? fromXdot : fromY;
            for (int j = 0; j < b.rows; ++j) {
                const auto jj = static_cast<std::size_t>(j);
                if (jj >= q[1][f].size() || jj >= q[0][f].size()) continue;
                const std::size_t at = jj + i * static_cast<std::size_t>(b.rows);
                b.value[at] = q[1][f][jj] + (q[1][f][jj] - q[0][f][jj]) / 3.0;
                b.error[at] = std::abs(q[1][f][jj] - q[0][f][jj]) / 3.0 + 3.0 * kEps * scale[f][jj] / h;
            }
        }
    };
    for (int i = 0; i < nx; ++i) column(true, i, e.blocks[0], e.blocks[2]);
    for (int i = 0; i < nu; ++i) column(false, i, e.blocks[1], e.blocks[3]);
    return e;
}

}  // namespace kvo::check
