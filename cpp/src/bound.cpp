/*
 * Bounds the lowest energy of a ±1 spin system whose energy, in the expressions here, is minus the
 * sum of coupling entries times spin products. Sums of magnitudes give crude scales, and the
 * minimum over sampled configurations gives an upper bound. With two spins held at each of their
 * four sign pairs, a sampled upper bound is paired with a magnitude lower bound, which
 * change_interval turns into an interval. roof_duality_bound gets a lower bound as a constant plus
 * a Dinic maximum flow on a literal network, and local_descent finds low configurations by
 * steepest single-spin descent from random starts. The vector helpers load four doubles through
 * memcpy, so their inputs need no alignment.
 */
#include "orvane/bound.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvane/check.hpp"
#include "orvane/energy.hpp"
#include "orvane/random.hpp"

namespace orvane {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Subtracted from high and added to low in change_interval, which pulls each finite end of the
// interval inward by kMargin / 2.
constexpr double kMargin = 1e-8;

// out[k] += sum_{a<b} T[a][b] U[k][a] U[k][b] for the K rows of U (f entries
// each); T is f x f, only its strict upper triangle is read. Four rows share
// one pass over T.
typedef double v4d __attribute__((vector_size(32)));

// Adds into out, so the caller zeroes it first. For a row u the form is the sum over a of u[a]
// times the dot of T's row a right of the diagonal with u right of a; with K = 10, rows 0 to 7 go
// in two blocks of four and rows 8 and 9 through the scalar tail.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void upper_forms(const double* T, std::int64_t f,
                                                                             const double* U, std::int64_t K,
                                                                             double* out) {
    std::int64_t k = 0;
    for (; k + 4 <= K; k += 4) {
        const double* u0 = U + k * f;
        const double* u1 = u0 + f;
        const double* u2 = u1 + f;
        const double* u3 = u2 + f;
        double q0 = 0, q1 = 0, q2 = 0, q3 = 0;
        // The last row of T has nothing right of its diagonal, so a stops at f - 2.
        for (std::int64_t a = 0; a + 1 < f; ++a) {
            const double* row = T + a * f;
            v4d s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
            std::int64_t b = a + 1;
            // b starts at a + 1, so the four-wide loads begin at any offset; the memcpy into v4d
            // needs no alignment.
            for (; b + 4 <= f; b += 4) {
                v4d t, x0, x1, x2, x3;
                std::memcpy(&t, row + b, sizeof t);
                std::memcpy(&x0, u0 + b, sizeof t);
                std::memcpy(&x1, u1 + b, sizeof t);
                std::memcpy(&x2, u2 + b, sizeof t);
                std::memcpy(&x3, u3 + b, sizeof t);
                s0 += t * x0;
                s1 += t * x1;
                s2 += t * x2;
                s3 += t * x3;
            }
            // Each accumulator is reduced to a scalar before the fewer than four remaining entries
            // are added one at a time.
            double r0 = s0[0] + s0[1] + s0[2] + s0[3], r1 = s1[0] + s1[1] + s1[2] + s1[3];
            double r2 = s2[0] + s2[1] + s2[2] + s2[3], r3 = s3[0] + s3[1] + s3[2] + s3[3];
            for (; b < f; ++b) {
                r0 += row[b] * u0[b];
                r1 += row[b] * u1[b];
                r2 += row[b] * u2[b];
                r3 += row[b] * u3[b];
            }
            q0 += u0[a] * r0;
            q1 += u1[a] * r1;
            q2 += u2[a] * r2;
            q3 += u3[a] * r3;
        }
        out[k] += q0;
        out[k + 1] += q1;
        out[k + 2] += q2;
        out[k + 3] += q3;
    }
    for (; k < K; ++k) {
        const double* u = U + k * f;
        double q = 0;
        for (std::int64_t a = 0; a + 1 < f; ++a) {
            const double* row = T + a * f;
            double r = 0;
            for (std::int64_t b = a + 1; b < f; ++b) r += row[b] * u[b];
            q += u[a] * r;
        }
        out[k] += q;
    }
}

