"""The work one task does on a worker: annealing runs or one tabu search.

Functions here are module-level so that every executor can pickle them by
reference. The matrix reaches them either as an array (a Dask worker hands
over its scattered copy, a thread pool shares the caller's) or as an
``Installed`` reference to the copy a worker process received once, when
orvane started it.
"""
from __future__ import annotations

import time

import numpy as np

_INSTALLED: dict[str, np.ndarray] = {}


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


def _matrix(matrix) -> np.ndarray:
    if isinstance(matrix, Installed):
        return _INSTALLED[matrix.token]
    return matrix


def anneal_task(matrix, runs: int, seed: int, settings: dict) -> np.ndarray:
    """``runs`` annealing runs from one sampler seed: one row per run."""
    from orvane.classical import SimulatedAnnealingOptimizer

    return SimulatedAnnealingOptimizer(size_limit=runs, rand_seed=seed, process_num=1, **settings).solve(
        _matrix(matrix))


def tabu_task(matrix, seed: int, start, settings: dict, max_iter: int, chunk: int | None = None,
              seconds: float | None = None, target: float | None = None) -> dict:
    """One tabu search from ``start`` (a random configuration when None).

    numpy's process-wide generator, which the search draws its start and its
    tie-breaks from, is seeded with ``seed`` first. Without ``chunk`` the
    search runs ``max_iter`` iterations in one call. With ``chunk`` it runs
    ``chunk`` iterations per call, continuing where it stopped, until
    ``max_iter`` iterations, ``seconds`` of wall time or an energy at or below
    ``target``. Returns the pool's rows, the best energy, the iterations done
    and the seconds taken.
    """
    from orvane.classical import TabuSearchOptimizer

    J = _matrix(matrix)
    began = time.perf_counter()
    np.random.seed(seed)
    step = max_iter if chunk is None else min(chunk, max_iter)
    opt = TabuSearchOptimizer(step, **settings)
    opt.solve(J, solution=start)
    done = step
    while done < max_iter and not reached(opt.best_hamilton, target):
        if seconds is not None and time.perf_counter() - began >= seconds:
            break
        opt.max_iter = min(step, max_iter - done)
        opt._solve()
        done += opt.max_iter
    return {"rows": opt.solution_pool.get_solutions(), "best": float(opt.best_hamilton), "iterations": done,
            "seconds": time.perf_counter() - began}
