// Tabu search engine: incremental fields, vectorised move choice, pool.
//
// Fields. S = s * F with F = N x, kept incrementally: flipping j from -val
// to val adds 2 val * row_j, where row_j holds s * N[., j]. For dyadic
// matrices of bounded size, s = 2^p makes every row entry an integer, stored
// in the narrowest integer type that holds it (less memory traffic per flip);
// otherwise rows are N itself (s = 1) in doubles.
//
// Choice. With c = 4 / s, the change of flipping candidate i (x_i = -val) is
// d_i = val * S_i * c, and with the tabu penalty val * (S_i * c + tabu_i): the
// same single rounding as d_i + val * tabu_i, so exact ties stay exact.
//
// Energy at a critical event: H = -tr(J) + sum_i x_i F_i, O(n). In the exact
// case that is H itself. Otherwise it is an estimate within a proven bound
// `tol` of H; comparisons (new best, pool admission and order) decide on the
// estimates when they differ by more than the bound and compute H in full,
// O(n^2) in the reference order, only for near-ties and for what is kept.
//
// No floating-point contraction: a fused multiply-add would round differently
// from the plain products and sums the search is specified with, and would
// make results depend on the instruction set the dispatcher picks.
#pragma GCC optimize("fp-contract=off")

#include "orvane/tabu.hpp"

#include "orvane/check.hpp"
#include "orvane/tiles.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "orvane/energy.hpp"

