#include "self_path.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <climits>
#  include <link.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

// The installed layout, relative to the prefix ('/'-separated): the build
// gives both (the layout is part of the program, no machine's path is).
#ifndef KVO_INSTALL_BINDIR
#  error "KVO_INSTALL_BINDIR must name the programs' folder relative to the prefix"
#endif
#ifndef KVO_INSTALL_PKGLIBDIR
#  error "KVO_INSTALL_PKGLIBDIR must name the private folder relative to the prefix"
#endif

namespace kvo::self {
namespace {

bool IsSeparator(char c) {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// path without its last component (and the separators before it).
std::string Parent(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && IsSeparator(path[end - 1])) --end;
    while (end > 0 && !IsSeparator(path[end - 1])) --end;
    while (end > 1 && IsSeparator(path[end - 1])) --end;
    return path.substr(0, end);
}

// The separator the folder is written with: backslashes for a Windows path.
char SeparatorOf(const std::string& folder) {
#if defined(_WIN32)
    if (folder.find('\\') != std::string::npos) return '\\';
#endif
    (void)folder;
    return '/';
}

std::string Join(const std::string& folder, const std::string& relative) {
    if (folder.empty()) return relative;
    const char sep = SeparatorOf(folder);
    std::string out = folder;
    if (!IsSeparator(out.back())) out += sep;
    for (const char c : relative) out += c == '/' ? sep : c;
    return out;
}

// A regular file that can be opened. A FIFO or a device in a partner's place
// is none, and is never opened: the open would wait for a writer.
bool IsFile(const std::string& path) {
#if !defined(_WIN32)
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
#endif
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    (void)std::fclose(f);
    return true;
}

// The prefix when folder is the given '/'-separated subfolder of it
// ("bin", "lib/x86_64-linux-gnu/kvo"), else empty.
std::string PrefixOf(const std::string& folder, const std::string& sub) {
    std::string rest = folder;
    std::size_t end = sub.size();
    while (end > 0) {
        std::size_t begin = end;
        while (begin > 0 && sub[begin - 1] != '/') --begin;
        const std::string part = sub.substr(begin, end - begin);
        const std::string parent = Parent(rest);
        std::size_t from = parent.size();
        while (from < rest.size() && IsSeparator(rest[from])) ++from;
        if (parent.empty() || rest.substr(from) != part) return {};
        rest = parent;
        end = begin > 0 ? begin - 1 : 0;
    }
    return rest;
}

void Note(std::string* tried, const std::string& place) {
    if (tried == nullptr) return;
    if (!tried->empty()) *tried += ", ";
    *tried += place;
}

}  // namespace

std::string ModuleFile() {
#if defined(_WIN32)
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&ModuleFile), &self) == 0) {  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        return {};
    }
    // Long paths: the buffer grows until the name fits (up to the system's limit).
    std::vector<wchar_t> wide(MAX_PATH);
    DWORD n = 0;
    while (true) {
        n = GetModuleFileNameW(self, wide.data(), static_cast<DWORD>(wide.size()));
        if (n == 0) return {};
        if (n < wide.size()) break;
        if (wide.size() >= 32768) return {};
        wide.resize(wide.size() * 2);
    }
    BOOL lossy = FALSE;
    const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(n), nullptr, 0,
                                          nullptr, &lossy);
    if (bytes <= 0 || lossy != FALSE) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(n), out.data(), bytes, nullptr,
                        nullptr);
    return out;
#else
    Dl_info info{};
    link_map* map = nullptr;
    void* self = reinterpret_cast<void*>(&ModuleFile);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): dladdr takes an address
    if (dladdr1(self, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) return {};  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    // The program itself has an empty name in the link map (dladdr would
    // give argv[0], which may be relative or a bare name): the kernel knows it.
    const char* name = map->l_name;
    if (name == nullptr || name[0] == '\0') {
        std::vector<char> buffer(PATH_MAX);
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
        return {buffer.data(), static_cast<std::size_t>(n)};
    }
    char* resolved = realpath(name, nullptr);
    if (resolved == nullptr) return name;
    std::string out = resolved;
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's allocation
    return out;
#endif
}

