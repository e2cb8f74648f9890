/*
 * Checks that the same calls give the same bytes, across loads and within one. Determinism records
 * a fixed call sequence as text, and CollectDeterminism compares the records of the outcomes
 * determinism-1 and determinism-2 entry by entry. DeterminismLong stays in one load: LongRun
 * probes a fixed point right after the start, drives the library through many events and compares
 * later probes with the first.
 */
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
    // These inputs stay set on return, so a caller that goes on must set u, x and t again;
    // LongRun::Event sets u and x at each event.
    d.in.u = u;
    d.in.x = x;
    d.in.t = 0.125;
    std::string text;
    // Each part ends in "; ", the mark on which Difference cuts.
    for (const Id id : {Id::GSI_GetY, Id::GSI_GetDX, Id::GSI_GetX, Id::GSI_GetDiscX, Id::GSI_GetParameters}) text += d.Call(id).Recording() + "; ";
    text += "sizes " + SizesText(d.s.QuerySizes()) + "; ";
    for (const auto& m : d.Partials()) text += "GSI_GetPartials " + Vector(m) + "; ";
    return text;
}

// Where two recordings part, shortened for the report.
std::string Difference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    // Steps back to the start of the part that differs: for "y 1; dx 2; " and "y 1; dx 3; " at is
    // 8, the separator before it is at 3, from is 5, and the result is "dx 2 / dx 3".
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
    // Called directly so that its own recording becomes the first record.
    s.Record(d.Call(Id::GSI_Initialize).Recording());
    d.sizes = s.QuerySizes();
    Problems sizes;
    // With the query above these make six rounds, so k = 0 is reported as query 2.
    for (int k = 0; k < 5; ++k) {
        const gsi::Sizes again = s.QuerySizes();
        if (!SameSizes(again, d.sizes)) sizes.Add("query " + std::to_string(k + 2) + ": " + SizesText(again) + ", first " + SizesText(d.sizes));
    }
    s.Record("sizes " + SizesText(d.sizes));
    d.in.u.assign(static_cast<std::size_t>(d.sizes.numU), 0.0);
    d.in.x = d.Call(Id::GSI_GetX).Reals();
    // Pads with zeros or cuts when GSI_GetX gave another count than numX, so x has the announced
    // length from here on.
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
        // No dt, or one that is zero, negative, NaN or infinite, is replaced by 0.001 so that time
        // still advances; the negated comparison is what catches NaN.
        const real_T step = dt.empty() || !(dt[0] > 0.0) || !std::isfinite(dt[0]) ? 0.001 : dt[0];
        // Two points inside the step, then the discrete outputs at its end: from t = 0 with step
        // 0.01, at 0.003, 0.007 and 0.01.
        for (const double f : {0.3, 0.7}) {
            d.in.t = t + f * step;
            s.Record(d.Call(Id::GSI_GetY).Recording());
            s.Record(d.Call(Id::GSI_GetDX).Recording());
        }
        t += step;
        d.in.t = t;
        s.Record(d.Call(Id::GSI_GetDiscY).Recording());
        // The states move by a fixed amount instead of being integrated, so a difference in the
        // derivatives does not feed into the next inputs.
        std::transform(d.in.x.begin(), d.in.x.end(), d.in.x.begin(), [](real_T v) { return v + 0.01; });
    }
    for (const auto& m : d.Partials()) s.Record("GSI_GetPartials " + Vector(m));
    sizes.Report(s, "determinism.sizes", "six rounds of the five size queries agree: " + SizesText(d.sizes));
}

namespace {

// Within one load: identical calls repeated give identical results, and a
// long run (thousands of events, linearisations, parameter changes and
// restarts) leaves the library answering a fixed point as it did right
// after the start.
class LongRun {
public:
    LongRun(ChildSession& s, const DynamicOptions& options) : d_(s), options_(options) {}

