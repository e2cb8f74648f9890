// What happens when a library crashes or a signal ends a run.
//
// Every call into a library goes through KVO_CALL, which names the export
// while it runs. A fault signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT)
// inside an export writes out the whole rows the results writer holds, names
// the export and ends the host with exit 3; in the host's own code it is an
// internal error and the signal takes its default course. SIGINT, SIGTERM
// and SIGHUP during a run stop it after the row in progress (exit 128 + N);
// inside an export, which may never return, they write out the whole rows and
// end the host at once. The handlers only use async-signal-safe calls.
#ifndef KVO_HOST_RUN_GUARD_H
#define KVO_HOST_RUN_GUARD_H

#include <string>

#include "export_scope.h"  // ExportScope, KVO_CALL, CurrentExport

namespace kvo {

// Writes out what a run has produced when the host must end from a handler.
// Called only while an export runs (the writer is then between rows) or
// when nothing is being written, so it may read the writer's state as is.
using EmergencyWriter = void (*)(void* context) noexcept;
void SetEmergencyWriter(EmergencyWriter writer, void* context) noexcept;
void ClearEmergencyWriter(const void* context) noexcept;
// Tells the handlers that the writer is in the middle of writing.
void SetWriting(bool writing) noexcept;

// Installs the fault handlers for the whole life of the process.
void InstallCrashHandlers();

// Catches SIGINT, SIGTERM and SIGHUP while in scope: the run stops after its
// row, or 2 s later wherever it is (a hung export), or at a second signal.
// Uses SIGALRM for the grace period.
class StopSignalScope {
public:
    StopSignalScope();
    ~StopSignalScope();
    StopSignalScope(const StopSignalScope&) = delete;
    StopSignalScope& operator=(const StopSignalScope&) = delete;
    StopSignalScope(StopSignalScope&&) = delete;
    StopSignalScope& operator=(StopSignalScope&&) = delete;
};

// The stop signal received, or 0.
int PendingStopSignal() noexcept;
// Throws the HostError for a pending stop signal (exit 128 + N), with
// `where` (e.g. "at t = 0.5") in its message; does nothing without one.
void ThrowIfStopSignal(const std::string& where);

// "SIGTERM" and the like; "signal N" for the others.
const char* SignalName(int signal) noexcept;

}  // namespace kvo

#endif  // KVO_HOST_RUN_GUARD_H
