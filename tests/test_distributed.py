"""Runs spread over executors: the same seed gives the same answer on a thread,
a process pool and a real Dask cluster; failures name their task; Ctrl-C
cancels; oversized matrices are refused before anything is sent."""
import os
import signal
import threading
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

from orvane import distributed as od
from orvane.core import ising_energies
from orvane.distributed._runs import EXCHANGE_AFTER_SHARE, task_kinds

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=":0", memory_limit="1GiB")
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


@pytest.fixture(scope="module")
def J():
    rng = np.random.default_rng(7)
    A = np.triu(rng.normal(size=(40, 40)), 1)
    return A + A.T


def scheduler_tasks(client):
    return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))


def interrupt_after(seconds):
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


@pytest.mark.parametrize("run", [
    lambda J, ex: od.anneal(J, 12, tasks=5, seed=11, size_limit=8, executor=ex, iterations_per_t=50),
    lambda J, ex: od.tabu(J, 5, max_iter=40, seed=11, size_limit=8, executor=ex),
], ids=["anneal", "tabu"])
def test_same_seed_same_result_on_every_executor(J, client, run):
    reference = run(J, None)
    for executor in (1, 2, client, client.get_executor(), client.scheduler.address):
        got = run(J, executor)
        np.testing.assert_array_equal(got.solutions, reference.solutions)
    np.testing.assert_allclose(reference.energies, ising_energies(J, reference.solutions))
    assert np.all(np.diff(reference.energies) >= 0) and np.all(reference.solutions[:, -1] == 1)
    assert len(reference.solutions) == 8


def test_seed_and_task_count_decide_the_result(J):
    base = od.anneal(J, 12, tasks=4, seed=3, iterations_per_t=20)
    assert not np.array_equal(base.solutions, od.anneal(J, 12, tasks=4, seed=4, iterations_per_t=20).solutions)
    assert base.seed == 3 and base.tasks == 4 and len(base.solutions) == 12
    assert od.anneal(J, 12, iterations_per_t=20).seed != od.anneal(J, 12, iterations_per_t=20).seed


def test_merge_drops_duplicates_on_request():
    J = np.ones((4, 4)) - np.eye(4)  # ferromagnet: every run ends in the all-ones state
    kept = od.anneal(J, 6, tasks=3, seed=0)
    assert len(kept.solutions) == 6 and (kept.solutions == 1).all()
    once = od.anneal(J, 6, tasks=3, seed=0, unique=True, size_limit=3)
    np.testing.assert_array_equal(once.solutions, np.ones((1, 4)))
    np.testing.assert_array_equal(once.energies, [-12])


@pytest.mark.parametrize("call, bad, error, message", [
    ("anneal", dict(ising_matrix=np.ones((2, 3))), ValueError, "square"),
    ("anneal", dict(ising_matrix=np.array([[0, np.nan], [np.nan, 0]])), ValueError, "NaN"),
    ("anneal", dict(ising_matrix="sparse", shape=(2, 3)), ValueError, "square"),
    ("anneal", dict(runs=0), ValueError, "runs"),
    ("anneal", dict(runs=float("inf")), ValueError, "^runs must be a positive integer, got inf$"),
    ("anneal", dict(runs=2**70), ValueError, "^runs must be at most"),
    ("anneal", dict(size_limit=-1), ValueError, "^size_limit must be a positive integer, got -1$"),
    ("anneal", dict(size_limit=1.5), ValueError, "^size_limit must be a positive integer"),
    ("anneal", dict(size_limit=float("nan")), ValueError, "^size_limit must be a positive integer"),
    ("anneal", dict(size_limit="2"), TypeError, "^size_limit must be a positive integer, got '2'$"),
    ("anneal", dict(seed="3"), TypeError, "^seed must be a non-negative integer"),
    ("anneal", dict(time_limit=-1), ValueError, "time_limit"),
    ("anneal", dict(progress=5), TypeError, "^progress must be callable"),
    ("anneal", dict(executor=0), ValueError, "workers"),
    ("anneal", dict(no_such_setting=1), TypeError, "no_such_setting"),
    ("tabu", dict(starts=2**70), ValueError, "^starts must be at most"),
    ("tabu", dict(max_iter="9"), TypeError, "^max_iter must be a positive integer"),
    ("multistart_tabu", dict(plan=5), TypeError, "^plan must be a StartPlan, got int$"),
    ("multistart_tabu", dict(target="0"), TypeError, "^target must be a real number"),
    ("multistart_tabu", dict(target=float("nan")), ValueError, "^target must not be NaN$"),
    ("multistart_tabu", dict(max_starts="3"), TypeError, "^max_starts must be a positive integer, got '3'$"),
    ("multistart_tabu", dict(max_starts=0), ValueError, "^max_starts must be a positive integer"),
])
def test_bad_arguments_are_refused_before_any_work(J, monkeypatch, call, bad, error, message):
    def no_work(*args, **kwargs):
        raise AssertionError("a task was started")

    monkeypatch.setattr("orvane.distributed._runs.Session.submit", no_work)
    args = dict(ising_matrix=J) | bad
    matrix = args.pop("ising_matrix")
    if isinstance(matrix, str):
        matrix = pytest.importorskip("scipy.sparse").csr_array(np.ones(args.pop("shape")))
    with pytest.raises(error, match=message):
        getattr(od, call)(matrix, **args)


