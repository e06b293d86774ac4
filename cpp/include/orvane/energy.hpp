#pragma once
// The one energy convention of the package: H(s) = -(s^T J s) over the full
// matrix, no factor 1/2, no linear term. The reference order of summation is
// v_j = sum_i s_i J_ij (i ascending), then H = -sum_j v_j s_j (j ascending);
// exact ties between float energies are decided in this order.
#include <cstddef>
#include <cstdint>

namespace orvane {

double energy(const double* J, std::int64_t n, const std::int64_t* s);
double energy(const double* J, std::int64_t n, const std::int8_t* s);
// Exact for integer matrices: 128-bit sums cannot overflow for n < 2^62.
__int128 energy_int(const std::int64_t* J, std::int64_t n, const std::int8_t* s);

// True when every entry is finite.
bool all_finite(const double* a, std::size_t count);
// Sum of |a_i| (inf when it overflows; vectorised, in bound.cpp).
double abs_sum(const double* a, std::size_t count);
// True when no entry is negative.
bool all_nonnegative(const double* a, std::size_t count);
// True when every entry is a whole number.
bool all_integral(const double* a, std::size_t count);

}  // namespace orvane
