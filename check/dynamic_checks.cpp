#include "dynamic_checks.h"

#include <utility>

#include <fmt/format.h>

#include "groups/group_support.h"

namespace kvo::check {
namespace {

using Body = void (*)(ChildSession&, const DynamicOptions&);

struct GroupEntry {
    const char* name;
    const char* category;  // where a crash of the group is filed
    Body body;
};

// The groups, in the order their findings are reported. Each body lives in
// groups/<category>.cpp; "calls" judges buffers, inputs and status together.
constexpr GroupEntry kGroups[] = {
    {"sequences", "determinism", Sequences},
    {"startup", "startup", Startup},
    {"texts", "texts", Texts},
    {"calls", "buffers", Calls},
    {"reads", "buffers", Reads},
    {"determinism-1", "determinism", Determinism},
    {"determinism-2", "determinism", Determinism},
    {"determinism-long", "determinism", DeterminismLong},
    {"events", "events", Events},
    {"partials", "partials", Partials},
    {"parameters", "parameters", Parameters},
    {"signals", "signals", Signals},
    {"memory", "memory", Memory},
};

// What the parent judges from the records of several groups.
using Collector = void (*)(const std::vector<GroupOutcome>&, const DynamicOptions&, Report&);
constexpr Collector kCollectors[] = {CollectStartup, CollectDeterminism, CollectEvents, CollectHost};

}  // namespace

std::vector<Group> DynamicGroups(const DynamicOptions& options) {
    std::vector<Group> groups;
    for (const GroupEntry& g : kGroups) {
        const Body body = g.body;
        groups.push_back(Group{g.name, g.category, [body, options](ChildSession& s) { body(s, options); }});
        // Through the bridge the server puts the arrays against guard pages.
        if (options.bridged && groups.back().name == "reads") groups.back().environment = {{"GSI_BRIDGE_PAGE_GUARDS", "1"}};
        // The heap is measured in the child and the server it started.
        groups.back().ownServer = groups.back().category == "memory";
        if (options.bridged && options.probeStack) groups.back().environment.emplace_back("GSI_BRIDGE_PROBE_STACK", "1");
    }
    return groups;
}

Group StackProbeGroup() {
    return Group{"stack", "exports", [](ChildSession& s) { StackProbe(s, DynamicOptions{}); }, {{"GSI_BRIDGE_PROBE_STACK", "1"}}};
}

void CollectOutcomes(const std::vector<GroupOutcome>& outcomes, const DynamicOptions& options, const Limits& limits, Report& report) {
    std::uint64_t calls = 0;
    bool hung = false;
    bool loadHung = false;
    for (const GroupOutcome& o : outcomes) {
        calls += o.calls;
        for (const Finding& f : o.findings) {
            hung = hung || f.category == "hang";
            // The load limit is the whole check's: one finding however many loads it ended.
            if (f.id == "hang.load" && std::exchange(loadHung, true)) continue;
            // Both determinism runs check the sizes: the first run's finding stands for both.
            if (o.name != "determinism-2" || f.id != "determinism.sizes") report.checks.push_back(f);
        }
    }
    for (const Collector collect : kCollectors) collect(outcomes, options, report);
    if (!hung) {
        report.Add("hang.calls", Verdict::kPass, fmt::format("all {} calls in {} check processes returned within {:.1f} s", calls,
                                                             outcomes.size(), limits.callSeconds));
    }
}

}  // namespace kvo::check
