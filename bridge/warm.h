// Warm servers: a server started ahead of the client that will use it.
//
// Started with --warm in place of --library, the server maps its region,
// says kIdle and waits. A client that takes it over (from a tool that keeps
// servers, bridge/warm_servers.h) asks kLoadLibrary with the library's path
// in the arena: the server loads it afresh and serves it as a server started
// for it would. When the client is done, kRecycle unloads the library and
// looks at what it left: the library still loaded, threads more than before
// it was loaded, the floating-point control words or the current folder
// changed. A clean server says kIdle again and can serve the next client; a
// server where any of that happened says why (kFailed) and ends.
#ifndef KVO_BRIDGE_WARM_H
#define KVO_BRIDGE_WARM_H

#include <cstdint>

#include "wire.h"

namespace kvo::bridge {

// The two requests that are no export, after kQuerySizes.
inline constexpr std::uint32_t kLoadLibrary = kQuerySizes + 1;  // args[0]: the path's bytes in the arena, with its zero
inline constexpr std::uint32_t kRecycle = kQuerySizes + 2;
static_assert(kRecycle < kGeneralForm, "a request's code fits below the general form's bit");

// The state of a warm server with no library loaded (beside ServerState).
inline constexpr std::uint32_t kIdle = 4;

// The variable that hands a warm server to the next client a process loads:
// "<kind>,<region>,<to>,<from>,<errors>,<pidfd>,<pid>", the kind as the
// client counts it (0 native, 1 32-bit, 2 64-bit Windows), then descriptors
// of this process and the server's process id. The client that takes it
// removes it from the environment.
inline constexpr char kWarmServerVariable[] = "GSI_BRIDGE_WARM_SERVER";

}  // namespace kvo::bridge

#endif  // KVO_BRIDGE_WARM_H
