// Fixtures for the black-box tests: every test gets a freshly loaded copy of
// the library named by GSI_LIBRARY, so its statics are as at load.
#ifndef KVO_TESTS_BLACKBOX_GSI_FIXTURE_H
#define KVO_TESTS_BLACKBOX_GSI_FIXTURE_H

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "gsi_library.h"

namespace kvo {

// A library that has been loaded but not started.
class Loaded : public ::testing::Test {
protected:
    void SetUp() override {
        const char* const file = std::getenv("GSI_LIBRARY");
        ASSERT_NE(file, nullptr) << "GSI_LIBRARY must name the library under test";
        lib = GsiLibrary::FreshCopy(file);
    }

    std::unique_ptr<GsiLibrary> lib;
    int_T status = -1;
};

// A library whose run has been started by its first GSI_Initialize.
class Started : public Loaded {
protected:
    void SetUp() override {
        Loaded::SetUp();
        if (HasFatalFailure()) return;
        lib->GSI_Initialize(&status);
        ASSERT_EQ(status, 0);
    }
};

// The bits of a double: equal bits, not merely equal values (0.0 vs -0.0, NaNs).
inline std::uint64_t Bits(real_T v) { return std::bit_cast<std::uint64_t>(v); }

// A text buffer filled with a guard byte, to show which bytes a call wrote.
constexpr char kGuard = '#';
inline std::array<char, 32> GuardedBuffer() {
    std::array<char, 32> buf;
    buf.fill(kGuard);
    return buf;
}

// True if no byte of buf from index first on was written.
inline ::testing::AssertionResult GuardIntactFrom(const std::array<char, 32>& buf, std::size_t first) {
    for (std::size_t i = first; i < buf.size(); ++i) {
        if (buf[i] != kGuard) return ::testing::AssertionFailure() << "byte " << i << " was written";
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult Untouched(const std::array<char, 32>& buf) { return GuardIntactFrom(buf, 0); }

// True if buf holds text with its terminating zero and nothing was written after it.
inline ::testing::AssertionResult HoldsExactly(const std::array<char, 32>& buf, const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    if (std::memcmp(buf.data(), text, n) != 0) {
        return ::testing::AssertionFailure() << "buffer does not start with \"" << text << "\"";
    }
    return GuardIntactFrom(buf, n);
}

}  // namespace kvo

#endif  // KVO_TESTS_BLACKBOX_GSI_FIXTURE_H
