"""Annealing on scipy.sparse input: the same rows and energies as dense input
for the same seed, the dense path's messages, deadlines, independent restarts
and the automatic temperature range."""
import time

import numpy as np
import pytest
import scipy.sparse as sp

import orvane as ov
from orvane.sampler._annealer import SimulatedAnnealingSampler


def _sym(A):
    J = np.triu(A, 1)
    return J + J.T


def _random(rng, n, density, kind):
    A = rng.integers(-5, 6, (n, n)) if kind == "int" else rng.normal(size=(n, n)).round(3)
    return _sym(A * (rng.random((n, n)) < density))


def _banded(n, width=2):
    J = np.zeros((n, n), dtype=np.int64)
    for d in range(1, width + 1):
        J += np.diag(np.arange(1, n - d + 1) % 5 - 2, d)
    return J + J.T


def _matrices():
    rng = np.random.default_rng(7)
    return {
        "int-sparse": _random(rng, 40, 0.1, "int"),
        "int-dense-ish": _random(rng, 25, 0.7, "int"),
        "float-sparse": _random(rng, 30, 0.15, "float"),
        "banded": _banded(50),
        "asymmetric-diagonal": rng.integers(-4, 5, (20, 20)) * (rng.random((20, 20)) < 0.3),
        # integers too wide for a table of flip energies, in float fields and in double fields
        "int-wide": _random(np.random.default_rng(8), 30, 0.2, "int") * 99991,
        "int-huge": _random(np.random.default_rng(9), 30, 0.2, "int") * (2 ** 40 + 1),
    }


MATRICES = _matrices()
WORKED = [[0, 2, -3], [2, 0, -1], [-3, -1, 0]]
FORMATS = {
    "csr_array": sp.csr_array, "csr_matrix": sp.csr_matrix, "csc_array": sp.csc_array,
    "csc_matrix": sp.csc_matrix, "coo_array": sp.coo_array, "coo_matrix": sp.coo_matrix,
    "lil_matrix": sp.lil_matrix, "dok_array": sp.dok_array, "bsr_array": sp.bsr_array,
}


def with_explicit_zeros(J):
    """COO input that also stores zeros."""
    coo = sp.coo_array(J)
    zeros = np.arange(min(J.shape[0], 5))
    return sp.coo_array((np.concatenate([coo.data, np.zeros(len(zeros))]),
                         (np.concatenate([coo.row, zeros]), np.concatenate([coo.col, zeros[::-1]]))), shape=J.shape)


def with_duplicates(J):
    """COO input whose entries are split into two summands each."""
    coo = sp.coo_array(J)
    half = np.floor_divide(coo.data, 2) if J.dtype.kind in "iu" else coo.data / 2
    return sp.coo_array((np.concatenate([half, coo.data - half]),
                         (np.concatenate([coo.row, coo.row]), np.concatenate([coo.col, coo.col]))), shape=J.shape)


def sparse_forms(J):
    forms = {name: make(J) for name, make in FORMATS.items()}
    forms["explicit-zeros"] = with_explicit_zeros(J)
    forms["duplicates"] = with_duplicates(J)
    return forms


def sampler(**settings):
    settings = {"size_limit": 4, "rand_seed": 11, "iterations_per_t": 30, "alpha": 0.9, "initial_temperature": 20,
                "cutoff_temperature": 0.05, **settings}
    return SimulatedAnnealingSampler(**settings)


# ---------------------------------------------------------------- identity with dense input


@pytest.mark.parametrize("label", MATRICES)
def test_sampler_sparse_rows_equal_dense(label):
    J = MATRICES[label]
    expected = sampler().solve(J)
    for name, S in sparse_forms(J).items():
        s = sampler()
        rows = s.solve(S)
        assert np.array_equal(rows, expected), name
        assert s.solution_pool.shape == (4, J.shape[0])


def test_sampler_flip_change_on_sparse_matrix():
    J = MATRICES["asymmetric-diagonal"]
    s = sampler()
    s.set_matrix(sp.csc_matrix(J))
    spins = np.where(np.arange(J.shape[0]) % 3, 1, -1)
    for k in (0, 5, J.shape[0] - 1):
        assert s._dlt_h_single_flip(spins, k) == 4 * spins[k] * (spins @ J[k])


# ---------------------------------------------------------------- bad input


def _bad_inputs():
    nan = sp.csr_array(np.array([[0, np.nan], [np.nan, 0]]))
    return [
        (sp.csr_array(np.zeros((2, 3))), ValueError, "must be a square 2-D array, got shape \\(2, 3\\)"),
        (sp.csr_array((0, 0)), ValueError, "must not be empty"),
        (nan, ValueError, "must not contain NaN or infinity"),
        (sp.csr_array(np.array([[0, 1e308], [1e308, 0]])), ValueError,
         "is too large: the sum of \\|J\\| exceeds 1e300"),
        (sp.csr_array(np.array([[0, 1j], [1j, 0]])), TypeError, "must be a numeric array"),
        (sp.csr_array(np.array([[0, 2 ** 64 - 1], [1, 0]], dtype=np.uint64)), ValueError,
         "has entries above the int64 range"),
    ]


