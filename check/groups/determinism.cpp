#include "group_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace kvo::check {
namespace {

// A fixed operating point, evaluated as a host does, with every written byte
// recorded: outputs, derivatives, states, model time, sizes, parameters and
// the four matrices. The same point must give the same bytes whatever calls
// came before (a pending restart acknowledged first).
std::string ProbeAt(Driver& d, const std::vector<real_T>& u, const std::vector<real_T>& x) {
    AcknowledgePending(d);
    d.in.u = u;
    d.in.x = x;
    d.in.t = 0.125;
    std::string text;
    for (const Id id : {Id::GSI_GetY, Id::GSI_GetDX, Id::GSI_GetX, Id::GSI_GetDiscX, Id::GSI_GetParameters}) text += d.Call(id).Recording() + "; ";
    text += "sizes " + SizesText(d.s.QuerySizes()) + "; ";
    for (const auto& m : d.Partials()) text += "GSI_GetPartials " + Vector(m) + "; ";
    return text;
}

// Where two recordings part, shortened for the report.
std::string Difference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const std::size_t from = a.rfind("; ", at) == std::string::npos ? 0 : a.rfind("; ", at) + 2;
    const auto piece = [from](const std::string& s) {
        const std::size_t end = s.find("; ", from);
        return s.substr(from, std::min<std::size_t>(end == std::string::npos ? s.size() - from : end - from, 140));
    };
    return piece(a) + " / " + piece(b);
}

}  // namespace

// The same call sequence on a fresh load, every written byte recorded.
void Determinism(ChildSession& s, const DynamicOptions& /*options*/) {
    Driver d(s);
    s.Record(d.Call(Id::GSI_Initialize).Recording());
    d.sizes = s.QuerySizes();
    Problems sizes;
    for (int k = 0; k < 5; ++k) {
        const gsi::Sizes again = s.QuerySizes();
        if (!SameSizes(again, d.sizes)) sizes.Add("query " + std::to_string(k + 2) + ": " + SizesText(again) + ", first " + SizesText(d.sizes));
    }
    s.Record("sizes " + SizesText(d.sizes));
    d.in.u.assign(static_cast<std::size_t>(d.sizes.numU), 0.0);
    d.in.x = d.Call(Id::GSI_GetX).Reals();
    d.in.x.resize(static_cast<std::size_t>(d.sizes.numX), 0.0);
    const std::vector<real_T> parameters = d.Parameters();
    for (const Id id : HostOrder()) {
        DefaultsFor(id, d, parameters);
        s.Record(d.Call(id).Recording());
    }
    real_T t = 0.0;
    for (int k = 0; k < 40; ++k) {
        for (std::size_t i = 0; i < d.in.u.size(); ++i) d.in.u[i] = std::sin(0.1 * k + static_cast<double>(i));
        const std::vector<real_T> dt = d.Call(Id::GSI_DeltaT, t).Reals();
        s.Record("GSI_DeltaT " + Vector(dt));
        const real_T step = dt.empty() || !(dt[0] > 0.0) || !std::isfinite(dt[0]) ? 0.001 : dt[0];
        for (const double f : {0.3, 0.7}) {
            d.in.t = t + f * step;
            s.Record(d.Call(Id::GSI_GetY).Recording());
            s.Record(d.Call(Id::GSI_GetDX).Recording());
        }
        t += step;
        d.in.t = t;
        s.Record(d.Call(Id::GSI_GetDiscY).Recording());
        std::transform(d.in.x.begin(), d.in.x.end(), d.in.x.begin(), [](real_T v) { return v + 0.01; });
    }
    for (const auto& m : d.Partials()) s.Record("GSI_GetPartials " + Vector(m));
    sizes.Report(s, "determinism.sizes", "six rounds of the five size queries agree: " + SizesText(d.sizes));
}

