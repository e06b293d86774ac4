// Breakout local search (orvane/breakout.hpp).
#include "orvane/breakout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <utility>

#include "orvane/random.hpp"

namespace orvane::breakout {
namespace {

// Serves as the gain of "no move" and as the key of a tabu spin in the free tree, so such a spin
// never beats a free one on key.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The fields are recomputed in full this often (flips), so rounding in
// float matrices cannot build up; integer matrices are exact either way.
constexpr std::uint64_t kRefresh = std::uint64_t(1) << 20;

// A 64-bit bit mixer that spreads a spin index over all 64 bits; the engine uses it to build one
// hash key per spin.
std::uint64_t mix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

using Move = std::pair<std::int64_t, double>;  // spin (-1: none), energy change

// Dense N: the fields F = N s kept in full, choices by a scan.
class DenseMoves {
public:
    // N is an n×n row-major matrix held by pointer, not copied. until_ starts at 0, so every spin
    // starts free.
    DenseMoves(const double* N, std::int64_t n, RandomStream& rng)
        : N_(N), n_(n), rng_(rng), x_(n), F_(n), until_(n, 0) {}

    // Recomputes each field F_i = Σ_j N_ij·x_j from scratch, which costs O(n²).
    void reset(const std::int8_t* x) {
        std::copy(x, x + n_, x_.begin());
        for (std::int64_t i = 0; i < n_; ++i) {
            const double* row = N_ + i * n_;
            double f = 0;
            for (std::int64_t j = 0; j < n_; ++j) f += row[j] * x_[j];
            F_[i] = f;
        }
    }
    const std::vector<std::int8_t>& x() const { return x_; }
    double field(std::int64_t i) const { return F_[i]; }
    // For symmetric N with a zero diagonal, this is the change of xᵀN x when spin i flips.
    // Example: x_i = 1 and F_i = 2 give −8, so the flip lowers the energy by 8.
    double gain(std::int64_t i) const { return -4.0 * x_[i] * F_[i]; }

    // After x_j changes sign, every F_i moves by N_ij·(new − old) = 2·x_j·N_ij. Example: x_j going
    // from −1 to +1 adds 2·N_ij to each F_i, at O(n) per flip.
    void flip(std::int64_t j) {
        x_[j] = static_cast<std::int8_t>(-x_[j]);
        const double two = 2.0 * x_[j];
        const double* row = N_ + j * n_;  // N is symmetric: row j is column j
        double* F = F_.data();
        for (std::int64_t i = 0; i < n_; ++i) F[i] += two * row[i];
    }
    // Records only the move count until which j stays tabu. scan tests freedom directly as
    // until_[i] <= now.
    void make_tabu(std::int64_t j, std::uint64_t until) { until_[j] = until; }
    // Has nothing to do here, because scan reads until_ on every call.
    void expire(std::uint64_t) {}

    Move best_all() { return scan(false, 0).first; }
    // (best of every spin, best of the spins free at `now`)
    std::pair<Move, Move> best_both(std::uint64_t now) {
        auto both = scan(true, now);
        return {both.first, both.second};
    }

private:
    // A single O(n) pass that finds the best gain overall and, if asked, the best among free
    // spins. Ties use reservoir sampling: the k-th equal value replaces the choice with chance
    // 1/below(k)==0, so each tied spin is equally likely. The index is −1 with kInf when n is 0 or
    // no spin is free.
    std::pair<Move, Move> scan(bool with_free, std::uint64_t now) {
        double m = kInf, mf = kInf;
        std::int64_t a = -1, af = -1;
        std::uint64_t ties = 0, ties_f = 0;
        for (std::int64_t i = 0; i < n_; ++i) {
            const double d = -4.0 * x_[i] * F_[i];
            // A strictly smaller gain restarts the tie count, so only spins equal to the new
            // minimum compete.
            if (d < m) {
                m = d, a = i, ties = 1;
            } else if (d == m && rng_.below(++ties) == 0) {
                a = i;
            }
            // until_ of 0, or a tenure that has run out, counts as free.
            if (with_free && until_[i] <= now) {
                if (d < mf) {
                    mf = d, af = i, ties_f = 1;
                } else if (d == mf && rng_.below(++ties_f) == 0) {
                    af = i;
                }
            }
        }
        return {{a, m}, {af, mf}};
    }

