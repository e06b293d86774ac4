// orvane.sampler._annealer: simulated annealing samplers.
//
// SimulatedAnnealingSamplerBase, the settings and the parallel driver (one
// process, or a pool of worker processes each with its own copy of the
// sampler), is the support layer's (orvane/sampler/_base.py) and exported
// here; SimulatedAnnealingSampler is the concrete single-spin-flip annealer
// whose runs go to the kernel in orvane/anneal.hpp with the GIL released.
// Module functions: split_near_uniform, auto_temperature.
// Kernel: orvane/anneal.hpp; the classical optimizers' _optimize and _exchange: orvane/sa.hpp and
// orvane/exchange.hpp.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <random>

#include "orvane/anneal.hpp"
#include "orvane/exchange.hpp"
#include "orvane/sa.hpp"
#include "convert.hpp"
#include "csr.hpp"
#include "log.hpp"
#include "pyclass.hpp"
#include "signals.hpp"

using namespace orvane::bind;

namespace {

// Module name passed to every log() call; the two format lines below are filled in by
// StepLogger::after_step, one %s per argument it passes.
constexpr const char* kModule = "orvane.sampler._annealer";
constexpr const char* kExpectedTimeLine = "Expected execution completion time is %s seconds";
constexpr const char* kProgressLine = "Current progress %s/%s; Current temperature: %s";

// ---------------------------------------------------------------- arguments

// A temperature or cooling factor: a real number, not NaN (a NaN schedule
// would silently skip every cooling step).
double schedule_value(py::handle obj, const std::string& name) {
    // None is refused here, at solve time, rather than in the constructor, because store_schedule
    // keeps the settings exactly as given.
    if (obj.is_none()) throw py::value_error(name + " must be set (auto_temperature proposes temperatures)");
    const double v = read_float(obj, name);
    // NaN is the only non-number refused; infinities pass on to schedule_steps, which raises for a
    // schedule that never ends.
    if (std::isnan(v)) throw py::value_error(name + " must not be NaN");
    return v;
}

// A seed uniform in [0, bound) from numpy's process-wide generator.
py::object draw_seed(std::int64_t bound) { return py::int_(numpy().attr("random").attr("randint")(0, bound)); }

// Seconds since `start`.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A validated Ising matrix (square, non-empty, finite). Dense input as
// C-contiguous float64: the caller's own array when it already is one,
// otherwise a single converted copy of its transpose, whose rows are what the
// kernel walks. scipy.sparse input as CSR (one conversion, the dense checks
// and messages), never densified.
struct Matrix {
    // Empty for sparse input. When transposed is false this is the caller's own array object, not
    // a copy, so its contents must not be written.
    py::array_t<double, py::array::c_style> array;
    bool transposed = false;  // array holds J^T
    // Set only for scipy.sparse input; flip_rows and the couplings builders check it before
    // touching array.
    std::optional<CsrMatrix> csr;
    std::int64_t n = 0;
    // True for any dtype kind other than 'f'; energy_value uses it to report history energies of
    // integer matrices as Python ints.
    bool integer_dtype = false;

