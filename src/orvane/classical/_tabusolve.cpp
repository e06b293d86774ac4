// orvane.classical._tabusolve: TabuSearchOptimizer, adaptive-memory tabu search.
// Kernel: orvane/tabu.hpp.
//
// The optimizer keeps its whole state as ordinary attributes. A search loads
// them into the C++ engine (orvane/tabu.hpp), runs without the GIL and
// stores them back, so a search can be continued, inspected or pickled
// between calls. Random numbers (start configuration, tie-breaks) come from
// numpy's process-wide generator, so numpy.random.seed makes runs repeatable.
//
// Sparse input (any scipy.sparse format) is converted once to CSR and runs
// the CSR engine; nodiag_mat is then a CSR array too, and nothing n x n is
// built. A time_limit puts a deadline on the search, counted from the call.
//
// The state round trip (every attribute read, checked and written back) is
// the optimizer's contract, not the engine's; the prepared problems it keeps
// per optimizer are the kernel's (tabu::ProblemCache); the class's base
// (solve, set_matrix around _nodiag, the deadline rule, plain glue) and the
// attributes' start and reset are in _tabu_state.py, the recency window's
// attribute forms (read, checked and written back) in _window.py and the
// random glue in numpy_draws.hpp.
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include "convert.hpp"
#include "csr.hpp"
#include "pyclass.hpp"
#include "numpy_draws.hpp"
#include "signals.hpp"
#include "orvane/tabu.hpp"

using namespace orvane::bind;
namespace tabu = orvane::tabu;

namespace {

constexpr const char* kModule = "orvane.classical._tabusolve";
constexpr const char* kNoMatrix = "Ising matrix must be set";

// The optimizer's plain-Python side: starting attributes, what a new matrix
// resets, the sparse nodiag_mat as a scipy array.
py::module_ state() { return imported("orvane.classical._tabu_state"); }

constexpr const char* kClassDoc = R"(Adaptive-memory tabu search for Ising matrices.

The search alternates a constructive phase, which flips spins from -1 to +1
while that lowers the energy H(s) = -(s^T J s), and a destructive phase, which
flips spins from +1 to -1. The first flip that would not lower the energy is a
critical event: the configuration is offered to the solution pool, and enters
the recency memory (the last `recency_size` critical events) and the frequency
memory (all critical events), whose penalty steers the next choices. After a
critical event the phase makes `span` more flips; span control moves the span
between 1 and `span_control_p2`. Ties are broken with numpy's process-wide
random generator (seed it with numpy.random.seed for repeatable runs).

Parameters: max_iter (iterations per search), recency_size (recency window;
None means ceil(n / 10) for the first matrix), kmax (largest tabu depth),
span_control_p1, span_control_p2 (span control), size_limit (number of
distinct lowest-energy configurations kept), time_limit (seconds, or None:
a search, counted from the call of solve or _solve, ends within about
max(2 %, 0.2 s) of it and returns the best configurations reached by then,
at least one once the search began).

Sparse matrices: solve and set_matrix take any scipy.sparse matrix or array
(csr, csc, coo, ...), with the checks and messages of dense input; duplicate
entries are summed. The search is the same as on the dense matrix of the
same values (with the same numpy seed, the same rows and energies wherever
the sums are exact, as for integer matrices). A flip costs O(degree log n)
instead of O(n), but every critical event (two per iteration, about one
every three moves at the default span control) updates every spin's
memories and rebuilds the penalised move choice, O(n): a move still costs
O(n) on average, with a smaller constant. Nothing n x n is built: matrix is
kept as given, and nodiag_mat is a scipy.sparse.csr_array (int64 indices,
zero diagonal and zeros left out).

State carries over between searches on the same object (tabu depth, span
control, recency window, tabu penalty); the pool, memories and best
configuration are rebuilt for every matrix set.

Example::

    >>> J = -np.array([[0, 1, 0, 1, 1], [1, 0, 0, 1, 1], [0, 0, 0, 1, 1],
    ...                [1, 1, 1, 0, 1], [1, 1, 1, 1, 0]])
    >>> opt = TabuSearchOptimizer(10, size_limit=1)
    >>> opt.solve(J)          # random; a typical result
    array([[-1, -1, -1,  1,  1]])
    >>> opt._hamiltonian
    array([-8])
)";

// ---------------------------------------------------------------- attribute conversion

