"""orvane's solvers as dimod samplers.

``ExactSolver``, ``SimulatedAnnealingSampler`` and ``TabuSampler`` are
``dimod.Sampler`` classes: they take a binary quadratic model of either
vartype with any labels and return a ``dimod.SampleSet`` in the model's
vartype and labels, so orvane drops into code written for dimod samplers::

    >>> import dimod
    >>> from orvane.dimod import TabuSampler
    >>> bqm = dimod.BinaryQuadraticModel({"a": 1.0}, {("a", "b"): -2.0}, 0.5, "BINARY")
    >>> sampleset = TabuSampler().sample(bqm, seed=3)
    >>> float(sampleset.first.energy), sampleset.vartype.name
    (-0.5, 'BINARY')

The model is turned into an Ising matrix in the kit's convention
H(s) = -(s^T J s) with one extra spin that carries the linear terms (the
form ``QuboModel.to_ising`` also uses); large sparse models are handed over as
a scipy.sparse CSR matrix. Energies are the model's own, from
``bqm.energies``. A model without variables has one sample, the empty one,
whose energy is the model's offset.

dimod is an optional dependency (``pip install orvane[dimod]``); it is
imported here only.
"""
from __future__ import annotations

import logging
import time

import dimod
import numpy as np

logger = logging.getLogger(__name__)

__all__ = ["ExactSolver", "SimulatedAnnealingSampler", "TabuSampler", "bqm_to_ising"]

# A model is handed to the solver as a sparse matrix from this many
# variables on, when at most this share of its pairs interact.
SPARSE_MIN_VARIABLES = 1000
SPARSE_MAX_DENSITY = 0.05


def bqm_to_ising(bqm, sparse=None):
    """``(J, labels, offset)`` for a binary quadratic model: J is the
    (n + 1) x (n + 1) Ising matrix whose last spin carries the linear terms,
    so that bqm.energy(s) = -(s^T J s) + offset for SPIN samples s (the extra
    spin +1), dense or a ``scipy.sparse.csr_array``. ``sparse=None`` chooses
    a sparse matrix for large models with few interactions."""
    spin = bqm if bqm.vartype is dimod.SPIN else bqm.change_vartype(dimod.SPIN, inplace=False)
    labels = list(bqm.variables)
    n = len(labels)
    h, (rows, cols, q), offset = spin.to_numpy_vectors(variable_order=labels)
    rows = np.asarray(rows, dtype=np.int64)
    cols = np.asarray(cols, dtype=np.int64)
    h = np.asarray(h, dtype=np.float64)
    q = np.asarray(q, dtype=np.float64)
    if not (np.isfinite(h).all() and np.isfinite(q).all() and np.isfinite(float(offset))):
        raise ValueError("the model's coefficients must be finite numbers")
    if sparse is None:
        sparse = n >= SPARSE_MIN_VARIABLES and q.size <= SPARSE_MAX_DENSITY * n * (n - 1) / 2
    linear = np.flatnonzero(h)
    if sparse:
        import scipy.sparse as sp

        extra = np.full(linear.size, n, dtype=np.int64)
        r = np.concatenate([rows, cols, linear, extra])
        c = np.concatenate([cols, rows, extra, linear])
        v = np.concatenate([q, q, h[linear], h[linear]]) * -0.5
        J = sp.csr_array((v, (r, c)), shape=(n + 1, n + 1))
        J.sum_duplicates()
    else:
        J = np.zeros((n + 1, n + 1))
        np.add.at(J, (rows, cols), -0.5 * q)
        np.add.at(J, (cols, rows), -0.5 * q)
        J[:n, n] = J[n, :n] = -0.5 * h
    return J, labels, float(offset)