    // The kernel's flip rows (the columns of J); call without the GIL.
    orvane::FlipRows flip_rows() const {
        // The transposed copy already stores J's columns as rows, so from_columns can walk them
        // directly; the caller's untransposed array goes to build instead.
        if (csr) return orvane::FlipRows::from_csr(csr->view());
        return transposed ? orvane::FlipRows::from_columns(array.data(), n) : orvane::FlipRows::build(array.data(), n);
    }
};

// Flip rows use 32-bit spin indices.
constexpr std::int64_t kMaxSpins = (std::int64_t(1) << 31) - 1;

// Sparse input returns early with the spin-count and overflow checks; dense input goes through
// checked_square and at most one conversion. Either way n, integer_dtype and one of csr or array
// are set on return.
Matrix as_matrix(py::handle obj, const std::string& what) {
    Matrix m;
    if (is_sparse(obj)) {
        m.csr = as_csr_matrix(obj, what);
        m.n = m.csr->n();
        m.integer_dtype = m.csr->integer_dtype;
        if (m.n > kMaxSpins)
            throw py::value_error(what + " has " + std::to_string(m.n) + " spins; annealing takes at most " +
                                  std::to_string(kMaxSpins));
        // Written as !(sum <= 1e300) so a NaN sum fails the test as well as a sum that is too
        // large.
        if (!(orvane::abs_sum(m.csr->data.data(), static_cast<std::size_t>(m.csr->nnz())) <= 1e300))
            throw py::value_error(what +
                                  " is too large: the sum of |J| exceeds 1e300, so energies could overflow; "
                                  "scale the matrix down (the exhaustive solver takes any finite matrix)");
        return m;
    }
    py::array raw = checked_square(obj, what);
    py::object np = numpy();
    m.n = raw.shape(0);
    m.integer_dtype = raw.dtype().kind() != 'f';
    // Both conditions are needed for reuse: a float64 array that is Fortran-ordered or a slice, or
    // a C-contiguous int array, takes the conversion branch.
    const bool ready = raw.dtype().equal(py::dtype::of<double>()) && (raw.flags() & py::array::c_style);
    try {
        // One ascontiguousarray call both transposes and casts, so a 3 x 3 int matrix becomes a
        // single new float64 array that holds J^T.
        m.array = ready ? py::object(raw) : np.attr("ascontiguousarray")(raw.attr("T"), py::dtype::of<double>());
    } catch (py::error_already_set& e) {
        raise_chained(e, PyExc_ValueError, what + " cannot be converted to float64");
    }
    // Records which layout array holds, so that flip_rows picks the matching constructor.
    m.transposed = !ready;
    // The checks run on the stored array; a transpose holds the same entries, so the result is the
    // same for either layout.
    check_finite(m.array.data(), m.n, what);
    check_energy_range(m.array.data(), m.n, what);
    return m;
}

// ---------------------------------------------------------------- module functions

py::list split_near_uniform(py::object m, py::object n) {
    const std::int64_t total = read_int(m, "m");
    const std::int64_t parts = read_int(n, "n");
    // A negative count is a ValueError, while zero raises ZeroDivisionError with Python's own
    // message, the same error m // 0 gives.
    if (parts < 0) throw py::value_error("n must not be negative, got " + std::to_string(parts));
    if (parts == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        throw py::error_already_set();
    }
    py::list out;
    // The core function returns the parts in order; they are copied into a Python list of ints.
    for (std::int64_t part : orvane::split_near_uniform(total, parts)) out.append(part);
    return out;
}

py::tuple auto_temperature(py::object ising_mat) {
    auto a = as_array<double>(ising_mat, "ising_mat");
    // Only the rank is checked; a non-square 2-D array is accepted and handed to bias_stats with
    // its row and column counts.
    if (a.ndim() != 2) throw py::value_error("ising_mat must be a 2-D array, got shape " + shape_text(a));
    const std::int64_t rows = a.shape(0), cols = a.shape(1);
    const double* p = a.data();
    if (!orvane::all_finite(p, static_cast<std::size_t>(rows * cols)))
        throw py::value_error("ising_mat must not contain NaN or infinity");
    // Emptiness is tested after the finiteness scan, which therefore runs over zero elements for
    // an empty array.
    if (rows == 0 || cols == 0) throw py::value_error("ising_mat must not be empty, got shape " + shape_text(a));
    // Per the docstring, the matrix [[0,2,-3],[2,0,-1],[-3,-1,0]] has row sums of |J| of 5, 3 and
    // 4, so start = 5 / ln 2 ≈ 7.2135; the smallest non-zero |J| is 1, so cut-off = 1 / ln 100 ≈
    // 0.2171.
    const orvane::TemperatureRange range = orvane::proposed_temperatures(orvane::bias_stats(p, rows, cols));
    // Every entry is finite by this point, so an infinite start can only come from a row sum that
    // overflows.
    if (std::isinf(range.start))
        throw py::value_error("ising_mat is too large: a row's sum of absolute values overflows a double");
    return py::make_tuple(range.start, range.cutoff);
}

// The schedule settings the constructor stores unchanged.
void store_schedule(py::object self, py::object initial_temperature, py::object alpha, py::object cutoff_temperature,
                    py::object iterations_per_t, py::object size_limit) {
    // None and wrong types are stored as they are; schedule_value and read_int reject them when
    // single_process_solve next reads them.
    self.attr("initial_temperature") = initial_temperature;
    self.attr("alpha") = alpha;
    self.attr("cutoff_temperature") = cutoff_temperature;
    self.attr("iterations_per_t") = iterations_per_t;
    self.attr("size_limit") = size_limit;
}

// ---------------------------------------------------------------- SimulatedAnnealingSampler

constexpr const char* kSamplerDoc = R"(Single-spin-flip simulated annealing sampler.

Every run starts at ``initial_temperature`` and multiplies the temperature by
``alpha`` after each step of ``iterations_per_t`` flip attempts until it is no
longer above ``cutoff_temperature``. An attempt picks a spin k uniformly and
accepts its flip when the energy change d is negative or exp(-d / T) exceeds a
uniform draw (drawn only when d >= 0). After a step with any acceptance the
walk restarts from the best configuration found in the run. Each run keeps its
best configuration in ``solution_pool``; the next run continues from where the
previous one ended.

Energy: H(s) = -(s^T J s) over the full matrix. The change of flipping spin k
is taken as 4 s_k (s . J[k, :]), the row including its diagonal entry, which is
exact for a symmetric matrix with zero diagonal.

``solve(J)`` returns ``size_limit`` rows (int64), each ending in +1, in run
order. With ``flag_evolution_history`` the energy after every accepted flip is
recorded in ``ha_history`` keyed by the seconds since its run started (key 0:
the start energy); with ``verbose`` every temperature step is logged.
Runs are reproducible: the same ``rand_seed`` gives the same result.

Example::

    >>> J = np.array([[0, 2, -3], [2, 0, -1], [-3, -1, 0]])
    >>> SimulatedAnnealingSampler(size_limit=2, rand_seed=1).solve(J)
    array([[-1, -1,  1],
           [-1, -1,  1]])
)";

void init_sampler(py::object cls, py::object self, py::object initial_temperature, py::object alpha,
                  py::object cutoff_temperature, py::object iterations_per_t, py::object size_limit,
                  py::object flag_evolution_history, py::object verbose, py::object rand_seed, py::object process_num) {
    // The base constructor must run first: it sets its own defaults, and the assignments below
    // then replace them. In the opposite order the defaults would overwrite the caller's values.
    super_attr(cls, self, "__init__")();  // the base with its defaults; its settings are overwritten here
    store_schedule(self, initial_temperature, alpha, cutoff_temperature, iterations_per_t, size_limit);
    self.attr("verbose") = verbose;
    // A new dict for each instance, so two samplers never share one history.
    self.attr("ha_history") = py::dict();
    self.attr("flag_evolution_history") = flag_evolution_history;
    // Stays None until on_matrix_change sizes it for a matrix.
    self.attr("solution_pool") = py::none();
    // An omitted seed is drawn once here, so later solves that pass self.rand_seed reuse that same
    // seed.
    self.attr("rand_seed") = rand_seed.is_none() ? draw_seed(std::int64_t(1) << 30) : rand_seed;
    // process_num is normalised by the support layer's resolve_process_num before it is stored.
    self.attr("process_num") = imported("orvane.sampler._base").attr("resolve_process_num")(process_num);
}