@pytest.mark.parametrize("bad, error, match", _bad_inputs())
def test_bad_sparse_input_gets_the_dense_messages(bad, error, match):
    with pytest.raises(error, match="ising_matrix " + match):
        sampler().solve(bad)
    with pytest.raises(error, match=match):
        ov.classical.SimulatedAnnealingOptimizer(size_limit=1).solve(bad)


# ---------------------------------------------------------------- tiny magnitudes


SUBNORMAL = np.array([[0, -3, 5, 5, -5], [-3, 0, 1, 0, 2], [5, 1, 0, -4, 3], [5, 0, -4, 0, 1],
                      [-5, 2, 3, 1, 0]]) * 5e-324


def test_temperatures_that_cannot_fall_end_the_run():
    # t * alpha rounds back to t near the bottom of the double range
    started = time.perf_counter()
    rows = sampler(initial_temperature=1e-320, cutoff_temperature=1e-323, alpha=0.99).solve(SUBNORMAL)
    assert rows.shape == (4, 5) and time.perf_counter() - started < 10


@pytest.mark.parametrize("solve", [
    lambda J: ov.classical.SimulatedAnnealingOptimizer(size_limit=2, rand_seed=1).solve(J),
    lambda J: ov.classical.SimulatedAnnealingOptimizer(size_limit=2, rand_seed=1, restart="chained").solve(J),
    lambda J: np.array([[ov.preprocess.upper_bound_annealer(J) / 5e-324]]),
], ids=["optimizer", "chained", "upper_bound_annealer"])
def test_subnormal_matrix_is_annealed_quickly(solve):
    started = time.perf_counter()
    out = solve(SUBNORMAL)
    assert time.perf_counter() - started < 10
    if out.shape[1] == SUBNORMAL.shape[0]:
        best = ov.classical.BruteForceOptimizer().solve(SUBNORMAL / 5e-324)[0]
        assert any(np.array_equal(row, best) for row in out)
    tiny = ov.classical.SimulatedAnnealingOptimizer(size_limit=2, rand_seed=1).solve([[0, 5e-324], [5e-324, 0]])
    assert tiny.tolist() == [[1, 1], [1, 1]]  # H = -2 eps s0 s1


# ---------------------------------------------------------------- the optimizer


def optimizer(**settings):
    return ov.classical.SimulatedAnnealingOptimizer(**{"size_limit": 3, "rand_seed": 5, "num_sweeps": 40,
                                                       **settings})


@pytest.mark.parametrize("label", MATRICES)
def test_optimizer_sparse_rows_equal_dense(label):
    J = MATRICES[label]
    dense = optimizer(history=True)
    expected = dense.solve(J)
    for name, S in sparse_forms(J).items():
        opt = optimizer(history=True)
        assert np.array_equal(opt.solve(S), expected), name
        assert np.array_equal(opt.energy_history, dense.energy_history), name
        assert opt.last_schedule == dense.last_schedule
    e = energies(J, expected)
    assert (np.diff(e) >= 0).all() and (expected[:, -1] == 1).all()


def energies(J, rows):
    return -np.einsum("ki,ij,kj->k", rows, np.asarray(J, dtype=float), rows)


@pytest.mark.parametrize("scale", [1, 0.5, 99991, 2 ** 40 + 1, 0.37])
def test_optimizer_finds_the_ground_state_of_small_frustrated_matrices(scale):
    # small integers, halves, wide and huge integers and floats take different acceptance tests
    J = _random(np.random.default_rng(3), 12, 0.5, "int") * scale
    states = 1 - 2 * ((np.arange(2 ** 12)[:, None] >> np.arange(12)) & 1)
    best = energies(J, states).min()
    rows = optimizer(num_sweeps=300, size_limit=4).solve(sp.csr_array(J))
    assert energies(J, rows[:1])[0] == pytest.approx(best, rel=1e-12)


def test_rows_are_independent_runs_with_their_own_streams():
    from orvane.sampler._annealer import _optimize

    J = _random(np.random.default_rng(3), 60, 0.3, "float")
    rows, _, _ = _optimize(J, 9, 6, num_sweeps=0)  # random starts, then descent only
    assert len({tuple(r) for r in rows}) == 6  # six different local minima
    for i in (0, 3, 5):  # run i depends on the seed and i only
        alone, _, _ = _optimize(J, 9, 1, first_run=i, num_sweeps=0)
        assert np.array_equal(alone[0], rows[i])
    single = optimizer(size_limit=5).solve(J)
    assert np.array_equal(optimizer(size_limit=5, process_num=2).solve(J), single)
    chained = optimizer(size_limit=5, restart="chained", iterations_per_t=60, alpha=0.8)
    assert chained.solve(J).shape == (5, 60) and chained.last_schedule["alpha"] == 0.8