namespace orvane::tabu {

void SpanControl::transfer(std::int64_t p1, std::int64_t p2) {
    ++iter_span;
    if (increase) {
        if (span <= p1) {
            if (iter_span > p2 * span) {
                ++span;
                iter_span = 0;
            }
        } else if (iter_span > 4) {
            ++span;
            iter_span = 0;
        }
        if (span > p2) {
            span = p2;
            increase = false;
        }
    } else {
        if (p1 + 1 <= span && span <= p2) {
            if (iter_span > 4) {
                --span;
                iter_span = 0;
            }
        } else if (iter_span > p2 * span) {
            --span;
            iter_span = 0;
        }
        if (span == 0) {
            span = 1;
            increase = true;
        }
    }
}

namespace {

constexpr std::int64_t kLanes = 8;
constexpr int kMaxFracBits = 40;                  // finer dyadic values are treated as general floats
constexpr double kExactLimit = 0x1p52;            // bound on scaled sums that stay exact in doubles
constexpr std::uint64_t kResyncFlips = 1u << 16;  // float fields are recomputed this often

typedef double v8d __attribute__((vector_size(64)));
typedef long long v8l __attribute__((vector_size(64)));
typedef double v4d __attribute__((vector_size(32)));
typedef long long v4l __attribute__((vector_size(32)));

// Unaligned load (a macro: vector-typed parameters and returns would tie the
// calling convention to the instruction set).
#define ORVANE_LOAD8(v, p) \
    v8d v;                 \
    std::memcpy(&v, (p), sizeof v)

// ------------------------------------------------------------ hot loops

// The smallest key over the candidates and how often it occurs. When no
// accumulator lane saw it twice, `at` holds its `count` positions (ascending);
// otherwise `at` is empty and a second pass (nth_key) finds them.
struct Best {
    double key;
    std::int64_t count;
    std::int64_t at_count;
    std::int64_t at[16];
};

// Key of spin i for a flip to val: val * (S[i] * c + t[i]) for candidates
// (x[i] == -val), NaN for the rest (NaN never wins a comparison). t may be
// null (no penalty). len is a multiple of 2 kLanes. Each lane keeps its own
// minimum, count and first index; one pass, no stores.
#define ORVANE_TABU_KEYS(vk, i)             \
    ORVANE_LOAD8(vs_##vk, S + (i));         \
    ORVANE_LOAD8(vx_##vk, x + (i));         \
    v8d vk;                                 \
    if (t) {                                \
        ORVANE_LOAD8(vt_##vk, t + (i));     \
        vk = val * (vs_##vk * c + vt_##vk); \
    } else {                                \
        vk = val * (vs_##vk * c);           \
    }                                       \
    vk = vx_##vk == -val ? vk : vnan

__attribute__((target_clones("avx512f", "avx2", "default"))) Best best_key(const double* x, const double* S,
                                                                           const double* t, double val, double c,
                                                                           std::int64_t len) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const v8d vnan = {nan, nan, nan, nan, nan, nan, nan, nan};
    const v8l one = {1, 1, 1, 1, 1, 1, 1, 1};
    const v8l step = one * (2 * kLanes);
    // Two independent accumulators (even and odd blocks) halve the
    // loop-carried dependency chain.
    v8d m0 = {inf, inf, inf, inf, inf, inf, inf, inf}, m1 = m0;
    v8l count0 = one - one, count1 = count0;
    v8l first0 = count0 - one, first1 = first0;  // -1 while a lane's minimum is the initial infinity
    v8l index0 = {0, 1, 2, 3, 4, 5, 6, 7};
    v8l index1 = index0 + kLanes;
    for (std::int64_t i = 0; i < len; i += 2 * kLanes) {
        ORVANE_TABU_KEYS(k0, i);
        ORVANE_TABU_KEYS(k1, i + kLanes);
        v8l lower0 = k0 < m0, equal0 = k0 == m0;
        v8l lower1 = k1 < m1, equal1 = k1 == m1;
        m0 = lower0 ? k0 : m0;
        m1 = lower1 ? k1 : m1;
        count0 = lower0 ? one : count0 - equal0;  // a true comparison is -1
        count1 = lower1 ? one : count1 - equal1;
        first0 = lower0 ? index0 : first0;
        first1 = lower1 ? index1 : first1;
        index0 += step;
        index1 += step;
    }
    double m[2 * kLanes];
    long long count[2 * kLanes], first[2 * kLanes];
    for (int l = 0; l < kLanes; ++l) {
        m[l] = m0[l], m[l + kLanes] = m1[l];
        count[l] = count0[l], count[l + kLanes] = count1[l];
        first[l] = first0[l], first[l + kLanes] = first1[l];
    }
    Best b{inf, 0, 0, {}};
    for (int l = 0; l < 2 * kLanes; ++l) b.key = m[l] < b.key ? m[l] : b.key;
    bool single = true;  // every lane's first index is its only one
    for (int l = 0; l < 2 * kLanes; ++l)
        if (m[l] == b.key && count[l] > 0) {
            b.count += count[l];
            single = single && count[l] == 1 && first[l] >= 0;
            b.at[b.at_count++] = first[l];
        }
    if (single)
        std::sort(b.at, b.at + b.at_count);
    else
        b.at_count = 0;
    return b;
}

// The index of the r-th (from 0, ascending) spin whose key equals m; -1 if none.
__attribute__((target_clones("avx512f", "avx2", "default"))) std::int64_t nth_key(const double* x, const double* S,
                                                                                  const double* t, double val, double c,
                                                                                  std::int64_t len, double m,
                                                                                  std::int64_t r) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const v8d vnan = {nan, nan, nan, nan, nan, nan, nan, nan};
    for (std::int64_t i = 0; i < len; i += kLanes) {
        ORVANE_TABU_KEYS(k, i);
        for (int l = 0; l < kLanes; ++l)
            if (k[l] == m && r-- == 0) return i + l;
    }
    return -1;
}
// A critical event's memory updates in one pass, with the arithmetic of
// record_recency, record_frequency and tabu_penalty in turn.
__attribute__((target_clones("avx512f", "avx2", "default"))) void record_event(double* recency, double* frequency,
                                                                               double* tabu, const std::int8_t* x,
                                                                               const std::int8_t* oldest, double pr,
                                                                               double pf, std::int64_t n) {
    if (oldest) {
        for (std::int64_t i = 0; i < n; ++i) {
            const double r = recency[i] + static_cast<double>(x[i] - oldest[i]);
            const double f = frequency[i] + x[i];
            recency[i] = r;
            frequency[i] = f;
            tabu[i] = pr * r + pf * f;
        }
    } else {
        for (std::int64_t i = 0; i < n; ++i) {
            const double r = recency[i] + x[i];
            const double f = frequency[i] + x[i];
            recency[i] = r;
            frequency[i] = f;
            tabu[i] = pr * r + pf * f;
        }
    }
}

// The smallest of two vectors of keys k0, k1 (NaN never wins) and how many
// of their lanes hold it, into a BlockMin. Halves of four lanes: 256-bit
// shuffles stay in registers where eight-lane ones would not.
#define ORVANE_TABU_REDUCE(k0, k1, out)                                                                         \
    do {                                                                                                        \
        v8d vm_ = (k0) < vinf ? (k0) : vinf;                                                                    \
        vm_ = (k1) < vm_ ? (k1) : vm_;                                                                          \
        v4d lo_ = __builtin_shufflevector(vm_, vm_, 0, 1, 2, 3);                                                \
        v4d hi_ = __builtin_shufflevector(vm_, vm_, 4, 5, 6, 7);                                                \
        lo_ = hi_ < lo_ ? hi_ : lo_;                                                                            \
        hi_ = __builtin_shufflevector(lo_, lo_, 2, 3, 0, 1);                                                    \
        lo_ = hi_ < lo_ ? hi_ : lo_;                                                                            \
        hi_ = __builtin_shufflevector(lo_, lo_, 1, 0, 3, 2);                                                    \
        lo_ = hi_ < lo_ ? hi_ : lo_;                                                                            \
        const double m_ = lo_[0];                                                                               \
        const v8d mm_ = {m_, m_, m_, m_, m_, m_, m_, m_};                                                       \
        const v8l eq_ = ((k0) == mm_) + ((k1) == mm_); /* a true comparison is -1 */                            \
        v4l e_ = __builtin_shufflevector(eq_, eq_, 0, 1, 2, 3) + __builtin_shufflevector(eq_, eq_, 4, 5, 6, 7); \
        e_ += __builtin_shufflevector(e_, e_, 2, 3, 0, 1);                                                      \
        e_ += __builtin_shufflevector(e_, e_, 1, 0, 3, 2);                                                      \
        out = {m_, -e_[0]};                                                                                     \
    } while (0)

// The smallest key of a block of spins and how often it occurs.
struct BlockMin {
    double m = std::numeric_limits<double>::infinity();
    std::int64_t c = 0;
};

// BlockMin of blocks b0 .. b1 - 1 of 2 kLanes spins each into out[b], keys
// as in best_key (t may be null). The arrays reach to 2 kLanes * b1.
__attribute__((target_clones("avx512f", "avx2", "default"))) void block_minima(const double* x, const double* S,
                                                                               const double* t, double val, double c,
                                                                               std::int64_t b0, std::int64_t b1,
                                                                               BlockMin* out) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const v8d vnan = {nan, nan, nan, nan, nan, nan, nan, nan};
    const v8d vinf = {inf, inf, inf, inf, inf, inf, inf, inf};
    for (std::int64_t b = b0; b < b1; ++b) {
        const std::int64_t i = b * 2 * kLanes;
        ORVANE_TABU_KEYS(k0, i);
        ORVANE_TABU_KEYS(k1, i + kLanes);
        ORVANE_TABU_REDUCE(k0, k1, out[b]);
    }
}
#undef ORVANE_TABU_KEYS

// The penalised BlockMin of blocks b0 .. b1 - 1 for both sides at once: side
// 0 (spins at -1, key S c + t) into lo[b], side 1 (spins at +1, key -(S c +
// t)) into hi[b]; the same roundings as block_minima with val = +1 and -1,
// in one pass over the fields.
__attribute__((target_clones("avx512f", "avx2", "default"))) void block_minima_both(const double* x, const double* S,
                                                                                    const double* t, double c,
                                                                                    std::int64_t b0, std::int64_t b1,
                                                                                    BlockMin* lo, BlockMin* hi) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const v8d vnan = {nan, nan, nan, nan, nan, nan, nan, nan};
    const v8d vinf = {inf, inf, inf, inf, inf, inf, inf, inf};
    const v8d one = {1, 1, 1, 1, 1, 1, 1, 1};
    for (std::int64_t b = b0; b < b1; ++b) {
        const std::int64_t i = b * 2 * kLanes;
        ORVANE_LOAD8(s0, S + i);
        ORVANE_LOAD8(s1, S + i + kLanes);
        ORVANE_LOAD8(x0, x + i);
        ORVANE_LOAD8(x1, x + i + kLanes);
        ORVANE_LOAD8(t0, t + i);
        ORVANE_LOAD8(t1, t + i + kLanes);
        const v8d u0 = s0 * c + t0, u1 = s1 * c + t1;
        const v8d a0 = x0 == -one ? u0 : vnan, a1 = x1 == -one ? u1 : vnan;
        ORVANE_TABU_REDUCE(a0, a1, lo[b]);
        const v8d d0 = x0 == one ? -u0 : vnan, d1 = x1 == one ? -u1 : vnan;
        ORVANE_TABU_REDUCE(d0, d1, hi[b]);
    }
}
#undef ORVANE_TABU_REDUCE

// S[i] += a * row[i] for i < n.
#define ORVANE_TABU_ROW_UPDATE(T)                                                                                \
    __attribute__((target_clones("avx512f", "avx2", "default"))) void add_row(double* S, const T* row, double a, \
                                                                              std::int64_t n) {                  \
        for (std::int64_t i = 0; i < n; ++i) S[i] += a * static_cast<double>(row[i]);                            \
    }
ORVANE_TABU_ROW_UPDATE(std::int8_t)
ORVANE_TABU_ROW_UPDATE(std::int16_t)
ORVANE_TABU_ROW_UPDATE(std::int32_t)
ORVANE_TABU_ROW_UPDATE(double)
#undef ORVANE_TABU_ROW_UPDATE

__attribute__((target_clones("avx512f", "avx2", "default"))) double dot(const double* a, const double* b,
                                                                        std::int64_t len) {
    v8d acc = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::int64_t i = 0; i < len; i += kLanes) {
        ORVANE_LOAD8(va, a + i);
        ORVANE_LOAD8(vb, b + i);
        acc += va * vb;
    }
    double s = 0;
    for (int l = 0; l < kLanes; ++l) s += acc[l];
    return s;
}

// ------------------------------------------------------------ matrices

// What the engine needs to know about J and N.
struct Analysis {
    double trace = 0;
    double sum_abs_J = 0, sum_abs_N = 0, max_abs_J = 0, max_abs_N = 0;
    bool exact = false;  // every value and sum is exact in doubles
    int frac_N = 0;      // with exact: binary digits after the point that N needs
    bool symmetric_N = true;
    bool consistent = true;  // N == -(J + J^T) / 2 off the diagonal, zero diagonal
};

__attribute__((target_clones("avx512f", "avx2", "default"))) void abs_stats(const double* a, std::size_t count,
                                                                            double& sum, double& top) {
    v8d s = {0, 0, 0, 0, 0, 0, 0, 0}, m = s;
    std::size_t k = 0;
    for (; k + kLanes <= count; k += kLanes) {
        ORVANE_LOAD8(v, a + k);
        v = v < 0 ? -v : v;
        s += v;
        m = v > m ? v : m;
    }
    double total = 0, largest = 0;
    for (int l = 0; l < kLanes; ++l) {
        total += s[l];
        largest = std::max(largest, m[l]);
    }
    for (; k < count; ++k) {
        total += std::fabs(a[k]);
        largest = std::max(largest, std::fabs(a[k]));
    }
    sum = total;
    top = largest;
}

// Whether every a[k] * 2^p is an integer (given |a[k]| * 2^p <= 2^52); `bits`
// collects the bits of those integers.
__attribute__((target_clones("avx512f", "avx2", "default"))) bool dyadic(const double* a, std::size_t count,
                                                                         double scale, std::uint64_t& bits) {
    v8l off = {0, 0, 0, 0, 0, 0, 0, 0}, b = off;
    std::size_t k = 0;
    for (; k + kLanes <= count; k += kLanes) {
        ORVANE_LOAD8(v, a + k);
        v8d t = v * scale;
        v8l i = __builtin_convertvector(t, v8l);
        off |= __builtin_convertvector(i, v8d) != t;
        b |= i < 0 ? -i : i;
    }
    bool ok = true;
    std::uint64_t all = 0;
    for (int l = 0; l < kLanes; ++l) {
        ok = ok && off[l] == 0;
        all |= static_cast<std::uint64_t>(b[l]);
    }
    for (; k < count; ++k) {
        const double t = a[k] * scale;
        const std::int64_t i = static_cast<std::int64_t>(t);
        ok = ok && static_cast<double>(i) == t;
        all |= static_cast<std::uint64_t>(i < 0 ? -i : i);
    }
    bits = all;
    return ok;
}

// Symmetry of N and N == -(J + J^T) / 2, checked in tiles so that the
// transposed reads stay in cache.
__attribute__((target_clones("avx512f", "avx2", "default"))) void check_pairs(const double* J, const double* N,
                                                                              std::int64_t n, Analysis& a) {
    constexpr std::int64_t kTile = 32;
    double jt[kTile * kTile], nt[kTile * kTile];
    bool symmetric = true, consistent = true;
    v8l asym = {0, 0, 0, 0, 0, 0, 0, 0}, odd = asym;
    for (std::int64_t ib = 0; ib < n; ib += kTile)
        for (std::int64_t jb = ib; jb < n; jb += kTile) {
            const std::int64_t ie = std::min(ib + kTile, n), je = std::min(jb + kTile, n);
            for (std::int64_t j = jb; j < je; ++j)  // rows j, columns i of the transposed block
                for (std::int64_t i = ib; i < ie; ++i) {
                    jt[(i - ib) * kTile + (j - jb)] = J[j * n + i];
                    nt[(i - ib) * kTile + (j - jb)] = N[j * n + i];
                }
            for (std::int64_t i = ib; i < ie; ++i) {
                const double* jr = J + i * n;
                const double* nr = N + i * n;
                const double* jc = jt + (i - ib) * kTile - jb;
                const double* nc = nt + (i - ib) * kTile - jb;
                std::int64_t j = jb;
                if (i < jb || i >= je) {  // off the diagonal: whole vectors
                    for (; j + kLanes <= je; j += kLanes) {
                        ORVANE_LOAD8(vjr, jr + j);
                        ORVANE_LOAD8(vjc, jc + j);
                        ORVANE_LOAD8(vnr, nr + j);
                        ORVANE_LOAD8(vnc, nc + j);
                        v8d expect = -(vjr + vjc) / 2;
                        asym |= vnr != vnc;
                        odd |= (vnr != expect) | (vnc != expect);
                    }
                }
                for (; j < je; ++j) {
                    const double expect = i == j ? 0.0 : -(jr[j] + jc[j]) / 2;
                    symmetric = symmetric && nr[j] == nc[j];
                    consistent = consistent && nr[j] == expect && nc[j] == expect;
                }
            }
        }
    for (int l = 0; l < kLanes; ++l) {
        symmetric = symmetric && asym[l] == 0;
        consistent = consistent && odd[l] == 0;
    }
    a.symmetric_N = symmetric;
    a.consistent = consistent;
}

// Exact when, for some p <= kMaxFracBits, every value times 2^p is an
// integer and the scaled absolute sum is at most 2^52: then every partial
// sum of fields and energies is an exactly representable integer multiple
// of 2^-p. The largest p allowed by the sum is tried. `values(scale, bits_J,
// bits_N)` checks both matrices' values.
template <class Values>
void decide_exact(Analysis& a, Values&& values) {
    const double total = a.sum_abs_J + a.sum_abs_N;
    int p = kMaxFracBits;
    if (total > 0) p = std::min(p, static_cast<int>(std::floor(std::log2(kExactLimit / total))));
    while (p >= 0 && std::ldexp(total, p) > kExactLimit) --p;  // guard the rounding of log2
    if (!a.consistent || p < 0) return;
    std::uint64_t bits_J = 0, bits_N = 0;
    if (!values(std::ldexp(1.0, p), bits_J, bits_N)) return;
    a.exact = true;
    a.frac_N = bits_N == 0 ? 0 : std::max(0, p - __builtin_ctzll(bits_N));
}

Analysis analyse(const double* J, const double* N, std::int64_t n) {
    Analysis a;
    for (std::int64_t i = 0; i < n; ++i) a.trace += J[i * n + i];
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    abs_stats(J, count, a.sum_abs_J, a.max_abs_J);
    abs_stats(N, count, a.sum_abs_N, a.max_abs_N);
    check_pairs(J, N, n, a);
    decide_exact(a, [&](double scale, std::uint64_t& bits_J, std::uint64_t& bits_N) {
        return dyadic(J, count, scale, bits_J) && dyadic(N, count, scale, bits_N);
    });
    return a;
}

// The value at (i, j) of a CSR matrix with sorted indices (0 if not stored).
double at(const CsrView& A, std::int64_t i, std::int64_t j) {
    const std::int64_t* begin = A.indices + A.indptr[i];
    const std::int64_t* end = A.indices + A.indptr[i + 1];
    const std::int64_t* it = std::lower_bound(begin, end, j);
    return it != end && *it == j ? A.data[it - A.indices] : 0.0;
}

// Whether N is symmetric, and whether it is nodiag_mat of J, by lookups
// (no copies of either matrix).
void check_pairs(const CsrView& J, const CsrView& N, Analysis& a) {
    bool symmetric = true, consistent = true;
    for (std::int64_t i = 0; i < N.n && (symmetric || consistent); ++i)
        for (std::int64_t k = N.indptr[i]; k < N.indptr[i + 1]; ++k) {
            const std::int64_t j = N.indices[k];
            const double v = N.data[k];
            symmetric = symmetric && at(N, j, i) == v;
            consistent = consistent && v == (i == j ? 0.0 : -(at(J, i, j) + at(J, j, i)) / 2);
        }
    // Every coupling of J must appear in N, both ways, unless it cancels.
    for (std::int64_t i = 0; i < J.n && consistent; ++i)
        for (std::int64_t k = J.indptr[i]; k < J.indptr[i + 1] && consistent; ++k) {
            const std::int64_t j = J.indices[k];
            const double expect = -(J.data[k] + at(J, j, i)) / 2;
            if (j != i) consistent = at(N, i, j) == expect && at(N, j, i) == expect;
        }
    a.symmetric_N = symmetric;
    a.consistent = consistent;
}

// The dense analysis for CSR matrices (sorted, no stored zeros), O(nnz).
Analysis analyse(const CsrView& J, const CsrView& N, bool derived) {
    Analysis a;
    for (std::int64_t i = 0; i < J.n; ++i)
        for (std::int64_t k = J.indptr[i]; k < J.indptr[i + 1]; ++k)
            if (J.indices[k] == i) a.trace += J.data[k];
    const auto nnz_J = static_cast<std::size_t>(J.nnz()), nnz_N = static_cast<std::size_t>(N.nnz());
    abs_stats(J.data, nnz_J, a.sum_abs_J, a.max_abs_J);
    abs_stats(N.data, nnz_N, a.sum_abs_N, a.max_abs_N);
    if (!derived) check_pairs(J, N, a);  // derived: symmetric and consistent by construction
    decide_exact(a, [&](double scale, std::uint64_t& bits_J, std::uint64_t& bits_N) {
        return dyadic(J.data, nnz_J, scale, bits_J) && dyadic(N.data, nnz_N, scale, bits_N);
    });
    return a;
}

// A hash of a configuration, eight spins at a time (four independent lanes).
std::uint64_t hash_config(const std::int8_t* x, std::int64_t n) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h[4] = {1469598103934665603ull, 0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull};
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int l = 0; l < 4; ++l) {
            std::uint64_t w;
            std::memcpy(&w, x + i + 8 * l, 8);
            h[l] = (h[l] ^ w) * kMul;
            h[l] ^= h[l] >> 29;
        }
    std::uint64_t out = h[0] ^ (h[1] * 3) ^ (h[2] * 5) ^ (h[3] * 7) ^ static_cast<std::uint64_t>(n);
    for (; i < n; ++i) out = (out ^ static_cast<std::uint8_t>(x[i])) * 1099511628211ull;
    return out;
}

}  // namespace

