// What gsi-host does with a trace: show its calls, sum them up, check the
// host's calling order against the rules a GSI host keeps, and replay the
// calls against a library. Each works on the bytes of a trace and writes text
// to a TextSink; reading errors are TraceError (trace_reader.h).
#ifndef KVO_TRACE_TRACE_TOOLS_H
#define KVO_TRACE_TRACE_TOOLS_H

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gsi_calls.h"
#include "gsi_library.h"
#include "text_output.h"
#include "trace_reader.h"

namespace kvo::trace {

// ---------------------------------------------------------------------------
// show: one line per call, like strace. Notes appear as lines starting with '#'.
struct ShowOptions {
    std::uint64_t from = 1;                                          // first call number shown
    std::uint64_t count = std::numeric_limits<std::uint64_t>::max(); // calls shown at most
    std::string exportName;                                          // only calls of this export
};
// Throws TraceError for bytes that are no trace, after showing what could be read.
void ShowTrace(const std::vector<std::uint8_t>& trace, const ShowOptions& options, const TextSink& out);

// The line show prints for one call (without its newline).
std::string FormatCall(const CallRecord& call, std::uint64_t ticksPerSecond, bool finished = true);

// ---------------------------------------------------------------------------
// stats: calls and time per export, time in the library and outside it,
// events, restarts and the span of simulated time.
void StatsTrace(const std::vector<std::uint8_t>& trace, const TextSink& out);

// ---------------------------------------------------------------------------
// lint: the host's breaches of the calling order.
enum class LintRule {
    BeforeStart,        // a call that needs the started state before GSI_Initialize
    DerivativesWithoutOutputs,  // GSI_GetDX not after a GSI_GetY at the same time, inputs and states
    TimeBackwards,      // a time before the last event's, other than after a restart
    EventPassed,        // an announced event time passed without GSI_GetDiscY there
    EventWithoutDeltaT, // GSI_GetDiscY not followed by GSI_DeltaT before the next evaluation
    AfterStop,          // a model call after the library reported a stop
    MatrixNotComputed,  // a matrix selected with no computing call since its last hand-out
    SizesChanged,       // a size query's answer differs from its first answer after the start
};
const char* LintRuleName(LintRule rule);

struct LintFinding {
    std::uint64_t call;  // the number of the call that breaks the rule
    gsi::ExportId id;
    LintRule rule;
    std::string message;
};
// Throws TraceError for bytes that are no trace.
std::vector<LintFinding> LintTrace(const std::vector<std::uint8_t>& trace, std::string* endNote = nullptr);
// Prints the findings, one line each, and a count; returns how many there are.
std::size_t PrintLint(const std::vector<std::uint8_t>& trace, const TextSink& out);

// ---------------------------------------------------------------------------
// replay: the recorded calls, in order, with the recorded arguments, on a
// library; every result is compared with the recorded one.
struct ReplayOptions {
    enum class Compare { Bits, RelTol, Ulps };
    Compare compare = Compare::Bits;
    double relTol = 0.0;      // Compare::RelTol: |a - b| <= relTol * max(|a|, |b|)
    std::uint64_t ulps = 0;   // Compare::Ulps: at most this many units in the last place apart
};

// Each call into the library is made through this, when set, with the
// call's number and export: a host names the call for its crash handler.
using CallWrapper = std::function<void(std::uint64_t call, gsi::ExportId id, const std::function<void()>& invoke)>;

struct Divergence {
    std::uint64_t call = 0;
    gsi::ExportId id{};
    std::string argument;   // "xdot[0]", "status", "name"
    std::string recorded;
    std::string replayed;
    std::string distance;   // "3 ulps", "" for integers and texts
};

struct ReplayResult {
    std::uint64_t calls = 0;
    std::uint64_t divergingCalls = 0;
    std::optional<Divergence> first;
    std::string endNote;     // the trace was cut: where
};

// Throws TraceError for bytes that are no trace.
ReplayResult ReplayTrace(const std::vector<std::uint8_t>& trace, const GsiLibrary& library,
                         const ReplayOptions& options, const CallWrapper& around = {});
void PrintReplay(const ReplayResult& result, const TextSink& out);

// Whether a replayed number counts as the recorded one under the options.
bool SameResult(double recorded, double replayed, const ReplayOptions& options);
// Units in the last place between two doubles (0 for +0 and -0); for NaN, the maximum.
std::uint64_t UlpDistance(double a, double b);
// A double in its shortest exact form; a NaN with its payload's bits.
std::string FormatReal(double v);

}  // namespace kvo::trace

#endif  // KVO_TRACE_TRACE_TOOLS_H
