// Start-up, identity and size queries, and the calls made before the run starts.
#include <string>

#include "gsi_fixture.h"

namespace kvo {
namespace {

using TextFn = decltype(&::GSI_GetModelName);

// One row of the table: fn points to a member of GsiLibrary that is itself callable, so the same
// row can be applied to whichever loaded copy the test passes in.
struct TextQuery {
    const char* label;
    TextFn GsiLibrary::* fn;
    const char* text;
    int_T status;
};
const TextQuery kTextQueries[] = {
    {"version", &GsiLibrary::GSI_GetVersionNumber, "02.01", 0},
    {"creator", &GsiLibrary::GSI_GetSourceCreator, "ZEMRIK/KVO", 0},
    {"model name", &GsiLibrary::GSI_GetModelName, "kvo_controller", 0},
    {"host's model name", &GsiLibrary::GSI_GetZanthModelName, "", 1},
};

// The identity queries answer the same before and after the start.
void ExpectTextQueries(GsiLibrary& lib) {
    for (const auto& q : kTextQueries) {
        SCOPED_TRACE(q.label);
        // A new buffer for each row, so text left by the previous query cannot satisfy the check.
        auto buf = GuardedBuffer();
        // No row expects 7, so a query that leaves status unwritten fails.
        int_T status = 7;
        (lib.*q.fn)(buf.data(), &status);
        EXPECT_TRUE(HoldsExactly(buf, q.text));
        EXPECT_EQ(status, q.status);

        // A null buffer must give 1 even from the queries that otherwise report 0.
        status = 7;
        (lib.*q.fn)(nullptr, &status);
        EXPECT_EQ(status, 1);
    }
}

TEST_F(Loaded, TextQueriesBeforeStartCopyTextAndNothingBeyondIt) { ExpectTextQueries(*lib); }

TEST_F(Started, TextQueriesAfterStartCopyTextAndNothingBeyondIt) { ExpectTextQueries(*lib); }

struct CountQuery {
    const char* label;
    decltype(&::GSI_GetNumU) GsiLibrary::* fn;
    int_T beforeStart;
    int_T afterStart;
};
// Inputs, outputs and states count as 0 until the start; the other rows must give the same number
// in both passes.
const CountQuery kCountQueries[] = {
    {"inputs", &GsiLibrary::GSI_GetNumU, 0, 4},
    {"outputs", &GsiLibrary::GSI_GetNumY, 0, 1},
    {"states", &GsiLibrary::GSI_GetNumX, 0, 1},
    {"discrete values", &GsiLibrary::GSI_GetNumDiscX, 1, 1},
    {"parameters", &GsiLibrary::GSI_GetNumParameters, 2, 2},
    {"index", &GsiLibrary::GSI_GetIndex, 0, 0},
};

TEST_F(Loaded, CountsFollowTheStart) {
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& q : kCountQueries) {
            SCOPED_TRACE(std::string(q.label) + (pass == 0 ? " before start" : " after start"));
            // No row expects -1, so a count that was not written shows up.
            int_T count = -1;
            status = 7;
            (lib.get()->*q.fn)(&count, &status);
            EXPECT_EQ(count, pass == 0 ? q.beforeStart : q.afterStart);
            EXPECT_EQ(status, 0);
        }
        // After the first pass this starts the run. After the second it is a repeat, which leaves
        // status alone, so the 0 from the last query still meets the assertion.
        lib->GSI_Initialize(&status);
        ASSERT_EQ(status, 0);
    }
}

TEST_F(Loaded, CallsWithNothingToDoReportFixedStatusBeforeAndAfterStart) {
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "before start" : "after start");
        status = 7;
        lib->GSI_GetErrorTol(0, &status);
        EXPECT_EQ(status, 1);
        status = 7;
        lib->GSI_PutXdot(0, &status);
        EXPECT_EQ(status, 0);
        status = 7;
        lib->GSI_Terminate(&status);
        EXPECT_EQ(status, 0);
        // Starts the run for the second pass, after GSI_Terminate has already been called once
        // without a start.
        lib->GSI_Initialize(&status);
    }
}

// Unlike the calls in the next test, this one reports 0 before the start; the 42.0 shows that
// nothing was copied, in line with a state count of 0 at that point.
TEST_F(Loaded, StateBeforeStartCopiesNothing) {
    real_T x[1] = {42.0};
    status = 7;
    lib->GSI_GetX(x, &status);
    EXPECT_EQ(x[0], 42.0);
    EXPECT_EQ(status, 0);
}

