// Simulated annealing optimizer kernel (see orvane/sa.hpp).
#include "orvane/sa.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane/check.hpp"
#include "orvane/csr.hpp"
#include "orvane/sweep.hpp"

namespace orvane {

namespace {

// Attempts per temperature, at the least, of a run paced by the clock alone.
constexpr std::int64_t kClockStep = 4096;

std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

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

SweepSchedule plan_schedule(const SweepSettings& r, const Couplings& K) {
    const FlipRange range = flip_range(K.rows);
    const double scale = std::ldexp(1.0, K.scale_exponent);
    const double biggest = std::numeric_limits<double>::max();
    SweepSchedule s;
    // Hot: the largest flip accepted half the time. Cold: the smallest flip
    // accepted once in a hundred sweeps (once in 100 n attempts), so the last
    // sweeps settle instead of stirring a large problem's many easy flips.
    // A zero matrix needs no schedule.
    const std::int64_t n = K.rows.size();
    double hot = range.largest > 0 ? range.largest / std::log(2.0) : 1.0;
    double cold = range.smallest > 0 ? range.smallest / std::log(100.0 * double(std::max<std::int64_t>(n, 1))) : 1.0;
    cold = std::max(cold, hot * 1e-12);  // flips below that are rounding noise
    if (r.hot) hot = std::min(*r.hot * scale, biggest);
    if (r.cold) cold = std::min(*r.cold * scale, biggest);
    s.hot = hot;
    s.cold = cold;
    if (range.largest == 0) return s;  // steps = 0: every state is optimal
    if (r.alpha) {
        // hot * alpha^i for as long as it stays at or above cold (one step at least)
        const double steps = hot > cold ? std::floor(std::log(cold / hot) / std::log(*r.alpha)) + 1 : 1;
        s.steps = static_cast<std::int64_t>(std::min(steps, 1e9));
        s.cold = hot * std::pow(*r.alpha, double(s.steps - 1));
    } else {
        s.steps = r.by_clock ? SweepSchedule::kTimedSteps : r.num_sweeps;
    }
    s.timed = r.timed;
    if (r.per_step) {
        s.per_step = *r.per_step;
    } else if (r.by_clock) {
        // a temperature per sweep, or per few thousand attempts on small problems (the clock is read per step)
        s.per_step = std::max<std::int64_t>(n, kClockStep);
    } else if (!r.alpha) {
        s.per_step = n;
    } else {
        const double total = double(r.num_sweeps) * double(n);
        s.per_step = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(total / double(s.steps))));
        if (r.no_sweeps) s.per_step = std::max<std::int64_t>(n, 1);  // a sweep per temperature
    }
    return s;
}

namespace {

using namespace sweep;

// The schedule position of a timed run. Its time is an equal share of what
// is left of the deadline when it begins, less a margin of two steps for the
// last step and the zero-temperature passes at the end. Before each step the
// rest of the schedule is spread over the rest of that time: with steady steps
// the position is the share of the time spent, and a step that took far
// longer than the ones before (the process was not running) counts as a
// typical one, so time lost to other work makes the rest of the run cool
// faster rather than jump to a cold temperature.
class RunClock {
public:
    using Clock = Cancel::Clock;
    RunClock() = default;
    static RunClock share(Clock::time_point deadline, std::int64_t runs_left) {
        RunClock c;
        c.last_ = Clock::now();
        const double left = std::chrono::duration<double>(deadline - c.last_).count();
        c.end_ = c.last_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                               std::max(left, 0.0) / double(std::max<std::int64_t>(runs_left, 1))));
        c.length_ = std::chrono::duration<double>(c.end_ - c.last_).count();
        return c;
    }
    // The position for the next step, 1 once the run should be cold;
    // `sweeps_per_step` scales a step's time to the zero-temperature passes'.
    double advance(double sweeps_per_step) {
        const Clock::time_point now = Clock::now();
        const double took = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        if (steps_ > 0) {
            const double counted = typical_ > 0 ? std::min(took, kGapFactor * typical_) : took;
            typical_ = typical_ > 0 ? 0.9 * typical_ + 0.1 * counted : counted;
            const double margin = std::min(0.5 * length_, 2.0 * typical_ * std::max(1.0, 1.0 / sweeps_per_step));
            double left = std::chrono::duration<double>(end_ - now).count() - margin;
            // Share used up before the run is cold (the process was held up near its end): finish the
            // schedule at kCatchUp times the planned pace, on time borrowed from the runs after this one;
            // the call's deadline still stops the last run.
            if (left <= 0) left = (1.0 - position_) * length_ / kCatchUp;
            position_ = left > 0 ? position_ + (1.0 - position_) * counted / (left + counted) : 1.0;
            if (1.0 - position_ < 1e-6) position_ = 1.0;
        }
        ++steps_;
        return position_;
    }

