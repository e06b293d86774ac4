"""The work one task does on a worker: annealing runs or one tabu search.

Functions here are module-level so that every executor can pickle them by
reference. The matrix reaches them either as an array (a Dask worker hands
over its scattered copy, a thread pool shares the caller's) or as an
``Installed`` reference to the copy a worker process received once, when
orvane started it.
"""
from __future__ import annotations

import functools
import inspect
import time

import numpy as np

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


def _matrix(matrix, solver):
    matrix = _INSTALLED[matrix.token] if isinstance(matrix, Installed) else matrix
    if not takes_time_limit(solver) and type(matrix).__module__.startswith("scipy.sparse"):
        return matrix.toarray()  # a solver without budgets predates sparse input too
    return matrix


@functools.lru_cache(maxsize=None)
def takes_time_limit(solver) -> bool:
    """Whether the optimizer class takes a ``time_limit`` (seconds) and keeps it."""
    try:
        return "time_limit" in inspect.signature(solver).parameters
    except (TypeError, ValueError):
        return False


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
    from orvane.classical import SimulatedAnnealingOptimizer as Solver

    options = dict(settings)
    budget = task_budget(seconds, deadline)
    if budget is not None and takes_time_limit(Solver):
        options["time_limit"] = budget
    return Solver(size_limit=runs, rand_seed=seed, process_num=1, **options).solve(_matrix(matrix, Solver))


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
    from orvane.classical import TabuSearchOptimizer as Solver

    J = _matrix(matrix, Solver)
    began = time.perf_counter()
    budget = task_budget(seconds, deadline)
    timed = budget is not None and takes_time_limit(Solver)
    np.random.seed(seed)
    step = max_iter if chunk is None else min(chunk, max_iter)
    opt = Solver(step, **settings, **({"time_limit": budget} if timed else {}))
    opt.solve(J, solution=start)
    done = step
    while done < max_iter and not reached(opt.best_hamilton, target):
        left = None if budget is None else budget - (time.perf_counter() - began)
        if left is not None and left <= 0:
            break
        if timed:
            opt.time_limit = left
        opt.max_iter = min(step, max_iter - done)
        opt._solve()
        done += opt.max_iter
    return {"rows": opt.solution_pool.get_solutions(), "best": float(opt.best_hamilton), "iterations": done,
            "seconds": time.perf_counter() - began}
