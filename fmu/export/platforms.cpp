/*
 * Maps a platform to its folder name inside an FMU and back. ParsePlatform compares against what
 * PlatformFolder returns, so a renamed folder is recognised without a second table, and the names
 * of both FMI versions are accepted.
 */
#include "fmu_model.h"

#include <algorithm>
#include <iterator>

#include "fmu_layout.h"

namespace kvo::fmu {

const char* PlatformFolder(Platform platform, int fmiVersion) {
    switch (platform) {
        case Platform::kLinux64: return fmiVersion == 2 ? KVO_FMU_PLATFORM2_LINUX64 : KVO_FMU_PLATFORM3_LINUX64;
        case Platform::kWin32: return fmiVersion == 2 ? KVO_FMU_PLATFORM2_WIN32 : KVO_FMU_PLATFORM3_WIN32;
        case Platform::kWin64: return fmiVersion == 2 ? KVO_FMU_PLATFORM2_WIN64 : KVO_FMU_PLATFORM3_WIN64;
    }
    // Reached only when the value is none of the enumerators above.
    return "";
}

std::optional<Platform> ParsePlatform(const std::string& name) {
    const auto* it = std::find_if(std::begin(kAllPlatforms), std::end(kAllPlatforms),
                                  [&name](Platform p) { return name == PlatformFolder(p, 2) || name == PlatformFolder(p, 3); });
    if (it == std::end(kAllPlatforms)) return std::nullopt;
    return *it;
}

const char* LibrarySuffix(Platform platform) { return platform == Platform::kLinux64 ? ".so" : ".dll"; }

}  // namespace kvo::fmu