    void Run() {
        d_.Start();
        x0_ = d_.in.x;
        uP_.resize(d_.in.u.size());
        for (std::size_t i = 0; i < uP_.size(); ++i) uP_[i] = 0.5 + 0.25 * static_cast<double>(i);
        xP_ = x0_;
        // The added 1 moves a zero state too: 0 becomes 0.01, and 100 becomes 101.01.
        for (real_T& v : xP_) v += 0.01 * (1.0 + std::abs(v));
        // Must come before the first event, since every later probe is compared with this text.
        fresh_ = ProbeAt(d_, uP_, xP_);
        parameters_ = d_.Parameters();
        const int events = options_.quick ? 1000 : 3000;
        // Counting from 1 keeps the periodic steps out of the first event; the last event is
        // probed even if the count is no multiple of 500.
        for (int k = 1; k <= events; ++k) Event(k, k == events);
        Report(events);
    }

private:
    void Event(int k, bool last) {
        const real_T step = StepOf(d_.Call(Id::GSI_DeltaT, t_).Reals());
        for (std::size_t i = 0; i < d_.in.u.size(); ++i) d_.in.u[i] = std::sin(0.01 * k + static_cast<double>(i));
        // Swings about the start value instead of accumulating, so the states stay bounded over
        // any run length: a start of 2 stays within 1.7 and 2.3. It also replaces the states a
        // probe left behind.
        for (std::size_t i = 0; i < d_.in.x.size(); ++i) d_.in.x[i] = x0_[i] + 0.1 * std::sin(0.003 * k + static_cast<double>(i)) * (1.0 + std::abs(x0_[i]));
        for (const double f : {0.3, 0.7}) d_.Evaluate(t_ + f * step);
        t_ += step;
        d_.Call(Id::GSI_GetDiscY, t_);
        if (k == 20) sizesEarly_ = !SameSizes(d_.s.QuerySizes(), d_.sizes);
        if (k % 50 == 0) Repeats();
        if (k % 200 == 0) Linearisations();
        if (k % 300 == 0) ParameterChange();
        if (k % 250 == 0) Restart();
        // The probe comes last so that it also sees what the linearisations, parameter change or
        // restart of the same event left behind.
        if (k % 500 == 0 || last) {
            const std::string now = ProbeAt(d_, uP_, xP_);
            if (now != fresh_) drift_.Add("after " + std::to_string(k) + " events: " + Difference(fresh_, now) + " (right after the start / now)");
        }
    }

    // The two calls must stay adjacent, with the same inputs, or a difference would no longer
    // point to the export itself.
    void Twice(Id id) {
        const CallResult a = d_.Call(id);
        const CallResult b = d_.Call(id);
        if (a.Recording() != b.Recording()) repeated_.Add(a.Name() + " twice in a row: " + Difference(a.Recording(), b.Recording()));
    }

    void Repeats() {
        // The calls below pass no time and a probe sets this field to 0.125, so it is brought back
        // to the run's time.
        d_.in.t = t_;
        for (const Id id : {Id::GSI_GetY, Id::GSI_GetX, Id::GSI_GetNumU, Id::GSI_GetNumY, Id::GSI_GetNumX, Id::GSI_GetNumParameters,
                            Id::GSI_GetParameters, Id::GSI_GetModelName, Id::GSI_GetVersionNumber, Id::GSI_GetException}) {
            Twice(id);
        }
        // GSI_GetDX is kept out of the list above so that both its calls follow one evaluation of
        // the outputs at the same point.
        const CallResult y = d_.Call(Id::GSI_GetY);
        const CallResult dx1 = d_.Call(Id::GSI_GetDX);
        const CallResult dx2 = d_.Call(Id::GSI_GetDX);
        if (dx1.Recording() != dx2.Recording()) repeated_.Add(dx1.Name() + " twice after " + y.Name() + ": " + Difference(dx1.Recording(), dx2.Recording()));
    }

    void Linearisations() {
        const std::vector<std::vector<real_T>> a = d_.Partials();
        const std::vector<std::vector<real_T>> b = d_.Partials();
        for (std::size_t m = 0; m < a.size(); ++m) {
            if (SameBits(a[m], b[m])) continue;
            // The index gives the letter: m = 2 is matrix C.
            repeated_.Add("two linearisations at t=" + Number(t_) + " in a row: matrix " + std::string(1, static_cast<char>('A' + m)) + " " + Vector(a[m]) + " / " + Vector(b[m]));
        }
    }

