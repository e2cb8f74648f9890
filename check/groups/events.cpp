#include "group_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace kvo::check {
namespace {

double Ulp(double v) { return std::nextafter(std::abs(v), std::numeric_limits<double>::infinity()) - std::abs(v); }

double Nice(double v) {
    return std::strtod(fmt::format("{:.12g}", v).c_str(), nullptr);
}

// Hit times against k x period (+ offset): computed from the hit count they
// agree to the last bit; accumulated, they drift.
void JudgeDrift(ChildSession& s, const std::vector<real_T>& hits) {
    if (hits.size() < 10) {
        s.Add("events.drift", Verdict::kWarn, "too few events to judge the drift (" + std::to_string(hits.size()) + ")");
        return;
    }
    const std::size_t n = hits.size();
    const double period = Nice((hits[n - 1] - hits[0]) / static_cast<double>(n - 1));
    double offset = Nice(hits[0] - period);
    if (std::abs(offset) < 1e-12 * period) offset = 0.0;
    bool uniform = period > 0.0;
    double worst = 0.0;
    std::size_t worstAt = 0;
    for (std::size_t k = 0; k < n && uniform; ++k) {
        const double expected = static_cast<double>(k + 1) * period + offset;
        const double interval = k == 0 ? hits[0] - offset : hits[k] - hits[k - 1];
        if (std::abs(interval - period) > 1e-6 * period) uniform = false;
        const double ulps = std::abs(hits[k] - expected) / Ulp(expected);
        if (ulps > worst) { worst = ulps; worstAt = k; }
    }
    if (!uniform) {
        s.Add("events.drift", Verdict::kPass, "events at irregular intervals (several rates?): drift not judged over " + std::to_string(n) + " events");
        return;
    }
    const std::string where = "event " + std::to_string(worstAt + 1) + " at " + Number(hits[worstAt]) + ", " +
                              Number(std::round(worst)) + " ulp from " + std::to_string(worstAt + 1) + " x " + Number(period) +
                              (offset != 0.0 ? " + " + Number(offset) : "");
    if (worst <= 1.0) {
        s.Add("events.drift", Verdict::kPass, "no drift over " + std::to_string(n) + " events: event " + std::to_string(n) + " at " +
                                                  Number(hits[n - 1]) + " = " + std::to_string(n) + " x " + Number(period));
    } else if (worst <= 4.0) {
        s.Add("events.drift", Verdict::kWarn, "the schedule is off by a few ulp: " + where);
    } else {
        s.Add("events.drift", Verdict::kFail, "the schedule drifts (event times accumulated, not computed from the hit count): " + where);
    }
}

}  // namespace

void Events(ChildSession& s, const DynamicOptions& options) {
    const bool quick = options.quick;
    Driver d(s);
    d.Start();
    const int events = quick ? 500 : 4000;
    std::vector<real_T> hits;
    Problems dts;
    Problems order;
    real_T t = 0.0;
    real_T previous = -std::numeric_limits<real_T>::infinity();
    for (int k = 0; k < events && dts.Empty(); ++k) {
        const CallResult r = d.Call(Id::GSI_DeltaT, t);
        const std::vector<real_T> dt = r.Reals();
        if (dt.empty()) { dts.Add(r.Name() + " wrote no dt"); break; }
        if (!std::isfinite(dt[0]) || dt[0] <= 0.0) {
            dts.Add("event " + std::to_string(k + 1) + ": " + r.Name() + " gave dt " + Number(dt[0]));
            break;
        }
        const real_T hit = t + dt[0];
        if (hit < previous) order.Add(r.Name() + " announced " + Number(hit) + " after " + Number(previous));
        previous = hit;
        hits.push_back(hit);
        d.Evaluate(hit);
        d.Call(Id::GSI_GetDiscY, hit);
        t = hit;
    }
    dts.Report(s, "events.dt", std::to_string(hits.size()) + " calls of GSI_DeltaT at the announced times: dt finite and positive" +
                                   (hits.empty() ? "" : ", first " + Number(hits[0])));
    order.Report(s, "events.order", "the announced event times never decrease");
    JudgeDrift(s, hits);
}

}  // namespace kvo::check