// The calls that need a started run leave everything of the host's alone and
// report 1 before it; the run then starts as if they had not been made.
TEST_F(Loaded, CallsNeedingTheStartWriteOnlyStatusOneBeforeIt) {
    using Call = void (*)(GsiLibrary&, real_T* u, real_T* x, real_T* out, int_T* status);
    // The lambdas capture nothing and so convert to this plain function pointer. One signature for
    // all lets the loop check every array after each call, including those a call does not take.
    struct Case {
        const char* label;
        Call call;
    };
    const Case kCases[] = {
        {"GetY", [](GsiLibrary& l, real_T* u, real_T* x, real_T* out, int_T* s) { l.GSI_GetY(0.1, u, x, out, s); }},
        {"GetDX", [](GsiLibrary& l, real_T* u, real_T* x, real_T* out, int_T* s) { l.GSI_GetDX(0.1, u, x, out, s); }},
        {"GetDiscY",
         [](GsiLibrary& l, real_T* u, real_T* x, real_T* out, int_T* s) { l.GSI_GetDiscY(0.1, u, x, out, s); }},
        {"GetDiscX", [](GsiLibrary& l, real_T*, real_T*, real_T* out, int_T* s) { l.GSI_GetDiscX(out, s); }},
        {"DeltaT", [](GsiLibrary& l, real_T*, real_T*, real_T* out, int_T* s) { l.GSI_DeltaT(0.1, out, s); }},
        {"GetPartials compute",
         [](GsiLibrary& l, real_T* u, real_T* x, real_T* out, int_T* s) { l.GSI_GetPartials(0.1, u, x, out, 'D', 1, s); }},
        {"GetPartials select",
         [](GsiLibrary& l, real_T* u, real_T* x, real_T* out, int_T* s) { l.GSI_GetPartials(0.1, u, x, out, 'D', 0, s); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        // Set up anew for each case, so a stray write is blamed on the call that made it.
        real_T u[4] = {0.5, 1.0, 0.25, 2.0}, x[1] = {0.02}, out[4] = {-1.0, -1.0, -1.0, -1.0};
        status = 7;
        c.call(*lib, u, x, out, &status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(u[0], 0.5);
        EXPECT_EQ(u[1], 1.0);
        EXPECT_EQ(u[2], 0.25);
        EXPECT_EQ(u[3], 2.0);
        EXPECT_EQ(x[0], 0.02);
        for (real_T v : out) EXPECT_EQ(v, -1.0);
    }

    auto buf = GuardedBuffer();
    status = 7;
    // Here status comes before the text, the reverse of the text queries.
    lib->GSI_GetException(&status, buf.data());
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(HoldsExactly(buf, "generic msg"));

    lib->GSI_Initialize(&status);
    ASSERT_EQ(status, 0);
    // Neither start value is an expected result, so both calls must write. Had a refused call at
    // 0.1 left a trace, the time could read 0.1 instead of 0.0, or the first step could differ
    // from 0.005.
    real_T dt = 0.0, t = -1.0;
    lib->GSI_DeltaT(0.0, &dt, &status);
    EXPECT_EQ(dt, 0.005);
    lib->GSI_GetDiscX(&t, &status);
    EXPECT_EQ(t, 0.0);
}

TEST_F(Started, RepeatedInitializeChangesNothingAndLeavesStatusAlone) {
    real_T u[4] = {0, 1.0, 0, 0}, x[1] = {0.02}, y[1], dt = 0.0;
    // Gives the run something to lose: a time of 0.3, a state of 0.02 and a force. The GSI_DeltaT
    // call after it uses up the first hit of the schedule.
    lib->GSI_GetY(0.3, u, x, y, &status);
    lib->GSI_DeltaT(0.0, &dt, &status);
    ASSERT_EQ(dt, 0.005);

    // Terminating does not end the run: the next GSI_Initialize still counts as a repeat and
    // leaves the 7 in status, where a first start writes 0.
    lib->GSI_Terminate(&status);
    EXPECT_EQ(status, 0);
    status = 7;
    lib->GSI_Initialize(&status);
    EXPECT_EQ(status, 7);
    status = 7;
    lib->GSI_Initialize(&status);
    EXPECT_EQ(status, 7);

    real_T t = -1.0, state[1] = {-1.0}, xdot[1] = {0.0};
    lib->GSI_GetDiscX(&t, &status);
    // The time of the last outputs step; a run started afresh would give 0.0.
    EXPECT_EQ(t, 0.3);
    lib->GSI_GetX(state, &status);
    EXPECT_EQ(state[0], 0.02);
    // The force of the last outputs step is still there.
    lib->GSI_GetDX(0.3, u, x, xdot, &status);
    // With the same inputs and x at 0, the smoke test gets -8.0; the further -200.0 comes with x
    // at 0.02.
    EXPECT_EQ(xdot[0], -8.0 - 200.0);
    // The schedule carries on from its second hit.
    lib->GSI_DeltaT(0.0, &dt, &status);
    // A schedule that had begun again would give 0.005 here, as the first call did.
    EXPECT_EQ(dt, 0.01);
    int_T nu = 0;
    lib->GSI_GetNumU(&nu, &status);
    EXPECT_EQ(nu, 4);
}

}  // namespace
}  // namespace kvo
