// Replica exchange optimizer kernel (see orvane/exchange.hpp).
#include "orvane/exchange.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "orvane/check.hpp"
#include "orvane/sweep.hpp"

namespace orvane {

namespace {

using namespace sweep;

constexpr std::int64_t kMinReplicas = 4, kMaxReplicas = 64;

// The random streams and draw blocks of one replica.
struct Chain {
    // exp and words are built from stream, which is declared first so it is constructed before
    // them.
    explicit Chain(std::uint64_t seed) : stream(seed), exp(stream), words(stream) {}
    RandomStream stream;
    ExpDraws exp;
    UniformDraws words;
    int used = 0;
};

// Houdayer cluster moves between pairs of replicas of a sparse K: the sites
// of one side of the pair's overlap, grown from a random one of them along
// the couplings.
class Clusters {
public:
    explicit Clusters(const FlipRows& K)
        : K_(K), mark_(static_cast<std::size_t>(K.size()), 0), side_(static_cast<std::size_t>(K.size())) {}

    // Flips a cluster in both walks; returns its size (0 when the replicas
    // are equal or opposite).
    template <class W>
    std::int64_t move(W& a, W& b, RandomStream& rng) {
        const std::int64_t n = K_.size();
        std::int64_t differ = 0;
        for (std::int64_t k = 0; k < n; ++k) {
            side_[k] = a.spin(k) != b.spin(k);
            differ += side_[k];
        }
        // b and -b have the same energy: grow within the smaller side.
        const std::uint8_t want = 2 * differ <= n ? 1 : 0;
        // count is the size of the side that is grown: with n = 10 and differ = 7, the agreeing
        // side of 3 sites is used.
        const std::int64_t count = want ? differ : n - differ;
        if (count == 0 || count == n) return 0;
        std::int64_t pick = static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(count)));
        std::int64_t seed = 0;
        // Scans for the pick-th site on the chosen side; pick counts down to zero there.
        for (; seed < n; ++seed)
            if (side_[seed] == want && pick-- == 0) break;
        // Only mark_ entries equal to stamp_ belong to this move, so bumping the stamp clears
        // earlier marks without touching the array; on wrap to zero the array is reset.
        if (++stamp_ == 0) {
            std::fill(mark_.begin(), mark_.end(), 0);
            stamp_ = 1;
        }
        stack_.assign(1, static_cast<std::int32_t>(seed));
        mark_[seed] = stamp_;
        std::int64_t size = 0;
        while (!stack_.empty()) {
            const std::int32_t k = stack_.back();
            stack_.pop_back();
            ++size;
            // Depth-first growth along the sparse row of k: a neighbour joins when it is on the
            // same side and not yet marked, so each site is pushed at most once.
            for (std::int64_t p = K_.offsets()[k]; p < K_.offsets()[k + 1]; ++p) {
                const std::int32_t j = K_.index()[p];
                if (side_[j] == want && mark_[j] != stamp_) {
                    mark_[j] = stamp_;
                    stack_.push_back(j);
                }
            }
            // Flipping both walks where they differ exchanges their spins at k; where they agree,
            // both change sign together.
            a.force_flip(k);
            b.force_flip(k);
        }
        return size;
    }

private:
    const FlipRows& K_;
    std::vector<std::uint32_t> mark_;
    std::vector<std::uint8_t> side_;
    std::vector<std::int32_t> stack_;
    std::uint32_t stamp_ = 0;
};

