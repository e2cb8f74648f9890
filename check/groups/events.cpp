#include "group_support.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace kvo::check {
namespace {

double Ulp(double v) { return std::nextafter(std::abs(v), std::numeric_limits<double>::infinity()) - std::abs(v); }

// The double nearest v's 12 significant digits: a period or offset as a
// library's author writes it.
double Nice(double v) { return std::strtod(fmt::format("{:.12g}", v).c_str(), nullptr); }

struct Rate {
    double period = 0.0;
    double offset = 0.0;
};

// A hit near time h among the sorted hits (within tolerance).
bool HasHitNear(const std::vector<real_T>& hits, double h, double tolerance) {
    const auto it = std::lower_bound(hits.begin(), hits.end(), h - tolerance);
    return it != hits.end() && *it <= h + tolerance;
}

// The hit number of h on rate r, or -1 when h lies off its schedule.
long long HitNumber(const Rate& r, double h) {
    const double n = std::round((h - r.offset) / r.period);
    if (n < 0.0 || n > 9e15) return -1;
    return std::abs(h - (n * r.period + r.offset)) <= 1e-3 * r.period ? static_cast<long long>(n) : -1;
}

// The rate that the first hit not yet explained, u0, belongs to: the
// smallest difference to a later hit that repeats three times, with the
// period then averaged over the rate's farthest hit.
bool FindRate(const std::vector<real_T>& hits, std::size_t i0, Rate& out) {
    const double u0 = hits[i0];
    for (std::size_t j = i0 + 1; j < hits.size() && j < i0 + 200; ++j) {
        const double p = Nice(hits[j] - u0);
        if (!(p > 0.0)) continue;
        const double tolerance = 1e-3 * p;
        int seen = 0;
        bool ok = true;
        for (int m = 1; m <= 3 && ok; ++m) {
            if (u0 + m * p > hits.back() + tolerance) break;
            ok = HasHitNear(hits, u0 + m * p, tolerance);
            seen += ok ? 1 : 0;
        }
        if (!ok || seen < 2) continue;
        Rate r{p, 0.0};
        const double k0 = std::floor(u0 / p + 1e-6);
        r.offset = Nice(u0 - k0 * p);
        if (std::abs(r.offset) < 1e-9 * p) r.offset = 0.0;
        // The farthest hit on this schedule gives the period to more digits.
        long long nLast = -1;
        double hLast = u0;
        for (const real_T h : hits) {
            if (const long long n = HitNumber(r, h); n > 0) { nLast = n; hLast = h; }
        }
        if (nLast > 0) {
            r.period = Nice((hLast - r.offset) / static_cast<double>(nLast));
            r.offset = Nice(u0 - k0 * r.period);
            if (std::abs(r.offset) < 1e-9 * r.period) r.offset = 0.0;
        }
        out = r;
        return true;
    }
    return false;
}

std::string RateText(const Rate& r) { return Number(r.period) + (r.offset != 0.0 ? " + " + Number(r.offset) : ""); }

// Hit times against n x period + offset for every rate found in them:
// computed from the hit count they agree to the last bit; accumulated, or
// rounded to a shorter type, they do not.
void JudgeDrift(const std::vector<real_T>& hits, Report& report) {
    if (hits.size() < 10) {
        report.Add("events.drift", Verdict::kWarn, "too few events to judge the drift (" + std::to_string(hits.size()) + ")");
        return;
    }
    std::vector<real_T> sorted = hits;
    std::sort(sorted.begin(), sorted.end());
    std::vector<Rate> rates;
    std::vector<bool> explained(sorted.size(), false);
    for (int round = 0; round < 8; ++round) {
        const auto first = std::find(explained.begin(), explained.end(), false);
        if (first == explained.end()) break;
        Rate r;
        if (!FindRate(sorted, static_cast<std::size_t>(first - explained.begin()), r)) break;
        rates.push_back(r);
        for (std::size_t k = 0; k < sorted.size(); ++k) {
            if (HitNumber(r, sorted[k]) >= 0) explained[k] = true;
        }
    }
    double worst = 0.0;
    std::string where;
    std::size_t judged = 0;
    for (std::size_t k = 0; k < hits.size(); ++k) {
        double best = std::numeric_limits<double>::infinity();
        std::string text;
        for (const Rate& r : rates) {
            const long long n = HitNumber(r, hits[k]);
            if (n < 0) continue;
            const double expected = static_cast<double>(n) * r.period + r.offset;
            const double ulps = std::abs(hits[k] - expected) / Ulp(expected);
            if (ulps < best) {
                best = ulps;
                text = fmt::format("event {} at {}, {} ulp from {} x {}", k + 1, Number(hits[k]), Number(std::round(ulps)), n, RateText(r));
            }
        }
        if (!std::isfinite(best)) continue;
        ++judged;
        if (best > worst) { worst = best; where = text; }
    }
    const std::size_t unjudged = hits.size() - judged;
    std::string rateList;
    for (std::size_t i = 0; i < rates.size(); ++i) rateList += (i > 0 ? ", " : "") + RateText(rates[i]);
    const std::string off = unjudged == 0 ? "" : fmt::format("; {} events on no periodic schedule, not judged", unjudged);
    if (judged == 0) {
        report.Add("events.drift", Verdict::kPass, "events at irregular intervals: drift not judged over " + std::to_string(hits.size()) + " events");
    } else if (worst <= 1.0) {
        report.Add("events.drift", Verdict::kPass, fmt::format("no drift over {} events at {} rate{} (period{} {}): every hit at n x period + offset{}", judged,
                                                               rates.size(), rates.size() == 1 ? "" : "s", rates.size() == 1 ? "" : "s", rateList, off));
    } else if (worst <= 4.0) {
        report.Add("events.drift", Verdict::kWarn, "the schedule is off by a few ulp: " + where + off);
    } else {
        report.Add("events.drift", Verdict::kFail, "the hit times are not n x period + offset (accumulated, or rounded): " + where + off);
    }
}

std::string Bits(double v) { return fmt::format("{:016x}", std::bit_cast<std::uint64_t>(v)); }

}  // namespace