py::object new_pool(std::int64_t rows, py::object matrix) {
    py::object np = numpy();
    // np.shape reads .shape, so this gives n for dense arrays and scipy.sparse matrices alike.
    py::object n = py::tuple(np.attr("shape")(matrix))[0];
    return np.attr("zeros")(py::make_tuple(rows, n), py::arg("dtype") = np.attr("int64"));
}

void on_matrix_change(py::object self) {
    // The pool size comes from the stored setting; a negative value is refused before numpy is
    // asked for the array.
    const std::int64_t size = read_int(self.attr("size_limit"), "size_limit");
    if (size < 0) throw py::value_error("size_limit must not be negative, got " + std::to_string(size));
    self.attr("solution_pool") = new_pool(size, self.attr("matrix"));
}

// Logs the time estimate after the first step of every run and, when verbose,
// a progress line after every step. Takes the GIL only for those.
class StepLogger final : public orvane::AnnealObserver {
public:
    // steps is the schedule's temperature-step count as a double; it is used both for the time
    // estimate and for the progress line.
    StepLogger(bool verbose, double steps) : verbose_(verbose), steps_(steps) {}

    bool after_step(std::int64_t count, double temperature, std::chrono::steady_clock::time_point start) override {
        // Between logged steps this returns at once, without taking the GIL, so the kernel runs
        // undisturbed when verbose is off.
        if (count != 1 && !verbose_) return true;
        // Elapsed time is measured before the GIL is acquired, so time spent waiting for the GIL
        // is not counted in the estimate.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        py::gil_scoped_acquire gil;
        try {
            // PyLong_FromDouble converts the step count into a Python int for the progress line;
            // for an infinite or NaN count it fails, and that failure is caught below.
            py::object steps = py::reinterpret_steal<py::object>(PyLong_FromDouble(steps_));
            if (!steps) throw py::error_already_set();
            // The estimate is the first step's time multiplied by the step count: 0.002 s on step
            // 1 with 1500 steps logs 3.0 seconds.
            if (count == 1) log(kModule, "info", kExpectedTimeLine, py::float_(seconds * steps_));
            if (verbose_) log(kModule, "info", kProgressLine, count, steps, temperature);
        } catch (...) {
            // The exception is kept rather than thrown through the kernel. Returning false tells
            // anneal to stop, and rethrow raises the exception once the GIL is held again.
            error_ = std::current_exception();
            return false;
        }
        return true;
    }

    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    bool verbose_;
    double steps_;
    std::exception_ptr error_;
};

// Spins of init_solution (n entries, each -1 or +1).
std::vector<std::int8_t> start_spins(py::object init_solution, std::int64_t n) {
    // Values are read as float64, so 1.0 and True count as +1. Any other value, such as 0 or 0.5,
    // is refused rather than rounded.
    auto a = as_array<double>(init_solution, "init_solution");
    if (a.ndim() != 1 || a.shape(0) != n)
        throw py::value_error("init_solution must be a 1-D array of " + std::to_string(n) + " spins, got shape " +
                              shape_text(a));
    std::vector<std::int8_t> spins(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        const double v = a.data()[j];
        if (v != 1.0 && v != -1.0) throw py::value_error("init_solution must contain only -1 and +1");
        spins[j] = v > 0 ? 1 : -1;
    }
    return spins;
}

std::uint64_t generator_seed(py::object rand_seed) {
    if (rand_seed.is_none()) {
        std::random_device device;
        // With no seed, two 32-bit entropy draws are combined into one 64-bit seed, so each such
        // run differs from the last.
        return (std::uint64_t(device()) << 32) ^ device();
    }
    py::object index;
    try {
        // PyNumber_Index accepts ints and objects that define __index__, but refuses floats: 3.0
        // raises the chained TypeError.
        index = py::reinterpret_steal<py::object>(PyNumber_Index(rand_seed.ptr()));
        if (!index) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        raise_chained(e, PyExc_TypeError, "rand_seed must be an integer, got " + std::string(py::repr(rand_seed)));
    }
    // 0 to 2^64 - 1: larger or negative seeds would alias smaller ones.
    if (index < py::int_(0) || index > py::int_(std::numeric_limits<std::uint64_t>::max()))
        throw py::value_error("rand_seed must be between 0 and 2**64 - 1, got " + std::string(py::str(index)));
    // The range check above makes this cast exact.
    return index.cast<std::uint64_t>();
}

py::object energy_value(double e, bool integer) {
    // The value is converted to an int only while |e| < 2^63, so the int64 cast cannot overflow;
    // larger energies stay floats.
    if (integer && std::fabs(e) < 0x1.0p63) return py::int_(static_cast<std::int64_t>(e));
    return py::float_(e);
}

