"""Breakout local search as a ready-to-use Ising solver (support layer): settings and deadlines around the
compiled kernel behind orvane.classical._breakoutsearch."""
from __future__ import annotations

import numpy as np

from orvane.classical._annealing import _count
from orvane.classical._breakoutsearch import search
from orvane.common._deadline import Deadline
from orvane.core import IsingSolver, QuboSolver
from orvane.core._matrix import as_csr, is_sparse
from orvane.core._seeds import check_seed

DEFAULT_MOVES = 100_000  # flips of a call with neither max_moves nor a time limit
# least and largest jump, shares of n: sparse couplings, and couplings of at least a quarter of the spins each
JUMPS = {False: (0.01, 0.1), True: (0.05, 0.2)}


def _dense_coupling(ising_matrix) -> bool:
    """Whether each spin couples to at least a quarter of the others on average."""
    if is_sparse(ising_matrix):
        n, stored = ising_matrix.shape[0], ising_matrix.nnz
    else:
        try:
            a = np.asarray(ising_matrix)
            n, stored = a.shape[0], np.count_nonzero(a)
        except (TypeError, ValueError, IndexError):
            return False  # not a matrix: the search's own checks say why
    return stored >= n * n / 4


class BreakoutOptimizer(IsingSolver, QuboSolver):
    """Breakout local search Ising solver for dense and ``scipy.sparse`` matrices.

    A steepest descent over single-spin flips reaches a local minimum; a
    perturbation of L flips moves the search away and the descent runs again,
    from there. L adapts: it grows by one each time the descent comes back to
    the local minimum it left and falls back to its least (1 % of the spins)
    once it finds a different one, up to 10 % of the spins (5 % and 20 % when
    each spin couples to at least a quarter of the others; ``jump_min`` and
    ``jump_max`` set these shares). Most perturbations
    are directed — each flip the best one that is not tabu (a flipped spin
    stays tabu for a random 3 to n/10 moves) unless it gives a new best energy
    — the others random; after 1000 local minima without a new best a random
    jump of the largest size moves the search elsewhere (``stagnation`` sets
    that count, ``max_jumps`` caps the jumps: the search ends instead, and
    ``directed_min`` the least share of directed perturbations; ``tenure``
    fixes the moves a flip stays tabu). A flip costs O(n) on a
    dense matrix and O(degree log n) on a sparse one.

    ``solve`` returns the ``size_limit`` lowest distinct local minima found
    (int64 rows, lowest energy first, each ending in +1).

    ``time_limit`` (seconds from the call to ``solve``: a positive, finite
    number, or None for no limit) ends the search; ``max_moves`` ends it after
    that many flips (the same rows for the same ``seed`` and ``max_moves``);
    with neither, 100,000 flips. ``target`` ends it once a local minimum of
    energy at or below it is found. Ctrl-C ends it as well: ``solve`` returns
    the best rows so far, logs a warning and ``last_info['interrupted']`` is
    true. ``seed=None`` draws a seed from numpy's process-wide generator at
    every solve. ``last_info`` holds the flips, local minima and random jumps
    of the last solve, and ``trace``, the best energy each time it fell.

    Example::

        >>> J = np.array([[0, 2, -3], [2, 0, -1], [-3, -1, 0]])
        >>> BreakoutOptimizer(max_moves=100, seed=1).solve(J)
        array([[-1, -1,  1]])
    """

    def __init__(self, time_limit=None, seed=None, max_moves=None, size_limit=1, target=None, jump_min=None,
                 jump_max=None, stagnation=1000, directed_min=0.8, tenure=None, max_jumps=None):
        super().__init__()
        self.tenure = tenure
        self.max_jumps = max_jumps
        self.jump_min = jump_min
        self.jump_max = jump_max
        self.stagnation = stagnation
        self.directed_min = directed_min
        self.time_limit = time_limit
        self.seed = seed
        self.max_moves = max_moves
        self.size_limit = size_limit
        self.target = target
        self.last_info = None

    def _tuning(self, ising_matrix) -> dict:
        shares = {}
        dense = _dense_coupling(ising_matrix)
        for name in ("jump_min", "jump_max", "directed_min"):
            value = getattr(self, name)
            if value is None and name != "directed_min":
                value = JUMPS[dense][name == "jump_max"]
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value <= 1:
                raise ValueError(f"{name} must be a number from 0 to 1, got {value!r}")
            shares[name] = float(value)
        if shares["jump_min"] > shares["jump_max"]:
            raise ValueError(f"jump_min must not exceed jump_max, got {shares['jump_min']} > {shares['jump_max']}")
        tuning = {**shares, "stagnation": _count(self.stagnation, "stagnation", 1)}
        if self.tenure is not None:
            tuning["tenure"] = _count(self.tenure, "tenure", 1)
        if self.max_jumps is not None:
            tuning["max_jumps"] = _count(self.max_jumps, "max_jumps", 0)
        return tuning

    def solve(self, ising_matrix, solution=None):
        """Solve ``ising_matrix`` from ``solution`` (n spins of -1/+1) or a random state."""
        return self._solve(ising_matrix, solution)

    def _solve(self, ising_matrix=None, solution=None):
        """Search ``ising_matrix`` from ``solution`` (or a random state); the kept rows."""
        deadline = Deadline.of(self.time_limit)  # counts from the call
        moves = None if self.max_moves is None else _count(self.max_moves, "max_moves", 1)
        if moves is None and deadline.at is None:
            moves = DEFAULT_MOVES
        keep = _count(self.size_limit, "size_limit", 1)
        target = None if self.target is None else float(self.target)
        if target is not None and np.isnan(target):
            raise ValueError("target must be a number or None, got nan")
        if is_sparse(ising_matrix):  # checked and converted once, before anything reads it
            ising_matrix = as_csr(ising_matrix, "ising_matrix")
        elif isinstance(ising_matrix, np.ndarray) and ising_matrix.shape == (0, 0):
            return np.zeros((1, 0), dtype=np.int64)  # no spins: the empty assignment
        seed = int(np.random.randint(0, 2 ** 31)) if self.seed is None else check_seed(self.seed, "seed")
        rows, info = search(ising_matrix, seed, deadline.at, moves, solution, keep, target, self._tuning(ising_matrix))
        self.last_info = info
        rows[rows[:, -1] <= 0] *= -1
        _, first = np.unique(rows, axis=0, return_index=True)  # s and -s are one state
        return rows[np.sort(first)]
