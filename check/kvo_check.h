// gsi-host check as a library: judges any GSI library on its binary (read
// directly) and its behaviour (run in child processes), one finding per check.
#ifndef KVO_CHECK_KVO_CHECK_H
#define KVO_CHECK_KVO_CHECK_H

#include <string>

#include "isolated.h"
#include "report.h"

namespace kvo::check {

struct CheckOptions {
    bool quick = false;   // shorter event, memory and partials checks
    // A 32-bit DLL runs through the bridge (a server under Wine) where it is
    // built; without it a DLL gets the static checks only.
    bool useBridge = true;
    // A failing sequence's calls are written here as a trace, one file per
    // check (<check id>.gsitrace), for gsi-host replay; empty: not written.
    std::string traceFolder;
    // Each child starts a server of its own rather than taking a warm one.
    bool coldServers = false;
    Limits limits;
};

// Checks the library at path. Throws only for faults of the checker itself
// (no process could be started); every fault of the library is a finding.
Report RunChecks(const std::string& path, const CheckOptions& options);

// The bridge's client is at hand (built with the checker, and its file there).
bool BridgeAvailable();

}  // namespace kvo::check

#endif  // KVO_CHECK_KVO_CHECK_H
