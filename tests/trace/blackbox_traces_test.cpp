// Run after the black-box suite has run through the proxy: every load of the
// proxy left a trace of its own, each reads to its end, and each replays on
// a fresh load of the library (GSI_LIBRARY) with no divergence.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "gsi_library.h"
#include "trace_reader.h"
#include "trace_tools.h"

namespace kvo::trace {
namespace {

namespace fs = std::filesystem;

// After the black-box suite ran through the proxy (KVO_TRACE_DIR names the
// folder of its traces): a trace per load, each whole.
TEST(BlackBoxTraces, EveryLoadLeftAWholeTrace) {
    const char* folder = std::getenv("KVO_TRACE_DIR");
    ASSERT_NE(folder, nullptr) << "KVO_TRACE_DIR must name the folder of the traces";
    ASSERT_NE(std::getenv("GSI_LIBRARY"), nullptr) << "GSI_LIBRARY must name the library the traces replay on";
    std::size_t traces = 0;
    std::uint64_t calls = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::vector<std::uint8_t> bytes = LoadTraceFile(entry.path().string());
        const TraceSummary s = ReadTrace(bytes.data(), bytes.size());
        EXPECT_TRUE(s.ok) << entry.path() << ": " << s.error;
        EXPECT_FALSE(s.truncated) << entry.path();
        const ReplayResult r = ReplayTrace(bytes, *GsiLibrary::FreshCopy(std::getenv("GSI_LIBRARY")), {});
        EXPECT_EQ(r.divergingCalls, 0U) << entry.path() << ": first divergence at call " << (r.first ? r.first->call : 0)
                                        << " " << (r.first ? r.first->argument : "");
        ++traces;
        calls += s.calls;
    }
    EXPECT_GT(traces, 20U);
    EXPECT_GT(calls, 100U);
}

}  // namespace
}  // namespace kvo::trace
