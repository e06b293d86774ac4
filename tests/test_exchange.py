"""Replica exchange: ground states, the stationary distribution of its moves, tracked energies under cluster
moves, reproducibility, deadlines and Ctrl-C."""
import itertools
import json
import os
import signal
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

import orvane as ov
from orvane.sampler._annealer import _exchange


def spin_glass(n, seed, weights=(-1.0, 1.0)):
    rng = np.random.default_rng(seed)
    J = np.triu(rng.choice(weights, size=(n, n)), 1)
    return J + J.T


def gaussian_glass(n, seed):
    rng = np.random.default_rng(seed)
    J = np.triu(rng.normal(size=(n, n)), 1)
    return J + J.T


def torus(side, seed, gaussian=False):
    """A ±J (or Gaussian) spin glass on a side x side toroidal grid, as CSR: degree 4, cluster moves on."""
    rng = np.random.default_rng(seed)
    rows, cols, vals = [], [], []
    for i, j in itertools.product(range(side), repeat=2):
        k = i * side + j
        for other in (((i + 1) % side) * side + j, i * side + (j + 1) % side):
            w = rng.normal() if gaussian else rng.choice([-1.0, 1.0])
            rows += [k, other]
            cols += [other, k]
            vals += [w, w]
    return sp.csr_array((vals, (rows, cols)), shape=(side * side,) * 2)


def energy(J, s):
    s = np.asarray(s, dtype=float)
    return float(-(s @ (J @ s)))


def exact_minimum(J):
    dense = J.toarray() if sp.issparse(J) else J
    return energy(dense, ov.classical.BruteForceOptimizer().solve(dense)[0])


GROUND = {
    "±1 dense": spin_glass(14, 1),
    "gaussian dense": gaussian_glass(12, 2),
    "tiny coefficients": gaussian_glass(10, 3) * 1e-7,
    "non-symmetric with a diagonal": np.triu(gaussian_glass(10, 4)) + np.diag(np.arange(10.0)),
    "±1 torus": torus(4, 5),
    "gaussian torus": torus(4, 6, gaussian=True),
}


@pytest.mark.parametrize("name", list(GROUND))
def test_finds_the_exact_ground_state_of_small_frustrated_instances(name):
    J = GROUND[name]
    lowest = exact_minimum(J)
    for seed in range(3):
        opt = ov.classical.ReplicaExchangeOptimizer(rounds=400, seed=seed)
        rows = opt.solve(J)
        assert rows.shape == (1, J.shape[0]) and rows.dtype == np.int64 and rows[0, -1] == 1
        assert energy(J, rows[0]) == pytest.approx(lowest, rel=1e-12, abs=1e-18)
    assert opt.last_info["copies"] == (2 if sp.issparse(J) else 1)


def boltzmann(J, temperature):
    """Probabilities of the states of n spins, indexed by their bit codes (bit k set when spin k is +1)."""
    n = J.shape[0]
    codes = np.arange(2 ** n)
    spins = np.where((codes[:, None] >> np.arange(n)) & 1, 1.0, -1.0)
    e = -np.einsum("ci,ij,cj->c", spins, J, spins)
    w = np.exp(-(e - e.min()) / temperature)
    return w / w.sum()


@pytest.mark.parametrize("clusters", [False, True])
def test_the_replicas_sample_the_boltzmann_distribution_of_their_temperatures(clusters):
    # Three spins, a frustrated triangle with a field-like bias; two temperatures whose replicas exchange their
    # states often. Each temperature's states must follow its own Boltzmann weights: a wrong exchange test
    # (a sign, or the two temperatures' roles swapped) drives heat into the cold replica and the reverse.
    J = sp.csr_array(np.array([[0.0, 1.0, -0.5], [1.0, 0.0, 0.75], [-0.5, 0.75, 0.0]]))
    temperatures = [0.8, 2.5]
    _, _, info = _exchange(J, 7, rounds=200_000, temperatures=temperatures, clusters=clusters, record=True)
    assert 0.1 < info["swap_rate"] < 0.9
    assert (info["cluster_moves"] > 0) == clusters
    samples = info["samples"]
    assert samples.shape == (200_000, 2)
    for slot, t in enumerate(temperatures):
        seen = np.bincount(samples[:, slot].astype(np.int64), minlength=8) / len(samples)
        assert np.abs(seen - boltzmann(J.toarray(), t)).max() < 0.01, (slot, seen, boltzmann(J.toarray(), t))