// Within one load: identical calls repeated give identical results, and a
// long run (thousands of events, linearisations, parameter changes and
// restarts) leaves the library answering a fixed point as it did right
// after the start.
void DeterminismLong(ChildSession& s, const DynamicOptions& options) {
    Driver d(s);
    d.Start();
    const std::vector<real_T> x0 = d.in.x;
    std::vector<real_T> uP(d.in.u.size());
    for (std::size_t i = 0; i < uP.size(); ++i) uP[i] = 0.5 + 0.25 * static_cast<double>(i);
    std::vector<real_T> xP = x0;
    for (real_T& v : xP) v += 0.01 * (1.0 + std::abs(v));
    const std::string fresh = ProbeAt(d, uP, xP);
    const std::vector<real_T> parameters = d.Parameters();
    Problems repeated;
    Problems drift;
    bool restartsCleared = true;
    bool sizesEarly = false;  // sizes changed within startup.sizes_stable's 20 events: its finding
    int restarts = 0;
    const auto twice = [&](Id id) {
        const CallResult a = d.Call(id);
        const CallResult b = d.Call(id);
        if (a.Recording() != b.Recording()) repeated.Add(a.Name() + " twice in a row: " + Difference(a.Recording(), b.Recording()));
    };
    const int events = options.quick ? 1000 : 3000;
    real_T t = 0.0;
    for (int k = 1; k <= events; ++k) {
        const real_T step = StepOf(d.Call(Id::GSI_DeltaT, t).Reals());
        for (std::size_t i = 0; i < d.in.u.size(); ++i) d.in.u[i] = std::sin(0.01 * k + static_cast<double>(i));
        for (std::size_t i = 0; i < d.in.x.size(); ++i) d.in.x[i] = x0[i] + 0.1 * std::sin(0.003 * k + static_cast<double>(i)) * (1.0 + std::abs(x0[i]));
        for (const double f : {0.3, 0.7}) d.Evaluate(t + f * step);
        t += step;
        d.Call(Id::GSI_GetDiscY, t);
        if (k == 20) sizesEarly = !SameSizes(s.QuerySizes(), d.sizes);
        if (k % 50 == 0) {
            d.in.t = t;
            for (const Id id : {Id::GSI_GetY, Id::GSI_GetX, Id::GSI_GetNumU, Id::GSI_GetNumY, Id::GSI_GetNumX, Id::GSI_GetNumParameters,
                                Id::GSI_GetParameters, Id::GSI_GetModelName, Id::GSI_GetVersionNumber, Id::GSI_GetException}) {
                twice(id);
            }
            const CallResult y = d.Call(Id::GSI_GetY);
            const CallResult dx1 = d.Call(Id::GSI_GetDX);
            const CallResult dx2 = d.Call(Id::GSI_GetDX);
            if (dx1.Recording() != dx2.Recording()) repeated.Add(dx1.Name() + " twice after " + y.Name() + ": " + Difference(dx1.Recording(), dx2.Recording()));
        }
        if (k % 200 == 0) {
            const std::vector<std::vector<real_T>> a = d.Partials();
            const std::vector<std::vector<real_T>> b = d.Partials();
            for (std::size_t m = 0; m < a.size(); ++m) {
                if (!SameBits(a[m], b[m])) repeated.Add("two linearisations at t=" + Number(t) + " in a row: matrix " + std::string(1, static_cast<char>('A' + m)) + " " + Vector(a[m]) + " / " + Vector(b[m]));
            }
        }
        if (k % 300 == 0 && !parameters.empty()) {
            std::vector<real_T> changed = parameters;
            for (real_T& v : changed) v = v * 1.5 + 0.25;
            d.in.integer = static_cast<int_T>(changed.size());
            d.in.values = changed;
            d.Call(Id::GSI_SetParameters);
            d.Evaluate(t);
            d.in.values = parameters;
            d.Call(Id::GSI_SetParameters);
            d.in.integer = 0;
        }
        if (k % 250 == 0 && !options.bridged && d.sizes.numX > 0 && d.sizes.numY > 0) {
            if (RaiseRestart(d, d.in.x).expected) ++restarts;
            restartsCleared = restartsCleared && AcknowledgePending(d) == 0;
        }
        if (k % 500 == 0 || k == events) {
            const std::string now = ProbeAt(d, uP, xP);
            if (now != fresh) drift.Add("after " + std::to_string(k) + " events: " + Difference(fresh, now) + " (right after the start / now)");
        }
    }
    repeated.Report(s, "determinism.repeated", "identical calls repeated within one load (outputs, derivatives, states, sizes, parameters, texts, "
                                               "the exception, linearisations) gave identical results");
    const std::string run = fmt::format("{} events with evaluations, linearisations, parameter changes and {} restarts", events, restarts);
    if (sizesEarly) {
        s.Add("determinism.long_run", Verdict::kWarn, "not judged: the sizes changed within the first 20 events (see startup.sizes_stable)");
    } else if (!restartsCleared) {
        s.Add("determinism.long_run", Verdict::kWarn, "not judged: a restart raised in the run stayed pending after GSI_GetUserAction (see signals.restart)");
    } else {
        drift.Report(s, "determinism.long_run", "after " + run + ", the point x=" + Vector(xP) + " u=" + Vector(uP) +
                                                    " gave the bytes it gave right after the start");
    }
}

// The two recorded runs, call by call.
void CollectDeterminism(const std::vector<GroupOutcome>& outcomes, const DynamicOptions& /*options*/, Report& report) {
    const GroupOutcome* one = Outcome(outcomes, "determinism-1");
    const GroupOutcome* two = Outcome(outcomes, "determinism-2");
    if (one == nullptr || two == nullptr) return;
    if (!one->completed || !two->completed) {
        report.Add("determinism.fresh_loads", Verdict::kWarn, "not judged: a recorded run did not finish");
        return;
    }
    const std::vector<std::string>& a = one->records;
    const std::vector<std::string>& b = two->records;
    const auto [first, second] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (first == a.end() && second == b.end()) {
        report.Add("determinism.fresh_loads", Verdict::kPass, std::to_string(a.size()) + " recorded calls on two fresh loads gave bit-identical results");
        return;
    }
    const auto cut = [](const std::string& r) { return r.size() > 160 ? r.substr(0, 160) + "..." : r; };
    report.Add("determinism.fresh_loads", Verdict::kFail,
               fmt::format("call {} differs between two fresh loads: {} / {}", first - a.begin() + 1, first != a.end() ? cut(*first) : "nothing",
                           second != b.end() ? cut(*second) : "nothing"));
}

}  // namespace kvo::check
