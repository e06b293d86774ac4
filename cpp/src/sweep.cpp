// The out-of-line pieces of the sweep machinery (see orvane/sweep.hpp).
#include "orvane/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvane::sweep {

// -ln(u) for u = (w >> 11) 2^-53 + 2^-54: u = 2^e m with m in
// [sqrt(1/2), sqrt(2)), ln m = 2 atanh(z), z = (m - 1) / (m + 1), |z| < 0.172,
// by its series to z^11 (relative error below 1e-9).
__attribute__((target_clones("avx2", "default"))) void minus_log_unit(const std::uint64_t* words, double* out,
                                                                      int count) {
    for (int i = 0; i < count; ++i) {
        const double u = static_cast<double>(words[i] >> 11) * 0x1.0p-53 + 0x1.0p-54;
        std::uint64_t bits;
        std::memcpy(&bits, &u, sizeof bits);
        // Exponent relative to the interval around 1: add half a mantissa's
        // worth below sqrt(2) (0x6a09e667f3bcd is sqrt(2)'s mantissa).
        const std::uint64_t shifted = bits + (0x3ff0000000000000ull - 0x3fe6a09e667f3bcdull);
        const std::int64_t e = static_cast<std::int64_t>(shifted >> 52) - 1023;
        const std::uint64_t mbits = (bits - (static_cast<std::uint64_t>(e) << 52));
        double m;
        std::memcpy(&m, &mbits, sizeof m);
        const double z = (m - 1) / (m + 1);
        const double z2 = z * z;
        const double series =
            z * (2 + z2 * (2.0 / 3 + z2 * (2.0 / 5 + z2 * (2.0 / 7 + z2 * (2.0 / 9 + z2 * (2.0 / 11))))));
        out[i] = -(static_cast<double>(e) * 0.6931471805599453 + series);
    }
}

bool exact_in_float(const FlipRows& K) {
    const std::int64_t n = K.size();
    const double* v = K.values();
    const std::int64_t nnz = K.offsets()[n];
    // q: the largest power of two dividing every value.
    int low = std::numeric_limits<int>::max();
    for (std::int64_t p = 0; p < nnz; ++p) {
        if (v[p] == 0.0) continue;
        int e;
        double m = std::frexp(v[p], &e);  // v = m 2^e, 0.5 <= |m| < 1
        // the lowest set bit of the 53-bit mantissa
        const std::uint64_t bits = static_cast<std::uint64_t>(std::fabs(std::ldexp(m, 53)));
        low = std::min(low, e - 53 + __builtin_ctzll(bits));
    }
    if (low == std::numeric_limits<int>::max()) return true;
    const double limit = std::ldexp(1.0, low + 24);
    for (std::int64_t k = 0; k < n; ++k) {
        double sum = 0.0;
        for (std::int64_t p = K.offsets()[k]; p < K.offsets()[k + 1]; ++p) sum += std::fabs(v[p]);
        if (!(sum < limit)) return false;
    }
    // the float range must hold q and 4 times the largest row sum
    return low >= -120 && low + 24 + 3 < 127;
}

LevelGrid level_grid(const FlipRows& K, std::int64_t cap) {
    LevelGrid g;
    const std::int64_t n = K.size();
    int low = std::numeric_limits<int>::max();
    auto visit = [&](double v) {
        if (v == 0.0) return;
        int e;
        const double m = std::frexp(v, &e);  // v = m 2^e, 0.5 <= |m| < 1
        const std::uint64_t bits = static_cast<std::uint64_t>(std::fabs(std::ldexp(m, 53)));
        low = std::min(low, e - 53 + __builtin_ctzll(bits));
    };
    const double* dense = K.dense_data();
    if (dense) {
        for (std::int64_t p = 0; p < n * n; ++p) visit(dense[p]);
    } else {
        for (std::int64_t p = 0; p < K.offsets()[n]; ++p) visit(K.values()[p]);
    }
    if (low == std::numeric_limits<int>::max() || low < -1000) return g;
    double top = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        double sum = 0.0;
        if (dense) {
            for (std::int64_t j = 0; j < n; ++j) sum += std::fabs(dense[k * n + j]);
        } else {
            for (std::int64_t p = K.offsets()[k]; p < K.offsets()[k + 1]; ++p) sum += std::fabs(K.values()[p]);
        }
        top = std::max(top, sum);
    }
    const double levels = std::ldexp(top, -low);  // exact: top is a multiple of 2^low below 2^53 of it
    if (!(levels <= double(cap))) return g;
    g.exponent = low;
    g.levels = static_cast<std::int64_t>(levels);
    return g;
}

double full_energy(const FlipRows& K, const std::int8_t* spins, std::vector<double>& scratch) {
    const std::int64_t n = K.size();
    scratch.assign(static_cast<std::size_t>(n), 0.0);
    for (std::int64_t j = 0; j < n; ++j) K.add_row(scratch.data(), j, spins[j] > 0 ? 1.0 : -1.0);
    double e = 0.0;
    for (std::int64_t k = 0; k < n; ++k) e += (spins[k] > 0 ? 1.0 : -1.0) * scratch[k];
    return -e;
}

}  // namespace orvane::sweep
