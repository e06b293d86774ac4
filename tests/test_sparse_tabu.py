"""TabuSearchOptimizer on scipy.sparse matrices: the same search as on the
dense matrix of the same values, the dense checks and messages, no n x n
allocation, and time limits."""
import pickle
import time

import numpy as np
import pytest
import scipy.sparse as sp
from conftest import energies, random_matrix

import orvane as ov
from orvane.classical._window import RecencyWindow

Tabu = ov.classical.TabuSearchOptimizer

FORMATS = [sp.csr_array, sp.csc_array, sp.coo_array, sp.csr_matrix, sp.coo_matrix, sp.lil_array, sp.dok_array]


WORKED6 = np.array([[0, 2, -1, 0, 1, 0], [2, 0, 0, -3, 0, 1], [-1, 0, 0, 1, 2, 0], [0, -3, 1, 0, 0, -2],
                    [1, 0, 2, 0, 0, 1], [0, 1, 0, -2, 1, 0]])


def _sparse_int(rng, n, density=0.1):
    A = np.triu(rng.integers(-3, 4, size=(n, n)) * (rng.random((n, n)) < density), 1)
    return A + A.T


def _banded(rng, n, width=3):
    A = sum(np.diag(rng.integers(-5, 6, size=n - k), k) for k in range(1, width + 1))
    return A + A.T


def _sparse_float(rng, n, density=0.15):
    A = np.triu(rng.normal(size=(n, n)) * (rng.random((n, n)) < density), 1)
    return A + A.T


MATRICES = {
    "int sparse": lambda rng: _sparse_int(rng, 40),
    "int banded": lambda rng: _banded(rng, 50),
    "int with a diagonal, not symmetric": lambda rng: np.tril(random_matrix(rng, 25, "int-nonsymmetric"), 2),
    "int ties": lambda rng: _sparse_int(rng, 60, 0.05).clip(-1, 1),
    "quarters": lambda rng: _sparse_int(rng, 30, 0.3) / 4,
    "float sparse": lambda rng: _sparse_float(rng, 45),
    "float dense": lambda rng: random_matrix(rng, 20, "float"),
    "one spin": lambda rng: np.array([[2]]),
    "no couplings": lambda rng: np.zeros((6, 6), dtype=int),
}


def _state(opt):
    return (opt.x_conf, opt.best_solution, opt.best_hamilton, opt.tabu_value, opt.recency, opt.frequency,
            opt.last_t, opt.k, opt.span, opt.iter_span, opt.direction, opt.ct_var, opt.ct_span, opt.iterations)


def _assert_same_state(a, b):
    for x, y in zip(_state(a), _state(b), strict=True):
        if isinstance(x, list):
            assert len(x) == len(y) and all(np.array_equal(u, v) for u, v in zip(x, y))
        else:
            assert np.array_equal(x, y)


def _with_explicit_zeros(S):
    """The same values with stored zeros and duplicates that sum to them
    exactly (COO)."""
    coo = sp.coo_array(S)
    last = S.shape[0] - 1
    rows = np.concatenate([coo.row, coo.row, [0, last]])
    cols = np.concatenate([coo.col, coo.col, [last, 0]])
    data = np.concatenate([coo.data * 2, -coo.data, [0, 0]]).astype(coo.data.dtype)
    return sp.coo_array((data, (rows, cols)), shape=coo.shape)


@pytest.mark.parametrize("name", list(MATRICES))
def test_same_search_as_dense(name):
    J = MATRICES[name](np.random.default_rng(len(name)))
    np.random.seed(7)
    dense = Tabu(30, size_limit=4)
    expected = dense._solve(J)
    inputs = [fmt(J) for fmt in FORMATS] + [_with_explicit_zeros(J)]
    for S in inputs:
        np.random.seed(7)
        opt = Tabu(30, size_limit=4)
        out = opt._solve(S)
        assert np.array_equal(out, expected), type(S).__name__
        assert np.array_equal(opt.solution_pool.get_energies(), dense.solution_pool.get_energies())
        _assert_same_state(opt, dense)
    # A second search on the same object carries over the same way.
    np.random.seed(8)
    dense._solve(J)
    np.random.seed(8)
    opt._solve(S)
    _assert_same_state(opt, dense)


@pytest.mark.parametrize("fmt", [sp.csr_array, sp.coo_matrix])
def test_solve_gives_the_dense_rows_and_energies(fmt):
    J = _sparse_int(np.random.default_rng(3), 80)
    np.random.seed(1)
    dense = Tabu(20, size_limit=5)
    rows = dense.solve(J, sort_solutions=True)
    np.random.seed(1)
    opt = Tabu(20, size_limit=5)
    assert np.array_equal(opt.solve(fmt(J), sort_solutions=True), rows)
    assert np.array_equal(opt._hamiltonian, dense._hamiltonian)
    assert np.array_equal(opt._hamiltonian, energies(J, rows))


