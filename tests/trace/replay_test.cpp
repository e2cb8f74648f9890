// replay: a recording made through the proxy, replayed on a fresh load of the
// same library, agrees bit for bit; a library with one changed coefficient
// diverges first where that coefficient first shows.
#include <cmath>
#include <cstdlib>
#include <limits>

#if defined(KVO_GSI_HOST)
#  include <sys/wait.h>
#endif

#include "trace_test_support.h"
#include "trace_tools.h"

namespace kvo::trace::testing {
namespace {

using gsi::ExportId;

std::vector<std::uint8_t> RecordTypicalRun(const TempDir& dir) {
    const std::string file = dir.File("typical.gsitrace");
    {
        const auto lib = LoadProxy(KVO_GSI_LIBRARY, file);
        TypicalRun(*lib);
    }
    return LoadTraceFile(file);
}

TEST(Replay, TheSameLibraryAnswersEveryCallAsRecorded) {
    TempDir dir;
    const std::vector<std::uint8_t> trace = RecordTypicalRun(dir);
    const ReplayResult r = ReplayTrace(trace, *GsiLibrary::FreshCopy(KVO_GSI_LIBRARY), {});
    EXPECT_EQ(r.calls, ReadCalls(trace).size());
    EXPECT_EQ(r.divergingCalls, 0U);
    EXPECT_FALSE(r.first.has_value()) << r.first->argument;
    EXPECT_TRUE(r.endNote.empty());
}

#if defined(KVO_CHANGED_LIBRARY)
// k_stiffness multiplies input 1, which first becomes nonzero at t = 0.0075:
// the derivatives of that point are the first result that differs.
TEST(Replay, AChangedCoefficientDivergesAtTheFirstCallItReaches) {
    TempDir dir;
    const std::vector<std::uint8_t> trace = RecordTypicalRun(dir);
    std::uint64_t expected = 0;
    for (const CallRecord& call : ReadCalls(trace)) {
        if (expected == 0 && call.id == ExportId::GSI_GetDX && call.args[1].in[1] != 0.0) expected = call.number;
    }
    ASSERT_NE(expected, 0U);
    const ReplayResult r = ReplayTrace(trace, *GsiLibrary::FreshCopy(KVO_CHANGED_LIBRARY), {});
    ASSERT_TRUE(r.first.has_value());
    EXPECT_EQ(r.first->call, expected);
    EXPECT_EQ(r.first->id, ExportId::GSI_GetDX);
    EXPECT_EQ(r.first->argument, "xdot[0]");
    EXPECT_NE(r.first->distance.find("ulps"), std::string::npos);
    EXPECT_GT(r.divergingCalls, 1U);  // the other points with input 1 on, and the partials
    std::string line;
    PrintReplay(r, [&](std::string_view text) { line += text; });
    EXPECT_EQ(line.find("first divergence: call " + std::to_string(expected) + " GSI_GetDX, xdot[0]"),
              0U)
        << line;
}
#endif

TEST(Replay, ComparesByBitsOrWithinTheGivenTolerance) {
    using Compare = ReplayOptions::Compare;
    const real_T nan1 = std::bit_cast<real_T>(std::uint64_t{0x7FF8000000000001});
    const real_T nan2 = std::bit_cast<real_T>(std::uint64_t{0x7FF8000000000002});
    const real_T one = 1.0;
    const real_T next = std::nextafter(1.0, 2.0);
    struct Case {
        real_T recorded, replayed;
        ReplayOptions options;
        bool same;
    };
    const Case cases[] = {
        {one, one, {}, true},
        {0.0, -0.0, {}, false},
        {0.0, -0.0, {Compare::Ulps, 0.0, 0}, true},
        {nan1, nan1, {}, true},
        {nan1, nan2, {}, false},
        {nan1, nan2, {Compare::Ulps, 0.0, 1}, true},
        {one, next, {}, false},
        {one, next, {Compare::Ulps, 0.0, 1}, true},
        {one, std::nextafter(next, 2.0), {Compare::Ulps, 0.0, 1}, false},
        {100.0, 100.0 + 1e-12, {Compare::RelTol, 1e-15, 0}, false},
        {100.0, 100.0 + 1e-12, {Compare::RelTol, 1e-13, 0}, true},
        {one, nan1, {Compare::RelTol, 1.0, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameResult(c.recorded, c.replayed, c.options), c.same) << c.recorded << " vs " << c.replayed;
    }
    EXPECT_EQ(UlpDistance(0.0, -0.0), 0U);
    EXPECT_EQ(UlpDistance(one, next), 1U);
    const real_T tiny = std::numeric_limits<real_T>::denorm_min();
    EXPECT_EQ(UlpDistance(-tiny, tiny), 2U);
}

#if defined(KVO_GSI_HOST)
// A run of the reference host recorded through the proxy: it keeps every rule
// of the calling order, and the same library replays it exactly.
TEST(Replay, AGsiHostRunReplaysWithoutDivergence) {
    TempDir dir;
    const std::string file = dir.File("host.gsitrace");
    SetEnv("GSI_TRACE_TARGET", KVO_GSI_LIBRARY);
    SetEnv("GSI_TRACE_FILE", file);
    UnsetEnv("GSI_TRACE_LOADS");
    const std::string command = std::string("\"") + KVO_GSI_HOST + "\" simulate \"" + KVO_TRACE_PROXY +
                                "\" --stop-time 0.25 --input 1=step:0.01:0:1 --input 3=step:0.1:0:100 --quiet --output \"" +
                                dir.File("run.csv") + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;  // NOLINT(cert-env33-c)
    const std::vector<std::uint8_t> trace = LoadTraceFile(file);
    const std::vector<LintFinding> findings = LintTrace(trace);
    EXPECT_TRUE(findings.empty()) << findings.front().message;
    const ReplayResult same = ReplayTrace(trace, *GsiLibrary::FreshCopy(KVO_GSI_LIBRARY), {});
    EXPECT_GT(same.calls, 1000U);
    EXPECT_EQ(same.divergingCalls, 0U);
    // The same through gsi-host's own commands, by their exit codes.
    const auto run = [](const std::string& arguments) {
        const std::string line = std::string("\"") + KVO_GSI_HOST + "\" " + arguments + " >/dev/null";
        const int status = std::system(line.c_str());  // NOLINT(cert-env33-c)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run("trace lint \"" + file + "\""), 0);
    EXPECT_EQ(run("replay \"" + file + "\" \"" + KVO_GSI_LIBRARY + "\""), 0);
#  if defined(KVO_CHANGED_LIBRARY)
    const ReplayResult changed = ReplayTrace(trace, *GsiLibrary::FreshCopy(KVO_CHANGED_LIBRARY), {});
    EXPECT_GT(changed.divergingCalls, 0U);
    EXPECT_EQ(run("replay \"" + file + "\" \"" + KVO_CHANGED_LIBRARY + "\""), 1);
#  endif
    EXPECT_EQ(run("trace show \"" + dir.File("run.csv") + "\""), 2);  // no trace
}
#endif

}  // namespace
}  // namespace kvo::trace::testing