py::object single_process_solve(py::object self, py::object ising_matrix, py::object init_solution,
                                py::object rand_seed, py::object size_limit) {
    orvane::AnnealSchedule schedule;
    // The schedule is re-read from the attributes on every solve, so changing sampler.alpha
    // between calls takes effect on the next call.
    schedule.initial_temperature = schedule_value(self.attr("initial_temperature"), "initial_temperature");
    schedule.cutoff_temperature = schedule_value(self.attr("cutoff_temperature"), "cutoff_temperature");
    schedule.alpha = schedule_value(self.attr("alpha"), "alpha");
    // A negative iterations_per_t is clamped to 0 instead of being refused.
    schedule.iterations_per_t = std::max<std::int64_t>(0, read_int(self.attr("iterations_per_t"), "iterations_per_t"));
    const bool record = py::bool_(self.attr("flag_evolution_history"));
    const bool verbose = py::bool_(self.attr("verbose"));
    // Computed before the matrix is touched, so a bad schedule fails without changing the
    // sampler's matrix or pool.
    const double steps = orvane::schedule_steps(schedule);  // ValueError for a schedule that never ends
    orvane::RandomStream rng(generator_seed(rand_seed));

    // The argument is validated before set_matrix, so malformed input raises while the sampler's
    // current matrix is still in place.
    Matrix given = as_matrix(ising_matrix, "ising_matrix");
    self.attr("set_matrix")(ising_matrix);
    py::object matrix = self.attr("matrix");
    // set_matrix may store a different object than the one passed in. The validated Matrix is
    // reused only when the stored object is the argument itself; otherwise the stored matrix is
    // validated again.
    Matrix m = matrix.is(ising_matrix) ? given : as_matrix(matrix, "matrix");
    // Clearing given leaves m as the only holder of the arrays from here on.
    given = Matrix();
    const std::int64_t n = m.n;

    std::int64_t size;
    // A size_limit argument replaces the pool only when it differs from the stored setting. For
    // example, stored 100 and passed 5 gives a fresh 5 x n pool, while passing 100 or None keeps
    // the pool from on_matrix_change. self.size_limit itself is not changed.
    if (!size_limit.is_none() && !size_limit.equal(self.attr("size_limit"))) {
        size = read_int(size_limit, "size_limit");
        if (size < 0) throw py::value_error("size_limit must not be negative, got " + std::to_string(size));
        self.attr("solution_pool") = new_pool(size, matrix);
    } else {
        size = read_int(self.attr("size_limit"), "size_limit");
    }
    const bool random_start = init_solution.is_none();
    // For a random start these zeros are placeholders: random_start tells anneal to fill in the
    // spins itself.
    std::vector<std::int8_t> spins =
        random_start ? std::vector<std::int8_t>(static_cast<std::size_t>(n)) : start_spins(init_solution, n);

    // One n-spin row per run, in run order; anneal writes each run's best row here.
    std::vector<std::int8_t> bests(static_cast<std::size_t>(size * n));
    std::vector<orvane::HistoryPoint> history;
    // The logger and the cancel object are created while the GIL is held but are only used inside
    // the released block.
    StepLogger logger(verbose, steps);
    SignalCancel cancel;
    bool finished;
    {
        py::gil_scoped_release nogil;
        // The rows are built without the GIL; they read array or csr, which m keeps alive until
        // this function returns.
        orvane::FlipRows rows = m.flip_rows();
        finished = orvane::anneal(rows, schedule, rng, spins.data(), random_start, size, bests.data(),
                                  record ? &history : nullptr, logger, cancel);
    }
    // After an early stop, the logger's exception is raised first, then any pending signal; if
    // neither raises, the rows written so far are still returned.
    if (!finished) {
        logger.rethrow();
        cancel.check();
    }

    auto raw = new_int_array(size, n);
    auto out = new_int_array(size, n);
    // spin_rows fills two arrays from the int8 rows: raw is left unnormalised, and out has each
    // row normalised so that it ends in +1.
    orvane::spin_rows(bests.data(), size, n, raw.mutable_data(), out.mutable_data());
    // Assigning to [...] writes into the existing pool array in place, which requires it to be
    // size x n; the pool object itself is never replaced here.
    self.attr("solution_pool").attr("__setitem__")(py::ellipsis(), raw);
    if (record) {
        py::object store = self.attr("ha_history");
        for (const auto& point : history) {
            // Each run's start energy goes under key 0, so the dict keeps only the last run's
            // start energy. A later point whose seconds value equals an earlier key replaces that
            // entry.
            py::object key = point.run_start ? py::object(py::int_(0)) : py::object(py::float_(point.seconds));
            store[key] = energy_value(point.energy, m.integer_dtype);
        }
    }
    return out;
}

// ---------------------------------------------------------------- the optimizer's kernel

// None, or a positive finite real number.
std::optional<double> optional_positive(py::handle obj, const std::string& name) {
    // None means the kernel derives the value from the matrix. Zero, negatives, NaN and infinities
    // are all refused.
    if (obj.is_none()) return std::nullopt;
    const double v = read_float(obj, name);
    if (!(v > 0 && std::isfinite(v)))
        throw py::value_error(name + " must be a positive finite number, got " + repr_text(obj));
    return v;
}

// Everything of one _optimize call that the kernel reads, taken with the GIL held.
struct OptimizeRequest {
    // Validated before the GIL is released; for dense input it may hold a converted copy that the
    // kernel reads.
    Matrix matrix;
    orvane::SweepSettings settings;
    std::optional<double> deadline;
    // runs is the number of rows wanted; first_run offsets the run index from which each run's
    // random stream is derived.
    std::int64_t runs = 0, first_run = 0;
    bool chained = false, history = false;
    std::uint64_t seed = 0;
    // Empty when no init_solution is given; the plan then receives a null start.
    std::vector<std::int8_t> start;
};

