#include "dynamic_checks.h"

#if defined(__SANITIZE_ADDRESS__)
#define KVO_CHECK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVO_CHECK_ASAN 1
#endif
#endif
#ifndef KVO_CHECK_ASAN
#define KVO_CHECK_ASAN 0
#endif

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#if KVO_CHECK_ASAN
// The sanitizer runtime's count of the bytes its allocator has handed out
// (its header, sanitizer/allocator_interface.h, is not installed with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "call_harness.h"
#include "estimator.h"

namespace kvo::check {
namespace {

using gsi::ExportId;
using Id = ExportId;

// Problems of one kind, gathered over many calls: the first few are shown.
class Problems {
public:
    void Add(const std::string& p) {
        if (list_.size() < 3) list_.push_back(p);
        ++count_;
    }
    void Add(const std::vector<std::string>& ps) {
        for (const std::string& p : ps) Add(p);
    }
    [[nodiscard]] bool Empty() const { return count_ == 0; }
    [[nodiscard]] std::string Text() const {
        std::string s;
        for (std::size_t i = 0; i < list_.size(); ++i) s += (i > 0 ? "; " : "") + list_[i];
        if (count_ > list_.size()) s += "; and " + std::to_string(count_ - list_.size()) + " more";
        return s;
    }
    // Adds a pass with passDetail or a fail with the problems.
    void Report(ChildSession& s, const std::string& id, const std::string& passDetail, Verdict failVerdict = Verdict::kFail) const {
        if (Empty()) s.Add(id, Verdict::kPass, passDetail);
        else s.Add(id, failVerdict, Text());
    }

private:
    std::vector<std::string> list_;
    std::size_t count_ = 0;
};

// The child's view of a started library: sizes, held matrices and the
// operating point.
struct Driver {
    ChildSession& s;
    gsi::Sizes sizes;
    gsi::HeldMatrices held;
    CallInputs in;

    explicit Driver(ChildSession& session) : s(session) {}

    CallResult Call(Id id) { return CallExport(s, id, in, sizes, held); }
    CallResult Call(Id id, real_T t) {
        in.t = t;
        return Call(id);
    }
    int_T Start() {
        const int_T status = Call(Id::GSI_Initialize).Status();
        sizes = s.QuerySizes();
        in.u.assign(static_cast<std::size_t>(sizes.numU), 0.0);
        in.x = Call(Id::GSI_GetX).Reals();
        in.x.resize(static_cast<std::size_t>(sizes.numX), 0.0);
        return status;
    }
    // The raw answer of a size query: value and status.
    std::pair<int_T, int_T> Size(Id id) {
        const CallResult r = Call(id);
        return {r.IntOut(), r.Status()};
    }
    std::vector<real_T> Parameters() { return Call(Id::GSI_GetParameters).Reals(); }
    // GSI_GetY then GSI_GetDX at the point, as a host evaluates.
    void Evaluate(real_T t, std::vector<real_T>* y = nullptr, std::vector<real_T>* xdot = nullptr) {
        in.t = t;
        const CallResult ry = Call(Id::GSI_GetY);
        const CallResult rx = Call(Id::GSI_GetDX);
        if (y != nullptr) *y = ry.Reals();
        if (xdot != nullptr) *xdot = rx.Reals();
    }
    // The four matrices: one computing call, three selecting ones.
    std::vector<std::vector<real_T>> Partials() {
        std::vector<std::vector<real_T>> m;
        for (int k = 0; k < 4; ++k) {
            in.which = static_cast<char>('A' + k);
            in.integer = k == 0 ? 1 : 0;
            m.push_back(Call(Id::GSI_GetPartials).Reals());
        }
        in.integer = 0;
        return m;
    }
};

std::string SizesText(const gsi::Sizes& z) {
    return "u " + std::to_string(z.numU) + ", y " + std::to_string(z.numY) + ", x " + std::to_string(z.numX) +
           ", discrete " + std::to_string(z.numDiscX) + ", parameters " + std::to_string(z.numParameters);
}

bool SameSizes(const gsi::Sizes& a, const gsi::Sizes& b) {
    return a.numU == b.numU && a.numY == b.numY && a.numX == b.numX && a.numDiscX == b.numDiscX &&
           a.numParameters == b.numParameters;
}

bool SameBits(const std::vector<real_T>& a, const std::vector<real_T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(real_T)) == 0);
}

