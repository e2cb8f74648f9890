// The linearisation of a GSI library at one operating point: its own A, B,
// C, D (GSI_GetPartials) beside the host's estimate from GSI_GetY and
// GSI_GetDX, the entries where they differ, and for both the eigenvalues of
// A and the steady-state gain -C A^-1 B + D.
#ifndef KVO_HOST_LINEARIZATION_H
#define KVO_HOST_LINEARIZATION_H

#include <array>
#include <complex>
#include <cstddef>
#include <string>
#include <vector>

#include "gsi_session.h"

namespace kvo {

// Entry (r, c) of a column-major matrix of `rows` rows.
inline std::size_t Entry(int r, int c, int rows) {
    return static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * static_cast<std::size_t>(rows);
}

// One block of the linearisation, column-major like the library's buffers.
struct Block {
    char name = 'A';
    const char* meaning = "";
    int rows = 0, cols = 0;
    char rowKind = 'x', colKind = 'x';
    std::vector<double> library, host, error;
    std::vector<bool> disagree;

    double at(const std::vector<double>& v, int r, int c) const { return v[Entry(r, c, rows)]; }
};

// Eigenvalues of A (sorted by real, then imaginary part) and the gain.
struct Analysis {
    std::vector<std::complex<double>> eigenvalues;
    int gainRows = 0, gainCols = 0;
    std::vector<double> gain;  // column-major; empty with a note
    std::string note;          // why there is no gain (or no eigenvalues)
};

struct Linearization {
    double t = 0.0;
    std::vector<double> x, u;
    std::array<Block, 4> blocks;  // A, B, C, D
    int entries = 0;
    int disagreements = 0;
    Analysis library, host;
};

// Most matrix entries the host works with: beyond, the sizes are taken as
// a broken library's.
inline constexpr std::size_t kMaxLinearizationEntries = 4000000;

// Throws HostError: kLibrary for a failed status or sizes beyond the limit,
// kModelStop when the model asks to stop while being evaluated.
Linearization Linearize(GsiSession& session, double t, const std::vector<double>& u, const std::vector<double>& x);

}  // namespace kvo

#endif  // KVO_HOST_LINEARIZATION_H