// ------------------------------------------------------------ energies

// An energy, possibly an estimate within the engine's bound `tol`.
struct Energy {
    double h;
    bool exact;
};

// ------------------------------------------------------------ problem

struct Problem::Data {
    using RowUpdate = void (*)(double*, const void*, double, std::int64_t);

    std::int64_t n = 0;
    bool exact = false, sparse = false;
    double trace = 0, scale = 1, tol = 0, max_abs_J = 0;
    // Dense: the rows, unless they are N itself.
    std::vector<unsigned char> row_store;
    bool rows_are_N = false;
    std::size_t row_bytes = 0;
    RowUpdate add = nullptr;
    // CSR: column j of N (times scale) as row j, unless that is N itself.
    CsrOwned cols;
    bool cols_are_N = false;

    template <class T>
    static void add_as(double* S, const void* row, double a, std::int64_t n) {
        add_row(S, static_cast<const T*>(row), a, n);
    }

    template <class T>
    void store_rows(const double* N, double s, bool transpose) {
        row_store.resize(static_cast<std::size_t>(n) * n * sizeof(T));
        T* out = reinterpret_cast<T*>(row_store.data());
        for (std::int64_t j = 0; j < n; ++j)
            for (std::int64_t i = 0; i < n; ++i)
                out[j * n + i] = static_cast<T>(s * (transpose ? N[i * n + j] : N[j * n + i]));
        row_bytes = static_cast<std::size_t>(n) * sizeof(T);
        add = &add_as<T>;
    }