template <class V, class Rows>
ExchangeResult run_exchange(const Couplings& K, const Rows& layout, const LevelGrid& grid, const ExchangePlan& plan,
                            Cancel& cancel) {
    const FlipRows& rows = K.rows;
    const std::int64_t n = rows.size();
    const std::int64_t slots = static_cast<std::int64_t>(plan.temperatures.size());
    // Cluster moves need two copies of every temperature and a sparse matrix; otherwise one copy
    // runs.
    const bool clusters = plan.clusters && rows.sparse();
    const std::int64_t copies = clusters ? 2 : 1;
    const std::int64_t replicas = slots * copies;
    // Integral walk values get a unit of 2^grid.exponent, others 1; unscale maps walk energies
    // back by 2^-scale_exponent.
    const double unit = std::is_integral_v<V> ? std::ldexp(1.0, grid.exponent) : 1.0;
    const double unscale = std::ldexp(1.0, -K.scale_exponent);
    const bool on_grid = grid.levels > 0;

    std::vector<double> beta(static_cast<std::size_t>(slots));
    std::vector<LevelTable> tables;
    for (std::int64_t t = 0; t < slots; ++t) {
        beta[t] = 1.0 / plan.temperatures[t];
        if (on_grid) {
            tables.emplace_back(grid);
            tables.back().set(beta[t]);
        }
    }
    // Each Chain lives behind a unique_ptr, so its address stays fixed while the vector grows.
    std::vector<std::unique_ptr<Chain>> chains;
    std::vector<Walk<Rows, V>> walks;
    walks.reserve(static_cast<std::size_t>(replicas));
    std::vector<std::int8_t> spins(static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < replicas; ++r) {
        chains.push_back(std::make_unique<Chain>(run_seed(plan.seed, r)));
        Chain& c = *chains.back();
        // plan.starts holds replicas x n spins, one row per replica; failing that, plan.start is
        // shared by all; failing both, each spin comes from the top bit of the replica's own
        // stream.
        if (plan.starts) {
            std::copy(plan.starts + r * n, plan.starts + (r + 1) * n, spins.begin());
        } else if (plan.start) {
            std::copy(plan.start, plan.start + n, spins.begin());
        } else {
            for (std::int64_t j = 0; j < n; ++j) spins[j] = (c.stream.next() >> 63) ? 1 : -1;
        }
        if (on_grid) {
            c.words.refill();
        } else {
            c.exp.refill();
        }
        walks.emplace_back(layout, unit);
        walks.back().load(spins.data());
    }
    // at[c * slots + t]: the replica of copy c at temperature t
    std::vector<std::int64_t> at(static_cast<std::size_t>(replicas));
    // Each replica begins at its own index: copy r / slots, temperature r % slots.
    for (std::int64_t r = 0; r < replicas; ++r) at[r] = r;
    RandomStream moves(run_seed(plan.seed, -1));
    Clusters cluster(rows);

    ExchangeResult out;
    out.best.resize(static_cast<std::size_t>(n));
    // The best state starts as replica 0's start and is replaced whenever a sweep or cluster move
    // goes lower.
    walks[0].store(out.best.data());
    double best_energy = walks[0].energy;
    if (plan.record) out.samples.reserve(static_cast<std::size_t>(std::max<std::int64_t>(plan.rounds, 0) * slots));

    std::int64_t since_poll = 0;
    // rounds == 0 means run until cancelled; no spins or no temperatures ends at once.
    bool stopped = n == 0 || slots == 0;
    while (!stopped && (plan.rounds == 0 || out.rounds < plan.rounds)) {
        for (std::int64_t i = 0; i < replicas && !stopped; ++i) {
            const std::int64_t t = i % slots;
            auto& walk = walks[at[i]];
            Chain& c = *chains[at[i]];
            if (on_grid) {
                walk.sweep(0, n, tables[t].thresholds(), grid.exponent, c.words, c.used);
            } else {
                walk.sweep(0, n, beta[t], c.exp, c.used);
            }
            if (walk.energy < best_energy) {
                best_energy = walk.energy;
                walk.store(out.best.data());
            }
            // Cancellation is polled after about kPollEvery spin updates, counted across replicas;
            // a cancel mid-round breaks before ++out.rounds, so only whole rounds are counted.
            since_poll += n;
            if (since_poll >= kPollEvery) {
                since_poll = 0;
                stopped = cancel.poll();
            }
        }
        if (stopped) break;
        ++out.rounds;
        // Neighbouring temperatures, even and odd pairs in turn: the states of
        // t and t + 1 are exchanged with probability
        // min(1, exp((beta_t - beta_t+1) (E_t - E_t+1))).
        for (std::int64_t c = 0; c < copies; ++c) {
            std::int64_t* slot = at.data() + c * slots;
            // out.rounds was just incremented, so with 4 slots round 1 tries pair (1,2) and round
            // 2 tries (0,1) and (2,3).
            for (std::int64_t t = out.rounds % 2; t + 1 < slots; t += 2) {
                const double delta = (beta[t] - beta[t + 1]) * (walks[slot[t]].energy - walks[slot[t + 1]].energy);
                ++out.swaps_tried;
                // delta >= 0 is taken without a draw. With betas 1 and 0.5 and energies -10 and
                // -12, delta = 0.5 * 2 = 1, so the swap is taken.
                if (delta >= 0.0 || moves.uniform() < std::exp(delta)) {
                    // Only indices move; each walk keeps its state and its random chain.
                    std::swap(slot[t], slot[t + 1]);
                    ++out.swaps_taken;
                }
            }
        }
        if (clusters) {
            // Pairs slot t of copy 0 with slot t of copy 1 for the first (slots + 1) / 2 slots,
            // e.g. t = 0, 1, 2 of 5; a geometric_ladder puts its coldest temperatures there.
            for (std::int64_t t = 0; t < (slots + 1) / 2; ++t) {
                auto& a = walks[at[t]];
                auto& b = walks[at[slots + t]];
                const std::int64_t size = cluster.move(a, b, moves);
                out.cluster_moves += size > 0;
                out.cluster_spins += size;
                for (auto* w : {&a, &b})
                    if (w->energy < best_energy) {
                        best_energy = w->energy;
                        w->store(out.best.data());
                    }
            }
        }
        if (plan.record) {
            for (std::int64_t t = 0; t < slots; ++t) {
                std::uint64_t code = 0;
                for (std::int64_t k = 0; k < n; ++k)
                    if (walks[at[t]].spin(k) > 0) code |= std::uint64_t(1) << k;
                out.samples.push_back(code);
            }
        }
    }

    // Row i of states is the replica at position i; tracked energies are unscaled and have K.trace
    // subtracted.
    out.states.resize(static_cast<std::size_t>(replicas * n));
    out.tracked.resize(static_cast<std::size_t>(replicas));
    for (std::int64_t i = 0; i < replicas; ++i) {
        walks[at[i]].store(out.states.data() + i * n);
        out.tracked[i] = walks[at[i]].energy * unscale - K.trace;
    }
    // The best state met, settled by zero-temperature sweeps.
    Walk<Rows, V> last(layout, unit);
    last.load(out.best.data());
    // Zero-temperature descent repeats while descend returns true, for at most kMaxDescentPasses
    // passes.
    for (int pass = 0; pass < kMaxDescentPasses && last.descend(); ++pass) {
    }
    last.store(out.best.data());
    std::vector<double> scratch;
    // Recomputed from the spins rather than taken from the walk's tracked energy.
    out.energy = full_energy(rows, out.best.data(), scratch) * unscale - K.trace;
    return out;
}

}  // namespace

