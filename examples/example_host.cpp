// A GSI host in a few lines: loads a library, steps it with explicit Euler
// for 10 ms and prints the time and the outputs every millisecond. A 32-bit
// Windows DLL is loaded through the bridge: the client gsi_bridge.so of the
// installed tree (beside the DLL's windows/ folder, or in KVO_LIBDIR) runs it
// in a server under Wine.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "binary_image.h"
#include "gsi_library.h"

// The file to load for path: path itself, or the bridge client for a DLL.
static std::string LibraryToLoad(const std::string& path) {
    kvo::binary::ImageHeader header;
    if (kvo::binary::ReadImageHeaderOfFile(path.c_str(), header) <= 0 || !header.IsWindowsImage()) return path;
    // One thread: the environment is read and set before anything else runs.
    const char* libdir = std::getenv("KVO_LIBDIR");  // NOLINT(concurrency-mt-unsafe)
    const std::string windows = path.substr(0, path.find_last_of('/') + 1);
    std::string client = libdir != nullptr ? std::string(libdir) + "/gsi_bridge.so" : windows + "../gsi_bridge.so";
    setenv("GSI_BRIDGE_TARGET", path.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): the client forwards every call to this DLL
    return client;
}

int main(int argc, char** argv) {
    if (argc != 2) return std::fprintf(stderr, "usage: example-host LIBRARY\n"), 2;
    try {
        kvo::GsiLibrary lib(LibraryToLoad(argv[1]));  // throws kvo::GsiLoadError naming what is missing
        int_T status = 0, nu = 0, ny = 0, nx = 0;
        lib.GSI_Initialize(&status);
        if (status != 0) return std::fprintf(stderr, "example-host: GSI_Initialize of %s failed (status %d)\n", argv[1], status), 3;
        lib.GSI_GetNumU(&nu, &status), lib.GSI_GetNumY(&ny, &status), lib.GSI_GetNumX(&nx, &status);
        std::vector<real_T> u(nu, 1.0), x(nx), dx(nx), y(ny);
        lib.GSI_GetX(x.data(), &status);
        const double h = 1e-5;
        for (int k = 0; k <= 1000 && status == 0; ++k) {
            lib.GSI_GetY(k * h, u.data(), x.data(), y.data(), &status);
            lib.GSI_GetDX(k * h, u.data(), x.data(), dx.data(), &status);
            if (k % 100 == 0) {
                std::printf("%.3f", k * h);
                for (const real_T v : y) std::printf(" %.9g", v);
                std::printf("\n");
            }
            for (int i = 0; i < nx; ++i) x[i] += h * dx[i];
        }
        lib.GSI_Terminate(&status);
        return status == 0 ? 0 : 3;
    } catch (const kvo::GsiLoadError& e) {
        return std::fprintf(stderr, "example-host: %s\n", e.what()), 3;
    }
}