    const double* N_;
    std::int64_t n_;
    RandomStream& rng_;
    std::vector<std::int8_t> x_;
    std::vector<double> F_;
    std::vector<std::uint64_t> until_;
};

// A tournament tree over n keys: the root holds the smallest, ties broken by
// a per-spin random priority drawn whenever the key changes.
class Tree {
public:
    // size_ is the smallest power of two that is at least n. Leaf i sits at size_+i, padding
    // leaves hold −1, and node 1 is the root. key and prio are held by reference, so they must
    // outlive the tree and keep their size.
    Tree(std::int64_t n, const std::vector<double>& key, const std::vector<std::uint32_t>& prio)
        : key_(key), prio_(prio) {
        size_ = 1;
        while (size_ < n) size_ *= 2;
        win_.assign(static_cast<std::size_t>(2 * size_), -1);
        for (std::int64_t i = 0; i < n; ++i) win_[size_ + i] = i;
    }
    // Rebuilds every internal node bottom-up in O(size_); keys and priorities must already be set.
    void rebuild() {
        for (std::int64_t p = size_ - 1; p >= 1; --p) win_[p] = better(win_[2 * p], win_[2 * p + 1]);
    }
    // Replays only the matches on leaf i's path to the root, in O(log n). Example: with size_=8
    // and i=3 it updates nodes 5, 2 and 1.
    void update(std::int64_t i) {
        for (std::int64_t p = (size_ + i) / 2; p >= 1; p /= 2) win_[p] = better(win_[2 * p], win_[2 * p + 1]);
    }
    std::int64_t top() const { return win_[1]; }

private:
    // An empty slot (−1) loses to any spin. A lower key wins; on equal keys the lower priority
    // wins, and a is kept when both match.
    std::int64_t better(std::int64_t a, std::int64_t b) const {
        if (a < 0) return b;
        if (b < 0) return a;
        const double ka = key_[a], kb = key_[b];
        if (ka < kb) return a;
        if (kb < ka) return b;
        return prio_[a] <= prio_[b] ? a : b;
    }
    const std::vector<double>& key_;
    const std::vector<std::uint32_t>& prio_;
    std::int64_t size_;
    std::vector<std::int64_t> win_;
};

// CSR N: a flip updates its neighbours' fields; two trees answer the choices.
class SparseMoves {
public:
    // all_ ranks spins by d_ and free_tree_ by free_. The vectors are declared before the trees,
    // so they exist before the trees bind to them.
    SparseMoves(const CsrView& N, RandomStream& rng)
        : N_(N),
          n_(N.n),
          rng_(rng),
          x_(N.n),
          F_(N.n),
          d_(N.n),
          free_(N.n),
          prio_(N.n),
          until_(N.n, 0),
          all_(N.n, d_, prio_),
          free_tree_(N.n, free_, prio_) {}

    // Fills fields, gains, free keys and fresh priorities first, because rebuild reads them all.
    void reset(const std::int8_t* x) {
        std::copy(x, x + n_, x_.begin());
        for (std::int64_t i = 0; i < n_; ++i) {
            double f = 0;
            for (std::int64_t k = N_.indptr[i]; k < N_.indptr[i + 1]; ++k) f += N_.data[k] * x_[N_.indices[k]];
            F_[i] = f;
            d_[i] = -4.0 * x_[i] * f;
            // A spin that is still tabu when reset is called mid-run keeps kInf until expire frees
            // it.
            free_[i] = until_[i] == 0 ? d_[i] : kInf;
            prio_[i] = static_cast<std::uint32_t>(rng_.next());
        }
        all_.rebuild();
        free_tree_.rebuild();
    }
    const std::vector<std::int8_t>& x() const { return x_; }
    double field(std::int64_t i) const { return F_[i]; }
    double gain(std::int64_t i) const { return d_[i]; }

