// orvane.preprocess._mutateprec: precision adaption by mutation. Lowers the
// dynamic range of an Ising matrix one coupling at a time, each change kept
// within the interval that preserves the optimal assignment. Orchestrates
// orvane.preprocess._bound and _rangestep; kernel: orvane/range.hpp (the value
// statistics under trial changes).
#include <cmath>
#include <string>
#include <vector>

#include "convert.hpp"
#include "matrix_order.hpp"
#include "pyclass.hpp"

using namespace orvane::bind;

namespace {

constexpr const char* kModule = "orvane.preprocess._mutateprec";
// Decimal places used both for the rounded copy that decides whether any work is needed and for
// the working precision handed to _MatrixOrder, so the two agree on which folded values count as
// equal.
constexpr int kPrecision = 8;

// Interval sets (portion) and the helpers this module was loaded with.
struct Loaded {
    // Factories of the portion library for open, half-open and one-point intervals, plus its
    // infinity; the gap checks build every interval from these.
    py::object open, openclosed, singleton, inf;
    // Kept so range_gain can tell by identity whether the metric currently in _utils is still this
    // one and take the fast path.
    py::object metric;  // _utils._get_dynamic_range_metric as loaded
};
// Filled in by the module initialiser; the functions below dereference it without a check, so they
// rely on that having run.
Loaded* loaded = nullptr;

// Looked up on every call rather than cached.
py::module_ bound_module() { return imported("orvane.preprocess._bound"); }

// Rejects NaN and both infinities, because an infinite target would make the interval arithmetic
// and the index lookups below meaningless; the message quotes the caller's object, not the
// converted double.
double finite_change(py::handle obj, const char* what) {
    const double v = read_float(obj, what);
    if (!std::isfinite(v)) throw py::value_error(std::string(what) + " must be finite, got " + repr_text(obj));
    return v;
}

// ---------------------------------------------------------------- gap checks

constexpr const char* kIncreaseDoc =
    R"(The largest part of a non-negative change of entry (i, j) that keeps the smallest gap.

With d = min_distance, the value may land anywhere up to current + change
except strictly within d of its future neighbours (the largest distinct value
not above the target and the smallest one above it); it may always merge with
the value below. Returns (upper end of the allowed set) - current.)";

double next_increase(py::handle mo, const MatrixOrderState& st, double change, std::int64_t i, std::int64_t j) {
    const orvane::ValueOrder& o = *st.order;
    const double d = read_float(mo.attr("min_distance"), "min_distance");
    const double current = st.at(i, j), target = current + change;
    // Number of distinct values not above the target; since the change is non-negative the current
    // value itself counts, so this is at least 1 as long as the current value is in the order.
    const std::int64_t lower_index = o.rank_upper(target);
    const double lower_entry = o.value(lower_index - 1);
    // Example: values {0, 1, 3}, d = 0.5, current 1, change 1.8, target 2.8: lower_entry is 1 and
    // upper_entry is 3, so forbidden is (0.5, 1.5) | (2.5, 3.5).
    py::object forbidden = loaded->open(lower_entry - d, lower_entry + d);
    // When the target is at or above the largest distinct value there is no neighbour above it and
    // only the lower one is excluded.
    if (lower_index < o.num_unique()) {
        const double upper_entry = o.value(lower_index);
        forbidden = forbidden.attr("__or__")(loaded->open(upper_entry - d, upper_entry + d));
    }
    // In the example this gives (-inf, 0.5] | [1.5, 2.5] | {1}; the singleton lets the value stay
    // on, or merge with, its lower neighbour.
    py::object allowed = loaded->openclosed(-loaded->inf, target)
                             .attr("__sub__")(forbidden)
                             .attr("__or__")(loaded->singleton(lower_entry));
    // Example result: upper end 2.5 minus current 1 gives 1.5, so the proposed 1.8 is shortened.
    return py::float_(allowed.attr("upper")).cast<double>() - current;
}

constexpr const char* kDecreaseDoc =
    R"(The largest part of a non-positive change of entry (i, j) that keeps the smallest gap.

Mirror of _check_to_next_increase; the allowed set (target, +inf) is open at
the target, so a target exactly on the lower edge of a forbidden interval
stops at the value above it. Returns (lower end of the allowed set) - current.)";