def test_size_limit_keeps_the_best_rows():
    J = np.ones((5, 5)) - np.eye(5)
    assert len(od.anneal(J, 4, seed=3, size_limit=2).solutions) == 2
    assert len(od.anneal(J, 4, seed=3, size_limit=10).solutions) == 4


SPARSE_FORMATS = ["csr_array", "csc_matrix", "coo_array", "lil_matrix"]


@pytest.fixture(scope="module")
def J_int():
    rng = np.random.default_rng(5)
    A = np.triu(rng.integers(-4, 5, size=(30, 30)) * (rng.random((30, 30)) < 0.25), 1)
    A[2, 7] = 0  # an explicit zero once the matrix is sparse
    return A + A.T


@pytest.mark.parametrize("run", [
    lambda J, ex: od.anneal(J, 6, tasks=3, seed=2, size_limit=6, executor=ex, iterations_per_t=30),
    lambda J, ex: od.tabu(J, 3, max_iter=60, seed=2, size_limit=6, executor=ex),
], ids=["anneal", "tabu"])
def test_sparse_input_gives_the_dense_result(J_int, client, run):
    sp = pytest.importorskip("scipy.sparse")
    reference = run(J_int, None)
    for fmt, executor in zip(SPARSE_FORMATS, (None, 2, client, None)):
        M = getattr(sp, fmt)(J_int)
        if fmt == "coo_array":  # duplicate entries are summed
            M = sp.coo_array((np.r_[M.data, 1, -1], (np.r_[M.row, 0, 0], np.r_[M.col, 1, 1])), shape=M.shape)
        got = run(M, executor)
        np.testing.assert_array_equal(got.solutions, reference.solutions, err_msg=f"{fmt} on {executor}")
        np.testing.assert_array_equal(got.energies, reference.energies)
    np.testing.assert_array_equal(reference.energies, ising_energies(J_int, reference.solutions))


def test_sparse_matrix_is_never_made_dense_for_the_workers(J_int, monkeypatch):
    sp = pytest.importorskip("scipy.sparse")
    sent = []
    real = od._runs.Session.__init__

    def spy(self, executor, matrix, *args):
        sent.append(matrix)
        real(self, executor, matrix, *args)

    monkeypatch.setattr("orvane.distributed._runs.Session.__init__", spy)
    r = od.multistart_tabu(sp.coo_array(J_int), 0.3, seed=1)
    assert sp.issparse(sent[0]) and sent[0].format == "csr" and sent[0].indices.dtype == np.int64
    np.testing.assert_array_equal(r.energies, ising_energies(J_int, r.solutions))


@pytest.mark.parametrize("executor", ["pool", "dask"])
def test_a_raising_task_is_named(J, client, executor):
    ex = 2 if executor == "pool" else client
    with pytest.raises(od.TaskError, match=r"task \d \(1 annealing runs, seed \d+\) failed: ValueError") as info:
        od.anneal(J, 3, executor=ex, initial_temperature=float("nan"))
    assert isinstance(info.value.__cause__, ValueError)
    if executor == "dask":
        time.sleep(0.5)
        assert scheduler_tasks(client) == 0  # the other tasks and the matrix were released


def test_a_dead_pool_worker_ends_the_call_naming_a_task(J):
    with ProcessPoolExecutor(2) as pool:
        pool.submit(int).result()  # the workers are up
        victim = next(iter(pool._processes))
        threading.Timer(0.5, os.kill, (victim, signal.SIGKILL)).start()
        began = time.monotonic()
        with pytest.raises(od.TaskError, match=r"task \d+ .* did not finish: a worker process died"):
            od.anneal(J, 4, executor=pool, iterations_per_t=10**7)
        assert time.monotonic() - began < 20


def test_dask_reruns_the_tasks_of_a_killed_worker(J, client):
    reference = od.anneal(J, 4, seed=5, iterations_per_t=30_000)
    pids = client.run(os.getpid)
    threading.Timer(0.5, os.kill, (min(pids.values()), signal.SIGKILL)).start()
    got = od.anneal(J, 4, seed=5, executor=client, iterations_per_t=30_000)
    np.testing.assert_array_equal(got.solutions, reference.solutions)
    client.wait_for_workers(2, timeout=30)


