// Libraries on Windows (and under Wine).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "binary_image.h"
#include "module.h"
#include "windows_text.h"

namespace kvo::loader {
namespace {

// This process's machine: a DLL for another one is refused with its cause,
// where LoadLibrary would give a bare code.
#if defined(_WIN64)
constexpr std::uint16_t kOwnMachine = binary::kPeAmd64;
constexpr const char* kOwnKind = "a 64-bit x86-64 DLL";
#else
constexpr std::uint16_t kOwnMachine = binary::kPeI386;
constexpr const char* kOwnKind = "a 32-bit x86 DLL";
#endif

bool CheckImage(const std::string& path, std::string& error) {
    binary::ImageHeader h;
    const long read = binary::ReadImageHeaderOfFile(path.c_str(), h);
    if (read < 0) {
        error = std::strerror(errno);  // NOLINT(concurrency-mt-unsafe): the C runtime's text, per thread
        return false;
    }
    if (h.format != binary::Format::kPe) {
        error = "not a DLL (no PE header)";
        return false;
    }
    if (h.machine != kOwnMachine) {
        char text[64];
        std::snprintf(text, sizeof text, "not %s (machine 0x%04x)", kOwnKind, h.machine);
        error = text;
        return false;
    }
    if (!h.library) {
        error = "a program, not a DLL";
        return false;
    }
    return true;
}

}  // namespace

Module OpenModule(const std::string& path, std::string& error) {
    // The search for the DLLs a library imports. LOAD_WITH_ALTERED_SEARCH_PATH
    // looks first in the library's own folder, where a library ships the
    // DLLs it brings, instead of the folder of the program that loads it
    // (the host, the proxy's host, the bridge's server); the system's folders
    // follow as usual. It is defined for a full path only, so the path is
    // made full first. The narrower LOAD_LIBRARY_SEARCH_* flags would also
    // skip PATH, which breaks libraries that rely on a runtime installed there.
    char full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    const std::string file = n > 0 && n < sizeof full ? std::string(full, n) : path;
    if (!CheckImage(file, error)) return nullptr;
    HMODULE handle = LoadLibraryExA(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle == nullptr) error = win::ErrorText(GetLastError());
    return reinterpret_cast<Module>(handle);
}

void* FindSymbol(Module module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void CloseModule(Module module) {
    if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace kvo::loader
