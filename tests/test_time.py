"""Time limits, Ctrl-C and progress: one rule for every time limit, annealing
paced by the clock that ends cold whatever the machine's speed, the best
states kept when the user presses Ctrl-C, and a progress line a second."""
from __future__ import annotations

import io
import math
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import orvane as ov
from orvane import distributed as od
from orvane._progress import Figures, ProgressLine

ROOT = Path(__file__).resolve().parents[1]
GSET = Path(__file__).resolve().parents[2] / "shared" / "benchmarks" / "gset"


def frustrated(n=64, seed=0):
    """A ±1 spin glass: many local minima, so a warm state is far above them."""
    rng = np.random.default_rng(seed)
    J = np.triu(rng.choice([-1.0, 1.0], size=(n, n)), 1)
    return J + J.T


def energies(J, rows):
    return -np.einsum("ri,ij,rj->r", rows, J, rows)


def local_minimum(J, row):
    field = J @ row
    return bool(np.all(4 * row * field >= -1e-9))  # flipping any spin alone does not lower the energy


# ---------------------------------------------------------------- one rule

TIME_LIMITS = [
    (0, ValueError), (-1, ValueError), (math.nan, ValueError), (math.inf, ValueError),
    ("1", TypeError), (True, TypeError), ([1], TypeError),
    (None, None), (0.3, None), (np.float32(0.3), None), (1, None),
]

J_SMALL = frustrated(12)
SOLVERS = {
    "annealing": lambda t: ov.classical.SimulatedAnnealingOptimizer(size_limit=1, rand_seed=1, time_limit=t,
                                                                    num_sweeps=50).solve(J_SMALL),
    "tabu": lambda t: ov.classical.TabuSearchOptimizer(50, time_limit=t).solve(J_SMALL),
    "distributed.anneal": lambda t: od.anneal(J_SMALL, 2, seed=1, time_limit=t, num_sweeps=50),
    "multistart_tabu": lambda t: od.multistart_tabu(J_SMALL, t, seed=1, max_starts=2, target=-1e9,
                                                    plan=od.StartPlan(start_seconds=0.05)),
    "front door": lambda t: od.solve(J_SMALL, t, seed=1, target=-1e9 if t is None else None),
}


@pytest.mark.parametrize("solver", list(SOLVERS))
@pytest.mark.parametrize("value, error", TIME_LIMITS, ids=[repr(v) for v, _ in TIME_LIMITS])
def test_one_time_limit_rule_for_every_solver(solver, value, error):
    if error is None:
        if solver == "front door" and value is None:
            pytest.skip("None is the front door's default budget of 10 s")
        SOLVERS[solver](value)
        return
    with pytest.raises(error, match=r"^time_limit must be a positive, finite number of seconds, or None for no "
                                    r"limit; got "):
        SOLVERS[solver](value)


# ---------------------------------------------------------------- annealing against the clock


@pytest.fixture
def busy():
    """A second process that keeps a core busy, as on a loaded machine."""
    spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    yield
    spinner.kill()
    spinner.wait()


def test_a_deadline_shorter_than_the_sweeps_still_gives_cold_states(busy):
    J = frustrated(64)
    # 10**7 sweeps would take about 20 s a run; each run gets 0.2 s on a machine shared with a spinning process
    hurried = ov.classical.SimulatedAnnealingOptimizer(size_limit=10, rand_seed=7, num_sweeps=10**7,
                                                       time_limit=2.0).solve(J)
    unhurried = ov.classical.SimulatedAnnealingOptimizer(size_limit=10, rand_seed=7).solve(J)
    assert hurried.shape == (10, 64)
    assert all(local_minimum(J, r) for r in hurried)
    # a warm state of this glass sits hundreds above the minima; cold runs end within a few percent
    assert np.mean(energies(J, hurried)) <= np.mean(energies(J, unhurried)) * 0.95


