"""Replica exchange (parallel tempering) as a ready-to-use Ising solver (support layer): settings and
deadlines around the compiled kernel behind orvane.sampler._annealer._exchange."""
from __future__ import annotations

import numpy as np

from orvane.classical._annealing import _count
from orvane.common._deadline import Deadline
from orvane.core import IsingSolver, QuboSolver
from orvane.core._matrix import is_sparse
from orvane.core._seeds import check_seed
from orvane.sampler._annealer import _exchange

DEFAULT_ROUNDS = 1000  # rounds of a call with neither rounds nor a time limit


class ReplicaExchangeOptimizer(IsingSolver, QuboSolver):
    """Replica exchange (parallel tempering) Ising solver for dense and ``scipy.sparse`` matrices.

    Copies of the spins (replicas) are held at a ladder of fixed temperatures;
    every round each makes one Metropolis sweep at its temperature, then
    neighbouring temperatures exchange their states with the Metropolis
    probability min(1, exp((1/T_i - 1/T_j)(E_i - E_j))), so good states found
    warm sink to the cold end and stuck cold states are warmed up again. On
    sparse graphs of low degree (grids, sparse random graphs: at most 4.5
    couplings per spin on average, or ``clusters=True``) two copies of the
    ladder run side by side and cluster moves flip, at the colder half of the
    temperatures, a connected cluster of the spins where the two replicas of a
    temperature differ in both of them.

    ``solve`` returns one row (int64, ending in +1): the best state any replica
    met, settled by zero-temperature sweeps, so it is a local minimum for
    single flips.

    Settings left as ``None`` are read from the problem: the ladder runs from
    ``cold`` = 0.05 to ``hot`` = 0.6 times the RMS flip energy at a random
    state, 4 sqrt(mean_k sum_j K_kj^2) with K = (J + J^T) / 2 off the
    diagonal, with ``replicas`` temperatures, geometric, ln(hot / cold) sqrt(n) / 8 of
    them (4 to 64; fewer where their walks would take more than about 256 MiB).

    ``time_limit`` (seconds from the call to ``solve``: a positive, finite
    number, or None for no limit) ends the rounds; ``rounds`` ends them after
    that many (the same row for the same ``seed`` and ``rounds``); with
    neither, 1000 rounds. Ctrl-C ends them as well: ``solve`` returns the best
    row so far, logs a warning and ``last_info['interrupted']`` is true (a
    second Ctrl-C raises ``KeyboardInterrupt``). ``seed=None`` draws a seed
    from numpy's process-wide generator at every solve. ``last_info`` holds
    the temperatures, rounds, share of exchanges taken and cluster moves of
    the last solve.

    Example::

        >>> J = np.array([[0, 2, -3], [2, 0, -1], [-3, -1, 0]])
        >>> ReplicaExchangeOptimizer(rounds=100, seed=1).solve(J)
        array([[-1, -1,  1]])
    """

    def __init__(self, time_limit=None, seed=None, replicas=None, rounds=None, hot=None, cold=None, clusters=None):
        super().__init__()
        self.time_limit = time_limit
        self.seed = seed
        self.replicas = replicas
        self.rounds = rounds
        self.hot = hot
        self.cold = cold
        self.clusters = clusters
        self.last_info = None

    def _solve(self, ising_matrix=None):
        """Run the replicas on ``ising_matrix``; one row."""
        deadline = Deadline.of(self.time_limit)  # counts from the call
        rounds = None if self.rounds is None else _count(self.rounds, "rounds", 1)
        if rounds is None and deadline.at is None:
            rounds = DEFAULT_ROUNDS
        if not is_sparse(ising_matrix) and isinstance(ising_matrix, np.ndarray) and ising_matrix.shape == (0, 0):
            return np.zeros((1, 0), dtype=np.int64)  # no spins: the empty assignment
        seed = int(np.random.randint(0, 2 ** 31)) if self.seed is None else check_seed(self.seed, "seed")
        rows, _, info = _exchange(ising_matrix, seed, replicas=self.replicas, rounds=rounds, deadline=deadline.at,
                                  hot=self.hot, cold=self.cold, clusters=self.clusters)
        info.pop("seconds", None)
        self.last_info = info
        rows[rows[:, -1] <= 0] *= -1
        return rows
