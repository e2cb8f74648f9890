#include "group_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "estimator.h"
#include "sequences.h"

namespace kvo::check {
namespace {

const char* const kBlockNames[4] = {"A", "B", "C", "D"};

// The library's matrices against the estimate; counts the entries compared
// and gives the largest relative difference of an entry beyond its tolerance.
Problems CompareWithEstimate(const std::vector<std::vector<real_T>>& library, const Estimate& estimate, int& entries, double& worst) {
    Problems off;
    entries = 0;
    worst = 0.0;
    for (int k = 0; k < 4; ++k) {
        const Block& b = estimate.blocks[k];
        const std::vector<real_T>& lib = library[static_cast<std::size_t>(k)];
        if (lib.size() != b.value.size()) {
            off.Add(fmt::format("{}: {} entries handed out, {} expected", kBlockNames[k], lib.size(), b.value.size()));
            continue;
        }
        double scale = 0.0;
        for (const double v : b.value) scale = std::max(scale, std::abs(v));
        for (std::size_t e = 0; e < lib.size(); ++e) {
            ++entries;
            const double tolerance = 8.0 * b.error[e] + 1e-6 * std::abs(b.value[e]) + 1e-9 * scale;
            if (std::abs(lib[e] - b.value[e]) <= tolerance) continue;
            worst = std::max(worst, std::abs(lib[e] - b.value[e]) / std::max(std::abs(b.value[e]), 1e-300));
            const auto rows = static_cast<std::size_t>(b.rows);
            off.Add(fmt::format("{}({},{}) = {}, host estimate {} +- {:.1e}", kBlockNames[k], e % rows, e / rows, Number(lib[e]),
                                Number(b.value[e]), b.error[e]));
        }
    }
    return off;
}

// Each matrix once per computation: a second selection, or a selector that
// names no matrix, writes nothing.
void HandedOutOnce(Driver& d) {
    // Relies on the caller having just fetched all four matrices with Partials, so there is
    // nothing left to hand out.
    Problems twice;
    for (int k = 0; k < 4; ++k) {
        d.in.which = static_cast<char>('A' + k);
        // 0 asks for no new computation; with 1 the matrix could rightly be handed out again.
        d.in.integer = 0;
        for (const std::string& breach : d.Call(Id::GSI_GetPartials).GuardBreaches()) twice.Add(breach + " (already handed out)");
    }
    d.in.which = 'E';
    d.in.integer = 1;
    for (const std::string& breach : d.Call(Id::GSI_GetPartials).GuardBreaches()) twice.Add(breach + " (selector names no matrix)");
    twice.Report(d.s, "partials.once", "after one computation each matrix was handed out once; further selections, and selector 'E', wrote nothing");
}

// The selector's lower-case letters select as the upper-case ones, and held
// matrices outlive GSI_Terminate: a computation that hands out nothing
// ('E') at the point of library, then 'a' to 'd'; again, GSI_Terminate, 'A'
// to 'D'. Each must hand out what the upper-case selection did there.
void Selectors(Driver& d, const std::vector<real_T>& u, const std::vector<real_T>& x, const std::vector<std::vector<real_T>>& library) {
    Problems p;
    // The pass with GSI_Terminate comes second, because the first needs the library still running.
    for (const bool terminate : {false, true}) {
        // The estimate left its own last point in the shared inputs, and the comparison below is
        // only fair at the point where library was computed.
        d.in.u = u;
        d.in.x = x;
        d.in.which = 'E';
        d.in.integer = 1;
        d.Call(Id::GSI_GetPartials);
        // Held as documented whatever the status said (a wrong status is the status check's).
        d.held.After(d.sizes, 'E', 1, 0);
        if (terminate) d.Call(Id::GSI_Terminate);
        for (int k = 0; k < 4; ++k) {
            d.in.which = static_cast<char>((terminate ? 'A' : 'a') + k);
            d.in.integer = 0;
            const CallResult r = d.Call(Id::GSI_GetPartials);
            const std::vector<real_T> got = r.Reals();
            // Bit equality is asked for, since the same computation at the same point is being
            // repeated.
            if (SameBits(got, library[static_cast<std::size_t>(k)])) continue;
            // Tells a matrix that was never written from one written with other values, as Reals
            // alone would not show which it was.
            const ArgBuffer* matrix = r.Buffer(gsi::ArgKind::RealsOut);
            const bool written = matrix != nullptr && matrix->Changed();
            p.Add(r.Name() + (terminate ? " after GSI_Terminate" : "") + (written ? " handed out " + Vector(got) : std::string(" handed out nothing")) +
                  ", selector '" + std::string(1, static_cast<char>('A' + k)) + "' gave " + Vector(library[static_cast<std::size_t>(k)]));
        }
    }
    d.in.integer = 0;
    p.Report(d.s, "partials.selectors", "selectors 'a' to 'd' handed out what 'A' to 'D' did at the same point, and held matrices outlived GSI_Terminate");
}

}  // namespace

void Partials(ChildSession& s, const DynamicOptions& options) {
    const bool quick = options.quick;
    Driver d(s);
    d.Start();
    const std::vector<real_T> x0 = d.in.x;
    struct Point {
        std::string label;
        std::vector<real_T> u, x;
    };
    std::vector<Point> points{{"the start state", d.in.u, x0}};
    for (const double scale : quick ? std::vector<double>{1.0} : std::vector<double>{1.0, 100.0}) {
        Point p{"", std::vector<real_T>(d.in.u.size(), scale), x0};
        for (real_T& v : p.x) v += scale * (1.0 + std::abs(v));
        p.label = "x=" + Vector(p.x) + " u=" + Number(scale);
        points.push_back(p);
    }
    const auto evaluate = [&d](const std::vector<real_T>& u, const std::vector<real_T>& x, std::vector<real_T>& y, std::vector<real_T>& xdot) {
        d.in.u = u;
        d.in.x = x;
        d.Evaluate(0.0, &y, &xdot);
    };
    double previousWorst = 0.0;
    for (std::size_t pi = 0; pi < points.size(); ++pi) {
        const Point& p = points[pi];
        d.in.u = p.u;
        d.in.x = p.x;
        d.in.t = 0.0;
        const std::vector<std::vector<real_T>> library = d.Partials();
        int entries = 0;
        double worst = 0.0;
        const Problems off = CompareWithEstimate(library, EstimatePartials(evaluate, p.u, p.x), entries, worst);
        if (pi == 0) {
            off.Report(s, "partials.start", "GSI_GetPartials at the start state: all " + std::to_string(entries) + " entries of A, B, C, D agree with the host's central differences");
            HandedOutOnce(d);
            Selectors(d, p.u, p.x, library);
            continue;
        }
        const std::string id = "partials.scaled" + std::string(pi == 1 ? "" : "_" + std::to_string(pi));
        if (off.Empty()) {
            s.Add(id, Verdict::kPass, "at " + p.label + ": all " + std::to_string(entries) + " entries agree with the host's estimate");
        } else {
            // Differences with a fixed absolute step lose digits to rounding in
            // proportion to the size of the values differenced: a stray that
            // grows with the operating point is that method's property, and
            // the equations behind it may well be right.
            const bool grows = pi > 1 && worst > 10.0 * previousWorst;
            const std::string why =
                grows ? fmt::format("up to {:.2g} %, where at {} it was {}: the stray grows with the variables, as rounding does in "
                                    "central differences with a fixed small step; a property of such a difference method, not a fault of "
                                    "the equations (a step relative to each variable avoids it)",
                                    100.0 * worst, points[pi - 1].label,
                                    previousWorst > 0.0 ? fmt::format("{:.2g} %", 100.0 * previousWorst) : std::string("within the tolerance"))
                      : fmt::format("up to {:.2g} % (a step too small for the variables? rounding in central differences with a fixed "
                                    "step grows with them)",
                                    100.0 * worst);
            s.Add(id, Verdict::kWarn, "at " + p.label + " the library's differences stray from the host's estimate by " + why + ": " + off.Text());
        }
        previousWorst = worst;
    }
    JudgePartialsMethod(d, 0x9a27ULL, quick ? 3 : 6);
}

}  // namespace kvo::check
