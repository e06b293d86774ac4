#pragma once
// The sweep machinery shared by the kernels that walk single-spin Metropolis
// chains over flip rows (anneal.hpp), as sa.hpp's couplings give them
// (annealing, replica exchange): random
// draws in blocks, packed rows, flip-energy grids with their threshold
// tables, and the walk itself (spins, incrementally kept local fields and
// the tracked energy).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "orvane/anneal.hpp"
#include "orvane/random.hpp"

namespace orvane::sweep {

// Attempts between two polls for cancellation.
inline constexpr std::int64_t kPollEvery = std::int64_t(1) << 14;
// Zero-temperature passes at the end of a run (each lowers the energy; the
// cap only guards against rounding in float fields).
inline constexpr int kMaxDescentPasses = 100;

// -ln(u) for `count` words w, u = (w >> 11) 2^-53 + 2^-54 (see ExpDraws).
void minus_log_unit(const std::uint64_t* words, double* out, int count);

// Exponential variates xi = -ln(u), u uniform in (0, 1) (multiples of 2^-53
// offset by 2^-54), made in blocks from a RandomStream: the Metropolis test
// u < exp(-d / T) becomes d / T < xi, one multiply and one comparison per
// attempt, with the logarithms computed side by side in the refill.
class ExpDraws {
public:
    static constexpr int kBlock = 256;
    explicit ExpDraws(RandomStream& stream) : stream_(stream) {}

    void refill() {
        alignas(32) std::uint64_t words[kBlock];
        for (int i = 0; i < kBlock; ++i) words[i] = stream_.next();
        minus_log_unit(words, block, kBlock);
    }

    alignas(32) double block[kBlock];

private:
    RandomStream& stream_;
};

// The rows of K packed for the sweeps: per stored entry the column and the
// value side by side, one cache line holding a few rows of a thin matrix.
// Values and fields are floats when that is exact: every entry a multiple of
// a common power of two q with each row's sum of magnitudes below 2^24 q, so
// that every field the walk can reach is a float exactly (the flip energies
// and thus the choices are then those of the double walk).
template <class V>
struct PackedEntry {
    std::int32_t col;
    V value;
};

template <class V>
struct PackedRows {
    std::vector<std::int64_t> offsets;
    std::vector<PackedEntry<V>> entries;

    // Values times `scale` (a power of two, so exact; integers for integer V).
    explicit PackedRows(const FlipRows& K, double scale = 1.0) : offsets(K.offsets(), K.offsets() + K.size() + 1) {
        const std::int64_t nnz = offsets.back();
        entries.resize(static_cast<std::size_t>(nnz));
        for (std::int64_t p = 0; p < nnz; ++p) entries[p] = {K.index()[p], static_cast<V>(K.values()[p] * scale)};
    }
};

// True when the rows of K (stored form) can be walked in floats exactly.
bool exact_in_float(const FlipRows& K);

// Uniform 32-bit words for the Metropolis tests of integer-like matrices, two
// from each word of a RandomStream, in blocks read with the position in a
// register.
class UniformDraws {
public:
    static constexpr int kBlock = 512;
    explicit UniformDraws(RandomStream& stream) : stream_(stream) {}

    void refill() {
        for (int i = 0; i < kBlock / 2; ++i) {
            const std::uint64_t w = stream_.next();
            block[2 * i] = static_cast<std::uint32_t>(w);
            block[2 * i + 1] = static_cast<std::uint32_t>(w >> 32);
        }
    }