double next_decrease(py::handle mo, const MatrixOrderState& st, double change, std::int64_t i, std::int64_t j) {
    const orvane::ValueOrder& o = *st.order;
    const double d = read_float(mo.attr("min_distance"), "min_distance");
    const double current = st.at(i, j), target = current + change;
    // First distinct value not below the target; with a non-positive change the current value
    // qualifies, so this index stays inside the order whenever the current value is in it.
    const std::int64_t upper_index = o.rank(target);
    const double upper_entry = o.value(upper_index);
    py::object forbidden = loaded->open(upper_entry - d, upper_entry + d);
    // At rank 0 there is no smaller distinct value, so only the neighbour above is excluded.
    if (upper_index >= 1) {
        const double lower_entry = o.value(upper_index - 1);
        forbidden = forbidden.attr("__or__")(loaded->open(lower_entry - d, lower_entry + d));
    }
    // Example: values {0, 1, 3}, d = 0.5, current 3, change -1.8, target 1.2: (1.2, inf) minus
    // (0.5, 1.5) | (2.5, 3.5), plus {3}, has lower end 1.5, so the result is -1.5.
    py::object allowed =
        loaded->open(target, loaded->inf).attr("__sub__")(forbidden).attr("__or__")(loaded->singleton(upper_entry));
    return py::float_(allowed.attr("lower")).cast<double>() - current;
}

// Python entry point: the matrix-order state is fetched first, then the change is checked for
// finiteness and sign, then both indices are checked against n.
py::object check_to_next_increase(py::object mo, py::object change_obj, py::object i_obj, py::object j_obj) {
    const MatrixOrderState& st = order_state(mo);
    const double change = finite_change(change_obj, "change");
    if (change < 0) throw py::value_error("change must be non-negative for an increase");
    const std::int64_t i = read_index(i_obj, "i", st.n), j = read_index(j_obj, "j", st.n);
    return py::float_(next_increase(mo, st, change, i, j));
}

py::object check_to_next_decrease(py::object mo, py::object change_obj, py::object i_obj, py::object j_obj) {
    const MatrixOrderState& st = order_state(mo);
    const double change = finite_change(change_obj, "change");
    if (change > 0) throw py::value_error("change must be non-positive for a decrease");
    const std::int64_t i = read_index(i_obj, "i", st.n), j = read_index(j_obj, "j", st.n);
    return py::float_(next_decrease(mo, st, change, i, j));
}

// ---------------------------------------------------------------- safe change and gain

constexpr const char* kIndexChangeDoc =
    R"(A change of entry (i, j) that keeps the optimal assignment and the smallest gap.

The heuristic chooses the direction and proposes an amount; the amount is
clipped to the change interval of _bound._compute_pre_opt_bounds (its upper
end for an increase, its lower end for a decrease; 0 when the clipped change
has the wrong sign). With set_to_zero, a change that would carry the value
past zero sets it to exactly 0; otherwise the gap check shortens it.)";

// update_entry rounds x + change to the working precision. A change that
// ends on the optimality bound ends between two representable values, and
// rounding up (or down, for a decrease) would carry the value past the
// bound; such a change is rounded towards x instead.
double within_after_rounding(const MatrixOrderState& st, double x, double change, double limit, bool up) {
    // Example: x = 0, change = limit = 7e-9; if rounding to 8 decimals yields 1e-8 the bound is
    // overshot and the second branch supplies the change instead.
    const double value = orvane::round_decimals(x + change, st.precision);
    if (up ? value - x <= limit : value - x >= limit) return change;
    return orvane::round_decimals_toward(x + change, st.precision, up) - x;
}