// The exports in a host's order: GSI_Initialize left out, GSI_GetY before GSI_GetDX.
std::vector<Id> HostOrder() {
    std::vector<Id> ids;
    for (const gsi::ExportInfo& entry : gsi::kExports) {
        if (entry.id == Id::GSI_Initialize || entry.id == Id::GSI_GetY) continue;
        if (entry.id == Id::GSI_GetDX) ids.push_back(Id::GSI_GetY);
        ids.push_back(entry.id);
    }
    return ids;
}

// The by-value arguments a first call of each export gets.
void DefaultsFor(Id id, Driver& d, const std::vector<real_T>& parameters) {
    d.in.integer = 0;
    d.in.which = 'A';
    if (id == Id::GSI_SetParameters) {
        d.in.integer = d.sizes.numParameters;
        d.in.values = parameters;
    }
    if (id == Id::GSI_GetPartials) d.in.integer = 1;
}

// ---------------------------------------------------------------------------
// Before the start: every other export, with arrays as the size queries say
// now. What they write is recorded: the parent files a breach under startup
// only when the same export keeps within its buffers after the start (else
// the buffers and inputs checks report it).
void BeforeStart(Driver& d) {
    ChildSession& s = d.s;
    d.sizes = s.QuerySizes();
    d.in.u.assign(static_cast<std::size_t>(d.sizes.numU), 0.0);
    d.in.x.assign(static_cast<std::size_t>(d.sizes.numX), 0.0);
    for (const Id id : HostOrder()) {
        DefaultsFor(id, d, {});
        if (id == Id::GSI_SetParameters) d.in.integer = 0;  // leave the parameters as loaded
        const CallResult r = d.Call(id);
        for (const std::string& p : r.GuardBreaches(CallResult::Buffers::kNotTexts)) s.Record(std::string("early ") + r.entry->name + " " + p);
        for (const std::string& p : r.InputsWritten()) s.Record(std::string("early ") + r.entry->name + " " + p);
    }
    s.Record("early-sizes " + SizesText(d.sizes));
}

// GSI_Initialize and the sizes it gives.
void Initialize(Driver& d) {
    ChildSession& s = d.s;
    const CallResult init = d.Call(Id::GSI_Initialize);
    if (init.Status() == 0) s.Add("startup.initialize", Verdict::kPass, "GSI_Initialize(status): status 0");
    else s.Add("startup.initialize", Verdict::kFail, "GSI_Initialize(status): status " + std::to_string(init.Status()) + ", expected 0");
    Problems sizes;
    const Id queries[] = {Id::GSI_GetNumU, Id::GSI_GetNumY, Id::GSI_GetNumX, Id::GSI_GetNumDiscX, Id::GSI_GetNumParameters};
    for (const Id q : queries) {
        const auto [n, status] = d.Size(q);
        const bool mustBePositive = q == Id::GSI_GetNumU || q == Id::GSI_GetNumY || q == Id::GSI_GetNumX;
        if (WroteFailure(status)) sizes.Add(std::string(gsi::ExportOf(q).name) + ": status " + std::to_string(status));
        else if (n < 0 || (mustBePositive && n == 0) || n > kMaxElements) sizes.Add(std::string(gsi::ExportOf(q).name) + " gives " + std::to_string(n) + " after the start");
    }
    d.sizes = s.QuerySizes();
    sizes.Report(s, "startup.sizes", "after GSI_Initialize: " + SizesText(d.sizes));
}

// A short run as a host makes it: 20 events, a linearisation, GSI_Terminate.
// Gives the first and the last event time.
std::pair<real_T, real_T> ShortRun(Driver& d) {
    d.in.u.assign(static_cast<std::size_t>(d.sizes.numU), 0.0);
    d.in.x = d.Call(Id::GSI_GetX).Reals();
    real_T t = 0.0;
    real_T first = 0.0;
    for (int k = 0; k < 20; ++k) {
        const std::vector<real_T> dt = d.Call(Id::GSI_DeltaT, t).Reals();
        const real_T step = dt.empty() || !(dt[0] > 0.0) || !std::isfinite(dt[0]) ? 0.001 : dt[0];
        d.Evaluate(t + step / 2);
        t += step;
        if (k == 0) first = t;
        d.Call(Id::GSI_GetDiscY, t);
    }
    d.in.t = t;
    d.Partials();
    d.Call(Id::GSI_Terminate);
    return {first, t};
}