// The dtype lists four fields, run, step, temperature and energy, with the same byte size as
// SweepHistory.
py::object history_array(const std::vector<orvane::SweepHistory>& rows) {
    py::object np = numpy();
    py::list fields;
    fields.append(py::make_tuple("run", "i8"));
    fields.append(py::make_tuple("step", "i8"));
    fields.append(py::make_tuple("temperature", "f8"));
    fields.append(py::make_tuple("energy", "f8"));
    py::object out = np.attr("zeros")(rows.size(), py::arg("dtype") = np.attr("dtype")(fields));
    if (!rows.empty()) {
        py::array a = out;
        static_assert(sizeof(orvane::SweepHistory) == 32, "history rows are four 8-byte fields");
        // The byte copy assumes that SweepHistory's members appear in this order with no padding;
        // the static_assert checks only the total size.
        std::memcpy(a.mutable_data(), rows.data(), rows.size() * sizeof(orvane::SweepHistory));
    }
    return out;
}

py::tuple optimize(py::object ising_matrix, py::object rand_seed, py::object runs, py::object first_run,
                   py::object initial_temperature, py::object cutoff_temperature, py::object alpha,
                   py::object num_sweeps, py::object iterations_per_t, py::object restart, py::object init_solution,
                   py::object deadline, py::object history) {
    // Taken before validation, so info['seconds'] covers the whole call, not only the sweeps.
    const auto called = std::chrono::steady_clock::now();
    OptimizeRequest r;
    orvane::SweepSettings& s = r.settings;
    s.hot = optional_positive(initial_temperature, "initial_temperature");
    s.cold = optional_positive(cutoff_temperature, "cutoff_temperature");
    if (!alpha.is_none()) {
        const double a = read_float(alpha, "alpha");
        // Written as !(a > 0 && a < 1) so that NaN is refused along with 0, 1 and anything outside
        // that range.
        if (!(a > 0 && a < 1))
            throw py::value_error("alpha must lie strictly between 0 and 1, got " + repr_text(alpha));
        s.alpha = a;
    }
    if (!deadline.is_none()) r.deadline = read_float(deadline, "deadline");
    s.timed = r.deadline.has_value();
    // Without num_sweeps only a deadline can end the runs. The clock sets the pace alone only when
    // alpha is also None; with alpha given, the alpha schedule still applies.
    if (num_sweeps.is_none()) {
        if (!r.deadline)
            throw py::value_error("num_sweeps may be None only with a deadline (the clock then sets the pace)");
        s.by_clock = alpha.is_none();
        s.no_sweeps = true;
    } else {
        s.num_sweeps = read_int(num_sweeps, "num_sweeps", 0);
    }
    if (!iterations_per_t.is_none()) s.per_step = read_int(iterations_per_t, "iterations_per_t", 0);
    // Bounded to [0, 2^40] and reported under the name size_limit, the name callers of the
    // optimizer know it by.
    r.runs = read_int(runs, "size_limit", 0, std::int64_t(1) << 40);
    r.first_run = read_int(first_run, "first_run", 0);
    // The type is checked first, so a non-string restart gives this ValueError rather than a cast
    // error from pybind11.
    if (!PyUnicode_Check(restart.ptr()) ||
        (restart.cast<std::string>() != "independent" && restart.cast<std::string>() != "chained"))
        throw py::value_error("restart must be 'independent' or 'chained', got " + repr_text(restart));
    r.chained = restart.cast<std::string>() == "chained";
    r.history = truthy(history);
    r.seed = generator_seed(rand_seed);
    r.matrix = as_matrix(ising_matrix, "ising_matrix");
    const std::int64_t n = r.matrix.n;
    if (!init_solution.is_none()) r.start = read_spins(init_solution, n, "init_solution");
    // Compares the spin-row bytes against 4e9 as doubles, so the product cannot overflow: runs =
    // 1e6 with n = 5000 is 5e9 and is refused.
    if (static_cast<double>(r.runs) * static_cast<double>(n) > 4e9)
        throw py::value_error("size_limit x n = " + std::to_string(r.runs) + " x " + std::to_string(n) +
                              " rows of spins would not fit in memory");

    std::vector<std::int8_t> bests(static_cast<std::size_t>(r.runs * n));
    std::vector<double> energies(static_cast<std::size_t>(r.runs));
    std::vector<orvane::SweepHistory> trace;
    SignalCancel cancel(true);
    // The deadline is an absolute time on the monotonic clock, not a duration.
    if (r.deadline) cancel.set_monotonic_deadline(*r.deadline);
    orvane::RunPlan plan;
    plan.seed = r.seed;
    plan.first_run = r.first_run;
    plan.runs = r.runs;
    plan.chained = r.chained;
    // The plan stores a pointer into r.start, which stays alive until the function returns.
    plan.start = r.start.empty() ? nullptr : r.start.data();
    orvane::SweepOutcome done;
    {
        py::gil_scoped_release nogil;
        // The couplings are built from whichever form as_matrix kept, without densifying sparse
        // input.
        orvane::Couplings K = r.matrix.csr ? orvane::sparse_couplings(r.matrix.csr->view())
                                           : orvane::dense_couplings(r.matrix.array.data(), n);
        done = orvane::sweep_optimize(K, r.settings, plan, bests.data(), energies.data(), r.history ? &trace : nullptr,
                                      cancel);
    }
    const orvane::SweepSchedule& schedule = done.schedule;
    const std::int64_t written = done.written;
    cancel.check();  // a failure in a signal handler
    // The label names the work for the interrupt handling, which runs only after the GIL is held
    // again.
    cancel.taken_interrupt("simulated annealing");

    // Only the rows actually written are returned; after a deadline or an interrupt, written can
    // be smaller than runs.
    auto rows = new_int_array(written, n);
    std::copy(bests.begin(), bests.begin() + written * n, rows.mutable_data());
    py::array_t<double> e(written);
    std::copy(energies.begin(), energies.begin() + written, e.mutable_data());
    py::dict info;
    // The schedule comes from the kernel's result, so info reports the resolved temperatures and
    // step counts even when the arguments were None.
    info["initial_temperature"] = schedule.hot;
    info["cutoff_temperature"] = schedule.cold;
    info["steps"] = schedule.steps;
    info["iterations_per_t"] = schedule.per_step;
    info["timed_out"] = cancel.timed_out();
    info["interrupted"] = cancel.interrupted();
    info["seconds"] = seconds_since(called);
    if (r.history) info["history"] = history_array(trace);
    return py::make_tuple(rows, e, info);
}