@pytest.mark.parametrize("J", [torus(8, 8), torus(8, 9, gaussian=True)], ids=["±1", "gaussian"])
def test_cluster_moves_keep_every_tracked_energy(J):
    rows, energies, info = _exchange(J, 3, rounds=300, clusters=True, states=True)
    assert info["cluster_moves"] > 0 and info["copies"] == 2
    recomputed = [energy(J, s) for s in info["states"]]
    assert len(recomputed) == 2 * info["replicas"]
    assert np.allclose(info["tracked"], recomputed, rtol=0, atol=1e-9)
    assert energies[0] == pytest.approx(energy(J, rows[0]), abs=1e-9)
    field = J @ rows[0]
    assert np.all(4 * rows[0] * field >= -1e-9)  # the reported state is a local minimum


@pytest.mark.parametrize("J", [spin_glass(40, 10), torus(6, 11)], ids=["dense", "sparse"])
def test_the_same_seed_and_rounds_give_the_same_row(J):
    first = _exchange(J, 5, rounds=50, states=True)
    again = _exchange(J, 5, rounds=50, states=True)
    np.testing.assert_array_equal(first[0], again[0])
    np.testing.assert_array_equal(first[2]["states"], again[2]["states"])
    other = _exchange(J, 6, rounds=50, states=True)
    assert not np.array_equal(first[2]["states"], other[2]["states"])


def test_a_time_limit_ends_the_rounds_with_a_settled_state():
    J = spin_glass(300, 12)
    opt = ov.classical.ReplicaExchangeOptimizer(time_limit=0.3, seed=1)
    began = time.monotonic()
    rows = opt.solve(J)
    assert time.monotonic() - began < 2
    assert opt.last_info["timed_out"] and opt.last_info["rounds"] > 0
    assert np.all(4 * rows[0] * (J @ rows[0]) >= 0)


def test_ctrl_c_returns_the_best_row_so_far(caplog):
    J = spin_glass(300, 13)
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    opt = ov.classical.ReplicaExchangeOptimizer(time_limit=30, seed=1)
    began = time.monotonic()
    rows = opt.solve(J)
    timer.join()
    assert time.monotonic() - began < 10
    assert rows.shape == (1, 300) and opt.last_info["interrupted"]
    assert "interrupted:" in caplog.text


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, ValueError, "rounds may be None only with a deadline"),
    ({"rounds": 0}, ValueError, "rounds must be between 1 and"),
    ({"rounds": 5, "replicas": 0}, ValueError, "replicas must be between 1 and 4096"),
    ({"rounds": 5, "temperatures": [1.0, -2.0]}, ValueError, "temperatures must be positive finite numbers"),
    ({"rounds": 5, "temperatures": []}, ValueError, "temperatures must hold at least one temperature"),
    ({"rounds": 5, "hot": float("nan")}, ValueError, "hot must be a positive finite number"),
    ({"rounds": 5, "record": True}, ValueError, "record needs at most 62 spins, got 64"),
])
def test_refuses_bad_settings_naming_them(kwargs, error, message):
    with pytest.raises(error, match=message):
        _exchange(spin_glass(64, 0), 1, **kwargs)


def test_a_matrix_without_couplings_and_an_empty_one():
    rows = ov.classical.ReplicaExchangeOptimizer(rounds=3, seed=1).solve(np.zeros((5, 5)))
    assert rows.shape == (1, 5)
    assert ov.classical.ReplicaExchangeOptimizer(rounds=3).solve(np.zeros((0, 0))).shape == (1, 0)


@pytest.mark.parametrize("solver", ["pt", "breakout"])
def test_the_command_line_names_replica_exchange_and_the_breakout_search(tmp_path, capsys, solver):
    from orvane.cli import main

    ring = tmp_path / "ring.txt"
    ring.write_text("10 10\n" + "".join(f"{k + 1} {(k + 1) % 10 + 1} 1\n" for k in range(10)))
    assert main(["solve", str(ring), "--maxcut", "--solver", solver, "--seed", "3", "--json"]) == 0
    out = json.loads(capsys.readouterr().out)
    assert out["solver"] == solver and out["cut"] == 10  # an even ring is cut on every edge


def test_init_states_continue_the_replicas_of_an_earlier_run():
    J = torus(4, 5)
    ground = ov.classical.BruteForceOptimizer().solve(J.toarray())[0]
    lowest = energy(J, ground)
    cold = [1e-3, 2e-3]  # no uphill flip is ever taken: every replica stays at the energy it starts from
    _, _, first = _exchange(J, 1, rounds=1, temperatures=cold, clusters=False, states=True,
                            init_states=np.tile(ground, (2, 1)))
    assert [energy(J, s) for s in first["states"]] == [lowest, lowest]
    # rows that do not match the ladder (two temperatures, one copy) start nothing
    _, _, other = _exchange(J, 1, rounds=1, temperatures=cold, clusters=False, states=True,
                            init_states=np.tile(ground, (3, 1)))
    assert [energy(J, s) for s in other["states"]] != [lowest, lowest]
