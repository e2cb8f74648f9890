// Fixtures of the white-box tests, which link the library's objects into one
// process: each test starts from the statics as they are at load.
#ifndef KVO_TESTS_WHITEBOX_STATIC_STATE_H
#define KVO_TESTS_WHITEBOX_STATIC_STATE_H

#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

#include "gsi_exports.h"
#include "interface_state.h"
#include "model.h"
#include "reset_to_load.h"

namespace kvo {

// A process whose library statics are as at load.
class AtLoad : public ::testing::Test {
protected:
    void SetUp() override { ResetToLoad(); }
    void TearDown() override { ResetToLoad(); }
    int_T status = -1;
};

// The same, started by GSI_Initialize.
class StartedRun : public AtLoad {
protected:
    void SetUp() override {
        AtLoad::SetUp();
        GSI_Initialize(&status);
        ASSERT_EQ(status, 0);
    }
};

inline std::uint64_t Bits(real_T v) { return std::bit_cast<std::uint64_t>(v); }
inline std::uint32_t Bits(real32_T v) { return std::bit_cast<std::uint32_t>(v); }

}  // namespace kvo

#endif  // KVO_TESTS_WHITEBOX_STATIC_STATE_H
