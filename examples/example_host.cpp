// A GSI host in a dozen lines: loads a library, steps it with explicit Euler
// for 10 ms and prints the time and the outputs every millisecond.
#include <cstdio>
#include <vector>

#include "gsi_library.h"

int main(int argc, char** argv) {
    if (argc != 2) return std::fprintf(stderr, "usage: example-host LIBRARY\n"), 2;
    kvo::GsiLibrary lib(argv[1]);  // throws kvo::GsiLoadError naming what is missing
    int_T status = 0, nu = 0, ny = 0, nx = 0;
    lib.GSI_Initialize(&status);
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
}