// The heuristic is asked twice, first for a direction, then for an amount in that direction; the
// optimality interval from _bound is requested afresh for each call.
double index_change(py::handle mo, const MatrixOrderState& st, std::int64_t i, std::int64_t j, py::handle heuristic,
                    bool set_to_zero) {
    py::int_ pi(i), pj(j);
    const bool increase = truthy(heuristic.attr("decide_increase")(mo, pi, pj));
    double change =
        read_float(heuristic.attr("compute_change")(mo, pi, pj, py::bool_(increase)), "the heuristic's change");
    py::tuple interval = bound_module().attr("_compute_pre_opt_bounds")(st.matrix, pi, pj);
    const double x = st.at(i, j);
    if (increase) {
        const double high = py::float_(interval[1]).cast<double>();
        // Clipping to the interval end; a bound below zero makes the clipped change negative, and
        // an increase is then abandoned as 0.
        if (high < change) change = high;
        if (change < 0) return 0.0;
        // x is negative and x + change is positive, so the value would cross zero; landing on
        // exactly 0 skips the gap and rounding checks. Because -x < change <= high, this still
        // respects the bound. Example: x = -0.3, change 0.5 gives 0.3.
        if (set_to_zero && 0 > x && x > -change) return -x;
        return within_after_rounding(
            st, x, next_increase(mo, st, finite_change(py::float_(change), "the clipped change"), i, j), high, true);
    }
    const double low = py::float_(interval[0]).cast<double>();
    if (low > change) change = low;
    if (change > 0) return 0.0;
    // Mirror case: x = 0.3, change -0.5 returns -0.3, landing exactly on zero.
    if (set_to_zero && 0 < x && x < -change) return -x;
    return within_after_rounding(
        st, x, next_decrease(mo, st, finite_change(py::float_(change), "the clipped change"), i, j), low, false);
}

// Python entry point; set_to_zero is taken by truthiness, so any Python object is accepted for it.
py::object compute_index_change(py::object mo, py::object i_obj, py::object j_obj, py::object heuristic,
                                py::object set_to_zero) {
    const MatrixOrderState& st = order_state(mo);
    const std::int64_t i = read_index(i_obj, "i", st.n), j = read_index(j_obj, "j", st.n);
    return py::float_(index_change(mo, st, i, j, heuristic, truthy(set_to_zero)));
}

constexpr const char* kGainDoc = R"(How much a trial change of entry (i, j) would lower the dynamic range.

Returns matrix_order.dynamic_range minus the dynamic range of the matrix with
current + change (not rounded) at (i, j), as _utils._get_dynamic_range_metric
measures it; positive is an improvement. Leaves matrix_order exactly as it
was.)";

double range_gain(py::handle mo, MatrixOrderState& st, std::int64_t i, std::int64_t j, double change) {
    // The baseline is the order's cached attribute, not a fresh metric evaluation, so the gain is
    // relative to the range as matrix_order currently reports it.
    const double old = read_float(mo.attr("dynamic_range"), "dynamic_range");
    const double trial = st.at(i, j) + change;
    // A finite change can still overflow, e.g. 1e308 + 1e308, which is refused here.
    if (!std::isfinite(trial)) throw py::value_error("change must keep the entry finite");
    // Fetched on each call, so a metric replaced in _utils after import is honoured.
    py::object metric = imported("orvane.preprocess._utils").attr("_get_dynamic_range_metric");
    // Fast path: the order computes the range as if (i, j) held the trial value, without touching
    // the matrix. Example: range 10, trial range 8, gain 2.
    if (metric.is(loaded->metric)) return old - st.order->trial_dynamic_range(st.pos(i, j), trial);
    // Another metric reads the matrix itself: write the trial value, then put
    // the saved value back (exactly, not by subtraction).
    double* entry = st.matrix.mutable_data() + st.pos(i, j);
    const double saved = *entry;
    *entry = trial;
    double now;
    try {
        now = py::float_(metric(st.matrix)).cast<double>();
    } catch (...) {
        *entry = saved;
        throw;
    }
    *entry = saved;
    return old - now;
}

py::object dynamic_range_change(py::object i_obj, py::object j_obj, py::object change_obj, py::object mo) {
    MatrixOrderState& st = order_state(mo);
    const std::int64_t i = read_index(i_obj, "i", st.n), j = read_index(j_obj, "j", st.n);
    return py::float_(range_gain(mo, st, i, j, finite_change(change_obj, "change")));
}

// ---------------------------------------------------------------- choice of the coefficient

constexpr const char* kRandomPairDoc =
    R"(A uniformly drawn position (row, column) of a non-zero entry; (0, 1) when there is none.

Draws one integer from numpy's process-wide generator when there are non-zero
entries (positions in row-major order).)";

