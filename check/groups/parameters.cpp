/*
 * Checks that a library's parameters can be named, read, set and read back. The order of steps
 * matters: values are first set before GSI_Initialize, then the started library is asked for names
 * and values, and only then are values changed. Each experiment puts the original values back,
 * because the next one compares against them. Findings from the early values and from the later
 * round trips share one Problems object and are reported together; names, values, null buffers and
 * out-of-range arguments get reports of their own.
 */
#include "group_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

namespace kvo::check {
namespace {

// Values set before the start stay in force after it; starts the library.
void EarlyValues(Driver& d, Problems& trip) {
    // Start has not run yet, so the sizes that the calls are given must be fetched here.
    d.sizes = d.s.QuerySizes();
    const std::vector<real_T> loaded = d.Parameters();
    // Halving and subtracting an eighth turns 2.0 into 0.875, so values lost at the start show up
    // as a difference; -0.25 alone would stay as it is.
    std::vector<real_T> early = loaded;
    // cppcheck-suppress useStlAlgorithm ; one update of each value in place
    for (real_T& v : early) v = v * 0.5 - 0.125;
    d.in.integer = static_cast<int_T>(early.size());
    d.in.values = early;
    d.Call(Id::GSI_SetParameters);
    // GSI_Initialize runs in here, after the values were set; a library that reloads its defaults
    // at that point fails the comparison below.
    d.Start();
    const std::vector<real_T> after = d.Parameters();
    if (!early.empty() && !SameBits(after, early))
        trip.Add("GSI_SetParameters(count=" + std::to_string(early.size()) + ", values=" + Vector(early) + ") before GSI_Initialize, then " +
                 Vector(after) + " after it");
    // Puts the loaded values back, so the later checks begin with the library's own parameters.
    d.in.integer = static_cast<int_T>(loaded.size());
    d.in.values = loaded;
    d.Call(Id::GSI_SetParameters);
}

// GSI_GetParameterName with a null buffer: status 1, for any index.
void NullNames(Driver& d, int n) {
    Problems null;
    d.in.nullText = true;
    // Index n is one past the last name, and 7 may lie inside or outside the range; the missing
    // buffer must decide the status in each case.
    for (const int index : {0, n, 7}) {
        d.in.integer = index;
        const CallResult r = d.Call(Id::GSI_GetParameterName);
        if (r.Status() != 1) null.Add(r.Name() + ": status " + std::to_string(r.Status()) + ", expected 1 (no buffer given)");
    }
    // The flag lives in the shared inputs, and the range check later asks for names with a real
    // buffer again.
    d.in.nullText = false;
    null.Report(d.s, "parameters.null_buffer", "GSI_GetParameterName(index=0, " + std::to_string(n) + ", 7, null, status): status 1");
}

}  // namespace

void Parameters(ChildSession& s, const DynamicOptions& /*options*/) {
    Driver d(s);
    Problems trip;
    // Has to come first, since it needs a library that is not yet initialized; it also starts it
    // and fills d.sizes.
    EarlyValues(d, trip);
    const int n = d.sizes.numParameters;
    Problems names;
    std::set<std::string> seen;
    std::string list;
    for (int i = 0; i < n; ++i) {
        d.in.integer = i;
        const CallResult r = d.Call(Id::GSI_GetParameterName);
        const std::string problem = r.TextProblem();
        names.Add(r.GuardBreaches(CallResult::Buffers::kTexts));
        // Reports the first fault of a name only, in the order status, text problem, empty,
        // duplicate; insert gives false for a text already seen. Guard breaches are added apart
        // from this chain.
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
    // Adds a problem for each value that is not finite, so the count tells how many there are.
    for (const real_T v : original) {
        if (!std::isfinite(v)) values.Add(got.Name() + " gave " + Vector(original));
    }
    values.Report(s, "parameters.values", got.Name() + ": " + Vector(original));

    std::vector<real_T> changed = original;
    // Every value has to change, or a library that ignores the call could pass. 3 becomes 7, but
    // -1 would map to itself (-2 + 1), so it becomes 0 instead.
    std::transform(changed.begin(), changed.end(), changed.begin(), [](real_T v) { return v * 2.0 + 1.0 == v ? v + 1.0 : v * 2.0 + 1.0; });
    // Count and values are passed independently, so a count smaller than the vector can be tried.
    // A failing status goes to trip, whichever experiment made the call.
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
    // With one parameter, setting the first alone would be the same as setting all. With more, the
    // first must change and the rest must keep their original values.
    if (n >= 2) {
        std::vector<real_T> expect = original;
        expect[0] = changed[0];
        set(1, {changed[0]});
        if (const std::vector<real_T> back = d.Parameters(); !SameBits(back, expect))
            trip.Add("GSI_SetParameters(count=1, values=(" + Number(changed[0]) + ")) then GSI_GetParameters: " + Vector(back) + ", expected " + Vector(expect));
        set(n, original);
    }
    // Count 0 changes nothing.
    set(0, changed);
    // The changed values were handed in with count 0, so a library that copies them regardless
    // differs from the original here.
    if (const std::vector<real_T> back = d.Parameters(); !SameBits(back, original))
        trip.Add("GSI_SetParameters(count=0) changed the parameters: " + Vector(original) + " before, " + Vector(back) + " after");
    trip.Report(s, "parameters.roundtrip", "GSI_SetParameters of all " + std::to_string(n) + " values, of the first alone, of none, and back: "
                                           "read back bit for bit; values set before GSI_Initialize kept after it");

    NullNames(d, n);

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
    // Some of those counts may have altered parameters, so the originals are set again with a
    // valid count.
    d.in.integer = n;
    d.in.values = original;
    d.Call(Id::GSI_SetParameters);
    // Statuses are not judged here: only breaches of the buffers' guards make this fail.
    range.Report(s, "parameters.range", "GSI_GetParameterName(index=-1, " + std::to_string(n + 1) + ", 1048576) and GSI_SetParameters(count=-1, " +
                                            std::to_string(n + 1) + ", 1048576) returned without harm");
}

}  // namespace kvo::check
