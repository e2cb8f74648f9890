// gsi-host: loads a GSI library and describes, simulates or linearises it.
#include <CLI/CLI.hpp>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "command_options.h"
#include "commands.h"
#include "gsi_export_list.h"
#include "host_error.h"
#include "kvo_version.h"
#include "output.h"
#include "run_guard.h"
#include "text_format.h"

namespace kvo {
namespace {

// Two steps are needed to turn a macro's value into text: # keeps its argument from being
// expanded, so KVO_NUMBER_TEXT expands it first and hands on the result. A count defined as 12
// gives "12", where KVO_TEXT alone would give "GSI_EXPORT_COUNT".
#define KVO_TEXT(x) #x
#define KVO_NUMBER_TEXT(x) KVO_TEXT(x)
constexpr const char* kDescription =
    "Loads any library that exports the " KVO_NUMBER_TEXT(GSI_EXPORT_COUNT) " GSI_ functions and drives it as a host "
    "simulation program does.\n"
    "Signals are labelled u0.. (inputs), x0.. (states) and y0.. (outputs), numbered from 0 as the library\n"
    "counts them. Each option may be given once, except those marked repeatable. See gsi-host COMMAND --help.";

void WriteError(const std::string& text) { std::fputs(text.c_str(), stderr); }

// The subcommand named first on the command line, if it is none of ours.
void RejectUnknownCommand(const CLI::App& app, int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return;
    const std::string name = argv[1];
    const auto commands = app.get_subcommands([](const CLI::App*) { return true; });
    if (std::any_of(commands.begin(), commands.end(), [&name](const CLI::App* c) { return c->check_name(name); })) return;
    std::vector<std::string> names(commands.size());
    std::transform(commands.begin(), commands.end(), names.begin(), [](const CLI::App* c) { return c->get_name(); });
    const std::string nearest = NearestName(name, names);
    throw UsageError("unknown command '" + PrintableText(name) + "'" + (nearest.empty() ? "" : "; did you mean '" + nearest + "'?") +
                     " (use " + Join(names, ", ") + "; see gsi-host --help)");
}

// The innermost subcommand the command line chose.
const CLI::App* ChosenCommand(const CLI::App& app) {
    const CLI::App* command = &app;
    while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
    return command;
}

// "; did you mean '--stop-time'?" for the first word of the command line
// that looks like an option of none of command's names, when one is near.
std::string OptionHint(const CLI::App& command, int argc, char** argv) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
        const auto& longNames = option->get_lnames();
        const auto& shortNames = option->get_snames();
        std::transform(longNames.begin(), longNames.end(), std::back_inserter(names), [](const std::string& n) { return "--" + n; });
        std::transform(shortNames.begin(), shortNames.end(), std::back_inserter(names), [](const std::string& n) { return "-" + n; });
    }
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") break;
        if (word.size() < 2 || word[0] != '-' || (word[1] >= '0' && word[1] <= '9') || word[1] == '.') continue;
        if (const auto equals = word.find('='); equals != std::string::npos) word.resize(equals);
        if (std::find(names.begin(), names.end(), word) != names.end()) continue;
        const std::string nearest = NearestName(word, names);
        return nearest.empty() ? std::string() : "; did you mean '" + nearest + "'?";
    }
    return {};
}

int Run(int argc, char** argv) {
    CLI::App app(kDescription, "gsi-host");
    app.formatter(MakeHelpFormatter());
    app.require_subcommand(1, 1);
    app.footer(ExitCodeHelp());
    app.set_version_flag("--version", std::string("gsi-host ") + KVO_VERSION, "Print the version and exit");
    int exitCode = 0;
    AddInfoCommand(app, exitCode);
    AddSimulateCommand(app, exitCode);
    AddLinearizeCommand(app, exitCode);
    AddTraceCommand(app, exitCode);
    AddReplayCommand(app, exitCode);
    AddCheckCommand(app, exitCode);
    AddFmuCommand(app, exitCode);
    AddSweepCommand(app, exitCode);

    if (argc == 2 && std::string(argv[1]) == "help") {
        WriteStdout(app.help());
        return 0;
    }
    if (argc < 2) {
        WriteError(app.help());
        return static_cast<int>(ExitCode::kUsage);
    }
    RejectUnknownCommand(app, argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        std::ostringstream out, err;
        app.exit(e, out, err);
        WriteStdout(out.str());
        WriteError(err.str());
        return 0;
    } catch (const CLI::ParseError& e) {
        std::string where = "gsi-host";
        for (const CLI::App* command : app.get_subcommands()) where += " " + command->get_name();
        std::string what = e.what();
        // CLI11 words a repeated option as a count mismatch.
        if (const auto at = what.find(": At Most 1 required but received"); at != std::string::npos) {
            what.replace(at, std::string::npos, ": may be given once");
        }
        const std::string hint = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr ? OptionHint(*ChosenCommand(app), argc, argv) : "";
        throw UsageError(what + hint + " (see " + where + " --help)");
    }
    return exitCode;
}

}  // namespace
}  // namespace kvo

int main(int argc, char** argv) {
    kvo::GuardStandardStreams();
    // A closed pipe is a write error with a message (exit 6), not a silent death.
    signal(SIGPIPE, SIG_IGN);
    // Past the file-size limit a write fails (EFBIG, exit 6) instead of killing the host.
    signal(SIGXFSZ, SIG_IGN);
    kvo::InstallCrashHandlers();
    try {
        const int code = kvo::Run(argc, argv);
        // A thread a library started and left running past its unload runs
        // in code that is gone: it faults whenever it next runs, before or
        // after this process ends. The run is the library's failure either
        // way, so that the verdict never hangs on which comes first.
        if (const int threads = kvo::ThreadsLeftRunning(); threads > 0 && code == 0) {
            std::fprintf(stderr, "gsi-host: the library left %d thread%s of its own running after it was unloaded, in code that is gone\n",
                         threads, threads == 1 ? "" : "s");
            return static_cast<int>(kvo::ExitCode::kLibrary);
        }
        return code;
    } catch (const kvo::HostError& e) {
        // Messages quote texts from outside: no control character gets through.
        std::fprintf(stderr, "gsi-host: %s\n", kvo::PrintableText(e.what()).c_str());
        return static_cast<int>(e.code());
    } catch (const std::bad_alloc&) {
        std::fputs("gsi-host: out of memory\n", stderr);
        return static_cast<int>(kvo::ExitCode::kMemory);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gsi-host: internal error: %s\n", kvo::PrintableText(e.what()).c_str());
        return static_cast<int>(kvo::ExitCode::kInternal);
    }
}