// A second GSI_Initialize harms nothing.
void SecondInitialize(Driver& d, std::pair<real_T, real_T> hits, Problems& stable, const gsi::Sizes& first) {
    const auto [firstHit, lastHit] = hits;
    ChildSession& s = d.s;
    const std::vector<real_T> x1 = d.Call(Id::GSI_GetX).Reals();
    const std::vector<real_T> time1 = d.Call(Id::GSI_GetDiscX).Reals();
    const std::vector<real_T> p1 = d.Parameters();
    const CallResult again = d.Call(Id::GSI_Initialize);
    const gsi::Sizes afterAgain = s.QuerySizes();
    if (!SameSizes(first, afterAgain)) stable.Add("after a second GSI_Initialize: " + SizesText(afterAgain) + ", at the start " + SizesText(first));
    Problems harm;
    if (again.Status() != kStatusSentinel && again.Status() != 0) harm.Add("the second GSI_Initialize gave status " + std::to_string(again.Status()));
    const std::vector<real_T> x2 = d.Call(Id::GSI_GetX).Reals();
    const std::vector<real_T> time2 = d.Call(Id::GSI_GetDiscX).Reals();
    const std::vector<real_T> p2 = d.Parameters();
    if (!SameBits(x1, x2)) harm.Add("GSI_GetX gave " + Vector(x1) + " before it, " + Vector(x2) + " after");
    if (!SameBits(time1, time2)) harm.Add("GSI_GetDiscX gave " + Vector(time1) + " before it, " + Vector(time2) + " after");
    if (!SameBits(p1, p2)) harm.Add("GSI_GetParameters gave " + Vector(p1) + " before it, " + Vector(p2) + " after");
    const std::vector<real_T> dt = d.Call(Id::GSI_DeltaT, lastHit).Reals();
    // A schedule that starts again announces about its first event again.
    if (!dt.empty() && std::isfinite(dt[0]) && lastHit > 2.0 * firstHit && lastHit + dt[0] <= 1.5 * firstHit) {
        harm.Add("the event schedule started again: GSI_DeltaT(t=" + Number(lastHit) + ") announced " + Number(lastHit + dt[0]));
    }
    harm.Report(s, "startup.second_initialize",
                std::string("status ") + (again.Status() == kStatusSentinel ? "left as it was" : "0") +
                    "; states, model time, parameters and event schedule unchanged");
}

void Startup(ChildSession& s) {
    Driver d(s);
    BeforeStart(d);
    Initialize(d);
    const gsi::Sizes first = d.sizes;
    const std::pair<real_T, real_T> hits = ShortRun(d);
    const gsi::Sizes later = s.QuerySizes();
    Problems stable;
    if (!SameSizes(first, later)) stable.Add("after 20 events, a linearisation and GSI_Terminate: " + SizesText(later) + ", at the start " + SizesText(first));
    SecondInitialize(d, hits, stable, first);
    stable.Report(s, "startup.sizes_stable", "unchanged through 20 events, a linearisation, GSI_Terminate and a second GSI_Initialize");
}

// ---------------------------------------------------------------------------
struct TextExport {
    Id id;
    const char* label;
};
constexpr TextExport kIdentityTexts[] = {{Id::GSI_GetVersionNumber, "version"},
                                         {Id::GSI_GetSourceCreator, "creator"},
                                         {Id::GSI_GetModelName, "model_name"},
                                         {Id::GSI_GetZanthModelName, "host_model_name"}};

void Texts(ChildSession& s) {
    Driver d(s);
    std::vector<CallResult> before;
    std::transform(std::begin(kIdentityTexts), std::end(kIdentityTexts), std::back_inserter(before),
                   [&d](const TextExport& t) { return d.Call(t.id); });
    d.Start();
    for (std::size_t i = 0; i < std::size(kIdentityTexts); ++i) {
        const CallResult after = d.Call(kIdentityTexts[i].id);
        Problems p;
        for (const CallResult* r : std::initializer_list<const CallResult*>{&before[i], &after}) {
            const std::string problem = r->TextProblem();
            if (!problem.empty()) p.Add(r->Name() + (r == &before[i] ? " before GSI_Initialize: " : ": ") + problem);
            p.Add(r->GuardBreaches(CallResult::Buffers::kTexts));
        }
        if (p.Empty() && before[i].Text() != after.Text())
            p.Add("\"" + before[i].Text() + "\" before GSI_Initialize, \"" + after.Text() + "\" after");
        p.Report(s, std::string("texts.") + kIdentityTexts[i].label,
                 after.Name() + ": \"" + after.Text() + "\" (" + std::to_string(after.Text().size() + 1) +
                     " bytes), printable, nothing written past its zero");
    }
    d.in.nullText = true;
    const CallResult null = d.Call(Id::GSI_GetModelName);
    if (null.Status() == 1) s.Add("texts.null_buffer", Verdict::kPass, "GSI_GetModelName(null, status): status 1");
    else s.Add("texts.null_buffer", Verdict::kWarn, "GSI_GetModelName(null, status): status " + std::to_string(null.Status()) + ", expected 1 (no buffer given)");
}

