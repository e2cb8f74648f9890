#include "instance_library.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

#include "fmu_layout.h"
#include "settings_file.h"

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#else
#  include <unistd.h>
#endif

namespace kvo::fmu {
namespace fs = std::filesystem;
namespace {

// The bridge route's private folders (not on 32-bit Windows, where the DLL loads in-process).
#if !defined(_WIN32) || defined(_WIN64)
long ProcessId() {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

// A new folder in the temporary folder under a name nobody can guess, made
// afresh (never one that exists already).
fs::path MakePrivateFolder() {
    static std::atomic<unsigned> counter{0};
    std::random_device device;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) throw std::runtime_error("no temporary folder for the bridge's client: " + ec.message());
    for (int attempt = 0; attempt < 16; ++attempt) {
        const unsigned long long mixed =
            ((static_cast<unsigned long long>(device()) << 32) ^ device()) ^
            static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::string tag(16, '0');
        for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = "0123456789abcdef"[(mixed >> (4 * i)) & 0xFU];
        fs::path folder =
            base / ("gsi-fmu-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++) + "-" + tag);
        if (fs::create_directory(folder, ec)) return folder;
        if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
    }
    throw std::runtime_error("cannot create a private folder in " + base.string() + ": every name tried was taken");
}
#endif

void RequireFile(const fs::path& file, const std::string& what) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw std::runtime_error(what + " " + file.string() + " is missing from the FMU");
}

}  // namespace

const char* CurrentPlatform() {
#if defined(_WIN32) && defined(_WIN64)
    return KVO_FMU_PLATFORM3_WIN64;
#elif defined(_WIN32)
    return KVO_FMU_PLATFORM3_WIN32;
#else
    return KVO_FMU_PLATFORM3_LINUX64;
#endif
}

InstanceLibrary::InstanceLibrary(const FmuSettings& settings, const std::string& resourceFolder) {
    const auto route = settings.routes.find(CurrentPlatform());
    if (route == settings.routes.end()) {
        std::string known;
        for (const auto& [platform, how] : settings.routes) known += (known.empty() ? "" : ", ") + platform;
        throw std::runtime_error(std::string("this FMU does not support the platform ") + CurrentPlatform() +
                                 " (fmu.ini names routes for: " + (known.empty() ? "none" : known) + ")");
    }
    const fs::path folder(resourceFolder);
    const fs::path target = folder / settings.library;
    RequireFile(target, "the GSI library");
    std::error_code ec;
    if (route->second == KVO_FMU_ROUTE_DIRECT) {
        lib_ = GsiLibrary::FreshCopy(target.string());
        description_ = "the library " + settings.library + " (in-process)";
        return;
    }
#if defined(_WIN32) && !defined(_WIN64)
    throw std::runtime_error("fmu.ini asks for the bridge on 32-bit Windows, where the library loads in-process");
#else
#  if defined(_WIN32)
    const char* clientName = KVO_FMU_BRIDGE_CLIENT_WIN64;
    const char* serverNote = "its 32-bit server";
#  else
    const char* clientName = KVO_FMU_BRIDGE_CLIENT_LINUX;
    const char* serverNote = "its 32-bit server under Wine";
#  endif
    const fs::path client = folder / clientName;
    const fs::path server = folder / KVO_FMU_BRIDGE_SERVER;
    RequireFile(client, "the bridge's client");
    RequireFile(server, "the bridge's server");
    // The client reads the settings file named after its own file when it
    // is loaded: a copy in a folder of this instance's own, and its settings
    // beside it, give the instance its own server.
    privateFolder_ = MakePrivateFolder().string();
    try {
        const fs::path copy = fs::path(privateFolder_) / clientName;
        fs::copy_file(client, copy, fs::copy_options::none, ec);
        if (ec) throw std::runtime_error("cannot copy " + client.string() + " to " + copy.string() + ": " + ec.message());
        const fs::path settingsFile = fs::path(privateFolder_) / (copy.stem().string() + ".bridge");
        {
            std::ofstream out(settingsFile, std::ios::binary);
            out << "# the bridge settings of one FMU instance\n";
            // The FMU may be unpacked under any folder name ('#', quotes,
            // outer spaces): the paths are written so that they read back whole.
            for (const auto& [key, path] : {std::pair{"target", fs::absolute(target, ec)}, std::pair{"server", fs::absolute(server, ec)}}) {
                std::string value;
                if (!settings::WriteValue(path.string(), value)) {
                    throw std::runtime_error("the FMU's folder " + path.string() + " holds a line break, which the bridge's settings cannot carry");
                }
                out << key << " = " << value << "\n";
            }
            // The instance's GSI_GetException buffer is large: the bridge's full cause fits.
            out << "fault-text-bytes = 4096\n"
                // The importer's GSI_BRIDGE_* variables are for its own use of
                // the bridge: they must not redirect this instance. Only how
                // this machine runs Windows programs is taken from them.
                << "environment = ignore\n";
            for (const auto& [variable, key] : {std::pair{"GSI_BRIDGE_WINE", "wine"}, std::pair{"GSI_BRIDGE_WINE64", "wine64"}}) {
                const char* command = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe): read, never written here
                std::string value;
                if (command != nullptr && *command != '\0' && settings::WriteValue(command, value)) out << key << " = " << value << "\n";
            }
            if (!out) throw std::runtime_error("cannot write " + settingsFile.string());
        }
        lib_ = std::make_unique<GsiLibrary>(copy.string());
#  if !defined(_WIN32)
        // The client read its settings when it was loaded, and a loaded copy
        // needs no file: the folder goes now, so that an importer that ends
        // without freeing the instance (or is killed) leaves nothing behind.
        fs::remove_all(privateFolder_, ec);
        privateFolder_.clear();
#  endif
    } catch (...) {
        fs::remove_all(privateFolder_, ec);
        throw;
    }
    bridged_ = true;
    description_ = "the library " + settings.library + " through the bridge (" + serverNote + ")";
#endif
}

InstanceLibrary::~InstanceLibrary() {
    // The client ends its server when it is unloaded; then its folder goes.
    lib_.reset();
    if (!privateFolder_.empty()) {
        std::error_code ec;
        fs::remove_all(privateFolder_, ec);
    }
}

}  // namespace kvo::fmu
