#pragma once
// Single-spin-flip simulated annealing with a geometric cooling schedule.
//
// Energy H(s) = -(s^T J s). The change of flipping spin k is taken as
// d_k = 4 s_k f_k with the local field f = J s, i.e. the row of J including
// its diagonal entry (exact for a symmetric matrix with zero diagonal). The
// flip energies d are cached, so a rejected attempt costs O(1) and an
// accepted flip of spin m one update over a contiguous row, J[:, m].
#include <chrono>
#include <cstdint>
#include <vector>

#include "orvane/cancel.hpp"
#include "orvane/csr.hpp"
#include "orvane/random.hpp"

namespace orvane {

// The columns of J as rows: row m holds J[:, m], the change of every local
// field when spin m flips. Dense (J itself when symmetric, else an owned
// transpose) or, for sparse matrices, compressed to the non-zero entries.
class FlipRows {
public:
    // Choose the form for J (n x n, row-major, finite). A dense symmetric J is
    // used in place: it must outlive the returned object.
    static FlipRows build(const double* J, std::int64_t n);
    // The same from U = J^T (row-major), whose rows already are the flip
    // rows: used in place when dense, so it must outlive the returned object.
    static FlipRows from_columns(const double* U, std::int64_t n);
    // The same from a sparse J: its columns, gathered by a counting sort in
    // O(n + nnz); nothing of J is kept. Needs n < 2^31.
    static FlipRows from_csr(const CsrView& J);

    std::int64_t size() const { return n_; }
    bool sparse() const { return dense_ == nullptr; }
    // Stored entries: n * n when dense, the non-zeros when sparse.
    std::int64_t entries() const;
    // Distinct non-zero magnitudes, counted up to limit + 1.
    std::int64_t distinct_magnitudes(std::int64_t limit) const;
    // f += c * row m
    void add_row(double* f, std::int64_t m, double c) const;
    // g[k] += c * sign[k] * row m [k]
    void add_row_signed(double* g, const double* sign, std::int64_t m, double c) const;

    // Raw access for kernels that walk the rows themselves.
    const double* dense_data() const { return dense_; }
    const std::int64_t* offsets() const { return offsets_.data(); }
    const std::int32_t* index() const { return index_.data(); }
    const double* values() const { return value_.data(); }

private:
    std::int64_t n_ = 0;
    const double* dense_ = nullptr;
    std::vector<double> owned_;  // transpose of a non-symmetric dense J
    std::vector<std::int64_t> offsets_;
    std::vector<std::int32_t> index_;
    std::vector<double> value_;
};

struct AnnealSchedule {
    double initial_temperature = 100;
    double alpha = 0.99;
    double cutoff_temperature = 0.001;
    std::int64_t iterations_per_t = 10;
};

// One point of the energy history: the tracked energy after an accepted flip,
// `seconds` after the start of its run; `run_start` marks the energy a run
// starts with.
struct HistoryPoint {
    double seconds;
    double energy;
    bool run_start;
};

// Told after every temperature step; may stop the annealing.
class AnnealObserver {
public:
    virtual ~AnnealObserver() = default;
    // `count` is the 1-based number of the step within its run, `temperature`
    // the lowered temperature, `run_start` the clock reading when the run
    // started. Returning false stops the annealing.
    virtual bool after_step(std::int64_t count, double temperature,
                            std::chrono::steady_clock::time_point run_start) = 0;
};

// Performs `runs` annealing runs on the working configuration `spins` (n
// entries of +1/-1). When `random_start` the first run starts from n fresh
// random spins (one draw each); every later run starts from the final
// configuration of the run before. Each step makes `iterations_per_t` attempts:
// k uniform in [0, n), then, only when d_k >= 0, u uniform in [0, 1); the flip
// is accepted when d_k < 0 or exp(-d_k / T) > u. After a step with any
// acceptance the walk restarts from the best configuration of the run. A run
// ends once the temperature is no longer above the cut-off, or when it can no
// longer fall (t * alpha == t, as happens for temperatures near the bottom of
// the double range). The best configuration of run i goes to row i of `bests`
// (runs x n). With `history`
// set, every run's start energy and every accepted flip's energy is appended.
// Returns false, leaving the outputs incomplete, when stopped by the observer
// or by `cancel`.
bool anneal(const FlipRows& rows, const AnnealSchedule& schedule, RandomStream& rng, std::int8_t* spins,
            bool random_start, std::int64_t runs, std::int8_t* bests, std::vector<HistoryPoint>* history,
            AnnealObserver& observer, Cancel& cancel);

// Matrix statistics behind the automatic temperature range, over a
// rows x cols matrix: the largest row sum of |a_ij| and the smallest non-zero
// |a_ij| (+inf when every entry is zero).
struct BiasStats {
    double largest_bias = 0;
    double smallest_nonzero = 0;
};
BiasStats bias_stats(const double* a, std::int64_t rows, std::int64_t cols);

// Proposed (start, cut-off) temperatures for annealing a matrix of these
// statistics: the largest row sum of |a_ij| over ln 2 and the smallest
// non-zero |a_ij| over ln 100 (a 1 % largest single-spin excitation rate at
// the cut-off); both 1 when every entry is zero (any temperature serves a
// constant energy). The start is infinite when a row sum overflows.
struct TemperatureRange {
    double start = 1.0;
    double cutoff = 1.0;
};
TemperatureRange proposed_temperatures(const BiasStats& stats);

// The temperature steps of a run, ceil(ln(cutoff / initial) / ln alpha), or 0
// when the schedule starts at or below its cut-off. A schedule that would
// never end (an infinite start, a cut-off not above 0, alpha outside (0, 1))
// is refused with std::invalid_argument.
double schedule_steps(const AnnealSchedule& schedule);

// `total` split into `parts` (> 0) near-equal integers: total mod parts
// copies of total // parts + 1, then total // parts (floor division).
std::vector<std::int64_t> split_near_uniform(std::int64_t total, std::int64_t parts);

// The rows of `bests` (rows x n spins) as int64: unchanged into `raw`, and
// into `normalised` times their last spin, so that every row ends in +1.
void spin_rows(const std::int8_t* bests, std::int64_t rows, std::int64_t n, std::int64_t* raw,
               std::int64_t* normalised);

}  // namespace orvane