// A 1-D array of n numbers.
py::array_t<double, py::array::c_style> float_vector(py::handle obj, std::int64_t n, const std::string& what) {
    if (obj.is_none()) throw py::value_error(what + " is not set; " + kNoMatrix);
    auto a = as_array<double>(obj, what);
    if (a.ndim() != 1) throw py::value_error(what + " must be a 1-D array, got shape " + shape_text(a));
    if (a.shape(0) != n)
        throw py::value_error(size_mismatch(what, a.shape(0), n) +
                              " (the tabu memory carries over from a matrix of another size)");
    return a;
}

py::array_t<std::int64_t> spin_array(const std::vector<std::int8_t>& s) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(s.size()));
    std::int64_t* p = out.mutable_data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = s[i];
    return out;
}

// A 1-D array holding a copy of v.
template <class T>
py::array_t<T> array_of(const std::vector<T>& v) {
    return py::array_t<T>(static_cast<py::ssize_t>(v.size()), v.data());
}

constexpr std::int64_t kBig = std::int64_t(1) << 40;      // recency window, pool size
constexpr std::int64_t kSpanMax = std::int64_t(1) << 31;  // span control values (their products stay in range)
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

std::int64_t span_setting(py::handle value, const char* name) { return read_int(value, name, -kSpanMax, kSpanMax); }

// Span control's attributes: span, iter_span and direction.
tabu::SpanControl span_of(py::handle self) {
    tabu::SpanControl sc;
    sc.span = span_setting(self.attr("span"), "span");
    sc.iter_span = read_int(self.attr("iter_span"), "iter_span", kInt64Min, kInt64Max - 1);
    std::string direction = py::str(self.attr("direction"));
    if (direction != "increase" && direction != "decrease")
        throw py::value_error("direction must be 'increase' or 'decrease', got '" + direction + "'");
    sc.increase = direction == "increase";
    return sc;
}

void store_span(py::handle self, const tabu::SpanControl& sc) {
    self.attr("span") = sc.span;
    self.attr("iter_span") = sc.iter_span;
    self.attr("direction") = sc.increase ? "increase" : "decrease";
}

std::int64_t recency_size_of(py::handle self) { return read_int(self.attr("recency_size"), "recency_size", 1, kBig); }

// What this module keeps per optimizer, in its weak-keyed _PREPARED map: the
// engine's prepared problems and the nodiag_mat set_matrix built last, with
// the values they came from (tabu::ProblemCache), and the Python objects they
// were built with.
struct Prepared {
    tabu::ProblemCache cache;
    py::object problem_N;                // the nodiag_mat the dense problem was built with
    py::object built_N, built_sparse_N;  // set_matrix's last nodiag_mat (read-only)
    // During a call of solve, _solve or resume: the matrix set_matrix checked
    // and converted in it, so that nothing after it checks or converts again.
    int calls = 0;
    py::object checked_matrix;
    py::array_t<double, py::array::c_style> checked;
    bool holds(py::handle matrix) const { return calls > 0 && checked_matrix && matrix.is(checked_matrix); }
};

Prepared& prepared_of(py::handle self) {
    py::object cache = imported(kModule).attr("_PREPARED");
    py::object cap = cache.attr("get")(self);
    if (cap.is_none()) {
        cap = py::capsule(new Prepared(), [](void* q) { delete static_cast<Prepared*>(q); });
        cache[self] = cap;
    }
    return *static_cast<Prepared*>(py::capsule(cap).get_pointer());
}

// One call of solve, _solve or resume; what set_matrix checked in it is
// forgotten when the outermost one returns.
struct CallScope {
    Prepared& p;
    explicit CallScope(Prepared& prepared) : p(prepared) { ++p.calls; }
    ~CallScope() {
        if (--p.calls == 0) {
            p.checked_matrix = py::object();
            p.checked = {};
        }
    }
};

// The optimizer's matrix as a square float array: the one set_matrix checked
// in this call, or else rechecked for shape and finiteness (cheap), since
// the attribute may have been replaced.
struct MatrixView {
    py::array_t<double, py::array::c_style> array;
    std::int64_t n = 0;
    bool checked = false;  // set_matrix checked it, and built nodiag_mat from it, in this call
    const double* data() const { return array.data(); }
};

