// The one way the host opens a GSI library for a run.
#ifndef KVO_HOST_LIBRARY_ROUTE_H
#define KVO_HOST_LIBRARY_ROUTE_H

#include <memory>
#include <string>

#include "gsi_library.h"

namespace kvo {

struct LibraryRouteOptions {
    bool isolate = false;
    // No word on standard error about the route (the bridge, Wine's prefix): --quiet.
    bool quiet = false;
};

// Loads the GSI library at path for a host run: in-process, or through the
// 32-bit bridge for a 32-bit PE DLL, or in a native server process with
// isolate. Throws HostError(kLibrary) naming the cause.
std::unique_ptr<GsiLibrary> OpenHostLibrary(const std::string& path, const LibraryRouteOptions& options);
// True when OpenHostLibrary runs the library through the bridge (isolated,
// or a 32-bit DLL).
bool RunsBridged(const std::string& path, const LibraryRouteOptions& options);
// For a library opened through the bridge: the bridge's cause when it has
// failed (the server crashed, ended or broke a rule; every call then answers
// status 1 without reaching the library), else empty. Asks GSI_GetException,
// which the failed bridge answers with code 1 and its cause after "bridge: "
// (bridge/README.md, faults).
std::string BridgeFailure(GsiLibrary& library);

}  // namespace kvo

#endif  // KVO_HOST_LIBRARY_ROUTE_H