    // The scale of the fields: with exact values, the power of two that makes
    // every entry of N an integer, as long as those fit 32 bits; otherwise 1
    // (and the rows are doubles).
    static bool integer_rows(const Analysis& a) {
        return a.exact && std::ldexp(1.0, a.frac_N) * a.max_abs_N <= 2147483647.0;
    }
    static double field_scale(const Analysis& a) { return integer_rows(a) ? std::ldexp(1.0, a.frac_N) : 1; }

    // Row j of the update must be column j of N; for a symmetric N that is
    // row j itself, used in place when no narrower type fits.
    void build_rows(const double* N, const Analysis& a) {
        const bool transpose = !a.symmetric_N;
        scale = field_scale(a);
        if (integer_rows(a)) {
            const double top = scale * a.max_abs_N;
            if (top <= 127) return store_rows<std::int8_t>(N, scale, transpose);
            if (top <= 32767) return store_rows<std::int16_t>(N, scale, transpose);
            return store_rows<std::int32_t>(N, scale, transpose);
        }
        if (transpose) return store_rows<double>(N, 1.0, true);
        rows_are_N = true;
        row_bytes = static_cast<std::size_t>(n) * sizeof(double);
        add = &add_as<double>;
    }

    // The same values as build_rows, as sparse rows (doubles: every scaled
    // value is an integer that a double holds exactly).
    void build_columns(const CsrView& N, const Analysis& a) {
        scale = field_scale(a);
        if (a.symmetric_N && scale == 1) {
            cols_are_N = true;
            return;
        }
        if (a.symmetric_N) {
            cols.n = N.n;
            cols.indptr.assign(N.indptr, N.indptr + N.n + 1);
            cols.indices.assign(N.indices, N.indices + N.nnz());
            cols.data.assign(N.data, N.data + N.nnz());
        } else {
            cols = transpose(N);
        }
        for (double& v : cols.data) v *= scale;
    }

    // What the analysis of J and N leaves for the search, dense or sparse.
    void take(const Analysis& a) {
        trace = a.trace;
        exact = a.exact;
        max_abs_J = a.max_abs_J;
        set_tol(a);
    }

    // Bound on |estimate - H|: rounding of the fields (summed once, then at
    // most kResyncFlips updates each), of the estimate's dot product, and of
    // H itself in the reference order; doubled for safety.
    void set_tol(const Analysis& a) {
        const double eps = std::numeric_limits<double>::epsilon();
        const double dn = static_cast<double>(n);
        tol = a.consistent ? 2 * eps * ((2 * dn + kResyncFlips) * a.sum_abs_N + 3 * dn * a.sum_abs_J)
                           : std::numeric_limits<double>::infinity();
    }
};

Problem::Problem(const Inputs& in) : d_(std::make_unique<Data>()) {
    Data& d = *d_;
    d.n = in.n;
    d.sparse = in.sparse;
    if (!in.sparse) {
        const Analysis a = analyse(in.J, in.N, in.n);
        d.take(a);
        d.build_rows(in.N, a);
        return;
    }
    ORVANE_CHECK(in.Jc.n == in.n && in.Nc.n == in.n, "J and N differ in size");
    const Analysis a = analyse(in.Jc, in.Nc, in.derived);
    d.take(a);
    d.build_columns(in.Nc, a);
}
Problem::~Problem() = default;
std::int64_t Problem::n() const { return d_->n; }
bool Problem::sparse() const { return d_->sparse; }
bool Problem::exact() const { return d_->exact; }
double Problem::max_abs_J() const { return d_->max_abs_J; }

// ------------------------------------------------------------ moves