MatrixView matrix_of(py::handle self, const Prepared& p, bool check_finite = true) {
    py::object matrix = self.attr("matrix");
    if (matrix.is_none()) throw py::value_error(kNoMatrix);
    if (p.holds(matrix)) return {p.checked, p.checked.shape(0), true};
    MatrixView m{as_array<double>(matrix, "matrix")};
    if (m.array.ndim() != 2 || m.array.shape(0) != m.array.shape(1) || m.array.shape(0) == 0)
        throw py::value_error("matrix must be a non-empty square 2-D array, got shape " + shape_text(m.array));
    m.n = m.array.shape(0);
    if (check_finite && !orvane::all_finite(m.data(), static_cast<std::size_t>(m.n * m.n)))
        throw py::value_error("matrix must not contain NaN or infinity");
    return m;
}

bool read_only(py::handle obj) {
    return py::isinstance<py::array>(obj) && !py::bool_(obj.attr("flags").attr("writeable"));
}

// A CSR matrix for the cache, holding on to its arrays.
tabu::KeptCsr kept(const CsrMatrix& m) {
    PyObject* arrays = py::make_tuple(m.indptr, m.indices, m.data).release().ptr();
    return {m.view(), std::shared_ptr<const void>(arrays, [](const void* o) { Py_DECREF((PyObject*)o); })};
}

// ---------------------------------------------------------------- engine state

// Everything a search reads, converted; kept alive while the engine runs.
struct Loaded {
    MatrixView J;  // dense input
    py::array_t<double, py::array::c_style> N;
    bool own_N = false;               // N is set_matrix's read-only nodiag_mat
    std::optional<CsrMatrix> Jc, Nc;  // sparse input
    py::object nodiag;
    tabu::Inputs in;                         // the matrices above, as the engine reads them, and the settings
    const tabu::Problem* problem = nullptr;  // cached, or null
    tabu::State st;
    py::object pool;
};

void load_dense(py::handle self, Prepared& p, Loaded& L) {
    L.J = matrix_of(self, p, false);
    const std::int64_t n = L.in.n = L.J.n;
    L.nodiag = self.attr("nodiag_mat");
    L.own_N = L.nodiag.is(p.built_N) && read_only(L.nodiag);
    L.N = as_array<double>(dense_if_sparse(L.nodiag, "nodiag_mat"), "nodiag_mat");
    if (L.N.ndim() != 2 || L.N.shape(0) != n || L.N.shape(1) != n)
        throw py::value_error("size mismatch: nodiag_mat has shape " + shape_text(L.N) + " but the Ising matrix has " +
                              std::to_string(n) + " spins");
    L.in.J = L.J.data();
    L.in.N = L.N.data();
    L.problem = p.cache.find(L.in.J, L.in.N, n, L.J.checked, L.nodiag.is(p.problem_N) && read_only(L.nodiag));
    if (!L.problem && !(L.J.checked && L.own_N)) {  // values not seen before: check them
        if (!orvane::all_finite(L.in.J, static_cast<std::size_t>(n * n)))
            throw py::value_error("matrix must not contain NaN or infinity");
        if (!orvane::all_finite(L.in.N, static_cast<std::size_t>(n * n)))
            throw py::value_error("nodiag_mat must not contain NaN or infinity");
    }
}

// nodiag_mat for a sparse matrix: any scipy.sparse matrix (or a dense array),
// in CSR form.
CsrMatrix nodiag_csr(py::handle nodiag, std::int64_t n) {
    py::object N = py::reinterpret_borrow<py::object>(nodiag);
    if (!is_sparse(N)) {
        auto a = as_array<double>(N, "nodiag_mat");
        if (a.ndim() != 2 || a.shape(0) != n || a.shape(1) != n)
            throw py::value_error("size mismatch: nodiag_mat has shape " + shape_text(a) +
                                  " but the Ising matrix has " + std::to_string(n) + " spins");
        N = imported("scipy.sparse").attr("csr_array")(a);
    }
    py::tuple shape = N.attr("shape");
    if (shape.size() != 2 || shape[0].cast<std::int64_t>() != n || shape[1].cast<std::int64_t>() != n)
        throw py::value_error("size mismatch: nodiag_mat has shape " + std::string(py::str(shape)) +
                              " but the Ising matrix has " + std::to_string(n) + " spins");
    return as_csr_matrix(N, "nodiag_mat");
}

