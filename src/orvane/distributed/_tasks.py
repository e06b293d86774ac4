"""The work one task does on a worker: annealing runs, one tabu search, or
one annealing run polished by a tabu search.

Functions here are module-level so that every executor can pickle them by
reference. The matrix (a float64 array, or a CSR array for sparse input)
reaches them either as itself (a Dask worker hands over its scattered copy,
a thread pool shares the caller's) or as an ``Installed`` reference to the
copy a worker process received once, when orvane started it. A task given
seconds hands what is left of them to the optimizers as their own
``time_limit``, so it ends on time with its best states so far.
"""
from __future__ import annotations

import math
import time

import numpy as np

from orvane import classical
from orvane.common import _interrupt
from orvane.sampler._annealer import _exchange

TABU_SETUP_PER_SPIN = 2e-6  # seconds a sparse tabu search takes per spin to set up (2 s at 10^6 spins)

_INSTALLED: dict = {}  # token -> the matrix (an array or a CSR array)


class Installed:
    """Names the matrix a worker process of an orvane-made pool already holds."""

    def __init__(self, token: str):
        self.token = token

    def __repr__(self):
        return f"Installed({self.token!r})"


def install(token: str, matrix: np.ndarray) -> None:
    """Process-pool initializer: keep the one matrix this worker serves."""
    _INSTALLED.clear()
    _INSTALLED[token] = matrix


def reached(energy: float, target: float | None) -> bool:
    """``energy`` is at or below ``target``, up to rounding in the last bits
    (energies summed in another order differ there)."""
    return target is not None and energy <= target + 1e-9 * max(1.0, abs(target))


def _matrix(matrix):
    return _INSTALLED[matrix.token] if isinstance(matrix, Installed) else matrix


def task_budget(seconds: float | None, deadline: float | None) -> float | None:
    """Seconds this task may take: what it was given, and never past the
    call's wall-clock ``deadline`` (a task may wait in a queue first)."""
    if seconds is None:
        return None
    if deadline is not None:
        seconds = min(seconds, deadline - time.time())
    return max(seconds, 1e-3)


def anneal_task(matrix, runs: int, seed: int, settings: dict, seconds: float | None = None,
                deadline: float | None = None) -> np.ndarray:
    """``runs`` annealing runs from one sampler seed: one row per run; with
    ``seconds``, the runs done (at least one row) when the budget ends."""
    options = dict(settings)
    budget = task_budget(seconds, deadline)
    if budget is not None:
        options["time_limit"] = budget
    return classical.SimulatedAnnealingOptimizer(size_limit=runs, rand_seed=seed, process_num=1,
                                                 **options).solve(_matrix(matrix))


def _search(J, Solver, start, settings: dict, max_iter: int, chunk: int | None, budget: float | None,
            target: float | None, stall: int | None = None):
    """A tabu search from ``start`` in calls of ``chunk`` iterations until
    ``max_iter`` iterations, ``budget`` seconds, an energy at or below
    ``target`` or, with ``stall``, that many iterations without a new best.
    Returns the optimizer and the iterations done."""
    began, called = time.perf_counter(), time.monotonic()
    timed = budget is not None
    step = max_iter if chunk is None else min(chunk, max_iter)
    opt = Solver(step, **settings, **({"time_limit": budget} if timed else {}))
    done = 0
    try:
        opt.solve(J, solution=start)
        done, best, best_at = step, opt.best_hamilton, step
        while done < max_iter and not reached(opt.best_hamilton, target):
            left = None if budget is None else budget - (time.perf_counter() - began)
            if (left is not None and left <= 0) or (stall is not None and done - best_at >= stall) or \
                    _interrupt.taken_since(called):
                break
            iterations = min(step, max_iter - done)
            opt.resume(iterations, left if timed else None)
            done += iterations
            if opt.best_hamilton < best:
                best, best_at = opt.best_hamilton, done
    except KeyboardInterrupt:  # between two calls of the search: what it holds is the answer
        _interrupt.taken("the tabu search")
    return opt, done


