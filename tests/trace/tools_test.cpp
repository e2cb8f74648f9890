// show and stats on a recorded run: what they print and what they select.
#include <sstream>

#include "trace_test_support.h"
#include "trace_tools.h"

namespace kvo::trace::testing {
namespace {

// Splits at each '\n'. The newline that ends the last line adds no empty entry, so the size of the
// result is the number of lines printed.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Makes a fresh recording for each test and decodes it once more into calls_, so that the tests
// can compare printed counts with the reader's own.
class RecordedRun : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string file = dir_.File("run.gsitrace");
        {
            // lib goes out of scope with this block, before the file is loaded below.
            const auto lib = LoadProxy(KVO_GSI_LIBRARY, file);
            TypicalRun(*lib);
        }
        trace_ = LoadTraceFile(file);
        calls_ = ReadCalls(trace_);
    }

    std::string Show(const ShowOptions& options) const {
        std::string out;
        ShowTrace(trace_, options, [&](std::string_view text) { out += text; });
        return out;
    }

    TempDir dir_;
    std::vector<std::uint8_t> trace_;
    std::vector<CallRecord> calls_;
};

TEST_F(RecordedRun, ShowPrintsOneLinePerCallAndSelectsByNumberAndExport) {
    std::vector<std::string> lines = Lines(Show({}));
    std::size_t callLines = 0;
    // rfind with position 0 matches only at the start of the line, so a '#' inside a call's text
    // still counts as a call.
    for (const std::string& line : lines) callLines += line.rfind('#', 0) == 0 ? 0 : 1;
    EXPECT_EQ(callLines, calls_.size());

    // From call 12, two calls, any export: 12 and 13, with no header line before them.
    lines = Lines(Show({12, 2, ""}));
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].rfind("     12  ", 0), 0U) << lines[0];
    EXPECT_EQ(lines[1].rfind("     13  ", 0), 0U) << lines[1];

    // The name matches without its GSI_ prefix here, and with it further down.
    lines = Lines(Show({1, 2, "GetDiscY"}));
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[0].find("  GSI_GetDiscY(t=0.005, u=[0, 0, 0, 0], x=[0], y=[0]) = 0  <"), std::string::npos) << lines[0];

    lines = Lines(Show({1, 1, "GSI_GetModelName"}));
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("GSI_GetModelName(name=\"kvo_controller\") = 0"), std::string::npos) << lines[0];

    // An unknown name is an error, not an empty selection.
    EXPECT_THROW(Show({1, 1, "GSI_NoSuchExport"}), TraceError);
}

TEST_F(RecordedRun, StatsCountCallsEventsAndSimulatedTime) {
    std::string out;
    StatsTrace(trace_, [&](std::string_view text) { out += text; });
    EXPECT_NE(out.find("calls " + std::to_string(calls_.size()) + " over "), std::string::npos) << out;
    EXPECT_NE(out.find("events 3 (GSI_GetDiscY), restarts 0"), std::string::npos) << out;
    EXPECT_NE(out.find("simulated time 0 to 0.015 s"), std::string::npos) << out;
    bool getY = false;
    // The space after GSI_GetY keeps out longer names that begin the same way, and the spaces
    // around 12 keep out numbers such as 112 or 120.
    for (const std::string& line : Lines(out)) getY = getY || (line.rfind("GSI_GetY ", 0) == 0 && line.find(" 12 ") != std::string::npos);
    EXPECT_TRUE(getY) << out;
}

}  // namespace
}  // namespace kvo::trace::testing