def test_without_a_sweep_count_the_clock_sets_the_pace():
    J = frustrated(64)
    opt = ov.classical.SimulatedAnnealingOptimizer(size_limit=3, rand_seed=2, time_limit=0.3)
    rows = opt.solve(J)
    assert rows.shape == (3, 64) and all(local_minimum(J, r) for r in rows)
    assert not opt.last_schedule["interrupted"]


def test_a_sweep_count_that_fits_gives_the_rows_of_an_untimed_run():
    J = frustrated(40)
    untimed = ov.classical.SimulatedAnnealingOptimizer(size_limit=4, rand_seed=3, num_sweeps=200).solve(J)
    timed = ov.classical.SimulatedAnnealingOptimizer(size_limit=4, rand_seed=3, num_sweeps=200,
                                                     time_limit=60).solve(J)
    np.testing.assert_array_equal(timed, untimed)


def test_the_seed_keyword_is_the_same_as_rand_seed():
    J = frustrated(30)
    a = ov.classical.SimulatedAnnealingOptimizer(size_limit=2, seed=5).solve(J)
    b = ov.classical.SimulatedAnnealingOptimizer(size_limit=2, rand_seed=5).solve(J)
    np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------- Ctrl-C


def interrupt_after(seconds):
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.parametrize("solve", [
    lambda J: ov.classical.SimulatedAnnealingOptimizer(size_limit=3, rand_seed=1, time_limit=30).solve(J),
    lambda J: ov.classical.SimulatedAnnealingOptimizer(size_limit=4, rand_seed=1, time_limit=30,
                                                       process_num=2).solve(J),
    lambda J: ov.classical.TabuSearchOptimizer(10**9).solve(J),
    lambda J: od.tabu(J, 2, max_iter=10**9, executor=2, seed=1).solutions,
], ids=["annealing", "annealing-workers", "tabu", "distributed.tabu"])
def test_ctrl_c_returns_the_best_rows_so_far(solve, caplog):
    J = frustrated(300)
    timer = interrupt_after(0.8)
    began = time.monotonic()
    rows = solve(J)
    timer.join()
    assert time.monotonic() - began < 10
    assert rows.ndim == 2 and rows.shape[1] == 300 and len(rows) >= 1
    assert "interrupted:" in caplog.text


def test_ctrl_c_on_the_command_line_prints_the_best_state_and_exits_130(tmp_path):
    graph = tmp_path / "ring.txt"
    n = 3000
    graph.write_text(f"{n} {n}\n" + "".join(f"{i + 1} {(i + 1) % n + 1} 1\n" for i in range(n)))
    package_root = Path(ov.__file__).resolve().parent.parent  # src/ of a checkout, or site-packages
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(package_root), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.Popen([sys.executable, "-m", "orvane", "solve", str(graph), "--maxcut", "--time-limit", "60",
                             "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    # the progress line shows the search is under way
    assert proc.stderr.readline().startswith(("searching", "best cut"))
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 130, err
    import json

    result = json.loads(out)
    assert result["cut"] > 0 and len(result["solutions"][0]) == n


# ---------------------------------------------------------------- progress


class FakeClock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


def test_a_progress_line_each_second_in_the_users_units():
    clock, out = FakeClock(), io.StringIO()
    J = -np.array([[0, 2, 0], [2, 0, 3], [0, 3, 0]])  # a path of weights 2 and 3
    line = ProgressLine(Figures.maxcut(J), deadline=110.0, clock=clock, out=out)
    assert not line.tick()  # not a second yet
    clock.now += 1.0
    assert line.tick()
    line.update(energies(J, np.array([[1, -1, 1]]))[0])  # cuts both edges: 5
    clock.now += 0.5
    assert not line.tick()
    clock.now += 0.6
    assert line.tick()
    assert out.getvalue().splitlines() == [
        "searching after 1.0 s, 9.0 s left (no state finished yet)",
        "best cut 5 after 2.1 s, 7.9 s left",
    ]