    alignas(64) std::uint32_t block[kBlock];

private:
    RandomStream& stream_;
};

// Flip energies on a grid: every entry of K is a multiple of q = 2^exponent
// and every row's sum of magnitudes at most levels q, so that a flip energy
// is d = 4 q m for an integer m in [-levels, levels]. The Metropolis test of
// an uphill flip (m > 0) is then a comparison of a 32-bit uniform word u with
// the threshold floor(exp(-4 q m / T) 2^32) of its level, a table rebuilt at
// every temperature; a level whose threshold is 0 is rejected without a draw.
struct LevelGrid {
    int exponent = 0;
    std::int64_t levels = 0;  // 0: the flip energies are not on a small grid
};

// Largest grid for which the table pays: rebuilding it costs `levels`
// exponentials per temperature, next to `per_step` attempts (and a table
// stays within 256 KiB).
inline std::int64_t level_cap(std::int64_t per_step) { return std::clamp<std::int64_t>(per_step / 16, 64, 65536); }

LevelGrid level_grid(const FlipRows& K, std::int64_t cap);

class LevelTable {
public:
    explicit LevelTable(const LevelGrid& grid)
        : quantum4_(std::ldexp(4.0, grid.exponent)), thresholds_(static_cast<std::size_t>(grid.levels) + 1, 0) {}

    void set(double beta) {
        for (std::size_t m = 1; m < thresholds_.size(); ++m) {
            const double p = std::exp(-beta * quantum4_ * double(m)) * 0x1.0p32;
            thresholds_[m] = p >= 0x1.0p32 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(p);
        }
    }
    const std::uint32_t* thresholds() const { return thresholds_.data(); }

private:
    double quantum4_;
    std::vector<std::uint32_t> thresholds_;
};

// Where a walk's rows live: a dense row-major K (doubles), or packed rows of
// V (see PackedRows).
struct DenseRows {
    const double* data;
    std::int64_t n;
    std::int64_t size() const { return n; }
    template <class V>
    void add_row(V* h, std::int64_t k, V c) const {
        const double* row = data + k * n;
        for (std::int64_t j = 0; j < n; ++j) h[j] += c * row[j];
    }
};

template <class V>
struct PackedView {
    const std::int64_t* offsets;
    const PackedEntry<V>* entries;
    std::int64_t n;
    std::int64_t size() const { return n; }
    void add_row(V* h, std::int64_t k, V c) const {
        for (std::int64_t p = offsets[k], end = offsets[k + 1]; p < end; ++p) h[entries[p].col] += c * entries[p].value;
    }
};

// The walk of one run: spins as +1 / -1 and local fields h = K s / unit in V
// (integers in units of the grid's quantum on a level grid, where the fields
// then take one integer operation per update), and the tracked energy of K
// (without the diagonal's constant) in double.
template <class Rows, class V>
class Walk {
public:
    explicit Walk(const Rows& K, double unit = 1.0)
        : K_(K), n_(K.size()), unit_(unit), s_(static_cast<std::size_t>(n_)), h_(static_cast<std::size_t>(n_)) {}

    void load(const std::int8_t* spins) {
        std::fill(h_.begin(), h_.end(), V(0));
        for (std::int64_t j = 0; j < n_; ++j) s_[j] = spins[j] > 0 ? V(1) : V(-1);
        for (std::int64_t j = 0; j < n_; ++j) K_.add_row(h_.data(), j, s_[j]);
        double e = 0.0;
        for (std::int64_t k = 0; k < n_; ++k) e += double(s_[k] * h_[k]);
        energy = -e * unit_;
    }

    void store(std::int8_t* spins) const {
        for (std::int64_t j = 0; j < n_; ++j) spins[j] = s_[j] > 0 ? 1 : -1;
    }

    // `count` attempts at inverse temperature beta, spins in order from
    // `pos`; returns the position after the last. An attempt with d <= 0 is
    // always accepted and takes no draw; one with d > 0 takes the next
    // exponential draw xi and is accepted when d beta < xi.
    std::int64_t sweep(std::int64_t pos, std::int64_t count, double beta, ExpDraws& draws, int& used) {
        const V* s = s_.data();
        const V* h = h_.data();
        double e = energy;
        int at = used;
        while (count > 0) {
            const std::int64_t end = std::min(n_, pos + count);
            count -= end - pos;
            for (std::int64_t k = pos; k < end; ++k) {
                const double d = 4.0 * double(s[k] * h[k]) * unit_;
                const double xi = draws.block[at];
                at += d > 0.0;
                if (at == ExpDraws::kBlock) {
                    draws.refill();
                    at = 0;
                }
                if (!(d * beta < xi)) continue;
                e += d;
                flip(k);
            }
            pos = end == n_ ? 0 : end;
        }
        used = at;
        energy = e;
        return pos;
    }

