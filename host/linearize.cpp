/*
 * Runs the linearize command from argument parsing to printed report. RunLinearize opens the
 * session, settles parameters, inputs and states into one operating point, and reads the library's
 * four matrices there. HostColumn then estimates the same matrices by calling Evaluator around
 * that point, and each entry is flagged when the two differ by more than the error bound.
 * Eigenvalues and gain come from the library's matrices only. The report, JSON or text, is
 * collected in one string and printed at the end, so an exception on the way leaves no partial
 * output.
 */
#include "linearize.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <cstdio>
#include <limits>

#include "arguments.h"
#include "gsi_session.h"
#include "host_error.h"
#include "input_signals.h"
#include "text_format.h"

namespace kvo {
namespace {

// About 2.2e-16; it sets both the step size and the rounding allowances.
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Entry (r, c) of a column-major matrix, formed in size_t so that no int product can overflow.
std::size_t Entry(int r, int c, int rows) {
    // Columns lie one after another: row 1, column 2 of a matrix with 3 rows is element 1 + 2 * 3
    // = 7.
    return static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * static_cast<std::size_t>(rows);
}

// One block of the linearisation, column-major like the library's buffers.
struct Block {
    // Also the selector handed to GSI_GetPartials and the key in the JSON output.
    char name = 'A';
    const char* meaning = "";
    int rows = 0, cols = 0;
    // The letters SignalLabel turns into row and column labels.
    char rowKind = 'x', colKind = 'x';
    // Parallel vectors of rows * cols elements: the library's value, the host's estimate and the
    // bound on that estimate's error.
    std::vector<double> library, host, error;
    std::vector<bool> disagree;