    // Only row j is walked. With N symmetric, its entries are exactly the spins whose fields
    // contain N_ij·x_j, so a flip costs O(degree·log n). j itself is refreshed because its gain
    // changes sign.
    void flip(std::int64_t j) {
        x_[j] = static_cast<std::int8_t>(-x_[j]);
        const double two = 2.0 * x_[j];
        for (std::int64_t k = N_.indptr[j]; k < N_.indptr[j + 1]; ++k) {
            const std::int64_t i = N_.indices[k];
            F_[i] += two * N_.data[k];
            refresh(i);
        }
        refresh(j);
    }
    // Pushes an expiry and gives j the key kInf, which drops it out of contention in free_tree_.
    void make_tabu(std::int64_t j, std::uint64_t until) {
        until_[j] = until;
        expiries_.push({until, j});
        free_[j] = kInf;
        free_tree_.update(j);
    }
    // Pops every expiry that is due. Example: j tabu until 10, then again until 15; the entry (10,
    // j) is skipped at move 10 because until_ now reads 15.
    void expire(std::uint64_t now) {
        while (!expiries_.empty() && expiries_.top().first <= now) {
            const std::int64_t j = expiries_.top().second;
            const std::uint64_t when = expiries_.top().first;
            expiries_.pop();
            if (until_[j] != when) continue;  // tabu again since, until later
            until_[j] = 0;
            // refresh kept d_[j] current while j was tabu, so the restored key is up to date.
            free_[j] = d_[j];
            free_tree_.update(j);
        }
    }

    Move best_all() const {
        const std::int64_t j = all_.top();
        return {j, j < 0 ? kInf : d_[j]};
    }
    // If the free root's key is kInf, every spin is tabu and −1 is reported. The move count is
    // unused because expire has already updated the tree.
    std::pair<Move, Move> best_both(std::uint64_t) const {
        const std::int64_t f = free_tree_.top();
        return {best_all(), {f < 0 || free_[f] == kInf ? -1 : f, f < 0 ? kInf : free_[f]}};
    }

private:
    // A new priority is drawn on each change, so equal gains are broken at random rather than
    // always by index. A tabu spin's free key stays at kInf.
    void refresh(std::int64_t i) {
        d_[i] = -4.0 * x_[i] * F_[i];
        prio_[i] = static_cast<std::uint32_t>(rng_.next());
        all_.update(i);
        if (until_[i] == 0) {
            free_[i] = d_[i];
            free_tree_.update(i);
        }
    }

    CsrView N_;
    std::int64_t n_;
    RandomStream& rng_;
    std::vector<std::int8_t> x_;
    std::vector<double> F_, d_, free_;
    std::vector<std::uint32_t> prio_;
    std::vector<std::uint64_t> until_;
    Tree all_, free_tree_;
    using Expiry = std::pair<std::uint64_t, std::int64_t>;
    // A min-heap ordered by expiry move, then by spin.
    std::priority_queue<Expiry, std::vector<Expiry>, std::greater<Expiry>> expiries_;
};

// Works with any Moves type offering reset, x, field, gain, flip, make_tabu, expire, best_all and
// best_both.
template <class Moves>
class Engine {
public:
    // eps scales with a bound on gain size, so energy comparisons are relative. Example: n=100
    // with jump fractions 0.02 and 0.1 gives jumps of 2..10 and tenure_max 10. For n=1 both jump
    // bounds clamp to 1.
    Engine(Moves& moves, std::int64_t n, double offset, double scale, const Plan& plan, Cancel& cancel,
           RandomStream& rng)
        : M(moves), n(n), offset(offset), plan(plan), cancel(cancel), rng(rng), zobrist(n) {
        eps = 1e-12 * scale;
        // hash is the XOR of the keys of all +1 spins, so a flip updates it with a single XOR.
        for (std::int64_t i = 0; i < n; ++i) zobrist[i] = mix(static_cast<std::uint64_t>(i) ^ 0x5bd1e995ULL);
        jump_min = std::max<std::int64_t>(1, std::llround(plan.jump_min * static_cast<double>(n)));
        jump_max = std::max<std::int64_t>(jump_min + 1, std::llround(plan.jump_max * static_cast<double>(n)));
        jump_max = std::min<std::int64_t>(jump_max, std::max<std::int64_t>(1, n));
        tenure_max = std::max<std::int64_t>(3, n / 10);
    }

