// What gsi-host fmu reads from a GSI library before it writes the FMU:
// identity, sizes, parameters and states, whether parameters may change
// during a run, whether the linearisation works and which knowns each
// output and derivative depends on.
#ifndef KVO_HOST_FMU_PROBE_H
#define KVO_HOST_FMU_PROBE_H

#include <string>
#include <vector>

#include "fmu_model.h"
#include "library_route.h"

namespace kvo {

// Opens the library (as every gsi-host command does), applies the --param
// assignments and reads the facts. Throws HostError: kLibrary for a library
// that fails or whose facts an FMU cannot carry (named), kUsage for a bad
// assignment.
// signals: a description file named instead of the one beside the library.
fmu::ModelFacts ProbeLibrary(const std::string& path, const LibraryRouteOptions& route,
                             const std::vector<std::string>& params, const std::string& signals = "");

// The probe run: the library simulated over the default experiment with
// every input stepping from 0 to 1 at a tenth of it, a row every interval
// (and at every event).
// Fills facts.probe; a run the library or CVODE cannot make leaves a note
// there instead (the FMU is still written).
void ProbeStepResponse(const std::string& path, const LibraryRouteOptions& route, const std::vector<std::string>& params,
                       double stopTime, double interval, fmu::ModelFacts& facts);

}  // namespace kvo

#endif  // KVO_HOST_FMU_PROBE_H