void load_sparse(py::handle self, Prepared& p, Loaded& L) {
    L.in.sparse = true;
    L.Jc = as_csr_matrix(self.attr("matrix"), "matrix");
    L.in.n = L.Jc->n();
    L.nodiag = self.attr("nodiag_mat");
    L.Nc = nodiag_csr(L.nodiag, L.in.n);
    L.in.Jc = L.Jc->view();
    L.in.Nc = L.Nc->view();
    L.in.derived = L.nodiag.is(p.built_sparse_N) && !py::bool_(L.nodiag.attr("data").attr("flags").attr("writeable")) &&
                   p.cache.built_from(L.in.Jc);
    L.problem = p.cache.find(L.in.Jc, L.in.Nc);
}

Loaded load(py::handle self, Prepared& p) {
    Loaded L;
    py::object matrix = self.attr("matrix");
    if (matrix.is_none() || self.attr("nodiag_mat").is_none() || self.attr("solution_pool").is_none())
        throw py::value_error(kNoMatrix);
    if (!p.holds(matrix) && is_sparse(matrix)) {
        load_sparse(self, p, L);
    } else {
        load_dense(self, p, L);
    }
    const std::int64_t n = L.in.n;
    tabu::State& st = L.st;

    st.x = read_spins(self.attr("x_conf"), n, "x_conf");
    py::object best = self.attr("best_solution"), best_h = self.attr("best_hamilton");
    if (!best.is_none()) st.best = read_spins(best, n, "best_solution");
    st.best_h = best_h.is_none() || best.is_none() ? std::numeric_limits<double>::infinity()
                                                   : read_float(best_h, "best_hamilton");
    st.penalty_recency = read_float(self.attr("penalty_recency"), "penalty_recency");
    auto rec = float_vector(self.attr("recency"), n, "recency");
    auto freq = float_vector(self.attr("frequency"), n, "frequency");
    st.recency.assign(rec.data(), rec.data() + n);
    st.frequency.assign(freq.data(), freq.data() + n);
    py::object tv_obj = self.attr("tabu_value");
    const bool tv_scalar = numpy().attr("ndim")(tv_obj).cast<int>() == 0;
    auto tv = as_array<double>(tv_obj, "tabu_value");  // at least 1-D
    if (tv_scalar) {
        st.tabu.assign(static_cast<std::size_t>(n), tv.data()[0]);
        st.tabu_scalar = true;
    } else if (tv.ndim() == 1 && tv.shape(0) == n) {
        st.tabu.assign(tv.data(), tv.data() + n);
    } else {
        throw py::value_error("size mismatch: tabu_value has shape " + shape_text(tv) + " but the Ising matrix has " +
                              std::to_string(n) +
                              " spins (the tabu memory carries over from a matrix of another size)");
    }

    // The recency window, read and checked by the support layer: whole
    // configurations, then later ones as the positions where each differs
    // from the one before.
    py::tuple window = imported("orvane.classical._window").attr("parts")(self.attr("last_t"), n);
    auto rows = window[0].cast<py::array_t<std::int8_t, py::array::c_style>>();
    for (py::ssize_t r = 0; r < rows.shape(0); ++r) st.window.push({rows.data() + r * n, rows.data() + (r + 1) * n});
    for (py::handle step : window[1]) {
        auto positions = step.cast<py::array_t<std::int64_t, py::array::c_style>>();
        st.window.push_step({positions.data(), positions.data() + positions.size()});
    }
    st.k = read_int(self.attr("k"), "k", kInt64Min, kInt64Max);
    st.ct_var = read_int(self.attr("ct_var"), "ct_var", kInt64Min, kInt64Max);
    st.ct_span = read_int(self.attr("ct_span"), "ct_span", kInt64Min, kInt64Max);
    st.iterations = read_int(self.attr("iterations"), "iterations", kInt64Min, kInt64Max - 1);
    st.span = span_of(self);

    tabu::Settings& set = L.in.settings;
    set.max_iter = read_float(self.attr("max_iter"), "max_iter");
    set.recency_size = recency_size_of(self);
    set.kmax = read_int(self.attr("kmax"), "kmax", kInt64Min, kInt64Max);
    set.p1 = span_setting(self.attr("span_control_p1"), "span_control_p1");
    set.p2 = span_setting(self.attr("span_control_p2"), "span_control_p2");
    L.pool = self.attr("solution_pool");
    py::object limit = py::hasattr(L.pool, "size_limit") ? L.pool.attr("size_limit") : self.attr("size_limit");
    set.size_limit = read_int(limit, "size_limit", 0, kBig);
    return L;
}

