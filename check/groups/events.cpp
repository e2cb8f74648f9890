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

std::string RateText(const Rate& r) { return Number(r.period) + (r.offset != 0.0 ? " + " + Number(r.offset) : ""); }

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
// Whether hits go on from u0 every p: a rate is hit at every one of its
// times, so each of the next 60 (those within the run) is there. Hits of
// several rates together come close to a shorter period only with gaps.
bool RepeatsEvery(const std::vector<real_T>& hits, double u0, double p) {
    const double tolerance = 1e-3 * p;
    int seen = 0;
    for (int m = 1; m <= 60; ++m) {
        if (u0 + m * p > hits.back() + tolerance) break;
        if (!HasHitNear(hits, u0 + m * p, tolerance)) return false;
        ++seen;
    }
    return seen >= 2;
}

// The rate through u0 with period p, its offset the part of u0 below a whole
// period; the period then taken to more digits from the rate's farthest hit.
Rate RateThrough(const std::vector<real_T>& hits, double u0, double p) {
    const double k0 = std::floor(u0 / p + 1e-6);
    const auto offsetFor = [u0, k0](double period) {
        const double o = Nice(u0 - k0 * period);
        return std::abs(o) < 1e-9 * period ? 0.0 : o;
    };
    Rate r{p, offsetFor(p)};
    long long nLast = -1;
    double hLast = u0;
    for (const real_T h : hits) {
        if (const long long n = HitNumber(r, h); n > 0) {
            nLast = n;
            hLast = h;
        }
    }
    if (nLast > 0) {
        r.period = Nice((hLast - r.offset) / static_cast<double>(nLast));
        r.offset = offsetFor(r.period);
    }
    return r;
}

bool FindRate(const std::vector<real_T>& hits, std::size_t i0, Rate& out) {
    const double u0 = hits[i0];
    for (std::size_t j = i0 + 1; j < hits.size() && j < i0 + 200; ++j) {
        const double p = Nice(hits[j] - u0);
        if (!(p > 0.0) || !RepeatsEvery(hits, u0, p)) continue;
        out = RateThrough(hits, u0, p);
        return true;
    }
    return false;
}

// The rates of a schedule from its sorted hit times: the first hit that no
// rate found yet explains starts the next (at most eight).
std::vector<Rate> FindRates(const std::vector<real_T>& sorted) {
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
    return rates;
}

struct Deviation {
    double worst = 0.0;     // ulp
    std::string where;      // the worst hit, with its rate
    std::size_t judged = 0; // hits on some rate's schedule
    std::size_t exact = 0;  // hits exactly n x period + offset
};

// Each hit against n x period + offset of the rate it is closest to.
Deviation Deviations(const std::vector<real_T>& hits, const std::vector<Rate>& rates) {
    Deviation out;
    for (std::size_t k = 0; k < hits.size(); ++k) {
        double best = std::numeric_limits<double>::infinity();
        std::string text;
        for (const Rate& r : rates) {
            const long long n = HitNumber(r, hits[k]);
            if (n < 0) continue;
            const double expected = static_cast<double>(n) * r.period + r.offset;
            const double ulps = std::abs(hits[k] - expected) / Ulp(expected);
            if (ulps >= best) continue;
            best = ulps;
            text = fmt::format("event {} at {}, {} ulp from {} x {}", k + 1, Number(hits[k]), Number(std::round(ulps)), n, RateText(r));
        }
        if (!std::isfinite(best)) continue;
        ++out.judged;
        if (best == 0.0) ++out.exact;
        if (best > out.worst) {
            out.worst = best;
            out.where = text;
        }
    }
    return out;
}


// "2 rates (periods 0.025 + 0.005, 0.01)"
std::string RatesText(const std::vector<Rate>& rates) {
    std::string list;
    for (std::size_t i = 0; i < rates.size(); ++i) list += (i > 0 ? ", " : "") + RateText(rates[i]);
    const bool one = rates.size() == 1;
    return fmt::format("{} rate{} (period{} {})", rates.size(), one ? "" : "s", one ? "" : "s", list);
}

