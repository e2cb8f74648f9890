// Only GSI_GetPartials may use the heap: a whole run of the other 27 exports,
// their failure paths included, makes no heap request and no release.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "gsi_library.h"
#include "heap_counter.h"

namespace kvo {
namespace {

class HeapUse : public ::testing::Test {
protected:
    void SetUp() override {
        if (!KVO_HEAP_COUNTER) GTEST_SKIP() << "a sanitizer owns the allocator";
        const char* const file = std::getenv("GSI_LIBRARY");
        ASSERT_NE(file, nullptr) << "GSI_LIBRARY must name the library under test";
        lib = GsiLibrary::FreshCopy(file);
    }

    std::unique_ptr<GsiLibrary> lib;
};

// Every export but GSI_GetPartials, before and after the start, on the paths a
// host takes in a run and on the failure paths. Nothing here allocates itself.
void RunEveryOtherExport(const GsiLibrary& lib) {
    int_T status = 0, count = 0, flag = 0;
    char text[32];
    real_T u[4] = {0.0, 1.0, 0.0, 0.5}, x[1] = {0.0}, y[1], xdot[1], value = 0.0, dt = 0.0;
    real_T parameters[2];

    // Before the start.
    lib.GSI_GetY(0.0, u, x, y, &status);
    lib.GSI_GetDX(0.0, u, x, xdot, &status);
    lib.GSI_GetDiscY(0.0, u, x, y, &status);
    lib.GSI_GetDiscX(&value, &status);
    lib.GSI_DeltaT(0.0, &dt, &status);
    lib.GSI_GetException(&status, text);
    lib.GSI_GetNumX(&count, &status);
    lib.GSI_GetX(x, &status);

    lib.GSI_Initialize(&status);
    lib.GSI_Initialize(&status);
    lib.GSI_GetVersionNumber(text, &status);
    lib.GSI_GetVersionNumber(nullptr, &status);
    lib.GSI_GetSourceCreator(text, &status);
    lib.GSI_GetSourceCreator(nullptr, &status);
    lib.GSI_GetModelName(text, &status);
    lib.GSI_GetModelName(nullptr, &status);
    lib.GSI_GetZanthModelName(text, &status);
    lib.GSI_GetZanthModelName(nullptr, &status);
    lib.GSI_GetErrorTol(0, &status);
    lib.GSI_GetIndex(&count, &status);
    lib.GSI_GetNumU(&count, &status);
    lib.GSI_GetNumY(&count, &status);
    lib.GSI_GetNumX(&count, &status);
    lib.GSI_GetNumDiscX(&count, &status);
    lib.GSI_GetNumParameters(&count, &status);

    lib.GSI_GetParameters(parameters, &status);
    for (int_T index = -1; index <= 3; ++index) {
        lib.GSI_GetParameterName(index, text, &status);
        lib.GSI_GetParameterName(index, nullptr, &status);
    }
    lib.GSI_SetParameters(2, parameters, &status);
    lib.GSI_SetParameters(3, parameters, &status);

    lib.GSI_GetX(x, &status);
    lib.GSI_DeltaT(0.0, &dt, &status);
    for (int step = 0; step < 100; ++step) {
        const real_T t = 1e-4 * step;
        lib.GSI_GetY(t, u, x, y, &status);
        lib.GSI_GetDX(t, u, x, xdot, &status);
        lib.GSI_PutXdot(0, &status);
        x[0] += 1e-4 * xdot[0];
        if (step % 50 == 49) {
            lib.GSI_GetDiscY(t, u, x, y, &status);
            lib.GSI_GetDiscX(&value, &status);
            lib.GSI_DeltaT(t, &dt, &status);
        }
    }

    // A restart: y laid over x makes the state check find a difference.
    x[0] = 0.5;
    lib.GSI_GetY(0.02, u, x, x, &status);
    lib.GSI_GetSensorTrigger(0.0, &value, &status);
    lib.GSI_GetUserAction(0.0, &flag, &status);
    lib.GSI_GetUserAction(0.0, &flag, &status);
    lib.GSI_GetSensorTrigger(0.0, &value, &status);
    lib.GSI_GetSensorAction(&flag, "restart", 0, &status);
    lib.GSI_GetSensorAction(&flag, "stop", 0, &status);
    lib.GSI_GetSensorAction(&flag, nullptr, 0, &status);
    lib.GSI_GetException(&status, text);
    lib.GSI_GetException(&status, nullptr);
    lib.GSI_Terminate(&status);
}

TEST_F(HeapUse, NoExportButGetPartialsUsesTheHeap) {
    const HeapCount before = CountHeap();
    RunEveryOtherExport(*lib);
    const HeapCount after = CountHeap();
    EXPECT_EQ(after.requests - before.requests, 0);
    EXPECT_EQ(after.releases - before.releases, 0);
}

// The counter sees the library's own requests: a linearisation's blocks are
// counted, and all of them are given back once the four matrices are taken.
TEST_F(HeapUse, LinearisationRequestsAreCounted) {
    int_T status = -1;
    lib->GSI_Initialize(&status);
    real_T u[4] = {}, x[1] = {}, a[1], b[4], c[1], d[4];
    const HeapCount before = CountHeap();
    lib->GSI_GetPartials(0.0, u, x, a, 'A', 1, &status);
    const HeapCount computed = CountHeap();
    lib->GSI_GetPartials(0.0, u, x, b, 'B', 0, &status);
    lib->GSI_GetPartials(0.0, u, x, c, 'C', 0, &status);
    lib->GSI_GetPartials(0.0, u, x, d, 'D', 0, &status);
    const HeapCount after = CountHeap();
    EXPECT_GT(computed.requests - before.requests, 0);
    EXPECT_EQ(after.requests - before.requests, after.releases - before.releases);
}

}  // namespace
}  // namespace kvo
