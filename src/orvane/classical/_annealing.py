"""Simulated annealing as a ready-to-use Ising solver (support layer): settings, worker processes,
deadlines and sorted results around the compiled kernel behind orvane.sampler._annealer._optimize."""
from __future__ import annotations

import math
import operator
import os

import numpy as np

from orvane.common._deadline import Deadline
from orvane.common._workers import in_workers
from orvane.core import IsingSolver, QuboSolver
from orvane.core._matrix import as_csr, is_sparse
from orvane.core._seeds import check_seed
from orvane.core._solutions import ising_energies
from orvane.sampler._annealer import SimulatedAnnealingSampler, _optimize, split_near_uniform

RESTARTS = ("independent", "chained")

# The chained schedule, relative to sigma, the RMS flip energy at a random
# state: the sampler restarts every temperature step from the best
# configuration of its run, so long steps that stop well above the classic
# freeze-out temperature find low energies fastest.
CHAINED_START_FRACTION = 0.5
CHAINED_CUTOFF_FRACTION = 0.05
CHAINED_SWEEPS_PER_STEP = 100
CHAINED_ALPHA = 0.95


def flip_energy_scale(matrix) -> float:
    """sigma = 4 * sqrt(mean_k sum_j J_kj^2): the RMS energy change of a
    single flip, 4 s_k (s . J[k, :]), over random spin vectors (dense or
    scipy.sparse J)."""
    if is_sparse(matrix):
        values = as_csr(matrix).data
    else:
        values = np.asarray(matrix, dtype=float).ravel()
    n = int(np.shape(matrix)[0]) if values.size else 1
    top = float(np.abs(values).max()) if values.size else 0.0
    if not 0.0 < top < math.inf:
        return 0.0 if top == 0.0 else math.inf
    scaled = values / top  # squares of huge entries would overflow
    return 4.0 * top * math.sqrt(float(np.sum(scaled * scaled)) / n)


def _sorted_rows(matrix, rows):
    """Rows ending in +1, sorted by energy (stable); sparse matrices without
    a dense copy."""
    rows = np.array(rows, dtype=np.int64, ndmin=2)
    rows[rows[:, -1] <= 0] *= -1
    if is_sparse(matrix):
        J = as_csr(matrix)
        energies = -np.sum(rows * (J @ rows.T).T, axis=1)
    else:
        energies = ising_energies(matrix, rows)
    return rows[np.argsort(energies, kind="stable")]


def default_num_sweeps(n: int) -> int:
    """Sweeps per run when none are given: 1000 up to 1000 spins (the common
    open annealers' default effort, at about half their cost per sweep), then
    1000 sqrt(n / 1000) (larger problems need slower cooling), at most 2000:
    about the CPU time of those annealers' 1000 sweeps."""
    return int(min(2000, max(1000, round(1000 * math.sqrt(n / 1000)))))


def _shares(sizes):
    """(size, first run) of consecutive shares of the runs."""
    first = 0
    for size in sizes:
        yield size, first
        first += size


def _count(value, name: str, low: int = 0) -> int:
    try:
        value = operator.index(value)
    except TypeError as exc:
        raise TypeError(f"{name} must be an integer, got {value!r}") from exc
    if value < low:
        raise ValueError(f"{name} must be at least {low}, got {value}")
    return value


