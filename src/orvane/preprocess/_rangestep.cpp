// orvane.preprocess._rangestep: the sorted distinct values, gaps and dynamic
// range of a coefficient matrix (_MatrixOrder), and the two heuristics that
// propose how one coefficient should move. Kernel: orvane/range.hpp.
#include <cmath>
#include <string>

#include "convert.hpp"
#include "matrix_order.hpp"
#include "pyclass.hpp"

using namespace orvane::bind;

namespace {

// Bounds the decimals accepted by _MatrixOrder. Negative values round to tens, hundreds and so on,
// as numpy.round does.
constexpr int kMaxPrecision = 300;

// numpy's default closeness test isclose(a, b).
bool close(double a, double b) { return std::fabs(a - b) <= 1e-8 + 1e-5 * std::fabs(b); }

// ---------------------------------------------------------------- _MatrixOrder

constexpr const char* kOrderDoc = R"(A working copy of a coefficient matrix with its sorted distinct values.

Every entry is rounded to `precision` decimals (as numpy.round does), so values
that differ only below the precision count as one. Fields: precision, matrix
(the working copy; change it through update_entry only), unique, indices,
sorted_indices, counts, distances (as numpy.unique and numpy.diff give them
over all n^2 entries, zeros and the diagonal included), min_index_lower,
min_distance, exclusive_min_distance, second_min_distance, extra_summand,
dynamic_range = log2((unique[-1] - unique[0]) / min_distance) and num_unique.

The statistics are kept current incrementally: update_entry costs O(log U)
for U distinct values, and the array fields are built when first read.

The matrix must hold at least two distinct values with some gap between
neighbouring values larger than the smallest one.)";

// Refreshed after every update, unlike the range fields. The heuristics read min_index_lower and
// min_distance from these attributes, so these two must stay current.
void set_gap_fields(py::handle self, const MatrixOrderState& st) {
    self.attr("min_index_lower") = py::int_(st.order->min_gap_rank());
    self.attr("min_distance") = py::float_(st.order->min_gap());
}

// extra_summand is the exclusive smallest gap minus the smallest gap, both as the kernel reports
// them. The heuristics add it when an extreme value ends the sole smallest gap.
void set_range_fields(py::handle self, const MatrixOrderState& st) {
    const double exclusive = st.order->exclusive_min_gap();
    self.attr("exclusive_min_distance") = py::float_(exclusive);
    self.attr("second_min_distance") = py::float_(st.order->second_min_gap());
    self.attr("extra_summand") = py::float_(exclusive - st.order->min_gap());
    self.attr("dynamic_range") = py::float_(st.order->dynamic_range());
    self.attr("num_unique") = py::int_(st.order->num_unique());
}

void init_order(py::object self, py::object matrix, py::object precision) {
    const int decimals = static_cast<int>(read_int(precision, "precision", -kMaxPrecision, kMaxPrecision));
    IsingMatrix m = as_ising_matrix(matrix, "matrix");
    auto state = std::make_unique<MatrixOrderState>();
    state->n = m.n;
    state->precision = decimals;
    // A private n x n buffer: the input matrix is only read, and update_entry writes here.
    state->matrix = py::array_t<double, py::array::c_style>(std::vector<py::ssize_t>{m.n, m.n});
    const std::size_t count = static_cast<std::size_t>(m.n) * static_cast<std::size_t>(m.n);
    // All n^2 entries are rounded, the diagonal and the zeros included, so they all count among
    // the distinct values.
    orvane::round_decimals(m.data(), state->matrix.mutable_data(), count, decimals);
    // The ValueOrder is built over this buffer's memory. The buffer and the order therefore live
    // in one state object, and the buffer must not be replaced or reallocated while the order
    // exists.
    state->order = std::make_unique<orvane::ValueOrder>(state->matrix.mutable_data(), static_cast<std::int64_t>(count));
    // Both checks run before anything is stored on self, so a refused matrix leaves the object
    // without _state.
    if (state->order->num_unique() < 2)
        throw py::value_error("matrix must hold at least two distinct values (after rounding to " +
                              std::to_string(decimals) + " decimals)");
    // Example: distinct values 0, 1, 2 (gaps 1 and 1) are refused, while 0, 1, 3 (gaps 1 and 2)
    // are accepted.
    if (!state->order->has_larger_gap())
        throw py::value_error(
            "matrix must have a gap between neighbouring distinct values larger than the "
            "smallest one; its distinct values are evenly spaced");
    self.attr("precision") = py::int_(decimals);
    // _state must be set before order_state(self) on the next line can find it.
    self.attr("_state") = py::cast(std::move(state));
    const MatrixOrderState& st = order_state(self);
    set_gap_fields(self, st);
    set_range_fields(self, st);
}

