/*
 * Decides which platforms an FMU of a given library can serve and gathers the binaries it must
 * carry. PlatformsFor maps the library's format and width to platforms and routes; CollectParts
 * then walks the platforms in the export settings, and for each part Find locates the file and
 * ReadPart checks it and returns its bytes. Every part also leaves an entry in parts.needs,
 * pairing its path inside the FMU with the libraries it imports. Nothing is written to disk here,
 * and a failure leaves by HostError before any result is returned.
 */
#include "fmu_parts.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fmu_layout.h"
#include "host_error.h"
#include "self_path.h"
#include "static_checks.h"
#include "text_format.h"

namespace kvo {
namespace {

using fmu::Platform;

// The build preset that makes each platform's binaries.
const char* PresetOf(Platform platform) {
    // The switch has no default, so a compiler can warn when a new platform is left out; the empty
    // string is reached only by a value outside the enumerators.
    switch (platform) {
        case Platform::kLinux64: return "native";
        case Platform::kWin32: return "win32";
        case Platform::kWin64: return "win64";
    }
    return "";
}

// A partner of gsi-host found as every tool finds its partners
// (runtime/self_path.h): installed beside it, else in the build tree.
std::string Find(const self::Partner& partner, Platform platform, const std::string& what) {
    // FindPartner reports the places it looked through tried, which the message repeats.
    std::string tried;
    std::string path = self::FindPartner(partner, &tried);
    if (!path.empty()) return path;
    const std::string preset = PresetOf(platform);
    // The Windows presets need CVODE built first, so win32 yields the sundials-build.sh step and
    // then the cmake commands, while native yields the cmake commands alone.
    const std::string cvode = platform == Platform::kLinux64 ? "" : "bash scripts/sundials-build.sh " + preset + " (CVODE), then ";
    throw HostError(ExitCode::kLibrary, "cannot find " + what + ": not at " + tried + ". The " + preset + " build makes it (" + cvode +
                                            "cmake --preset " + preset + " && cmake --build --preset " + preset +
                                            ") and cmake --install build/" + preset +
                                            " --prefix PREFIX puts it into an installed tree, as README.md's recipe does; or leave "
                                            "the platform out with --platform");
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A file that cannot be opened fails without reaching eof and throws here. An empty file
    // passes and gives an empty string.
    if (!in.good() && !in.eof()) throw HostError(ExitCode::kLibrary, "cannot read " + PrintableText(path));
    return bytes.str();
}

// Format and machine are tested together: x86-64 alone would not tell a Linux part from a 64-bit
// Windows one, nor PE alone the two Windows widths.
bool IsFor(const check::BinaryFile& file, Platform platform) {
    switch (platform) {
        case Platform::kLinux64: return file.format == check::BinaryFormat::kElf && file.machine == check::Machine::kX86_64;
        case Platform::kWin32: return file.format == check::BinaryFormat::kPe && file.machine == check::Machine::kX86;
        case Platform::kWin64: return file.format == check::BinaryFormat::kPe && file.machine == check::Machine::kX86_64;
    }
    return false;
}

// The way gsi-host check judges imports: a dependency a clean system lacks
// refuses the part; the GCC runtime on Linux is a warning.
void CheckImports(const check::BinaryFile& file, const std::string& what) {
    // Both lists are filled before anything is reported, so one error names every foreign library
    // with its remedy. The warning is printed only when the part is not refused.
    std::vector<std::string> foreign, runtime;
    for (const std::string& lib : file.needed) {
        switch (check::ClassifyImport(file, lib)) {
            case check::ImportKind::kSystem: break;
            case check::ImportKind::kCompilerRuntime: runtime.push_back(lib); break;
            case check::ImportKind::kForeign: foreign.push_back(lib + " (" + check::ImportRemedy(file, lib) + ")"); break;
        }
    }
    if (!foreign.empty()) {
        throw HostError(ExitCode::kLibrary, what + " needs what a clean system lacks: " + Join(foreign, ", "));
    }
    if (!runtime.empty()) {
        std::fprintf(stderr, "gsi-host: warning: %s needs the compiler's runtime (%s), which a minimal system may lack\n", what.c_str(),
                     Join(runtime, ", ").c_str());
    }
}

// Reads a part found at path, checked to be a shared library or program for
// platform; notes what it needs under its path in the FMU.
std::string ReadPart(const std::string& path, Platform platform, const std::string& what, const std::string& inFmu,
                     fmu::FmuParts& parts) {
    const check::BinaryFile file = check::ReadBinary(path);
    const std::string shown = what + " " + PrintableText(path);
    // A parse error is handled first, since the format, machine and imports compared below come
    // from that parse.
    if (!file.error.empty()) throw HostError(ExitCode::kLibrary, "cannot pack " + shown + ": " + file.error);
    if (!IsFor(file, platform)) {
        throw HostError(ExitCode::kLibrary, "cannot pack " + shown + ": it is " + file.Describe() + ", not for " +
                                                fmu::PlatformFolder(platform, 3));
    }
    CheckImports(file, shown);
    // Recorded only after the checks pass, under the path the part will have in the FMU, not the
    // one it was found at.
    parts.needs.emplace_back(inFmu, file.needed);
    return ReadWhole(path);
}

}  // namespace

std::vector<fmu::PlatformPlan> PlatformsFor(const check::BinaryFile& library) {
    const std::string shown = PrintableText(library.path);
    if (!library.error.empty()) throw HostError(ExitCode::kLibrary, "cannot export " + shown + ": " + library.error);
    // The width is tested beside the machine because the two are separate facts: an ELF file for
    // x86-64 that is not 64-bit falls through to the error.
    if (library.format == check::BinaryFormat::kElf && library.machine == check::Machine::kX86_64 && library.bits == 64) {
        return {{Platform::kLinux64, fmu::Route::kDirect}};
    }
    if (library.format == check::BinaryFormat::kPe && library.machine == check::Machine::kX86 && library.bits == 32) {
        // A 32-bit DLL can be loaded only by a 32-bit process, so just Win32 takes the direct
        // route; the other two reach it through a separate server process.
        return {{Platform::kLinux64, fmu::Route::kBridge}, {Platform::kWin32, fmu::Route::kDirect}, {Platform::kWin64, fmu::Route::kBridge}};
    }
    // A DLL of the other width runs with the other commands all the same.
    const bool wideDll = library.format == check::BinaryFormat::kPe && library.machine == check::Machine::kX86_64;
    throw HostError(ExitCode::kLibrary, "cannot export " + shown + ": it is " + library.Describe() +
                                            "; an FMU carries an x86-64 Linux .so or a 32-bit Windows DLL (through the bridge on 64-bit hosts)" +
                                            (wideDll ? ": export the library's 32-bit build; gsi-host simulate, linearize, info and check "
                                                       "run this one through the 64-bit bridge"
                                                     : ""));
}

// Expects a library that PlatformsFor has accepted: its format and error are not tested again
// here, only its imports.
fmu::FmuParts CollectParts(const std::string& libraryPath, const check::BinaryFile& library, const fmu::ExportSettings& settings) {
    fmu::FmuParts parts;
    bool server = false;
    for (const fmu::PlatformPlan& plan : settings.platforms) {
        const std::string platform = fmu::PlatformFolder(plan.platform, 3);
        const std::string what = "the FMI " + std::to_string(settings.fmiVersion) + " wrapper for " + platform;
        // The file is named after the model identifier, as FMI requires, because an importer
        // derives the binary's path from it. The folder name depends on the FMI version, while
        // messages use the FMI 3 name throughout.
        const std::string binary = std::string("binaries/") + fmu::PlatformFolder(plan.platform, settings.fmiVersion) + "/" +
                                   settings.modelIdentifier + fmu::LibrarySuffix(plan.platform);
        parts.wrappers[plan.platform] =
            ReadPart(Find(self::FmuWrapper(settings.fmiVersion, platform), plan.platform, what), plan.platform, what, binary, parts);
        // A direct platform needs its wrapper and nothing more.
        if (plan.route != fmu::Route::kBridge) continue;
        server = true;
        // The choice is between two clients because PlatformsFor plans the bridge for Linux and
        // Win64 alone; another bridged platform would need its own case here.
        const bool linux = plan.platform == Platform::kLinux64;
        const std::string clientWhat = "the bridge's client for " + platform;
        const char* client = linux ? KVO_FMU_BRIDGE_CLIENT_LINUX : KVO_FMU_BRIDGE_CLIENT_WIN64;
        parts.bridge[client] = ReadPart(Find(linux ? self::partners::kBridgeClient : self::partners::kBridge64Client, plan.platform, clientWhat),
                                        plan.platform, clientWhat, std::string("resources/gsi/") + client, parts);
    }
    // All bridged platforms share one server, so it is packed once after the loop. It is checked
    // as a Win32 program even when Linux is the only bridged platform, since it has to load the
    // 32-bit DLL.
    if (server) {
        const std::string what = "the bridge's 32-bit server";
        parts.bridge[KVO_FMU_BRIDGE_SERVER] = ReadPart(Find(self::partners::kWin32Server, Platform::kWin32, what), Platform::kWin32, what,
                                                       "resources/gsi/" KVO_FMU_BRIDGE_SERVER, parts);
    }
    // The user's library is held to the same import rule as the packed parts, so a foreign
    // dependency stops the export.
    CheckImports(library, "the library " + PrintableText(libraryPath));
    const auto slash = libraryPath.find_last_of('/');
    // Only the file name is kept: lib/tank.dll is listed as resources/gsi/tank.dll.
    parts.needs.emplace_back("resources/gsi/" + (slash == std::string::npos ? libraryPath : libraryPath.substr(slash + 1)), library.needed);
    parts.libraryBytes = ReadWhole(libraryPath);
    return parts;
}

}  // namespace kvo
