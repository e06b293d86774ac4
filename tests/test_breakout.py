"""Breakout local search: ground states against exhaustive search, distinct kept minima, reproducibility, time
limits, targets, Ctrl-C and its settings."""
import os
import signal
import threading

import numpy as np
import pytest
import scipy.sparse as sp
from conftest import plain_enumeration, random_matrix
from test_exchange import GROUND, energy, exact_minimum, spin_glass

import orvane as ov

BreakoutOptimizer = ov.classical.BreakoutOptimizer


@pytest.mark.parametrize("name", list(GROUND))
def test_finds_the_exact_ground_state_of_small_frustrated_instances(name):
    J = GROUND[name]
    lowest = exact_minimum(J)
    for seed in range(3):
        rows = BreakoutOptimizer(max_moves=20_000, seed=seed).solve(J)
        assert rows.shape == (1, J.shape[0]) and rows.dtype == np.int64 and rows[0, -1] == 1
        assert energy(J, rows[0]) == pytest.approx(lowest, rel=1e-12, abs=1e-18)


@pytest.mark.parametrize("kind", ["int-small", "int-nonsymmetric", "upper"])
def test_keeps_distinct_local_minima_lowest_first_and_every_optimum_among_them(rng, kind):
    J = random_matrix(rng, 9, kind)
    rows = BreakoutOptimizer(max_moves=20_000, seed=1, size_limit=64).solve(J)
    e = energy_rows(J, rows)
    assert len({tuple(r) for r in rows}) == len(rows) and np.all(rows[:, -1] == 1)
    assert np.all(np.diff(e) >= 0)
    for r in rows:  # each a local minimum for single flips
        assert np.all(energy_rows(J, r * np.where(np.eye(9, dtype=bool), -1, 1)) >= energy(J, r) - 1e-9)
    optima = {tuple(r) for r in plain_enumeration(J)}
    assert optima <= {tuple(r) for r in rows[: len(optima)]}


def energy_rows(J, S):
    S = np.atleast_2d(S).astype(float)
    return -np.einsum("ki,ij,kj->k", S, np.asarray(J, dtype=float), S)


def test_the_same_seed_and_moves_give_the_same_rows_dense_and_sparse():
    J = spin_glass(120, 3)
    for matrix in (J, sp.csr_array(J)):
        a = BreakoutOptimizer(max_moves=5000, seed=9, size_limit=4).solve(matrix)
        b = BreakoutOptimizer(max_moves=5000, seed=9, size_limit=4).solve(matrix)
        assert np.array_equal(a, b)


def test_a_time_limit_a_target_and_a_start():
    J = spin_glass(300, 12)
    opt = BreakoutOptimizer(time_limit=0.3, seed=1)
    rows = opt.solve(J)
    assert opt.last_info["timed_out"] and opt.last_info["local_minima"] > 0
    assert np.all(4 * rows[0] * (J @ rows[0]) >= 0)  # settled: no single flip lowers the energy
    trace = opt.last_info["trace"]
    assert all(b < a for a, b in zip(trace, trace[1:])) and trace[-1] == energy(J, rows[0])
    # a target it has reached ends the search at once; a start is where it begins
    again = BreakoutOptimizer(time_limit=30, seed=2, target=trace[-1] + 1e6)
    assert len(again.solve(J, rows[0])) == 1 and again.last_info["local_minima"] == 1
    assert again.last_info["moves"] == 0


def test_ctrl_c_returns_the_best_row_so_far(caplog):
    J = spin_glass(300, 13)
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    opt = BreakoutOptimizer(time_limit=30, seed=1)
    rows = opt.solve(J)
    timer.join()
    assert rows.shape == (1, 300) and opt.last_info["interrupted"]
    assert "interrupted:" in caplog.text


def test_random_jumps_are_capped_and_tenure_is_kept():
    opt = BreakoutOptimizer(time_limit=30, seed=1, stagnation=5, max_jumps=2, tenure=4)
    opt.solve(spin_glass(40, 2))
    assert opt.last_info["random_jumps"] == 2 and not opt.last_info["timed_out"]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"max_moves": 0}, ValueError, "max_moves must be at least 1, got 0"),
    ({"max_moves": 1.5}, TypeError, "max_moves must be an integer"),
    ({"time_limit": -1}, ValueError, "time_limit must be a positive, finite number"),
    ({"max_moves": 9, "jump_min": 0.5, "jump_max": 0.2}, ValueError, "jump_min must not exceed jump_max"),
    ({"max_moves": 9, "jump_max": 2}, ValueError, "jump_max must be a number from 0 to 1, got 2"),
    ({"max_moves": 9, "directed_min": "high"}, ValueError, "directed_min must be a number from 0 to 1"),
    ({"max_moves": 9, "stagnation": 0}, ValueError, "stagnation must be at least 1"),
    ({"max_moves": 9, "tenure": 0}, ValueError, "tenure must be at least 1"),
    ({"max_moves": 9, "size_limit": 0}, ValueError, "size_limit must be at least 1"),
    ({"max_moves": 9, "seed": -1}, ValueError, "seed"),
    ({"max_moves": 9, "target": float("nan")}, ValueError, "target must be a number or None, got nan"),
])
def test_refuses_bad_settings_naming_them(kwargs, error, message):
    with pytest.raises(error, match=message):
        BreakoutOptimizer(**kwargs).solve(spin_glass(8, 0))


@pytest.mark.parametrize("matrix, start, message", [
    (np.ones((2, 3)), None, "ising_matrix must be a square 2-D array"),
    (np.array([[0, np.nan], [np.nan, 0]]), None, "ising_matrix must not contain NaN or infinity"),
    (np.array([[0, 1e308], [1e308, 0]]), None, "ising_matrix is too large"),
    (sp.csr_array(np.array([[0, 1e308], [1e308, 0]])), None, "ising_matrix is too large"),
    (np.zeros((3, 3)), [1, 1], "size mismatch: start has 2 entries"),
    (np.zeros((3, 3)), [1, 0, 1], "start must contain only -1 and \\+1"),
])
def test_refuses_bad_matrices_and_starts(matrix, start, message):
    with pytest.raises(ValueError, match=message):
        BreakoutOptimizer(max_moves=9, seed=1).solve(matrix, start)


def test_a_matrix_without_couplings_an_empty_one_and_one_spin():
    assert BreakoutOptimizer(max_moves=9, seed=1).solve(np.zeros((5, 5))).shape == (1, 5)
    assert BreakoutOptimizer(max_moves=9).solve(np.zeros((0, 0))).shape == (1, 0)
    assert BreakoutOptimizer(max_moves=9, seed=1).solve(np.array([[2.0]])).tolist() == [[1]]


def test_more_moves_never_give_a_worse_answer():
    # A longer search with the same seed continues the shorter one's moves.
    J = sp.csr_array(spin_glass(400, 21) * (np.random.default_rng(0).random((400, 400)) < 0.02))
    J = (J + J.T) / 2
    found = [energy(J.toarray(), BreakoutOptimizer(max_moves=m, seed=4).solve(J)[0])
             for m in (300, 3_000, 30_000, 100_000)]
    assert all(b <= a for a, b in zip(found, found[1:])) and found[-1] < found[0]