// (unique, indices, sorted_indices, counts, distances) of the current entries.
py::tuple arrays_of(py::object self) {
    MatrixOrderState& st = order_state(self);
    // The arrays are rebuilt only when version has moved since the last build; update_entry bumps
    // it.
    if (st.arrays_version != st.version) {
        py::object np = numpy();
        py::tuple u = np.attr("unique")(st.matrix.attr("ravel")(), py::arg("return_index") = true,
                                        py::arg("return_inverse") = true, py::arg("return_counts") = true);
        py::object to_int = np.attr("int64");
        // The inverse gives sorted_indices, flattened and cast to int64 like the other index
        // arrays. distances is the diff of unique, so it has num_unique - 1 entries.
        st.arrays = py::make_tuple(u[0], u[1].attr("astype")(to_int), u[2].attr("reshape")(-1).attr("astype")(to_int),
                                   u[3].attr("astype")(to_int), np.attr("diff")(u[0]));
        st.arrays_version = st.version;
    }
    return st.arrays;
}

constexpr const char* kUpdateDoc =
    R"(Add `change` to entry (i, j), rounded to `precision` decimals; return True to stop.

Only entry (i, j) is written (not its mirror). Returns True when no gap
between neighbouring distinct values is larger than the smallest one; the
smallest gap and its position are then current, while exclusive_min_distance,
second_min_distance, extra_summand, dynamic_range and num_unique keep their
previous values. A change that is not finite, or that would leave a single
distinct value, is refused with ValueError before anything is written.)";

py::object update_entry(py::object self, py::object i_obj, py::object j_obj, py::object change_obj) {
    MatrixOrderState& st = order_state(self);
    const std::int64_t i = read_index(i_obj, "i", st.n), j = read_index(j_obj, "j", st.n);
    const double change = read_float(change_obj, "change");
    // Reads the working copy, so successive changes to one entry accumulate.
    const double sum = st.at(i, j) + change;
    if (!std::isfinite(sum)) throw py::value_error("change must be finite and keep the entry finite");
    const double value = orvane::round_decimals(sum, st.precision);
    // Tested on the prospective value before move, so a refusal leaves the matrix and every field
    // unchanged.
    if (st.order->num_unique_after(st.pos(i, j), value) < 2)
        throw py::value_error("update_entry would leave a single distinct value");
    st.order->move(st.pos(i, j), value);
    // Bumping version makes the next array read rebuild the arrays.
    ++st.version;
    set_gap_fields(self, st);
    // Example: distinct values 0, 1, 3, with 3 held by this entry alone. A change of -1 leaves 0,
    // 1, 2, whose gaps are equal, so True is returned and the range fields still describe 0, 1, 3.
    if (!st.order->has_larger_gap()) return py::bool_(true);
    set_range_fields(self, st);
    return py::bool_(false);
}

py::object get_sorted_index(py::object self, py::object i_obj, py::object j_obj) {
    MatrixOrderState& st = order_state(self);
    const std::int64_t i = read_index(i_obj, "i", st.n), j = read_index(j_obj, "j", st.n);
    // The rank of the value, not of the position, so entries that share a value share a rank.
    return py::int_(st.order->rank(st.at(i, j)));
}

// A middle rank 0 < k < num_unique - 1.
std::int64_t middle_rank(const MatrixOrderState& st, py::handle k_obj) {
    const std::int64_t k = read_int(k_obj, "sorted_index");
    const std::int64_t top = st.order->num_unique() - 1;
    // The extremes are excluded because their bounds would need a neighbour past the ends.
    // Example: with num_unique 4, only 1 and 2 are accepted.
    if (k <= 0 || k >= top)
        throw py::index_error("sorted_index must be a middle rank in [1, " + std::to_string(top - 1) + "], got " +
                              std::to_string(k));
    return k;
}