    // The write access: it returns a reference into the vector passed in, which must be one of
    // this block's size. It can be const because it takes only rows from the block.
    double& at(std::vector<double>& v, int r, int c) const { return v[Entry(r, c, rows)]; }
    double get(const std::vector<double>& v, int r, int c) const { return v[Entry(r, c, rows)]; }
};

// The outputs and derivatives at one point: outputs first, as a host must.
struct Evaluation {
    std::vector<double> y, xdot;
};

// Binds a session and a time, so that HostColumn varies nothing but the inputs and states.
class Evaluator {
public:
    Evaluator(GsiSession& s, double t) : s_(s), t_(t) {}
    Evaluation operator()(const std::vector<double>& u, const std::vector<double>& x) {
        // One spare element each keeps data() pointing at storage when a count is zero; both are
        // popped before the result is returned, so callers see the exact sizes.
        Evaluation e{std::vector<double>(static_cast<std::size_t>(s_.numOutputs()) + 1),
                     std::vector<double>(static_cast<std::size_t>(s_.numStates()) + 1)};
        int_T status = 0;
        s_.lib().GSI_GetY(t_, u.data(), x.data(), e.y.data(), &status);
        // The model's own reason is fetched at once and put into the message. The exception ends
        // the command before anything is printed.
        if (status != 0) {
            const TextAnswer why = s_.Exception();
            throw HostError(ExitCode::kModelStop, "the model asked to stop while being linearized (GSI_GetException: code " +
                                                      std::to_string(why.status) + ", \"" + why.text + "\")");
        }
        s_.lib().GSI_GetDX(t_, u.data(), x.data(), e.xdot.data(), &status);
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
    // Selects which of the two local copies is perturbed; evaluate always receives both, so the
    // other one stays at the operating point.
    std::vector<double>& v = perturbState ? x : u;
    const double v0 = v[static_cast<std::size_t>(index)];
    // The floor of 1.0 keeps the step from vanishing for a variable at zero. A value of -50 gets a
    // step of about 3.0e-4.
    const double h = std::cbrt(kEps) * std::max(std::abs(v0), 1.0);
    std::vector<double> d1x, d2x, d1y, d2y, scaleX, scaleY;
    // Sets one variable to v0 + step and v0 - step, evaluates both points and divides by their
    // distance, for derivatives and outputs together.
    const auto quotient = [&](double step, std::vector<double>& dx, std::vector<double>& dy) {
        v[static_cast<std::size_t>(index)] = v0 + step;
        // Read back because v0 + step is rounded; dividing by the distance really travelled keeps
        // that rounding out of the quotient.
        const double up = v[static_cast<std::size_t>(index)];
        const Evaluation plus = evaluate(u, x);
        v[static_cast<std::size_t>(index)] = v0 - step;
        const double down = v[static_cast<std::size_t>(index)];
        const Evaluation minus = evaluate(u, x);
        v[static_cast<std::size_t>(index)] = v0;
        const double span = up - down;  // the step as represented
        dx.resize(plus.xdot.size());
        dy.resize(plus.y.size());
        // Only the first call fills in zeros. The second finds the size unchanged and goes on
        // raising the same maxima.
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
            // For x cubed at 2 with h = 0.2, d1 = 12.04 and d2 = 12.01; adding a third of the
            // difference gives 12.01 - 0.01 = 12.
            b.at(b.host, j, index) = d2[k] + (d2[k] - d1[k]) / 3.0;
            // The first term is the size of the correction just applied, 0.01 in that example. The
            // second covers rounding in the function values: with values near 1 and h = 6.1e-6 it
            // is about 1.1e-10.
            b.at(b.error, j, index) = std::abs(d2[k] - d1[k]) / 3.0 + 3.0 * kEps * scale[k] / h;
        }
    };
    fill(fromX, d1x, d2x, scaleX);
    fill(fromY, d1y, d2y, scaleY);
}

// Right-aligns text in width characters. Text that fills or exceeds the width gets one leading
// space instead, so neighbouring columns never run together.
std::string Cell(const std::string& text, int width) {
    return text.size() >= static_cast<std::size_t>(width) ? " " + text
                                                          : std::string(static_cast<std::size_t>(width) - text.size(), ' ') + text;
}

// Lays out a labelled matrix; the callback delivers the text of each cell, so the same layout
// serves plain values and values with an error.
std::string Table(int rows, int cols, char rowKind, char colKind, int width,
                  const std::function<std::string(int, int)>& cell) {
    std::string out = "      ";
    for (int c = 0; c < cols; ++c) out += Cell(SignalLabel(colKind, c), width);
    out += "\n";
    for (int r = 0; r < rows; ++r) {
        // Pads the row label to the six characters the header line starts with. The cap at 3 keeps
        // the unsigned subtraction from wrapping and leaves at least one space after a longer
        // label.
        out += "  " + SignalLabel(rowKind, r) + std::string(4 - std::min<std::size_t>(3, SignalLabel(rowKind, r).size()), ' ');
        for (int c = 0; c < cols; ++c) out += Cell(cell(r, c), width);
        out += "\n";
    }
    return out;
}

// Turns column-major storage into an array of rows: 1, 2, 3, 4 with two rows comes out as the rows
// 1, 3 and 2, 4. No rows give [], and two rows without columns give [[], []].
std::string JsonRows(const Block& b, const std::vector<double>& v) {
    std::string out = "[";
    for (int r = 0; r < b.rows; ++r) {
        out += r ? ", [" : "[";
        for (int c = 0; c < b.cols; ++c) out += (c ? ", " : "") + JsonNumber(b.get(v, r, c));
        out += "]";
    }
    return out + "]";
}

std::string JsonLabels(char kind, int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + JsonString(SignalLabel(kind, i));
    return out + "]";
}

std::string Vector(const std::vector<double>& v) {
    std::string out = "(";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + ShortNumber(v[i]);
    return out + ")";
}

}  // namespace

int RunLinearize(const std::vector<std::string>& args) {
    const OptionTable accepted{{"time", "state", "input", "param"}, {"json"}, {}};
    const ParsedArguments a = ParseArguments(args, accepted, "linearize");
    if (a.positional.size() != 1) throw UsageError("linearize: expected one LIBRARY argument (see gsi-host --help)");
    // Parsed before the library is opened, so a bad time is reported without loading it.
    const double t = a.Given("time") ? ParseFiniteReal(a.Last("time"), "--time") : 0.0;

    GsiSession session(a.positional[0]);
    const int nu = session.numInputs(), nx = session.numStates(), ny = session.numOutputs();
    // Applied before the start state is read and before any evaluation, so that all results below
    // belong to the overridden parameters.
    session.ApplyParameterOverrides(a.All("param"));
    InputSet inputs(nu);
    for (const auto& input : a.All("input")) inputs.AddSignal(input);
    std::vector<double> u(static_cast<std::size_t>(nu));
    // The signals are sampled once, at t; these values are the fixed inputs of the operating
    // point.
    inputs.Values(t, false, u.data());
    std::vector<double> x = session.States();
    for (const auto& assignment : a.All("state")) {
        const auto [indexText, valueText] = SplitAssignment(assignment, "state");
        // The leading x is optional, so x2=1.5 and 2=1.5 set the same state. The view points into
        // indexText, which lives until the end of this pass.
        const std::string_view digits =
            !indexText.empty() && indexText.front() == 'x' ? std::string_view(indexText).substr(1) : indexText;
        const long index = ParseInteger(digits, "--state '" + assignment + "': state index");
        // Must come before the cast below, where a negative index would turn into a huge one. With
        // 3 states, 0 to 2 are accepted.
        if (index < 0 || index >= nx) {
            throw UsageError("--state " + assignment + ": state index " + std::to_string(index) +
                             " is beyond the library's " + std::to_string(nx) + " states");
        }
        // Assignments apply in order, so a later one for the same state replaces the earlier.
        x[static_cast<std::size_t>(index)] = ParseFiniteReal(valueText, "--state " + indexText);
    }

    // The order matters: A has to be the first block requested, and the code below picks blocks by
    // position.
    Block blocks[4] = {
        {'A', "d(dx/dt)/dx", nx, nx, 'x', 'x', {}, {}, {}, {}},
        {'B', "d(dx/dt)/du", nx, nu, 'x', 'u', {}, {}, {}, {}},
        {'C', "dy/dx", ny, nx, 'y', 'x', {}, {}, {}, {}},
        {'D', "dy/du", ny, nu, 'y', 'u', {}, {}, {}, {}},
    };
    // One computing call, then the three other selections; the library
    // perturbs the vectors it is given, so it gets copies.
    std::vector<double> uWork = u, xWork = x;
    uWork.push_back(0.0);
    xWork.push_back(0.0);
    for (Block& b : blocks) {
        const auto n = static_cast<std::size_t>(b.rows) * static_cast<std::size_t>(b.cols);
        // NaN marks what has not been written; such an entry fails the comparison and also
        // suppresses eigenvalues and gain.
        std::vector<double> buffer(n + 1, kNaN);
        int_T status = 0;
        session.lib().GSI_GetPartials(t, uWork.data(), xWork.data(), buffer.data(), b.name, b.name == 'A' ? 1 : 0, &status);
        buffer.pop_back();
        b.library = std::move(buffer);
        b.host.assign(n, 0.0);
        b.error.assign(n, 0.0);
        b.disagree.assign(n, false);
    }
    Evaluator evaluate(session, t);
    // A state's column reaches A and C in one go, an input's column B and D, so the model is
    // evaluated four times per variable and not per entry.
    for (int i = 0; i < nx; ++i) HostColumn(evaluate, u, x, true, i, blocks[0], blocks[2]);
    for (int i = 0; i < nu; ++i) HostColumn(evaluate, u, x, false, i, blocks[1], blocks[3]);
    int disagreements = 0;
    int entries = 0;
    for (Block& b : blocks) {
        for (std::size_t k = 0; k < b.library.size(); ++k) {
            const double lib = b.library[k], host = b.host[k];
            // A few units in the last place on top of the error bound: two
            // roundings of the same exact value may differ by that much.
            const double allowed = b.error[k] + 8.0 * kEps * std::max(std::abs(lib), std::abs(host));
            // The negation makes a NaN count as a disagreement, since any comparison with NaN is
            // false. For exact agreement at 2 with a zero error bound, the allowance is still
            // about 3.6e-15.
            b.disagree[k] = !(std::abs(lib - host) <= allowed);
            disagreements += b.disagree[k] ? 1 : 0;
            ++entries;
        }
    }

    // Eigenvalues and gain from the library's matrices.
    using Eigen::MatrixXd;
    // Views the library's buffer in place, so the blocks must not be resized while a map is in
    // use.
    const auto map = [](Block& b) { return Eigen::Map<MatrixXd>(b.library.data(), b.rows, b.cols); };
    bool finite = true;
    for (Block& b : blocks) finite = finite && map(b).allFinite();
    std::vector<std::complex<double>> eigenvalues;
    MatrixXd gain;
    std::string gainNote;
    if (!finite) {
        gainNote = "the library delivered non-finite entries: no eigenvalues and no gain";
    } else {
        if (nx > 0) {
            // The false asks for eigenvalues without eigenvectors, which are not reported.
            Eigen::EigenSolver<MatrixXd> solver(map(blocks[0]), false);
            for (Eigen::Index i = 0; i < solver.eigenvalues().size(); ++i) eigenvalues.push_back(solver.eigenvalues()[i]);
            std::sort(eigenvalues.begin(), eigenvalues.end(), [](auto p, auto q) {
                return p.real() != q.real() ? p.real() < q.real() : p.imag() < q.imag();
            });
            // Full pivoting reveals the rank, which isInvertible needs; the same factors then
            // solve for the gain.
            const Eigen::FullPivLU<MatrixXd> lu(map(blocks[0]));
            if (lu.isInvertible()) {
                // Subtracting C times the solution of A X = B avoids an explicit inverse. With A =
                // -4, B = 2, C = 1, D = 3: X = -0.5 and the gain is 3.5.
                gain = map(blocks[3]) - map(blocks[2]) * lu.solve(map(blocks[1]));
            } else {
                gainNote = "A is singular: the steady-state gain is not defined";
            }
        } else {
            gain = map(blocks[3]);
        }
    }

    const TextAnswer model = session.ModelName();
    std::string out;
    if (a.Has("json")) {
        out += "{\n  \"library\": " + JsonString(session.path()) + ",\n  \"time\": " + JsonNumber(t) + ",\n";
        std::string xs, us;
        for (std::size_t i = 0; i < x.size(); ++i) xs += (i ? ", " : "") + JsonNumber(x[i]);
        for (std::size_t i = 0; i < u.size(); ++i) us += (i ? ", " : "") + JsonNumber(u[i]);
        out += "  \"state\": [" + xs + "],\n  \"input\": [" + us + "],\n";
        for (Block& b : blocks) {
            std::string flags = "[";
            for (int r = 0; r < b.rows; ++r) {
                flags += r ? ", [" : "[";
                for (int c = 0; c < b.cols; ++c) {
                    // The std::string is needed because both operands of the + would otherwise be
                    // character pointers.
                    flags += std::string(c ? ", " : "") + (b.disagree[Entry(r, c, b.rows)] ? "true" : "false");
                }
                flags += "]";
            }
            flags += "]";
            out += "  \"" + std::string(1, b.name) + "\": {\"rows\": " + std::to_string(b.rows) +
                   ", \"cols\": " + std::to_string(b.cols) + ", \"row_labels\": " + JsonLabels(b.rowKind, b.rows) +
                   ", \"col_labels\": " + JsonLabels(b.colKind, b.cols) + ",\n    \"library\": " + JsonRows(b, b.library) +
                   ",\n    \"host\": " + JsonRows(b, b.host) + ",\n    \"host_error\": " + JsonRows(b, b.error) +
                   ",\n    \"disagree\": " + flags + "},\n";
        }
        out += "  \"eigenvalues\": [";
        for (std::size_t i = 0; i < eigenvalues.size(); ++i) {
            out += std::string(i ? ", " : "") + "{\"re\": " + JsonNumber(eigenvalues[i].real()) +
                   ", \"im\": " + JsonNumber(eigenvalues[i].imag()) + "}";
        }
        out += "],\n  \"gain\": ";
        // null means that the gain is not defined. A library without inputs or outputs also has an
        // empty gain, but no note, and gets an array.
        if (gain.size() == 0 && !gainNote.empty()) {
            out += "null";
        } else {
            out += "[";
            for (Eigen::Index r = 0; r < gain.rows(); ++r) {
                out += r ? ", [" : "[";
                for (Eigen::Index c = 0; c < gain.cols(); ++c) out += (c ? ", " : "") + JsonNumber(gain(r, c));
                out += "]";
            }
            out += "]";
        }
        out += ",\n  \"disagreements\": " + std::to_string(disagreements) + "\n}\n";
    } else {
        out += "linearization of " + (model.status == 0 ? model.text : session.path()) + " at t = " + ShortNumber(t) +
               "\n  x = " + Vector(x) + "\n  u = " + Vector(u) + "\n";
        for (Block& b : blocks) {
            out += "\n" + std::string(1, b.name) + " = " + b.meaning + "  (" + std::to_string(b.rows) + " x " +
                   std::to_string(b.cols) + ")\n";
            out += Table(b.rows, b.cols, b.rowKind, b.colKind, 14,
                         [&b](int r, int c) { return ShortNumber(b.get(b.library, r, c)); });
        }
        out += "\nhost's estimate: central differences, step scaled to each variable, Richardson error bound\n";
        for (Block& b : blocks) {
            out += "\n" + std::string(1, b.name) + "\n";
            out += Table(b.rows, b.cols, b.rowKind, b.colKind, 26, [&b](int r, int c) {
                char err[32];
                std::snprintf(err, sizeof err, "%.1e", b.get(b.error, r, c));
                // The mark and the two blanks are equally long, so flagged and unflagged cells
                // stay aligned.
                return ShortNumber(b.get(b.host, r, c)) + " ± " + err +
                       (b.disagree[Entry(r, c, b.rows)] ? " !" : "  ");
            });
        }
        out += "\neigenvalues of A:";
        for (const auto& e : eigenvalues) {
            out += "  " + ShortNumber(e.real());
            // The sign is printed on its own, hence the absolute value: -2 - 3i appears as "-2 -
            // 3i". A real eigenvalue gets no imaginary part.
            if (e.imag() != 0.0) out += (e.imag() > 0 ? " + " : " - ") + ShortNumber(std::abs(e.imag())) + "i";
        }
        // Reached without states and also when non-finite entries kept the eigenvalues from being
        // computed.
        if (eigenvalues.empty()) out += " (none)";
        out += "\n";
        if (gain.size() == 0 && !gainNote.empty()) {
            out += "steady-state gain: " + gainNote + "\n";
        } else {
            out += "steady-state gain -C A^-1 B + D  (" + std::to_string(gain.rows()) + " x " +
                   std::to_string(gain.cols()) + ")\n";
            out += Table(static_cast<int>(gain.rows()), static_cast<int>(gain.cols()), 'y', 'u', 14,
                         [&gain](int r, int c) { return ShortNumber(gain(r, c)); });
        }
        if (disagreements == 0) {
            out += "\nall " + std::to_string(entries) + " entries of the library agree with the host's estimate\n";
        } else {
            out += "\nWARNING: " + std::to_string(disagreements) + " of " + std::to_string(entries) +
                   " entries of the library differ from the host's estimate beyond its error bound:\n";
            // Goes down each column in turn, so the entries belonging to one perturbed variable
            // are listed together.
            for (Block& b : blocks) {
                for (int c = 0; c < b.cols; ++c) {
                    for (int r = 0; r < b.rows; ++r) {
                        if (!b.disagree[Entry(r, c, b.rows)]) continue;
                        char err[32];
                        std::snprintf(err, sizeof err, "%.1e", b.get(b.error, r, c));
                        out += "  " + std::string(1, b.name) + "(" + SignalLabel(b.rowKind, r) + ", " +
                               SignalLabel(b.colKind, c) + "): library " + ShortNumber(b.get(b.library, r, c)) +
                               ", host " + ShortNumber(b.get(b.host, r, c)) + " ± " + err + "\n";
                    }
                }
            }
        }
    }
    std::fputs(out.c_str(), stdout);
    int_T status = 0;
    session.lib().GSI_Terminate(&status);
    // Disagreements are a finding of the report and do not change the exit code.
    return 0;
}

}  // namespace kvo
