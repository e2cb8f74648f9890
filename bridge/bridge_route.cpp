#include "bridge_route.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

namespace kvo::bridge {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object, then puts back
// what was there. The client reads its settings when it is loaded.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;  // NOLINT(concurrency-mt-unsafe): under g_env
        setenv(name, value.c_str(), 1);                       // NOLINT(concurrency-mt-unsafe)
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ScopedVariable(ScopedVariable&&) = delete;
    ScopedVariable& operator=(ScopedVariable&&) = delete;
    ~ScopedVariable() {
        if (old_) setenv(name_, old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
        else unsetenv(name_);                        // NOLINT(concurrency-mt-unsafe)
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::mutex g_env;

fs::path ProgramFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

}  // namespace

LibraryKind ClassifyLibrary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[512] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    const auto n = static_cast<std::size_t>(in.gcount());
    if (!in && n == 0) return LibraryKind::Unreadable;
    if (n >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) return LibraryKind::Elf;
    if (n < 64 || head[0] != 'M' || head[1] != 'Z') return LibraryKind::Other;
    std::uint32_t pe = 0;
    std::memcpy(&pe, head + 60, 4);
    if (pe > n - 6 || std::memcmp(head + pe, "PE\0\0", 4) != 0) return LibraryKind::Other;
    const unsigned machine = head[pe + 4] | (static_cast<unsigned>(head[pe + 5]) << 8U);
    if (machine == 0x14c) return LibraryKind::Pe32;
    if (machine == 0x8664) return LibraryKind::Pe64;
    return LibraryKind::PeOther;
}

const char* Describe(LibraryKind kind) {
    switch (kind) {
        case LibraryKind::Unreadable: return "an unreadable file";
        case LibraryKind::Elf: return "an ELF file";
        case LibraryKind::Pe32: return "a 32-bit Windows DLL";
        case LibraryKind::Pe64: return "a 64-bit Windows DLL";
        case LibraryKind::PeOther: return "a Windows file for another processor";
        case LibraryKind::Other: return "neither an ELF nor a PE file";
    }
    return "";
}

std::string ClientPath() {
    const fs::path beside = ProgramFolder() / "gsi_bridge.so";
    std::error_code ec;
    if (!beside.empty() && fs::exists(beside, ec)) return beside.string();
    return KVO_BRIDGE_CLIENT;
}

std::unique_ptr<GsiLibrary> OpenBridged(const std::string& target, const BridgeOptions& options) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(target, ec);
    const std::string client = ClientPath();
    const std::lock_guard<std::mutex> lock(g_env);
    const ScopedVariable targetVariable("GSI_BRIDGE_TARGET", ec ? target : absolute.string());
    // A server installed beside the client is named, as the loaded copy lies elsewhere.
    const LibraryKind kind = ClassifyLibrary(target);
    const char* variable = kind == LibraryKind::Elf ? "GSI_BRIDGE_NATIVE_SERVER"
                           : kind == LibraryKind::Pe64 ? "GSI_BRIDGE_WIN64_SERVER"
                                                       : "GSI_BRIDGE_WIN32_SERVER";
    const char* name = kind == LibraryKind::Elf ? "gsi-bridge-server" : kind == LibraryKind::Pe64 ? "gsi-bridge-server64.exe" : "gsi-bridge-server.exe";
    const fs::path server = fs::path(client).parent_path() / name;
    std::optional<ScopedVariable> serverVariable;
    if (std::getenv(variable) == nullptr && std::getenv("GSI_BRIDGE_SERVER") == nullptr && fs::exists(server, ec)) {  // NOLINT(concurrency-mt-unsafe)
        serverVariable.emplace(variable, server.string());
    }
    std::optional<ScopedVariable> timeoutVariable;
    if (options.timeoutSeconds > 0) timeoutVariable.emplace("GSI_BRIDGE_TIMEOUT", std::to_string(options.timeoutSeconds));
    std::optional<ScopedVariable> guardsVariable;
    if (options.guards) guardsVariable.emplace("GSI_BRIDGE_GUARDS", "1");
    return GsiLibrary::FreshCopy(client);
}

}  // namespace kvo::bridge
