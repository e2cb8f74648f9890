// Checked calls into a GSI library that every driver of a run makes alike:
// gsi-host's session and event loop, and the FMU wrapper.
#ifndef KVO_SIM_LIBRARY_CALLS_H
#define KVO_SIM_LIBRARY_CALLS_H

#include <string>
#include <vector>

#include "gsi_library.h"

namespace kvo {

// Throws HostError(kLibrary) "NAME failed with status S<context>" unless status is 0.
void RequireSuccess(int_T status, const char* exportName, const std::string& context = "");

// The library's nx continuous states (GSI_GetX), checked; with requireFinite
// a NaN or infinite state is a library error naming the state and `when`
// ("at t = 0.5").
std::vector<real_T> ReadStates(GsiLibrary& lib, int nx, bool requireFinite, const std::string& when);

// What a library loaded through the bridge answers after a fault of its
// server (a crash, an exit, a hang, no server): GSI_GetException's code 1 and
// a text "bridge: CAUSE" (bridge/README.md, faults). Returns CAUSE as the
// bridge gives it, or empty when the library answered for itself.
std::string BridgeFault(const GsiLibrary& lib);

}  // namespace kvo

#endif  // KVO_SIM_LIBRARY_CALLS_H
