// The subcommands of gsi-host, one file each (host/<name>_command.cpp). Each
// adds its subcommand to the app with its own options and --help; its
// callback runs the command and sets exitCode (0, or 1 for findings), or
// throws HostError (host_error.h) for main to report.
#ifndef KVO_HOST_COMMANDS_H
#define KVO_HOST_COMMANDS_H

#include <CLI/CLI.hpp>

namespace kvo {

void AddInfoCommand(CLI::App& app, int& exitCode);
void AddSimulateCommand(CLI::App& app, int& exitCode);
void AddLinearizeCommand(CLI::App& app, int& exitCode);
void AddTraceCommand(CLI::App& app, int& exitCode);    // trace show|stats|lint   (host/trace_command.cpp)
void AddReplayCommand(CLI::App& app, int& exitCode);   // replay TRACE LIBRARY     (host/replay_command.cpp)
void AddCheckCommand(CLI::App& app, int& exitCode);    // check LIBRARY           (host/check_command.cpp)
void AddFmuCommand(CLI::App& app, int& exitCode);      // fmu LIBRARY -o NAME.fmu (host/fmu_command.cpp)
void AddSweepCommand(CLI::App& app, int& exitCode);    // sweep STUDY -o R.h5     (host/sweep_command.cpp)

}  // namespace kvo

#endif  // KVO_HOST_COMMANDS_H