// Sum of |p[e]| over len entries, four lanes at a time.
__attribute__((target_clones("arch=x86-64-v3", "default"))) double abs_total(const double* p, std::int64_t len) {
    v4d acc = {0, 0, 0, 0};
    std::int64_t e = 0;
    for (; e + 4 <= len; e += 4) {
        v4d x;
        std::memcpy(&x, p + e, sizeof x);
        // x < 0 yields a lane mask, so the select takes the magnitude lane by lane.
        acc += x < 0 ? -x : x;
    }
    double s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; e < len; ++e) s += std::fabs(p[e]);
    return s;
}

// Dot product of len entries, four lanes at a time.
__attribute__((target_clones("arch=x86-64-v3", "default"))) double dot(const double* x, const double* y,
                                                                       std::int64_t len) {
    v4d acc = {0, 0, 0, 0};
    std::int64_t e = 0;
    for (; e + 4 <= len; e += 4) {
        v4d a, b;
        std::memcpy(&a, x + e, sizeof a);
        std::memcpy(&b, y + e, sizeof b);
        acc += a * b;
    }
    double s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    for (; e < len; ++e) s += x[e] * y[e];
    return s;
}

// True when some of the len entries at p is not zero.
bool any_nonzero(const double* p, std::int64_t len) {
    bool any = false;
    // Scans every entry with no early exit; with len = 0 it returns false.
    for (std::int64_t e = 0; e < len; ++e) any |= p[e] != 0;
    return any;
}

}  // namespace

double abs_sum(const double* a, std::size_t count) { return abs_total(a, static_cast<std::int64_t>(count)); }

// Each magnitude is at most 2^63 and the running sum at most INT64_MAX before each add, so the
// 128-bit sum cannot overflow; it returns false as soon as the total passes INT64_MAX, leaving out
// untouched.
bool abs_sum_int(const std::int64_t* a, std::size_t count, std::int64_t& out) {
    __int128 s = 0;
    for (std::size_t e = 0; e < count; ++e) {
        s += a[e] < 0 ? -static_cast<__int128>(a[e]) : static_cast<__int128>(a[e]);
        if (s > INT64_MAX) return false;
    }
    out = static_cast<std::int64_t>(s);
    return true;
}

// Draws are k rows of n entries, non-zero meaning +1 and zero -1; with k = 0 the result stays
// infinity.
double min_energy_of_draws(const double* M, std::int64_t n, const std::int64_t* draws, std::int64_t k) {
    std::vector<std::int8_t> s(static_cast<std::size_t>(n));
    double best = kInf;
    for (std::int64_t r = 0; r < k; ++r) {
        for (std::int64_t a = 0; a < n; ++a) s[a] = draws[r * n + a] ? 1 : -1;
        const double e = energy(M, n, s.data());
        if (r == 0 || e < best) best = e;
    }
    return best;
}

bool min_energy_of_draws_int(const std::int64_t* M, std::int64_t n, const std::int64_t* draws, std::int64_t k,
                             std::int64_t& out) {
    std::vector<std::int8_t> s(static_cast<std::size_t>(n));
    __int128 best = 0;
    for (std::int64_t r = 0; r < k; ++r) {
        for (std::int64_t a = 0; a < n; ++a) s[a] = draws[r * n + a] ? 1 : -1;
        const __int128 e = energy_int(M, n, s.data());
        if (r == 0 || e < best) best = e;
    }
    // The minimum is kept in 128 bits and narrowed only when it fits; otherwise false is returned
    // and out is untouched.
    if (best > INT64_MAX || best < INT64_MIN) return false;
    out = static_cast<std::int64_t>(best);
    return true;
}

