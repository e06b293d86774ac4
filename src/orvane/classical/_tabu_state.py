"""The tabu search optimizer's plain-Python side: its base class (solve with
its deadline, set_matrix around the compiled nodiag_mat, the energy, count,
penalty, phase and move-choice glue), the attributes a new optimizer starts
with, what setting a matrix resets, and nodiag_mat for sparse input as a
scipy array. The search and the checks of its state are compiled
(``_tabusolve``)."""
from __future__ import annotations

import weakref

import numpy as np

from orvane.common import HeapUniquePool
from orvane.common._deadline import Deadline
from orvane.core import IsingSolver, QuboSolver, get_sorted_solutions

# The deadline solve() sets for the _solve it calls (seconds on time.monotonic()'s clock), per optimizer.
_SOLVE_DEADLINES = weakref.WeakKeyDictionary()


class TabuSearchBase(IsingSolver, QuboSolver):
    """The optimizer's calls and glue that are plain Python; the concrete
    class (``_tabusolve.TabuSearchOptimizer``) adds the search, the state
    checks and the hooks ``_nodiag(ising_matrix)``, which checks a new matrix
    and returns ``(nodiag_mat, n, max |J_ij|)``, and ``_engine(work, val)``,
    one phase or one look at the state on the compiled engine."""

    def set_matrix(self, ising_matrix=None):
        """Set the Ising matrix and rebuild what depends on it.

        Builds nodiag_mat = -(J + J^T) / 2 with a zero diagonal, a new solution pool,
        penalty_recency = max |J_ij| and zeroed recency and frequency memories;
        recency_size, if None, becomes ceil(n / 10). The recency window, tabu
        penalty, depth and span control carry over. Without a matrix, keeps the
        current one; raises ValueError if there is none. A scipy.sparse matrix is
        kept as given and nodiag_mat is then a scipy.sparse.csr_array (zeros left
        out); nothing n x n is built."""
        if ising_matrix is not None:
            nodiag, n, top = self._nodiag(ising_matrix)
            super().set_matrix(ising_matrix)
            adopt(self, nodiag, n, top)
        if self.matrix is None:
            raise ValueError("Ising matrix must be set")

    @property
    def _x_val(self):
        """Energy of the current configuration x_conf."""
        return self._sampler(self.x_conf)

    @property
    def _penalty_frequency(self):
        """Weight of the frequency memory: penalty_recency / 1000 * iterations."""
        return self.penalty_recency / 1000 * self.iterations

    def _count(self, val):
        """Number of spins of x_conf equal to val."""
        if self.x_conf is None:
            raise ValueError("Ising matrix must be set")
        return np.count_nonzero(np.asarray(self.x_conf) == val)

    def _net_increase(self):
        """Energy change of flipping each spin alone: d_i = -4 x_i sum_j N_ij x_j."""
        return self._engine("net_increase")

    def _j_star(self, val):
        """Choose the spin to flip to val (+1 or -1): (index, plain energy change).

        Minimises the energy change, plus val * tabu_value while ct_var <= k, over
        the spins not yet at val; exact ties are broken uniformly at random with
        numpy's process-wide generator."""
        j, d = self._engine("choose", val)
        if j < 0:
            raise ValueError("every spin of x_conf already equals val")
        return j, d

    def _constructive(self):
        """One constructive phase: greedy flips from -1 to +1, the critical event,
        then the span flips."""
        self._engine("phase", 1)

    def _destructive(self):
        """One destructive phase: greedy flips from +1 to -1, the critical event,
        then the span flips."""
        self._engine("phase", -1)

    def solve(self, ising_matrix=None, negtail_flip=True, sort_solutions=False, solution=None):
        """Solve ising_matrix: an int64 array of spin vectors, one per row.

        negtail_flip: whether to apply the negative-tail flip (negate rows ending in
        -1). sort_solutions: whether to sort the solutions by energy. solution: the
        initial configuration. The energies are stored in _hamiltonian."""
        # The time limit counts from here; _solve takes the deadline over and sets the matrix (once: a dense
        # set-up costs seconds at 10^4 spins).
        _SOLVE_DEADLINES[self] = Deadline.of(getattr(self, "time_limit", None)).at
        try:
            solutions = self._solve(ising_matrix, solution=solution)
        finally:
            _SOLVE_DEADLINES.pop(self, None)
        rows, self._hamiltonian = get_sorted_solutions(self.matrix, solutions, 0, negtail_flip, sort_solutions)
        return rows


