// Errors of the host, each with the exit code the program ends with, and the
// one table of exit codes that every --help footer prints and host/README.md
// shows (a host test compares the two).
#ifndef KVO_HOST_HOST_ERROR_H
#define KVO_HOST_HOST_ERROR_H

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "run_error.h"  // ExitCode, HostError: shared with the simulation library

namespace kvo {

struct ExitCodeRow {
    ExitCode code;
    const char* help;  // the short text of --help
};

// Every exit code, in order; --help prints these, then the signals.
inline constexpr ExitCodeRow kExitCodes[] = {
    {ExitCode::kOk, "success"},
    {ExitCode::kFindings, "findings: a check failed, trace lint found a breach, replay found a divergence, a sweep run failed"},
    {ExitCode::kUsage, "bad command line, option value, input table or index, or a LIBRARY that is no library"},
    {ExitCode::kLibrary,
     "library cannot be loaded, is not a GSI library, misbehaves (a failed status, a bad value) or crashed"},
    {ExitCode::kModelStop, "the model asked to stop"},
    {ExitCode::kIntegrator, "integrator failure"},
    {ExitCode::kOutput, "results, plot or standard output could not be written"},
    {ExitCode::kMemory, "out of memory"},
    {ExitCode::kInternal, "internal error of the host"},
};
inline constexpr const char* kSignalExitHelp = "ended by signal N (129 SIGHUP, 130 SIGINT, 143 SIGTERM)";

namespace detail {
constexpr bool InTable(ExitCode code) {
    return std::any_of(std::begin(kExitCodes), std::end(kExitCodes),
                       [code](const ExitCodeRow& row) { return row.code == code; });
}
constexpr bool Ascending() {
    for (std::size_t i = 1; i < std::size(kExitCodes); ++i) {
        if (static_cast<int>(kExitCodes[i - 1].code) >= static_cast<int>(kExitCodes[i].code)) return false;
    }
    return static_cast<int>(kExitCodes[std::size(kExitCodes) - 1].code) < kSignalBase;
}
}  // namespace detail
static_assert(detail::InTable(ExitCode::kOk) && detail::InTable(ExitCode::kFindings) &&
                  detail::InTable(ExitCode::kUsage) && detail::InTable(ExitCode::kLibrary) &&
                  detail::InTable(ExitCode::kModelStop) && detail::InTable(ExitCode::kIntegrator) &&
                  detail::InTable(ExitCode::kOutput) && detail::InTable(ExitCode::kMemory) &&
                  detail::InTable(ExitCode::kInternal),
              "every exit code has its row in kExitCodes");
static_assert(detail::Ascending(), "kExitCodes lists each code once, in order, below the signal codes");

}  // namespace kvo

#endif  // KVO_HOST_HOST_ERROR_H