// Hit times against n x period + offset for every rate found in them:
// computed from the hit count they agree to the last bit; accumulated, or
// rounded to a shorter type, they do not.
// x87: the binary computes doubles with x87 arithmetic, whose extended
// precision may round the product and the sum once, not twice.
void JudgeDrift(const std::vector<real_T>& hits, bool x87, Report& report) {
    if (hits.size() < 10) {
        report.Add("events.drift", Verdict::kWarn, "too few events to judge the drift (" + std::to_string(hits.size()) + ")");
        return;
    }
    std::vector<real_T> sorted = hits;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<Rate> rates = FindRates(sorted);
    const auto [worst, where, judged, exact] = Deviations(hits, rates);
    const std::size_t unjudged = hits.size() - judged;
    const std::string rateText = RatesText(rates);
    const std::string off = unjudged == 0 ? "" : fmt::format("; {} events on no periodic schedule, not judged", unjudged);
    if (judged == 0) {
        report.Add("events.drift", Verdict::kPass, "events at irregular intervals: drift not judged over " + std::to_string(hits.size()) + " events");
    } else if (worst == 0.0) {
        report.Add("events.drift", Verdict::kPass, fmt::format("no drift over {} events at {}: every hit exactly n x period + offset{}", judged, rateText, off));
    } else if (2 * exact >= judged && worst <= 4.0) {
        // Most hits exact (the rates are found to the bit): the others are last-bit faults.
        const char* why = x87 ? " (x87 arithmetic rounds the product and the sum once; see arithmetic.x87)" : "";
        report.Add("events.drift", x87 ? Verdict::kWarn : Verdict::kFail,
                   fmt::format("{} of {} hits are exactly n x period + offset of their rate ({}), not all: {}{}{}", exact, judged, rateText, where, off, why));
    } else if (worst <= 1.0) {
        report.Add("events.drift", Verdict::kPass, fmt::format("no drift over {} events at {}: every hit at n x period + offset{}", judged, rateText, off));
    } else if (worst <= 4.0) {
        report.Add("events.drift", Verdict::kWarn, "the schedule is off by a few ulp: " + where + off);
    } else {
        report.Add("events.drift", Verdict::kFail, "the hit times are not n x period + offset (accumulated, or rounded): " + where + off);
    }
}

// The schedule over many events as a host follows it; the hit times go to
// the parent, which judges them by arithmetic no library has touched.
class EventRun {
public:
    explicit EventRun(ChildSession& s) : d_(s) {}

    void Run(int events) {
        d_.Start();
        for (int k = 0; k < events && dts_.Empty() && !noRate_; ++k) {
            if (!Event(k)) break;
        }
        if (noRate_) NoDiscreteRate();
        if (dts_.Empty() && !hits_.empty() && !noRate_) {
            Repeated();
            LongRun(kLongRun);
        }
        ChildSession& s = d_.s;
        if (noRate_) {
            s.Record("no-discrete-rate");
            dts_.Report(s, "events.dt", "no discrete rate: GSI_DeltaT gave dt = 1e11 - t exactly at t = 0, 0.5, -3.25, 1e-300 and 123456.789");
        } else {
            dts_.Report(s, "events.dt", std::to_string(hits_.size()) + " calls of GSI_DeltaT at the announced times: dt finite and positive" +
                                            (hits_.empty() ? "" : ", first " + Number(hits_[0])));
        }
        order_.Report(s, "events.order", "the announced event times never decrease, also from two calls in a row");
        discY_.Report(s, "events.disc_outputs", "GSI_GetDiscY gave the outputs of GSI_GetY at every event");
        if (d_.sizes.numDiscX > 0) modelTime_.Report(s, "events.model_time", "GSI_GetDiscX gave the time of the last GSI_GetDiscY, and GSI_DeltaT left it alone");
        else s.Add("events.model_time", Verdict::kPass, "GSI_GetNumDiscX gives 0: no model time is offered, none asked for");
    }

private:
    // One event: announced, reached, evaluated; false when dt is unusable.
    bool Event(int k) {
        const CallResult r = d_.Call(Id::GSI_DeltaT, t_);
        const std::vector<real_T> dt = r.Reals();
        if (dt.empty() || !std::isfinite(dt[0]) || dt[0] <= 0.0) {
            dts_.Add(dt.empty() ? r.Name() + " wrote no dt" : "event " + std::to_string(k + 1) + ": " + r.Name() + " gave dt " + Number(dt[0]));
            return false;
        }
        const real_T hit = t_ + dt[0];
        // No discrete rate: the time to an event that never comes, 1e11.
        if (hit == kNoEvent) {
            noRate_ = true;
            return false;
        }
        if (hit < previous_) order_.Add(r.Name() + " announced " + Number(hit) + " after " + Number(previous_));
        previous_ = hit;
        hits_.push_back(hit);
        d_.s.Record("hit " + fmt::format("{:016x}", std::bit_cast<std::uint64_t>(hit)));
        std::vector<real_T> y;
        d_.Evaluate(hit, &y);
        const CallResult disc = d_.Call(Id::GSI_GetDiscY, hit);
        // The outputs of GSI_GetY at the same point (within rounding: last-bit noise is determinism's).
        const std::vector<real_T> yd = disc.Reals();
        for (std::size_t i = 0; i < y.size() && i < yd.size(); ++i) {
            if (!(std::abs(y[i] - yd[i]) <= 1e-9 * std::max(1.0, std::abs(y[i]))))
                discY_.Add(disc.Name() + " gave y[" + std::to_string(i) + "] = " + Number(yd[i]) + ", GSI_GetY at the same point " + Number(y[i]));
        }
        // The discrete value is the model time, which GSI_DeltaT leaves alone.
        if (k % 97 == 0 && d_.sizes.numDiscX > 0) {
            const std::vector<real_T> v = d_.Call(Id::GSI_GetDiscX).Reals();
            if (v.empty() || std::bit_cast<std::uint64_t>(v[0]) != std::bit_cast<std::uint64_t>(hit))
                modelTime_.Add("after GSI_GetDiscY(t=" + Number(hit) + ") GSI_GetDiscX gave " + Vector(v) + ", not the model time " + Number(hit));
        }
        t_ = hit;
        return true;
    }

