// gsi-host replay TRACE LIBRARY: the recorded calls made again on a fresh
// load of a library, every result compared with the recorded one.
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_options.h"
#include "commands.h"
#include "host_error.h"
#include "library_route.h"
#include "output.h"
#include "run_guard.h"
#include "trace_tools.h"

namespace kvo {
namespace {

// The call being replayed, as a line the crash handler writes when the
// library crashes or ends the process inside it: the recorded call returned.
char replayLine[160];
std::size_t replayLineSize = 0;

void WriteReplayLine(void* /*context*/) noexcept { (void)WriteAllRaw(STDERR_FILENO, replayLine, replayLineSize); }

void NameReplayedCall(std::uint64_t number, gsi::ExportId id) {
    char* p = replayLine;
    char* const end = replayLine + sizeof replayLine;
    const auto put = [&](const char* text) {
        const std::size_t n = std::min(std::strlen(text), static_cast<std::size_t>(end - p));
        std::memcpy(p, text, n);
        p += n;
    };
    put("gsi-host: replay diverges at call ");
    p = std::to_chars(p, end, number).ptr;
    put(" ");
    put(gsi::ExportOf(id).name);
    put(": the recorded call returned, the replayed one did not\n");
    replayLineSize = static_cast<std::size_t>(p - replayLine);
}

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
    // Each call named for the crash handler: a crash or an exit() inside it
    // ends the replay as a library failure (exit 3) naming the call.
    const trace::CallWrapper around = [](std::uint64_t number, gsi::ExportId id, const std::function<void()>& invoke) {
        NameReplayedCall(number, id);
        const ExportScope scope(gsi::ExportOf(id).name);
        invoke();
    };
    SetEmergencyWriter(&WriteReplayLine, replayLine);
    try {
        result = trace::ReplayTrace(bytes, *library, options, around);
    } catch (const trace::TraceError& e) {
        ClearEmergencyWriter(replayLine);
        throw UsageError(o.trace + ": " + e.what());
    }
    ClearEmergencyWriter(replayLine);
    // Through the bridge a crash or an exit() ends the server, and the calls
    // after it answer status 1 without reaching the library: asked once
    // after the replay, no replay that did not complete is a success.
    if (RunsBridged(o.library.path, o.library.route)) {
        if (const std::string cause = BridgeFailure(*library); !cause.empty()) {
            throw HostError(ExitCode::kLibrary, "the replay did not complete through the bridge: " + cause);
        }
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
                                  "results agree within this relative difference R > 0, |a - b| <= R max(|a|, |b|)")
                              ->default_str("");
    CLI::Option* ulps = AddInteger(*command, "--ulps", options->ulps, 0,
                                   "results agree within this many units in the last place");
    relTol->excludes(ulps);
    command->footer(ExitCodeHelp());
    command->callback([options, relTol, ulps, &exitCode] {
        exitCode = RunReplay(*options, relTol->count() > 0, ulps->count() > 0);
    });
}

}  // namespace kvo