// (lower, upper) within which unique[k] may rise: up to its upper neighbour,
// from itself when other entries share it, else from its lower neighbour.
std::pair<double, double> increase_bounds(const MatrixOrderState& st, std::int64_t k) {
    const double v = st.order->value(k);
    // Example: unique 0, 2, 5 and k = 1 give (0, 5) when 2 is held by one entry, and (2, 5) when
    // several entries hold it.
    return {st.order->count_of(v) > 1 ? v : st.order->value(k - 1), st.order->value(k + 1)};
}

std::pair<double, double> decrease_bounds(const MatrixOrderState& st, std::int64_t k) {
    const double v = st.order->value(k);
    // The mirror of increase_bounds. Unique 0, 2, 5 with k = 1 give (0, 5) for a single holder and
    // (0, 2) for a shared value.
    return {st.order->value(k - 1), st.order->count_of(v) > 1 ? v : st.order->value(k + 1)};
}

py::object obtain_increase_bounds(py::object self, py::object k) {
    const MatrixOrderState& st = order_state(self);
    auto [lo, hi] = increase_bounds(st, middle_rank(st, k));
    return py::make_tuple(lo, hi);
}

py::object obtain_decrease_bounds(py::object self, py::object k) {
    const MatrixOrderState& st = order_state(self);
    auto [lo, hi] = decrease_bounds(st, middle_rank(st, k));
    return py::make_tuple(lo, hi);
}

constexpr const char* kImpactDoc =
    R"(Flat positions (i * n + j) of the entries whose change would alter the dynamic range.

In order: the sole holder of the smallest value, the sole holder of the
largest value, then for every gap within numpy.isclose of the smallest gap,
in ascending order, its lower and its upper end when that value is non-zero
and held by one entry only; no position twice.)";

py::object dynamic_range_impact(py::object self) {
    const MatrixOrderState& st = order_state(self);
    const orvane::ValueOrder& o = *st.order;
    py::list out;
    // A linear scan over seen is enough: it holds at most two positions plus two per near-minimal
    // gap.
    std::vector<std::int64_t> seen;
    auto add = [&](double v, bool skip_zero) {
        // Values held by more than one entry add nothing, and a zero is skipped only when it ends
        // a gap, not when it is an extreme.
        if ((skip_zero && v == 0) || o.count_of(v) != 1) return;
        const std::int64_t p = o.sole_holder(v);
        for (std::int64_t q : seen)
            if (q == p) return;
        seen.push_back(p);
        out.append(p);
    };
    add(o.value(0), false);
    add(o.value(o.num_unique() - 1), false);
    const double d = o.min_gap();
    // The tolerance equals the one close() uses with b = d. Each returned rank p names the gap
    // between unique[p] and unique[p + 1].
    for (std::int64_t p : o.near_min_gap_ranks(1e-8 + 1e-5 * std::fabs(d))) {
        add(o.value(p), true);
        add(o.value(p + 1), true);
    }
    return out;
}

// ---------------------------------------------------------------- heuristics

// What a heuristic reads of a _MatrixOrder for entry (i, j).
struct View {
    // Holds a reference into the _MatrixOrder's state, so a View must not outlive the call that
    // built it.
    const MatrixOrderState& st;
    std::int64_t k;  // rank of the entry's value
    std::int64_t n;  // num_unique
    // n, d, e, s and L come from the Python attributes, not from the order. After an update_entry
    // that returned True, n, e and s still hold their earlier values, while d and L are current.
    double d, e, s;
    std::int64_t L;

    View(py::handle mo, py::handle i_obj, py::handle j_obj)
        : st(order_state(mo)),
          k(0),
          n(read_int(mo.attr("num_unique"), "num_unique")),
          d(read_float(mo.attr("min_distance"), "min_distance")),
          e(read_float(mo.attr("extra_summand"), "extra_summand")),
          s(read_float(mo.attr("second_min_distance"), "second_min_distance")),
          L(read_int(mo.attr("min_index_lower"), "min_index_lower")) {
        const std::int64_t i = read_index(i_obj, "i", st.n), j = read_index(j_obj, "j", st.n);
        k = st.order->rank(st.at(i, j));
    }
    double u(std::int64_t r) const {
        // Raises index_error instead of reading past the order when a neighbour such as k + 1 or n
        // - 2 does not exist.
        if (r < 0 || r >= st.order->num_unique())
            throw py::index_error("rank " + std::to_string(r) + " is outside the distinct values");
        return st.order->value(r);
    }
    // True when the smallest gap occurs only once, judged by the second smallest gap not being
    // close to it.
    bool sole_gap() const { return !close(s, d); }
    bool lower_end_of_sole_gap() const { return L == k && sole_gap(); }
    bool upper_end_of_sole_gap() const { return L + 1 == k && sole_gap(); }
};