// Any array-like is accepted; numpy.nonzero lists positions in row-major order, so k indexes that
// order.
py::object random_index_pair(py::object matrix) {
    py::array a = numeric_asarray(matrix, "matrix");
    if (a.ndim() != 2) throw py::value_error("matrix must be a 2-D array, got shape " + shape_text(a));
    py::tuple where = numpy().attr("nonzero")(a);
    py::array rows = where[0], cols = where[1];
    const py::ssize_t count = rows.size();
    // No non-zero entry: a fixed position is returned without drawing from the generator.
    if (count == 0) return py::make_tuple(0, 1);
    py::object k = numpy().attr("random").attr("randint")(count);
    return py::make_tuple(py::int_(rows.attr("__getitem__")(k)), py::int_(cols.attr("__getitem__")(k)));
}

py::tuple random_change(py::handle mo, const MatrixOrderState& st, py::handle heuristic) {
    // Random choices always use set_to_zero, so a coupling may be moved exactly to zero.
    py::tuple pair = random_index_pair(st.matrix);
    const std::int64_t i = read_index(pair[0], "i", st.n), j = read_index(pair[1], "j", st.n);
    return py::make_tuple(i, j, index_change(mo, st, i, j, heuristic, true));
}

constexpr const char* kChangeDoc = R"(Choose a coefficient and its safe change: (i, j, change).

decision "random": a random non-zero coefficient. decision "heuristic": every
entry of matrix_order.dynamic_range_impact() is a candidate; their safe
changes are computed in order, then their gains; the candidate with the
largest gain (the first on ties) wins when any gain is non-zero, even a
negative one; otherwise the choice is random. Any other decision raises
NotImplementedError.)";

py::object compute_change(py::object mo, py::object heuristic, py::object decision) {
    MatrixOrderState& st = order_state(mo);
    // Decisions are compared by Python equality, so any object equal to these strings is accepted.
    if (decision.equal(py::str("random"))) return random_change(mo, st, heuristic);
    if (!decision.equal(py::str("heuristic"))) {
        // Raised without a message.
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    }
    py::list impact = mo.attr("dynamic_range_impact")();
    std::vector<std::int64_t> rows, cols;
    std::vector<double> changes;
    for (py::handle p : impact) {
        // Positions are flat, row-major indices into the n by n matrix. Example: n = 4, position 9
        // gives row 2, column 1.
        const std::int64_t flat = read_index(p, "position", st.n * st.n);
        rows.push_back(flat / st.n);
        cols.push_back(flat % st.n);
        // Every safe change is computed before any gain, so the heuristic sees the candidates in
        // impact order and all before the first gain is measured.
        changes.push_back(index_change(mo, st, rows.back(), cols.back(), heuristic, true));
    }
    std::size_t best = 0;
    double best_gain = 0;
    bool any = false;
    for (std::size_t c = 0; c < changes.size(); ++c) {
        const double gain = range_gain(mo, st, rows[c], cols[c], changes[c]);
        any = any || gain != 0;
        // The first candidate is taken even with a negative gain; later ones replace it only on a
        // strictly larger gain. Example: gains [0, -0.5] give candidate 0 and, since -0.5 is
        // non-zero, no random fallback.
        if (c == 0 || gain > best_gain) best = c, best_gain = gain;
    }
    // Also taken when dynamic_range_impact is empty.
    if (!any) return random_change(mo, st, heuristic);
    return py::make_tuple(rows[best], cols[best], changes[best]);
}

// ---------------------------------------------------------------- the loop

// The pair of registry names a run uses; ValueError for unknown names.
py::tuple read_bounds(py::handle bounds) {
    const std::string usage = "bounds must be a pair (lower bound name, upper bound name), got " + repr_text(bounds);
    // A string is a sequence, so a two-character string would otherwise pass the length check; it
    // and non-sequences are refused with TypeError.
    if (PyUnicode_Check(bounds.ptr()) || !PySequence_Check(bounds.ptr())) throw py::type_error(usage);
    py::sequence pair = py::reinterpret_borrow<py::sequence>(bounds);
    if (pair.size() != 2) throw py::type_error(usage);
    py::module_ bound = bound_module();
    const char* kinds[2] = {"lower", "upper"};
    py::object tables[2] = {bound.attr("LOWER_BOUND"), bound.attr("UPPER_BOUND")};
    for (int k = 0; k < 2; ++k) {
        try {
            // Only the lookup matters: a missing name raises KeyError, an unhashable one
            // TypeError, and both become ValueError chained to the original.
            py::object found = tables[k][pair[k]];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
            raise_chained(e, PyExc_ValueError,
                          std::string("Unknown ") + kinds[k] + " bound \"" + std::string(py::str(pair[k])) + "\"");
        }
    }
    // A fresh tuple, so a list given as bounds is handed on as a tuple.
    return py::make_tuple(pair[0], pair[1]);
}