// ---------------------------------------------------------------------------
// Every export once after the start, with guards round every buffer and the
// status pre-filled with a sentinel.
void Calls(ChildSession& s) {
    Driver d(s);
    d.Start();
    for (std::size_t i = 0; i < d.in.u.size(); ++i) d.in.u[i] = 0.25 * static_cast<double>(i + 1);
    const std::vector<real_T> parameters = d.Parameters();
    Problems guards;
    Problems inputs;
    Problems restored;
    Problems unwritten;
    Problems values;
    int calls = 0;
    std::size_t buffers = 0;
    const auto judge = [&](const CallResult& r) {
        ++calls;
        buffers += r.buffers.size();
        const std::vector<std::string> breaches = r.GuardBreaches(CallResult::Buffers::kNotTexts);
        guards.Add(breaches);
        inputs.Add(r.InputsWritten());
        if (!breaches.empty() || !r.InputsWritten().empty()) s.Record(std::string("late ") + r.entry->name);
        const int_T status = r.Status();
        if (status == kStatusSentinel) unwritten.Add(r.Name() + " left status at the sentinel " + std::to_string(kStatusSentinel));
        else if (status != 0 && status != 1 && status != 3) values.Add(r.Name() + ": status " + std::to_string(status));
        for (const ArgBuffer& b : r.buffers) {
            if (b.kind != gsi::ArgKind::RealsInOut) continue;
            for (std::size_t k = 0; k < b.bytes / sizeof(real_T); ++k) {
                real_T was = 0;
                real_T now = 0;
                std::memcpy(&was, b.before.data() + k * sizeof(real_T), sizeof was);
                std::memcpy(&now, b.data() + k * sizeof(real_T), sizeof now);
                if (!(std::abs(now - was) <= 1e-12 * std::max(1.0, std::abs(was))))
                    restored.Add(r.Name() + " gave " + r.entry->args[b.arg].name + "[" + std::to_string(k) + "] back as " + Number(now) + ", was " + Number(was));
            }
        }
    };
    s.SetCategory("buffers");
    for (const Id id : HostOrder()) {
        DefaultsFor(id, d, parameters);
        judge(d.Call(id));
    }
    for (const char which : {'B', 'C', 'D'}) {
        d.in.which = which;
        d.in.integer = 0;
        judge(d.Call(Id::GSI_GetPartials));
    }
    guards.Report(s, "buffers.guards", std::to_string(calls) + " calls after GSI_Initialize, " + std::to_string(buffers) +
                                           " host buffers with 64 guard bytes on both sides: none written outside its extent");
    inputs.Report(s, "inputs.unchanged", "u and x of GSI_GetY, GSI_GetDX, GSI_GetDiscY, the values of GSI_SetParameters and the name of GSI_GetSensorAction: not written");
    restored.Report(s, "inputs.partials_restored", "GSI_GetPartials gave u and x back within rounding");
    unwritten.Report(s, "status.written", "all 27 exports wrote status over the sentinel " + std::to_string(kStatusSentinel) + " (and the three selecting GSI_GetPartials calls)");
    values.Report(s, "status.values", "every status was 0, 1 or 3");
}