FixedPairBounds sampled_fixed_pair_bounds(const double* M, std::int64_t n, std::int64_t i, std::int64_t j,
                                          const std::int64_t* draws, std::int64_t per) {
    ORVANE_CHECK(i != j && i >= 0 && j >= 0 && i < n && j < n, "fixed pair out of range");
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    // T: the couplings with both triangles added, upper part only. An upper
    // triangular M (the mutation's working matrix) is its own T.
    bool upper_only = true;
    // Row a's first a entries are its strict lower triangle; the scan stops at the first row with
    // a non-zero there.
    for (std::int64_t a = 1; a < n && upper_only; ++a) upper_only = !any_nonzero(M + a * n, a);
    std::vector<double> sum;
    const double* T = M;
    // sum keeps zeros on and below the diagonal; upper_forms and the row sums below read only T's
    // strict upper part, so M's diagonal enters separately through diag.
    if (!upper_only) {
        sum.assign(nn, 0.0);
        for (std::int64_t a = 0; a < n; ++a)
            for (std::int64_t b = a + 1; b < n; ++b) sum[a * n + b] = M[a * n + b] + M[b * n + a];
        T = sum.data();
    }
    // Spins i and j are fixed: their entries of the sampled vectors are 0, so
    // their rows and columns of T drop out of the quadratic forms.
    double diag = 0, free_abs = 0;
    // With s_a^2 = 1, a free spin's diagonal is a constant (diag). free_abs bounds the free spins'
    // own terms: each free row's diagonal magnitude plus its strict-upper T magnitudes, less
    // columns i and j, which belong to the linear terms and appear only right of the diagonal.
    for (std::int64_t a = 0; a < n; ++a) {
        if (a == i || a == j) continue;
        diag += M[a * n + a];
        double row = std::fabs(M[a * n + a]) + abs_total(T + a * n + a + 1, n - a - 1);
        if (i > a) row -= std::fabs(T[a * n + i]);
        if (j > a) row -= std::fabs(T[a * n + j]);
        free_abs += row;
    }
    // Linear terms of the free spins per fixed spin: h_a = ci[a] v_i + cj[a] v_j.
    std::vector<double> ci(static_cast<std::size_t>(n), 0.0), cj(static_cast<std::size_t>(n), 0.0);
    // ci and cj stay 0 at i and j, so h is zero there, matching the zeros in U.
    for (std::int64_t a = 0; a < n; ++a) {
        if (a == i || a == j) continue;
        ci[a] = M[a * n + i] + M[i * n + a];
        cj[a] = M[a * n + j] + M[j * n + a];
    }
    const double pair = M[i * n + j] + M[j * n + i];
    const double own = M[i * n + i] + M[j * n + j];

    // Sampled vectors at full length: the free spins in their places, 0 at i and j.
    const std::int64_t K = 4 * per, f = n - 2;
    std::vector<double> U(static_cast<std::size_t>(K) * static_cast<std::size_t>(n), 0.0);
    std::vector<double> anchor(static_cast<std::size_t>(K));
    for (std::int64_t k = 0; k < K; ++k) {
        const std::int64_t* d = draws + k * (f + 1);
        double* u = U.data() + k * n;
        for (std::int64_t a = 0, r = 0; a < n; ++a)
            if (a != i && a != j) u[a] = d[r++] ? 1.0 : -1.0;
        // Negating u leaves the quadratic form q unchanged and negates the linear term, so q with
        // anchor * lin gives the energy of the free vector anchor * u.
        anchor[k] = d[f] ? 1.0 : -1.0;
    }
    std::vector<double> q(static_cast<std::size_t>(K), 0.0);
    // q starts at zero because upper_forms adds into it; passing n as the length lets the zeros at
    // i and j cancel T's rows and columns for the fixed spins.
    upper_forms(T, n, U.data(), K, q.data());

    // Sign pairs (v_i, v_j): entries 0 and 3 have equal signs and 1 and 2 opposite ones, which is
    // how change_interval groups them.
    static const double kSigns[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    FixedPairBounds out{};
    std::vector<double> h(static_cast<std::size_t>(n));
    for (int v = 0; v < 4; ++v) {
        const double vi = kSigns[v][0], vj = kSigns[v][1];
        double h_abs = 0;
        for (std::int64_t a = 0; a < n; ++a) {
            h[a] = ci[a] * vi + cj[a] * vj;
            h_abs += std::fabs(h[a]);
        }
        // bias holds the fixed spins' diagonals and their mutual coupling; energies here are minus
        // these terms, so bias is subtracted.
        const double bias = own + pair * vi * vj;
        double best = kInf;
        for (std::int64_t k = v * per; k < (v + 1) * per; ++k) {
            const double lin = dot(h.data(), U.data() + k * n, n);
            const double e = -(diag + q[k] + anchor[k] * lin);
            // best takes the block's first sample outright; with per = 0 it stays infinity.
            if (k == v * per || e < best) best = e;
        }
        // upper is the lowest sampled full energy for this sign pair, so the true minimum lies at
        // or below it; lower replaces every free term by minus its magnitude, which no
        // configuration can undercut.
        out.upper[v] = best - bias;
        out.lower[v] = -(free_abs + h_abs) - bias;
    }
    return out;
}

// Example: upper = {-5, -3, -3, -5} and lower = {-7, -4, -4, -7} give upper_p = -5, upper_n = -3,
// lower_p = -7, lower_n = -4; since -4 > -5, high is infinite, and since -7 is not above -3, low =
// (-5 + 4 + 1e-8) / 2 = -0.5 + 5e-9.
std::pair<double, double> change_interval(const double upper[4], const double lower[4]) {
    const double upper_p = std::min(upper[0], upper[3]);
    const double upper_n = std::min(upper[1], upper[2]);
    const double lower_p = std::min(lower[0], lower[3]);
    const double lower_n = std::min(lower[1], lower[2]);
    // An end is infinite when one group's lower bound already exceeds the other group's upper
    // bound.
    const double high = lower_n > upper_p ? kInf : (lower_p - upper_n - kMargin) / 2;
    const double low = lower_p > upper_n ? -kInf : (upper_p - lower_n + kMargin) / 2;
    return {low, high};
}

// ---------------------------------------------------------------- roof duality

namespace {

// Maximum flow by Dinic's algorithm on real capacities; residuals at or
// below `eps` count as saturated.
class FlowNetwork {
public:
    // max_flow rebuilds the per-node arc index from all arcs added so far.
    explicit FlowNetwork(std::int64_t nodes) : nodes_(nodes) {}

    // Arc u -> v with capacity c, and v -> u with capacity back.
    void add(std::int64_t u, std::int64_t v, double c, double back) {
        // The pair lands at indices e and e + 1 with e even, so e ^ 1 is always the reverse of e.
        from_.push_back(u), to_.push_back(v), cap_.push_back(c);
        from_.push_back(v), to_.push_back(u), cap_.push_back(back);
        total_ += c + back;
    }
    double total_capacity() const { return total_; }

    double max_flow(std::int64_t s, std::int64_t t) {
        build();
        // The threshold scales with total capacity: a total of 1000 gives eps 1e-12.
        eps_ = total_ * 1e-15;
        double flow = 0;
        while (levels(s, t)) {
            // Each phase restarts every node's current arc at its first outgoing arc.
            std::copy(start_.begin(), start_.end() - 1, it_.begin());
            for (;;) {
                const double pushed = push(s, t, kInf);
                if (pushed <= 0) break;
                flow += pushed;
            }
        }
        return flow;
    }

private:
    void build() {
        const std::size_t E = to_.size();
        start_.assign(static_cast<std::size_t>(nodes_) + 1, 0);
        // Counting sort of arcs by tail: start_ becomes per-node offsets and order_ lists arc ids
        // grouped by tail.
        for (std::size_t e = 0; e < E; ++e) ++start_[from_[e] + 1];
        for (std::int64_t v = 0; v < nodes_; ++v) start_[v + 1] += start_[v];
        order_.resize(E);
        std::vector<std::int64_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t e = 0; e < E; ++e) order_[fill[from_[e]]++] = static_cast<std::int64_t>(e);
        it_.resize(static_cast<std::size_t>(nodes_));
        level_.resize(static_cast<std::size_t>(nodes_));
    }

    bool levels(std::int64_t s, std::int64_t t) {
        std::fill(level_.begin(), level_.end(), -1);
        std::vector<std::int64_t> queue{s};
        level_[s] = 0;
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const std::int64_t u = queue[q];
            for (std::int64_t k = start_[u]; k < start_[u + 1]; ++k) {
                const std::int64_t e = order_[k];
                // Only residuals above eps_ count, so rounding leftovers do not keep a phase
                // alive.
                if (cap_[e] > eps_ && level_[to_[e]] < 0) {
                    level_[to_[e]] = level_[u] + 1;
                    queue.push_back(to_[e]);
                }
            }
        }
        return level_[t] >= 0;
    }

    double push(std::int64_t u, std::int64_t t, double limit) {
        if (u == t) return limit;
        // k is a reference into it_, so failed arcs are skipped for the rest of the phase; a
        // successful arc is not passed, since it may still have residual.
        for (std::int64_t& k = it_[u]; k < start_[u + 1]; ++k) {
            const std::int64_t e = order_[k];
            const std::int64_t v = to_[e];
            if (cap_[e] <= eps_ || level_[v] != level_[u] + 1) continue;
            // Each call returns one augmenting path's bottleneck; recursion depth equals t's
            // level.
            const double got = push(v, t, std::min(limit, cap_[e]));
            if (got > 0) {
                cap_[e] -= got;
                // The reverse arc gains the same amount, so later paths can cancel this flow.
                cap_[e ^ 1] += got;
                return got;
            }
        }
        return 0;
    }

    std::int64_t nodes_;
    std::vector<std::int64_t> from_, to_, start_, order_, it_, level_;
    std::vector<double> cap_;
    double total_ = 0, eps_ = 0;
};

}  // namespace

