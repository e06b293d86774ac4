#pragma once
// Bounds of the minimum energy H(s) = -(s^T M s) of Ising matrices, and the
// change interval of one coupling derived from bounds of the four
// sub-problems in which spins i and j are fixed.
//
// A sub-problem with spins i and j fixed is itself an Ising matrix of n - 1
// spins: the free spins in ascending order, then one last spin whose
// couplings carry the linear terms the fixed spins induce (h_a / 2 on both
// sides). With the last spin at +1 its energies are those of the full matrix
// minus a constant (the bias); with it at -1 they are those of the flipped
// free spins, so both give the same set of energies.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "orvane/energy.hpp"

namespace orvane {

// Exact sum of |a[e]|; false when it does not fit int64.
bool abs_sum_int(const std::int64_t* a, std::size_t count, std::int64_t& out);

// Lowest energy over k spin vectors given as 0/1 draws (spin = 2 x - 1),
// row by row (k x n). Integer version exact; false when it leaves int64.
double min_energy_of_draws(const double* M, std::int64_t n, const std::int64_t* draws, std::int64_t k);
bool min_energy_of_draws_int(const std::int64_t* M, std::int64_t n, const std::int64_t* draws, std::int64_t k,
                             std::int64_t& out);

// Bounds of the four sub-problems with (s_i, s_j) = (-1,-1), (-1,1), (1,-1),
// (1,1), in that order, each already corrected by its bias: upper[v] is the
// lowest energy of `per` sampled vectors of sub-problem v (rows
// v*per .. v*per+per-1 of `draws`, 0/1 entries, n - 1 per row), lower[v]
// minus the sum of the magnitudes of its matrix. Requires i != j.
struct FixedPairBounds {
    double upper[4];
    double lower[4];
};
FixedPairBounds sampled_fixed_pair_bounds(const double* M, std::int64_t n, std::int64_t i, std::int64_t j,
                                          const std::int64_t* draws, std::int64_t per);

// The change interval (lower end, upper end) of coupling (i, j) from the
// sub-problem bounds in the order above: an end is infinite when the
// opposite sign class is proven worse, else half the proven lead, moved
// 5e-9 inwards.
std::pair<double, double> change_interval(const double upper[4], const double lower[4]);

// Roof-duality lower bound of the minimum energy of the m x m matrix C: the
// last spin is fixed to +1 (no loss, H(s) = H(-s)), its couplings become
// linear terms of the others, and the bound is the constant of the best
// posiform, found as a maximum flow in the implication network.
double roof_duality_bound(const double* C, std::int64_t m);

// Multi-start steepest single-flip descent on the m x m matrix C from
// `starts` random spin vectors drawn from a generator seeded with `seed`;
// returns the best local minimum found.
std::vector<std::int8_t> local_descent(const double* C, std::int64_t m, std::int64_t starts, std::uint64_t seed);

}  // namespace orvane
