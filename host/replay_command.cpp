// gsi-host replay TRACE LIBRARY: the recorded calls made again on a fresh
// load of a library, every result compared with the recorded one.
#include <memory>
#include <string>
#include <vector>

#include "command_options.h"
#include "commands.h"
#include "host_error.h"
#include "library_route.h"
#include "output.h"
#include "trace_tools.h"

namespace kvo {
namespace {

struct ReplayCommandOptions {
    std::string trace;
    LibraryArgument library;
    double relTol = 0.0;
    long ulps = 0;
};

int RunReplay(const ReplayCommandOptions& o, bool relTolGiven, bool ulpsGiven) {
    trace::ReplayOptions options;
    if (relTolGiven) {
        options.compare = trace::ReplayOptions::Compare::RelTol;
        options.relTol = o.relTol;
    } else if (ulpsGiven) {
        options.compare = trace::ReplayOptions::Compare::Ulps;
        options.ulps = static_cast<std::uint64_t>(o.ulps);
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = trace::LoadTraceFile(o.trace);
    } catch (const trace::TraceError& e) {
        throw UsageError(e.what());
    }
    const std::unique_ptr<GsiLibrary> library = OpenHostLibrary(o.library.path, o.library.route);
    trace::ReplayResult result;
    try {
        result = trace::ReplayTrace(bytes, *library, options);
    } catch (const trace::TraceError& e) {
        throw UsageError(o.trace + ": " + e.what());
    }
    trace::PrintReplay(result, [](std::string_view text) { WriteStdout(text); });
    return static_cast<int>(result.divergingCalls > 0 ? ExitCode::kFindings : ExitCode::kOk);
}

}  // namespace

void AddReplayCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<ReplayCommandOptions>();
    CLI::App* command = app.add_subcommand(
        "replay", "makes the calls of a trace again on a fresh load of a library and compares every result "
                  "with the recorded one, bit for bit unless a tolerance is given; exit 1 (findings) when any diverges");
    command->add_option("TRACE", options->trace, "a trace recorded by the gsi_trace proxy")->required();
    AddLibraryArgument(*command, options->library);
    CLI::Option* relTol = AddReal(*command, "--rel-tol", options->relTol, NumberRule::kPositive,
                                  "results agree within this relative difference, |a - b| <= R max(|a|, |b|)");
    CLI::Option* ulps = AddInteger(*command, "--ulps", options->ulps, 0,
                                   "results agree within this many units in the last place");
    relTol->excludes(ulps);
    command->footer(ExitCodeHelp());
    command->callback([options, relTol, ulps, &exitCode] {
        exitCode = RunReplay(*options, relTol->count() > 0, ulps->count() > 0);
    });
}

}  // namespace kvo