def _spins_to_samples(spins, n, vartype) -> np.ndarray:
    """Rows of the BQM's variables from spin rows of its Ising form: each row
    taken relative to its extra spin, as 0/1 for a BINARY model."""
    S = np.asarray(spins, dtype=np.int64).reshape(-1, n + 1)
    S = S[:, :n] * S[:, n:]
    if vartype is dimod.BINARY:
        return ((S + 1) // 2).astype(np.int8)
    return S.astype(np.int8)


class _OrvaneSampler(dimod.Sampler):
    """Shared by the samplers: build the Ising form, solve it, read the rows
    back in the model's vartype and labels."""

    _properties: dict = {}
    _parameters: dict = {}
    _sparse_ok = False  # whether the solver takes scipy.sparse matrices
    _distinct = False  # whether to return each state once

    @property
    def parameters(self) -> dict:
        return {name: list(props) for name, props in self._parameters.items()}

    @property
    def properties(self) -> dict:
        return dict(self._properties)

    def _optimizer(self, J, parameters: dict):
        raise NotImplementedError

    def _run(self, optimizer, J, parameters: dict):
        return optimizer.solve(J)

    def sample(self, bqm, **parameters):
        """Sample ``bqm`` (a dimod binary quadratic model); ``parameters``
        are those listed in ``self.parameters``."""
        unknown = sorted(set(parameters) - set(self._parameters))
        if unknown:
            raise ValueError(f"unknown parameter {unknown[0]!r}; {type(self).__name__} takes "
                             f"{', '.join(self._parameters) or 'none'}")
        start = time.perf_counter()
        n = bqm.num_variables
        labels = list(bqm.variables)
        if n == 0:
            samples = np.zeros((1, 0), dtype=np.int8)
            counts = np.ones(1, np.int64)
        else:
            J, labels, _ = bqm_to_ising(bqm, sparse=None if self._sparse_ok else False)
            spins = self._run(self._optimizer(J, parameters), J, parameters)
            samples = _spins_to_samples(spins, n, bqm.vartype)
            if self._distinct:
                samples = samples[np.sort(np.unique(samples, axis=0, return_index=True)[1])]
            counts = np.ones(samples.shape[0], np.int64)
        info = {"solver": type(self).__name__, "seconds": time.perf_counter() - start}
        logger.debug("%s: %s rows for %s variables in %.3f s", type(self).__name__, samples.shape[0], n,
                     info["seconds"])
        return dimod.SampleSet.from_samples_bqm((samples, labels), bqm, info=info, num_occurrences=counts)


class ExactSolver(_OrvaneSampler):
    """The lowest-energy samples of a model by enumeration of all its states
    (orvane's ``BruteForceOptimizer``); for models of up to about 30
    variables. Unlike an enumeration that lists every state, only the ground
    states are returned."""

    _properties = {"description": "exhaustive enumeration, returns the ground states",
                   "max_num_variables": 61}
    _parameters: dict = {}
    _distinct = True

    def _optimizer(self, J, parameters):
        from orvane.classical import BruteForceOptimizer

        return BruteForceOptimizer()


class SimulatedAnnealingSampler(_OrvaneSampler):
    """Simulated annealing (orvane's ``SimulatedAnnealingOptimizer``, with
    its automatic temperatures): ``num_reads`` independent runs of
    ``num_sweeps`` sweeps, one sample each, lowest energy first. ``seed``
    makes runs repeatable; ``time_limit`` (seconds) ends the runs early with
    the best samples so far (fewer rows when runs were left out)."""

    _properties = {"description": "single-spin-flip simulated annealing"}
    _parameters = {"num_reads": [], "seed": [], "num_sweeps": [], "initial_temperature": [],
                   "cutoff_temperature": [], "alpha": [], "iterations_per_t": [], "time_limit": [],
                   "process_num": []}
    _sparse_ok = True

    def _optimizer(self, J, parameters):
        from orvane.classical import SimulatedAnnealingOptimizer

        kwargs = {"size_limit": _positive(parameters.get("num_reads", 10), "num_reads"),
                  "rand_seed": parameters.get("seed")}
        for name in ("num_sweeps", "initial_temperature", "cutoff_temperature", "alpha", "iterations_per_t",
                     "time_limit", "process_num"):
            if parameters.get(name) is not None:
                kwargs[name] = parameters[name]
        return SimulatedAnnealingOptimizer(**kwargs)


class TabuSampler(_OrvaneSampler):
    """Tabu search (orvane's ``TabuSearchOptimizer``): the ``num_reads``
    best distinct samples of one search of ``max_iter`` moves (by default
    100 per variable), lowest energy first. The search draws from numpy's
    process-wide generator; ``seed`` seeds it for this call only and puts its
    state back afterwards. ``time_limit`` (seconds) ends the search early."""

    _properties = {"description": "adaptive-memory tabu search"}
    _parameters = {"num_reads": [], "seed": [], "max_iter": [], "time_limit": []}
    _sparse_ok = True

    def _optimizer(self, J, parameters):
        from orvane.classical import TabuSearchOptimizer

        max_iter = parameters.get("max_iter")
        if max_iter is None:
            max_iter = 100 * J.shape[0]
        kwargs = {"size_limit": _positive(parameters.get("num_reads", 10), "num_reads")}
        if parameters.get("time_limit") is not None:
            kwargs["time_limit"] = parameters["time_limit"]
        return TabuSearchOptimizer(max_iter, **kwargs)

    def _run(self, optimizer, J, parameters):
        seed = parameters.get("seed")
        if seed is None:
            return optimizer.solve(J)
        state = np.random.get_state()
        np.random.seed(seed)
        try:
            return optimizer.solve(J)
        finally:
            np.random.set_state(state)


def _positive(value, what) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"{what} must be a positive integer, got {value!r}")
    return int(value)
