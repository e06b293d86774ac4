// orvane.preprocess._bound: bounds of the minimum energy of an Ising matrix,
// and the interval by which one coupling may change while the optimal
// assignment stays. Kernel: orvane/bound.hpp (and orvane/split.hpp for the
// symmetric part of the matrix).
#include <algorithm>
#include <cmath>
#include <string>

#include "convert.hpp"
#include "pyclass.hpp"
#include "orvane/bound.hpp"
#include "orvane/split.hpp"

using namespace orvane::bind;

namespace {

// The registries are read from this module at every _compute_pre_opt_bounds call, so replacing an
// entry of LOWER_BOUND or UPPER_BOUND takes effect without reloading.
constexpr const char* kModule = "orvane.preprocess._bound";
// Four sub-problems of 11 vectors each give the 44 random vectors the interval docstring states.
constexpr std::int64_t kSampleSteps = 10;                        // vectors per sub-problem: kSampleSteps + 1
// Each randint call draws about this many spins: rows = kDrawChunk / n, e.g. n = 1000 gives 1048
// rows per call, and a matrix wider than 2^20 still draws one row.
constexpr std::int64_t kDrawChunk = 1 << 20;                     // spins drawn per numpy call in long samplings
// 2^24 = 16,777,216 vectors; steps above it are refused before any drawing.
constexpr std::int64_t kMaxSampleSteps = std::int64_t{1} << 24;  // random vectors of one sampling bound

using Draws = py::array_t<std::int64_t, py::array::c_style>;

// The module's own bound functions and the _partial_assignment it was loaded
// with: while the registries and the helper are these, the change interval
// is computed in one kernel call (same draws, same results).
struct Defaults {
    py::object min_sum, sample, partial;
};
// Set once at the end of module init and compared by identity only; allocated with new and kept
// for the life of the process.
Defaults* defaults = nullptr;

// rows x cols independent draws from {0, 1} of numpy's process-wide generator.
Draws draw_bits(std::int64_t rows, std::int64_t cols) {
    // randint's upper end is exclusive, so each entry is 0 or 1.
    return numpy().attr("random").attr("randint")(0, 2, py::arg("size") = py::make_tuple(rows, cols));
}

py::object as_int64(std::int64_t v) { return numpy().attr("int64")(v); }
py::object as_float64(double v) { return numpy().attr("float64")(v); }

[[noreturn]] void throw_int_overflow(const char* what) {
    throw py::value_error(std::string(what) + " leaves the int64 range; give the matrix as floats");
}

// -(s^T M s) of a spin vector, of the matrix's type.
py::object energy_of(const IsingMatrix& m, py::handle matrix, const std::vector<std::int8_t>& s) {
    if (m.integer_dtype) {
        auto ints = as_array<std::int64_t>(matrix, "ising_matrix");
        // The integer energy is summed in 128 bits and then checked against the int64 range, so an
        // overflowing energy raises instead of wrapping.
        const __int128 e = orvane::energy_int(ints.data(), m.n, s.data());
        if (e > INT64_MAX || e < INT64_MIN) throw_int_overflow("the energy");
        return as_int64(static_cast<std::int64_t>(e));
    }
    return as_float64(orvane::energy(m.data(), m.n, s.data()));
}

// ---------------------------------------------------------------- lower bounds

constexpr const char* kLowerDoc = R"(Lower bound of the minimum energy: minus the sum of |entry| over all entries.

An integer matrix gives an int64 scalar, a float matrix a float64 one.

Example::

    >>> lower_bound_parameters([[0, 18, -12], [18, 0, 1], [-12, 1, 0]])
    -62
)";

py::object lower_bound_min_sum(py::object ising_mat) {
    IsingMatrix m = as_ising_matrix(ising_mat, "ising_mat");
    // Computed in size_t from the two int64 sizes, so n*n is not formed in int64.
    const std::size_t count = static_cast<std::size_t>(m.n) * static_cast<std::size_t>(m.n);
    if (m.integer_dtype) {
        auto ints = as_array<std::int64_t>(ising_mat, "ising_mat");
        std::int64_t s = 0;
        // abs_sum_int reports overflow by returning false; the magnitudes of the doc example,
        // 18+12+18+1+12+1, sum to 62, returned as -62.
        if (!orvane::abs_sum_int(ints.data(), count, s)) throw_int_overflow("the sum of magnitudes");
        return as_int64(-s);
    }
    const double sum = orvane::abs_sum(m.data(), count);
    // An infinite sum means a double overflow; it is refused instead of returning -inf as a bound.
    if (!std::isfinite(sum))
        throw py::value_error("ising_mat is too large: the sum of |J| overflows a double; scale the matrix down");
    return as_float64(-sum);
}

