/*
 * Computes the linearisation twice and compares the two results: GSI_GetPartials supplies the
 * library's matrices, finite differences over GSI_GetY and GSI_GetDX supply the host's. Linearize
 * checks the sizes, fills the library values of the blocks, then has HostColumn perturb one state
 * or input at a time through Evaluator, which yields one column in each of two blocks. The entries
 * are then held against the error bound, and Analyse derives eigenvalues and gain from each set
 * separately. The code addresses the blocks by position, so A, B, C, D must stay at 0 to 3.
 */
#include "linearization.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>

#include "host_error.h"
#include "run_guard.h"
#include "text_format.h"

namespace kvo {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The outputs and derivatives at one point: outputs first, as a host must.
struct Evaluation {
    std::vector<double> y, xdot;
};

class Evaluator {
public:
    Evaluator(GsiSession& s, double t) : s_(s), t_(t) {}
    Evaluation operator()(const std::vector<double>& u, const std::vector<double>& x) {
        // Both buffers get one element more than the library's count, so data() points at real
        // storage even with no outputs or no states; the spare is dropped before returning.
        Evaluation e{std::vector<double>(static_cast<std::size_t>(s_.numOutputs()) + 1),
                     std::vector<double>(static_cast<std::size_t>(s_.numStates()) + 1)};
        int_T status = 0;
        KVO_CALL(s_.lib(), GSI_GetY, t_, u.data(), x.data(), e.y.data(), &status);
        // A non-zero status here is taken as the model's wish to stop and gets its own exit code;
        // a failing GSI_GetDX below goes through RequireSuccess instead.
        if (status != 0) {
            const TextAnswer why = s_.Exception();
            throw HostError(ExitCode::kModelStop,
                            "the model asked to stop while being linearized (GSI_GetException: code " +
                                std::to_string(why.status) + ", \"" + PrintableText(why.text) + "\")");
        }
        KVO_CALL(s_.lib(), GSI_GetDX, t_, u.data(), x.data(), e.xdot.data(), &status);
        RequireSuccess(status, "GSI_GetDX", " at t = " + ExactNumber(t_));
        e.y.pop_back();
        e.xdot.pop_back();
        return e;
    }

private:
    GsiSession& s_;
    double t_;
};

// Central differences with steps h and h/2, h scaled to the variable's
// magnitude; Richardson extrapolation gives the estimate, the difference of
// the two quotients and the rounding of the function values its error.
void HostColumn(Evaluator& evaluate, std::vector<double> u, std::vector<double> x, bool perturbState, int index,
                Block& fromX, Block& fromY) {
    // Refers to this function's own copies, so the caller's operating point is never disturbed.
    std::vector<double>& v = perturbState ? x : u;
    const double v0 = v[static_cast<std::size_t>(index)];
    // The cube root balances the truncation error, which grows with h squared, against rounding,
    // which grows with 1/h. For v0 = 0 the step is about 6.1e-6, for v0 = 200 about 1.2e-3.
    const double h = std::cbrt(kEps) * std::max(std::abs(v0), 1.0);
    std::vector<double> d1x, d2x, d1y, d2y, scaleX, scaleY;
    const auto quotient = [&](double step, std::vector<double>& dx, std::vector<double>& dy) {
        v[static_cast<std::size_t>(index)] = v0 + step;
        const double up = v[static_cast<std::size_t>(index)];
        const Evaluation plus = evaluate(u, x);
        v[static_cast<std::size_t>(index)] = v0 - step;
        const double down = v[static_cast<std::size_t>(index)];
        const Evaluation minus = evaluate(u, x);
        // Restored so that the second, smaller step starts from the same point.
        v[static_cast<std::size_t>(index)] = v0;
        const double span = up - down;  // the step as represented
        dx.resize(plus.xdot.size());
        dy.resize(plus.y.size());
        // The zeros are filled in on the first call only; the second call keeps the maxima, so the
        // scale covers all four evaluations.
        scaleX.resize(dx.size(), 0.0);
        scaleY.resize(dy.size(), 0.0);
        for (std::size_t j = 0; j < dx.size(); ++j) {
            dx[j] = (plus.xdot[j] - minus.xdot[j]) / span;
            scaleX[j] = std::max({scaleX[j], std::abs(plus.xdot[j]), std::abs(minus.xdot[j])});
        }
        for (std::size_t j = 0; j < dy.size(); ++j) {
            dy[j] = (plus.y[j] - minus.y[j]) / span;
            scaleY[j] = std::max({scaleY[j], std::abs(plus.y[j]), std::abs(minus.y[j])});
        }
    };
    quotient(h, d1x, d1y);
    quotient(h / 2.0, d2x, d2y);
    const auto fill = [&](Block& b, const std::vector<double>& d1, const std::vector<double>& d2,
                          const std::vector<double>& scale) {
        for (int j = 0; j < b.rows; ++j) {
            const auto k = static_cast<std::size_t>(j);
            // The error of a central difference falls to a quarter when the step is halved, so a
            // third of the change cancels its leading term. For x cubed at 1 with h = 0.1: d1 =
            // 3.01, d2 = 3.0025, result 3.0025 - 0.0025 = 3.
            b.host[Entry(j, index, b.rows)] = d2[k] + (d2[k] - d1[k]) / 3.0;
            b.error[Entry(j, index, b.rows)] = std::abs(d2[k] - d1[k]) / 3.0 + 3.0 * kEps * scale[k] / h;
        }
    };
    fill(fromX, d1x, d2x, scaleX);
    fill(fromY, d1y, d2y, scaleY);
}

// Eigenvalues and gain of the four blocks' values `which` (library or host).
Analysis Analyse(std::array<Block, 4>& blocks, std::vector<double> Block::* which) {
    using Eigen::MatrixXd;
    // A view without a copy; it fits because Eigen's default storage is column-major, as the
    // blocks are.
    const auto map = [which](Block& b) { return Eigen::Map<MatrixXd>((b.*which).data(), b.rows, b.cols); };
    Analysis result;
    for (Block& b : blocks) {
        // Checked before any decomposition, in all four blocks, since one NaN would spread through
        // the results. The early return leaves eigenvalues and gain empty.
        if (!map(b).allFinite()) {
            result.note = "non-finite entries: no eigenvalues and no gain";
            return result;
        }
    }
    MatrixXd gain;
    const int nx = blocks[0].rows;
    if (nx > 0) {
        const Eigen::EigenSolver<MatrixXd> solver(map(blocks[0]), false);
        for (Eigen::Index i = 0; i < solver.eigenvalues().size(); ++i) result.eigenvalues.push_back(solver.eigenvalues()[i]);
        // The imaginary part breaks ties, so a conjugate pair has a fixed order: -2 - 3i comes
        // before -2 + 3i.
        std::sort(result.eigenvalues.begin(), result.eigenvalues.end(), [](auto p, auto q) {
            return p.real() != q.real() ? p.real() < q.real() : p.imag() < q.imag();
        });
        const Eigen::FullPivLU<MatrixXd> lu(map(blocks[0]));
        // The eigenvalues found above stay in the result; only the gain is missing.
        if (!lu.isInvertible()) {
            result.note = "A is singular: the steady-state gain is not defined";
            return result;
        }
        // Solves A X = B instead of forming the inverse. With A = -2, B = 1, C = 4, D = 0: X =
        // -0.5 and the gain is 2.
        gain = map(blocks[3]) - map(blocks[2]) * lu.solve(map(blocks[1]));
    } else {
        // Without states the outputs depend on the inputs through D alone.
        gain = map(blocks[3]);
    }
    result.gainRows = static_cast<int>(gain.rows());
    result.gainCols = static_cast<int>(gain.cols());
    result.gain.assign(gain.data(), gain.data() + gain.size());
    return result;
}

}  // namespace

