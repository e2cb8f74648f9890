#include "group_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace kvo::check {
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

// The two recorded runs, call by call.
void CollectDeterminism(const std::vector<GroupOutcome>& outcomes, Report& report) {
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