void store(py::handle self, const Loaded& L, const std::vector<tabu::PoolEntry>& offered) {
    const tabu::State& st = L.st;
    self.attr("x_conf") = spin_array(st.x);
    if (!st.best.empty()) {
        self.attr("best_solution") = spin_array(st.best);
        self.attr("best_hamilton") = py::float_(st.best_h);
    }
    self.attr("recency") = array_of(st.recency);
    self.attr("frequency") = array_of(st.frequency);
    py::list steps;
    for (const auto& step : st.window.steps()) steps.append(array_of(step));
    self.attr("last_t") =
        imported("orvane.classical._window").attr("attribute")(array_of(st.window.oldest()), steps, L.in.sparse);
    if (!st.tabu_scalar) self.attr("tabu_value") = array_of(st.tabu);
    self.attr("k") = st.k;
    self.attr("ct_var") = st.ct_var;
    self.attr("ct_span") = st.ct_span;
    self.attr("iterations") = st.iterations;
    store_span(self, st.span);
    // The engine's pool holds the lowest of this run's critical events in the
    // order they were first reached; offering them in that order leaves the
    // pool as if every event had been pushed as it happened.
    py::object push = L.pool.attr("push");
    for (const auto& e : offered) push(spin_array(e.x), py::float_(e.energy));
}

// Keep a problem built for the loaded matrices for the next searches.
void remember(Prepared& p, std::unique_ptr<tabu::Problem> fresh, const Loaded& L) {
    if (L.in.sparse) {
        p.cache.keep(std::move(fresh), kept(*L.Jc), kept(*L.Nc));
        return;
    }
    p.cache.keep(std::move(fresh), L.in.J, L.in.N, L.in.n, L.J.checked, L.own_N);
    p.problem_N = L.nodiag;
}

// What a call on the engine does: a step, whose state is stored back (a whole
// search, or one phase: val = +1 constructive, -1 destructive), or a look at
// the state that stores nothing back (the energy change of every single
// flip, or the move choice for a flip to val).
enum class Work { Search, Phase, NetIncrease, Choose };

using Deadline = std::optional<double>;  // seconds on time.monotonic()'s clock

// The deadline of a search that starts now (the rule is the support layer's).
Deadline deadline_of(py::handle self, py::handle time_limit = py::none()) {
    py::object at = state().attr("deadline_at")(self, time_limit);
    return at.is_none() ? Deadline() : Deadline(at.cast<double>());
}

// Load the state, run the engine without the GIL and, after a step, store the
// state back; a look returns what it saw.
py::object run_engine(py::handle self, Work work, Deadline deadline = std::nullopt, int val = 0) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    if (work == Work::Search && deadline && std::chrono::duration<double>(now).count() >= *deadline) {
        // Setting the matrix took the whole budget: no move fits; the pool keeps the start.
        self.attr("solution_pool").attr("push")(self.attr("x_conf"), self.attr("_x_val"));
        return py::none();
    }
    Prepared& p = prepared_of(self);
    Loaded L = load(self, p);
    std::vector<tabu::PoolEntry> offered;
    std::uint64_t flips = 0;
    std::vector<double> changes;
    std::pair<std::int64_t, double> choice;
    GlobalDraws draws;
    SearchCancel cancel(draws, work == Work::Search);  // Ctrl-C ends a search with its best so far
    if (deadline) cancel.set_monotonic_deadline(*deadline);
    std::unique_ptr<tabu::Problem> fresh;
    {
        py::gil_scoped_release nogil;
        if (!L.problem) {
            fresh = std::make_unique<tabu::Problem>(L.in);
            L.problem = fresh.get();
        }
        tabu::Search search(*L.problem, L.in, L.st, draws);
        if (work == Work::NetIncrease)
            changes = search.net_increase();
        else if (work == Work::Choose)
            choice = search.choose(val);
        else {
            if (work == Work::Search)
                search.run(cancel);
            else
                search.phase(val);
            search.store();
            offered = search.pool();
            flips = search.flips();
        }
    }
    if (fresh) remember(p, std::move(fresh), L);
    if (work == Work::NetIncrease) return array_of(changes);
    if (work == Work::Choose) return py::make_tuple(choice.first, choice.second);
    store(self, L, offered);
    self.attr("_flips") = flips;
    cancel.check();
    cancel.taken_interrupt("the tabu search");
    return py::none();
}

// ---------------------------------------------------------------- methods

