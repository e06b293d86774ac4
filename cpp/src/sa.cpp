// Simulated annealing optimizer kernel (see orvane/sa.hpp).
#include "orvane/sa.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvane/check.hpp"
#include "orvane/csr.hpp"

namespace orvane {

namespace {

// Attempts between two polls for cancellation.
constexpr std::int64_t kPollEvery = std::int64_t(1) << 14;
// Zero-temperature passes at the end of a run (each lowers the energy; the
// cap only guards against rounding in float fields).
constexpr int kMaxDescentPasses = 100;

std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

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
    // -ln(u) for u = (w >> 11) 2^-53 + 2^-54: u = 2^e m with m in
    // [sqrt(1/2), sqrt(2)), ln m = 2 atanh(z), z = (m - 1) / (m + 1), |z| < 0.172,
    // by its series to z^11 (relative error below 1e-9).
    __attribute__((target_clones("avx2", "default"))) static void minus_log_unit(const std::uint64_t* words,
                                                                                 double* out, int count) {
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

    RandomStream& stream_;
};

double largest_magnitude(const double* a, std::size_t count) {
    double top = 0.0;
    for (std::size_t i = 0; i < count; ++i) top = std::max(top, std::fabs(a[i]));
    return top;
}

// 2^e with max |K| * 2^e in [1, 2) when max |K| < 1, else 0.
int scale_for(double top) {
    if (!(top > 0.0) || top >= 1.0) return 0;
    return -std::ilogb(top);
}

}  // namespace

std::uint64_t run_seed(std::uint64_t seed, std::int64_t index) {
    return mix64(mix64(seed + 0x9E3779B97F4A7C15ull) ^ (static_cast<std::uint64_t>(index) * 0xD1B54A32D192ED03ull));
}

Couplings dense_couplings(const double* J, std::int64_t n) {
    Couplings c;
    const std::size_t un = static_cast<std::size_t>(n);
    bool in_place = true;
    for (std::size_t i = 0; i < un; ++i) {
        c.trace += J[i * un + i];
        if (J[i * un + i] != 0.0) in_place = false;
    }
    for (std::size_t i = 0; i < un && in_place; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (J[i * un + j] != J[j * un + i]) {
                in_place = false;
                break;
            }
    const int e = scale_for(largest_magnitude(J, un * un));
    if (in_place && e == 0) {
        c.rows = FlipRows::build(J, n);
        return c;
    }
    c.owned.resize(un * un);
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t j = 0; j < un; ++j)
            c.owned[i * un + j] = i == j ? 0.0 : (std::ldexp(J[i * un + j], e) + std::ldexp(J[j * un + i], e)) * 0.5;
    c.scale_exponent = e;
    c.rows = FlipRows::build(c.owned.data(), n);
    return c;
}

Couplings sparse_couplings(const CsrView& J) {
    ORVANE_CHECK(J.n < (std::int64_t(1) << 31), "couplings need fewer than 2^31 spins");
    const std::size_t un = static_cast<std::size_t>(J.n);
    const std::size_t nnz = static_cast<std::size_t>(J.nnz());
    // J^T by a counting sort: its rows come out with sorted columns.
    std::vector<std::int64_t> tptr(un + 1, 0);
    for (std::size_t p = 0; p < nnz; ++p) ++tptr[static_cast<std::size_t>(J.indices[p]) + 1];
    for (std::size_t j = 0; j < un; ++j) tptr[j + 1] += tptr[j];
    std::vector<std::int32_t> tidx(nnz);
    std::vector<double> tval(nnz);
    {
        std::vector<std::int64_t> next(tptr.begin(), tptr.end() - 1);
        for (std::size_t i = 0; i < un; ++i)
            for (std::int64_t p = J.indptr[i]; p < J.indptr[i + 1]; ++p) {
                const std::int64_t q = next[static_cast<std::size_t>(J.indices[p])]++;
                tidx[q] = static_cast<std::int32_t>(i);
                tval[q] = J.data[p];
            }
    }
    Couplings c;
    const int e = scale_for(largest_magnitude(J.data, nnz));
    c.scale_exponent = e;
    // Row i of K: the merge of row i of J and of J^T, halved, diagonal dropped.
    std::vector<std::int64_t> ptr(un + 1, 0);
    std::vector<std::int64_t> col;
    std::vector<double> val;
    col.reserve(nnz);
    val.reserve(nnz);
    for (std::size_t i = 0; i < un; ++i) {
        std::int64_t p = J.indptr[i], pend = J.indptr[i + 1];
        std::int64_t q = tptr[i], qend = tptr[i + 1];
        while (p < pend || q < qend) {
            const std::int64_t a = p < pend ? J.indices[p] : std::numeric_limits<std::int64_t>::max();
            const std::int64_t b = q < qend ? tidx[q] : std::numeric_limits<std::int64_t>::max();
            const std::int64_t j = std::min(a, b);
            // scaled first: halving a tiny entry could round it away
            double sum = 0.0;
            if (a == j) sum += std::ldexp(J.data[p++], e);
            if (b == j) sum += std::ldexp(tval[q++], e);
            if (j == static_cast<std::int64_t>(i)) {
                c.trace += std::ldexp(sum * 0.5, -e);
                continue;
            }
            const double v = sum * 0.5;
            if (v == 0.0) continue;
            col.push_back(j);
            val.push_back(v);
        }
        ptr[i + 1] = static_cast<std::int64_t>(col.size());
    }
    c.rows = FlipRows::from_csr(CsrView{J.n, ptr.data(), col.data(), val.data()});
    return c;
}

FlipRange flip_range(const FlipRows& K) {
    FlipRange r;
    const std::int64_t n = K.size();
    double smallest = std::numeric_limits<double>::infinity();
    for (std::int64_t k = 0; k < n; ++k) {
        double sum = 0.0;
        auto visit = [&](double v) {
            v = std::fabs(v);
            sum += v;
            if (v != 0.0 && v < smallest) smallest = v;
        };
        if (const double* d = K.dense_data()) {
            for (std::int64_t j = 0; j < n; ++j) visit(d[k * n + j]);
        } else {
            for (std::int64_t p = K.offsets()[k]; p < K.offsets()[k + 1]; ++p) visit(K.values()[p]);
        }
        r.largest = std::max(r.largest, 4.0 * sum);
    }
    r.smallest = std::isinf(smallest) ? 0.0 : 4.0 * smallest;
    return r;
}

namespace {

// The walk of one run: spins as +1.0 / -1.0, local fields h = K s and the
// tracked energy of K (without the diagonal's constant).
template <bool Dense>
class Walk {
public:
    explicit Walk(const FlipRows& K)
        : K_(K),
          n_(K.size()),
          dense_(K.dense_data()),
          offsets_(K.offsets()),
          index_(K.index()),
          values_(K.values()),
          s_(static_cast<std::size_t>(n_)),
          h_(static_cast<std::size_t>(n_)) {}