private:
    static constexpr double kGapFactor = 4.0;  // a step this many times the typical one was interrupted
    static constexpr double kCatchUp = 4.0;
    Clock::time_point last_{};
    Clock::time_point end_{};
    double length_ = 0.0;
    double typical_ = 0.0;  // seconds of a step (smoothed, gaps left out)
    double position_ = 0.0;
    std::int64_t steps_ = 0;
};

template <class V, class Rows>
std::int64_t anneal_runs(const Couplings& K, const Rows& layout, const LevelGrid& grid, const SweepSchedule& schedule,
                         const RunPlan& plan, std::int8_t* bests, double* energies, std::vector<SweepHistory>* history,
                         Cancel& cancel) {
    const FlipRows& rows = K.rows;
    const std::int64_t n = rows.size();
    const double unscale = std::ldexp(1.0, -K.scale_exponent);
    Walk<Rows, V> walk(layout, std::is_integral_v<V> ? std::ldexp(1.0, grid.exponent) : 1.0);
    const bool on_grid = grid.levels > 0;
    LevelTable table(grid);
    std::vector<std::int8_t> start(static_cast<std::size_t>(n));
    std::vector<double> scratch;
    std::int64_t written = 0;
    bool stopped = false;
    const bool timed = schedule.timed && cancel.has_deadline();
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
        UniformDraws words(stream);
        if (on_grid) {
            words.refill();
        } else {
            draws.refill();
        }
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
        RunClock clock = timed ? RunClock::share(cancel.deadline(), plan.runs - run) : RunClock();
        const double sweeps_per_step = double(schedule.per_step) / double(std::max<std::int64_t>(n, 1));
        const double ratio = schedule.steps > 1 ? schedule.cold / schedule.hot : 1.0;
        const double last = double(schedule.steps - 1);
        for (std::int64_t step = 0; step < schedule.steps && !stopped; ++step) {
            double f = schedule.steps > 1 ? double(step) / last : 0.0;
            if (timed) f = std::max(f, clock.advance(sweeps_per_step));
            const bool final_step = step + 1 == schedule.steps || f >= 1.0;
            const double t = schedule.steps > 1 ? schedule.hot * std::pow(ratio, std::min(f, 1.0)) : schedule.hot;
            const double beta = 1.0 / t;
            if (on_grid) table.set(beta);
            for (std::int64_t done = 0; done < schedule.per_step;) {
                const std::int64_t chunk = std::min(schedule.per_step - done, kPollEvery - since_poll);
                pos = on_grid ? walk.sweep(pos, chunk, table.thresholds(), grid.exponent, words, used)
                              : walk.sweep(pos, chunk, beta, draws, used);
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
            if (unchecked >= n || final_step || stopped) keep_best();
            if (history) history->push_back({plan.first_run + run, step, t * unscale, walk.energy * unscale - K.trace});
            if (final_step) break;
        }
        for (int pass = 0; pass < kMaxDescentPasses && walk.descend(); ++pass) {
        }
        keep_best();
        if ((stopped || timed) && best_energy < walk.energy) {
            // Cut short, or paced by a clock that may have hurried the end: the best state met on the way
            // down may be warm; settle it too.
            walk.load(best);
            for (int pass = 0; pass < kMaxDescentPasses && walk.descend(); ++pass) {
            }
            walk.store(best);
        }
        energies[run] = full_energy(rows, best, scratch) * unscale - K.trace;
    }
    return written;
}

}  // namespace

std::int64_t sweep_anneal(const Couplings& K, const SweepSchedule& schedule, const RunPlan& plan, std::int8_t* bests,
                          double* energies, std::vector<SweepHistory>* history, Cancel& cancel) {
    const sweep::LevelGrid grid = sweep::level_grid(K.rows, sweep::level_cap(schedule.per_step));
    return sweep::with_layout(K.rows, grid, [&](auto tag, const auto& layout) {
        return anneal_runs<decltype(tag)>(K, layout, grid, schedule, plan, bests, energies, history, cancel);
    });
}

SweepOutcome sweep_optimize(const Couplings& K, const SweepSettings& settings, const RunPlan& plan, std::int8_t* bests,
                            double* energies, std::vector<SweepHistory>* history, Cancel& cancel) {
    SweepOutcome out;
    out.schedule = plan_schedule(settings, K);
    out.written = sweep_anneal(K, out.schedule, plan, bests, energies, history, cancel);
    const double unscale = std::ldexp(1.0, -K.scale_exponent);
    out.schedule.hot *= unscale;
    out.schedule.cold *= unscale;
    return out;
}

}  // namespace orvane