def test_a_cluster_without_workers_fails_instead_of_waiting(J):
    with distributed.LocalCluster(n_workers=0, host="127.0.0.1", dashboard_address=":0") as c, \
            distributed.Client(c) as empty:
        with pytest.raises(od.TaskError, match="has no workers"):
            od.anneal(J, 2, executor=empty, no_worker_timeout=1)


@pytest.mark.parametrize("call", [
    lambda J: od.anneal(J, 6, executor=2, iterations_per_t=10**6),  # workers interrupted, best rows back
    lambda J: od.anneal(J, 2, executor=None, iterations_per_t=10**7),  # in this thread
    lambda J: od.multistart_tabu(J, 60, executor=2, seed=1),
    lambda J: od.solve(J, 60, executor=2, seed=1),
], ids=["anneal-pool", "anneal-inline", "multistart", "front-door"])
def test_ctrl_c_returns_the_best_so_far_and_stops_the_pool(J, call, caplog):
    import psutil

    def alive():
        return {p.pid for p in psutil.Process().children(recursive=True)
                if p.is_running() and p.status() != psutil.STATUS_ZOMBIE}

    before = alive()
    timer = interrupt_after(1.5)
    began = time.monotonic()
    got = call(J)
    timer.cancel()
    assert time.monotonic() - began < 5
    assert len(got.solutions) >= 1 and got.solutions.shape[1] == J.shape[0]
    assert got.best_energy == pytest.approx(float(-(got.solutions[0] @ J @ got.solutions[0])))
    assert "interrupted:" in caplog.text
    time.sleep(0.5)
    assert alive() <= before  # the pool's workers are gone


def test_ctrl_c_cancels_the_cluster_tasks(J, client):
    timer = interrupt_after(1.0)
    got = od.anneal(J, 20, executor=client, iterations_per_t=10**6)
    timer.cancel()
    assert got.tasks < 20
    deadline = time.monotonic() + 10
    while scheduler_tasks(client) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert scheduler_tasks(client) == 0


def test_a_matrix_too_large_for_the_workers_is_never_sent(client, monkeypatch):
    big = np.zeros((7000, 7000))  # 392 MB, three copies exceed each worker's 1 GiB
    with pytest.raises(MemoryError, match=r"7000 x 7000 matrix needs about 1\d{3} MiB on Dask worker"):
        od.anneal(big, 2, executor=client)
    assert scheduler_tasks(client) == 0
    monkeypatch.setattr("orvane.distributed._executors.available_memory", lambda: 10**6)
    with pytest.raises(MemoryError, match="in each of 2 worker processes"):
        od.anneal(np.zeros((300, 300)), 2, executor=2)


def test_multistart_stops_at_the_target_and_reports_progress(J):
    best = od.tabu(J, 4, max_iter=200, seed=1).best_energy
    seen = []
    r = od.multistart_tabu(J, 30, executor=2, target=best, seed=2, progress=lambda *a: seen.append(a))
    assert r.best_energy <= best and r.seconds < 20
    assert seen and seen[-1][0] == r.tasks and seen[-1][1] == r.best_energy


def test_multistart_keeps_distinct_rows_within_its_time(J):
    r = od.multistart_tabu(J, 1.0, seed=0, size_limit=5, plan=od.StartPlan(start_seconds=0.2))
    assert r.tasks >= 2 and r.seconds < 3
    assert 2 <= len(r.solutions) <= 5 and len(np.unique(r.solutions, axis=0)) == len(r.solutions)
    np.testing.assert_allclose(r.energies, ising_energies(J, r.solutions))
    assert np.all(np.diff(r.energies) >= 0)


