// gsi-host fmu --cross-check DIR: the files an FMU exporter submits to the
// FMI Cross-Check, in its folder layout
//   DIR/fmus/<2.0|3.0>/<me|cs>/<linux64|win32|win64>/gsi-host/<version>/<Model>/
// with <Model>.fmu, <Model>_ref.csv (gsi-host simulate of the library),
// <Model>_ref.opt, <Model>_in.csv when inputs are given, and README.md.
#ifndef KVO_HOST_FMU_CROSS_CHECK_H
#define KVO_HOST_FMU_CROSS_CHECK_H

#include <string>
#include <vector>

#include "fmu_model.h"
#include "library_route.h"

namespace kvo {

struct CrossCheckRequest {
    std::string directory;
    std::string libraryPath;
    LibraryRouteOptions route;
    std::vector<std::string> params;   // NAME=VALUE, as for the FMU
    std::vector<std::string> inputs;   // I=SIGNAL: constants, steps and ramps
    std::string fmuBytes;
    std::string commandLine;           // for the README
};

// Checks the inputs before anything is written: only signals that a table
// interpolated linearly gives exactly (const, step, ramp) can go into
// <Model>_in.csv. Throws a usage error naming the signal.
void CheckCrossCheckInputs(const std::vector<std::string>& inputs, int numInputs);

// Simulates the library with gsi-host's event loop and writes every file
// of every interface and platform of the FMU. Throws HostError.
void WriteCrossCheck(const CrossCheckRequest& request, const fmu::ModelFacts& facts, const fmu::ExportSettings& settings);

}  // namespace kvo

#endif  // KVO_HOST_FMU_CROSS_CHECK_H