constexpr const char* kOptimizeDoc = R"(Anneal ising_matrix (dense or scipy.sparse) for the classical optimizer.

Runs ``runs`` annealing runs of sweeps over the spins in order, at
temperatures falling geometrically from ``initial_temperature`` to
``cutoff_temperature`` (read from the matrix when None: the largest possible
flip energy accepted half the time, the smallest coupling's flip accepted once
in a hundred attempts), ``num_sweeps`` temperatures of one sweep each, or with
``alpha`` the temperatures T0 * alpha**i down to the cut-off with
``iterations_per_t`` attempts each; every run ends with zero-temperature sweeps.
Run r draws from its own stream, derived from ``rand_seed`` and
``first_run + r``, and starts from random spins (``restart='independent'``) or
from the best of the run before (``'chained'``); run 0 starts from
``init_solution`` when given.

``deadline`` (seconds on ``time.monotonic()``'s clock) times the runs: each
gets an equal share of the time left when it begins, and its temperature
follows the larger of its sweep position and the share of its time spent, so
it is cold by the end of its share; with ``num_sweeps=None`` the clock alone
sets the pace. Ctrl-C stops the work like the deadline: the run under way
settles with zero-temperature sweeps from its best state and the rows so far
are returned (``info['interrupted']``).

Returns ``(rows, energies, info)``: one row per run begun (int64, not sign
normalised), the energies H(s) = -(s^T J s) of the rows, and a dict with the
schedule used, ``timed_out``, ``seconds`` and, with ``history=True``, a
structured array of (run, step, temperature, energy) rows, one per
temperature step.)";

// ---------------------------------------------------------------- replica exchange

py::list float_list(const std::vector<double>& values) {
    py::list out;
    for (double v : values) out.append(v);
    return out;
}

// Temperatures given by the caller: positive and finite, in J's units.
std::vector<double> read_temperatures(py::handle obj) {
    // Accepts any iterable; each element is checked on its own, so the error names the first bad
    // entry.
    std::vector<double> out;
    for (py::handle t : py::iter(obj)) {
        const double v = read_float(t, "temperatures");
        if (!(v > 0 && std::isfinite(v)))
            throw py::value_error("temperatures must be positive finite numbers, got " + repr_text(t));
        out.push_back(v);
    }
    if (out.empty()) throw py::value_error("temperatures must hold at least one temperature");
    // Sorted ascending, so the order the caller gives does not matter; duplicates are kept.
    std::sort(out.begin(), out.end());
    return out;
}

