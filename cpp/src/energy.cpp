/*
 * Computes the energy H(s) = -sum_ij J_ij s_i s_j of spins against a dense row-major n x n matrix,
 * in double and in 128-bit integer arithmetic, and checks arrays of doubles for finiteness, sign
 * and whole values. Each energy first builds v = s^T J by adding or subtracting whole rows of J,
 * then takes the dot product of s and v. A spin counts as +1 only when it is positive; zero and
 * negative entries count as -1.
 */
#include "orvane/energy.hpp"

#include <cmath>
#include <vector>

namespace orvane {

namespace {
template <class S, class T>
T energy_impl(const T* J, std::int64_t n, const S* s) {
    std::vector<T> v(static_cast<std::size_t>(n), T(0));
    for (std::int64_t i = 0; i < n; ++i) {
        const T* row = J + i * n;
        if (s[i] > 0) {
            for (std::int64_t j = 0; j < n; ++j) v[j] += row[j];
        } else {
            for (std::int64_t j = 0; j < n; ++j) v[j] -= row[j];
        }
    }
    T h = T(0);
    // For J = [[0,1],[1,0]] and s = (1,1): v = (1,1), h = 2, and the result is -2.
    for (std::int64_t j = 0; j < n; ++j) h += s[j] > 0 ? v[j] : -v[j];
    return -h;
}
}  // namespace

double energy(const double* J, std::int64_t n, const std::int64_t* s) { return energy_impl(J, n, s); }
double energy(const double* J, std::int64_t n, const std::int8_t* s) { return energy_impl(J, n, s); }

__int128 energy_int(const std::int64_t* J, std::int64_t n, const std::int8_t* s) {
    // 128-bit sums of int64 entries cannot overflow while n < 2^32.
    std::vector<__int128> v(static_cast<std::size_t>(n), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t* row = J + i * n;
        if (s[i] > 0) {
            for (std::int64_t j = 0; j < n; ++j) v[j] += row[j];
        } else {
            for (std::int64_t j = 0; j < n; ++j) v[j] -= row[j];
        }
    }
    __int128 h = 0;
    for (std::int64_t j = 0; j < n; ++j) h += s[j] > 0 ? v[j] : -v[j];
    return -h;
}

bool all_finite(const double* a, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(a[i])) return false;
    return true;
}

bool all_nonnegative(const double* a, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (a[i] < 0) return false;
    return true;
}

bool all_integral(const double* a, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Doubles of magnitude >= 2^52 are whole numbers; below, a truncating
        // conversion round-trips exactly the whole ones.
        if (std::fabs(a[i]) < 0x1p52 && static_cast<double>(static_cast<std::int64_t>(a[i])) != a[i]) return false;
    }
    return true;
}

}  // namespace orvane