    Result run() {
        std::vector<std::int8_t> x(static_cast<std::size_t>(n));
        // Uses the sign of plan.start when given, otherwise the top random bit.
        for (std::int64_t i = 0; i < n; ++i)
            x[i] = plan.start ? (plan.start[i] > 0 ? 1 : -1) : (rng.next() >> 63 ? 1 : -1);
        set_state(x.data());
        // With no spins, the empty state is the only result.
        if (n == 0) {
            offer();
            return std::move(result);
        }
        std::int64_t jump = jump_min, omega = 0;
        std::uint64_t last_minimum = 0;
        bool directed = true;
        while (!stopped) {
            if (!descend()) break;
            ++result.local_minima;
            offer();
            // Counts as a new best only when lower by more than eps, so rounding noise does not
            // reset omega.
            if (H < best_h - eps) {
                best_h = H;
                result.trace.push_back(H);
                omega = 0;
                if (H <= plan.target) break;
            } else {
                ++omega;
            }
            // omega counts minima in a row that did not improve. Past plan.stagnation, a random
            // jump of jump_max flips follows; a negative max_jumps means no limit.
            if (omega > plan.stagnation) {
                if (plan.max_jumps >= 0 && static_cast<std::int64_t>(result.random_jumps) >= plan.max_jumps) break;
                omega = 0;
                jump = jump_max;
                directed = false;
                ++result.random_jumps;
            } else {
                // Landing on the same minimum again widens the next jump by one, up to jump_max;
                // otherwise it drops back to jump_min. Directed moves become rarer as omega grows.
                // Example: omega=5 with stagnation 10 gives p = e^−0.5 ≈ 0.61, but never below
                // directed_min.
                jump = hash == last_minimum ? std::min(jump + 1, jump_max) : jump_min;
                const double p = std::max(std::exp(-static_cast<double>(omega) / static_cast<double>(plan.stagnation)),
                                          plan.directed_min);
                directed = rng.uniform() < p;
            }
            last_minimum = hash;
            if (directed)
                perturb_directed(jump);
            else
                perturb_random(jump);
        }
        if (result.kept.empty()) offer();  // stopped before the first local minimum
        return std::move(result);
    }

private:
    // Recomputes H = offset + Σ x_i·F_i and the hash from scratch.
    void set_state(const std::int8_t* x) {
        M.reset(x);
        double h = offset;
        hash = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            h += M.x()[i] * M.field(i);
            if (M.x()[i] > 0) hash ^= zobrist[i];
        }
        H = h;
    }

    void flip(std::int64_t j, bool tabu) {
        // Must come before M.flip, because gain reads the state before the flip.
        H += M.gain(j);
        M.flip(j);
        hash ^= zobrist[j];
        ++result.moves;
        if (tabu)
            M.make_tabu(j,
                        result.moves + (plan.tenure > 0 ? static_cast<std::uint64_t>(plan.tenure)
                                                        : 3 + rng.below(static_cast<std::uint64_t>(tenure_max - 2))));
        // Polling only every 128 moves keeps cancellation checks cheap.
        if ((result.moves & 127) == 0 && cancel.poll()) stopped = true;
        if (plan.max_moves && result.moves >= plan.max_moves) stopped = true;
        if (result.moves % kRefresh == 0) {
            // Copied first so reset never reads from the vector it is overwriting.
            const std::vector<std::int8_t> now = M.x();
            set_state(now.data());
        }
    }

