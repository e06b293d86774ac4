// orvane.classical._breakoutsearch: the breakout local search behind
// orvane.classical.BreakoutOptimizer (support layer: _breakout.py).
// Kernel: orvane/breakout.hpp (nodiag_mat from orvane/tabu.hpp).
#include <optional>
#include <vector>

#include "convert.hpp"
#include "csr.hpp"
#include "pyclass.hpp"
#include "signals.hpp"
#include "orvane/breakout.hpp"
#include "orvane/tabu.hpp"

using namespace orvane::bind;
namespace tabu = orvane::tabu;

namespace {

// The support layer (orvane.classical._breakout) has checked the settings;
// the matrix gets the checks of every Ising matrix here.
py::tuple breakout(py::object ising_matrix, py::object seed, py::object deadline, py::object max_moves,
                   py::object start, py::object keep, py::object target, py::object tuning) {
    // The plan starts from the kernel's defaults. When tuning is given it must hold jump_min,
    // jump_max, stagnation and directed_min, and a missing key raises a Python error on lookup;
    // tenure and max_jumps are read only when present.
    orvane::breakout::Plan plan;
    if (!tuning.is_none()) {
        py::dict t = tuning.cast<py::dict>();
        plan.jump_min = t["jump_min"].cast<double>();
        plan.jump_max = t["jump_max"].cast<double>();
        plan.stagnation = t["stagnation"].cast<std::int64_t>();
        plan.directed_min = t["directed_min"].cast<double>();
        if (t.contains("tenure")) plan.tenure = t["tenure"].cast<std::int64_t>();
        if (t.contains("max_jumps")) plan.max_jumps = t["max_jumps"].cast<std::int64_t>();
    }
    plan.seed = seed.cast<std::uint64_t>();
    // A max_moves of None reaches the kernel as 0.
    plan.max_moves = max_moves.is_none() ? 0 : max_moves.cast<std::uint64_t>();
    plan.keep = keep.cast<std::int64_t>();
    if (!target.is_none()) plan.target = target.cast<double>();
    // The true argument lets Ctrl-C end the search with the rows found so far, as the docstring
    // describes. The deadline is a time.monotonic() value.
    SignalCancel cancel(true);
    if (!deadline.is_none()) cancel.set_monotonic_deadline(deadline.cast<double>());
    // The branch below fills exactly one of csr and dense, and later code tests csr to choose the
    // sparse or dense engine.
    std::optional<CsrMatrix> csr;
    std::optional<IsingMatrix> dense;
    std::int64_t n;
    if (is_sparse(ising_matrix)) {
        csr = as_csr_matrix(ising_matrix, "ising_matrix");
        n = csr->n();
        // Sparse input gets check_energy_sum over its stored values only, while dense input gets
        // check_energy_range over all n x n entries.
        check_energy_sum(csr->data.data(), static_cast<std::size_t>(csr->nnz()), "ising_matrix");
    } else {
        dense = as_ising_matrix(ising_matrix);
        n = dense->n;
        check_energy_range(dense->data(), n, "ising_matrix");
    }
    // first must outlive the search, because plan.start keeps only a pointer into it.
    std::vector<std::int8_t> first;
    if (!start.is_none()) {
        first = read_spins(start, n, "start");
        plan.start = first.data();
    }
    orvane::breakout::Result found;
    {
        // The GIL is released until this block ends, so only C++ objects (csr, dense, first, plan)
        // may be used inside it.
        py::gil_scoped_release nogil;
        // Since s_i^2 = 1, each diagonal term s_i J_ii s_i equals J_ii for every spin vector. H =
        // -(s^T J s) therefore carries the constant -sum J_ii, which offset collects, and the
        // search runs on the matrix without its diagonal. For example, diagonal entries 2 and 3
        // give offset -5. In CSR every stored diagonal entry is subtracted, so duplicates add up.
        double top = 0, offset = 0;
        if (csr) {
            const orvane::CsrView J = csr->view();
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t k = J.indptr[i]; k < J.indptr[i + 1]; ++k)
                    if (J.indices[k] == i) offset -= J.data[k];
            const tabu::CsrOwned N = tabu::nodiag_matrix(J, top);
            found = orvane::breakout::search(N.view(), offset, plan, cancel);
        } else {
            // This is the n x n diagonal-free copy that nodiag_matrix fills for the dense engine.
            std::vector<double> N(static_cast<std::size_t>(n * n));
            top = tabu::nodiag_matrix(dense->data(), n, N.data());
            for (std::int64_t i = 0; i < n; ++i) offset -= dense->data()[i * n + i];
            found = orvane::breakout::search(N.data(), n, offset, plan, cancel);
        }
    }
    // These run after the GIL is taken back, because they may raise Python errors. If either
    // raises, no rows are built.
    cancel.check();
    cancel.taken_interrupt("the breakout search");
    // The array has one row per kept minimum and n columns; row r is filled from offset r * n.
    auto rows = new_int_array(static_cast<std::int64_t>(found.kept.size()), n);
    for (std::size_t r = 0; r < found.kept.size(); ++r)
        std::copy(found.kept[r].x.begin(), found.kept[r].x.end(), rows.mutable_data() + r * n);
    py::dict info;
    info["moves"] = found.moves;
    info["local_minima"] = found.local_minima;
    info["random_jumps"] = found.random_jumps;
    py::list trace;
    for (double h : found.trace) trace.append(h);
    info["trace"] = trace;
    // Both flags come from cancel, so they tell why the search stopped before max_moves or target.
    info["timed_out"] = cancel.timed_out();
    info["interrupted"] = cancel.interrupted();
    return py::make_tuple(rows, info);
}

}  // namespace

PYBIND11_MODULE(_breakoutsearch, m) {
    init_module(m, "Breakout local search for Ising matrices.",
                {"orvane.core._matrix", "numpy", {"orvane.common._interrupt", on_call}});
    // The signature string gives the Python-side defaults, such as keep=1 and None for every
    // optional limit.
    def_function(m, "search",
                 "ising_matrix, seed, deadline=None, max_moves=None, start=None, keep=1, target=None, tuning=None",
                 &breakout,
                 "Breakout local search on ising_matrix (dense or scipy.sparse): rows of the kept\n"
                 "local minima (distinct, lowest energy first) and a dict of counts. Runs until\n"
                 "max_moves flips, the time.monotonic() deadline, an energy at or below target\n"
                 "or Ctrl-C (then the rows found so far, interrupted true); tuning: a dict of\n"
                 "jump_min, jump_max, stagnation, directed_min and optionally tenure and\n"
                 "max_jumps. info['trace'] holds the best energy each time it fell. See\n"
                 "orvane.classical.BreakoutOptimizer.");
}
