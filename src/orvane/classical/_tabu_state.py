"""The tabu search optimizer's plain-Python side: the attributes a new
optimizer starts with, what setting a matrix resets, and nodiag_mat for
sparse input as a scipy array. The search and the checks of its state are
compiled (``_tabusolve``)."""
from __future__ import annotations

import numpy as np

from orvane.common import HeapUniquePool
from orvane.core import get_sorted_solutions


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


def sorted_rows(opt, solutions, negtail_flip, sort_solutions):
    """The pool's rows as solve returns them; their energies go to _hamiltonian."""
    rows, opt._hamiltonian = get_sorted_solutions(opt.matrix, solutions, 0, negtail_flip, sort_solutions)
    return rows


def count(opt, val):
    """Number of spins of x_conf equal to val."""
    if opt.x_conf is None:
        raise ValueError("Ising matrix must be set")
    return np.count_nonzero(np.asarray(opt.x_conf) == val)


def penalty_frequency(opt):
    """Weight of the frequency memory: penalty_recency / 1000 * iterations."""
    return opt.penalty_recency / 1000 * opt.iterations