    // Steepest descent to a local minimum; false when stopped on the way.
    bool descend() {
        // Takes the best move until none lowers H by more than eps, so moves that leave H
        // unchanged are never taken.
        while (!stopped) {
            const Move m = M.best_all();
            if (m.first < 0 || !(m.second < -eps)) return true;
            flip(m.first, false);
        }
        return false;
    }

    void perturb_directed(std::int64_t count) {
        for (std::int64_t l = 0; l < count && !stopped; ++l) {
            // Expired tenures are released first, so freed spins can be chosen in this step.
            M.expire(result.moves);
            const auto [all, free] = M.best_both(result.moves);
            std::int64_t j = free.first;
            // A tabu spin is allowed when flipping it would beat the best energy so far.
            if (j < 0 || (all.first >= 0 && H + all.second < best_h - eps)) j = all.first;  // aspiration
            if (j < 0) return;
            flip(j, true);
        }
    }

    // Spins are drawn uniformly and may repeat; a repeated spin flips back.
    void perturb_random(std::int64_t count) {
        for (std::int64_t l = 0; l < count && !stopped; ++l)
            flip(static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(n))), true);
    }

    // The current state for the kept list: distinct, lowest energies first.
    void offer() {
        const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(1, plan.keep));
        auto& kept = result.kept;
        // A full list rejects any state that is not strictly better than its worst entry.
        if (kept.size() >= keep && !(H < kept.back().energy)) return;
        for (std::size_t k = 0; k < kept.size(); ++k)
            if (hashes[k] == hash && kept[k].x == M.x()) return;
        std::size_t at = 0;
        while (at < kept.size() && kept[at].energy <= H) ++at;
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), Found{H, M.x()});
        hashes.insert(hashes.begin() + static_cast<std::ptrdiff_t>(at), hash);
        if (kept.size() > keep) {
            kept.pop_back();
            hashes.pop_back();
        }
    }

    Moves& M;
    std::int64_t n;
    double offset;
    const Plan& plan;
    Cancel& cancel;
    RandomStream& rng;
    std::vector<std::uint64_t> zobrist;
    std::vector<std::uint64_t> hashes;
    std::uint64_t hash = 0;
    double H = 0, best_h = kInf, eps = 0;
    std::int64_t jump_min = 1, jump_max = 2, tenure_max = 3;
    bool stopped = false;
    Result result;
};

// Gives 0 for an empty array.
double largest(const double* v, std::int64_t count) {
    double m = 0;
    for (std::int64_t i = 0; i < count; ++i) m = std::max(m, std::fabs(v[i]));
    return m;
}

}  // namespace

Result search(const double* N, std::int64_t n, double offset, const Plan& plan, Cancel& cancel) {
    RandomStream rng(plan.seed);
    DenseMoves moves(N, n, rng);
    Engine<DenseMoves> engine(
        moves, n, offset, 4 * largest(N, n * n) * static_cast<double>(std::max<std::int64_t>(n, 1)), plan, cancel, rng);
    return engine.run();
}

Result search(const CsrView& N, double offset, const Plan& plan, Cancel& cancel) {
    RandomStream rng(plan.seed);
    SparseMoves moves(N, rng);
    std::int64_t degree = 1;
    // The longest row, but at least 1. It replaces n in the gain bound, since each field sums at
    // most that many entries.
    for (std::int64_t i = 0; i < N.n; ++i) degree = std::max(degree, N.indptr[i + 1] - N.indptr[i]);
    Engine<SparseMoves> engine(moves, N.n, offset, 4 * largest(N.data, N.nnz()) * static_cast<double>(degree), plan,
                               cancel, rng);
    return engine.run();
}

}  // namespace orvane::breakout
