// The checks that run the library's code, as groups for RunGroups: each
// group runs in a fresh process on a fresh load.
#ifndef KVO_CHECK_DYNAMIC_CHECKS_H
#define KVO_CHECK_DYNAMIC_CHECKS_H

#include <vector>

#include "isolated.h"
#include "report.h"

namespace kvo::check {

struct DynamicOptions {
    bool quick = false;
    // The library runs in the bridge's server: the host's arrays are copied
    // there, so y and x cannot share memory and a guard page cannot be seen.
    bool bridged = false;
    // Through the bridge: every call goes through the server's stub that
    // checks the stack pointer (the scan left an export undecided).
    bool probeStack = false;
    // A further fresh load in a check process (the sequences' reloads and
    // their minimising); empty: none.
    LibraryOpener reopen;
    // Where each failing sequence is written as a trace (<check id>.gsitrace,
    // for gsi-host replay); empty: not written.
    std::string traceFolder;
};

// The groups, in the order their findings are reported. Two of them,
// "determinism-1" and "determinism-2", record the same call sequence for
// CompareDeterminism.
std::vector<Group> DynamicGroups(const DynamicOptions& options);

// Through the bridge, for exports whose calling convention the scan left
// undecided: one group that calls every export once through the server's
// stub that checks the stack pointer (category exports).
Group StackProbeGroup();

// Files the outcomes' findings in report, compares the two recorded runs
// (determinism) and adds the hang summary.
void CollectOutcomes(const std::vector<GroupOutcome>& outcomes, const DynamicOptions& options, const Limits& limits, Report& report);

}  // namespace kvo::check

#endif  // KVO_CHECK_DYNAMIC_CHECKS_H
