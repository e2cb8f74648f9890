// gsi-host: loads a GSI library and describes, simulates or linearises it.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "host_error.h"
#include "info.h"
#include "linearize.h"
#include "simulate.h"

namespace kvo {
namespace {

constexpr const char* kHelp = R"(usage: gsi-host COMMAND LIBRARY [options]

Loads any library that exports the 28 GSI_ functions and drives it as a host
simulation program does. Signals are labelled u0.. (inputs), x0.. (states)
and y0.. (outputs), numbered from 0 as the library counts them; an index I
may be written 3 or u3 (x3 for a state).

commands:
  info LIBRARY [--json]
      identity texts, sizes, start state and parameters (index, name, value)

  simulate LIBRARY [options]
      integrates the continuous states with CVODE (BDF, Newton, dense) and
      stops at every discrete event the library announces
      --stop-time T        end of the run in seconds (default 0.25)
      --input I=SIGNAL     input I as one of (repeatable):
                             V or const:V              constant
                             step:T[:FROM:TO]          FROM before T, TO from T on (default 0, 1)
                             ramp:T0:T1:FROM:TO        linear from FROM at T0 to TO at T1
                             sine:AMP:FREQ_HZ[:PHASE_DEG[:OFFSET]]
      --table FILE.csv     inputs from a table: header time,u<I>[:hold],...
                           then rows of numbers; linear between rows, or held
                           from each row on with :hold (discrete inputs)
      --param NAME=VALUE   overrides a parameter by name (repeatable)
      --rtol R, --atol A   CVODE tolerances (default 1e-6, 1e-10)
      --interval DT        output rows every DT seconds (default stop time / 1000);
                           every discrete event gets a row as well
      --max-steps N        CVODE steps allowed between two stops (default 100000)
      --output FILE.csv    results (default: standard output); columns time,
                           event (0 output row, 1 event, 2 event with restart),
                           inputs, states, outputs
      --plot FILE.svg|FILE.png   draws outputs and inputs with gnuplot
      --quiet              no summary and no progress bar on standard error

  linearize LIBRARY [options]
      A, B, C, D from GSI_GetPartials beside the host's own estimate with an
      error bound per entry, eigenvalues of A, steady-state gain -C A^-1 B + D
      --time T             time of the operating point (default 0)
      --state I=V          state I (default: the library's start state)
      --input I=SIGNAL     input I at time T (default 0), as for simulate
      --param NAME=VALUE   overrides a parameter by name
      --json               machine-readable output

exit codes: 0 success, 1 internal error, 2 bad command line, option value,
input table or index, 3 library cannot be loaded, is not a GSI library or
misbehaves, 4 the model asked to stop, 5 integrator failure, 6 results or plot
could not be written
)";

int Run(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fputs(kHelp, stderr);
        return static_cast<int>(ExitCode::kUsage);
    }
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (command == "info") return RunInfo(rest);
    if (command == "simulate") return RunSimulate(rest);
    if (command == "linearize" || command == "linearise") return RunLinearize(rest);
    throw UsageError("unknown command '" + command + "' (use info, simulate or linearize; see gsi-host --help)");
}

}  // namespace
}  // namespace kvo

int main(int argc, char** argv) {
    try {
        return kvo::Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const kvo::HostError& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "gsi-host: %s\n", e.what());
        return static_cast<int>(e.code());
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "gsi-host: internal error: %s\n", e.what());
        return static_cast<int>(kvo::ExitCode::kInternal);
    }
}
