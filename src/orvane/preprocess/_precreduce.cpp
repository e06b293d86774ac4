// orvane.preprocess._precreduce: PrecisionReducer, a solver that truncates,
// splits, solves with a component solver of limited precision and restores.
// No kernel of its own: it orchestrates the splitting module and the component.
#include <cmath>
#include <string>

#include "convert.hpp"
#include "log.hpp"
#include "pyclass.hpp"

using namespace orvane::bind;

namespace {

constexpr const char* kModule = "orvane.preprocess._precreduce";

constexpr const char* kClassDoc = R"(Solve with a solver of limited coefficient precision.

The matrix is first truncated to whole numbers of truncated_precision bits,
then split by variable splitting until every coefficient fits `precision`
bits; the component solves the split matrix and every returned spin vector is
mapped back to the input variables (rows whose copies disagree are mapped by
each variable's last copy, or dropped with only_feasible_solution).

With target_bits (the largest number of variables the split matrix may have)
a split that is too large is retried from a coarser truncation, midway
between precision and truncated_precision when they differ by more than 4,
and finally replaced by the input truncated straight to `precision` bits,
which the component solves unsplit.

Example::

    >>> reducer = PrecisionReducer(BruteForceOptimizer(), precision=4)
    >>> reducer.solve(-np.array([[0, 1.23, 1], [1.23, 0, 1], [1, 1, 0]]))
)";

// Raised when the input already has at least target_bits variables. The split matrix is later held
// to the same limit, so such a limit could never be met: with n = 3, target_bits = 3 is refused
// and 4 is accepted.
constexpr const char* kSizeError =
    "The original matrix size cannot be larger than the matrix size after reducing the precision";

// Python's a > b / a >= b, for settings that may be any number type.
bool greater(py::handle a, py::handle b, bool or_equal = false) {
    // Going through operator.gt or operator.ge keeps Python's own comparison rules, so int, float
    // and numpy scalar settings can be compared with one another without converting them here.
    return truthy(imported("operator").attr(or_equal ? "ge" : "gt")(a, b));
}

// Whole numbers, halves to even, as int64.
py::object to_int_matrix(py::object matrix) {
    py::object np = numpy();
    py::object rounded = np.attr("round")(np.attr("asarray")(matrix, py::arg("dtype") = "float64"));
    // The bound is 2^63, so the astype below cannot wrap. A NaN entry also fails the test, because
    // abs(nan) < x is False, so it is refused rather than cast.
    if (!truthy(np.attr("all")(np.attr("abs")(rounded).attr("__lt__")(9.2233720368547758e18))))
        throw py::value_error("the truncated matrix does not fit 64-bit integers; lower truncated_precision");
    return rounded.attr("astype")("int64");
}

// (split matrix, last copy index) of the integer matrix at `precision` bits.
py::tuple split(py::object mat_int, py::object precision) {
    // Calls perform_splitprec with only the bit width, so the variable method applies with its
    // default increment, penalty and rounding. The second element gives the index of each input
    // variable's last copy, which the restore below needs.
    return imported("orvane.preprocess._splitprec").attr("perform_splitprec")(mat_int, precision);
}

// Only stores the settings. Every range check runs in solve_reduced, so a bad value is reported
// when solving, not at construction.
void init(py::object cls, py::object self, py::object component, py::object precision, py::object target_bits,
          py::object only_feasible_solution, py::object truncated_precision) {
    super_attr(cls, self, "__init__")();
    self.attr("_component") = component;
    self.attr("precision") = precision;
    self.attr("target_bits") = target_bits;
    self.attr("only_feasible_solution") = only_feasible_solution;
    self.attr("truncated_precision") = truncated_precision;
}

py::object solve_reduced(py::object self, py::object ising_matrix) {
    // A missing argument falls back to the matrix already set on the solver; when both are
    // missing, the next line refuses.
    if (ising_matrix.is_none()) ising_matrix = self.attr("matrix");
    if (ising_matrix.is_none()) throw py::value_error("ising_matrix is required");
    ising_matrix = dense_if_sparse(ising_matrix, "ising_matrix");  // every step below reads the whole matrix
    py::object component = self.attr("_component");
    py::object precision = self.attr("precision");
    py::object target_bits = self.attr("target_bits");
    const bool only_feasible = truthy(self.attr("only_feasible_solution"));
    py::object truncated_precision = self.attr("truncated_precision");

    IsingMatrix m = as_ising_matrix(ising_matrix);
    // Wider truncations cannot be held by the float64 values they start from.
    const double widest = read_float(truncated_precision, "truncated_precision");
    // Written as a negated comparison so that a NaN setting fails it too.
    if (!(widest <= 1024))
        throw py::value_error("truncated_precision must be at most 1024, got " + repr_text(truncated_precision));
    // Example: 20 passes, while 1, 1.5 and 20.5 are refused.
    if (!(widest >= 2) || widest != std::floor(widest))
        throw py::value_error("truncated_precision must be a whole number of bits, at least 2, got " +
                              repr_text(truncated_precision));
    // The split reads precision as its bit width: checked here, so that a refusal names this setting.
    const double bits = read_float(precision, "precision");
    // precision need not be whole: 1.5 passes this check and goes to the split as given.
    if (!(bits > 1 && bits <= 1024))
        throw py::value_error("precision must be greater than 1 and at most 1024 bits, got " + repr_text(precision));
    py::object n = py::int_(m.n);
    // When target_bits is None, this check and every later size test are skipped.
    if (!target_bits.is_none() && greater(n, target_bits, true)) throw py::value_error(kSizeError);

    py::module_ prec = imported("orvane.preprocess._precision");
    py::object np = numpy();
    // Of the result, only "precision" (for the log) and "multiplier" are read.
    py::object ans = prec.attr("calculate_ising_matrix_bit_width")(ising_matrix, truncated_precision);
    log(kModule, "debug", "Matrix size: %s, Matrix initial precision: %s", m.array.attr("shape"), ans["precision"]);

    // First truncation: exact scaling by the multiplier when there is one.
    py::object multiplier = ans["multiplier"];
    py::object mat_int;
    // A finite multiplier scales the input exactly. Only +infinity selects the rounding truncation
    // to truncated_precision bits.
    if (py::cast<double>(py::float_(multiplier)) != HUGE_VAL)
        mat_int = np.attr("multiply")(np.attr("asarray")(ising_matrix), multiplier);
    else
        mat_int = prec.attr("adjust_ising_matrix_precision")(ising_matrix, truncated_precision);
    // to_int_matrix rounds the values and refuses any that exceed int64 before the split sees
    // them.
    py::tuple parts = split(to_int_matrix(mat_int), precision);
    py::object splitted_ret = parts[0], last_idx = parts[1];
    // Cleared only by the final fallback, whose matrix has no copies to merge.
    bool restore = true;

    auto too_large = [&] {
        // The comparison is strict, so a split of exactly target_bits variables is accepted.
        return !target_bits.is_none() && greater(py::tuple(splitted_ret.attr("shape"))[0], target_bits);
    };
    if (too_large()) {
        py::object op = imported("operator");
        py::object diff = op.attr("sub")(truncated_precision, precision);
        // Example: precision 8 with truncated_precision 20 gives a difference of 12, so the retry
        // truncates to (8 + 20) // 2 = 14 bits. With 8 and 12, the difference of 4 is not greater
        // than 4, and the retry is skipped.
        if (greater(diff, py::int_(4))) {
            py::object mid = op.attr("floordiv")(op.attr("add")(precision, truncated_precision), 2);
            parts = split(to_int_matrix(prec.attr("adjust_ising_matrix_precision")(ising_matrix, mid)), precision);
            splitted_ret = parts[0], last_idx = parts[1];
        }
        // The fallback matrix is not split, so last_idx keeps a stale value. It is never read,
        // because restore is false and the result is returned before the restore loop.
        if (too_large()) {
            splitted_ret = prec.attr("adjust_ising_matrix_precision")(ising_matrix, precision);
            restore = false;
        }
    }

    // Recomputed only for the log line below.
    ans = prec.attr("calculate_ising_matrix_bit_width")(splitted_ret, truncated_precision);
    log(kModule, "debug", "Matrix size after reducing precision: %s, precision: %s",
        py::tuple(splitted_ret.attr("shape"))[0], ans["precision"]);

    // The component receives either the split matrix or, after the fallback, the input truncated
    // to precision bits.
    py::object solutions = component.attr("solve")(splitted_ret);
    if (solutions.is_none() || !restore) return solutions;

    py::object restore_split_solution = imported("orvane.preprocess._splitprec").attr("restore_split_solution");
    py::object orvane_error = imported("orvane.core").attr("OrvaneError");
    py::list kept;
    // Each row is one spin vector over the split variables. restore_split_solution raises
    // OrvaneError when the copies of a variable disagree.
    for (py::handle row : solutions) {
        py::object solution;
        try {
            solution = restore_split_solution(row, last_idx);
        } catch (py::error_already_set& e) {
            // Errors other than OrvaneError are not copy conflicts and propagate unchanged.
            if (!e.matches(orvane_error)) throw;
            if (only_feasible) continue;  // copies disagree: drop the row
            // Keeps the spin of each input variable's last copy, which is what the restore returns
            // when the copies agree.
            solution = np.attr("asarray")(row)[last_idx];
        }
        kept.append(solution);
    }
    // With only_feasible, an empty list means every row had a conflict or no rows came back.
    // Without it, only a component that returned no rows reaches this point.
    if (kept.empty()) {
        if (only_feasible) raise_orvane("No feasible solution found");
        // The component returned no rows: no rows over the input variables.
        py::object dtype = py::hasattr(solutions, "dtype") ? solutions.attr("dtype") : py::object(py::str("int64"));
        return np.attr("empty")(py::make_tuple(0, m.n), py::arg("dtype") = dtype);
    }
    // Stacks the restored vectors as rows, each with one column per input variable.
    return np.attr("stack")(kept);
}

}  // namespace