// ---------------------------------------------------------------------------
// The same call sequence on a fresh load, every written byte recorded.
void Determinism(ChildSession& s) {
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

// ---------------------------------------------------------------------------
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

void Events(ChildSession& s, bool quick) {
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

// ---------------------------------------------------------------------------
const char* const kBlockNames[4] = {"A", "B", "C", "D"};

// The library's matrices against the estimate; counts the entries compared.
Problems CompareWithEstimate(const std::vector<std::vector<real_T>>& library, const Estimate& estimate, int& entries) {
    Problems off;
    entries = 0;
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
    Problems twice;
    for (int k = 0; k < 4; ++k) {
        d.in.which = static_cast<char>('A' + k);
        d.in.integer = 0;
        for (const std::string& breach : d.Call(Id::GSI_GetPartials).GuardBreaches()) twice.Add(breach + " (already handed out)");
    }
    d.in.which = 'E';
    d.in.integer = 1;
    for (const std::string& breach : d.Call(Id::GSI_GetPartials).GuardBreaches()) twice.Add(breach + " (selector names no matrix)");
    twice.Report(d.s, "partials.once", "after one computation each matrix was handed out once; further selections, and selector 'E', wrote nothing");
}

void Partials(ChildSession& s, bool quick) {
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
    for (std::size_t pi = 0; pi < points.size(); ++pi) {
        const Point& p = points[pi];
        d.in.u = p.u;
        d.in.x = p.x;
        d.in.t = 0.0;
        const std::vector<std::vector<real_T>> library = d.Partials();
        int entries = 0;
        const Problems off = CompareWithEstimate(library, EstimatePartials(evaluate, p.u, p.x), entries);
        if (pi == 0) {
            off.Report(s, "partials.start", "GSI_GetPartials at the start state: all " + std::to_string(entries) + " entries of A, B, C, D agree with the host's central differences");
            HandedOutOnce(d);
            continue;
        }
        const std::string id = "partials.scaled" + std::string(pi == 1 ? "" : "_" + std::to_string(pi));
        if (off.Empty()) s.Add(id, Verdict::kPass, "at " + p.label + ": all " + std::to_string(entries) + " entries agree with the host's estimate");
        else s.Add(id, Verdict::kWarn, "at " + p.label + " the library's differences stray from the host's estimate (a step too small for the variables?): " + off.Text());
    }
}

// ---------------------------------------------------------------------------
void Parameters(ChildSession& s) {
    Driver d(s);
    d.Start();
    const int n = d.sizes.numParameters;
    Problems names;
    std::set<std::string> seen;
    std::string list;
    for (int i = 0; i < n; ++i) {
        d.in.integer = i;
        const CallResult r = d.Call(Id::GSI_GetParameterName);
        const std::string problem = r.TextProblem();
        names.Add(r.GuardBreaches(CallResult::Buffers::kTexts));
        if (WroteFailure(r.Status())) names.Add(r.Name() + ": status " + std::to_string(r.Status()));
        else if (!problem.empty()) names.Add(r.Name() + ": " + problem);
        else if (r.Text().empty()) names.Add(r.Name() + ": the empty text");
        else if (!seen.insert(r.Text()).second) names.Add(r.Name() + ": \"" + r.Text() + "\" a second time");
        list += (i > 0 ? ", " : "") + r.Text();
    }
    names.Report(s, "parameters.names", std::to_string(n) + " names, distinct and printable: " + list);

    const CallResult got = d.Call(Id::GSI_GetParameters);
    const std::vector<real_T> original = got.Reals();
    Problems values;
    if (WroteFailure(got.Status())) values.Add(got.Name() + ": status " + std::to_string(got.Status()));
    for (const real_T v : original) {
        if (!std::isfinite(v)) values.Add(got.Name() + " gave " + Vector(original));
    }
    values.Report(s, "parameters.values", got.Name() + ": " + Vector(original));

    Problems trip;
    std::vector<real_T> changed = original;
    std::transform(changed.begin(), changed.end(), changed.begin(), [](real_T v) { return v * 2.0 + 1.0 == v ? v + 1.0 : v * 2.0 + 1.0; });
    const auto set = [&](int count, const std::vector<real_T>& v) {
        d.in.integer = count;
        d.in.values = v;
        CallResult r = d.Call(Id::GSI_SetParameters);
        if (WroteFailure(r.Status())) trip.Add(r.Name() + ": status " + std::to_string(r.Status()));
        return r;
    };
    set(n, changed);
    if (const std::vector<real_T> back = d.Parameters(); !SameBits(back, changed))
        trip.Add("GSI_SetParameters(count=" + std::to_string(n) + ", values=" + Vector(changed) + ") then GSI_GetParameters: " + Vector(back));
    set(n, original);
    if (const std::vector<real_T> back = d.Parameters(); !SameBits(back, original))
        trip.Add("restoring " + Vector(original) + " read back as " + Vector(back));
    if (n >= 2) {
        std::vector<real_T> expect = original;
        expect[0] = changed[0];
        set(1, {changed[0]});
        if (const std::vector<real_T> back = d.Parameters(); !SameBits(back, expect))
            trip.Add("GSI_SetParameters(count=1, values=(" + Number(changed[0]) + ")) then GSI_GetParameters: " + Vector(back) + ", expected " + Vector(expect));
        set(n, original);
    }
    trip.Report(s, "parameters.roundtrip", "GSI_SetParameters of all " + std::to_string(n) + " values, of the first alone, and back: read back bit for bit");

    // Out-of-range indices and counts: the calls return and write nothing outside the buffers.
    Problems range;
    for (const int index : {-1, n + 1, 1 << 20}) {
        d.in.integer = index;
        const CallResult r = d.Call(Id::GSI_GetParameterName);
        range.Add(r.GuardBreaches());
    }
    for (const int count : {-1, n + 1, 1 << 20}) {
        d.in.integer = count;
        d.in.values = original;
        const CallResult r = d.Call(Id::GSI_SetParameters);
        range.Add(r.GuardBreaches());
    }
    d.in.integer = n;
    d.in.values = original;
    d.Call(Id::GSI_SetParameters);
    range.Report(s, "parameters.range", "GSI_GetParameterName(index=-1, " + std::to_string(n + 1) + ", 1048576) and GSI_SetParameters(count=-1, " +
                                            std::to_string(n + 1) + ", 1048576) returned without harm");
}

// ---------------------------------------------------------------------------
// The restart and stop protocol as a host sees it over a run.
class SignalsCheck {
public:
    explicit SignalsCheck(ChildSession& s) : d_(s) {}

    void Run(bool quick) {
        d_.Start();
        x0_ = d_.in.x;
        JudgeException("after GSI_Initialize");
        const int events = quick ? 60 : 200;
        for (int k = 0; k < events; ++k) Event(k);
        trigger_.Report(d_.s, "signals.trigger", std::to_string(events) + " events: trigger -1 or 1, GSI_GetUserAction 1 exactly when it is 1 and then the trigger -1 (" +
                                                     std::to_string(restarts_) + " restarts)");
        JudgeException("after the events");
        exception_.Report(d_.s, "signals.exception", std::string("GSI_GetException: code ") + (stopSeen_ ? "3 after the stop that GSI_GetY reported" : "1 (no stop requested)") +
                                                         ", message printable, nothing past its zero");
        SensorAction();
    }

private:
    void JudgeException(const char* when) {
        const CallResult r = d_.Call(Id::GSI_GetException);
        const int_T code = r.Status();
        const std::string problem = r.TextProblem();
        exception_.Add(r.GuardBreaches(CallResult::Buffers::kTexts));
        if (code == kStatusSentinel) return;  // not written: the status check's finding
        if (code != 1 && code != 3) exception_.Add(r.Name() + " " + when + ": code " + std::to_string(code) + ", not 1 or 3");
        else if (!problem.empty()) exception_.Add(r.Name() + " " + when + ": " + problem);
        else if (stopSeen_ && code != 3) exception_.Add(r.Name() + " " + when + ": code 1 though GSI_GetY reported a stop (status 1)");
        else if (!stopSeen_ && code == 3) exception_.Add(r.Name() + " " + when + ": code 3 though GSI_GetY never reported a stop");
    }

    // One event at rising states, then the host's restart handling.
    void Event(int k) {
        const std::vector<real_T> dt = d_.Call(Id::GSI_DeltaT, t_).Reals();
        t_ += dt.empty() || !(dt[0] > 0.0) || !std::isfinite(dt[0]) ? 0.001 : dt[0];
        d_.in.t = t_;
        for (std::size_t i = 0; i < d_.in.x.size(); ++i) d_.in.x[i] = x0_[i] + 0.001 * (k + 1) * (1.0 + std::abs(x0_[i]));
        std::fill(d_.in.u.begin(), d_.in.u.end(), 1.0);
        if (d_.Call(Id::GSI_GetY).Status() == 1) stopSeen_ = true;
        d_.Call(Id::GSI_GetDX);
        if (d_.Call(Id::GSI_GetDiscY).Status() == 1) stopSeen_ = true;
        const CallResult trig = d_.Call(Id::GSI_GetSensorTrigger);
        const std::vector<real_T> value = trig.Reals();
        const real_T v = value.empty() ? 0.0 : value[0];
        const CallResult act = d_.Call(Id::GSI_GetUserAction);
        const int_T action = act.IntOut();
        const std::string at = "at t=" + Number(t_) + " ";
        if (WroteFailure(trig.Status()) || WroteFailure(act.Status())) trigger_.Add(trig.Name() + " status " + std::to_string(trig.Status()) + ", " + act.Name() + " status " + std::to_string(act.Status()));
        if (v != 1.0 && v != -1.0) trigger_.Add(at + trig.Name() + " gave " + Number(v) + ", not 1 or -1");
        if (action != 0 && action != 1) trigger_.Add(at + act.Name() + " gave action " + std::to_string(action));
        if (v > 0.0 && action != 1) trigger_.Add(at + "the trigger is " + Number(v) + " (restart pending) but GSI_GetUserAction gave " + std::to_string(action));
        if (v < 0.0 && action == 1) trigger_.Add(at + "GSI_GetUserAction gave 1 though the trigger is " + Number(v));
        if (action == 1) Acknowledged(at);
    }

    void Acknowledged(const std::string& at) {
        ++restarts_;
        const std::vector<real_T> after = d_.Call(Id::GSI_GetSensorTrigger).Reals();
        if (!after.empty() && after[0] > 0.0) trigger_.Add(at + "the trigger stays " + Number(after[0]) + " after the acknowledgement");
        const CallResult second = d_.Call(Id::GSI_GetUserAction);
        if (second.IntOut() != 0) trigger_.Add(at + "a second GSI_GetUserAction gave " + std::to_string(second.IntOut()));
        d_.Call(Id::GSI_GetX);
    }

    void SensorAction() {
        Problems action;
        const std::pair<const char*, int_T> words[] = {{"restart", 1}, {"Restart", 0}, {"restart ", 0}, {"restar", 0}, {"", 0}};
        for (const auto& [word, expected] : words) {
            d_.in.text = word;
            const CallResult r = d_.Call(Id::GSI_GetSensorAction);
            if (r.IntOut() != expected || WroteFailure(r.Status()))
                action.Add(r.Name() + ": flag " + std::to_string(r.IntOut()) + ", status " + std::to_string(r.Status()) + ", expected flag " + std::to_string(expected));
        }
        d_.in.text = "restart";
        action.Report(d_.s, "signals.sensor_action", R"(GSI_GetSensorAction: flag 1 for "restart", 0 for "Restart", "restart ", "restar" and "")");
    }

    Driver d_;
    std::vector<real_T> x0_;
    Problems trigger_;
    Problems exception_;
    int restarts_ = 0;
    bool stopSeen_ = false;
    real_T t_ = 0.0;
};

void Signals(ChildSession& s, bool quick) { SignalsCheck(s).Run(quick); }

// ---------------------------------------------------------------------------
// The parent of a process, from /proc; 0 when it cannot be read.
pid_t ParentOf(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    long parent = 0;
    return std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 ? static_cast<pid_t>(parent) : 0;
}

// Heap in use: the allocator's own count in this process (the sanitizer's
// allocator in an instrumented build), plus the data pages of the processes
// this one started (a bridge's server).
double HeapBytes() {
#if KVO_CHECK_ASAN
    auto bytes = static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
    const auto mi = mallinfo2();
    auto bytes = static_cast<double>(mi.uordblks + mi.hblkhd);
#endif
    const pid_t self = getpid();
    const pid_t group = getpgrp();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return bytes;
    while (const dirent* e = readdir(proc)) {
        const long pid = std::strtol(e->d_name, nullptr, 10);
        // The processes of this one's group, and the bridge's server, which
        // this process started in a group of its own (and what it started).
        if (pid <= 0 || pid == self) continue;
        const pid_t its = getpgid(static_cast<pid_t>(pid));
        if (its != group && (its <= 0 || ParentOf(its) != self)) continue;
        // statm: size resident shared text lib data dt, in pages.
        std::ifstream statm(fmt::format("/proc/{}/statm", pid));
        unsigned long pages[6] = {};
        for (unsigned long& p : pages) statm >> p;
        if (statm) bytes += static_cast<double>(pages[5]) * static_cast<double>(sysconf(_SC_PAGESIZE));
    }
    closedir(proc);
    return bytes;
}

void Memory(ChildSession& s, bool quick) {
    Driver d(s);
    d.Start();
    real_T t = 0.0;
    const auto cycle = [&] {
        const std::vector<real_T> dt = d.Call(Id::GSI_DeltaT, t).Reals();
        t += dt.empty() || !(dt[0] > 0.0) || !std::isfinite(dt[0]) ? 0.001 : dt[0];
        d.Evaluate(t);
        d.Call(Id::GSI_GetDiscY, t);
        d.in.which = 'E';  // computes, hands out nothing: the blocks stay held
        d.in.integer = 1;
        d.Call(Id::GSI_GetPartials);
        d.Partials();
        d.Call(Id::GSI_GetParameters);
        d.in.integer = 0;
        d.Call(Id::GSI_GetParameterName);
        d.Call(Id::GSI_GetException);
        d.Call(Id::GSI_GetVersionNumber);
        d.Call(Id::GSI_GetSensorTrigger);
    };
    const int n = quick ? 1500 : 6000;
    for (int k = 0; k < 300; ++k) cycle();
    const double m0 = HeapBytes();
    for (int k = 0; k < n; ++k) cycle();
    const double m1 = HeapBytes();
    for (int k = 0; k < n; ++k) cycle();
    const double m2 = HeapBytes();
    // Growth in both halves, over 64 KiB and 4 bytes a cycle in all: a leak.
    // (A server's heap grows by whole pages, in steps of 64 KiB under Wine.)
    const double perCycle = (m2 - m0) / (2.0 * n);
    const std::string detail = fmt::format("heap in use {:+.0f} bytes over cycles 300 to {}, {:+.0f} bytes over cycles {} to {} ({:.1f} bytes a cycle of 16 calls in all)",
                                           m1 - m0, 300 + n, m2 - m1, 300 + n, 300 + 2 * n, perCycle);
    if (m1 - m0 > 0.0 && m2 - m1 > 0.0 && m2 - m0 > 65536.0 && perCycle >= 4.0) s.Add("memory.heap", Verdict::kFail, std::string("leak: ") + detail);
    else s.Add("memory.heap", Verdict::kPass, detail);
}

}  // namespace

std::vector<Group> DynamicGroups(const DynamicOptions& options) {
    const bool quick = options.quick;
    return {
        {"startup", "startup", Startup},
        {"texts", "texts", Texts},
        {"calls", "buffers", Calls},
        {"determinism-1", "determinism", Determinism},
        {"determinism-2", "determinism", Determinism},
        {"events", "events", [quick](ChildSession& s) { Events(s, quick); }},
        {"partials", "partials", [quick](ChildSession& s) { Partials(s, quick); }},
        {"parameters", "parameters", Parameters},
        {"signals", "signals", [quick](ChildSession& s) { Signals(s, quick); }},
        {"memory", "memory", [quick](ChildSession& s) { Memory(s, quick); }},
    };
}

namespace {

const GroupOutcome* Outcome(const std::vector<GroupOutcome>& outcomes, const char* name) {
    const auto it = std::find_if(outcomes.begin(), outcomes.end(), [name](const GroupOutcome& o) { return o.name == name; });
    return it != outcomes.end() ? &*it : nullptr;
}

// Breaches before the start, less those of exports that breach after it too.
void BeforeStartFinding(const std::vector<GroupOutcome>& outcomes, Report& report) {
    const GroupOutcome* startup = Outcome(outcomes, "startup");
    const GroupOutcome* calls = Outcome(outcomes, "calls");
    if (startup == nullptr || !startup->completed) return;
    std::set<std::string> late;
    if (calls != nullptr) {
        for (const std::string& r : calls->records) {
            if (r.rfind("late ", 0) == 0) late.insert(r.substr(5));
        }
    }
    std::vector<std::string> early;
    std::string sizes;
    for (const std::string& r : startup->records) {
        if (r.rfind("early-sizes ", 0) == 0) sizes = r.substr(12);
        if (r.rfind("early ", 0) != 0) continue;
        const std::string rest = r.substr(6);
        const std::size_t space = rest.find(' ');
        if (!late.contains(rest.substr(0, space))) early.push_back(rest.substr(space + 1));
    }
    if (early.empty()) {
        report.Add("startup.before_start", Verdict::kPass, "27 exports called before GSI_Initialize returned and left the host's memory alone (sizes then: " + sizes + ")");
        return;
    }
    std::string detail;
    for (std::size_t i = 0; i < early.size() && i < 3; ++i) detail += (i > 0 ? "; " : "") + early[i];
    report.Add("startup.before_start", Verdict::kFail, detail + " (before GSI_Initialize)");
}

// The two recorded runs, call by call.
void DeterminismFinding(const std::vector<GroupOutcome>& outcomes, Report& report) {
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

}  // namespace

void CollectOutcomes(const std::vector<GroupOutcome>& outcomes, const Limits& limits, Report& report) {
    std::uint64_t calls = 0;
    bool hung = false;
    for (const GroupOutcome& o : outcomes) {
        calls += o.calls;
        for (const Finding& f : o.findings) {
            hung = hung || f.category == "hang";
            // Both determinism runs check the sizes: the first run's finding stands for both.
            if (o.name != "determinism-2" || f.id != "determinism.sizes") report.checks.push_back(f);
        }
    }
    BeforeStartFinding(outcomes, report);
    DeterminismFinding(outcomes, report);
    if (!hung) {
        report.Add("hang.calls", Verdict::kPass, fmt::format("all {} calls in {} check processes returned within {:.1f} s", calls,
                                                             outcomes.size(), limits.callSeconds));
    }
}

}  // namespace kvo::check
