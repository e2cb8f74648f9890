// The binaries gsi-host fmu packs beside the library: the FMI wrapper built
// for each platform, and the bridge's parts where a platform reaches a
// 32-bit DLL through it. Found relative to the running gsi-host (its
// installed layout, else the build tree it was built in), never by a path
// compiled in; each checked to be for its platform and to need nothing a
// clean system lacks.
#ifndef KVO_HOST_FMU_PARTS_H
#define KVO_HOST_FMU_PARTS_H

#include <string>
#include <vector>

#include "binary_file.h"
#include "fmu_model.h"
#include "fmu_package.h"

namespace kvo {

// The platforms that can run a library of this kind, each with its route:
// a native x86-64 .so runs on x86-64 Linux; a 32-bit DLL in-process on
// 32-bit Windows and through the bridge on 64-bit Windows and x86-64 Linux.
// Throws HostError(kLibrary) for a library no FMU platform can run.
std::vector<fmu::PlatformPlan> PlatformsFor(const check::BinaryFile& library);

// Reads the library and the wrapper and bridge binaries the platforms need.
// Throws HostError(kLibrary) naming a part that is missing (and the build
// that makes it), is for another platform, or needs a library a clean system
// lacks; the compiler's runtime on Linux is a warning on standard error.
fmu::FmuParts CollectParts(const std::string& libraryPath, const check::BinaryFile& library, const fmu::ExportSettings& settings);

}  // namespace kvo

#endif  // KVO_HOST_FMU_PARTS_H