    void load(const std::int8_t* spins) {
        std::fill(h_.begin(), h_.end(), 0.0);
        for (std::int64_t j = 0; j < n_; ++j) {
            s_[j] = spins[j] > 0 ? 1.0 : -1.0;
            K_.add_row(h_.data(), j, s_[j]);
        }
        double e = 0.0;
        for (std::int64_t k = 0; k < n_; ++k) e += s_[k] * h_[k];
        energy = -e;
    }

    void store(std::int8_t* spins) const {
        for (std::int64_t j = 0; j < n_; ++j) spins[j] = s_[j] > 0 ? 1 : -1;
    }

    // `count` attempts at inverse temperature beta, spins in order from
    // `pos`; returns the position after the last. An attempt with d <= 0 is
    // always accepted and takes no draw; one with d > 0 takes the next
    // exponential draw xi and is accepted when d beta < xi.
    std::int64_t sweep(std::int64_t pos, std::int64_t count, double beta, ExpDraws& draws, int& used) {
        const double* s = s_.data();
        const double* h = h_.data();
        double e = energy;
        int at = used;
        while (count > 0) {
            const std::int64_t end = std::min(n_, pos + count);
            count -= end - pos;
            for (std::int64_t k = pos; k < end; ++k) {
                const double d = 4.0 * s[k] * h[k];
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

    // One zero-temperature pass: flips every spin whose flip lowers the
    // energy; true when any did.
    bool descend() {
        bool any = false;
        for (std::int64_t k = 0; k < n_; ++k) {
            const double d = 4.0 * s_[k] * h_[k];
            if (d < 0.0) {
                energy += d;
                flip(k);
                any = true;
            }
        }
        return any;
    }

    std::int64_t size() const { return n_; }
    double energy = 0.0;

private:
    void flip(std::int64_t k) {
        const double c = -2.0 * s_[k];  // 2 s_k after the flip
        s_[k] = -s_[k];
        double* h = h_.data();
        if constexpr (Dense) {
            const double* row = dense_ + k * n_;
            for (std::int64_t j = 0; j < n_; ++j) h[j] += c * row[j];
        } else {
            for (std::int64_t p = offsets_[k], end = offsets_[k + 1]; p < end; ++p) h[index_[p]] += c * values_[p];
        }
    }

    const FlipRows& K_;
    std::int64_t n_;
    const double* dense_;
    const std::int64_t* offsets_;
    const std::int32_t* index_;
    const double* values_;
    std::vector<double> s_;
    std::vector<double> h_;
};

// H(s) of K in full: -(s^T K s).
double full_energy(const FlipRows& K, const std::int8_t* spins, std::vector<double>& scratch) {
    const std::int64_t n = K.size();
    scratch.assign(static_cast<std::size_t>(n), 0.0);
    for (std::int64_t j = 0; j < n; ++j) K.add_row(scratch.data(), j, spins[j] > 0 ? 1.0 : -1.0);
    double e = 0.0;
    for (std::int64_t k = 0; k < n; ++k) e += (spins[k] > 0 ? 1.0 : -1.0) * scratch[k];
    return -e;
}

template <bool Dense>
std::int64_t anneal_runs(const Couplings& K, const SweepSchedule& schedule, const RunPlan& plan, std::int8_t* bests,
                         double* energies, std::vector<SweepHistory>* history, Cancel& cancel) {
    const FlipRows& rows = K.rows;
    const std::int64_t n = rows.size();
    const double unscale = std::ldexp(1.0, -K.scale_exponent);
    Walk<Dense> walk(rows);
    std::vector<std::int8_t> start(static_cast<std::size_t>(n));
    std::vector<double> scratch;
    std::int64_t written = 0;
    bool stopped = false;
    for (std::int64_t run = 0; run < plan.runs && !stopped; ++run) {
        RandomStream stream(run_seed(plan.seed, plan.first_run + run));
        std::int8_t* best = bests + run * n;
        if (plan.start && (run == 0 || plan.start_every_run)) {
            std::copy(plan.start, plan.start + n, start.begin());
        } else if (plan.chained && run > 0) {
            std::copy(bests + (run - 1) * n, bests + run * n, start.begin());
        } else {
            for (std::int64_t j = 0; j < n; ++j) start[j] = (stream.next() >> 63) ? 1 : -1;
        }
        ExpDraws draws(stream);
        draws.refill();
        int used = 0;
        walk.load(start.data());
        std::copy(start.begin(), start.end(), best);
        double best_energy = walk.energy;
        ++written;

        std::int64_t pos = 0, unchecked = 0, since_poll = 0;
        auto keep_best = [&]() {
            if (walk.energy < best_energy) {
                best_energy = walk.energy;
                walk.store(best);
            }
            unchecked = 0;
        };
        const double ratio = schedule.steps > 1 ? schedule.cold / schedule.hot : 1.0;
        for (std::int64_t step = 0; step < schedule.steps && !stopped; ++step) {
            const double t = schedule.steps > 1
                                 ? schedule.hot * std::pow(ratio, double(step) / double(schedule.steps - 1))
                                 : schedule.hot;
            const double beta = 1.0 / t;
            for (std::int64_t done = 0; done < schedule.per_step;) {
                const std::int64_t chunk = std::min(schedule.per_step - done, kPollEvery - since_poll);
                pos = walk.sweep(pos, chunk, beta, draws, used);
                done += chunk;
                since_poll += chunk;
                unchecked += chunk;
                if (since_poll >= kPollEvery) {
                    since_poll = 0;
                    if (cancel.poll()) {
                        stopped = true;
                        break;
                    }
                }
            }
            // Compare with the best about once a sweep: a copy costs less than a sweep.
            if (unchecked >= n || step + 1 == schedule.steps || stopped) keep_best();
            if (history) history->push_back({plan.first_run + run, step, t * unscale, walk.energy * unscale - K.trace});
        }
        if (!stopped) {
            for (int pass = 0; pass < kMaxDescentPasses && walk.descend(); ++pass) {
            }
            keep_best();
        }
        energies[run] = full_energy(rows, best, scratch) * unscale - K.trace;
    }
    return written;
}

}  // namespace

std::int64_t sweep_anneal(const Couplings& K, const SweepSchedule& schedule, const RunPlan& plan, std::int8_t* bests,
                          double* energies, std::vector<SweepHistory>* history, Cancel& cancel) {
    if (K.rows.dense_data()) return anneal_runs<true>(K, schedule, plan, bests, energies, history, cancel);
    return anneal_runs<false>(K, schedule, plan, bests, energies, history, cancel);
}

}  // namespace orvane
