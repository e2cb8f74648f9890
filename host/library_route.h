// The one way the host opens a GSI library for a run.
#ifndef KVO_HOST_LIBRARY_ROUTE_H
#define KVO_HOST_LIBRARY_ROUTE_H

#include <memory>
#include <string>

#include "gsi_library.h"

namespace kvo {

struct LibraryRouteOptions {
    bool isolate = false;
};

// Loads the GSI library at path for a host run: in-process, or through the
// 32-bit bridge for a 32-bit PE DLL, or in a native server process with
// isolate. Throws HostError(kLibrary) naming the cause.
std::unique_ptr<GsiLibrary> OpenHostLibrary(const std::string& path, const LibraryRouteOptions& options);
// True when OpenHostLibrary runs the library through the bridge (isolated,
// or a 32-bit DLL).
bool RunsBridged(const std::string& path, const LibraryRouteOptions& options);

}  // namespace kvo

#endif  // KVO_HOST_LIBRARY_ROUTE_H
