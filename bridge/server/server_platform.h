// What the server needs from its platform: the region, the wake-up channel,
// the client's end, the library's path and a crash report (the library is
// loaded by loader/module.h). One implementation for
// Windows (server_platform_win.cpp), one for Linux (server_platform_posix.cpp).
#ifndef KVO_BRIDGE_SERVER_PLATFORM_H
#define KVO_BRIDGE_SERVER_PLATFORM_H

#include <cstdint>
#include <string>

#include "clock.h"
#include "wire.h"

namespace kvo::bridge {

struct ServerOptions {
    std::string region;    // a file to map (a Linux client)
    std::string mapping;   // a named mapping (a Windows client)
    unsigned long clientPid = 0;
    std::string library;
    // A Windows client under Wine serving a native library: no wake-up
    // channel (Wine gives a Linux program none of its pipes), so the server
    // polls, and ends when its parent (the client) does or clientGone is set.
    bool poll = false;
    // Started ahead of its client, with no library (warm.h).
    bool warm = false;
};

// What a warm server compares before a library is loaded and after it has
// been unloaded (warm.h): the process's threads (Linux only: under Wine,
// Wine's own come and go) and its current folder.
struct ProcessMarks {
    int threads = 0;
    std::string folder;
};
ProcessMarks ReadProcessMarks();
// Whether the library at path (as PlatformPath gives it) is still loaded.
bool StillLoaded(const std::string& path);
void PauseMillis(int millis);
// Whether the library at path (as PlatformPath gives it) is still loaded.
bool StillLoaded(const std::string& path);

// The region served (null before it is mapped).
Region* ServedRegion();

Region* MapRegion(const ServerOptions& options, std::string& error);
// The library's path as the platform opens it (under Wine, a Linux client's
// path on drive Z:).
std::string PlatformPath(const std::string& path);
std::uint32_t CurrentProcessId();
// Turns a fault inside the library into a report in the region and an exit.
void InstallCrashHandler();
// For the crash handler (server.cpp).
const char* CurrentExportName();
void ReportCrash(const char* text);

// The wake-up channel and the client's end. Constructing it starts a watcher
// that ends the server at once when the client goes away, even while a call
// into the library has not returned.
class ServerChannel {
public:
    explicit ServerChannel(const ServerOptions& options);
    ServerChannel(const ServerChannel&) = delete;
    ServerChannel& operator=(const ServerChannel&) = delete;
    ServerChannel(ServerChannel&&) = delete;
    ServerChannel& operator=(ServerChannel&&) = delete;
    ~ServerChannel() = default;
    // Taken before the waiting flag is raised; Wait returns at once if a
    // wake-up came after it.
    std::uint32_t PrepareWait();
    void Wait(std::uint32_t ticket);
    void WakeClient();

private:
    // The Windows channel's events and the client's process; unused by the POSIX one.
    [[maybe_unused]] void* handles_[3] = {};
};

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_SERVER_PLATFORM_H
