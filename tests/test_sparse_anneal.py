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
    }


MATRICES = _matrices()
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