    // The same on a level grid (see LevelGrid): an uphill attempt at level m
    // is accepted when the next uniform word lies below thresholds[m], and
    // takes no draw when that threshold is 0.
    std::int64_t sweep(std::int64_t pos, std::int64_t count, const std::uint32_t* thresholds, int exponent,
                       UniformDraws& draws, int& used) {
        const V* s = s_.data();
        const V* h = h_.data();
        const V to_level = std::is_integral_v<V> ? V(1) : static_cast<V>(std::ldexp(1.0, -exponent));
        double uphill = 0.0;  // sum of the accepted d / 4, in V's units
        int at = used;
        while (count > 0) {
            const std::int64_t end = std::min(n_, pos + count);
            count -= end - pos;
            for (std::int64_t k = pos; k < end; ++k) {
                const V g = s[k] * h[k];  // d / 4
                if (g > V(0)) {
                    const std::uint32_t limit = thresholds[static_cast<std::int64_t>(g * to_level)];
                    if (limit == 0) continue;
                    const std::uint32_t u = draws.block[at++];
                    if (at == UniformDraws::kBlock) {
                        draws.refill();
                        at = 0;
                    }
                    if (u >= limit) continue;
                }
                uphill += double(g);
                flip(k);
            }
            pos = end == n_ ? 0 : end;
        }
        used = at;
        energy += 4.0 * unit_ * uphill;
        return pos;
    }

    // One zero-temperature pass: flips every spin whose flip lowers the
    // energy; true when any did.
    bool descend() {
        bool any = false;
        for (std::int64_t k = 0; k < n_; ++k) {
            const double d = 4.0 * double(s_[k] * h_[k]) * unit_;
            if (d < 0.0) {
                energy += d;
                flip(k);
                any = true;
            }
        }
        return any;
    }

    // +1 or -1.
    int spin(std::int64_t k) const { return s_[k] > V(0) ? 1 : -1; }
    // Flips spin k whatever its flip energy, keeping the tracked energy.
    void force_flip(std::int64_t k) {
        energy += 4.0 * double(s_[k] * h_[k]) * unit_;
        flip(k);
    }

    std::int64_t size() const { return n_; }
    double energy = 0.0;

private:
    void flip(std::int64_t k) {
        const V c = V(-2) * s_[k];  // 2 s_k after the flip
        s_[k] = -s_[k];
        K_.add_row(h_.data(), k, c);
    }

    Rows K_;
    std::int64_t n_;
    double unit_;
    std::vector<V> s_;
    std::vector<V> h_;
};

// H(s) of K in full: -(s^T K s).
double full_energy(const FlipRows& K, const std::int8_t* spins, std::vector<double>& scratch);

// Calls fn(V{}, rows) with the layout a walk over K reads fastest: the dense
// K itself (doubles), or packed rows of integers in the grid's unit, of floats
// where that is exact, else of doubles. The packed rows live for the call.
template <class Fn>
auto with_layout(const FlipRows& K, const LevelGrid& grid, Fn&& fn) {
    const std::int64_t n = K.size();
    if (const double* dense = K.dense_data()) return fn(double{}, DenseRows{dense, n});
    if (grid.levels > 0) {
        const PackedRows<std::int32_t> packed(K, std::ldexp(1.0, -grid.exponent));
        return fn(std::int32_t{}, PackedView<std::int32_t>{packed.offsets.data(), packed.entries.data(), n});
    }
    if (exact_in_float(K)) {
        const PackedRows<float> packed(K);
        return fn(float{}, PackedView<float>{packed.offsets.data(), packed.entries.data(), n});
    }
    const PackedRows<double> packed(K);
    return fn(double{}, PackedView<double>{packed.offsets.data(), packed.entries.data(), n});
}

}  // namespace orvane::sweep
