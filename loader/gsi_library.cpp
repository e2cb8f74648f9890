#include "gsi_library.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>

#  include "windows_text.h"
#else
#  include <dlfcn.h>
#  include <unistd.h>
#endif

namespace kvo {
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
std::string LastErrorText() { return win::ErrorText(GetLastError()); }

void* OpenLibrary(const std::string& file) { return reinterpret_cast<void*>(LoadLibraryA(file.c_str())); }
void CloseLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
void* Symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
std::string OpenErrorText() { return LastErrorText(); }
long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }
#else
void* OpenLibrary(const std::string& file) { return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL); }
void CloseLibrary(void* handle) { dlclose(handle); }
void* Symbol(void* handle, const char* name) { return dlsym(handle, name); }
std::string OpenErrorText() {
    // glibc keeps the error text per thread.
    const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe)
    return text != nullptr ? text : "unknown error";
}
long ProcessId() { return static_cast<long>(getpid()); }
#endif

// Looks up one export; a missing one is added to the list of missing names.
template <typename Function>
void Resolve(void* handle, const char* name, Function& slot, std::string& missing) {
    // The platform hands out exports as untyped addresses.
    slot = reinterpret_cast<Function>(Symbol(handle, name));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    if (slot == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

// A name no other load in this or another process uses at the same time,
// and that nobody can guess in advance to plant a file or link under it.
fs::path UniqueCopyName(const fs::path& original) {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long salt = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device();
    }();
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    const unsigned long long mixed = (salt ^ static_cast<unsigned long long>(ticks)) * 0x9E3779B97F4A7C15ULL;
    std::string tag(16, '0');
    for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = "0123456789abcdef"[(mixed >> (4 * i)) & 0xFU];
    const std::string stem = "gsi-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++) + "-" + tag;
    return fs::temp_directory_path() / (stem + original.extension().string());
}

}  // namespace

GsiLibrary::GsiLibrary(const std::string& file) : GsiLibrary(file, false) {}

GsiLibrary::GsiLibrary(const std::string& file, bool ownsFile) : ownsFile_(ownsFile) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    path_ = ec ? file : absolute.string();
    if (!fs::exists(path_, ec)) {
        if (ownsFile_) fs::remove(path_, ec);
        throw GsiLoadError("cannot load " + file + ": no such file");
    }
    handle_ = OpenLibrary(path_);
    if (handle_ == nullptr) {
        const std::string reason = OpenErrorText();
        if (ownsFile_) fs::remove(path_, ec);
        throw GsiLoadError("cannot load " + file + ": " + reason);
    }
    std::string missing;
#define GSI_RESOLVE(name) Resolve(handle_, #name, name, missing);  // NOLINT(bugprone-macro-parentheses): a member name
    GSI_FOR_EACH_EXPORT(GSI_RESOLVE)
#undef GSI_RESOLVE
    if (!missing.empty()) {
        CloseLibrary(handle_);
        handle_ = nullptr;
        if (ownsFile_) fs::remove(path_, ec);
        throw GsiLoadError(file + " is not a GSI library: missing export " + missing);
    }
}

GsiLibrary::~GsiLibrary() {
    if (handle_ != nullptr) CloseLibrary(handle_);
    if (ownsFile_) {
        std::error_code ec;
        fs::remove(path_, ec);
    }
}

std::unique_ptr<GsiLibrary> GsiLibrary::FreshCopy(const std::string& file) {
    // The copy is created afresh, never over an existing file or link: a name
    // that is taken (by a planted file, say) is skipped for another.
    std::error_code ec;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path copy = UniqueCopyName(file);
        if (fs::copy_file(file, copy, fs::copy_options::none, ec)) {
            return std::unique_ptr<GsiLibrary>(new GsiLibrary(copy.string(), true));
        }
        if (ec != std::errc::file_exists) {
            throw GsiLoadError("cannot copy " + file + " to " + copy.string() + ": " + ec.message());
        }
    }
    throw GsiLoadError("cannot copy " + file + " to the temporary folder: every name tried was taken");
}

void* GsiLibrary::FindSymbol(const char* name) const { return Symbol(handle_, name); }

}  // namespace kvo
