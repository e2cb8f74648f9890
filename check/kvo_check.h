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
    // gsi_bridge.so, which serves a 32-bit DLL from a Wine server; empty:
    // a DLL gets the static checks only.
    std::string bridge;
    Limits limits;
};

// Checks the library at path. Throws only for faults of the checker itself
// (no process could be started); every fault of the library is a finding.
Report RunChecks(const std::string& path, const CheckOptions& options);

// The bridge beside the running program or named by GSI_BRIDGE (empty if none).
std::string FindBridge();

}  // namespace kvo::check

#endif  // KVO_CHECK_KVO_CHECK_H
