#include "group_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

namespace kvo::check {
namespace {

// Before the start: every other export, with arrays as the size queries say
// now. What they write is recorded: the parent files a breach under startup
// only when the same export keeps within its buffers after the start (else
// the buffers and inputs checks report it).
void BeforeStart(Driver& d) {
    ChildSession& s = d.s;
    // QuerySizes answers 0 for a failed or negative count and caps the rest at kMaxElements, so
    // the casts below never see a negative number.
    d.sizes = s.QuerySizes();
    d.in.u.assign(static_cast<std::size_t>(d.sizes.numU), 0.0);
    d.in.x.assign(static_cast<std::size_t>(d.sizes.numX), 0.0);
    for (const Id id : HostOrder()) {
        DefaultsFor(id, d, {});
        if (id == Id::GSI_SetParameters) d.in.integer = 0;  // leave the parameters as loaded
        const CallResult r = d.Call(id);
        // CollectStartup takes the export's name as the word after "early ", so the name must come
        // first and be followed by a space. Text buffers are left out here; Texts looks at the
        // guards of the identity texts.
        for (const std::string& p : r.GuardBreaches(CallResult::Buffers::kNotTexts)) s.Record(std::string("early ") + r.entry->name + " " + p);
        for (const std::string& p : r.InputsWritten()) s.Record(std::string("early ") + r.entry->name + " " + p);
    }
    // The hyphen keeps this record apart from the breaches: "early-sizes " does not begin with
    // "early ".
    s.Record("early-sizes " + SizesText(d.sizes));
}

// GSI_Initialize and the sizes it gives.
void Initialize(Driver& d) {
    ChildSession& s = d.s;
    const CallResult init = d.Call(Id::GSI_Initialize);
    if (init.Status() == 0) s.Add("startup.initialize", Verdict::kPass, "GSI_Initialize(status): status 0");
    else s.Add("startup.initialize", Verdict::kFail, "GSI_Initialize(status): status " + std::to_string(init.Status()) + ", expected 0");
    Problems sizes;
    for (const gsi::ExportInfo& query : gsi::kExports) {
        if (query.reports == gsi::Extent::None) continue;
        const Id q = query.id;
        const auto [n, status] = d.Size(q);
        if (WroteFailure(status)) sizes.Add(std::string(gsi::ExportOf(q).name) + ": status " + std::to_string(status));
        else if (n < 0 || n > kMaxElements) sizes.Add(std::string(gsi::ExportOf(q).name) + " gives " + std::to_string(n) + " after the start");
    }
    d.sizes = s.QuerySizes();
    // Any count may be 0 (a library without states, inputs or parameters),
    // but one that declares nothing to evaluate was not started.
    if (sizes.Empty() && d.sizes.numU == 0 && d.sizes.numY == 0 && d.sizes.numX == 0)
        sizes.Add("GSI_GetNumU, GSI_GetNumY and GSI_GetNumX all give 0 after the start");
    sizes.Report(s, "startup.sizes", "after GSI_Initialize: " + SizesText(d.sizes));
}

// The first and the last event time of the short run, and whether every
// event it announced came after the one before (else the schedule's fault
// shows before any second GSI_Initialize, and is the events checks').
struct ShortRunHits {
    real_T first = 0.0;
    real_T last = 0.0;
    bool ordered = true;
};

// A short run as a host makes it: 20 events, a linearisation, GSI_Terminate
// (which changes nothing).
ShortRunHits ShortRun(Driver& d) {
    d.in.u.assign(static_cast<std::size_t>(d.sizes.numU), 0.0);
    d.in.x = d.Call(Id::GSI_GetX).Reals();
    real_T t = 0.0;
    real_T first = 0.0;
    bool ordered = true;
    for (int k = 0; k < 20; ++k) {
        const std::vector<real_T> dt = d.Call(Id::GSI_DeltaT, t).Reals();
        ordered = ordered && !dt.empty() && dt[0] > 0.0;
        const real_T step = dt.empty() || !(dt[0] > 0.0) || !std::isfinite(dt[0]) ? 0.001 : dt[0];
        d.Evaluate(t + step / 2);
        t += step;
        if (k == 0) first = t;
        d.Call(Id::GSI_GetDiscY, t);
    }
    d.in.t = t;
    d.Partials();
    const std::vector<real_T> x1 = d.Call(Id::GSI_GetX).Reals();
    const std::vector<real_T> time1 = d.Call(Id::GSI_GetDiscX).Reals();
    const std::vector<real_T> p1 = d.Parameters();
    const CallResult terminate = d.Call(Id::GSI_Terminate);
    Problems harm;
    const std::vector<real_T> x2 = d.Call(Id::GSI_GetX).Reals();
    const std::vector<real_T> time2 = d.Call(Id::GSI_GetDiscX).Reals();
    const std::vector<real_T> p2 = d.Parameters();
    if (!SameBits(x1, x2)) harm.Add("GSI_GetX gave " + Vector(x1) + " before GSI_Terminate, " + Vector(x2) + " after");
    if (!SameBits(time1, time2)) harm.Add("GSI_GetDiscX gave " + Vector(time1) + " before GSI_Terminate, " + Vector(time2) + " after");
    if (!SameBits(p1, p2)) harm.Add("GSI_GetParameters gave " + Vector(p1) + " before GSI_Terminate, " + Vector(p2) + " after");
    harm.Report(d.s, "startup.terminate", terminate.Name() + " changed nothing: states, model time and parameters as before");
    return {first, t, ordered};
}

// A second GSI_Initialize harms nothing.
// A change it shows is its own only when the same queries, asked twice
// before it, agreed: else an earlier call's fault shows there first.
void SecondInitialize(Driver& d, const ShortRunHits& hits, Problems& stable, const gsi::Sizes& first) {
    const real_T firstHit = hits.first;
    const real_T lastHit = hits.last;
    ChildSession& s = d.s;
    const std::vector<real_T> x0 = d.Call(Id::GSI_GetX).Reals();
    const std::vector<real_T> time0 = d.Call(Id::GSI_GetDiscX).Reals();
    const std::vector<real_T> p0 = d.Parameters();
    const std::vector<real_T> x1 = d.Call(Id::GSI_GetX).Reals();
    const std::vector<real_T> time1 = d.Call(Id::GSI_GetDiscX).Reals();
    const std::vector<real_T> p1 = d.Parameters();
    const bool steady = SameBits(x0, x1) && SameBits(time0, time1) && SameBits(p0, p1);
    const CallResult again = d.Call(Id::GSI_Initialize);
    const gsi::Sizes afterAgain = s.QuerySizes();
    if (!SameSizes(first, afterAgain)) stable.Add("after a second GSI_Initialize: " + SizesText(afterAgain) + ", at the start " + SizesText(first));
    Problems harm;
    if (again.Status() != kStatusSentinel && again.Status() != 0) harm.Add("the second GSI_Initialize gave status " + std::to_string(again.Status()));
    const std::vector<real_T> x2 = d.Call(Id::GSI_GetX).Reals();
    const std::vector<real_T> time2 = d.Call(Id::GSI_GetDiscX).Reals();
    const std::vector<real_T> p2 = d.Parameters();
    if (steady && !SameBits(x1, x2)) harm.Add("GSI_GetX gave " + Vector(x1) + " before it, " + Vector(x2) + " after");
    if (steady && !SameBits(time1, time2)) harm.Add("GSI_GetDiscX gave " + Vector(time1) + " before it, " + Vector(time2) + " after");
    if (steady && !SameBits(p1, p2)) harm.Add("GSI_GetParameters gave " + Vector(p1) + " before it, " + Vector(p2) + " after");
    const std::vector<real_T> dt = d.Call(Id::GSI_DeltaT, lastHit).Reals();
    // A schedule that starts again announces about its first event again.
    if (hits.ordered && !dt.empty() && std::isfinite(dt[0]) && lastHit > 2.0 * firstHit && lastHit + dt[0] <= 1.5 * firstHit) {
        harm.Add("the event schedule started again: GSI_DeltaT(t=" + Number(lastHit) + ") announced " + Number(lastHit + dt[0]));
    }
    harm.Report(s, "startup.second_initialize",
                std::string("status ") + (again.Status() == kStatusSentinel ? "left as it was" : "0") +
                    "; states, model time, parameters and event schedule unchanged");
}

}  // namespace

void Startup(ChildSession& s, const DynamicOptions& /*options*/) {
    Driver d(s);
    BeforeStart(d);
    const gsi::Sizes early = d.sizes;
    const int_T earlyIndex = d.Size(Id::GSI_GetIndex).first;
    Initialize(d);
    const gsi::Sizes first = d.sizes;
    const int_T index = d.Size(Id::GSI_GetIndex).first;
    if (earlyIndex == 0 && index == 0) s.Add("startup.index", Verdict::kPass, "GSI_GetIndex(index, status): 0 before and after GSI_Initialize");
    else s.Add("startup.index", Verdict::kFail, "GSI_GetIndex(index, status) gave " + std::to_string(earlyIndex) + " before GSI_Initialize and " + std::to_string(index) + " after, not 0");
    const ShortRunHits hits = ShortRun(d);
    const gsi::Sizes later = s.QuerySizes();
    Problems stable;
    // The discrete and parameter counts are constants, the same before the start.
    if (early.numDiscX != first.numDiscX || early.numParameters != first.numParameters)
        stable.Add("before GSI_Initialize: discrete " + std::to_string(early.numDiscX) + ", parameters " + std::to_string(early.numParameters) +
                   "; after it " + std::to_string(first.numDiscX) + " and " + std::to_string(first.numParameters));
    if (!SameSizes(first, later)) stable.Add("after 20 events, a linearisation and GSI_Terminate: " + SizesText(later) + ", at the start " + SizesText(first));
    SecondInitialize(d, hits, stable, first);
    stable.Report(s, "startup.sizes_stable", "unchanged through 20 events, a linearisation, GSI_Terminate and a second GSI_Initialize; "
                                             "the discrete and parameter counts the same before the start");
}

namespace {

// The floating-point environment of the checking processes: the same after
// the load and after every call as before (each child reads it around the
// load and every call, records the first change and undoes it).
void FpEnvironmentFinding(const std::vector<GroupOutcome>& outcomes, bool bridged, Report& report) {
    std::vector<std::string> changes;
    for (const GroupOutcome& o : outcomes) {
        for (const std::string& r : o.records) {
            // A child sends at most one such record for the load and one for its calls, so the
            // list stays short.
            if (r.rfind("fpenv ", 0) == 0) changes.push_back(r.substr(6) + " (" + o.name + " checks)");
        }
    }
    if (changes.empty()) {
        report.Add("startup.fp_environment", Verdict::kPass,
                   bridged ? "the library runs in the bridge's server: the host's x87 control word and MXCSR are its own"
                           : "the x87 control word and MXCSR (rounding, precision, flush-to-zero, denormals-are-zero) were the same after the load and after every call as before");
        return;
    }
    std::string detail;
    // Names three changes and counts the rest: five give three texts and "; and 2 more".
    for (std::size_t i = 0; i < changes.size() && i < 3; ++i) detail += (i > 0 ? "; " : "") + changes[i];
    if (changes.size() > 3) detail += "; and " + std::to_string(changes.size() - 3) + " more";
    report.Add("startup.fp_environment", Verdict::kFail, "the library changed the host's floating-point environment: " + detail);
}

}  // namespace

// Breaches before the start, less those of exports that breach after it too;
// the floating-point environment.
void CollectStartup(const std::vector<GroupOutcome>& outcomes, const DynamicOptions& options, Report& report) {
    // Comes before the return below, so it is filed even when the startup checks did not finish.
    FpEnvironmentFinding(outcomes, options.bridged, report);
    const GroupOutcome* startup = Outcome(outcomes, "startup");
    const GroupOutcome* calls = Outcome(outcomes, "calls");
    // A child that ended early may not have made all its early calls, so having no breach on
    // record would prove nothing.
    if (startup == nullptr || !startup->completed) return;
    std::set<std::string> late;
    if (calls != nullptr) {
        for (const std::string& r : calls->records) {
            // Everything after "late " is the key, so it matches only when the record holds the
            // export's name and nothing else. Without the calls outcome the set stays empty and
            // every early breach is filed.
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
        // For "early GSI_GetX " and a problem text, the key is GSI_GetX and only the problem text
        // is kept. If GSI_GetX is in the late set, the breach is dropped here.
        if (!late.contains(rest.substr(0, space))) early.push_back(rest.substr(space + 1));
    }
    if (early.empty()) {
        report.Add("startup.before_start", Verdict::kPass, std::to_string(HostOrder().size()) + " exports called before GSI_Initialize returned and left the host's memory alone (sizes then: " + sizes + ")");
        return;
    }
    std::string detail;
    for (std::size_t i = 0; i < early.size() && i < 3; ++i) detail += (i > 0 ? "; " : "") + early[i];
    report.Add("startup.before_start", Verdict::kFail, detail + " (before GSI_Initialize)");
}

}  // namespace kvo::check