py::tuple exchange(py::object ising_matrix, py::object seed, py::object replicas, py::object rounds,
                   py::object deadline, py::object hot, py::object cold, py::object temperatures, py::object clusters,
                   py::object init_solution, py::object record, py::object states, py::object init_states) {
    const auto called = std::chrono::steady_clock::now();
    orvane::LadderSettings ladder_settings;
    ladder_settings.hot = optional_positive(hot, "hot");
    ladder_settings.cold = optional_positive(cold, "cold");
    // 0 stands for None and leaves the ladder size to plan_ladder; an explicit count must lie in
    // 1..4096.
    const std::int64_t count = replicas.is_none() ? 0 : read_int(replicas, "replicas", 1, 4096);
    ladder_settings.replicas = count;
    // 0 stands for None; the check below makes sure a deadline then ends the work.
    const std::int64_t round_count = rounds.is_none() ? 0 : read_int(rounds, "rounds", 1);
    std::optional<double> until;
    if (!deadline.is_none()) until = read_float(deadline, "deadline");
    if (rounds.is_none() && !until)
        throw py::value_error("rounds may be None only with a deadline (the work then runs until it)");
    if (!temperatures.is_none()) ladder_settings.temperatures = read_temperatures(temperatures);
    // -1 stands for None, meaning plan_ladder decides; otherwise the value becomes 0 or 1 from the
    // argument's truth value.
    ladder_settings.clusters = clusters.is_none() ? -1 : truthy(clusters);
    const bool recording = truthy(record), keep_states = truthy(states);
    const std::uint64_t stream = generator_seed(seed);
    Matrix matrix = as_matrix(ising_matrix, "ising_matrix");
    const std::int64_t n = matrix.n;
    std::vector<std::int8_t> start;
    if (!init_solution.is_none()) start = read_spins(init_solution, n, "init_solution");
    std::vector<std::int8_t> starts;
    std::int64_t start_rows = 0;
    if (!init_states.is_none()) {
        py::array_t<std::int64_t, py::array::c_style> a;
        try {
            // Conversion to int64 happens before the shape check, so a ragged or non-numeric input
            // is reported as a chained ValueError.
            a = numpy().attr("ascontiguousarray")(init_states, py::dtype::of<std::int64_t>());
        } catch (py::error_already_set& e) {
            raise_chained(e, PyExc_ValueError, "init_states must be a 2-D array of spins");
        }
        if (a.ndim() != 2 || a.shape(1) != n)
            throw py::value_error("init_states must have " + std::to_string(n) + " columns, one per spin");
        start_rows = a.shape(0);
        starts.resize(static_cast<std::size_t>(start_rows * n));
        // Every positive value becomes +1 and every other value -1, so 0 is read as -1.
        for (std::int64_t i = 0; i < start_rows * n; ++i) starts[i] = a.data()[i] > 0 ? 1 : -1;
    }
    // Each recorded sample packs the spins into one uint64 bit code, so recording is limited to 62
    // spins.
    if (recording && n > 62) throw py::value_error("record needs at most 62 spins, got " + std::to_string(n));
    if (static_cast<double>(count) * static_cast<double>(n) > 4e9)
        throw py::value_error("replicas x n = " + std::to_string(count) + " x " + std::to_string(n) +
                              " walks of spins would not fit in memory");

    SignalCancel cancel(true);
    if (until) cancel.set_monotonic_deadline(*until);
    orvane::ExchangeResult result;
    std::vector<double> ladder;
    bool with_clusters = false;
    {
        py::gil_scoped_release nogil;
        orvane::Couplings K =
            matrix.csr ? orvane::sparse_couplings(matrix.csr->view()) : orvane::dense_couplings(matrix.array.data(), n);
        orvane::ExchangePlan plan;
        // plan_ladder fills in plan, including its temperatures and cluster choice, and returns
        // the ladder; seed, rounds and the starting states are set after it.
        ladder = orvane::plan_ladder(K, ladder_settings, plan);
        with_clusters = plan.clusters;
        plan.seed = stream;
        plan.rounds = round_count;
        plan.start = start.empty() ? nullptr : start.data();
        plan.record = recording;
        // With clusters, two copies run per temperature: 8 temperatures give 16 walks, so
        // init_states needs 16 rows to be used.
        const std::int64_t walks = static_cast<std::int64_t>(plan.temperatures.size()) * (with_clusters ? 2 : 1);
        // states of an earlier run continue where they were only when they fit this ladder
        if (start_rows == walks) plan.starts = starts.data();
        result = orvane::replica_exchange(K, plan, cancel);
    }
    cancel.check();
    cancel.taken_interrupt("replica exchange");

    auto rows = new_int_array(1, n);
    // result.best is expected to hold exactly n spins for the one-row output.
    std::copy(result.best.begin(), result.best.end(), rows.mutable_data());
    py::array_t<double> energies(1);
    energies.mutable_data()[0] = result.energy;
    py::dict info;
    info["temperatures"] = float_list(ladder);
    info["replicas"] = static_cast<std::int64_t>(ladder.size());
    info["copies"] = with_clusters ? 2 : 1;
    info["rounds"] = result.rounds;
    // A ladder with a single temperature tries no exchanges, so the rate is reported as 0.0 rather
    // than 0/0.
    info["swap_rate"] = result.swaps_tried ? double(result.swaps_taken) / double(result.swaps_tried) : 0.0;
    info["cluster_moves"] = result.cluster_moves;
    info["cluster_spins"] = result.cluster_spins;
    info["timed_out"] = cancel.timed_out();
    info["interrupted"] = cancel.interrupted();
    info["seconds"] = seconds_since(called);
    if (keep_states) {
        // The row count comes from tracked, which holds one energy per state row.
        const std::int64_t count_rows = static_cast<std::int64_t>(result.tracked.size());
        auto all = new_int_array(count_rows, n);
        std::copy(result.states.begin(), result.states.end(), all.mutable_data());
        info["states"] = all;
        info["tracked"] = float_list(result.tracked);
    }
    if (recording) {
        const std::int64_t slots = static_cast<std::int64_t>(ladder.size());
        // One row per round done and one column per ladder temperature, holding copy 0's bit
        // codes.
        py::array_t<std::uint64_t> samples({result.rounds, slots});
        std::copy(result.samples.begin(), result.samples.end(), samples.mutable_data());
        info["samples"] = samples;
    }
    return py::make_tuple(rows, energies, info);
}

constexpr const char* kExchangeDoc = R"(Replica exchange (parallel tempering) on ising_matrix (dense or scipy.sparse).

Walks of the spins at a ladder of fixed temperatures (``temperatures``, or
``replicas`` of them geometric from ``cold`` to ``hot``; read from the matrix
when None: 0.05 and 0.6 times the RMS flip energy at a random state, and a
count ln(hot / cold) sqrt(n) / 8, 4 to 64, fewer where 64 would not fit in
about 256 MiB) make one Metropolis sweep
each per round; then the states of neighbouring temperatures are exchanged by
a Metropolis test on their energy difference. With ``clusters`` (None:
scipy.sparse input whose rows hold at most 4.5 couplings on average) two copies
of the ladder run side by side and, at the colder half of the temperatures,
a cluster of the spins where the two replicas differ (or agree, when that is
the smaller side) is flipped in both, which keeps the sum of their energies.