double mean_degree(const FlipRows& K) {
    const std::int64_t n = K.size();
    if (n == 0) return 0.0;
    return K.sparse() ? double(K.offsets()[n]) / double(n) : double(n);
}

Ladder default_ladder(const FlipRows& K) {
    Ladder l;
    const std::int64_t n = K.size();
    double squares = 0.0;
    if (const double* d = K.dense_data()) {
        for (std::int64_t p = 0; p < n * n; ++p) squares += d[p] * d[p];
    } else {
        for (std::int64_t p = 0; p < K.offsets()[n]; ++p) squares += K.values()[p] * K.values()[p];
    }
    // sigma = 4 sqrt(sum J^2 / n); the ladder spans 0.05 to 0.6 sigma with about ln(12) sqrt(n) /
    // 8 replicas.
    const double sigma = n > 0 ? 4.0 * std::sqrt(squares / double(n)) : 0.0;
    if (!(sigma > 0.0) || !std::isfinite(sigma)) return l;  // no couplings: every state is optimal
    l.hot = 0.6 * sigma;
    l.cold = 0.05 * sigma;
    const double count = std::log(l.hot / l.cold) * std::sqrt(double(n)) / 8.0;
    // Walks keep about 16 bytes per spin: two copies of the ladder stay within about 256 MiB.
    const std::int64_t fit =
        std::max<std::int64_t>(kMinReplicas, (std::int64_t(1) << 24) / std::max<std::int64_t>(n, 1) / 2);
    // For n = 10^6, count = 2.48 * 1000 / 8, about 311, but fit = 2^24 / 10^6 / 2 = 8, so 8
    // replicas result; for n = 100, count rounds to 3 and is raised to 4.
    l.replicas = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::lround(count)), kMinReplicas,
                                          std::min(kMaxReplicas, fit));
    return l;
}

std::vector<double> geometric_ladder(double cold, double hot, std::int64_t count) {
    std::vector<double> t(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    for (std::int64_t i = 0; i < count; ++i)
        t[i] = count > 1 ? cold * std::pow(hot / cold, double(i) / double(count - 1)) : cold;
    return t;
}

std::vector<double> plan_ladder(const Couplings& K, const LadderSettings& settings, ExchangePlan& plan) {
    const double scale = std::ldexp(1.0, K.scale_exponent);
    plan.temperatures.clear();
    if (!settings.temperatures.empty()) {
        for (double t : settings.temperatures)
            plan.temperatures.push_back(std::min(t * scale, std::numeric_limits<double>::max()));
    } else {
        const Ladder d = default_ladder(K.rows);
        // Default ladder values come from K.rows and are already scaled; user bounds are scaled
        // here, and min/max accept them in either order. A replicas setting of 0 takes the default
        // count.
        const double top = settings.hot ? *settings.hot * scale : d.hot;
        const double bottom = settings.cold ? *settings.cold * scale : d.cold;
        plan.temperatures = geometric_ladder(std::min(bottom, top), std::max(bottom, top),
                                             settings.replicas ? settings.replicas : d.replicas);
    }
    // clusters 1 forces cluster moves, and -1 enables them when the mean degree is at most
    // kClusterDegree; any other value, or a dense matrix, turns them off.
    plan.clusters = K.rows.sparse() &&
                    (settings.clusters == 1 || (settings.clusters == -1 && mean_degree(K.rows) <= kClusterDegree));
    std::vector<double> ladder;
    for (double t : plan.temperatures) ladder.push_back(t / scale);
    return ladder;
}

ExchangeResult replica_exchange(const Couplings& K, const ExchangePlan& plan, Cancel& cancel) {
    ORVANE_CHECK(!plan.record || K.rows.size() <= 62, "recording states needs at most 62 spins");
    for (double t : plan.temperatures) ORVANE_CHECK(t > 0.0, "temperatures must be positive");
    const LevelGrid grid = level_grid(K.rows, level_cap(K.rows.size()));
    return with_layout(K.rows, grid, [&](auto tag, const auto& layout) {
        return run_exchange<decltype(tag)>(K, layout, grid, plan, cancel);
    });
}

}  // namespace orvane