py::object greedy_decide(py::object mo, py::object i, py::object j) {
    View v(mo, i, j);
    // Zero counts as non-negative, so it is decreased.
    return py::bool_(v.u(v.k) < 0);
}

py::object greedy_change(py::object mo, py::object i, py::object j, py::object increase) {
    View v(mo, i, j);
    const std::int64_t k = v.k, n = v.n;
    double change;
    if (k == 0) {
        // Example: unique 1, 2, 6 with k = 0 and no bonus gives change = 6 - 2 + 2 = 6. The 1
        // becomes 7, one old gap above the old maximum, and the values 2, 6, 7 keep the span 5.
        change = v.u(n - 1) - 2 * v.u(0) + v.u(1) + (v.lower_end_of_sole_gap() ? v.e : 0.0);
    } else if (k == n - 1) {
        // With the same values and k = 2, change = 1 - 12 + 2 = -9. The 6 becomes -3, and -3, 1, 2
        // keep the span 5.
        change = v.u(0) - 2 * v.u(n - 1) + v.u(n - 2) - (v.upper_end_of_sole_gap() ? v.e : 0.0);
    } else if (truthy(increase)) {
        // The new value is u(n-1) - d, one smallest gap below the maximum. It is u(n-1) + e
        // instead when the entry is the lower end of the sole smallest gap.
        change = v.lower_end_of_sole_gap() ? v.u(n - 1) - v.u(k) + v.e : v.u(n - 1) - v.u(k) - v.d;
    } else {
        // The new value is u(1) + d, just above the second smallest value. It is u(1) - e instead
        // when the entry is the upper end of the sole smallest gap.
        change = v.upper_end_of_sole_gap() ? v.u(1) - v.u(k) - v.e : v.u(1) - v.u(k) + v.d;
    }
    return py::float_(change);
}

py::object order_decide(py::object mo, py::object i, py::object j) {
    View v(mo, i, j);
    // The smallest value is increased unless it is the lower end of the sole smallest gap.
    if (v.k == 0) return py::bool_(v.L != v.k || close(v.s, v.d));
    if (v.k == v.n - 1) return py::bool_(v.upper_end_of_sole_gap());
    const double current = v.u(v.k);
    const double lower = decrease_bounds(v.st, v.k).first, upper = increase_bounds(v.st, v.k).second;
    // A middle value is increased when it lies nearer its lower neighbour. Example: unique 0, 1, 5
    // with k = 1 gives 1 < 4, so it increases.
    return py::bool_(current - lower < upper - current);
}

py::object order_change(py::object mo, py::object i, py::object j, py::object increase) {
    View v(mo, i, j);
    const std::int64_t k = v.k, n = v.n;
    const bool up = truthy(increase);
    double change;
    if (k == 0) {
        // Up moves the value to one smallest gap below u(1); down lowers it by extra_summand.
        change = up ? v.u(1) - v.u(0) - v.d : -v.e;
    } else if (k == n - 1) {
        // Up raises the value by extra_summand; down moves it to one smallest gap above u(n-2).
        change = up ? v.e : v.u(n - 2) - v.u(n - 1) + v.d;
    } else {
        const double current = v.u(k);
        auto [lower, upper] = up ? increase_bounds(v.st, k) : decrease_bounds(v.st, k);
        const double nearer = std::min(current - lower, upper - current);
        // Example: unique 0, 1, 5 with k = 1 going up. A single holder has bounds (0, 5) and
        // nearer = 1, so change = 2.5 - 1 = 1.5 and the value lands on the midpoint 2.5. A shared
        // value has bounds (1, 5) and nearer = 0, so change = 2 and the value becomes 3.
        change = up ? (upper - lower) / 2.0 - nearer : (lower - upper) / 2.0 + nearer;
    }
    return py::float_(change);
}

constexpr const char* kGreedyDoc = R"(贪心算法 (greedy algorithm): move a coefficient as far as the value range allows.

Negative values move up, zero and positive ones down. The smallest and the
largest value jump past the other end of the range (keeping the span; adding
extra_summand when they end the sole smallest gap); middle values go to just
below the largest value or just above the second smallest.)";