void init_optimizer(py::object cls, py::object self, py::object max_iter, py::object recency_size, py::object kmax,
                    py::object p1, py::object p2, py::object size_limit, py::object time_limit) {
    super_attr(cls, self, "__init__")();
    if (!(read_float(max_iter, "max_iter") >= 1))
        throw py::value_error("max_iter must be at least 1, got " + repr_text(max_iter));
    if (!recency_size.is_none()) read_int(recency_size, "recency_size", 1, kBig);
    read_int(kmax, "kmax", kInt64Min, kInt64Max);
    span_setting(p1, "span_control_p1");
    span_setting(p2, "span_control_p2");
    read_int(size_limit, "size_limit", 0, kBig);
    imported("orvane.common._deadline").attr("check_time_limit")(time_limit);  // the one rule
    state().attr("fresh")(self, max_iter, recency_size, kmax, p1, p2, size_limit, time_limit);
}

// _nodiag for sparse input: nodiag_mat as a read-only CSR array (reused
// while the matrix keeps its values).
py::tuple sparse_nodiag(py::object self, Prepared& p, py::object ising_matrix) {
    CsrMatrix J = as_csr_matrix(ising_matrix, "ising_matrix");
    const std::int64_t n = J.n();
    check_energy_sum(J.data.data(), static_cast<std::size_t>(J.nnz()), "ising_matrix");
    if (p.built_sparse_N && py::object(self.attr("nodiag_mat")).is(p.built_sparse_N) && p.cache.built_from(J.view()))
        return py::make_tuple(p.built_sparse_N, n, p.cache.built_sparse_top());
    double top = 0;
    tabu::CsrOwned N;
    {
        py::gil_scoped_release nogil;
        N = tabu::nodiag_matrix(J.view(), top);
    }
    p.built_sparse_N = state().attr("frozen_csr")(array_of(N.data), array_of(N.indices), array_of(N.indptr), n);
    self.attr("nodiag_mat") = p.built_sparse_N;
    p.cache.built(kept(J), top);
    return py::make_tuple(p.built_sparse_N, n, top);
}

// set_matrix's compiled part: checks a new matrix and returns (nodiag_mat, n, max |J_ij|).
py::tuple nodiag(py::object self, py::object ising_matrix) {
    Prepared& p = prepared_of(self);
    if (is_sparse(ising_matrix)) return sparse_nodiag(self, p, ising_matrix);
    auto J = as_array<double>(checked_square(ising_matrix, "ising_matrix"), "ising_matrix");
    const std::int64_t n = J.shape(0);
    const auto count = static_cast<std::size_t>(n * n);
    // The same values as the matrix set last, with its nodiag_mat still in
    // place: keep that nodiag_mat (it is what would be rebuilt).
    if (!(p.built_N && py::object(self.attr("nodiag_mat")).is(p.built_N) && read_only(p.built_N) &&
          p.cache.built_from(J.data(), count))) {
        check_finite(J.data(), n, "ising_matrix");
        check_energy_range(J.data(), n, "ising_matrix");
        py::array_t<double> built({n, n});
        double top;
        {
            py::gil_scoped_release nogil;
            top = tabu::nodiag_matrix(J.data(), n, built.mutable_data());
        }
        built.attr("setflags")(py::arg("write") = false);  // derived state: rebuilt, never edited
        p.built_N = built;
        p.cache.built(J.data(), count, top);
    }
    if (p.calls > 0) {  // the search in this call takes J as it is
        p.checked_matrix = ising_matrix;
        p.checked = J;
    }
    return py::make_tuple(p.built_N, n, p.cache.built_top());
}

std::int64_t size_of(py::handle self) {
    if (self.attr("size").is_none()) throw py::value_error(kNoMatrix);
    return read_int(self.attr("size"), "size", 1, kInt64Max);
}

void init_solution(py::object self, py::object solution) {
    const std::int64_t n = size_of(self);
    state().attr("start")(self, solution.is_none() ? py::object(py::none())
                                                   : py::object(spin_array(read_spins(solution, n, "solution"))));
}

double sampler(py::object self, py::object solution_vector) {
    const Prepared& p = prepared_of(self);
    py::object matrix = self.attr("matrix");
    if (!p.holds(matrix) && !matrix.is_none() && is_sparse(matrix)) {
        CsrMatrix J = as_csr_matrix(matrix, "matrix");
        std::vector<std::int8_t> s = read_spins(solution_vector, J.n(), "solution_vector");
        return tabu::energy(J.view(), s.data());
    }
    MatrixView J = matrix_of(self, p);
    std::vector<std::int8_t> s = read_spins(solution_vector, J.n, "solution_vector");
    return orvane::energy(J.data(), J.n, s.data());
}