namespace {

// How an engine updates its fields and chooses a move. Fields S (scaled by
// the problem's scale) are padded to a multiple of 2 kLanes with zeros;
// the keys of the choice are val * (S_i * c + tabu_i) over the spins at
// -val (without the penalty when it does not apply), and the choice is
// uniform among the exact minima, drawn as the dense scan draws.

// Dense: a flip adds one contiguous row; a choice scans every key.
struct DenseMoves {
    const Problem::Data& P;
    const unsigned char* rows;
    const double* J;
    std::int64_t n, len;

    DenseMoves(const Problem::Data& P_, const double* J_, const double* N_, std::int64_t len_)
        : P(P_),
          rows(P_.rows_are_N ? reinterpret_cast<const unsigned char*>(N_) : P_.row_store.data()),
          J(J_),
          n(P_.n),
          len(len_) {}

    const void* row(std::int64_t j) const { return rows + static_cast<std::size_t>(j) * P.row_bytes; }
    void sync(const double* xd, double* S) {
        for (std::int64_t j = 0; j < n; ++j) P.add(S, row(j), xd[j], n);
    }
    void add(double* S, std::int64_t j, double a) { P.add(S, row(j), a, n); }
    void flipped(std::int64_t) {}
    void tabu_changed(const double*, const double*, const double*, double) {}
    std::int64_t pick(double val, bool penalised, const double* xd, const double* S, const double* tabu, double c,
                      TieBreak& ties) {
        const double* t = penalised ? tabu : nullptr;
        const Best b = best_key(xd, S, t, val, c, len);
        if (b.count == 0) return -1;
        const std::int64_t r = b.count > 1 ? static_cast<std::int64_t>(ties.below(b.count)) : 0;
        return b.at_count ? b.at[r] : nth_key(xd, S, t, val, c, len, b.key, r);
    }
    double energy(const std::int8_t* x) const { return orvane::energy(J, n, x); }
};

// The keys of CSR fields in tournament trees over blocks of kBlock spins:
// one tree per kind of key (without or with the tabu penalty) and side
// (0: the spins at -1, candidates of a flip to +1, key S c (+ t); 1: the
// spins at +1, key -(S c (+ t))). A node holds the smallest key below it and
// how many keys equal it; NaN keys never count, as in the scan. A tree is
// brought up to date only when a choice reads it: blocks whose keys changed
// since are recomputed with their paths to the root, or, when they are many
// or every key changed (new penalty, recomputed fields), the whole tree.
class BlockTree {
public:
    static constexpr std::int64_t kBlock = 2 * kLanes;  // block_minima's block

    void init(std::int64_t n) {
        n_ = n;
        blocks_ = (n + kBlock - 1) / kBlock;
        leaves_ = 1;
        while (leaves_ < blocks_) leaves_ <<= 1;
        for (Tree& t : trees_) {
            t.nodes.assign(static_cast<std::size_t>(2 * leaves_), Node{});
            t.mark.assign(static_cast<std::size_t>(blocks_), 0);
            t.dirty.clear();
            t.stale = true;
        }
    }
    // The key of spin i changed (its field or its side).
    void touch(std::int64_t i) {
        const std::int64_t b = i / kBlock;
        for (Tree& t : trees_) {
            if (t.stale || t.mark[b]) continue;
            if (static_cast<std::int64_t>(t.dirty.size()) >= blocks_ / 4) {
                make_stale(t);
                continue;
            }
            t.mark[b] = 1;
            t.dirty.push_back(b);
        }
    }
    // Every key without (k = 0) or with (k = 1) the penalty changed.
    void invalidate(int k) {
        make_stale(trees_[2 * k]);
        make_stale(trees_[2 * k + 1]);
    }
    // A new penalty: both penalised trees rebuilt in one pass over the
    // fields (the next phase reads the other side's tree anyway).
    void rebuild_penalised(const double* xd, const double* S, const double* tabu, double c) {
        Tree& lo = trees_[2];
        Tree& hi = trees_[3];
        block_minima_both(xd, S, tabu, c, 0, blocks_, &lo.nodes[leaves_], &hi.nodes[leaves_]);
        for (Tree* t : {&lo, &hi}) {
            for (const std::int64_t b : t->dirty) t->mark[b] = 0;
            t->dirty.clear();
            for (std::int64_t p = leaves_ - 1; p >= 1; --p) t->nodes[p] = merge(t->nodes[2 * p], t->nodes[2 * p + 1]);
            t->stale = false;
        }
    }

    std::int64_t pick(double val, bool penalised, const double* xd, const double* S, const double* tabu, double c,
                      TieBreak& ties) {
        const int side = val > 0 ? 0 : 1;
        const Keys keys{xd, S, penalised ? tabu : nullptr, val, c};
        Tree& t = trees_[2 * (penalised ? 1 : 0) + side];
        if (t.stale)
            rebuild(t, keys);
        else
            refresh(t, keys);
        const std::int64_t count = t.nodes[1].c;
        if (count == 0) return -1;
        const double m = t.nodes[1].m;
        std::int64_t r = count > 1 ? static_cast<std::int64_t>(ties.below(static_cast<std::uint64_t>(count))) : 0;
        std::int64_t p = 1;
        while (p < leaves_) {
            const Node& left = t.nodes[2 * p];
            p = 2 * p + 1;
            if (left.m == m) {
                if (r < left.c) {
                    --p;
                    continue;
                }
                r -= left.c;
            }
        }
        const std::int64_t b = p - leaves_, end = std::min(n_, (b + 1) * kBlock);
        for (std::int64_t i = b * kBlock; i < end; ++i)
            if (keys.candidate(i) && keys.key(i) == m && r-- == 0) return i;
        ORVANE_CHECK(false, "tabu move tree out of step with the fields");
        return -1;
    }

private:
    using Node = BlockMin;
    struct Tree {
        std::vector<Node> nodes;  // heap order: root 1, block b at leaves + b
        std::vector<unsigned char> mark;
        std::vector<std::int64_t> dirty;
        bool stale = true;
    };
    struct Keys {
        const double *xd, *S, *tabu;  // tabu null: no penalty
        double val, c;
        bool candidate(std::int64_t i) const { return xd[i] == -val; }
        // Rounded as the scan rounds: val * (S c + t).
        double key(std::int64_t i) const { return val * (tabu ? S[i] * c + tabu[i] : S[i] * c); }
        void minima(std::int64_t b0, std::int64_t b1, Node* out) const {
            block_minima(xd, S, tabu, val, c, b0, b1, out);
        }
    };

    static void make_stale(Tree& t) {
        for (const std::int64_t b : t.dirty) t.mark[b] = 0;
        t.dirty.clear();
        t.stale = true;
    }
    static Node merge(const Node& a, const Node& b) {
        if (a.m < b.m) return a;
        if (b.m < a.m) return b;
        return {a.m, a.c + b.c};
    }
    void rebuild(Tree& t, const Keys& keys) {
        keys.minima(0, blocks_, &t.nodes[leaves_]);
        for (std::int64_t p = leaves_ - 1; p >= 1; --p) t.nodes[p] = merge(t.nodes[2 * p], t.nodes[2 * p + 1]);
        t.stale = false;
    }
    void refresh(Tree& t, const Keys& keys) {
        for (const std::int64_t b : t.dirty) {
            t.mark[b] = 0;
            std::int64_t p = leaves_ + b;
            keys.minima(b, b + 1, &t.nodes[leaves_]);
            for (p >>= 1; p >= 1; p >>= 1) t.nodes[p] = merge(t.nodes[2 * p], t.nodes[2 * p + 1]);
        }
        t.dirty.clear();
    }