std::string ModuleFolder() {
    const std::string file = ModuleFile();
    return file.empty() ? std::string() : Parent(file);
}

namespace partners {
const Partner kBridgeClient{"gsi_bridge.so", "", "bridge/gsi_bridge.so"};
const Partner kNativeServer{"gsi-bridge-server", "", "bridge/gsi-bridge-server"};
const Partner kWin32Server{"windows/gsi-bridge-server.exe", "win32", "bridge/gsi-bridge-server.exe"};
const Partner kWin64Server{"windows/gsi-bridge-server64.exe", "win64", "bridge/gsi-bridge-server64.exe"};
const Partner kBridge64Client{"windows/gsi_bridge64.dll", "win64", "bridge/gsi_bridge64.dll"};
const Partner kBridge32Client{"windows/gsi_bridge32.dll", "win32", "bridge/gsi_bridge32.dll"};
const Partner kTraceProxy{"gsi_trace.so", "", "trace/gsi_trace.so"};
const Partner kTraceProxyDll{"windows/gsi_trace.dll", "win32", "trace/gsi_trace.dll"};
const Partner kController{"kvo_controller.so", "", "kvo_controller.so"};
const Partner kControllerDll{"windows/kvo_controller.dll", "win32", "kvo_controller.dll"};
}  // namespace partners

Partner FmuWrapper(int fmi, const std::string& platform) {
    const bool windows = platform.find("windows") != std::string::npos;
    const std::string file = "gsi_fmi" + std::to_string(fmi) + (windows ? ".dll" : ".so");
    std::string preset;
    if (platform == "x86-windows") preset = "win32";
    else if (platform == "x86_64-windows") preset = "win64";
    return Partner{"fmu/" + platform + "/" + file, preset, "fmu/" + file};
}

namespace {

// 1. Installed: the caller lies in bin/ or in the private folder; empty when
// it lies elsewhere.
std::string InstalledPlace(const std::string& moduleFolder, const Partner& partner) {
    const std::string pkglib = KVO_INSTALL_PKGLIBDIR;
    for (const std::string& sub : {pkglib + "/windows", pkglib, std::string(KVO_INSTALL_BINDIR)}) {
        const std::string prefix = PrefixOf(moduleFolder, sub);
        if (!prefix.empty()) return Join(Join(prefix, pkglib), partner.installed);
    }
    return {};
}

// 2. Build tree: the build folder is the nearest one above that holds
// CMakeCache.txt; other presets' builds lie beside it.
std::string BuildPlace(const std::string& moduleFolder, const Partner& partner) {
    std::string build = moduleFolder;
    for (int up = 0; up < 4 && !build.empty(); ++up, build = Parent(build)) {
        if (!IsFile(Join(build, "CMakeCache.txt"))) continue;
        const std::string root = partner.preset.empty() ? build : Join(Parent(build), partner.preset);
        return Join(root, partner.built);
    }
    return {};
}

}  // namespace

std::string FindPartnerFrom(const std::string& folder, const Partner& partner, std::string* tried) {
    std::string moduleFolder = folder;
    while (moduleFolder.size() > 1 && IsSeparator(moduleFolder.back())) moduleFolder.pop_back();
    if (!moduleFolder.empty()) {
        for (std::string candidate : {InstalledPlace(moduleFolder, partner), BuildPlace(moduleFolder, partner)}) {
            if (candidate.empty()) continue;
            Note(tried, candidate);
            if (IsFile(candidate)) return candidate;
        }
    }
    // 3. The variable naming a private folder.
    const char* libdir = std::getenv("KVO_LIBDIR");  // NOLINT(concurrency-mt-unsafe): read, never written here
    if (libdir == nullptr || libdir[0] == '\0') {
        Note(tried, "KVO_LIBDIR (not set)");
        return {};
    }
    std::string candidate = Join(libdir, partner.installed);
    Note(tried, candidate + " (KVO_LIBDIR)");
    return IsFile(candidate) ? candidate : std::string();
}

std::string FindPartner(const Partner& partner, std::string* tried) {
    return FindPartnerFrom(ModuleFolder(), partner, tried);
}

}  // namespace kvo::self
