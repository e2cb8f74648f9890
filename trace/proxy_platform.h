// What the trace proxy needs from its platform: its lock, its clock, its own
// file, the environment, the trace file and the private copies of a target.
// One implementation for Linux (proxy_platform_posix.cpp), one for Windows
// (proxy_platform_win.cpp); the target itself is loaded by loader/module.h.
// Free of exceptions, as the whole proxy.
#ifndef KVO_TRACE_PROXY_PLATFORM_H
#define KVO_TRACE_PROXY_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvo::trace {

// The proxy's lock, around every call.
void Lock();
void Unlock();

// The time stamps: set up once, then ticks since an arbitrary origin.
void SetUpClock();
std::uint64_t TicksPerSecond();
std::uint64_t Now();

// The proxy's own file (empty if the platform does not say).
std::string OwnPath();
std::string Env(const char* name);
void SetEnv(const char* name, const std::string& value);
long ProcessId();

extern const char kSeparator;

// The trace file. A handle is an integer wide enough for a file descriptor
// and for a Windows HANDLE; -1 is neither a descriptor nor a valid HANDLE
// (INVALID_HANDLE_VALUE).
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;
// Opens the trace file by the host's rules for its outputs: a directory is
// refused; a FIFO or a device is written in place (a FIFO nobody reads fails
// at once); a link to nothing is refused; otherwise the trace is written to a
// new private file beside the target (path is set to the file a link names),
// whose name goes into temporary, and PlaceTraceFile renames it over the
// target. kNoFile and error when the file cannot be written.
FileHandle CreateTraceFile(std::string& path, std::string& temporary, std::string& error);
// The temporary takes the target's name; false with error (the temporary is removed then).
bool PlaceTraceFile(const std::string& temporary, const std::string& path, std::string& error);
// The last error of the system as text.
std::string LastError();
// Whether both paths name one existing file, however spelled (links included).
bool SameFile(const std::string& a, const std::string& b);
// Whether the path names an existing regular file (not a FIFO, a device or a folder).
bool IsRegularFile(const std::string& path);
bool WriteAll(FileHandle file, const std::uint8_t* data, std::size_t size);
void CloseTraceFile(FileHandle file);

// Private copies of a target that this process has loaded already.
bool IsLoaded(const std::string& path);
std::string TempFolder();
bool CopyLibrary(const std::string& from, const std::string& to, std::string& error);
void RemoveFile(const std::string& path);
// Removes old copies a previous run could not remove (Windows only).
void RemoveOldCopies(const std::string& folder);

}  // namespace kvo::trace

#endif  // KVO_TRACE_PROXY_PLATFORM_H