int val_of(py::handle val) {
    std::int64_t v = read_int(val, "val", -1, 1);
    if (v == 0) throw py::value_error("val must be +1 or -1");
    return static_cast<int>(v);
}

// _engine: one phase, or a look at the state (the support layer's glue names them).
py::object engine_call(py::object self, const std::string& work, py::object val) {
    if (work == "net_increase") return run_engine(self, Work::NetIncrease);
    if (work != "phase" && work != "choose")
        throw py::value_error("work must be 'phase', 'net_increase' or 'choose', got '" + work + "'");
    return run_engine(self, work == "phase" ? Work::Phase : Work::Choose, std::nullopt, val_of(val));
}

// A memory attribute of n values, updated by `f` on a copy, stored back.
template <class F>
void update_memory(py::handle self, const char* name, F&& f) {
    const std::int64_t n = size_of(self);
    auto current = float_vector(self.attr(name), n, name);
    std::vector<double> v(current.data(), current.data() + n);
    f(v.data(), n);
    self.attr(name) = array_of(v);
}

void update_recency(py::object self, py::object x_last) {
    const std::int64_t t = recency_size_of(self);
    const std::int64_t n = size_of(self);
    py::object window = self.attr("last_t");  // a list or a RecencyWindow, changed in place
    const std::vector<std::int8_t> x = read_spins(x_last, n, "x_last");
    std::vector<std::int8_t> oldest;
    if (static_cast<std::int64_t>(py::len(window)) > t - 1) oldest = read_spins(window[py::int_(0)], n, "last_t entry");
    update_memory(self, "recency", [&](double* recency, std::int64_t len) {
        tabu::record_recency(recency, x.data(), oldest.empty() ? nullptr : oldest.data(), len);
    });
    if (!oldest.empty()) window.attr("pop")(0);
    window.attr("append")(spin_array(x));
}

void update_frequency(py::object self, py::object x_last) {
    const std::vector<std::int8_t> x = read_spins(x_last, size_of(self), "x_last");
    update_memory(self, "frequency",
                  [&](double* frequency, std::int64_t len) { tabu::record_frequency(frequency, x.data(), len); });
}

void update_tabu(py::object self) {
    self.attr("_update_recency")(self.attr("x_conf"));
    self.attr("_update_frequency")(self.attr("x_conf"));
    const std::int64_t n = size_of(self);
    auto recency = float_vector(self.attr("recency"), n, "recency");
    auto frequency = float_vector(self.attr("frequency"), n, "frequency");
    std::vector<double> tabu_value(static_cast<std::size_t>(n));
    tabu::tabu_penalty(recency.data(), frequency.data(), read_float(self.attr("penalty_recency"), "penalty_recency"),
                       read_float(self.attr("_penalty_frequency"), "_penalty_frequency"), tabu_value.data(), n);
    self.attr("tabu_value") = array_of(tabu_value);
}

void transfer(py::object self) {
    tabu::SpanControl sc = span_of(self);
    sc.transfer(span_setting(self.attr("span_control_p1"), "span_control_p1"),
                span_setting(self.attr("span_control_p2"), "span_control_p2"));
    store_span(self, sc);
}

py::object solve_tabu(py::object self, py::object ising_matrix, py::object solution) {
    CallScope scope(prepared_of(self));
    const Deadline deadline = deadline_of(self);
    state().attr("set_up")(self, ising_matrix, solution);
    run_engine(self, Work::Search, deadline);
    return self.attr("solution_pool").attr("get_solutions")();
}

// More iterations from where the last search stopped, with their own budget.
py::object resume(py::object self, py::object max_iter, py::object time_limit) {
    if (self.attr("x_conf").is_none() || self.attr("matrix").is_none())
        throw py::value_error("resume needs a search to continue: call solve(ising_matrix) first");
    if (!max_iter.is_none()) {
        if (!(read_float(max_iter, "max_iter") >= 1))
            throw py::value_error("max_iter must be at least 1, got " + repr_text(max_iter));
        self.attr("max_iter") = max_iter;
    }
    CallScope scope(prepared_of(self));
    run_engine(self, Work::Search, deadline_of(self, time_limit));
    return self.attr("solution_pool").attr("get_solutions")();
}

}  // namespace

