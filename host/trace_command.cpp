// gsi-host trace show|stats|lint: reads a trace the gsi_trace proxy recorded.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "command_options.h"
#include "commands.h"
#include "host_error.h"
#include "output.h"
#include "trace_tools.h"

namespace kvo {
namespace {

// The parser fills these fields while it reads the command line; the callback reads them
// afterwards.
struct TraceShowOptions {
    std::string trace;
    std::uint64_t from = 1;
    // The largest value stands for no limit, so leaving out --count shows the calls to the end of
    // the trace.
    std::uint64_t count = std::numeric_limits<std::uint64_t>::max();
    std::string exportName;
};

struct TraceFileOptions {
    std::string trace;
};

void ToStandardOutput(std::string_view text) { WriteStdout(text); }

// A trace that cannot be read, or bytes that are no trace: a bad input (exit 2).
template <class Run>
auto OnTrace(const std::string& path, Run&& run) {
    // Loading and running have separate handlers because their messages differ: a load error is
    // passed on as it is, while an error from run gets the path put in front. Other exception
    // types pass through unchanged.
    std::vector<std::uint8_t> bytes;
    try {
        bytes = trace::LoadTraceFile(path);
    } catch (const trace::TraceError& e) {
        throw UsageError(e.what());
    }
    try {
        // The result type is whatever run returns, which is how lint gets its count of breaches
        // out.
        return run(bytes);
    } catch (const trace::TraceError& e) {
        throw UsageError(path + ": " + e.what());
    }
}

// The option keeps a reference to path, so the string must outlive the parsing of the command
// line.
void AddTraceArgument(CLI::App& command, std::string& path) {
    command.add_option("TRACE", path, "a trace recorded by the gsi_trace proxy")->required();
}

}  // namespace

// Registers the command and its three subcommands; no trace is read until parsing runs a callback.
// The callbacks hold exitCode by reference, so it must still exist then.
void AddTraceCommand(CLI::App& app, int& exitCode) {
    CLI::App* trace = app.add_subcommand("trace", "reads a trace recorded by the gsi_trace proxy: show, stats, lint");
    // Exactly one subcommand must be given; a bare "trace" is a usage error.
    trace->require_subcommand(1, 1);
    trace->footer(ExitCodeHelp());

    // Shared ownership keeps the options alive after this function returns: the callback holds a
    // copy of the pointer, and the parser writes through references into the same object.
    auto show = std::make_shared<TraceShowOptions>();
    CLI::App* showCommand = trace->add_subcommand("show", "the calls, one line each: number, start time, export, "
                                                          "arguments and results, status, time in the library");
    AddTraceArgument(*showCommand, show->trace);
    AddUnsigned(*showCommand, "--from", show->from, 1, "the first call shown, by its number (1 to 2^64 - 1)");
    // The help shows "all" as the default instead of the 20-digit maximum.
    AddUnsigned(*showCommand, "--count", show->count, 0, "calls shown at most")->default_str("all");
    showCommand->add_option("--export", show->exportName, "only the calls of this export (GSI_GetY or GetY)")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->type_name("NAME");
    showCommand->footer(ExitCodeHelp());
    showCommand->callback([show, &exitCode] {
        trace::ShowOptions options;
        options.from = show->from;
        options.count = show->count;
        options.exportName = show->exportName;
        OnTrace(show->trace, [&](const std::vector<std::uint8_t>& bytes) {
            trace::ShowTrace(bytes, options, ToStandardOutput);
            return 0;
        });
        // Reached only when OnTrace did not throw; after an error exitCode keeps its earlier
        // value.
        exitCode = 0;
    });

    auto stats = std::make_shared<TraceFileOptions>();
    CLI::App* statsCommand = trace->add_subcommand(
        "stats", "calls and time per export, time in the library and outside it, events, restarts, simulated time");
    AddTraceArgument(*statsCommand, stats->trace);
    statsCommand->footer(ExitCodeHelp());
    statsCommand->callback([stats, &exitCode] {
        OnTrace(stats->trace, [](const std::vector<std::uint8_t>& bytes) {
            trace::StatsTrace(bytes, ToStandardOutput);
            return 0;
        });
        exitCode = 0;
    });

    auto lint = std::make_shared<TraceFileOptions>();
    CLI::App* lintCommand = trace->add_subcommand(
        "lint", "the host's breaches of the calling order, each with its call number; exit 1 (findings) when there are any");
    AddTraceArgument(*lintCommand, lint->trace);
    lintCommand->footer(ExitCodeHelp());
    lintCommand->callback([lint, &exitCode] {
        const std::size_t breaches = OnTrace(lint->trace, [](const std::vector<std::uint8_t>& bytes) {
            return trace::PrintLint(bytes, ToStandardOutput);
        });
        // The count is reduced to found or not found: 1 breach and 256 breaches both give
        // kFindings. Passed on directly, 256 would become 0 where exit codes hold eight bits.
        exitCode = static_cast<int>(breaches > 0 ? ExitCode::kFindings : ExitCode::kOk);
    });
}

}  // namespace kvo
