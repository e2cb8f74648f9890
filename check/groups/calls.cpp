#include "group_support.h"
#include "sequences.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace kvo::check {
namespace {

// A name with upper-case letters, a blank and punctuation: a library that
// edits the host's text in place (folding its case, cutting it) changes it.
constexpr const char* kInputName = "Restart, Now!";

}  // namespace

// Every export once after the start, with guards round every buffer and the
// status pre-filled with a sentinel; then the selections of GSI_GetPartials
// that hand out a matrix and those that hand out nothing.
void Calls(ChildSession& s, const DynamicOptions& /*options*/) {
    Driver d(s);
    d.Start();
    for (std::size_t i = 0; i < d.in.u.size(); ++i) d.in.u[i] = 0.25 * static_cast<double>(i + 1);
    d.in.text = kInputName;
    const std::vector<real_T> parameters = d.Parameters();
    Problems guards;
    Problems inputs;
    Problems restored;
    Problems unwritten;
    Problems values;
    int calls = 0;
    std::size_t buffers = 0;
    // statusOnly: a selection that should hand out nothing (what it writes is partials.once's).
    const auto judge = [&](const CallResult& r, bool statusOnly = false) {
        ++calls;
        const int_T status = r.Status();
        if (status == kStatusSentinel) unwritten.Add(r.Name() + " left status at the sentinel " + std::to_string(kStatusSentinel));
        else if (r.entry->id != Id::GSI_GetException && !StatusAsDocumented(r.entry->id, status, d.in, d.sizes))
            values.Add(r.Name() + ": status " + std::to_string(status) + ", documented " + DocumentedStatus(r.entry->id));
        if (statusOnly) return;
        buffers += r.buffers.size();
        const std::vector<std::string> breaches = r.GuardBreaches(CallResult::Buffers::kNotTexts);
        guards.Add(breaches);
        inputs.Add(r.InputsWritten());
        if (!breaches.empty() || !r.InputsWritten().empty()) s.Record(std::string("late ") + r.entry->name);
        restored.Add(NotGivenBack(r));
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
    // Selections that hand out nothing (a matrix already handed out, a
    // selector that names none) still end with status 0.
    for (const char which : {'B', 'E', 'z', '0'}) {
        d.in.which = which;
        d.in.integer = 0;
        judge(d.Call(Id::GSI_GetPartials), true);
    }
    guards.Report(s, "buffers.guards", std::to_string(calls) + " calls after GSI_Initialize, " + std::to_string(buffers) +
                                           " host buffers with 64 guard bytes on both sides: none written outside its extent");
    inputs.Report(s, "inputs.unchanged", std::string("u and x of GSI_GetY, GSI_GetDX, GSI_GetDiscY, the values of GSI_SetParameters and the name \"") +
                                             kInputName + "\" of GSI_GetSensorAction: not written");
    restored.Report(s, "inputs.partials_restored", "GSI_GetPartials gave u and x back within rounding");
    unwritten.Report(s, "status.written", "all " + std::to_string(HostOrder().size()) + " exports wrote status over the sentinel " +
                                              std::to_string(kStatusSentinel) + " (and the seven selecting GSI_GetPartials calls)");
    values.Report(s, "status.values", "every status as documented: 1 from GSI_GetZanthModelName and GSI_GetErrorTol, "
                                      "0 or 1 from GSI_GetY and GSI_GetDiscY, 0 from the others (a selection that hands out nothing included; "
                                      "GSI_GetException's code is signals.exception's)");
    s.SetCategory("determinism");
    JudgeAliasing(s, d.sizes, 0xa11a5ULL);
}

// Every export once after the start with each array ending at a page that
// faults on any access: a read (or write) past an array is named with the
// export and the argument. Its own process: an interrupted call may leave the
// library in a state that no other check should see.
void Reads(ChildSession& s, const DynamicOptions& options) {
    Driver d(s);
    d.Start();
    for (std::size_t i = 0; i < d.in.u.size(); ++i) d.in.u[i] = 0.25 * static_cast<double>(i + 1);
    d.in.text = kInputName;
    const std::vector<real_T> parameters = d.Parameters();
    // Through the bridge the server's copies meet its guard pages, and a
    // fault there is the server's crash report naming the access.
    d.in.pageGuards = !options.bridged;
    Problems past;
    int calls = 0;
    const auto judge = [&](const CallResult& r) {
        ++calls;
        if (!r.pageFault.empty()) past.Add(r.Name() + " " + r.pageFault);
    };
    for (const Id id : HostOrder()) {
        DefaultsFor(id, d, parameters);
        judge(d.Call(id));
    }
    for (const char which : {'B', 'C', 'D'}) {
        d.in.which = which;
        d.in.integer = 0;
        judge(d.Call(Id::GSI_GetPartials));
    }
    d.in.integer = 0;
    judge(d.Call(Id::GSI_GetParameterName));
    past.Report(s, "buffers.reads", std::to_string(calls) + " calls after GSI_Initialize with every array ending at a page that faults on any access" +
                                    (options.bridged ? " (in the bridge's server)" : "") + ": none read or wrote past an array");
}

// Every export once, each through the bridge server's stub that checks the
// stack pointer: an export that removes its own arguments ends the server
// with the export named (a crash of this group, in exports).
void StackProbe(ChildSession& s, const DynamicOptions& /*options*/) {
    Driver d(s);
    d.Start();
    const std::vector<real_T> parameters = d.Parameters();
    for (const Id id : HostOrder()) {
        DefaultsFor(id, d, parameters);
        d.Call(id);
    }
    s.Add("exports.cdecl", Verdict::kPass, "the scan left some exports undecided; all " + std::to_string(HostOrder().size() + 1) +
                                           " called through the bridge server's stub that checks the stack pointer: each left its arguments to the caller (cdecl)");
}

}  // namespace kvo::check