// C is m x m; spin m - 1 is the reference and the other f spins are free. Negating every spin
// leaves a sum of products of spin pairs unchanged, so fixing the reference at +1 loses no
// minimum.
double roof_duality_bound(const double* C, std::int64_t m) {
    ORVANE_CHECK(m >= 1, "empty matrix");
    const std::int64_t f = m - 1, last = m - 1;
    double constant = 0;
    // Diagonal terms multiply s_a^2 = 1 and become constant.
    for (std::int64_t a = 0; a < m; ++a) constant -= C[a * m + a];
    // Energy: constant + sum_a h_a s_a + sum_{a<b} K_ab s_a s_b over the free
    // spins. Each term w x (x = +-1 product) is -|w| plus a non-negative
    // posiform term 2|w| (literal product) whose network arcs carry |w|.
    FlowNetwork net(2 * f + 2);
    const std::int64_t source = 2 * f, sink = 2 * f + 1;
    // pos(a) stands for the literal s_a = +1 and neg(a) for s_a = -1; source and sink follow the
    // 2f literal nodes.
    auto pos = [](std::int64_t a) { return 2 * a; };
    auto neg = [](std::int64_t a) { return 2 * a + 1; };
    double a0 = constant;
    for (std::int64_t a = 0; a < f; ++a) {
        for (std::int64_t b = a + 1; b < f; ++b) {
            const double K = -(C[a * m + b] + C[b * m + a]);
            if (K > 0) {  // prefers opposite spins
                net.add(pos(a), neg(b), K, K);
                net.add(pos(b), neg(a), K, K);
            } else if (K < 0) {  // prefers equal spins
                net.add(pos(a), pos(b), -K, -K);
                net.add(neg(a), neg(b), -K, -K);
            }
            // a0 collects the constant minus every term's magnitude, the bound when the flow is
            // zero.
            a0 -= std::fabs(K);
        }
        // Couplings to the reference spin, taken at +1, act as linear terms.
        const double h = -(C[a * m + last] + C[last * m + a]);
        if (h > 0) {  // s_a = +1 costs 2h
            net.add(pos(a), sink, h, 0);
            net.add(source, neg(a), h, 0);
        } else if (h < 0) {
            net.add(neg(a), sink, -h, 0);
            net.add(source, pos(a), -h, 0);
        }
        a0 -= std::fabs(h);
    }
    const double flow = net.max_flow(source, sink);
    // Rounding in the residuals may let the computed flow exceed the true one
    // by a few ulps per augmentation: give that back.
    const double slack = 1e-10 * net.total_capacity();
    // Example: total capacity 1000 gives slack 1e-7; a flow of 3 raises the bound to a0 + 3 -
    // 1e-7, while a flow at or below 1e-7 leaves a0.
    return flow > slack ? a0 + (flow - slack) : a0;
}

