// lint on small traces of a test host that breaks one rule each, recorded
// through the proxy; a host that keeps every rule gets no finding.
#include <functional>

#include "trace_test_support.h"
#include "trace_tools.h"

namespace kvo::trace::testing {
namespace {

// A minimal host: one set of buffers that the calls of a case share, so a changed x or status
// carries over to the next call. Start makes one call, Point and Event two each; the call numbers
// in the cases rest on that. The library is held by reference and must outlive the host.
struct Host {
    const GsiLibrary& lib;
    int_T status = 0;
    real_T u[4] = {0.0, 1.0, 0.0, 100.0};
    real_T x[1] = {0.0};
    real_T y[1] = {};
    real_T xdot[1] = {};
    real_T dt = 0.0;
    real_T m[4] = {};

    void Start() { lib.GSI_Initialize(&status); }
    // Outputs come before derivatives at the same time, inputs and state; the reverse order would
    // break the rule behind DerivativesWithoutOutputs.
    void Point(real_T t) {
        lib.GSI_GetY(t, u, x, y, &status);
        lib.GSI_GetDX(t, u, x, xdot, &status);
    }
    // GSI_DeltaT must follow GSI_GetDiscY so that the next event is announced; leaving it out is
    // the breach EventWithoutDeltaT.
    void Event(real_T t) {
        lib.GSI_GetDiscY(t, u, x, y, &status);
        lib.GSI_DeltaT(t, &dt, &status);
    }
};

// Calls are numbered from 1 in the order the host makes them. Without a rule, call is not looked
// at.
struct LintCase {
    const char* label;
    const char* library;
    std::function<void(Host&)> run;
    std::optional<LintRule> rule;  // none: a host that keeps every rule
    std::uint64_t call;            // where the one finding is
};

const LintCase kCases[] = {
    {"a host that keeps the rules", KVO_GSI_LIBRARY,
     [](Host& h) {
         h.Start();                                  // 1
         int_T n = 0;
         h.lib.GSI_GetNumU(&n, &h.status);           // 2
         h.lib.GSI_GetX(h.x, &h.status);             // 3
         h.lib.GSI_DeltaT(0.0, &h.dt, &h.status);    // 4: the next event at 0.005
         h.Point(0.002);
         h.Point(0.001);                             // an integrator's retried step goes back: allowed
         // The event time itself is evaluated once before the event: reaching 0.005 is allowed,
         // passing it is not.
         h.Point(0.005);
         h.Event(0.005);
         h.lib.GSI_GetPartials(0.005, h.u, h.x, h.m, 'A', 1, &h.status);
         // Compute 0 selects another matrix from the computation made for 'A' just above, which is
         // allowed once per matrix.
         h.lib.GSI_GetPartials(0.005, h.u, h.x, h.m, 'D', 0, &h.status);
         // Asking for a size again is no breach as long as the answer stays the same.
         h.lib.GSI_GetNumU(&n, &h.status);
         h.lib.GSI_Terminate(&h.status);
     },
     std::nullopt, 0},
    {"a model call before GSI_Initialize", KVO_GSI_LIBRARY,
     [](Host& h) {
         h.lib.GSI_GetModelName(nullptr, &h.status);       // 1: allowed before the start
         h.lib.GSI_GetY(0.0, h.u, h.x, h.y, &h.status);  // 2
         h.Start();
     },
     LintRule::BeforeStart, 2},
    {"GSI_GetDX at another state than GSI_GetY", KVO_GSI_LIBRARY,
     [](Host& h) {
         h.Start();
         h.lib.GSI_GetY(0.001, h.u, h.x, h.y, &h.status);  // 2
         // A difference of 1e-9 is enough: the state must be the one GSI_GetY was given, not
         // merely close to it.
         h.x[0] = 1e-9;
         h.lib.GSI_GetDX(0.001, h.u, h.x, h.xdot, &h.status);  // 3
     },
     LintRule::DerivativesWithoutOutputs, 3},
    {"time before the last event", KVO_GSI_LIBRARY,
     [](Host& h) {
         h.Start();
         h.lib.GSI_DeltaT(0.0, &h.dt, &h.status);  // 2
         h.Point(0.005);                           // 3, 4
         h.Event(0.005);                           // 5, 6
         // Both calls go back before the event at 0.005, yet a single finding is expected, at the
         // first of them.
         h.Point(0.004);                           // 7, 8
     },
     LintRule::TimeBackwards, 7},
    {"an announced event passed", KVO_GSI_LIBRARY,
     [](Host& h) {
         h.Start();
         h.lib.GSI_DeltaT(0.0, &h.dt, &h.status);  // 2: next event at 0.005
         h.Point(0.004);                           // 3, 4
         // 0.006 lies beyond the announced 0.005 with no event handled between. The finding
         // belongs to GSI_GetY, the first call of the pair.
         h.Point(0.006);                           // 5
     },
     LintRule::EventPassed, 5},
    {"GSI_GetDiscY without GSI_DeltaT", KVO_GSI_LIBRARY,
     [](Host& h) {
         h.Start();
         h.lib.GSI_DeltaT(0.0, &h.dt, &h.status);               // 2
         // The finding is placed here, at the event left incomplete, although only the next call
         // shows that GSI_DeltaT did not follow.
         h.lib.GSI_GetDiscY(0.005, h.u, h.x, h.y, &h.status);   // 3
         h.Point(0.005);                                        // 4: evaluates before the schedule moves on
     },
     LintRule::EventWithoutDeltaT, 3},
    {"calls after a stop", KVO_STOPPING_LIBRARY,
     [](Host& h) {
         h.Start();
         h.lib.GSI_GetY(0.0, h.u, h.x, h.y, &h.status);  // 2: status 1, the model asks to stop
         char message[32];
         h.lib.GSI_GetException(&h.status, message);      // 3: allowed, status 3
         // Asking for the message and terminating stay allowed after a stop; evaluating the model
         // does not, so this is the one finding.
         h.lib.GSI_GetDX(0.0, h.u, h.x, h.xdot, &h.status);  // 4
         h.lib.GSI_Terminate(&h.status);                  // allowed
     },
     LintRule::AfterStop, 4},
    {"a matrix selected twice from one computation", KVO_GSI_LIBRARY,
     [](Host& h) {
         h.Start();
         h.lib.GSI_GetPartials(0.0, h.u, h.x, h.m, 'A', 1, &h.status);  // 2
         h.lib.GSI_GetPartials(0.0, h.u, h.x, h.m, 'B', 0, &h.status);  // 3
         // Call 3 has already taken 'B' from the computation of call 2, so a second 'B' needs a
         // new one with compute 1.
         h.lib.GSI_GetPartials(0.0, h.u, h.x, h.m, 'B', 0, &h.status);  // 4
     },
     LintRule::MatrixNotComputed, 4},
    {"sizes that change after the start", KVO_GROWING_LIBRARY,
     [](Host& h) {
         h.Start();
         int_T n = 0;
         h.lib.GSI_GetNumU(&n, &h.status);  // 2: 1
         h.lib.GSI_GetNumY(&n, &h.status);  // 3
         // The first answer, from call 2, is the reference; the breach shows only when this one
         // differs.
         h.lib.GSI_GetNumU(&n, &h.status);  // 4: 2
     },
     LintRule::SizesChanged, 4},
};

TEST(Lint, FindsEachBreachAtItsCall) {
    for (const LintCase& c : kCases) {
        SCOPED_TRACE(c.label);
        // Each case gets a new folder, so no trace of an earlier case can be read by mistake.
        TempDir dir;
        const std::string file = dir.File("lint.gsitrace");
        {
            // Most of these hosts never call GSI_Terminate, so the trace is complete only once lib
            // is unloaded at the end of this block. Host is declared after lib and so goes first,
            // which keeps its reference valid.
            const auto lib = LoadProxy(c.library, file);
            Host host{*lib};
            c.run(host);
        }
        const std::vector<std::uint8_t> trace = LoadTraceFile(file);
        const std::vector<LintFinding> findings = LintTrace(trace);
        if (!c.rule) {
            // The message is evaluated only when the check fails, and then there is a first
            // finding to show.
            EXPECT_TRUE(findings.empty()) << findings.front().message;
            continue;
        }
        ASSERT_EQ(findings.size(), 1U) << findings.front().message;
        EXPECT_EQ(findings[0].rule, *c.rule) << findings[0].message;
        EXPECT_EQ(findings[0].call, c.call) << findings[0].message;
    }
}

}  // namespace
}  // namespace kvo::trace::testing
