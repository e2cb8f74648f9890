// How the subcommands declare their options, so that every subcommand follows
// the same rules: each option may be given once, except the repeatable ones
// (--input, --param, --state, --table), which say so in their help; numbers
// are read whole and exactly, and a bad one is a usage error (exit 2) that
// names the option.
#ifndef KVO_HOST_COMMAND_OPTIONS_H
#define KVO_HOST_COMMAND_OPTIONS_H

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "library_route.h"

namespace kvo {

// The LIBRARY argument and --isolate, common to the commands that load one.
struct LibraryArgument {
    std::string path;
    LibraryRouteOptions route;
};
void AddLibraryArgument(CLI::App& command, LibraryArgument& library);

enum class NumberRule { kFinite, kPositive };
// --name VALUE into target, checked by rule when it is parsed.
CLI::Option* AddReal(CLI::App& command, const std::string& name, double& target, NumberRule rule,
                     const std::string& help);
// --name N, an integer of at least minimum.
CLI::Option* AddInteger(CLI::App& command, const std::string& name, long& target, long minimum,
                        const std::string& help);
// --name N, an unsigned 64-bit integer of at least minimum.
CLI::Option* AddUnsigned(CLI::App& command, const std::string& name, std::uint64_t& target, std::uint64_t minimum,
                         const std::string& help);
// --name VALUE, given any number of times, kept in command-line order.
// typeName shows the form of one value in --help ("I=SIGNAL").
CLI::Option* AddRepeatable(CLI::App& command, const std::string& name, std::vector<std::string>& target,
                           const std::string& typeName, const std::string& help);
// --name FILE, at most once, not empty.
CLI::Option* AddFile(CLI::App& command, const std::string& name, std::string& target, const std::string& help);
// --signals FILE: the library's description file named instead of the one beside it (host/signal_texts.h).
CLI::Option* AddSignalsOption(CLI::App& command, std::string& target);
// --name VALUE, at most once, one of choices (a usage error names them).
CLI::Option* AddChoice(CLI::App& command, const std::string& name, std::string& target, const std::vector<std::string>& choices,
                       const std::string& help);
// --name TEXT, at most once, not empty; typeName shows its form in --help.
CLI::Option* AddText(CLI::App& command, const std::string& name, std::string& target, const std::string& typeName,
                     const std::string& help);
// --name, at most once.
CLI::Option* AddFlag(CLI::App& command, const std::string& name, bool& target, const std::string& help);

// The help layout of gsi-host and every subcommand: an option shows the form
// of its value alone ("--stop-time X"), its default in words at the end of
// its text ("(default: 0.25)", or "(required)"), and a positional argument
// its name alone.
std::shared_ptr<CLI::Formatter> MakeHelpFormatter();

// Texts for the help of every subcommand: the exit codes (from the table
// of host_error.h) and the input signals.
const std::string& ExitCodeHelp();
extern const char* const kSignalHelp;

}  // namespace kvo

#endif  // KVO_HOST_COMMAND_OPTIONS_H
