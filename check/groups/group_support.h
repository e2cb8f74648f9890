// What the groups of dynamic checks share: problems gathered over many
// calls, the child's view of a started library, and small helpers.
#ifndef KVO_CHECK_GROUPS_GROUP_SUPPORT_H
#define KVO_CHECK_GROUPS_GROUP_SUPPORT_H

#include <string>
#include <utility>
#include <vector>

#include "call_harness.h"
#include "dynamic_checks.h"
#include "isolated.h"
#include "report.h"

namespace kvo::check {

using Id = gsi::ExportId;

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
    [[nodiscard]] std::string Text() const;
    // Adds a pass with passDetail or a fail with the problems.
    void Report(ChildSession& s, const std::string& id, const std::string& passDetail, Verdict failVerdict = Verdict::kFail) const;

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
    // GSI_Initialize, the sizes, inputs 0 and the library's states.
    int_T Start();
    // The raw answer of a size query: value and status.
    std::pair<int_T, int_T> Size(Id id) {
        const CallResult r = Call(id);
        return {r.IntOut(), r.Status()};
    }
    std::vector<real_T> Parameters() { return Call(Id::GSI_GetParameters).Reals(); }
    // GSI_GetY then GSI_GetDX at the point, as a host evaluates.
    void Evaluate(real_T t, std::vector<real_T>* y = nullptr, std::vector<real_T>* xdot = nullptr);
    // The four matrices: one computing call, three selecting ones.
    std::vector<std::vector<real_T>> Partials();
};

std::string SizesText(const gsi::Sizes& z);
bool SameSizes(const gsi::Sizes& a, const gsi::Sizes& b);
bool SameBits(const std::vector<real_T>& a, const std::vector<real_T>& b);
// The exports in a host's order: GSI_Initialize left out, GSI_GetY before GSI_GetDX.
std::vector<Id> HostOrder();
// The by-value arguments a first call of each export gets.
void DefaultsFor(Id id, Driver& d, const std::vector<real_T>& parameters);
// The status an export documents at its return after the start, for a call
// with its buffers given: the two queries that offer nothing give 1, the
// outputs 0 or 1 (a stop), every other export 0. A parameter index or count
// outside the library's own count is the implementer's to answer (any
// status); GSI_GetException's code is judged by signals.
bool StatusAsDocumented(Id id, int_T status, const CallInputs& in, const gsi::Sizes& sizes);
const char* DocumentedStatus(Id id);
// The entries of GSI_GetPartials's u and x not given back within 1e-12
// relative (a NaN or an infinity given back as it was counts as given back).
std::vector<std::string> NotGivenBack(const CallResult& r);
// A dt to step by: the one given when it is finite and positive, else 1 ms.
real_T StepOf(const std::vector<real_T>& dt);

// A restart raised as a host that lays y over x raises it: the state check
// of GSI_GetY then compares the outputs written over x with the states.
struct RaiseOutcome {
    bool expected = false;     // the outputs written over x differ from the states
    std::string call;          // the call that laid y over x
    std::vector<real_T> x;     // the states handed in
    std::vector<real_T> y;     // the outputs of those states with separate arrays
};

// States moved away from x by scale (1 + |x|).
std::vector<real_T> Away(const std::vector<real_T>& x, double scale);
// GSI_GetUserAction until it gives 0 (at most three times): its last answer.
int_T AcknowledgePending(Driver& d);
// GSI_GetY with y laid over x, at states a little, then far away from from,
// until the outputs differ from the states.
RaiseOutcome RaiseRestart(Driver& d, const std::vector<real_T>& from);

// The outcome of the group named name, or null.
const GroupOutcome* Outcome(const std::vector<GroupOutcome>& outcomes, const char* name);

// The groups' bodies, one file per category (or family of categories).
void Startup(ChildSession& s, const DynamicOptions& options);
void Texts(ChildSession& s, const DynamicOptions& options);
void Calls(ChildSession& s, const DynamicOptions& options);
void Reads(ChildSession& s, const DynamicOptions& options);
void StackProbe(ChildSession& s, const DynamicOptions& options);
void Determinism(ChildSession& s, const DynamicOptions& options);
void DeterminismLong(ChildSession& s, const DynamicOptions& options);
void Events(ChildSession& s, const DynamicOptions& options);
void Partials(ChildSession& s, const DynamicOptions& options);
void Parameters(ChildSession& s, const DynamicOptions& options);
void Signals(ChildSession& s, const DynamicOptions& options);
void Memory(ChildSession& s, const DynamicOptions& options);
void Sequences(ChildSession& s, const DynamicOptions& options);

// What the parent judges from the groups' records.
void CollectStartup(const std::vector<GroupOutcome>& outcomes, const DynamicOptions& options, Report& report);
void CollectDeterminism(const std::vector<GroupOutcome>& outcomes, const DynamicOptions& options, Report& report);
void CollectEvents(const std::vector<GroupOutcome>& outcomes, const DynamicOptions& options, Report& report);
void CollectHost(const std::vector<GroupOutcome>& outcomes, const DynamicOptions& options, Report& report);

}  // namespace kvo::check

#endif  // KVO_CHECK_GROUPS_GROUP_SUPPORT_H
