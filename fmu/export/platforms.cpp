#include "fmu_model.h"

namespace kvo::fmu {

const char* PlatformFolder(Platform platform, int fmiVersion) {
    switch (platform) {
        case Platform::kLinux64: return fmiVersion == 2 ? "linux64" : "x86_64-linux";
        case Platform::kWin32: return fmiVersion == 2 ? "win32" : "x86-windows";
        case Platform::kWin64: return fmiVersion == 2 ? "win64" : "x86_64-windows";
    }
    return "";
}

std::optional<Platform> ParsePlatform(const std::string& name) {
    for (const Platform p : kAllPlatforms) {
        if (name == PlatformFolder(p, 2) || name == PlatformFolder(p, 3)) return p;
    }
    return std::nullopt;
}

const char* LibrarySuffix(Platform platform) { return platform == Platform::kLinux64 ? ".so" : ".dll"; }

}  // namespace kvo::fmu
