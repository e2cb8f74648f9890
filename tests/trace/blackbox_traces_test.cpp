// Run after the black-box suite has run through the proxy: every load of the
// proxy left a trace of its own, and each reads to its end.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "trace_reader.h"

namespace kvo::trace {
namespace {

namespace fs = std::filesystem;

// After the black-box suite ran through the proxy (KVO_TRACE_DIR names the
// folder of its traces): a trace per load, each whole.
TEST(BlackBoxTraces, EveryLoadLeftAWholeTrace) {
    const char* folder = std::getenv("KVO_TRACE_DIR");
    ASSERT_NE(folder, nullptr) << "KVO_TRACE_DIR must name the folder of the traces";
    std::size_t traces = 0;
    std::uint64_t calls = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::vector<std::uint8_t> bytes = LoadTraceFile(entry.path().string());
        const TraceSummary s = ReadTrace(bytes.data(), bytes.size());
        EXPECT_TRUE(s.ok) << entry.path() << ": " << s.error;
        EXPECT_FALSE(s.truncated) << entry.path();
        ++traces;
        calls += s.calls;
    }
    EXPECT_GT(traces, 20U);
    EXPECT_GT(calls, 100U);
}

}  // namespace
}  // namespace kvo::trace
