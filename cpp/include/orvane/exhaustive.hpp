#pragma once
// Exhaustive search over all 2^n spin configurations.
#include <cstdint>
#include <vector>

#include "orvane/cancel.hpp"

namespace orvane {

// Configuration index i: spin j is +1 when bit j of i is set, else -1.
// Returns the indices of every configuration of minimum energy
// H(s) = -(s^T J s), in increasing order. Energies are compared exactly: as
// exact sums of the double entries (so a difference far below the resolution
// of a double sum still counts), or, for integer matrices given as `Jint`
// (same entries as int64), in 128-bit integers. Returns an empty vector when cancelled. Requires
// 1 <= n <= 62 and finite entries; throws std::domain_error for a matrix
// whose magnitudes cannot be brought into range exactly.
std::vector<std::uint64_t> exhaustive_minima(const double* J, const std::int64_t* Jint, int n, Cancel& cancel);

}  // namespace orvane