constexpr const char* kMutateDoc = R"(Lower the dynamic range of an Ising matrix while keeping its optimal assignment.

The matrix (square, finite, zero diagonal) is folded into its upper triangle
(entry (i, j), i < j, holds M[i, j] + M[j, i]), rounded to 8 decimals, and
changed one coupling per iteration: the coupling is chosen by `decision`
("heuristic": the couplings that set the dynamic range, best gain first;
"random": any non-zero coupling), moved as the heuristic ("greedy" or
"order", see HEURISTICS) proposes, clipped so that the optimal assignment
stays and the smallest gap does not shrink. Stops early when no gap is larger
than the smallest. Returns the folded matrix plus its transpose (symmetric,
zero diagonal, float64); with iterations <= 0 that is the input with every
coupling doubled.

bounds names the registry entries of orvane.preprocess._bound that prove how
far a coupling may move: ("min_sum", "sample") by default;
("roof_duality", "local_search") proves larger changes at more cost. Draws
from numpy's process-wide generator; numpy.random.seed makes runs repeatable.)";

py::object perform_mutateprec(py::object ising_matrix, py::object iterations, py::object heuristic, py::object decision,
                              py::object bounds) {
    // Inputs are checked in this order: heuristic, bounds, iterations, then the matrix.
    py::module_ me = imported(kModule);
    py::object heuristic_cls;
    try {
        // HEURISTICS here is the same object as _rangestep.HEURISTICS, bound at module
        // initialisation.
        heuristic_cls = me.attr("HEURISTICS")[heuristic];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
        raise_chained(e, PyExc_ValueError, "Unknown heuristic \"" + std::string(py::str(heuristic)) + "\"");
    }
    py::tuple keys = read_bounds(bounds);
    const std::int64_t steps = read_int(iterations, "iterations");
    // Integer entries must fit int64, as everywhere: uint64 values above it
    // are refused, not rounded through a double.
    py::array raw = checked_square(ising_matrix, "ising_matrix");
    // Only 8-byte unsigned arrays can hold values above INT64_MAX; the size test avoids calling
    // max on an empty array, which numpy refuses.
    if (raw.dtype().kind() == 'u' && raw.dtype().itemsize() == 8 && raw.size() > 0 &&
        py::cast<std::uint64_t>(raw.attr("max")()) > std::uint64_t(INT64_MAX))
        throw py::value_error("ising_matrix has entries above the int64 range (2^63 - 1)");
    IsingMatrix m = as_ising_matrix(raw);
    py::object np = numpy();
    if (truthy(np.attr("any")(m.array.attr("diagonal")())))
        raise_orvane("The diagonal of the passed Ising matrix must be zero.");

    // triu keeps the upper triangle and tril(M).T moves the lower one onto it, so (i, j) with i <
    // j holds M[i, j] + M[j, i]. Example: [[0, 1], [3, 0]] becomes [[0, 4], [0, 0]]. The target
    // type forces a C-ordered float64 array.
    py::array_t<double, py::array::c_style> folded =
        np.attr("add")(np.attr("triu")(m.array), np.attr("tril")(m.array).attr("T"));
    const std::size_t count = static_cast<std::size_t>(m.n) * static_cast<std::size_t>(m.n);
    if (!orvane::all_finite(folded.data(), count))
        throw py::value_error("ising_matrix is too large to fold: M[i, j] + M[j, i] overflows for some coupling");
    {
        // Nothing to order: fewer than three distinct values or evenly spaced
        // ones, where the loop would stop before its first step.
        std::vector<double> rounded(count);
        // The rounded copy only decides whether to skip; the matrix returned on that path is the
        // unrounded fold.
        orvane::round_decimals(folded.data(), rounded.data(), count, kPrecision);
        orvane::ValueOrder values(rounded.data(), static_cast<std::int64_t>(count));
        if (values.num_unique() < 2 || !values.has_larger_gap()) return np.attr("add")(folded, folded.attr("T"));
    }

    py::object mo = imported("orvane.preprocess._rangestep").attr("_MatrixOrder")(folded, kPrecision);
    MatrixOrderState& st = order_state(mo);
    // Recorded only for the debug log at the end.
    const double before = st.order->dynamic_range();
    py::object methods = bound_module().attr("_BOUND_METHODS");
    // Selects the named bound methods for the run; the returned token restores the previous
    // selection.
    py::object token = methods.attr("set")(keys);
    std::int64_t done = 0;
    try {
        bool stop = false;
        for (std::int64_t it = 0; it < steps && !stop; ++it) {
            // Lets Ctrl-C interrupt a long run; the resulting KeyboardInterrupt passes through the
            // handler below, so the bound selection is still reset.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            py::tuple step = compute_change(mo, heuristic_cls, decision);
            // update_entry applies the change and returns true once the loop should stop; that
            // step is still counted in done.
            stop = truthy(mo.attr("update_entry")(step[0], step[1], step[2]));
            ++done;
        }
    } catch (...) {
        methods.attr("reset")(token);
        throw;
    }
    methods.attr("reset")(token);
    me.attr("logger").attr("debug")("mutation: %s steps, dynamic range %s -> %s", done, before,
                                    st.order->dynamic_range());
    // Symmetrising the folded triangle restores both halves; the diagonal stays zero.
    return np.attr("add")(st.matrix, st.matrix.attr("T"));
}

}  // namespace