Linearization Linearize(GsiSession& session, double t, const std::vector<double>& u, const std::vector<double>& x) {
    const int nu = session.numInputs(), nx = session.numStates(), ny = session.numOutputs();
    // The sum of the four block sizes, factored: 3 states, 2 inputs and 1 output give (3 + 1) * (3
    // + 2) = 20. It is tested before the blocks are allocated.
    const std::size_t entries = (static_cast<std::size_t>(nx) + static_cast<std::size_t>(ny)) *
                                (static_cast<std::size_t>(nx) + static_cast<std::size_t>(nu));
    if (entries > kMaxLinearizationEntries) {
        throw HostError(ExitCode::kLibrary, "the library's sizes (" + std::to_string(nx) + " states, " +
                                                std::to_string(nu) + " inputs, " + std::to_string(ny) +
                                                " outputs) give " + std::to_string(entries) +
                                                " matrix entries; gsi-host linearizes at most " +
                                                std::to_string(kMaxLinearizationEntries));
    }
    Linearization lin;
    lin.t = t;
    lin.x = x;
    lin.u = u;
    lin.blocks = {{
        {'A', "d(dx/dt)/dx", nx, nx, 'x', 'x', {}, {}, {}, {}},
        {'B', "d(dx/dt)/du", nx, nu, 'x', 'u', {}, {}, {}, {}},
        {'C', "dy/dx", ny, nx, 'y', 'x', {}, {}, {}, {}},
        {'D', "dy/du", ny, nu, 'y', 'u', {}, {}, {}, {}},
    }};
    // One computing call, then the three other selections; the library
    // perturbs the vectors it is given, so it gets copies.
    std::vector<double> uWork = u, xWork = x;
    uWork.push_back(0.0);
    xWork.push_back(0.0);
    for (Block& b : lin.blocks) {
        const auto n = static_cast<std::size_t>(b.rows) * static_cast<std::size_t>(b.cols);
        // Prefilled with NaN so that an entry left unwritten is not mistaken for a zero; the
        // comparison below flags it.
        std::vector<double> buffer(n + 1, kNaN);
        int_T status = 0;
        // A must come first in the loop, because its call is the one that computes; the others
        // pass 0 and pick from that result.
        KVO_CALL(session.lib(), GSI_GetPartials, t, uWork.data(), xWork.data(), buffer.data(), b.name,
                 b.name == 'A' ? 1 : 0, &status);
        RequireSuccess(status, "GSI_GetPartials", std::string(" for matrix ") + b.name + " at t = " + ExactNumber(t));
        buffer.pop_back();
        b.library = std::move(buffer);
        // HostColumn writes by index and does not resize, so the vectors need their full size
        // here.
        b.host.assign(n, 0.0);
        b.error.assign(n, 0.0);
        b.disagree.assign(n, false);
    }
    Evaluator evaluate(session, t);
    // One perturbed state gives column i of both A and C, one perturbed input column i of B and D,
    // at four evaluations each.
    for (int i = 0; i < nx; ++i) HostColumn(evaluate, u, x, true, i, lin.blocks[0], lin.blocks[2]);
    for (int i = 0; i < nu; ++i) HostColumn(evaluate, u, x, false, i, lin.blocks[1], lin.blocks[3]);
    for (Block& b : lin.blocks) {
        for (std::size_t k = 0; k < b.library.size(); ++k) {
            const double lib = b.library[k], host = b.host[k];
            // A few units in the last place on top of the error bound: two
            // roundings of the same exact value may differ by that much.
            const double allowed = b.error[k] + 8.0 * kEps * std::max(std::abs(lib), std::abs(host));
            // Written as a negated <= so that a NaN on either side counts as a disagreement.
            b.disagree[k] = !(std::abs(lib - host) <= allowed);
            lin.disagreements += b.disagree[k] ? 1 : 0;
            ++lin.entries;
        }
    }
    lin.library = Analyse(lin.blocks, &Block::library);
    lin.host = Analyse(lin.blocks, &Block::host);
    return lin;
}

}  // namespace kvo