def _rows_of(opt) -> np.ndarray:
    pool = getattr(opt, "solution_pool", None)
    return pool.get_solutions() if pool is not None else np.zeros((0, 0), dtype=np.int64)


def tabu_task(matrix, seed: int, start, settings: dict, max_iter: int, chunk: int | None = None,
              seconds: float | None = None, target: float | None = None, deadline: float | None = None) -> dict:
    """One tabu search from ``start`` (a random configuration when None).

    numpy's process-wide generator, which the search draws its start and its
    tie-breaks from, is seeded with ``seed`` first. Without ``chunk`` the
    search runs ``max_iter`` iterations in one call. With ``chunk`` it runs
    ``chunk`` iterations per call, continuing where it stopped, until
    ``max_iter`` iterations, ``seconds`` of wall time (never past the
    wall-clock ``deadline``; each call of the search gets what is left as its
    own budget) or an energy at or below ``target``. Returns the pool's rows,
    the best energy, the iterations done and the seconds taken.
    """
    began = time.perf_counter()
    np.random.seed(seed)
    opt, done = _search(_matrix(matrix), classical.TabuSearchOptimizer, start, settings, max_iter, chunk,
                        task_budget(seconds, deadline), target)
    rows = _rows_of(opt)
    return {"rows": rows, "best": float(opt.best_hamilton) if len(rows) else math.inf, "iterations": done,
            "seconds": time.perf_counter() - began}


def hybrid_task(matrix, seed: int, start, anneal_seconds: float | None, tabu_settings: dict, chunk: int, stall: int,
                seconds: float, deadline: float | None = None, target: float | None = None,
                polish_seconds: float | None = None, polish_share: float = 1.0, search: str = "anneal",
                exchange_states=None) -> dict:
    """One annealing run from a random state (``start`` None), paced by the
    clock to end cold after ``anneal_seconds`` (with ``search='exchange'`` a
    replica exchange run of that length instead, continuing from the replicas'
    ``exchange_states`` of an earlier one when given), or ``start`` itself, then a
    tabu search from there until it finds nothing better for ``stall``
    iterations, ``polish_seconds`` pass (by default ``polish_share`` times as
    long as the annealing run took, at least 0.05 s) or the budget ends.
    Returns the rows of both (the annealed state first), the best energy,
    whether it annealed, the seconds each part took and the replicas' last
    states of a replica exchange run."""
    began, called = time.perf_counter(), time.monotonic()
    budget = task_budget(seconds, deadline)
    rows, fresh, states = [], start is None, None
    if fresh:
        length = budget if anneal_seconds is None else max(1e-3, min(anneal_seconds, budget))
        if search == "exchange":
            found, _, info = _exchange(_matrix(matrix), seed >> 2, deadline=time.monotonic() + length,
                                       init_states=exchange_states, states=True)
            rows.append(found)
            states = info["states"]
        else:
            annealer = classical.SimulatedAnnealingOptimizer(size_limit=1, rand_seed=seed >> 2, process_num=1,
                                                             time_limit=length)
            rows.append(np.asarray(annealer.solve(_matrix(matrix)), dtype=np.int64)[:1])
        start = rows[-1][0] if len(rows[-1]) else None
    anneal_seconds = time.perf_counter() - began
    if polish_seconds is None:
        polish_seconds = max(polish_share * anneal_seconds, 0.05)
    left = min(budget - anneal_seconds, polish_seconds)
    # a tabu search spends about TABU_SETUP_PER_SPIN per spin before its first move: polish only when
    # that leaves time to search
    setup = TABU_SETUP_PER_SPIN * _matrix(matrix).shape[0]
    if start is not None and left > max(0.002, 2 * setup) and not _interrupt.taken_since(called):
        np.random.seed(seed)
        opt, _ = _search(_matrix(matrix), classical.TabuSearchOptimizer, start, tabu_settings, 10**12, chunk, left,
                         target, stall)
        rows.append(_rows_of(opt))
    return {"rows": np.concatenate(rows) if rows else np.zeros((0, 0), dtype=np.int64), "annealed": fresh,
            "anneal_seconds": anneal_seconds if fresh else None, "seconds": time.perf_counter() - began,
            "exchange_states": states}
