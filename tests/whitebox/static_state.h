// The white-box tests link the library's objects into one process, where its
// statics persist from test to test. ResetToLoad puts them back as they are
// when the library is loaded.
#ifndef KVO_TESTS_WHITEBOX_STATIC_STATE_H
#define KVO_TESTS_WHITEBOX_STATIC_STATE_H

#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

#include "gsi_exports.h"
#include "interface_state.h"
#include "model.h"

namespace kvo {

// Frees any held Jacobian block, restores the heap allocator, and zeroes every
// record, array and vector, but for the parameters' defaults.
void ResetToLoad();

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