// The schedule over many events as a host follows it; the hit times go to
// the parent, which judges them by arithmetic no library has touched.
void Events(ChildSession& s, const DynamicOptions& options) {
    Driver d(s);
    d.Start();
    const int events = options.quick ? 500 : 4000;
    std::vector<real_T> hits;
    Problems dts;
    Problems order;
    Problems modelTime;
    Problems discY;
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
        s.Record("hit " + Bits(hit));
        std::vector<real_T> y;
        d.Evaluate(hit, &y);
        const CallResult disc = d.Call(Id::GSI_GetDiscY, hit);
        // The outputs of GSI_GetY at the same point (within rounding: last-bit noise is determinism's).
        const std::vector<real_T> yd = disc.Reals();
        for (std::size_t i = 0; i < y.size() && i < yd.size(); ++i) {
            if (!(std::abs(y[i] - yd[i]) <= 1e-9 * std::max(1.0, std::abs(y[i]))))
                discY.Add(disc.Name() + " gave y[" + std::to_string(i) + "] = " + Number(yd[i]) + ", GSI_GetY at the same point " + Number(y[i]));
        }
        if (k % 97 == 0) {
            // The discrete value is the model time, which GSI_DeltaT leaves alone.
            const std::vector<real_T> v = d.Call(Id::GSI_GetDiscX).Reals();
            if (v.empty() || std::bit_cast<std::uint64_t>(v[0]) != std::bit_cast<std::uint64_t>(hit))
                modelTime.Add("after GSI_GetDiscY(t=" + Number(hit) + ") GSI_GetDiscX gave " + Vector(v) + ", not the model time " + Number(hit));
        }
        t = hit;
    }
    if (dts.Empty() && !hits.empty()) {
        // Two calls with no event between them still advance the schedule.
        const std::vector<real_T> discBefore = d.Call(Id::GSI_GetDiscX).Reals();
        const std::vector<real_T> a = d.Call(Id::GSI_DeltaT, t).Reals();
        const std::vector<real_T> b = d.Call(Id::GSI_DeltaT, t).Reals();
        if (a.empty() || b.empty() || !(t + b[0] > t + a[0]))
            order.Add("two calls GSI_DeltaT(t=" + Number(t) + ") in a row announced " + Vector(a) + " and " + Vector(b) + " (as dt): the second did not advance");
        const std::vector<real_T> discAfter = d.Call(Id::GSI_GetDiscX).Reals();
        if (!SameBits(discBefore, discAfter))
            modelTime.Add("GSI_DeltaT changed the model time: GSI_GetDiscX gave " + Vector(discBefore) + " before, " + Vector(discAfter) + " after");
    }
    dts.Report(s, "events.dt", std::to_string(hits.size()) + " calls of GSI_DeltaT at the announced times: dt finite and positive" +
                                   (hits.empty() ? "" : ", first " + Number(hits[0])));
    order.Report(s, "events.order", "the announced event times never decrease, and two calls in a row announce two events");
    discY.Report(s, "events.disc_outputs", "GSI_GetDiscY gave the outputs of GSI_GetY at every event");
    modelTime.Report(s, "events.model_time", "GSI_GetDiscX gave the time of the last GSI_GetDiscY, and GSI_DeltaT left it alone");
}

void CollectEvents(const std::vector<GroupOutcome>& outcomes, const DynamicOptions& /*options*/, Report& report) {
    const GroupOutcome* events = Outcome(outcomes, "events");
    if (events == nullptr || !events->completed) return;
    std::vector<real_T> hits;
    for (const std::string& r : events->records) {
        if (r.rfind("hit ", 0) != 0) continue;
        hits.push_back(std::bit_cast<double>(std::strtoull(r.c_str() + 4, nullptr, 16)));
    }
    JudgeDrift(hits, report);
}

}  // namespace kvo::check
