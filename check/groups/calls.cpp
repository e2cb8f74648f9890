#include "group_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace kvo::check {
// Every export once after the start, with guards round every buffer and the
// status pre-filled with a sentinel.
void Calls(ChildSession& s, const DynamicOptions& /*options*/) {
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
    unwritten.Report(s, "status.written", "all " + std::to_string(HostOrder().size()) + " exports wrote status over the sentinel " + std::to_string(kStatusSentinel) + " (and the three selecting GSI_GetPartials calls)");
    values.Report(s, "status.values", "every status was 0, 1 or 3");
}

}  // namespace kvo::check
