#pragma once
// Simulated annealing as an optimizer: Metropolis sweeps over the spins in
// order, a geometric temperature schedule read from the problem, and
// independent restarts.
//
// The walk works on the couplings K = (J + J^T) / 2 without the diagonal
// (the diagonal only adds the constant -trace(J) to every energy), so that
// H(s) = -(s^T K s) - trace(J) and flipping spin k changes the energy by
// d_k = 4 s_k h_k with the local field h = K s. The fields are kept
// incrementally: an accepted flip of spin k adds 2 s_k K[k, :] to h, a loop
// over the stored entries of row k (a contiguous row when K is dense); a
// rejected attempt costs one comparison and, when uphill, a draw. Sparse rows
// are packed (column and value side by side). When the flip energies lie on
// a small grid (integer-like K) the fields are integers in the grid's unit
// and an uphill flip is tested against a per-temperature table of 32-bit
// thresholds, with no draw where the threshold is 0; otherwise against
// exponential variates made in blocks. Both give the same choices for dense
// and sparse input.
#include <cstdint>
#include <optional>
#include <vector>

#include "orvane/anneal.hpp"
#include "orvane/cancel.hpp"
#include "orvane/csr.hpp"

namespace orvane {

// The couplings of J, ready for the sweeps. Values are multiplied by
// 2^scale_exponent (exact) when all of them are below 1, so that the
// temperatures derived from them stay far from the bottom of the double
// range; energies are reported in J's units.
struct Couplings {
    FlipRows rows;
    std::vector<double> owned;  // dense K when J itself could not be used
    double trace = 0.0;         // of J, in J's units
    int scale_exponent = 0;
};

// From a dense row-major J (n x n, finite); J is used in place when it is
// symmetric with a zero diagonal and all its entries are at least 1 in
// magnitude where the largest is: it must then outlive the result.
Couplings dense_couplings(const double* J, std::int64_t n);
// From a sparse J (sorted, distinct column indices); nothing of J is kept.
Couplings sparse_couplings(const CsrView& J);

// Flip-energy scale of K, in its own (scaled) units: the largest possible
// flip energy 4 max_k sum_j |K_kj| and the smallest non-zero one's stand-in
// 4 min |K_kj| over the non-zeros (both 0 when K is zero).
struct FlipRange {
    double largest = 0.0;
    double smallest = 0.0;
};
FlipRange flip_range(const FlipRows& K);

// Temperatures T = hot (cold / hot)^f along the schedule position f in
// [0, 1], each held for `per_step` attempts (spins visited in order,
// continuing where the previous step stopped), then zero-temperature sweeps
// until no flip lowers the energy. Untimed, step i of `steps` sits at
// f = i / (steps - 1). Timed (`timed` and a deadline on the Cancel), every
// run gets an equal share of the time left when it begins and f is the
// larger of the step's position and the share of that time spent, so a run
// reaches its cold end by the end of its share however fast the machine is;
// with steps = kTimedSteps the clock alone sets the pace.
struct SweepSchedule {
    static constexpr std::int64_t kTimedSteps = std::int64_t(1) << 62;
    double hot = 1.0;
    double cold = 1.0;
    std::int64_t steps = 0;
    std::int64_t per_step = 0;
    bool timed = false;
};

// What the caller sets of a schedule; plan_schedule reads the rest from the
// couplings. Temperatures are in J's units.
struct SweepSettings {
    std::optional<double> hot, cold;
    std::optional<double> alpha;  // hot * alpha^i down to cold, per_step attempts each
    std::optional<std::int64_t> per_step;
    std::int64_t num_sweeps = 0;
    bool no_sweeps = false;  // num_sweeps not given, allowed with a deadline
    bool by_clock = false;   // ... and without alpha: the deadline alone sets the pace
    bool timed = false;      // a deadline paces the runs
};

// The schedule for couplings K, in K's scaled units: the caller's settings,
// and for those not given the automatic range (the largest possible flip
// accepted half the time at the hot end, the smallest coupling's flip once
// in a hundred sweeps at the cold end) and num_sweeps steps of one sweep.
SweepSchedule plan_schedule(const SweepSettings& settings, const Couplings& K);

struct RunPlan {
    std::uint64_t seed = 0;
    std::int64_t first_run = 0;  // run r draws from the stream of run index first_run + r
    std::int64_t runs = 0;
    bool chained = false;                // run r > 0 starts from the best of run r - 1
    const std::int8_t* start = nullptr;  // start of run 0 (n spins), else random
    bool start_every_run = false;        // every run starts from `start`
};

// The random stream of run `index` of seed `seed`: independent of how the
// runs are split over calls or processes.
std::uint64_t run_seed(std::uint64_t seed, std::int64_t index);

// One row of the energy history: a run's energy at the end of a temperature
// step.
struct SweepHistory {
    std::int64_t run;
    std::int64_t step;
    double temperature;  // in J's units
    double energy;       // in J's units, of the walk (not the best so far)
};

// Performs the runs of `plan` and writes the best configuration of run i to
// row i of `bests` (runs x n) and its energy H(s) = -(s^T J s), computed in
// full in J's units, to energies[i]. When `cancel` stops the work (its
// deadline, Ctrl-C), the run under way ends with zero-temperature sweeps
// from its best state, so no reported state is warm, and the call returns
// the rows written (at least one once a run began); runs not begun are left
// out. Returns the number of rows written.
std::int64_t sweep_anneal(const Couplings& K, const SweepSchedule& schedule, const RunPlan& plan, std::int8_t* bests,
                          double* energies, std::vector<SweepHistory>* history, Cancel& cancel);

// plan_schedule, then sweep_anneal: the schedule used (its temperatures in
// J's units) and the number of rows written.
struct SweepOutcome {
    SweepSchedule schedule;
    std::int64_t written = 0;
};
SweepOutcome sweep_optimize(const Couplings& K, const SweepSettings& settings, const RunPlan& plan, std::int8_t* bests,
                            double* energies, std::vector<SweepHistory>* history, Cancel& cancel);

}  // namespace orvane