PYBIND11_MODULE(_tabusolve, m) {
    init_module(m, "Adaptive-memory tabu search for Ising matrices.",
                {"orvane.core",
                 "orvane.core._matrix",
                 "orvane.common",
                 "orvane.usage._usagehook",
                 "numpy",
                 "weakref",
                 "orvane.classical._tabu_state",
                 {"operator", on_call},
                 {"orvane.classical._window", on_call},
                 {"numpy.random", on_call},
                 {"scipy.sparse", on_call},
                 {"orvane.common._interrupt", on_call},
                 {"orvane.common._deadline", on_call}});
    m.attr("_PREPARED") = imported("weakref").attr("WeakKeyDictionary")();
    // solve, set_matrix and the plain glue are the support layer's (classical/_tabu_state.py).
    py::object cls = make_class(m, "TabuSearchOptimizer", py::make_tuple(state().attr("TabuSearchBase")), kClassDoc);

    def_method(
        cls, "__init__",
        "self, max_iter, recency_size=None, kmax=3, span_control_p1=3, span_control_p2=7, size_limit=1, "
        "time_limit=None",
        [cls](py::object self, py::object max_iter, py::object recency_size, py::object kmax, py::object p1,
              py::object p2, py::object size_limit, py::object time_limit) {
            init_optimizer(cls, self, max_iter, recency_size, kmax, p1, p2, size_limit, time_limit);
        },
        "Create the optimizer with its settings; no matrix is set yet.");
    def_method(cls, "_nodiag", "self, ising_matrix", &nodiag,
               "set_matrix's compiled part: check ising_matrix and return (nodiag_mat, n, max |J_ij|).");
    def_method(cls, "init_solution", "self, solution=None", &init_solution,
               "Start from solution (copied), or from a random configuration: spin i is +1\n"
               "when the i-th of n standard-normal draws of numpy's process-wide generator\n"
               "is positive. Resets best_solution and best_hamilton to it.");
    def_method(cls, "_sampler", "self, solution_vector", &sampler,
               "Energy H(s) = -(s^T J s) of a spin vector under the current matrix.");
    def_method(cls, "_update_recency", "self, x_last", &update_recency,
               "Add x_last to the recency window of length recency_size (dropping the\n"
               "oldest configuration when full) and to the recency sum.");
    def_method(cls, "_update_frequency", "self, x_last", &update_frequency, "Add x_last to the frequency sum.");
    def_method(cls, "_update_tabu", "self", &update_tabu,
               "Record the current configuration as a critical event and recompute\n"
               "tabu_value = penalty_recency * recency + _penalty_frequency * frequency.");
    def_method(cls, "_engine", "self, work, val=0", &engine_call,
               "One call on the engine: work 'phase' (one phase towards val), or a look that\n"
               "stores nothing back: 'net_increase' (every single flip's energy change) or\n"
               "'choose' (the move choice for a flip to val, as (index, change); -1 when\n"
               "every spin already equals val).");
    def_method(cls, "_transfer", "self", &transfer, "One step of span control, made after every phase.");
    def_method(cls, "_solve", "self, ising_matrix=None, solution=None", &solve_tabu,
               "Run max_iter tabu iterations and return the pool's configurations.\n\n"
               "With ising_matrix, sets it and starts from solution (or a random start);\n"
               "with only solution, restarts from it; otherwise continues from the current\n"
               "state. Returns an int64 array, one configuration per row, lowest energy\n"
               "first. Ctrl-C stops after the current iteration, keeping the state. With\n"
               "time_limit, the search ends once that many seconds have passed since the call\n"
               "(of solve, when it called this), between two moves: the pool then holds the\n"
               "critical events reached so far, or the current configuration when there was\n"
               "none yet; iterations is reset as after a whole search.");
    def_method(cls, "resume", "self, max_iter=None, time_limit=None", &resume,
               "Continue the last search from its current state for max_iter more iterations\n"
               "(default: the attribute, which it then keeps), within time_limit seconds\n"
               "(default: the attribute); the memories and the pool carry over. Returns the\n"
               "pool's configurations, lowest energy first.");
    finish_class(cls);

    // Decorations.
    py::object track_data = imported("orvane.usage._usagehook").attr("track_data");
    py::setattr(cls, "_solve", track_data()(cls.attr("__dict__")["_solve"]));
}
