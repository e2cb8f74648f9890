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

// Files and folders the host makes for itself that must not outlive it: an
// output's temporary file beside its target, a private folder (the library's
// copy, gnuplot's). Each is removed at every ending of the host: by its
// owner's destructor normally, and by the handlers when a crash, an exit()
// inside the library or a signal ends the host (a folder with what it holds,
// one level deep). Only the process that registered a path removes it, so a
// forked child never takes its parent's files. At most kMaxLeftovers at once;
// beyond that a path is only removed by its owner.
constexpr int kMaxLeftovers = 16;
void RegisterLeftover(const std::string& path, bool folder) noexcept;
void ForgetLeftover(const std::string& path) noexcept;
// Removes what is registered now; async-signal-safe.
void RemoveLeftovers() noexcept;
// Removes a folder and the files in it, with a spare descriptor for a host
// whose library has used up every other one; async-signal-safe.
void RemoveFolder(const char* path) noexcept;

// The threads of this process other than the calling one that are still
// there after a short wait for those on their way out. gsi-host starts none
// of its own: once every library is unloaded, any other is a library's,
// running on in code that is gone, and it will fault when it next runs.
int ThreadsLeftRunning();

// "SIGTERM" and the like; "signal N" for the others.
const char* SignalName(int signal) noexcept;

}  // namespace kvo

#endif  // KVO_HOST_RUN_GUARD_H