The work runs ``rounds`` rounds, or until ``deadline`` (seconds on
``time.monotonic()``'s clock) or Ctrl-C; the same seed and rounds give the
same row. Every replica starts from ``init_solution`` when given, else from
its own random spins. The best state any replica met is settled by
zero-temperature sweeps and returned as ``(rows, energies, info)``: one row
(int64), its energy H(s) = -(s^T J s), and a dict with the temperatures, the
rounds done, the share of exchanges taken, the cluster moves, ``timed_out``,
``interrupted`` and ``seconds``; with ``states=True`` also every replica's
last state (``states``, coldest first, copy 0 first) and its tracked energy
(``tracked``). ``init_states``, the ``states`` of an earlier run on the same
matrix and ladder, continues that run (states that do not fit the ladder are
ignored); with ``record=True`` (at most 62 spins) the states of copy 0
after every round as bit codes (``samples``, rounds x temperatures; bit k set
when spin k is +1).)";

}  // namespace

PYBIND11_MODULE(_annealer, m) {
    // The imports are listed before any class is built; base below is fetched from
    // orvane.sampler._base, one of those modules.
    init_module(m, "Simulated annealing samplers.",
                {"orvane.core._matrix",
                 "orvane.sampler._base",
                 "numpy",
                 {"operator", on_call},
                 {"orvane.common._interrupt", on_call}},
                kModule);

    // The settings and the parallel driver are the support layer's; the class is this module's.
    py::object base = imported("orvane.sampler._base").attr("SimulatedAnnealingSamplerBase");
    // Re-exported so the base class can also be imported from this module.
    m.attr("SimulatedAnnealingSamplerBase") = base;

    py::object sampler = make_class(m, "SimulatedAnnealingSampler", py::make_tuple(base), kSamplerDoc);
    def_method(
        sampler, "__init__",
        "self, initial_temperature=100, alpha=0.99, cutoff_temperature=0.001, iterations_per_t=10, "
        "size_limit=100, flag_evolution_history=False, verbose=False, rand_seed=None, process_num=1",
        [sampler](py::object self, py::object initial_temperature, py::object alpha, py::object cutoff_temperature,
                  py::object iterations_per_t, py::object size_limit, py::object flag_evolution_history,
                  py::object verbose, py::object rand_seed, py::object process_num) {
            // The lambda captures the class object so that init_sampler can call the base __init__
            // through super.
            init_sampler(sampler, self, initial_temperature, alpha, cutoff_temperature, iterations_per_t, size_limit,
                         flag_evolution_history, verbose, rand_seed, process_num);
        },
        "Store the annealing settings; rand_seed defaults to a draw in [0, 2**30) from numpy's\n"
        "process-wide generator.");
    def_method(sampler, "on_matrix_change", "self", &on_matrix_change,
               "Reset solution_pool to zeros of shape (size_limit, n), int64.");
    def_method(
        sampler, "_dlt_h_single_flip", "self, solution, idx",
        [](py::object self, py::object solution, py::object idx) {
            // The support layer's delta_single_flip receives self.matrix as stored, so this method
            // needs set_matrix to have run first.
            return imported("orvane.sampler._base").attr("delta_single_flip")(self.attr("matrix"), solution, idx);
        },
        "Energy change of flipping spin idx of solution: 4 * s[idx] * (s . J[idx, :]).");
    def_method(sampler, "single_process_solve",
               "self, ising_matrix=None, init_solution=None, rand_seed=None, "
               "size_limit=None",
               &single_process_solve,
               "Anneal size_limit runs in this process with a generator seeded from rand_seed (fresh\n"
               "entropy when None) and return their best configurations, each row ending in +1.\n\n"
               "Run 0 starts from init_solution (random spins when None); every later run from the\n"
               "configuration the previous run ended with. solution_pool keeps the rows unnormalised.");
    def_method(
        sampler, "get_ha_history", "self", [](py::object self) { return self.attr("ha_history"); },
        "Return the energy history map (seconds since the run started -> energy).");
    // Every def_method call above has to come before this one.
    finish_class(sampler);

    // runs and rand_seed are positional; all schedule and control settings are keyword-only.
    def_function(m, "_optimize",
                 "ising_matrix, rand_seed, runs, *, first_run=0, initial_temperature=None, "
                 "cutoff_temperature=None, alpha=None, num_sweeps=1000, iterations_per_t=None, "
                 "restart='independent', init_solution=None, deadline=None, history=False",
                 &optimize, kOptimizeDoc);
    def_function(m, "_exchange",
                 "ising_matrix, seed, *, replicas=None, rounds=None, deadline=None, hot=None, cold=None, "
                 "temperatures=None, clusters=None, init_solution=None, record=False, states=False, "
                 "init_states=None",
                 &exchange, kExchangeDoc);
    // For example, m = 10 and n = 4 gives 10 mod 4 = 2 parts of 3, then 2 parts of 2.
    def_function(m, "split_near_uniform", "m, n", &split_near_uniform,
                 "Split m into n near-equal integers: m mod n copies of m // n + 1, then m // n.\n\n"
                 "    >>> split_near_uniform(10, 4)\n    [3, 3, 2, 2]");
    def_function(m, "auto_temperature", "ising_mat", &auto_temperature,
                 "Propose (start, cut-off) temperatures for annealing ising_mat.\n\n"
                 "Start: the largest row sum of |J| divided by ln 2. Cut-off: the smallest non-zero |J|\n"
                 "divided by ln 100 (a 1 % largest single-spin excitation rate). An all-zero matrix\n"
                 "(constant energy) gives (1.0, 1.0).\n\n"
                 "    >>> auto_temperature(np.array([[0, 2, -3], [2, 0, -1], [-3, -1, 0]]))\n"
                 "    (7.213475204444817, 0.21714724095162588)");
}