PYBIND11_MODULE(_precreduce, m) {
    init_module(m, "PrecisionReducer: solve through truncation, splitting and restoring.",
                {"orvane._errors",
                 "orvane.core",
                 "orvane.core._matrix",
                 "orvane.preprocess._splitprec",
                 "orvane.preprocess._precision",
                 "numpy",
                 {"operator", on_call}},
                kModule);

    py::object cls = make_class(m, "PrecisionReducer", solver_bases(), kClassDoc);
    def_method(
        cls, "__init__",
        "self, component, precision=8, target_bits=None, only_feasible_solution=False, truncated_precision=20",
        [cls](py::object self, py::object component, py::object precision, py::object target_bits,
              py::object only_feasible_solution, py::object truncated_precision) {
            init(cls, self, component, precision, target_bits, only_feasible_solution, truncated_precision);
        },
        "Wrap `component` (an Ising solver; only its solve(matrix) is used).\n\n"
        "precision: bits per coefficient of the reduced matrix. target_bits: largest\n"
        "number of variables the reduced matrix may have (None: no limit).\n"
        "only_feasible_solution: drop spin vectors whose copies disagree.\n"
        "truncated_precision: bits of the first truncation.");
    def_method(cls, "_solve", "self, ising_matrix=None", &solve_reduced,
               "Reduce ising_matrix (or the matrix set), solve it with the component and return\n"
               "the spin vectors over the input variables, one per row (int64 for the\n"
               "solvers of this package). Returns the component's result unchanged when it is\n"
               "None or when the fallback sent the matrix unsplit.");
    finish_class(cls);
}