PYBIND11_MODULE(_mutateprec, m) {
    init_module(m, "Precision adaption by mutation: safe single-coefficient changes and the mutation loop.",
                {"orvane.usage._usagehook",
                 "orvane.preprocess._rangestep",
                 "orvane.preprocess._bound",
                 "orvane.core",
                 "portion",
                 "orvane.preprocess._utils",
                 "orvane._errors",
                 "orvane.core._matrix",
                 "numpy",
                 {"operator", on_call}},
                kModule);
    // Fetched before the functions are defined because perform_mutateprec is wrapped with it at
    // the end.
    py::object track_data = imported("orvane.usage._usagehook").attr("track_data");
    py::module_ rangestep = imported("orvane.preprocess._rangestep");
    // Called for its import side effect; _bound must be loadable before any function here runs.
    bound_module();
    imported("orvane.core");
    py::module_ portion = imported("portion");
    py::module_ utils = imported("orvane.preprocess._utils");
    // The portion and metric objects are captured once here and live for the rest of the process.
    loaded = new Loaded{portion.attr("open"), portion.attr("openclosed"), portion.attr("singleton"),
                        portion.attr("inf"), utils.attr("_get_dynamic_range_metric")};

    m.attr("HEURISTICS") = rangestep.attr("HEURISTICS");
    def_function(m, "_check_to_next_increase", "matrix_order, change, i, j", &check_to_next_increase, kIncreaseDoc);
    def_function(m, "_check_to_next_decrease", "matrix_order, change, i, j", &check_to_next_decrease, kDecreaseDoc);
    def_function(m, "_compute_index_change", "matrix_order, i, j, heuristic=None, set_to_zero=True",
                 &compute_index_change, kIndexChangeDoc);
    def_function(m, "_dynamic_range_change", "i, j, change, matrix_order", &dynamic_range_change, kGainDoc);
    def_function(m, "_get_random_index_pair", "matrix", &random_index_pair, kRandomPairDoc);
    def_function(m, "_compute_change", "matrix_order, heuristic=None, decision='heuristic'", &compute_change,
                 kChangeDoc);
    // The attribute is replaced by the tracked wrapper, so Python callers reach perform_mutateprec
    // through track_data.
    m.attr("perform_mutateprec") = track_data()(def_function(
        m, "perform_mutateprec",
        "ising_matrix, iterations=100, heuristic='greedy', decision='heuristic', bounds=('min_sum', 'sample')",
        &perform_mutateprec, kMutateDoc));
}
