// Opening a GSI library through the bridge from a native Linux tool (gsi-host,
// replay, the checker): each call is a fresh load of the Linux client, and so
// a server process of its own with a fresh library state.
#ifndef KVO_BRIDGE_BRIDGE_ROUTE_H
#define KVO_BRIDGE_BRIDGE_ROUTE_H

#include <memory>
#include <string>

#include "gsi_library.h"

namespace kvo::bridge {

// What a file is, from its first bytes.
enum class LibraryKind {
    Unreadable,  // cannot be opened or read
    Elf,         // an ELF file (a native shared library, or something else of ELF)
    Pe32,        // a PE file for 32-bit x86
    Pe64,        // a PE file for x86-64
    PeOther,     // a PE file for another machine
    Other,
};
LibraryKind ClassifyLibrary(const std::string& path);
const char* Describe(LibraryKind kind);

struct BridgeOptions {
    // Seconds a call may take before the server is stopped (0: the client's
    // default, GSI_BRIDGE_TIMEOUT if set).
    double timeoutSeconds = 0;
    // Guard mode (GSI_BRIDGE_GUARDS=1): the client reports on standard error
    // what the library wrote outside its arguments' extents, into its inputs
    // or past a text's zero.
    bool guards = false;
    // With guards: each finding as a record of fields (protocol/guard_record.h)
    // for a program to read, not as a sentence (GSI_BRIDGE_GUARDS=records).
    bool guardRecords = false;
    // The bytes the tool's GSI_GetException buffer holds
    // (GSI_BRIDGE_FAULT_TEXT_BYTES): the bridge's fault text then gives the
    // full cause, cut to that. A host that says nothing gets the 21 bytes
    // the interface promises.
    int faultTextBytes = 4096;
};

// Loads a fresh copy of the Linux client (gsi_bridge.so) serving target: a
// 32-bit DLL with the 32-bit server under Wine, a native library with the
// native server (an isolated run). The server starts at the first call; a
// failure to start is answered as the client answers every fault: status 1,
// GSI_GetException's text, one line on standard error. Throws GsiLoadError
// when the client itself or the server cannot be found, or the client cannot
// be loaded.
std::unique_ptr<GsiLibrary> OpenBridged(const std::string& target, const BridgeOptions& options = {});

// The client OpenBridged loads, found from the running program's place
// (runtime/self_path.h); empty when there is none, with the places looked at
// in tried.
std::string ClientPath(std::string* tried = nullptr);

// The server program for targets of kind (Elf, Pe32, Pe64), as OpenBridged's
// client would choose it: the environment's GSI_BRIDGE_SERVER or
// GSI_BRIDGE_*_SERVER, else the one found from the running program's place.
// Empty when there is none.
std::string ServerProgram(LibraryKind kind);

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_BRIDGE_ROUTE_H