def test_sparse_state_and_methods():
    J = _sparse_int(np.random.default_rng(5), 30)
    dense, opt = Tabu(5), Tabu(5)
    dense.set_matrix(J)
    opt.set_matrix(sp.coo_array(J))
    N = opt.nodiag_mat
    assert isinstance(N, sp.csr_array) and N.indices.dtype == np.int64 and not N.data.flags.writeable
    assert np.array_equal(N.toarray(), dense.nodiag_mat) and N.nnz == np.count_nonzero(dense.nodiag_mat)
    assert (opt.size, opt.recency_size, opt.penalty_recency) == (dense.size, dense.recency_size, dense.penalty_recency)
    opt.set_matrix(sp.csc_array(J))  # the same values: nodiag_mat is kept
    assert opt.nodiag_mat is N
    start = np.where(np.arange(30) % 3, 1, -1)
    for o in (dense, opt):
        o.init_solution(start)
    assert opt._x_val == dense._x_val == energies(J, start)[0]
    assert np.array_equal(opt._net_increase(), dense._net_increase())
    for val in (1, -1):
        np.random.seed(val + 2)
        a = dense._j_star(val)
        np.random.seed(val + 2)
        assert opt._j_star(val) == a
    # Pickled midway, the copy continues as the original does.
    opt._solve()
    clone = pickle.loads(pickle.dumps(opt))
    np.random.seed(4)
    a = opt._solve()
    np.random.seed(4)
    assert np.array_equal(clone._solve(), a)


def _bad(dense):
    return [dense, sp.coo_array(dense)]


@pytest.mark.parametrize("dense, exc", [
    (np.ones((3, 4)), ValueError),
    (np.zeros((0, 0)), ValueError),
    (np.array([[0, np.nan], [np.nan, 0]]), ValueError),
    (np.array([[0, np.inf], [1, 0]]), ValueError),
    (np.array([[0, 1e300], [1e300, 0]]), ValueError),
    (np.array([[0, 1j], [1j, 0]]), TypeError),
])
def test_bad_sparse_input_gets_the_dense_message(dense, exc):
    messages = []
    for J in (dense, sp.coo_array(dense)):
        with pytest.raises(exc) as info:
            Tabu(3).solve(J)
        messages.append(str(info.value))
    assert messages[0] == messages[1]
    assert "ising_matrix" in messages[0]


def _random_graph(n, degree, seed):
    rng = np.random.default_rng(seed)
    m = n * degree // 2
    i, j = rng.integers(0, n, m), rng.integers(0, n, m)
    keep = i != j
    A = sp.coo_array((rng.choice([-1, 1], keep.sum()), (i[keep], j[keep])), shape=(n, n))
    return (A + A.T).tocsr()


def test_large_sparse_problem_needs_no_dense_matrix():
    # n x n doubles would take 720 GB.
    n = 300_000
    J = _random_graph(n, 4, 0)
    opt = Tabu(2)
    np.random.seed(0)
    rows = opt.solve(J)
    assert rows.shape == (1, n) and opt._hamiltonian[0] == opt.best_hamilton < 0
    assert isinstance(opt.nodiag_mat, sp.csr_array)


@pytest.mark.parametrize("sparse", [True, False])
def test_time_limit_ends_a_longer_search_with_its_best(sparse):
    J = _random_graph(3000, 4, 1)
    opt = Tabu(10 ** 9, size_limit=3, time_limit=0.3)
    np.random.seed(2)
    began = time.monotonic()
    rows = opt.solve(J if sparse else J.toarray())
    assert time.monotonic() - began < 30  # ended, far before 10^9 iterations
    assert 1 <= rows.shape[0] <= 3 and opt.iterations == 0
    assert opt.best_hamilton == opt._hamiltonian.min() == energies(J.toarray(), opt.best_solution)[0]
    # The state stays usable: a search without a limit continues from it.
    opt.time_limit, opt.max_iter = None, 2
    assert opt._solve().shape[1] == 3000


def test_time_limit_within_the_first_descent_returns_where_it_got():
    J = _random_graph(400_000, 4, 2)
    opt = Tabu(10, time_limit=0.01)
    np.random.seed(3)
    opt.set_matrix(J)
    opt.init_solution()
    start = opt.best_hamilton
    rows = opt._solve()
    assert rows.shape == (1, 400_000) and opt.iterations == 0
    assert opt.best_hamilton == opt._sampler(rows[0]) <= start


