// gsi-host check LIBRARY [--json] [--quick] [--trace-dir DIR]: the compliance checker
// (check/kvo_check.h) as a subcommand. Exit code 1 (findings) when a check fails.
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

#include "command_options.h"
#include "commands.h"
#include "file_kind.h"
#include "host_error.h"
#include "kvo_check.h"
#include "output.h"

namespace kvo {
namespace {

struct CheckOptions {
    std::string library;
    bool json = false;
    bool quick = false;
    std::string traceDir;
    bool coldServers = false;
};

}  // namespace

void AddCheckCommand(CLI::App& app, int& exitCode) {
    auto options = std::make_shared<CheckOptions>();
    CLI::App* sub = app.add_subcommand(
        "check", "judges any GSI library on its binary and its behaviour: one line per check, with evidence; "
                 "exit 1 (findings) when a check fails");
    sub->add_option("LIBRARY", options->library, "the .so or DLL to check")->required();
    AddFlag(*sub, "--json", options->json, "machine-readable report");
    AddFlag(*sub, "--quick", options->quick, "shorter event, memory and linearisation checks, fewer random call sequences");
    sub->add_option("--trace-dir", options->traceDir, "write each failing call sequence there as a trace (<check id>.gsitrace) for gsi-host replay")
        ->check(CLI::ExistingDirectory);
    AddFlag(*sub, "--cold-servers", options->coldServers,
            "a DLL's check processes each start a bridge server of their own, not a warm one given back by another "
            "(also GSI_BRIDGE_WARM=0)");
    sub->footer(ExitCodeHelp());
    sub->callback([options, &exitCode] {
        // A path that names nothing is the host's error, and a file that is no
        // library at all (a study, a table, a text) a wrong argument, as for
        // every subcommand; an ELF or PE file that is no GSI library is a
        // finding of the checker.
        std::error_code ec;
        if (!std::filesystem::exists(options->library, ec))
            throw HostError(ExitCode::kLibrary, "cannot open library " + options->library + ": no such file");
        RejectOtherKindOfFile(options->library, "check", true);
        check::CheckOptions settings;
        settings.quick = options->quick;
        settings.traceFolder = options->traceDir;
        settings.coldServers = options->coldServers;
        check::Report report;
        try {
            report = check::RunChecks(options->library, settings);
        } catch (const std::exception& e) {
            throw HostError(ExitCode::kInternal, std::string("check: ") + e.what());
        }
        WriteStdout(options->json ? check::FormatJson(report) : check::FormatText(report));
        exitCode = static_cast<int>(report.Failed() ? ExitCode::kFindings : ExitCode::kOk);
    });
}

}  // namespace kvo