constexpr const char* kRoofDoc = R"(Roof-duality lower bound of the minimum energy (float64).

The last spin is fixed to +1, which loses nothing since H(s) = H(-s); its
couplings act as linear terms on the others. The bound is the constant of the
best posiform of that function, found as a maximum flow in its implication
network, and is never below the magnitude-sum bound. It is strongest when the
last spin carries linear terms, as the sub-problems of the change interval do.)";

py::object lower_bound_roof_duality(py::object ising_mat) {
    IsingMatrix m = as_ising_matrix(ising_mat, "ising_mat");
    double bound;
    {
        // The GIL is released only around the kernel, which works on the converted matrix data and
        // touches no Python object.
        py::gil_scoped_release nogil;
        bound = orvane::roof_duality_bound(m.data(), m.n);
    }
    return as_float64(bound);
}

// ---------------------------------------------------------------- upper bounds

constexpr const char* kSampleDoc =
    R"(Upper bound of the minimum energy: the lowest energy of steps + 1 random spin vectors.

Each vector is n draws from {0, 1} of numpy's process-wide generator, mapped to
2x - 1; steps <= 0 evaluates one vector, and steps may be at most 2^24. The
result has the matrix's type.)";

py::object upper_bound_by_sampling(py::object ising_matrix, py::object steps) {
    IsingMatrix m = as_ising_matrix(ising_matrix);
    // Float energies are summed in doubles, so their range is checked first; integer matrices
    // check each chunk instead.
    if (!m.integer_dtype) check_energy_range(m.data(), m.n, "ising_matrix");  // energies summed in doubles
    const std::int64_t count = read_int(steps, "steps");
    if (count > kMaxSampleSteps)
        throw py::value_error("steps must be at most " + std::to_string(kMaxSampleSteps) +
                              " random vectors per call, got " + std::to_string(count));
    // Negative or zero steps still evaluate one vector: steps -3 gives total 1, steps 10 gives 11.
    const std::int64_t total = std::max<std::int64_t>(count, 0) + 1;
    const std::int64_t chunk = std::max<std::int64_t>(1, kDrawChunk / m.n);
    py::array_t<std::int64_t, py::array::c_style> ints;
    if (m.integer_dtype) ints = as_array<std::int64_t>(ising_matrix, "ising_matrix");
    double best = 0;
    std::int64_t best_int = 0;
    for (std::int64_t done = 0; done < total;) {
        const std::int64_t rows = std::min(chunk, total - done);
        Draws draws = draw_bits(rows, m.n);
        if (m.integer_dtype) {
            std::int64_t e = 0;
            if (!orvane::min_energy_of_draws_int(ints.data(), m.n, draws.data(), rows, e))
                throw_int_overflow("an energy");
            // done == 0 marks the first chunk, whose minimum always replaces the initial 0, so a
            // bound above zero is reported correctly.
            if (done == 0 || e < best_int) best_int = e;
        } else {
            const double e = orvane::min_energy_of_draws(m.data(), m.n, draws.data(), rows);
            if (done == 0 || e < best) best = e;
        }
        done += rows;
        // Signals are checked between chunks, not after the last, so Ctrl-C can stop a long
        // sampling.
        if (done < total && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return m.integer_dtype ? as_int64(best_int) : as_float64(best);
}

constexpr const char* kAnnealerDoc = R"(Upper bound of the minimum energy: the energy of the first solution of
orvane.classical.SimulatedAnnealingOptimizer(size_limit=1).)";

py::object upper_bound_by_annealing(py::object ising_matrix) {
    IsingMatrix m = as_ising_matrix(ising_matrix);
    py::object optimizer = imported("orvane.classical").attr("SimulatedAnnealingOptimizer")(py::arg("size_limit") = 1);
    py::object solutions = optimizer.attr("solve")(ising_matrix);
    py::object first = py::reinterpret_borrow<py::object>(solutions)[py::int_(0)];
    // The energy is recomputed from the annealer's first spin vector, in the matrix's own type,
    // rather than taken from the annealer.
    return energy_of(m, ising_matrix, read_spins(first, m.n, "the annealer's first solution"));
}

constexpr const char* kLocalDoc = R"(Upper bound of the minimum energy by multi-start local descent.

From each of `starts` random spin vectors, flips the spin that lowers the
energy most until none does; returns the lowest energy reached (of the
matrix's type). The starts come from a generator seeded with one draw of
numpy's process-wide generator, so numpy.random.seed makes calls repeatable.)";

py::object upper_bound_by_local_search(py::object ising_matrix, py::object starts) {
    IsingMatrix m = as_ising_matrix(ising_matrix);
    const std::int64_t count = read_int(starts, "starts", 1, 1 << 20);
    // One draw from numpy's global generator seeds the kernel, so seeding numpy repeats the starts
    // while the descent runs without the GIL.
    const auto seed = py::cast<std::uint64_t>(numpy().attr("random").attr("randint")(0, INT64_MAX));
    std::vector<std::int8_t> best;
    {
        py::gil_scoped_release nogil;
        best = orvane::local_descent(m.data(), m.n, count, seed);
    }
    return energy_of(m, ising_matrix, best);
}

// ---------------------------------------------------------------- change interval

constexpr const char* kIntervalDoc = R"(Change interval (lower end, upper end) of coupling (i, j).

Symmetrises the matrix, fixes (s_i, s_j) to (-1,-1), (-1,1), (1,-1), (1,1)
with orvane.preprocess._utils._partial_assignment, and bounds the minimum of
each sub-problem with the registered bounds (by default LOWER_BOUND["min_sum"]
and UPPER_BOUND["sample"]: 44 random vectors per call). The upper end is +inf
when every assignment with s_i s_j = -1 is provably worse than a known one
with s_i s_j = +1, else half the proven lead; the lower end mirrors it. Each
finite end is moved 5e-9 inwards. A change of entry (i, j) within the
interval, in the direction its sign gives, keeps the optimal assignment.)";

py::object compute_pre_opt_bounds(py::object ising_matrix, py::object i_obj, py::object j_obj) {
    py::module_ mod = imported(kModule);
    // Reading the ContextVar at call time lets each thread or task use its own pair of registry
    // keys: keys[0] picks the lower bound, keys[1] the upper.
    py::tuple keys = mod.attr("_BOUND_METHODS").attr("get")();
    py::object lower_fn = mod.attr("LOWER_BOUND")[keys[0]];
    py::object upper_fn = mod.attr("UPPER_BOUND")[keys[1]];
    py::object partial = imported("orvane.preprocess._utils").attr("_partial_assignment");

    IsingMatrix m = as_ising_matrix(ising_matrix);
    const std::int64_t i = read_index(i_obj, "i", m.n), j = read_index(j_obj, "j", m.n);
    // A diagonal entry has no fixed pair of spins, so i == j is refused after both indices are
    // checked against n.
    if (i == j) throw py::value_error("i and j must differ: the interval belongs to the coupling of two spins");
    double upper[4], lower[4];
    // The single-kernel path runs only while all three objects are the originals by identity; any
    // replacement, even with an equivalent function, takes the per-sub-problem path below.
    if (lower_fn.is(defaults->min_sum) && upper_fn.is(defaults->sample) && partial.is(defaults->partial)) {
        // All bits for the four sub-problems come from one numpy call, in one block.
        Draws draws = draw_bits(4 * (kSampleSteps + 1), m.n - 1);
        orvane::FixedPairBounds b =
            orvane::sampled_fixed_pair_bounds(m.data(), m.n, i, j, draws.data(), kSampleSteps + 1);
        std::copy(b.upper, b.upper + 4, upper);
        std::copy(b.lower, b.lower + 4, lower);
    } else {
        // The fallback symmetrises into a fresh float array, so the caller's matrix is not changed
        // by _partial_assignment.
        py::array_t<double> sym(std::vector<py::ssize_t>{m.n, m.n});
        orvane::symmetric_part(m.data(), m.n, sym.mutable_data());
        static const int kSigns[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
        py::object reduced[4];
        double bias[4];
        for (int v = 0; v < 4; ++v) {
            py::tuple r = partial(sym, py::make_tuple(i, j), py::make_tuple(kSigns[v][0], kSigns[v][1]));
            reduced[v] = r[0];
            bias[v] = py::float_(r[1]);
        }
        // All four upper bounds run before any lower bound, in the sign order of kSigns, so a
        // random upper bound consumes numpy's generator in a fixed order; py::float_ accepts numpy
        // int64 and float64 results.
        for (int v = 0; v < 4; ++v) upper[v] = py::float_(upper_fn(reduced[v])).cast<double>() - bias[v];
        for (int v = 0; v < 4; ++v) lower[v] = py::float_(lower_fn(reduced[v])).cast<double>() - bias[v];
    }
    auto [low, high] = orvane::change_interval(upper, lower);
    return py::make_tuple(low, high);
}

}  // namespace

PYBIND11_MODULE(_bound, m) {
    init_module(m, "Bounds of the minimum energy of an Ising matrix and the change interval of one coupling.",
                {"orvane.usage._usagehook",
                 "orvane.classical",
                 "orvane.preprocess._utils",
                 "contextvars",
                 "numpy",
                 {"orvane.core._matrix", on_call},
                 {"operator", on_call}});
    py::object track_data = imported("orvane.usage._usagehook").attr("track_data");
    imported("orvane.classical");
    py::module_ utils = imported("orvane.preprocess._utils");

    py::object min_sum = def_function(m, "_lower_bound_parameters", "ising_mat", &lower_bound_min_sum, kLowerDoc);
    py::object roof = def_function(m, "_lower_bound_roof_duality", "ising_mat", &lower_bound_roof_duality, kRoofDoc);
    py::object sample =
        def_function(m, "_upper_bound_sample", "ising_matrix, steps=10", &upper_bound_by_sampling, kSampleDoc);
    py::object local = def_function(m, "_upper_bound_local_search", "ising_matrix, starts=10",
                                    &upper_bound_by_local_search, kLocalDoc);
    // The public names are the track_data-wrapped functions, while the registries hold the
    // unwrapped private ones, so the fast path of _compute_pre_opt_bounds sees the registry
    // defaults, not these wrappers.
    m.attr("lower_bound_parameters") = track_data()(def_function(
        m, "lower_bound_parameters", "ising_mat", [](py::object mat) { return lower_bound_min_sum(mat); }, kLowerDoc));
    m.attr("upper_bound_sample") = track_data()(def_function(
        m, "upper_bound_sample", "ising_matrix, steps=10",
        [](py::object mat, py::object steps) { return upper_bound_by_sampling(mat, steps); }, kSampleDoc));
    // The annealer is registered in its wrapped form, as no private version of it exists.
    py::object annealer =
        track_data()(def_function(m, "upper_bound_annealer", "ising_matrix", &upper_bound_by_annealing, kAnnealerDoc));
    m.attr("upper_bound_annealer") = annealer;
    def_function(m, "_compute_pre_opt_bounds", "ising_matrix, i, j", &compute_pre_opt_bounds, kIntervalDoc);

    py::dict lower;
    lower["min_sum"] = min_sum;
    lower["roof_duality"] = roof;
    py::dict upper;
    upper["annealer"] = annealer;
    upper["sample"] = sample;
    upper["local_search"] = local;
    m.attr("LOWER_BOUND") = lower;
    m.attr("UPPER_BOUND") = upper;
    // The registry keys _compute_pre_opt_bounds uses, per context (thread or
    // task); perform_mutateprec(bounds=...) sets them for the length of a run.
    m.attr("_BOUND_METHODS") =
        imported("contextvars")
            .attr("ContextVar")("_BOUND_METHODS", py::arg("default") = py::make_tuple("min_sum", "sample"));
    // Captures the unwrapped min_sum and sample and the helper as loaded now; a later reassignment
    // of _partial_assignment in the utils module disables the single-kernel path.
    defaults = new Defaults{min_sum, sample, utils.attr("_partial_assignment")};
}