// ---------------------------------------------------------------- local descent

std::vector<std::int8_t> local_descent(const double* C, std::int64_t m, std::int64_t starts, std::uint64_t seed) {
    // Requires at least one spin and one start.
    ORVANE_CHECK(m >= 1 && starts >= 1, "local descent needs spins and starts");
    const std::size_t mm = static_cast<std::size_t>(m) * static_cast<std::size_t>(m);
    std::vector<double> T(mm);
    double scale = 0;
    for (std::int64_t a = 0; a < m; ++a)
        for (std::int64_t b = 0; b < m; ++b) {
            // T is symmetric with a zero diagonal; the diagonal adds only a constant, so it cannot
            // change which flip is best.
            T[a * m + b] = a == b ? 0.0 : C[a * m + b] + C[b * m + a];
            scale += std::fabs(T[a * m + b]);
        }
    // Flips that lower the energy by no more than tol are not taken, so rounding noise on a flat
    // move cannot keep the loop going.
    const double tol = 1e-12 * scale;
    RandomStream rng(seed);
    std::vector<std::int8_t> s(static_cast<std::size_t>(m)), best;
    std::vector<double> g(static_cast<std::size_t>(m));
    double best_e = kInf;
    // Caps each descent's flips even when no local minimum has been reached.
    const std::int64_t max_flips = 100 * m + 100;
    for (std::int64_t start = 0; start < starts; ++start) {
        // The top bit of each draw picks the sign; the same seed gives the same starts.
        for (std::int64_t a = 0; a < m; ++a) s[a] = (rng.next() >> 63) ? 1 : -1;
        // g_a = sum_b T_ab s_b; flipping spin a changes the energy by 2 s_a g_a.
        std::fill(g.begin(), g.end(), 0.0);
        for (std::int64_t b = 0; b < m; ++b) {
            const double* row = T.data() + b * m;  // T is symmetric: row b = column b
            if (s[b] > 0)
                for (std::int64_t a = 0; a < m; ++a) g[a] += row[a];
            else
                for (std::int64_t a = 0; a < m; ++a) g[a] -= row[a];
        }
        for (std::int64_t flips = 0; flips < max_flips; ++flips) {
            std::int64_t pick = -1;
            double delta = -tol;
            for (std::int64_t a = 0; a < m; ++a) {
                // Example: s_a = +1 and g_a = -3 give d = -6; the largest drop wins, and ties keep
                // the lower index.
                const double d = 2.0 * s[a] * g[a];
                if (d < delta) delta = d, pick = a;
            }
            if (pick < 0) break;
            const double* row = T.data() + pick * m;
            // Flipping pick changes s_pick by -2 s_pick, so each g_a changes by -2 s_pick
            // T[a][pick], read from row pick by symmetry.
            if (s[pick] > 0)
                for (std::int64_t a = 0; a < m; ++a) g[a] -= 2.0 * row[a];
            else
                for (std::int64_t a = 0; a < m; ++a) g[a] += 2.0 * row[a];
            s[pick] = static_cast<std::int8_t>(-s[pick]);
        }
        // The energy is recomputed in full with C; only a strictly lower energy replaces best, so
        // ties keep the earlier start.
        const double e = energy(C, m, s.data());
        if (e < best_e) best_e = e, best = s;
    }
    return best;
}

}  // namespace orvane