    void ParameterChange() {
        if (parameters_.empty()) return;
        std::vector<real_T> changed = parameters_;
        // cppcheck-suppress useStlAlgorithm ; one update of each value in place
        for (real_T& v : changed) v = v * 1.5 + 0.25;
        d_.in.integer = static_cast<int_T>(changed.size());
        d_.in.values = changed;
        d_.Call(Id::GSI_SetParameters);
        // Evaluates with the changed values in force, so that anything computed from them and kept
        // past the restore can show up in a later probe.
        d_.Evaluate(t_);
        d_.in.values = parameters_;
        // in.integer still holds the count set above, which fits because both vectors have the
        // same length.
        d_.Call(Id::GSI_SetParameters);
        d_.in.integer = 0;
    }

    void Restart() {
        // Not done through the bridge, nor for a model without states or outputs; the final report
        // then counts 0 restarts.
        if (options_.bridged || d_.sizes.numX <= 0 || d_.sizes.numY <= 0) return;
        if (RaiseRestart(d_, d_.in.x).expected) ++restarts_;
        // Once false this stays false, and the short-circuit skips the acknowledgement here for
        // later restarts.
        restartsCleared_ = restartsCleared_ && AcknowledgePending(d_) == 0;
    }

    void Report(int events) {
        ChildSession& s = d_.s;
        repeated_.Report(s, "determinism.repeated", "identical calls repeated within one load (outputs, derivatives, states, sizes, parameters, texts, "
                                                    "the exception, linearisations) gave identical results");
        // Changed sizes or an uncleared restart take precedence: the drift findings are then
        // dropped for a warning, while the repeated-call findings above are reported in either
        // case.
        if (sizesEarly_) {
            s.Add("determinism.long_run", Verdict::kWarn, "not judged: the sizes changed within the first 20 events (see startup.sizes_stable)");
        } else if (!restartsCleared_) {
            s.Add("determinism.long_run", Verdict::kWarn, "not judged: a restart raised in the run stayed pending after GSI_GetUserAction (see signals.restart)");
        } else {
            drift_.Report(s, "determinism.long_run", fmt::format("after {} events with evaluations, linearisations, parameter changes and {} restarts, "
                                                                 "the point x={} u={} gave the bytes it gave right after the start",
                                                                 events, restarts_, Vector(xP_), Vector(uP_)));
        }
    }

    Driver d_;
    // A reference, so the options must outlive the run.
    const DynamicOptions& options_;
    std::vector<real_T> x0_, uP_, xP_, parameters_;
    std::string fresh_;
    Problems repeated_;
    Problems drift_;
    // Model time of the last event, advanced by each step and not reset by a restart.
    real_T t_ = 0.0;
    int restarts_ = 0;
    bool restartsCleared_ = true;
    bool sizesEarly_ = false;  // sizes changed within startup.sizes_stable's 20 events: its finding
};

}  // namespace

void DeterminismLong(ChildSession& s, const DynamicOptions& options) { LongRun(s, options).Run(); }

// The two recorded runs, call by call.
void CollectDeterminism(const std::vector<GroupOutcome>& outcomes, const DynamicOptions& /*options*/, Report& report) {
    const GroupOutcome* one = Outcome(outcomes, "determinism-1");
    const GroupOutcome* two = Outcome(outcomes, "determinism-2");
    // Without both outcomes nothing is reported, not even a warning.
    if (one == nullptr || two == nullptr) return;
    if (!one->completed || !two->completed) {
        report.Add("determinism.fresh_loads", Verdict::kWarn, "not judged: a recorded run did not finish");
        return;
    }
    const std::vector<std::string>& a = one->records;
    const std::vector<std::string>& b = two->records;
    // The search stops at the shorter list's end, so a missing tail counts as a difference: 100
    // records against 98 equal ones give call 99, with "nothing" for the second. Only the first
    // difference is named, since a different dt shifts the times of the calls after it.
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