def test_recency_window_is_compact_and_reads_like_the_list():
    J = _random_graph(2000, 4, 4)
    np.random.seed(5)
    dense = Tabu(40, recency_size=20)
    dense._solve(J.toarray())
    np.random.seed(5)
    opt = Tabu(40, recency_size=20)
    opt._solve(J)
    window = opt.last_t
    assert isinstance(window, RecencyWindow) and len(window) == len(dense.last_t) == 20
    assert sum(len(s) for s in window.steps) < 2000 * len(window) / 10
    assert all(np.array_equal(a, b) for a, b in zip(window, dense.last_t))
    assert np.array_equal(window[-1], dense.last_t[-1]) and np.array_equal(window[3], dense.last_t[3])
    # The memory methods work on it as on the list.
    for o in (opt, dense):
        o.recency_size = 3
        o._update_recency(np.ones(2000, dtype=int))
    assert len(window) == len(dense.last_t) and all(np.array_equal(a, b) for a, b in zip(window, dense.last_t))
    assert np.array_equal(window.pop(2), dense.last_t.pop(2)) and len(window) == len(dense.last_t)
    assert np.array_equal(opt.recency, dense.recency)


def _window(first, steps):
    window = RecencyWindow(np.ones(6), [])
    window.first, window.steps = first, steps
    return window


@pytest.mark.parametrize("last_t, exc, match", [
    ([np.ones(6), np.ones(5)], ValueError, "^size mismatch: a configuration of the recency window last_t has 5 entries "
                                           r"but the Ising matrix has 6 spins \(the tabu memory carries over"),
    ([np.ones(6), np.array([1, -1, 0, 1, 1, 1])], ValueError, r"^last_t entry must contain only -1 and \+1$"),
    ([np.ones((2, 6))], ValueError, r"^last_t entry must be a 1-D spin vector of 6 spins, got shape \(2, 6\)$"),
    ([np.array(list("abcdef"))], TypeError, "^last_t entry must be a numeric array, got dtype <U1$"),
    (_window(np.ones(5, np.int8), []), ValueError, "^size mismatch: a configuration of the recency window"),
    (_window(np.ones(6, np.int8), [np.array([1]), np.array([3, 7])]), ValueError,
     r"^last_t step positions must lie in \[0, 6\), got 7$"),
    (_window(np.ones(6, np.int8), [np.array([2, -1, 9])]), ValueError, r"got -1$"),
    (_window(np.ones(6, np.int8), [np.array(["a"])]), TypeError,
     "^last_t step must be a numeric array, got dtype <U1$"),
])
def test_bad_recency_window_is_refused_and_keeps_the_state(last_t, exc, match):
    for matrix in (WORKED6, sp.csr_array(WORKED6)):
        opt = Tabu(5)
        opt.set_matrix(matrix)
        opt.init_solution(np.ones(6))
        opt.last_t = last_t
        with pytest.raises(exc, match=match):
            opt._solve()
        assert opt.last_t is last_t and opt.x_conf.tolist() == [1] * 6 and opt.iterations == 0


def test_recency_window_in_any_form_is_searched_alike():
    # A list, a compact window of unsorted steps with repeats, and one of
    # integer lists: the same configurations, so the same search.
    configs = [np.array([1, 1, -1, 1, -1, 1]), np.array([1, -1, -1, 1, -1, 1]), np.array([1, -1, 1, 1, 1, -1])]
    forms = [configs, _window(configs[0].astype(np.int8), [np.array([1, 1]), np.array([5, 2, 4, 4, 2])]),
             _window(configs[0], [[1], [2, 4, 5]])]
    runs = []
    for last_t in forms:
        opt = Tabu(6, recency_size=4)
        opt.set_matrix(sp.csr_array(WORKED6))
        opt.init_solution(np.ones(6))
        opt.last_t = last_t
        np.random.seed(3)
        runs.append((opt._solve(), opt))
    for out, opt in runs[1:]:
        assert np.array_equal(out, runs[0][0])
        _assert_same_state(opt, runs[0][1])


def test_replaced_nodiag_mat_is_searched_as_given():
    # A caller's own nodiag_mat (here not symmetric, not derived from the
    # matrix) steers the moves on sparse input as on dense input.
    J = _sparse_int(np.random.default_rng(9), 40)
    N = -J / 2 + np.triu(_sparse_int(np.random.default_rng(10), 40), 1)
    runs = []
    for matrix, nodiag in ((J, N), (sp.csr_array(J), sp.coo_array(N)), (sp.csr_array(J), N)):
        opt = Tabu(15, size_limit=3)
        opt.set_matrix(matrix)
        opt.nodiag_mat = nodiag
        np.random.seed(11)
        opt.init_solution()
        runs.append((opt._solve(), opt))
    for out, opt in runs[1:]:
        assert np.array_equal(out, runs[0][0])
        _assert_same_state(opt, runs[0][1])