    // Two calls with no event between them announce no earlier event (a
    // schedule kept by count advances, one computed from t alone stays), and
    // leave the model time alone.
    void Repeated() {
        const std::vector<real_T> discBefore = d_.Call(Id::GSI_GetDiscX).Reals();
        const std::vector<real_T> a = d_.Call(Id::GSI_DeltaT, t_).Reals();
        const std::vector<real_T> b = d_.Call(Id::GSI_DeltaT, t_).Reals();
        if (a.empty() || b.empty() || t_ + b[0] < t_ + a[0])
            order_.Add("two calls GSI_DeltaT(t=" + Number(t_) + ") in a row announced " + Vector(a) + " and " + Vector(b) + " (as dt): the second earlier");
        const std::vector<real_T> discAfter = d_.Call(Id::GSI_GetDiscX).Reals();
        if (d_.sizes.numDiscX > 0 && !SameBits(discBefore, discAfter))
            modelTime_.Add("GSI_DeltaT changed the model time: GSI_GetDiscX gave " + Vector(discBefore) + " before, " + Vector(discAfter) + " after");
    }

    // On past 2^15 and 2^16 events (a counter of 16 bits wraps there), as a
    // host follows a long run: GSI_DeltaT at every announced time, an
    // evaluation and GSI_GetDiscY every 4096 events.
    void LongRun(std::size_t total) {
        for (std::size_t k = hits_.size(); k < total; ++k) {
            const CallResult r = d_.Call(Id::GSI_DeltaT, t_);
            const std::vector<real_T> dt = r.Reals();
            if (dt.empty() || !std::isfinite(dt[0]) || dt[0] <= 0.0) {
                dts_.Add(dt.empty() ? r.Name() + " wrote no dt" : "event " + std::to_string(k + 1) + ": " + r.Name() + " gave dt " + (dt.empty() ? "" : Number(dt[0])));
                return;
            }
            const real_T hit = t_ + dt[0];
            if (hit < previous_) order_.Add("event " + std::to_string(k + 1) + ": " + r.Name() + " announced " + Number(hit) + " after " + Number(previous_));
            previous_ = hit;
            hits_.push_back(hit);
            d_.s.Record("hit " + fmt::format("{:016x}", std::bit_cast<std::uint64_t>(hit)));
            if (k % 4096 == 0) {
                d_.Evaluate(hit);
                d_.Call(Id::GSI_GetDiscY, hit);
            }
            t_ = hit;
        }
    }

    static constexpr std::size_t kLongRun = (std::size_t{1} << 16) + 512;

    // A library without a discrete rate: dt = 1e11 - t, exactly, whatever t.
    void NoDiscreteRate() {
        for (const real_T t : {0.0, 0.5, -3.25, 1e-300, 123456.789}) {
            const CallResult r = d_.Call(Id::GSI_DeltaT, t);
            const std::vector<real_T> dt = r.Reals();
            if (dt.empty() || !SameBits(dt, {kNoEvent - t})) dts_.Add(r.Name() + " gave dt " + Vector(dt) + ", with no discrete rate 1e11 - t = " + Number(kNoEvent - t));
        }
    }

    static constexpr real_T kNoEvent = 1e11;
    Driver d_;
    bool noRate_ = false;
    std::vector<real_T> hits_;
    Problems dts_, order_, modelTime_, discY_;
    real_T t_ = 0.0;
    real_T previous_ = -std::numeric_limits<real_T>::infinity();
};

}  // namespace

void Events(ChildSession& s, const DynamicOptions& options) { EventRun(s).Run(options.quick ? 500 : 4000); }

void CollectEvents(const std::vector<GroupOutcome>& outcomes, const DynamicOptions& /*options*/, Report& report) {
    const GroupOutcome* events = Outcome(outcomes, "events");
    if (events == nullptr || !events->completed) return;
    if (std::find(events->records.begin(), events->records.end(), "no-discrete-rate") != events->records.end()) {
        report.Add("events.drift", Verdict::kPass, "no discrete rate (the first GSI_DeltaT announced no event before 1e11): no hit times to judge");
        return;
    }
    std::vector<real_T> hits;
    for (const std::string& r : events->records) {
        if (r.rfind("hit ", 0) != 0) continue;
        hits.push_back(std::bit_cast<double>(std::strtoull(r.c_str() + 4, nullptr, 16)));
    }
    const bool x87 = std::any_of(report.checks.begin(), report.checks.end(), [](const Finding& f) { return f.id == "arithmetic.x87" && f.verdict == Verdict::kWarn; });
    JudgeDrift(hits, x87, report);
}

}  // namespace kvo::check