    std::int64_t n_ = 0, blocks_ = 0, leaves_ = 1;
    Tree trees_[4];  // index 2 * penalised + side
};

// CSR: a flip adds one sparse column; a choice reads the block trees.
struct CsrMoves {
    CsrView cols, J;
    std::int64_t n;
    BlockTree tree;

    CsrMoves(const Problem::Data& P, const CsrView& J_, const CsrView& N_)
        : cols(P.cols_are_N ? N_ : P.cols.view()), J(J_), n(P.n) {
        tree.init(n);
    }

    void sync(const double* xd, double* S) {
        for (std::int64_t j = 0; j < n; ++j) {
            const double a = xd[j];
            for (std::int64_t k = cols.indptr[j]; k < cols.indptr[j + 1]; ++k) S[cols.indices[k]] += a * cols.data[k];
        }
        tree.invalidate(0);
        tree.invalidate(1);
    }
    void add(double* S, std::int64_t j, double a) {
        for (std::int64_t k = cols.indptr[j]; k < cols.indptr[j + 1]; ++k) {
            const std::int64_t i = cols.indices[k];
            S[i] += a * cols.data[k];
            tree.touch(i);
        }
    }
    void flipped(std::int64_t j) { tree.touch(j); }
    void tabu_changed(const double* xd, const double* S, const double* tabu, double c) {
        tree.rebuild_penalised(xd, S, tabu, c);
    }
    std::int64_t pick(double val, bool penalised, const double* xd, const double* S, const double* tabu, double c,
                      TieBreak& ties) {
        return tree.pick(val, penalised, xd, S, tabu, c, ties);
    }
    double energy(const std::int8_t* x) const { return tabu::energy(J, x); }
};

}  // namespace

// ------------------------------------------------------------ engine

struct Search::Engine {
    virtual ~Engine() = default;
    virtual void phase(int val) = 0;
    virtual std::int64_t count(int val) const = 0;
    virtual std::pair<std::int64_t, double> jstar(int val) = 0;
    virtual std::vector<double> net_increase() const = 0;
    virtual bool run(Cancel& cancel) = 0;
    virtual void store() = 0;
    virtual std::vector<PoolEntry> offered() const = 0;
    std::uint64_t flips = 0;
};

namespace {

template <class Moves>
struct EngineOn final : Search::Engine {
    // A configuration held by the pool.
    struct Entry {
        Energy e;
        std::uint64_t seq, hash;
        std::vector<std::int8_t> x;
    };

    std::int64_t n, len;  // len: n rounded up to 2 kLanes
    State& st;
    Settings set;
    TieBreak& ties;
    Moves moves;

    const bool exact;
    const double trace, scale, c, tol;

    std::vector<double> xd, S, tabu;  // padded to len; padding x = 0 is never a candidate
    std::vector<std::int8_t> x8;
    std::int64_t ones = 0;
    std::uint64_t since_sync = 0;
    double h_now = 0;  // energy of the current configuration (exact case)
    Energy best_e;

    // The pool: the size_limit distinct configurations of lowest energy,
    // ranked by (energy, first push).
    std::vector<Entry> pool;
    std::unordered_multimap<std::uint64_t, std::size_t> by_hash;
    std::size_t capacity;
    std::uint64_t seq = 0;
    std::size_t worst = 0;  // the last-ranked entry, once the pool is full

    static std::int64_t padded(std::int64_t n) { return (n + 2 * kLanes - 1) / (2 * kLanes) * (2 * kLanes); }

    template <class... MoveArgs>
    EngineOn(const Problem::Data& P, State& st_, const Settings& set_, TieBreak& ties_, MoveArgs&&... move_args)
        : n(P.n),
          len(padded(P.n)),
          st(st_),
          set(set_),
          ties(ties_),
          moves(std::forward<MoveArgs>(move_args)...),
          exact(P.exact),
          trace(P.trace),
          scale(P.scale),
          c(4 / P.scale),
          tol(P.tol),
          capacity(static_cast<std::size_t>(set_.size_limit)) {
        xd.assign(len, 0.0);
        x8 = st.x;
        for (std::int64_t i = 0; i < n; ++i) {
            xd[i] = x8[i] > 0 ? 1.0 : -1.0;
            ones += x8[i] > 0;
        }
        tabu.assign(len, 0.0);
        std::copy(st.tabu.begin(), st.tabu.end(), tabu.begin());
        S.assign(len, 0.0);
        sync_fields();
        best_e = {st.best.empty() ? std::numeric_limits<double>::infinity() : st.best_h, true};
    }

    void sync_fields() {
        std::fill(S.begin(), S.end(), 0.0);
        moves.sync(xd.data(), S.data());
        since_sync = 0;
        h_now = dot(xd.data(), S.data(), len) / scale - trace;
    }

    std::int64_t count(int val) const override { return val > 0 ? ones : n - ones; }

    void flip(std::int64_t j, int val) {
        if (exact) h_now += val * (S[j] * c);  // exact: the same double as the full sum
        moves.add(S.data(), j, 2.0 * val);
        xd[j] = val;
        x8[j] = static_cast<std::int8_t>(val);
        moves.flipped(j);
        ones += val;
        ++flips;
        if (!exact && ++since_sync >= kResyncFlips) sync_fields();
    }

    // (j*, plain energy change of flipping it) for a flip to val.
    std::pair<std::int64_t, double> jstar(int val) override {
        const double v = val;
        const bool penalised = st.ct_var <= st.k;
        std::int64_t j = moves.pick(v, penalised, xd.data(), S.data(), tabu.data(), c, ties);
        if (j < 0)  // only with NaN penalties (overflowing coefficients): any candidate
            for (j = 0; xd[j] != -v; ++j) {
            }
        return {j, v * (S[j] * c)};
    }

    std::vector<double> net_increase() const override {
        std::vector<double> d(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) d[i] = -xd[i] * (S[i] * c);
        return d;
    }

    // ---- energies

    void resolve(Energy& e, const std::int8_t* x) const {
        if (!e.exact) e = {moves.energy(x), true};
    }

    // a < b for the energies of configurations xa and xb; exact where the
    // estimates are too close to call.
    bool less(Energy& a, const std::int8_t* xa, Energy& b, const std::int8_t* xb) const {
        if (!(a.exact && b.exact)) {
            const double margin = (a.exact ? 0 : tol) + (b.exact ? 0 : tol);
            if (a.h < b.h - margin) return true;
            if (a.h > b.h + margin) return false;
            // A search often returns to the same configuration (the best one
            // above all): equal energies, nothing to compute.
            if (xa && xb && std::memcmp(xa, xb, static_cast<std::size_t>(n)) == 0) return false;
            resolve(a, xa);
            resolve(b, xb);
        }
        return a.h < b.h;
    }

    // Entry p ranks after entry q: higher energy, or equal and pushed later.
    bool after(Entry& p, Entry& q) const {
        if (less(q.e, q.x.data(), p.e, p.x.data())) return true;
        if (less(p.e, p.x.data(), q.e, q.x.data())) return false;
        return p.seq > q.seq;
    }

    void find_worst() {
        worst = 0;
        for (std::size_t i = 1; i < pool.size(); ++i)
            if (after(pool[i], pool[worst])) worst = i;
    }