class SimulatedAnnealingOptimizer(IsingSolver, QuboSolver):
    """Simulated annealing Ising solver for dense and ``scipy.sparse`` matrices.

    Every run sweeps the spins in order with Metropolis single-spin flips,
    its temperature falling geometrically from ``initial_temperature`` to
    ``cutoff_temperature``, and ends with zero-temperature sweeps, so each row
    is a local minimum for single flips. ``solve`` returns ``size_limit``
    rows (int64, each ending in +1) sorted by energy H(s) = -(s^T J s),
    lowest first, duplicates kept.

    Settings left as ``None`` are read from the problem:

    - ``initial_temperature``: the largest possible flip energy,
      4 max_k sum_j |K_kj| with K = (J + J^T) / 2 off the diagonal, divided by
      ln 2 (that flip is accepted half the time at the start);
    - ``cutoff_temperature``: the smallest flip of one coupling, 4 min |K_kj|
      over the non-zeros, divided by ln(100 n) (accepted once in a hundred
      sweeps of the n spins at the end); at least 1e-12 times the start;
    - ``num_sweeps``: ``default_num_sweeps(n)``, 1000 up to 1000 spins, then
      1000 sqrt(n / 1000) (at most 2000); each sweep has its own temperature;
      with a ``time_limit`` and no ``num_sweeps``, the clock sets the pace
      instead (see below);
    - ``alpha``: when given, the temperatures are T0 * alpha**i down to the
      cut-off instead, with ``iterations_per_t`` attempts each (default: the
      sweeps' attempts spread over the steps);
    - ``iterations_per_t``: when given, attempts per temperature (spins
      visited in order, continuing from step to step) instead of one sweep.

    Runs are independent by default (``restart='independent'``): run i starts
    from its own random spins, drawn from its own stream derived from
    ``rand_seed`` and i, so ``size_limit=k`` gives k independent answers, and
    the same seed gives the same rows whatever ``process_num``.

    ``restart='chained'`` runs the chained annealer of
    ``orvane.sampler.SimulatedAnnealingSampler`` instead: spins picked at
    random, every temperature step restarting from the best configuration of
    its run, each run continuing from where the one before ended. It can win
    on penalty-heavy models reduced from higher orders. Its settings left as
    ``None``: temperatures 0.5 and 0.05 times sigma (the RMS flip energy at a
    random state), ``alpha`` 0.95, ``iterations_per_t`` 100 n; ``num_sweeps``
    and ``history`` do not apply, and ``time_limit`` is checked between runs
    (a run already under way finishes). ``rand_seed=None`` draws a seed from numpy's
    process-wide generator at every solve, so ``numpy.random.seed`` makes runs
    reproducible. ``process_num`` spreads the runs over worker processes (-1:
    one per processor).

    ``time_limit`` (seconds from the call to ``solve``: a positive, finite
    number, or None for no limit) times the runs: each gets an equal share of
    the time left when it begins. Without ``num_sweeps`` the clock sets the
    pace, so every run anneals for its share and is cold by its end, however
    fast the machine; with ``num_sweeps``, runs whose sweeps fit behave as
    without a limit (the same rows for the same seed) and the others cool
    faster to end cold in their share. A run hurried by the clock or cut
    short ends with zero-temperature sweeps from its best state, so no row is
    warm. Ctrl-C stops the work the same way: ``solve`` returns the rows of
    the runs begun, logs a warning, and ``last_schedule['interrupted']`` is
    true (a second Ctrl-C raises ``KeyboardInterrupt``). ``seed`` is another
    name for ``rand_seed``. With ``history=True`` the attribute ``energy_history`` holds, after a
    solve, a structured array with one row per temperature step and run:
    ``run``, ``step``, ``temperature`` and ``energy`` (of the walk at the end
    of the step). ``last_schedule`` holds the schedule of the last solve.

    A matrix whose entries are all below 1 in magnitude is annealed scaled by
    a power of two (exactly), so tiny and subnormal coefficients anneal like
    any other; a matrix without non-zero entries needs no annealing: every
    configuration is optimal.

    Example::

        >>> J = np.array([[0, 2, -3], [2, 0, -1], [-3, -1, 0]])
        >>> SimulatedAnnealingOptimizer(size_limit=1, rand_seed=1).solve(J)
        array([[-1, -1,  1]])
    """

    def __init__(self, initial_temperature=None, alpha=None, cutoff_temperature=None, iterations_per_t=None,
                 size_limit=10, rand_seed=None, process_num=1, num_sweeps=None, restart="independent",
                 history=False, time_limit=None, seed=None):
        super().__init__()
        self.seed = seed
        self.initial_temperature = initial_temperature
        self.alpha = alpha
        self.cutoff_temperature = cutoff_temperature
        self.iterations_per_t = iterations_per_t
        self.size_limit = size_limit
        self.rand_seed = rand_seed
        self.process_num = process_num
        self.num_sweeps = num_sweeps
        self.restart = restart
        self.history = history
        self.time_limit = time_limit
        self.energy_history = None
        self.last_schedule = None

    def _workers(self) -> int:
        workers = _count(self.process_num, "process_num", -1)
        if workers == -1 or workers > (os.cpu_count() or 1):
            return os.cpu_count() or 1
        if workers == 0:
            raise ValueError("process_num must be a positive number of processes or -1 (one per processor), got 0")
        return workers

    def _solve(self, ising_matrix=None):
        """Anneal ``ising_matrix``; rows sorted by increasing energy."""
        deadline = Deadline.of(self.time_limit)  # counts from the call
        runs = _count(self.size_limit, "size_limit")
        if not is_sparse(ising_matrix) and isinstance(ising_matrix, np.ndarray) and ising_matrix.shape == (0, 0):
            return np.zeros((runs, 0), dtype=np.int64)  # no spins: the empty assignment
        if self.restart not in RESTARTS:
            raise ValueError(f"restart must be 'independent' or 'chained', got {self.restart!r}")
        try:
            shape = np.shape(ising_matrix)
        except (TypeError, ValueError):  # ragged input: the kernel refuses it with its message
            shape = ()
        n = shape[0] if len(shape) == 2 else 1
        seed = self._seed()
        if self.restart == "chained":
            return self._solve_chained(ising_matrix, runs, seed, n, deadline)
        sweeps = self.num_sweeps
        if sweeps is None and (deadline.at is None or self.alpha is not None):
            sweeps = default_num_sweeps(n)
        settings = dict(initial_temperature=self.initial_temperature, cutoff_temperature=self.cutoff_temperature,
                        alpha=self.alpha, num_sweeps=sweeps, iterations_per_t=self.iterations_per_t,
                        restart=self.restart, history=bool(self.history), deadline=deadline.at)
        workers = min(self._workers(), max(runs, 1))
        if workers == 1:
            parts = [_optimize(ising_matrix, seed, runs, **settings)]
        else:
            parts = in_workers(_optimize, [((ising_matrix, seed, size), dict(settings, first_run=first))
                                           for size, first in _shares(split_near_uniform(runs, workers))],
                               what="simulated annealing")
            parts = [p for p in parts if p is not None]
            if not parts:  # Ctrl-C before any worker had a state to give
                raise KeyboardInterrupt
        rows = np.concatenate([p[0] for p in parts], axis=0)
        energies = np.concatenate([p[1] for p in parts])
        info = dict(parts[0][2])
        info["timed_out"] = any(p[2]["timed_out"] for p in parts)
        info["interrupted"] = any(p[2]["interrupted"] for p in parts)
        if self.history:
            self.energy_history = np.concatenate([p[2]["history"] for p in parts])
        info.pop("history", None)
        info.pop("seconds", None)
        self.last_schedule = info
        rows[rows[:, -1] <= 0] *= -1
        order = np.argsort(energies, kind="stable")
        return rows[order]

    def _seed(self) -> int:
        if self.rand_seed is not None:
            return check_seed(self.rand_seed, "rand_seed")
        if self.seed is not None:
            return check_seed(self.seed, "seed")
        return int(np.random.randint(0, 2 ** 31))

    def _solve_chained(self, ising_matrix, runs, seed, n, deadline):
        start, cutoff = self.initial_temperature, self.cutoff_temperature
        if start is None or cutoff is None:
            try:
                sigma = flip_energy_scale(ising_matrix)
            except (TypeError, ValueError):
                sigma = 0.0  # bad input: the sampler refuses it with its own message
            if not 0 < sigma < math.inf:
                sigma = 0.0
            auto_start, auto_cutoff = (CHAINED_START_FRACTION * sigma, CHAINED_CUTOFF_FRACTION * sigma) if sigma \
                else (1.0, 1.0)  # constant energy
            if sigma and not auto_cutoff > 0:  # below the double range: no annealing can tell the states apart
                auto_start = auto_cutoff = 1.0
            start = auto_start if start is None else start
            cutoff = auto_cutoff if cutoff is None else cutoff
        iterations = self.iterations_per_t
        if iterations is None:
            iterations = CHAINED_SWEEPS_PER_STEP * n
        alpha = CHAINED_ALPHA if self.alpha is None else self.alpha
        sampler = SimulatedAnnealingSampler(initial_temperature=start, alpha=alpha, cutoff_temperature=cutoff,
                                            iterations_per_t=iterations, size_limit=runs, rand_seed=seed,
                                            process_num=self.process_num)
        self.last_schedule = {"initial_temperature": start, "cutoff_temperature": cutoff, "alpha": alpha,
                              "iterations_per_t": iterations, "timed_out": False}
        if deadline.at is None or runs == 0:
            solutions = sampler.solve(ising_matrix)
        else:
            # One run per call, each from where the previous ended, until the budget is spent.
            rows, end = [], None
            for run in range(runs):
                if run and deadline.passed():
                    self.last_schedule["timed_out"] = True
                    break
                rows.append(sampler.single_process_solve(ising_matrix, end, (seed + run) % 2**64, 1))
                end = sampler.solution_pool[0].copy()
            solutions = np.concatenate(rows, axis=0)
        return _sorted_rows(ising_matrix, solutions)