def deadline_at(opt, time_limit=None):
    """The deadline of a search that starts now, in seconds on time.monotonic()'s clock, or None: now +
    ``time_limit`` when given (checked), else the one solve() set, else now + the ``time_limit`` attribute."""
    if time_limit is None:
        if _SOLVE_DEADLINES.get(opt) is not None:
            return _SOLVE_DEADLINES[opt]
        time_limit = getattr(opt, "time_limit", None)
    return Deadline.of(time_limit).at


def fresh(opt, max_iter, recency_size, kmax, span_control_p1, span_control_p2, size_limit, time_limit):
    """The settings as given (already checked) and the state before any matrix."""
    opt.max_iter = max_iter
    opt.recency_size = recency_size
    opt.kmax = kmax
    opt.span_control_p1 = span_control_p1
    opt.span_control_p2 = span_control_p2
    opt.size_limit = size_limit
    opt.time_limit = time_limit
    opt.matrix = None
    opt.nodiag_mat = None
    opt.size = None
    opt.x_conf = None
    opt.best_solution = None
    opt.best_hamilton = None
    opt.solution_pool = None
    opt.penalty_recency = None
    opt.recency = None
    opt.last_t = []
    opt.frequency = None
    opt.tabu_value = 0
    opt.k = 1
    opt.span = 1
    opt.iter_span = 0
    opt.direction = "increase"
    opt.ct_var = 0
    opt.ct_span = 0
    opt.iterations = 0


def adopt(opt, nodiag, n, top):
    """The state sized by a new matrix of n spins (already stored as
    ``opt.matrix``): its nodiag_mat, a fresh pool, zeroed memories and the
    recency penalty ``top`` = max |J_ij|; the recency window, tabu penalty,
    depth and span control carry over."""
    opt.nodiag_mat = nodiag
    opt.size = n
    opt.solution_pool = HeapUniquePool(opt.matrix, n, opt.size_limit)
    if opt.recency_size is None:
        opt.recency_size = (n + 9) // 10
    opt.penalty_recency = float(top)
    opt.recency = np.zeros(n)
    opt.frequency = np.zeros(n)


def frozen_csr(data, indices, indptr, n):
    """nodiag_mat for sparse input: an n x n ``scipy.sparse.csr_array`` over
    these arrays themselves (int64 indices, whatever scipy would choose),
    made read-only: derived state is rebuilt, never edited."""
    import scipy.sparse

    for a in (data, indices, indptr):
        a.setflags(write=False)
    csr = scipy.sparse.csr_array((data, indices, indptr), shape=(n, n))
    csr.indptr, csr.indices, csr.data = indptr, indices, data
    return csr


def start(opt, x):
    """Start from spin vector ``x`` (already checked), or, for None, from a
    random configuration: spin i is +1 when the i-th of n standard-normal
    draws of numpy's process-wide generator is positive."""
    if x is None:
        x = np.where(np.random.standard_normal(opt.size) > 0, 1, -1).astype(np.int64)
    opt.x_conf = x
    opt.best_solution = x.copy()
    opt.best_hamilton = opt._sampler(x)


def set_up(opt, ising_matrix, solution):
    """What a search starts from: a new matrix and its start, a restart from
    ``solution``, or the state where the last search stopped."""
    if ising_matrix is not None:
        opt.set_matrix(ising_matrix)
        opt.init_solution(solution)
    elif solution is not None:
        opt.init_solution(solution)
    else:
        opt.set_matrix()
        if opt.x_conf is None:
            opt.init_solution()
