// Reproducible draws: a counter-based generator (each draw a hash of seed,
// variable and sample index, so a run's values need no other run's), a
// keyed permutation for Latin hypercube strata (no table in memory, however
// many runs), and the transforms to the distributions. Nothing here depends
// on the standard library's distributions, whose output differs between
// implementations.
#ifndef KVO_SWEEP_SAMPLING_H
#define KVO_SWEEP_SAMPLING_H

#include <cstdint>

namespace kvo::sweep {

// A 64-bit hash of the three words (SplitMix64's finaliser over each).
std::uint64_t Mix(std::uint64_t seed, std::uint64_t stream, std::uint64_t index);
// A uniform draw in the open interval (0, 1) with 53 random bits.
double UnitDraw(std::uint64_t seed, std::uint64_t stream, std::uint64_t index);
// A permutation of 0..n-1 keyed by (seed, stream): a four-round Feistel
// network over the next even power of two, walked until it lands below n.
std::uint64_t Permute(std::uint64_t value, std::uint64_t n, std::uint64_t seed, std::uint64_t stream);
// The standard normal quantile of p in (0, 1) (a rational approximation,
// relative error below 1.2e-9).
double NormalQuantile(double p);

}  // namespace kvo::sweep

#endif  // KVO_SWEEP_SAMPLING_H
