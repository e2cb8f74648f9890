/*
 * Loads a fresh copy of the library named by GSI_LIBRARY, starts it, then checks the input count
 * and one derivative, computing the outputs before the derivatives.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "gsi_library.h"

namespace kvo {
namespace {

TEST(Smoke, LoadsAndStarts) {
    auto lib = GsiLibrary::FreshCopy(std::getenv("GSI_LIBRARY"));
    int_T status = -1;
    lib->GSI_Initialize(&status);
    EXPECT_EQ(status, 0);
    int_T nu = 0;
    lib->GSI_GetNumU(&nu, &status);
    EXPECT_EQ(nu, 4);
    real_T u[4] = {0, 1.0, 0, 0}, x[1] = {0.0}, y[1], xdot[1];
    lib->GSI_GetY(0.0, u, x, y, &status);
    lib->GSI_GetDX(0.0, u, x, xdot, &status);
    EXPECT_EQ(xdot[0], -8.0);
}

}  // namespace
}  // namespace kvo