constexpr const char* kOrderHeuristicDoc =
    R"(系数在变化时保持相对顺序不变 (coefficients keep their relative order while changing).

A value moves within the gap to its neighbouring distinct values: a value held
by one entry towards the midpoint between its neighbours, a shared value to
the midpoint between itself and the neighbour in the chosen direction; the
extremes move by the smallest or the extra gap.)";

constexpr const char* kDecideDoc = "True to increase the coefficient (i, j) of matrix_order, False to decrease it.";
constexpr const char* kChangeDoc = "Proposed amount to add to the coefficient (i, j) of matrix_order.";

py::object make_heuristic(py::module_ m, const char* name, const char* doc,
                          py::object (*decide)(py::object, py::object, py::object),
                          py::object (*change)(py::object, py::object, py::object, py::object)) {
    // The class has no bases. Both functions are attached as staticmethods, so they are called on
    // the class with the _MatrixOrder as the first argument.
    py::object cls = make_class(m, name, py::make_tuple(), doc);
    py::object staticmethod = imported("builtins").attr("staticmethod");
    const std::string qual = name;
    py::setattr(cls, "decide_increase",
                staticmethod(forwarder(m, qual + ".decide_increase", "matrix_order, i, j", py::cpp_function(decide),
                                       kDecideDoc)));
    py::setattr(cls, "compute_change",
                staticmethod(forwarder(m, qual + ".compute_change", "matrix_order, i, j, increase=True",
                                       py::cpp_function(change), kChangeDoc)));
    return cls;
}

}  // namespace

PYBIND11_MODULE(_rangestep, m) {
    init_module(m, "Sorted distinct values, gaps and dynamic range of a coefficient matrix, and two change heuristics.",
                {"numpy", {"orvane.core._matrix", on_call}, {"operator", on_call}});
    // Registering the state type lets py::cast in init_order take ownership of the unique_ptr.
    py::class_<MatrixOrderState>(m, "_MatrixOrderState", "Statistics of a _MatrixOrder's values (internal).");

    py::object cls = make_class(m, "_MatrixOrder", py::make_tuple(), kOrderDoc);
    def_method(cls, "__init__", "self, matrix, precision=8", &init_order,
               "Round a copy of the square matrix to `precision` decimals and compute every field.");
    def_property(
        cls, "matrix", [](py::object self) -> py::object { return order_state(self).matrix; },
        "The working copy of the matrix (n x n float64).");
    static const char* kArrays[] = {"unique", "indices", "sorted_indices", "counts", "distances"};
    static const char* kArrayDocs[] = {
        "The distinct values of all entries, ascending.",
        "Row-major flat position of the first entry holding each distinct value.",
        "For each row-major flat position, the index of its value in unique.",
        "Number of entries holding each distinct value.",
        "Gaps between neighbouring distinct values: unique[k+1] - unique[k].",
    };
    for (int a = 0; a < 5; ++a)
        def_property(cls, kArrays[a], [a](py::object self) -> py::object { return arrays_of(self)[a]; }, kArrayDocs[a]);
    def_method(cls, "update_entry", "self, i, j, change", &update_entry, kUpdateDoc);
    def_method(cls, "get_sorted_index", "self, i, j", &get_sorted_index, "Index in unique of the value at (i, j).");
    def_method(cls, "obtain_increase_bounds", "self, sorted_index", &obtain_increase_bounds,
               "(lower, upper) for a rise of the middle value unique[sorted_index]: upper is the next value;\n"
               "lower is the value itself when other entries share it, else the previous value.");
    def_method(cls, "obtain_decrease_bounds", "self, sorted_index", &obtain_decrease_bounds,
               "(lower, upper) for a fall of the middle value unique[sorted_index]: lower is the previous value;\n"
               "upper is the value itself when other entries share it, else the next value.");
    def_method(cls, "dynamic_range_impact", "self", &dynamic_range_impact, kImpactDoc);

    py::object greedy = make_heuristic(m, "Greedy", kGreedyDoc, &greedy_decide, &greedy_change);
    py::object order = make_heuristic(m, "MaintainOrder", kOrderHeuristicDoc, &order_decide, &order_change);
    py::dict heuristics;
    heuristics["greedy"] = greedy;
    heuristics["order"] = order;
    // Maps the names "greedy" and "order" to the two heuristic classes.
    m.attr("HEURISTICS") = heuristics;
}