def test_a_deadline_shorter_than_the_sweeps_still_ends_every_run_cold():
    n = 200_000  # a ring: 10**4 sweeps take far longer than the budget, so the clock paces the runs
    ring = sp.diags([np.ones(n - 1), np.ones(n - 1)], [-1, 1], format="csr")
    opt = ov.classical.SimulatedAnnealingOptimizer(size_limit=4, rand_seed=1, num_sweeps=10_000, time_limit=0.3)
    started = time.perf_counter()
    rows = opt.solve(ring)
    assert time.perf_counter() - started < 3
    # the runs that fit the budget, at least one (a loaded machine or a sanitizer build fits fewer than four)
    assert 1 <= rows.shape[0] <= 4 and rows.shape[1] == n and set(np.unique(rows)) <= {-1, 1}
    # every row is a local minimum: no single flip lowers the energy (a ferromagnetic ring: no spin
    # disagrees with both neighbours)
    left, right = np.roll(rows, 1, axis=1), np.roll(rows, -1, axis=1)
    left[:, 0], right[:, -1] = rows[:, 0], rows[:, -1]
    assert not np.any((rows != left) & (rows != right))


LN2 = np.log(2)
LN300, LN200 = np.log(100 * 3), np.log(100 * 2)  # smallest flip once in 100 sweeps of n spins


@pytest.mark.parametrize("J, settings, hot, cold, steps", [
    # row sums of |K| 5, 3, 4 -> largest flip 20; smallest coupling 1 -> smallest flip 4
    (WORKED, {}, 20 / LN2, 4 / LN300, 40),
    # K = (J + J^T) / 2 off the diagonal: one coupling of 2
    ([[5, 4], [0, -7]], {}, 8 / LN2, 8 / LN200, 40),
    (WORKED, {"initial_temperature": 7, "cutoff_temperature": 0.5}, 7, 0.5, 40),
    # alpha: 20 / ln 2 * 0.5**i while above 4 / ln 300, six steps
    (WORKED, {"alpha": 0.5}, 20 / LN2, 20 / LN2 * 0.5 ** 5, 6),
    # scaled matrices give scaled temperatures
    (np.array(WORKED) * 2.0 ** -60, {}, 20 / LN2 * 2.0 ** -60, 4 / LN300 * 2.0 ** -60, 40),
    # nothing to anneal
    (np.zeros((3, 3)), {}, 1.0, 1.0, 0),
])
def test_temperature_rule(J, settings, hot, cold, steps):
    opt = optimizer(**settings)
    opt.solve(np.asarray(J))
    assert opt.last_schedule["initial_temperature"] == pytest.approx(hot, rel=1e-12)
    assert opt.last_schedule["cutoff_temperature"] == pytest.approx(cold, rel=1e-12)
    assert opt.last_schedule["steps"] == steps


def test_energies_include_the_diagonal_and_asymmetric_parts():
    J = np.array([[5, 4], [0, -7]])  # H(s) = -(-2 + 4 s0 s1): lowest at s0 = s1
    assert optimizer().solve(J).tolist() == [[1, 1]] * 3


@pytest.mark.parametrize("settings, error, match", [
    ({"restart": "sometimes"}, ValueError, "restart must be 'independent' or 'chained'"),
    ({"time_limit": "1"}, TypeError, "time_limit must be a positive, finite number"),
    ({"time_limit": -1}, ValueError, "time_limit must be a positive, finite number"),
    ({"alpha": 1.5}, ValueError, "alpha must lie strictly between 0 and 1"),
    ({"initial_temperature": -1}, ValueError, "initial_temperature must be a positive finite number"),
    ({"num_sweeps": -1}, ValueError, "num_sweeps"),
    ({"size_limit": 1.5}, TypeError, "size_limit must be an integer"),
])
def test_bad_optimizer_settings(settings, error, match):
    with pytest.raises(error, match=match):
        optimizer(**settings).solve(np.array(WORKED))


def test_history_rows():
    opt = optimizer(size_limit=2, history=True)
    opt.solve(np.array(WORKED))
    h = opt.energy_history
    assert h.dtype.names == ("run", "step", "temperature", "energy") and len(h) == 2 * 40
    assert h["run"].tolist() == [0] * 40 + [1] * 40 and (np.diff(h["temperature"][:40]) < 0).all()