    // Offer the current configuration, of energy e, to the pool: a new
    // configuration enters a full pool only strictly below the worst held.
    void offer(Energy& e) {
        if (capacity == 0) return;
        const bool full = pool.size() >= capacity;
        if (full && !less(e, x8.data(), pool[worst].e, pool[worst].x.data())) return;
        const std::uint64_t h = hash_config(x8.data(), n);
        auto range = by_hash.equal_range(h);
        for (auto it = range.first; it != range.second; ++it)
            if (pool[it->second].x == x8) return;
        std::size_t slot = pool.size();
        if (full) {
            slot = worst;
            auto old = by_hash.equal_range(pool[slot].hash);
            for (auto it = old.first; it != old.second; ++it)
                if (it->second == slot) {
                    by_hash.erase(it);
                    break;
                }
            pool[slot] = {e, ++seq, h, x8};
        } else {
            pool.push_back({e, ++seq, h, x8});
        }
        by_hash.emplace(h, slot);
        if (pool.size() >= capacity) find_worst();
    }

    // The current configuration as a candidate for the best one and the pool.
    void consider_current() {
        Energy e{energy_from_fields(), exact};
        if (less(e, x8.data(), best_e, st.best.empty() ? nullptr : st.best.data())) {
            st.best = x8;
            best_e = e;
        }
        offer(e);
    }

    void critical_event() {
        consider_current();
        update_tabu();
    }

    // With exact values every partial sum is exact, so the energy kept up to
    // date flip by flip is the sum over the fields itself, at O(1) a flip.
    double energy_from_fields() const { return exact ? h_now : dot(xd.data(), S.data(), len) / scale - trace; }

    // ---- memories

    void update_tabu() {
        const double pr = st.penalty_recency;
        const double pf = pr / 1000 * static_cast<double>(st.iterations);
        const bool full = static_cast<std::int64_t>(st.window.size()) > set.recency_size - 1;
        ORVANE_CHECK(!full || !st.window.empty(), "recency window is empty");
        record_event(st.recency.data(), st.frequency.data(), tabu.data(), x8.data(),
                     full ? st.window.oldest().data() : nullptr, pr, pf, n);
        if (full) st.window.pop();
        st.window.push(x8);
        moves.tabu_changed(xd.data(), S.data(), tabu.data(), c);
        st.tabu_scalar = false;
    }

    // ---- phases and the loop

    Cancel idle_;
    Cancel* cancel_ = &idle_;  // run()'s while it is on
    bool deadline_on_ = false, cut_ = false;
    Cancel::Clock::time_point deadline_{};
    std::uint32_t ticks_ = 0;

    // True once run()'s deadline has passed (the clock is read every 16 moves).
    bool out_of_time() {
        if (!deadline_on_ || (++ticks_ & 15) != 0 || Cancel::Clock::now() < deadline_) return false;
        cut_ = true;
        cancel_->poll();  // records the timeout
        return true;
    }

    void phase(int val) override {
        st.ct_var = 0;
        while (count(-val) > 0) {
            cancel_->pause();
            if (out_of_time()) return;
            auto [j, inc] = jstar(val);
            if (inc < 0) {
                flip(j, val);
                ++st.ct_var;
                continue;
            }
            critical_event();
            break;
        }
        while (st.ct_span <= st.span.span && count(-val) > 0) {
            if (out_of_time()) return;
            ++st.ct_span;
            flip(jstar(val).first, val);
        }
    }

    bool run(Cancel& cancel) override {
        cancel_ = &cancel;
        deadline_on_ = cancel.has_deadline();
        deadline_ = cancel.deadline();
        cut_ = false;
        const std::int64_t cycle = 2 * set.recency_size;
        bool stopped = false;
        while (static_cast<double>(st.iterations) < set.max_iter) {
            if (cancel.poll()) {
                stopped = true;
                break;
            }
            ++st.iterations;
            phase(+1);
            if (cut_) break;
            st.span.transfer(set.p1, set.p2);
            st.ct_span = 0;
            phase(-1);
            if (cut_) break;
            st.span.transfer(set.p1, set.p2);
            ++st.ct_span;
            if (st.iterations % cycle == 0) {
                if (st.k == set.kmax) st.k = 0;
                ++st.k;
            }
        }
        cancel_ = &idle_;
        if (cut_ || cancel.timed_out()) {
            // A time budget that ran out ends the search with what it has;
            // before the first critical event that is where the greedy
            // descent got to.
            if (pool.empty()) consider_current();
            st.iterations = 0;
            return false;
        }
        if (stopped) return false;
        st.iterations = 0;
        return true;
    }

    void store() override {
        st.x = x8;
        if (!st.tabu_scalar) st.tabu.assign(tabu.begin(), tabu.begin() + n);
        if (!st.best.empty()) {
            resolve(best_e, st.best.data());
            st.best_h = best_e.h;
        }
        for (Entry& p : pool) resolve(p.e, p.x.data());
    }

    std::vector<PoolEntry> offered() const override {
        std::vector<const Entry*> order;
        for (const Entry& p : pool) order.push_back(&p);
        std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
        std::vector<PoolEntry> out;
        for (const Entry* p : order) out.push_back({p->e.h, p->x});
        return out;
    }
};

}  // namespace

Search::Search(const Problem& problem, const Inputs& in, State& state, TieBreak& ties) {
    ORVANE_CHECK(problem.sparse() == in.sparse && problem.n() == in.n, "a search on a problem of other inputs");
    const Problem::Data& P = *problem.d_;
    if (in.sparse)
        engine_ = std::make_unique<EngineOn<CsrMoves>>(P, state, in.settings, ties, P, in.Jc, in.Nc);
    else
        engine_ = std::make_unique<EngineOn<DenseMoves>>(P, state, in.settings, ties, P, in.J, in.N,
                                                         EngineOn<DenseMoves>::padded(P.n));
}
Search::~Search() = default;

void Search::phase(int val) { engine_->phase(val); }

std::pair<std::int64_t, double> Search::choose(int val) {
    if (engine_->count(-val) == 0) return {-1, 0.0};
    return engine_->jstar(val);
}

std::vector<double> Search::net_increase() const { return engine_->net_increase(); }

// ------------------------------------------------------------ recency window

void Window::push(const std::vector<std::int8_t>& x) {
    if (first_.empty()) {
        first_ = last_ = x;
        return;
    }
    // Few spins differ: compare eight at a time, look closer where they do.
    std::vector<std::int64_t> step;
    const std::size_t n = x.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, x.data() + i, 8);
        std::memcpy(&b, last_.data() + i, 8);
        if (a == b) continue;
        for (std::size_t k = i; k < i + 8; ++k)
            if (x[k] != last_[k]) step.push_back(static_cast<std::int64_t>(k));
        std::memcpy(last_.data() + i, &a, 8);
    }
    for (; i < n; ++i)
        if (x[i] != last_[i]) {
            step.push_back(static_cast<std::int64_t>(i));
            last_[i] = x[i];
        }
    steps_.push_back(std::move(step));
}

void Window::pop() {
    if (steps_.empty()) {
        first_.clear();
        last_.clear();
        return;
    }
    for (const std::int64_t i : steps_.front()) first_[i] = static_cast<std::int8_t>(-first_[i]);
    steps_.pop_front();
}

void Window::push_step(std::vector<std::int64_t> step) {
    ORVANE_CHECK(!first_.empty(), "a step pushed onto an empty recency window");
    for (const std::int64_t i : step) last_[i] = static_cast<std::int8_t>(-last_[i]);
    steps_.push_back(std::move(step));
}