def test_command_line_on_a_scheduler_address(client):
    # A fresh process: orvane opens (and closes) its own client of the scheduler.
    import json
    import os
    import pathlib
    import subprocess
    import sys

    example = pathlib.Path(__file__).resolve().parent.parent / "examples" / "ising12.txt"
    out = subprocess.run([sys.executable, "-m", "orvane.cli", "solve", str(example), "--solver", "sa",
                          "--time-limit", "1", "--scheduler", client.scheduler.address, "--json"],
                         capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert out.returncode == 0, out.stderr
    # the best first; a run the loaded cluster started late may add a second, higher row
    assert json.loads(out.stdout)["energies"][0] == -50


@pytest.mark.parametrize("call", [
    lambda J: od.anneal(J, 2, time_limit=0.5, seed=1, iterations_per_t=10**9),
    lambda J: od.multistart_tabu(J, 0.5, seed=1, plan=od.StartPlan(chunk=10**9)),
], ids=["anneal", "multistart"])
def test_a_budget_shorter_than_one_run_ends_the_call_with_rows(call):
    rng = np.random.default_rng(0)
    J = rng.normal(size=(300, 300))
    began = time.monotonic()
    r = call(J + J.T)
    assert len(r.solutions) >= 1 and time.monotonic() - began < 10
    np.testing.assert_allclose(r.energies, ising_energies(J + J.T, r.solutions))


@pytest.fixture(scope="module")
def small():
    """A 14-spin integer matrix and its minimum energy, by enumeration."""
    from orvane.classical import BruteForceOptimizer

    rng = np.random.default_rng(11)
    A = np.triu(rng.integers(-5, 6, size=(14, 14)) * (rng.random((14, 14)) < 0.5), 1)
    A = A + A.T
    return A, int(ising_energies(A, BruteForceOptimizer().solve(A)[:1])[0])


@pytest.mark.parametrize("sparse, executor", [(False, None), (True, None), (True, 2)])
def test_solve_finds_the_minimum_and_returns_distinct_sorted_rows(small, sparse, executor):
    A, minimum = small
    M = pytest.importorskip("scipy.sparse").coo_array(A) if sparse else A
    r = od.solve(M, 1.0, seed=4, size_limit=3, executor=executor)
    assert r.best_energy == minimum and 1 <= len(r.solutions) <= 3 and r.tasks >= 1
    assert len(np.unique(r.solutions, axis=0)) == len(r.solutions) and np.all(r.solutions[:, -1] == 1)
    np.testing.assert_array_equal(r.energies, ising_energies(A, r.solutions))
    assert np.all(np.diff(r.energies) >= 0)


def test_solve_stops_at_the_target_and_reports_progress(small):
    A, minimum = small
    seen = []
    r = od.solve(A, 30, seed=1, target=minimum, progress=lambda *a: seen.append(a))
    assert r.best_energy == minimum and r.seconds < 20
    assert seen and seen[-1][:2] == (r.tasks, minimum)


@pytest.mark.parametrize("bad, error, message", [
    (dict(time_limit="1"), TypeError, "^time_limit must be a positive, finite number of seconds"),
    (dict(time_limit=0), ValueError, "^time_limit must be a positive, finite number of seconds"),
    (dict(size_limit=0), ValueError, "^size_limit must be a positive integer"),
    (dict(plan={}), TypeError, "^plan must be a StartPlan, got dict$"),
    (dict(target="low"), TypeError, "^target must be a real number"),
    (dict(seed=-1), ValueError, "^seed must be non-negative"),
])
def test_solve_checks_its_arguments_before_any_work(small, monkeypatch, bad, error, message):
    monkeypatch.setattr("orvane.distributed._runs.Session.submit", lambda *a: pytest.fail("a task was started"))
    with pytest.raises(error, match=message):
        od.solve(small[0], **({"time_limit": 1} | bad))


def test_solve_hands_a_thin_dense_matrix_to_the_workers_as_csr(monkeypatch):
    rng = np.random.default_rng(2)
    A = np.triu(rng.choice([-1, 0, 1], size=(600, 600), p=[0.01, 0.98, 0.01]), 1)
    A = A + A.T
    sent = []
    real = od._runs.Session.__init__
    monkeypatch.setattr("orvane.distributed._runs.Session.__init__",
                        lambda self, ex, matrix, *a: (sent.append(matrix), real(self, ex, matrix, *a))[1])
    r = od.solve(A, 0.5, seed=0)
    assert sent[0].format == "csr" and len(r.solutions) == 1
    np.testing.assert_array_equal(r.energies, ising_energies(A, r.solutions))



def _ring(n, reach=1, sign=-1.0):
    """n spins on a ring, each coupled to the `reach` nearest on either side, all couplings of one sign."""
    J = np.zeros((n, n))
    for i in range(n):
        for step in range(1, reach + 1):
            J[i, (i + step) % n] = J[(i + step) % n, i] = sign
    return J


_path = _ring(40)
_path[0, 39] = _path[39, 0] = 0.0
_glass = _ring(40) * np.where(np.add.outer(np.arange(40), np.arange(40)) % 3 == 0, -1.0, 1.0)


@pytest.mark.parametrize("name, J, exchange, after", [
    ("lattice of one sign", _ring(40), True, 0.0),
    ("spin glass", _glass, True, 0.0),
    ("dense, one sign", _ring(40, reach=8), True, EXCHANGE_AFTER_SHARE),
    ("sparse, one sign, uneven degrees", _path, False, 0.0),
    ("one sign, a diagonal of the other", _path + 5 * np.eye(40), False, 0.0),
    ("no couplings", np.zeros((5, 5)), False, 0.0),
])
def test_replica_exchange_runs_where_it_pays(name, J, exchange, after):
    import scipy.sparse as sp

    for matrix in (J, sp.csr_array(J)):
        kinds, share = task_kinds(matrix)
        assert ("exchange" in kinds, share) == (exchange, after), name
