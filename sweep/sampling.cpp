/*
 * Derives draws from integers alone: no generator state is kept, so calls may come in any order
 * and repeat exactly. Mix is the only source of randomness; UnitDraw scales its hash to a
 * fraction, and Permute uses it as the round function of a keyed shuffle. NormalQuantile is
 * separate and turns a probability into a normal deviate.
 */
#include "sampling.h"

#include <cmath>

namespace kvo::sweep {
namespace {

// Each step can be undone (an addition, xor-shifts, products with odd constants), so different
// inputs give different outputs.
std::uint64_t Finalise(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

std::uint64_t Mix(std::uint64_t seed, std::uint64_t stream, std::uint64_t index) {
    return Finalise(Finalise(Finalise(seed) ^ stream) ^ index);
}

double UnitDraw(std::uint64_t seed, std::uint64_t stream, std::uint64_t index) {
    // 53 bits and half a step: never exactly 0 or 1.
    return (static_cast<double>(Mix(seed, stream, index) >> 11) + 0.5) * 0x1p-53;
}

// value must be below n: the walk ends because its cycle leads back to the start. For n = 1000,
// bits is 10 and half is 5, so values below 1024 are shuffled and the few from 1000 up go round
// again.
std::uint64_t Permute(std::uint64_t value, std::uint64_t n, std::uint64_t seed, std::uint64_t stream) {
    if (n <= 1) return 0;
    int bits = 0;
    while (bits < 64 && (std::uint64_t{1} << bits) < n) ++bits;
    const int half = (bits + 1) / 2;
    const std::uint64_t mask = (std::uint64_t{1} << half) - 1;
    // Cycle walking: the permutation of the larger domain, applied until
    // the value falls in 0..n-1, is a permutation of 0..n-1.
    do {
        std::uint64_t left = value >> half, right = value & mask;
        for (std::uint64_t round = 0; round < 4; ++round) {
            // Only one half changes, by an xor that can be repeated, so a round is invertible
            // whatever Mix returns.
            const std::uint64_t next = left ^ (Mix(seed, stream * 4 + round, right) & mask);
            left = right;
            right = next;
        }
        value = (left << half) | right;
    } while (value >= n);
    return value;
}

double NormalQuantile(double p) {
    // Coefficients of the rational approximations on the central region and the tails.
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                               1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01,  -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    constexpr double kLow = 0.02425;
    // Below 0.02425 the tail formula applies: p = 0.01 gives q of about 3.035 and a result near
    // -2.326. The upper tail mirrors it with the sign turned.
    if (p < kLow) {
        const double q = std::sqrt(-2.0 * std::log(p));
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    }
    if (p > 1.0 - kLow) {
        const double q = std::sqrt(-2.0 * std::log(1.0 - p));
        return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    }
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

}  // namespace kvo::sweep
