#include "library_route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "bridge_route.h"
#include "file_kind.h"
#include "host_error.h"
#include "library_calls.h"
#include "output.h"
#include "output_files.h"
#include "run_guard.h"
#include "text_format.h"

namespace kvo {
namespace {

// A library's initialisers run inside the load: their crash is the library's.
constexpr const char* kLoading = "its initialisation at load";

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Copies the library into the private folder: the run then reads a file
// nothing else writes, so a library rebuilt or overwritten during the run
// cannot pull the code from under it.
void CopyFile(const std::string& from, const std::string& to, const std::string& shown) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        const int error = errno;
        throw HostError(ExitCode::kLibrary, "cannot load " + shown + ": " + std::strerror(error));
    }
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0) {
        const int error = errno;
        close(in);
        throw HostError(ExitCode::kOutput, "cannot copy " + shown + " to the private folder: " + std::strerror(error));
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    int error = 0;
    while (true) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            error = errno;
            break;
        }
        if (!WriteAllRaw(out, buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            error = errno;
            break;
        }
    }
    close(in);
    if (close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) throw HostError(ExitCode::kLibrary, "cannot copy " + shown + ": " + std::strerror(error));
}

// True when Wine has no prefix yet where it will look (WINEPREFIX, or
// ~/.wine): its first start then makes one, which takes a while.
bool WinePrefixIsNew() {
    const char* prefix = std::getenv("WINEPREFIX");  // NOLINT(concurrency-mt-unsafe): read before any thread
    const char* home = std::getenv("HOME");           // NOLINT(concurrency-mt-unsafe)
    std::string folder;
    if (prefix != nullptr && *prefix != '\0') folder = prefix;
    else if (home != nullptr && *home != '\0') folder = std::string(home) + "/.wine";
    else return false;
    struct stat info {};
    return stat((folder + "/system.reg").c_str(), &info) != 0;
}

}  // namespace

bool RunsBridged(const std::string& path, const LibraryRouteOptions& options) {
    if (options.isolate) return true;
    // Only a regular file is read for its kind: a FIFO would block the read.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           bridge::ClassifyLibrary(path) == bridge::LibraryKind::Pe32;
}

std::string BridgeFailure(GsiLibrary& library) { return PrintableText(BridgeFault(library)); }

std::unique_ptr<GsiLibrary> OpenHostLibrary(const std::string& path, const LibraryRouteOptions& options) {
    const std::string shown = PrintableText(path);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        const int error = errno;
        throw HostError(ExitCode::kLibrary,
                        "cannot load " + shown + ": " + (error == ENOENT ? std::string("no such file") : std::strerror(error)));
    }
    if (S_ISDIR(info.st_mode)) throw HostError(ExitCode::kLibrary, "cannot load " + shown + ": it is a directory");
    if (!S_ISREG(info.st_mode)) throw HostError(ExitCode::kLibrary, "cannot load " + shown + ": not a regular file");
    // The library is copied before it is loaded: a file of gigabytes (a
    // sparse one looks like one) would fill the temporary folder first.
    constexpr off_t kMaxLibraryBytes = off_t{1} << 30;
    if (info.st_size > kMaxLibraryBytes) {
        throw HostError(ExitCode::kLibrary, "cannot load " + shown + ": larger than 1 GiB, not copied");
    }

    RejectOtherKindOfFile(path, "load");

    // A Windows DLL runs in the bridge's server of its width under Wine (the
    // 32-bit or the 64-bit one, by the PE header), and any library runs in a
    // server of its own with isolate: either way a fresh load of the bridge
    // client, which forwards every call.
    const bridge::LibraryKind kind = bridge::ClassifyLibrary(path);
    if (kind == bridge::LibraryKind::PeOther) {
        throw HostError(ExitCode::kLibrary, "cannot load " + shown + ": it is " + bridge::Describe(kind) +
                                                ", which neither this host nor the bridge can load");
    }
    const bool windows = kind == bridge::LibraryKind::Pe32 || kind == bridge::LibraryKind::Pe64;
    if (windows || options.isolate) {
        if (windows && !options.quiet) {
            std::fprintf(stderr, "gsi-host: %s is %s: running it through the bridge (a %s server under Wine)\n", shown.c_str(),
                         bridge::Describe(kind), kind == bridge::LibraryKind::Pe32 ? "32-bit" : "64-bit");
            if (WinePrefixIsNew()) {
                std::fputs("gsi-host: Wine is setting up its prefix (a first run, once): about 10 to 30 s before the run starts\n", stderr);
            }
        }
        try {
            return bridge::OpenBridged(path);
        } catch (const GsiLoadError& e) {
            throw HostError(ExitCode::kLibrary, std::string("cannot load the bridge for ") + shown + ": " + e.what());
        }
    }

    const PrivateDirectory folder;
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    const std::string copy = folder.File("library" + (dot == std::string::npos ? std::string(".so") : name.substr(dot)));
    CopyFile(path, copy, shown);
    try {
        // Loaded, the copy may go: the mapping stays until the library is unloaded.
        const ExportScope scope(kLoading);
        return std::make_unique<GsiLibrary>(copy);
    } catch (const GsiLoadError&) {
        // A temporary folder mounted noexec refuses every copy: the file
        // itself then, and its own error if it fails too.
    }
    try {
        const ExportScope scope(kLoading);
        return std::make_unique<GsiLibrary>(path);
    } catch (const GsiLoadError& e) {
        throw HostError(ExitCode::kLibrary, ReplaceAll(e.what(), copy, shown));
    }
}

}  // namespace kvo