// ------------------------------------------------------------ CSR matrices

CsrOwned transpose(const CsrView& A) {
    CsrOwned T;
    T.n = A.n;
    const std::int64_t nnz = A.nnz();
    T.indptr.assign(static_cast<std::size_t>(A.n + 1), 0);
    for (std::int64_t k = 0; k < nnz; ++k) ++T.indptr[A.indices[k] + 1];
    for (std::int64_t i = 0; i < A.n; ++i) T.indptr[i + 1] += T.indptr[i];
    T.indices.resize(static_cast<std::size_t>(nnz));
    T.data.resize(static_cast<std::size_t>(nnz));
    std::vector<std::int64_t> next(T.indptr.begin(), T.indptr.end() - 1);
    for (std::int64_t i = 0; i < A.n; ++i)  // rows ascending: each column's entries come out sorted
        for (std::int64_t k = A.indptr[i]; k < A.indptr[i + 1]; ++k) {
            const std::int64_t at = next[A.indices[k]]++;
            T.indices[at] = i;
            T.data[at] = A.data[k];
        }
    return T;
}

CsrOwned nodiag_matrix(const CsrView& J, double& top) {
    top = 0;
    for (std::int64_t k = 0; k < J.nnz(); ++k) top = std::max(top, std::fabs(J.data[k]));
    const CsrOwned Jt = transpose(J);
    CsrOwned N;
    N.n = J.n;
    N.indptr.assign(static_cast<std::size_t>(J.n + 1), 0);
    N.indices.reserve(static_cast<std::size_t>(J.nnz()));
    N.data.reserve(static_cast<std::size_t>(J.nnz()));
    for (std::int64_t i = 0; i < J.n; ++i) {
        // Merge row i of J and of J^T: N_ij = -(J_ij + J_ji) / 2.
        std::int64_t a = J.indptr[i], ae = J.indptr[i + 1], b = Jt.indptr[i], be = Jt.indptr[i + 1];
        while (a < ae || b < be) {
            const std::int64_t ja = a < ae ? J.indices[a] : J.n, jb = b < be ? Jt.indices[b] : J.n;
            const std::int64_t j = std::min(ja, jb);
            const double u = ja == j ? J.data[a++] : 0.0, w = jb == j ? Jt.data[b++] : 0.0;
            if (j == i) continue;
            const double v = -(u + w) / 2;
            if (v == 0) continue;
            N.indices.push_back(j);
            N.data.push_back(v);
        }
        N.indptr[i + 1] = static_cast<std::int64_t>(N.indices.size());
    }
    return N;
}

double energy(const CsrView& J, const std::int8_t* s) {
    std::vector<double> v(static_cast<std::size_t>(J.n), 0.0);
    for (std::int64_t i = 0; i < J.n; ++i) {
        if (s[i] > 0) {
            for (std::int64_t k = J.indptr[i]; k < J.indptr[i + 1]; ++k) v[J.indices[k]] += J.data[k];
        } else {
            for (std::int64_t k = J.indptr[i]; k < J.indptr[i + 1]; ++k) v[J.indices[k]] -= J.data[k];
        }
    }
    double h = 0;
    for (std::int64_t j = 0; j < J.n; ++j) h += s[j] > 0 ? v[j] : -v[j];
    return -h;
}

double nodiag_matrix(const double* J, std::int64_t n, double* out) {
    double top = 0;
    for (std::int64_t k = 0; k < n * n; ++k) top = std::max(top, std::fabs(J[k]));
    for_tiles(n, false, [&](std::int64_t i, std::int64_t j) {
        out[i * n + j] = i == j ? 0.0 : -(J[i * n + j] + J[j * n + i]) / 2;
        return true;
    });
    return top;
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void record_recency(double* recency, const std::int8_t* x,
                                                                                 const std::int8_t* oldest,
                                                                                 std::int64_t n) {
    if (oldest)
        for (std::int64_t i = 0; i < n; ++i) recency[i] += static_cast<double>(x[i] - oldest[i]);
    else
        for (std::int64_t i = 0; i < n; ++i) recency[i] += x[i];
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void record_frequency(double* frequency,
                                                                                   const std::int8_t* x,
                                                                                   std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) frequency[i] += x[i];
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void tabu_penalty(const double* recency,
                                                                               const double* frequency, double pr,
                                                                               double pf, double* tabu,
                                                                               std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) tabu[i] = pr * recency[i] + pf * frequency[i];
}
bool Search::run(Cancel& cancel) { return engine_->run(cancel); }
void Search::store() { engine_->store(); }
std::vector<PoolEntry> Search::pool() const { return engine_->offered(); }
std::uint64_t Search::flips() const { return engine_->flips; }

// ---------------------------------------------------------------- prepared problems

Values copy_values(const double* a, std::size_t count) {
    return std::make_shared<const std::vector<double>>(a, a + count);
}

bool same_values(const Values& kept, const double* a, std::size_t count) {
    return kept && kept->size() == count && std::memcmp(kept->data(), a, count * sizeof(double)) == 0;
}

bool same_csr(const CsrView& a, const CsrView& b) {
    if (a.n != b.n || a.nnz() != b.nnz()) return false;
    const auto nnz = static_cast<std::size_t>(a.nnz());
    return std::memcmp(a.indptr, b.indptr, static_cast<std::size_t>(a.n + 1) * sizeof(std::int64_t)) == 0 &&
           std::memcmp(a.indices, b.indices, nnz * sizeof(std::int64_t)) == 0 &&
           std::memcmp(a.data, b.data, nnz * sizeof(double)) == 0;
}

const Problem* ProblemCache::find(const double* J, const double* N, std::int64_t n, bool J_built,
                                  bool N_unchanged) const {
    const auto count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    if (!problem_ || problem_->sparse() || problem_->n() != n) return nullptr;
    const bool same_J = (J_built && J_ && J_ == built_J_) || same_values(J_, J, count);
    return same_J && (N_unchanged || same_values(N_, N, count)) ? problem_.get() : nullptr;
}

const Problem* ProblemCache::keep(std::unique_ptr<Problem> problem, const double* J, const double* N, std::int64_t n,
                                  bool J_built, bool N_built) {
    const auto count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    problem_ = std::move(problem);
    J_ = J_built || same_values(built_J_, J, count) ? built_J_ : copy_values(J, count);
    N_ = N_built ? nullptr : copy_values(N, count);
    return problem_.get();
}

const Problem* ProblemCache::find(const CsrView& J, const CsrView& N) const {
    if (!sparse_problem_ || sparse_problem_->n() != J.n) return nullptr;
    return same_csr(sparse_J_.view, J) && same_csr(sparse_N_.view, N) ? sparse_problem_.get() : nullptr;
}

const Problem* ProblemCache::keep(std::unique_ptr<Problem> problem, KeptCsr J, KeptCsr N) {
    sparse_problem_ = std::move(problem);
    sparse_J_ = std::move(J);
    sparse_N_ = std::move(N);
    return sparse_problem_.get();
}

void ProblemCache::built(const double* J, std::size_t count, double top) {
    built_J_ = copy_values(J, count);
    built_top_ = top;
}

void ProblemCache::built(KeptCsr J, double top) {
    built_sparse_J_ = std::move(J);
    built_sparse_top_ = top;
}

}  // namespace orvane::tabu
