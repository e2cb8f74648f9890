#include "fmu_parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fmu_layout.h"
#include "host_error.h"
#include "static_checks.h"
#include "text_format.h"

namespace kvo {
namespace {

using fmu::Platform;

// The build presets that make each platform's binaries.
const char* PresetOf(Platform platform) {
    switch (platform) {
        case Platform::kLinux64: return "native";
        case Platform::kWin32: return "win32";
        case Platform::kWin64: return "win64";
    }
    return "";
}

// The folder of the running gsi-host.
std::string ProgramDirectory() {
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) throw HostError(ExitCode::kInternal, std::string("cannot find the running program: ") + std::strerror(errno));
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    return path.substr(0, path.find_last_of('/'));
}

bool IsFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Where a part made by a preset's build lies: installed, under the
// program's private library folder by platform; in a build tree
// (build/<preset>/host/gsi-host), in build/<preset>/<folder>/.
std::vector<std::string> Candidates(Platform platform, const std::string& buildFolder, const std::string& name) {
    const std::string program = ProgramDirectory();
    return {program + "/../lib/kvo_controller/fmu/" + fmu::PlatformFolder(platform, 3) + "/" + name,
            program + "/../../" + PresetOf(platform) + "/" + buildFolder + "/" + name};
}

std::string Find(Platform platform, const std::string& buildFolder, const std::string& name, const std::string& what) {
    const std::vector<std::string> places = Candidates(platform, buildFolder, name);
    for (const std::string& place : places) {
        if (IsFile(place)) return place;
    }
    throw HostError(ExitCode::kLibrary, "cannot find " + what + " (" + name + "): neither installed beside gsi-host nor made by a build " +
                                            "(cmake --build --preset " + PresetOf(platform) + "); leave the platform out with --platform");
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in.good() && !in.eof()) throw HostError(ExitCode::kLibrary, "cannot read " + PrintableText(path));
    return bytes.str();
}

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

// Reads a part found at path, checked to be a shared library or program for platform.
std::string ReadPart(const std::string& path, Platform platform, const std::string& what) {
    const check::BinaryFile file = check::ReadBinary(path);
    const std::string shown = what + " " + PrintableText(path);
    if (!file.error.empty()) throw HostError(ExitCode::kLibrary, "cannot pack " + shown + ": " + file.error);
    if (!IsFor(file, platform)) {
        throw HostError(ExitCode::kLibrary, "cannot pack " + shown + ": it is " + file.Describe() + ", not for " +
                                                fmu::PlatformFolder(platform, 3));
    }
    CheckImports(file, shown);
    return ReadWhole(path);
}

}  // namespace

std::vector<fmu::PlatformPlan> PlatformsFor(const check::BinaryFile& library) {
    const std::string shown = PrintableText(library.path);
    if (!library.error.empty()) throw HostError(ExitCode::kLibrary, "cannot export " + shown + ": " + library.error);
    if (library.format == check::BinaryFormat::kElf && library.machine == check::Machine::kX86_64 && library.bits == 64) {
        return {{Platform::kLinux64, fmu::Route::kDirect}};
    }
    if (library.format == check::BinaryFormat::kPe && library.machine == check::Machine::kX86 && library.bits == 32) {
        return {{Platform::kLinux64, fmu::Route::kBridge}, {Platform::kWin32, fmu::Route::kDirect}, {Platform::kWin64, fmu::Route::kBridge}};
    }
    throw HostError(ExitCode::kLibrary, "cannot export " + shown + ": it is " + library.Describe() +
                                            "; an FMU carries an x86-64 Linux .so or a 32-bit Windows DLL (through the bridge on 64-bit hosts)");
}

fmu::FmuParts CollectParts(const std::string& libraryPath, const check::BinaryFile& library, const fmu::ExportSettings& settings) {
    fmu::FmuParts parts;
    const std::string wrapper = "gsi_fmi" + std::to_string(settings.fmiVersion);
    bool server = false;
    for (const fmu::PlatformPlan& plan : settings.platforms) {
        const std::string name = wrapper + fmu::LibrarySuffix(plan.platform);
        const std::string what = std::string("the FMI ") + std::to_string(settings.fmiVersion) + " wrapper for " +
                                 fmu::PlatformFolder(plan.platform, 3);
        parts.wrappers[plan.platform] = ReadPart(Find(plan.platform, "fmu", name, what), plan.platform, what);
        if (plan.route != fmu::Route::kBridge) continue;
        server = true;
        const std::string client = plan.platform == Platform::kLinux64 ? KVO_FMU_BRIDGE_CLIENT_LINUX : KVO_FMU_BRIDGE_CLIENT_WIN64;
        const std::string clientWhat = "the bridge's client for " + std::string(fmu::PlatformFolder(plan.platform, 3));
        parts.bridge[client] = ReadPart(Find(plan.platform, "bridge", client, clientWhat), plan.platform, clientWhat);
    }
    if (server) {
        const std::string what = "the bridge's 32-bit server";
        parts.bridge[KVO_FMU_BRIDGE_SERVER] = ReadPart(Find(Platform::kWin32, "bridge", KVO_FMU_BRIDGE_SERVER, what), Platform::kWin32, what);
    }
    CheckImports(library, "the library " + PrintableText(libraryPath));
    parts.libraryBytes = ReadWhole(libraryPath);
    return parts;
}

}  // namespace kvo
