#include "bridge_route.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "binary_image.h"
#include "self_path.h"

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

// The environment variable that names the server for a kind of target.
const char* ServerVariable(LibraryKind kind) {
    return kind == LibraryKind::Elf ? "GSI_BRIDGE_NATIVE_SERVER" : kind == LibraryKind::Pe64 ? "GSI_BRIDGE_WIN64_SERVER" : "GSI_BRIDGE_WIN32_SERVER";
}

// GSI_BRIDGE_SERVER when the program it names serves targets of kind (one
// of that kind, or a script), else empty.
std::string GeneralServer(LibraryKind kind) {
    const char* general = std::getenv("GSI_BRIDGE_SERVER");  // NOLINT(concurrency-mt-unsafe): read, never written but under g_env
    if (general == nullptr || *general == '\0') return {};
    const LibraryKind serverKind = ClassifyLibrary(general);
    const LibraryKind wanted = kind == LibraryKind::Elf || kind == LibraryKind::Pe64 ? kind : LibraryKind::Pe32;
    const bool serves = serverKind == LibraryKind::Other || serverKind == LibraryKind::Unreadable || serverKind == wanted;
    return serves ? general : std::string();
}

// The server found from this program's place (or beside the client), or
// empty with the places looked at in looked.
const self::Partner& ServerPartner(LibraryKind kind) {
    return kind == LibraryKind::Elf ? self::partners::kNativeServer : kind == LibraryKind::Pe64 ? self::partners::kWin64Server : self::partners::kWin32Server;
}

std::string FoundServer(LibraryKind kind, const std::string& client, std::string& looked) {
    std::error_code ec;
    const self::Partner& partner = ServerPartner(kind);
    std::string server = self::FindPartner(partner, &looked);
    // Beside the client, as a client installed alone would find it.
    const fs::path beside = fs::path(client).parent_path() / fs::path(partner.installed).filename();
    if (server.empty() && fs::exists(beside, ec)) server = beside.string();
    if (server.empty()) looked += ", " + beside.string();
    return server;
}

// The loaded copy of the client lies in a temporary folder, away from its
// partners: the server of the target's kind is found here, from this
// program's place, and named, unless GSI_BRIDGE_SERVER names one of that
// kind (or a script) already. Throws GsiLoadError when there is none.
void NameServer(const std::string& target, const std::string& client, std::optional<ScopedVariable>& serverVariable) {
    const LibraryKind kind = ClassifyLibrary(target);
    if (!GeneralServer(kind).empty()) return;
    // A target that cannot be read needs no server: the client names the cause at the first call.
    if (kind == LibraryKind::Unreadable) return;
    const char* variable = ServerVariable(kind);
    if (std::getenv(variable) != nullptr) return;  // NOLINT(concurrency-mt-unsafe): under g_env
    std::string looked;
    const std::string server = FoundServer(kind, client, looked);
    if (server.empty()) {
        throw GsiLoadError("the bridge server " + fs::path(ServerPartner(kind).installed).filename().string() + " was not found (looked at " +
                           looked + "): set " + variable);
    }
    serverVariable.emplace(variable, server);
}

}  // namespace

LibraryKind ClassifyLibrary(const std::string& path) {
    binary::ImageHeader h;
    if (binary::ReadImageHeaderOfFile(path.c_str(), h) <= 0) return LibraryKind::Unreadable;
    if (h.format == binary::Format::kElf) return LibraryKind::Elf;
    if (h.format != binary::Format::kPe) return LibraryKind::Other;
    if (h.machine == binary::kPeI386) return LibraryKind::Pe32;
    if (h.machine == binary::kPeAmd64) return LibraryKind::Pe64;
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

std::string ClientPath(std::string* tried) { return self::FindPartner(self::partners::kBridgeClient, tried); }

std::string ServerProgram(LibraryKind kind) {
    const std::lock_guard<std::mutex> lock(g_env);
    if (std::string general = GeneralServer(kind); !general.empty()) return general;
    if (const char* named = std::getenv(ServerVariable(kind)); named != nullptr && *named != '\0') return named;  // NOLINT(concurrency-mt-unsafe): under g_env
    std::string looked;
    return FoundServer(kind, ClientPath(), looked);
}

std::unique_ptr<GsiLibrary> OpenBridged(const std::string& target, const BridgeOptions& options) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(target, ec);
    std::string tried;
    const std::string client = ClientPath(&tried);
    if (client.empty()) throw GsiLoadError("the bridge client gsi_bridge.so was not found (looked at " + tried + ")");
    const std::lock_guard<std::mutex> lock(g_env);
    const ScopedVariable targetVariable("GSI_BRIDGE_TARGET", ec ? target : absolute.string());
    std::optional<ScopedVariable> serverVariable;
    NameServer(target, client, serverVariable);
    std::optional<ScopedVariable> timeoutVariable;
    if (options.timeoutSeconds > 0) timeoutVariable.emplace("GSI_BRIDGE_TIMEOUT", std::to_string(options.timeoutSeconds));
    std::optional<ScopedVariable> faultTextVariable;
    if (options.faultTextBytes > 0) faultTextVariable.emplace("GSI_BRIDGE_FAULT_TEXT_BYTES", std::to_string(options.faultTextBytes));
    std::optional<ScopedVariable> guardsVariable;
    if (options.guards) guardsVariable.emplace("GSI_BRIDGE_GUARDS", options.guardRecords ? "records" : "1");
    return GsiLibrary::FreshCopy(client);
}

}  // namespace kvo::bridge
