/*
 * Turns the location an instance is given into a local folder path, or throws LocationError with
 * the reason. A URI is checked for scheme and host, percent-decoded, then tested for being
 * absolute; a plain path skips all that, and both end in the same trimming of trailing separators.
 * With no location given, the folder is derived from the path of the loaded binary. The functions
 * share no state.
 */
#include "resource_location.h"

#include <cctype>
#include <filesystem>

#if defined(_WIN32)
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace kvo::fmu {
namespace {

// Gives -1 for a character that is no hex digit, which the decoder takes as a bad escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size test keeps a lone "/" from becoming empty.
std::string WithoutTrailingSeparator(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

}  // namespace

std::string PathFromFileUri(const std::string& uri) {
    const std::string scheme = uri.substr(0, 5);
    if (scheme.size() < 5 || (scheme != "file:" && scheme != "FILE:" && scheme != "File:")) {
        throw LocationError("the resource location '" + uri + "' is not a file: URI");
    }
    std::string rest = uri.substr(5);
    // In //localhost/a/b the next slash is at 11, so the host is the 9 characters from 2 and /a/b
    // remains.
    if (rest.rfind("//", 0) == 0) {
        // An authority: empty (file:///path) or localhost.
        const std::size_t slash = rest.find('/', 2);
        const std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        if (!host.empty() && host != "localhost") {
            throw LocationError("the resource location '" + uri + "' names the host '" + host + "': only local files can be read");
        }
        rest = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    }
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // An escape cut off by the end of the text counts as bad; %20 gives 2 * 16 + 0 = 32, a
        // space.
        const int hi = i + 2 < rest.size() ? HexValue(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? HexValue(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) throw LocationError("the resource location '" + uri + "' has a bad escape at byte " + std::to_string(5 + i));
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // C file functions would end the path at a zero byte and open another one.
    if (path.find('\0') != std::string::npos) throw LocationError("the resource location '" + uri + "' encodes a zero byte");
    // file:///C:/folder: the drive letter follows the slash of the path.
    if (path.size() >= 3 && path[0] == '/' && path[2] == ':' && std::isalpha(static_cast<unsigned char>(path[1]))) {
        path.erase(0, 1);
    }
    if (path.empty() || (path[0] != '/' && !(path.size() > 1 && path[1] == ':'))) {
        throw LocationError("the resource location '" + uri + "' is not an absolute path");
    }
    return WithoutTrailingSeparator(path);
}

std::string PathFromResourcePath(const std::string& path) { return WithoutTrailingSeparator(path); }

std::string OwnBinaryPath() {
#if defined(_WIN32)
    // Looking up by this function's address finds the wrapper's module, not the host program; the
    // reference count stays unchanged, so nothing needs releasing.
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&OwnBinaryPath), &module)) {
        return {};
    }
    char name[4096];
    const DWORD n = GetModuleFileNameA(module, name, sizeof name);
    // A full buffer means a truncated name, reported as not found.
    return n == 0 || n >= sizeof name ? std::string() : std::string(name, n);
#else
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnBinaryPath), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
#endif
}

std::string ResourcesBesideBinary() {
    const std::string self = OwnBinaryPath();
    if (self.empty()) throw LocationError("no resource location was given and the wrapper cannot find its own file");
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(self, ec);
    // From /x/binaries/p/m.so the three parents lead to /x, giving /x/resources.
    return (absolute.parent_path().parent_path().parent_path() / "resources").string();
}

}  // namespace kvo::fmu
