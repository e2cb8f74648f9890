// Errors of a run, each with the exit code gsi-host ends with; the FMU
// wrapper reports them as FMI errors with their text.
#ifndef KVO_SIM_RUN_ERROR_H
#define KVO_SIM_RUN_ERROR_H

#include <stdexcept>
#include <string>

namespace kvo {

enum class ExitCode : int {
    kOk = 0,
    kFindings = 1,       // the command ran and judged: a check failed, a lint breach, a replay divergence
    kUsage = 2,          // bad command line, option value, input table or input index
    kLibrary = 3,        // library unreadable, not a GSI library, misbehaving or crashed
    kModelStop = 4,      // the model asked to stop
    kIntegrator = 5,     // CVODE failed
    kOutput = 6,         // results, plot or standard output could not be written
    kMemory = 7,         // the host ran out of memory
    kInternal = 70,      // a fault of the host itself (as sysexits' EX_SOFTWARE)
};
// A run ended by SIGINT, SIGTERM or SIGHUP exits with kSignalBase + the signal's number.
inline constexpr int kSignalBase = 128;

class HostError : public std::runtime_error {
public:
    HostError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ExitCode code() const { return code_; }

private:
    ExitCode code_;
};

inline HostError UsageError(const std::string& message) { return HostError(ExitCode::kUsage, message); }

}  // namespace kvo

#endif  // KVO_SIM_RUN_ERROR_H
