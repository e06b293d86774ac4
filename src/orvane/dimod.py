"""orvane's solvers as dimod samplers.

``ExactSolver``, ``SimulatedAnnealingSampler`` and ``TabuSampler`` are
``dimod.Sampler`` classes: they take a binary quadratic model of either
vartype with any labels and return a ``dimod.SampleSet`` in the model's
vartype and labels, so orvane drops into code written for dimod samplers.
They take the keywords of dwave-samplers' samplers of the same names, with
their meaning (see each class); a keyword a sampler does not know is ignored
with a ``dimod.exceptions.SamplerUnknownArgWarning``, as dimod's own samplers
do. ``OpenJijSASampler`` takes OpenJij's annealing keywords::

    >>> import dimod
    >>> from orvane.dimod import TabuSampler
    >>> bqm = dimod.BinaryQuadraticModel({"a": 1.0}, {("a", "b"): -2.0}, 0.5, "BINARY")
    >>> sampleset = TabuSampler().sample(bqm, seed=3)
    >>> float(sampleset.first.energy), sampleset.vartype.name
    (-0.5, 'BINARY')

The model is turned into an Ising matrix in the kit's convention
H(s) = -(s^T J s) with one extra spin that carries the linear terms (the
form ``QuboModel.to_ising`` also uses; the tabu search leaves it out of
models without linear terms); large sparse models are handed over as
a scipy.sparse CSR matrix. Energies are the model's own, from
``bqm.energies``. A model without variables has one sample, the empty one,
whose energy is the model's offset.

dimod is an optional dependency (``pip install orvane[dimod]``); it is
imported here only.
"""
from __future__ import annotations

import logging
import math
import numbers
import time
import warnings

import dimod
import numpy as np

from orvane import classical
from orvane.classical._annealing import default_num_sweeps
from orvane.common._machine import available_memory
from orvane.core import ising_energies
from orvane.sampler._annealer import _optimize, auto_temperature

logger = logging.getLogger(__name__)

__all__ = ["ExactSolver", "OpenJijSASampler", "SimulatedAnnealingSampler", "TabuSampler", "bqm_to_ising"]

# A model is handed to the solver as a sparse matrix from this many
# variables on, when at most this share of its pairs interact.
SPARSE_MIN_VARIABLES = 1000
SPARSE_MAX_DENSITY = 0.05
SEED_LIMIT = 2**32  # seeds as the peer samplers take them: 0 .. 2^32 - 1
TABU_TIMEOUT_MS = 100  # a tabu read's default running time
EXACT_MAX_VARIABLES = 30  # every state of more variables would not fit in memory


def _finite_vectors(bqm, labels):
    """``(h, rows, cols, q, offset)`` of ``bqm`` in the order of ``labels``
    (float64 biases, int64 indices), its coefficients checked finite."""
    h, (rows, cols, q), offset = bqm.to_numpy_vectors(variable_order=labels)
    h = np.asarray(h, dtype=np.float64)
    q = np.asarray(q, dtype=np.float64)
    if not (np.isfinite(h).all() and np.isfinite(q).all() and np.isfinite(float(offset))):
        raise ValueError("the model's coefficients must be finite numbers")
    return h, np.asarray(rows, dtype=np.int64), np.asarray(cols, dtype=np.int64), q, offset


def bqm_to_ising(bqm, sparse=None):
    """``(J, labels, offset)`` for a binary quadratic model: J is the
    (n + 1) x (n + 1) Ising matrix whose last spin carries the linear terms,
    so that bqm.energy(s) = -(s^T J s) + offset for SPIN samples s (the extra
    spin +1), dense or a ``scipy.sparse.csr_array``. ``sparse=None`` chooses
    a sparse matrix for large models with few interactions."""
    spin = bqm if bqm.vartype is dimod.SPIN else bqm.change_vartype(dimod.SPIN, inplace=False)
    labels = list(bqm.variables)
    n = len(labels)
    h, rows, cols, q, offset = _finite_vectors(spin, labels)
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


def _spins_of_ising(bqm):
    """(J, labels, extra): the Ising matrix of ``bqm`` for a search; ``extra``
    says whether its last spin carries the linear terms. A model without
    linear terms in SPIN form gets the plain n x n matrix: a spare spin
    would cost the search moves and nothing else."""
    J, labels, _ = bqm_to_ising(bqm)
    n = len(labels)
    spin = bqm if bqm.vartype is dimod.SPIN else bqm.change_vartype(dimod.SPIN, inplace=False)
    if n and not np.any(spin.linear.to_numpy_vector(labels) if hasattr(spin.linear, "to_numpy_vector")
                        else [spin.linear[v] for v in labels]):
        J = J[:n, :n]
        return (J.tocsr() if hasattr(J, "tocsr") else J), labels, False
    return J, labels, True


# ---------------------------------------------------------------- keyword checks (as the peer samplers check them)


def _is_int(value) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def _positive(value, what) -> int:
    if not _is_int(value):
        raise TypeError(f"{what!r} should be a positive integer, got {value!r}")
    if value < 1:
        raise ValueError(f"{what!r} should be a positive integer, got {value!r}")
    return int(value)


def _seed(value):
    if value is None:
        return None
    if not _is_int(value):
        raise TypeError(f"'seed' should be None or an integer between 0 and 2^32 - 1, got {value!r}")
    if not 0 <= value < SEED_LIMIT:
        raise ValueError(f"'seed' should be an integer between 0 and 2^32 - 1, got {value!r}")
    return int(value)


def _number(value, what) -> float:
    if isinstance(value, (str, bytes, bool, np.bool_)) or not isinstance(value, (numbers.Real, np.number)):
        raise TypeError(f"{what!r} should be a real number, got {value!r}")
    return float(value)


def _initial_states(bqm, labels, initial_states, generator, num_reads, rng):
    """(rows of spins in ``labels`` order, or None per read) for ``num_reads``
    reads from ``initial_states`` (any dimod samples-like) completed by
    ``generator``: 'none' (there must be enough), 'tile' (repeated), 'random'
    (random spins for the rest)."""
    if generator not in ("none", "tile", "random"):
        raise ValueError(f"unknown value for 'initial_states_generator': {generator!r}; "
                         f"use 'none', 'tile' or 'random'")
    n = len(labels)
    if initial_states is None or (hasattr(initial_states, "__len__") and len(initial_states) == 0):
        rows = np.zeros((0, n), dtype=np.int8)
    else:
        samples, given = dimod.as_samples(initial_states)
        if set(given) != set(labels) or samples.shape[1] != n:
            raise ValueError("mismatch between variables in 'initial_states' and 'bqm'")
        values = set(np.unique(samples).tolist())
        if not (values <= {-1, 1} or values <= {0, 1}):
            raise ValueError(f"'initial_states' must hold spins (-1/+1) or binary values (0/1), got {sorted(values)}")
        order = [list(given).index(v) for v in labels] if list(given) != labels else slice(None)
        rows = np.asarray(samples[:, order], dtype=np.int8)
        if bqm.vartype is dimod.BINARY or (values <= {0, 1} and not values <= {1}):
            rows = (2 * rows - 1).astype(np.int8)
    if num_reads is None:
        num_reads = len(rows) if len(rows) else None
    if num_reads is not None and len(rows) > num_reads:
        rows = rows[:num_reads]
    if num_reads is None or len(rows) == num_reads or (len(rows) == 0 and generator != "none"):
        return rows, num_reads  # no states given: the solver draws its own random starts
    if generator == "none":
        raise ValueError(f"insufficient number of initial states given: {len(rows)} for {num_reads} reads "
                         f"with initial_states_generator='none'")
    if generator == "tile" and len(rows):
        return rows[np.arange(num_reads) % len(rows)], num_reads
    extra = rng.choice(np.array([-1, 1], dtype=np.int8), size=(num_reads - len(rows), n))
    return np.concatenate([rows, extra]), num_reads


# ---------------------------------------------------------------- the samplers


class _OrvaneSampler(dimod.Sampler):
    """Shared by the samplers: build the Ising form, solve it, read the rows
    back in the model's vartype and labels, each distinct state once with
    the number of reads that found it."""

    _properties: dict = {}
    _parameters: dict = {}
    _sparse_ok = False  # whether the solver takes scipy.sparse matrices
    _reads = True  # rows are reads, counted; otherwise each distinct state is listed once

    @property
    def parameters(self) -> dict:
        return {name: list(props) for name, props in self._parameters.items()}

    @property
    def properties(self) -> dict:
        return dict(self._properties)

    def _known(self, parameters: dict) -> dict:
        unknown = sorted(set(parameters) - set(self._parameters), key=str)
        for name in unknown:
            warnings.warn(f"{type(self).__name__}.sample ignores the unknown keyword {name!r}",
                          dimod.exceptions.SamplerUnknownArgWarning, stacklevel=3)
        return {k: v for k, v in parameters.items() if k in self._parameters}

    def _solve(self, bqm, parameters: dict):
        """(rows of spins in the model's variable order, labels, info)."""
        raise NotImplementedError

    def _empty_reads(self, parameters: dict) -> int:
        return 1

    def sample(self, bqm, **parameters):
        """Sample ``bqm`` (a dimod binary quadratic model); ``parameters``
        are those listed in ``self.parameters``."""
        parameters = self._known(parameters)
        start = time.perf_counter()
        n = bqm.num_variables
        labels = list(bqm.variables)
        info = {"solver": type(self).__name__}
        if n == 0:
            reads = self._empty_reads(parameters)
            samples, counts = np.zeros((1, 0), dtype=np.int8), np.array([reads], np.int64)
        else:
            spins, labels, extra_info = self._solve(bqm, parameters)
            info.update(extra_info)
            samples = np.asarray(spins, dtype=np.int8).reshape(-1, n)
            if bqm.vartype is dimod.BINARY:
                samples = ((samples + 1) // 2).astype(np.int8)
            samples, first, counts = np.unique(samples, axis=0, return_index=True, return_counts=True)
            order = np.argsort(first, kind="stable")  # distinct rows in the order first found
            samples, counts = samples[order], counts[order].astype(np.int64)
            if not self._reads:
                counts = np.ones_like(counts)
        info["seconds"] = time.perf_counter() - start
        logger.debug("%s: %s rows for %s variables in %.3f s", type(self).__name__, samples.shape[0], n,
                     info["seconds"])
        result = dimod.SampleSet.from_samples_bqm((samples, labels), bqm, info=info, num_occurrences=counts)
        return result


class ExactSolver(_OrvaneSampler):
    """Every state of a model with its energy, as ``dimod.ExactSolver``
    returns them (2^n rows, one each, unsorted), computed in blocks with
    numpy; for models of up to about 25 variables (memory: 2^n (n + 8)
    bytes). ``ground_states_only=True`` returns only the lowest-energy
    states, found by orvane's ``BruteForceOptimizer`` without holding every
    state: for models of up to about 40 variables."""

    _properties = {"description": "exhaustive enumeration of every state (ground_states_only=True: the ground "
                                  "states)", "max_num_variables": EXACT_MAX_VARIABLES}
    _parameters = {"ground_states_only": []}
    _reads = False

    def sample(self, bqm, **parameters):
        parameters = self._known(parameters)
        if parameters.get("ground_states_only", False) or bqm.num_variables == 0:
            return super().sample(bqm, **parameters)
        start = time.perf_counter()
        labels = list(bqm.variables)
        samples, energies = _all_states(bqm, labels)
        record = np.rec.fromarrays([samples, energies, np.ones(len(energies), np.int64)],
                                   dtype=[("sample", np.int8, (len(labels),)), ("energy", np.float64),
                                          ("num_occurrences", np.int64)])
        info = {"solver": type(self).__name__, "seconds": time.perf_counter() - start}
        return dimod.SampleSet(record, labels, info, bqm.vartype)

    def _solve(self, bqm, parameters):
        J, labels, _ = bqm_to_ising(bqm, sparse=False)
        n = len(labels)
        S = np.asarray(classical.BruteForceOptimizer().solve(J), dtype=np.int64).reshape(-1, n + 1)
        return S[:, :n] * S[:, n:], labels, {}


def _all_states(bqm, labels):
    """Every state of ``bqm`` (rows in the model's vartype, variable 0 the
    slowest-changing) and its energy. The variables split in a high and a
    low half: E = E_high + E_low + s_high^T Q s_low, the cross term one
    matrix product per block of high states."""
    n = len(labels)
    if n > EXACT_MAX_VARIABLES:
        raise ValueError(f"ExactSolver lists all 2^{n} states of a model of {n} variables, more than memory "
                         f"holds (at most {EXACT_MAX_VARIABLES}); use ground_states_only=True or a heuristic "
                         f"sampler")
    need = (2**n) * (n + 8)
    free = available_memory()
    if free is not None and need > free:
        raise MemoryError(f"ExactSolver needs {need / 2**30:.1f} GiB for the 2^{n} states of this model, "
                          f"{free / 2**30:.1f} GiB are free; use ground_states_only=True")
    h, rows, cols, q, offset = _finite_vectors(bqm, labels)
    Q = np.zeros((n, n))
    np.add.at(Q, (rows, cols), q)
    Q = np.triu(Q) + np.tril(Q, -1).T  # upper triangle: each pair once
    hi, lo = n // 2, n - n // 2
    low_vals = np.array([0, 1] if bqm.vartype is dimod.BINARY else [-1, 1], dtype=np.int8)

    def table(k):  # every state of k variables, the first the slowest-changing
        bits = (np.arange(2**k, dtype=np.int64)[:, None] >> np.arange(k - 1, -1, -1)) & 1
        return low_vals[bits]

    A, B = table(hi), table(lo)
    Af, Bf = A.astype(np.float64), B.astype(np.float64)
    e_a = Af @ h[:hi] + np.einsum("ki,ij,kj->k", Af, Q[:hi, :hi], Af)
    e_b = Bf @ h[hi:] + np.einsum("ki,ij,kj->k", Bf, Q[hi:, hi:], Bf)
    energies = (e_a[:, None] + e_b[None, :] + (Af @ Q[:hi, hi:]) @ Bf.T + float(offset)).ravel()
    samples = np.empty((2**n, n), dtype=np.int8)
    view = samples.reshape(2**hi, 2**lo, n)
    view[:, :, :hi] = A[:, None, :]
    view[:, :, hi:] = B[None, :, :]
    return samples, energies


class SimulatedAnnealingSampler(_OrvaneSampler):
    """Simulated annealing with dwave-samplers' keywords.

    ``num_reads`` runs (None: one per initial state, else 10), one sample
    each. ``num_sweeps`` sweeps per read (None: orvane's default for the
    model's size), ``num_sweeps_per_beta`` sweeps at each inverse
    temperature; ``beta_range`` = (hot, cold) inverse temperatures in the
    model's energy units (None: read from the model), ``beta_schedule_type``
    'geometric' (the default), 'linear' or 'custom' with ``beta_schedule``
    the inverse temperatures themselves. ``initial_states`` start the reads,
    completed by ``initial_states_generator`` ('random', 'tile' or 'none').
    ``interrupt_function()`` is called between reads; True stops with the
    reads so far. ``randomize_order`` visits the spins in a fresh random
    order each sweep, ``proposal_acceptance_criteria`` 'Metropolis' or
    'Gibbs'. ``seed`` makes the reads repeatable.

    Geometric Metropolis annealing in order runs in orvane's kernel, which
    returns each read's best state after a final zero-temperature sweep;
    linear and custom schedules, random order and Gibbs acceptance run in a
    numpy loop over the spins (all reads at once), meant for models of up to
    a few hundred variables, and return each read's last state, as the
    peer does.

    orvane's own settings are taken too: ``initial_temperature``,
    ``cutoff_temperature``, ``alpha``, ``iterations_per_t``, ``time_limit``
    (seconds; fewer rows when runs were left out) and ``process_num``.
    """

    _properties = {"description": "single-spin-flip simulated annealing",
                   "beta_schedule_options": ("linear", "geometric", "custom")}
    _parameters = {"num_reads": [], "seed": [], "num_sweeps": [], "num_sweeps_per_beta": [], "beta_range": [],
                   "beta_schedule_type": ["beta_schedule_options"], "beta_schedule": [], "initial_states": [],
                   "initial_states_generator": [], "interrupt_function": [], "randomize_order": [],
                   "proposal_acceptance_criteria": [], "initial_temperature": [], "cutoff_temperature": [],
                   "alpha": [], "iterations_per_t": [], "time_limit": [], "process_num": []}
    _sparse_ok = True
    DEFAULT_READS = 10

    def _empty_reads(self, parameters):
        reads = parameters.get("num_reads")
        return self.DEFAULT_READS if reads is None else _positive(reads, "num_reads")

    def _solve(self, bqm, p):
        reads = p.get("num_reads")
        if reads is not None:
            reads = _positive(reads, "num_reads")
        seed = _seed(p.get("seed"))
        per_beta = p.get("num_sweeps_per_beta", 1)
        per_beta = 1 if per_beta is None else per_beta
        if not _is_int(per_beta) or per_beta < 1:
            raise ValueError(f"'num_sweeps_per_beta' should be a positive integer: value = {per_beta!r}")
        sweeps = p.get("num_sweeps")
        if sweeps is not None and (not _is_int(sweeps) or sweeps < 0 or sweeps % per_beta):
            raise ValueError("'num_sweeps' must be a non-negative value divisible by 'num_sweeps_per_beta'")
        kind = p.get("beta_schedule_type", "geometric") or "geometric"
        if kind not in ("linear", "geometric", "custom"):
            raise ValueError(f"beta_schedule_type {kind!r} is not one of 'linear', 'geometric', 'custom'")
        schedule = p.get("beta_schedule")
        beta_range = p.get("beta_range")
        if kind == "custom":
            if schedule is None:
                raise ValueError("'beta_schedule' must be provided for beta_schedule_type = 'custom': value is None")
            schedule = np.asarray(schedule, dtype=np.float64).ravel()
            if np.any(schedule < 0) or not np.all(np.isfinite(schedule)):
                raise ValueError("'beta_schedule' cannot include negative or infinite values")
            if sweeps is not None and sweeps != per_beta * len(schedule):
                raise ValueError("'num_sweeps' should be set to None, or a value consistent with 'beta_schedule' "
                                 f"and 'num_sweeps_per_beta' for 'beta_schedule_type' = 'custom': value = {sweeps}")
            if beta_range is not None:
                raise ValueError("'beta_range' cannot be set for beta_schedule_type = 'custom'")
        elif schedule is not None:
            raise ValueError("'beta_schedule' must be set to None for 'beta_schedule_type' not equal to 'custom'")
        if beta_range is not None:
            try:
                beta_range = tuple(float(b) for b in beta_range)
            except (TypeError, ValueError):
                beta_range = ()
            if len(beta_range) != 2 or min(beta_range) < 0 or not all(map(math.isfinite, beta_range)):
                raise ValueError("'beta_range' should be a 2-tuple, or 2 element list of positive numbers. "
                                 "The latter value is the target value.")
            if kind == "geometric" and 0 in beta_range:
                raise ValueError("'beta_range' must contain non-zero values for 'beta_schedule_type' = 'geometric'")
        acceptance = p.get("proposal_acceptance_criteria", "Metropolis") or "Metropolis"
        if acceptance not in ("Metropolis", "Gibbs"):
            raise ValueError(f"Unknown proposal_acceptance_criteria: {acceptance!r}; use 'Metropolis' or 'Gibbs'")
        interrupt = p.get("interrupt_function")
        if interrupt is not None and not callable(interrupt):
            raise TypeError("'interrupt_function' should be a callable")
        randomize = bool(p.get("randomize_order", False))

        J, labels, _ = bqm_to_ising(bqm)
        n = len(labels)
        rng = np.random.default_rng(seed)
        starts, reads = _initial_states(bqm, labels, p.get("initial_states"),
                                        p.get("initial_states_generator", "random") or "random", reads, rng)
        reads = self.DEFAULT_READS if reads is None else reads
        kernel = kind == "geometric" and acceptance == "Metropolis" and not randomize
        if kernel:
            spins = self._anneal(J, n, p, reads, seed, sweeps, per_beta, beta_range, starts, interrupt)
        else:
            spins = _numpy_anneal(bqm, labels, J, reads, rng, sweeps, per_beta, kind, beta_range, schedule,
                                  starts, interrupt, randomize, acceptance)
        return spins, labels, {"beta_schedule_type": kind, "beta_range": beta_range}

    def _anneal(self, J, n, p, reads, seed, sweeps, per_beta, beta_range, starts, interrupt):
        settings = {k: p[k] for k in ("initial_temperature", "cutoff_temperature", "alpha", "iterations_per_t")
                    if p.get(k) is not None}
        if beta_range is not None:
            settings["initial_temperature"], settings["cutoff_temperature"] = 1 / beta_range[0], 1 / beta_range[1]
        if per_beta > 1 and "alpha" not in settings:
            total = default_num_sweeps(n + 1) if sweeps is None else sweeps
            steps = max(1, total // per_beta)
            if "initial_temperature" not in settings or "cutoff_temperature" not in settings:
                hot, cold = auto_temperature(J.toarray() if hasattr(J, "toarray") else J)
                settings.setdefault("initial_temperature", hot)
                settings.setdefault("cutoff_temperature", cold)
            t0, t1 = settings["initial_temperature"], settings["cutoff_temperature"]
            # steps temperatures from t0 to t1; the last a hair above t1 so rounding cannot drop it
            settings["alpha"] = (t1 / t0) ** (1 / max(steps - 1, 1)) if steps > 1 and t0 != t1 else 1.0
            settings["cutoff_temperature"] = t1 * (1 - 1e-12)
            settings["iterations_per_t"] = per_beta * (n + 1)
            sweeps = None
        if sweeps == 0:
            return _start_rows(starts, reads, n, seed)
        if (starts is None or len(starts) == 0) and interrupt is None:
            kwargs = dict(settings, size_limit=reads, rand_seed=seed)
            if sweeps is not None:
                kwargs["num_sweeps"] = sweeps
            for name in ("time_limit", "process_num"):
                if p.get(name) is not None:
                    kwargs[name] = p[name]
            S = np.asarray(classical.SimulatedAnnealingOptimizer(**kwargs).solve(J), dtype=np.int64).reshape(-1, n + 1)
            return S[:, :n] * S[:, n:]
        # one read at a time: each from its own start, the interrupt asked in between
        if seed is None:
            seed = int(np.random.default_rng().integers(SEED_LIMIT))
        if sweeps is None:  # with alpha the temperatures set the length; the kernel still wants a number
            sweeps = default_num_sweeps(n + 1)
        rows = []
        for r in range(reads):
            if r and interrupt is not None and interrupt():
                break
            start = None if r >= len(starts) else np.append(starts[r], 1).astype(np.int64)
            got, _, _ = _optimize(J, seed, 1, first_run=r, num_sweeps=sweeps, init_solution=start, **settings)
            rows.append(np.asarray(got, dtype=np.int64).reshape(-1, n + 1)[:1])
        S = np.concatenate(rows)
        return S[:, :n] * S[:, n:]


def _start_rows(starts, reads, n, seed):
    if starts is not None and len(starts) >= reads:
        return starts[:reads]
    rng = np.random.default_rng(seed)
    return rng.choice(np.array([-1, 1], dtype=np.int8), size=(reads, n))


def _numpy_anneal(bqm, labels, J, reads, rng, sweeps, per_beta, kind, beta_range, schedule, starts, interrupt,
                  randomize, acceptance):
    """Single-spin-flip annealing of all reads at once in numpy: one pass of
    the spins per sweep, each spin's flip accepted for every read with
    Metropolis' or Gibbs' rule at the schedule's inverse temperature. The
    last states are returned."""
    import scipy.sparse as sp

    n = len(labels)
    spin = bqm if bqm.vartype is dimod.SPIN else bqm.change_vartype(dimod.SPIN, inplace=False)
    h, r, c, q, _ = _finite_vectors(spin, labels)
    Q = sp.csr_array((np.concatenate([q, q]), (np.concatenate([r, c]), np.concatenate([c, r]))), shape=(n, n))
    Q.sum_duplicates()
    if kind == "custom":
        betas = schedule
    else:
        if beta_range is None:
            hot, cold = auto_temperature(J.toarray() if hasattr(J, "toarray") else J)
            beta_range = (1 / hot, 1 / cold)

        steps = max(1, (default_num_sweeps(n + 1) if sweeps is None else sweeps) // per_beta)
        if sweeps == 0:
            steps = 0
        betas = np.linspace(*beta_range, steps) if kind == "linear" else np.geomspace(*beta_range, steps)
    S = _start_rows(starts, reads, n, int(rng.integers(SEED_LIMIT))).astype(np.float64).T.copy()  # n x reads
    for beta in betas:
        for _ in range(per_beta):
            order = rng.permutation(n) if randomize else range(n)
            for i in order:
                lo, hi = Q.indptr[i], Q.indptr[i + 1]
                field = h[i] + Q.data[lo:hi] @ S[Q.indices[lo:hi]]
                delta = 2 * S[i] * field  # energy change of flipping spin i in each read
                u = rng.random(reads)
                with np.errstate(over="ignore"):
                    if acceptance == "Gibbs":
                        accept = u * (1 + np.exp(beta * delta)) < 1
                    else:
                        accept = (delta <= 0) | (u < np.exp(-beta * delta))
                S[i, accept] *= -1
        if interrupt is not None and interrupt():
            break
    return S.T.astype(np.int8)


class OpenJijSASampler(SimulatedAnnealingSampler):
    """Simulated annealing with OpenJij's ``SASampler`` keywords:
    ``beta_min``, ``beta_max`` (the inverse temperatures at the start and
    the end), ``num_sweeps``, ``num_reads``, ``seed``, ``initial_state``
    (one start for every read) and ``schedule`` (a list of ``(beta,
    sweeps)`` pairs, or of betas: one sweep each). The other keywords of
    ``SimulatedAnnealingSampler`` are taken as well."""

    _parameters = {**SimulatedAnnealingSampler._parameters, "beta_min": [], "beta_max": [], "schedule": [],
                   "initial_state": []}

    def _solve(self, bqm, p):
        p = dict(p)
        beta_min, beta_max = p.pop("beta_min", None), p.pop("beta_max", None)
        schedule, initial = p.pop("schedule", None), p.pop("initial_state", None)
        if schedule is not None:
            pairs = [tuple(item) if isinstance(item, (tuple, list)) else (item, 1) for item in schedule]
            if not pairs or any(len(pair) != 2 or not _is_int(pair[1]) or pair[1] < 1 for pair in pairs):
                raise ValueError("'schedule' should be a list of (beta, sweeps) pairs with a positive number of "
                                 "sweeps, or a list of betas")
            p["beta_schedule_type"] = "custom"
            p["beta_schedule"] = [float(b) for b, k in pairs for _ in range(k)]
            p.pop("num_sweeps", None)
        elif beta_min is not None or beta_max is not None:
            if beta_min is None or beta_max is None:
                raise ValueError("'beta_min' and 'beta_max' are given together")
            p["beta_range"] = (_number(beta_min, "beta_min"), _number(beta_max, "beta_max"))
        if initial is not None:
            p["initial_states"] = [initial] if isinstance(initial, dict) else [list(initial)]
            p["initial_states_generator"] = "tile"
        return super()._solve(bqm, p)


class TabuSampler(_OrvaneSampler):
    """Tabu search with dwave-samplers' keywords: ``num_reads`` reads (None:
    one per initial state, else 1), each a breakout local search
    (``orvane.classical.BreakoutOptimizer``: descents, tabu-directed
    perturbations whose size adapts, random jumps when it stagnates) of
    ``timeout`` milliseconds (default 100). A read ends early once it finds
    an energy at or below ``energy_threshold``; ``num_restarts`` caps its
    random jumps (restarts elsewhere); ``tenure`` sets how many moves a
    perturbation flip stays tabu (0: the default, random 3 .. n/10).
    ``initial_states`` start the reads (``initial_states_generator``
    'random', 'tile' or 'none'). ``seed`` fixes each read's random choices;
    as the searches are timed, the result still depends on the machine's
    speed. ``coefficient_z_first``, ``coefficient_z_restart`` and
    ``lower_bound_z``, the peer's move counts per restart, are accepted with
    no effect: the searches here are paced by time.

    ``max_iter`` (and ``time_limit`` in seconds) run orvane's single
    ``TabuSearchOptimizer`` search of ``max_iter`` moves instead, drawing
    from numpy's process-wide generator, seeded by ``seed`` for the call and
    put back afterwards.

    Models without linear terms (SPIN) are searched on their own variables;
    others on the Ising form with one spin for the linear terms.
    """

    _properties = {"description": "multi-start tabu search"}
    _parameters = {"num_reads": [], "seed": [], "timeout": [], "num_restarts": [], "tenure": [],
                   "energy_threshold": [], "initial_states": [], "initial_states_generator": [],
                   "coefficient_z_first": [], "coefficient_z_restart": [], "lower_bound_z": [],
                   "max_iter": [], "time_limit": []}
    _sparse_ok = True

    def _empty_reads(self, parameters):
        reads = parameters.get("num_reads")
        return 1 if reads is None else _positive(reads, "num_reads")

    def _solve(self, bqm, p):
        reads = p.get("num_reads")
        if reads is not None:
            reads = _positive(reads, "num_reads")
        seed = _seed(p.get("seed"))
        n = bqm.num_variables
        if p.get("max_iter") is not None:
            return self._single(bqm, p, reads or 10, seed)
        timeout = p.get("timeout", TABU_TIMEOUT_MS)
        timeout = TABU_TIMEOUT_MS if timeout is None else _number(timeout, "timeout")
        if not timeout >= 0 or math.isinf(timeout):
            raise ValueError(f"'timeout' should be a non-negative number of milliseconds, got {timeout!r}")
        restarts = p.get("num_restarts")
        if restarts is not None and not _is_int(restarts):
            raise TypeError(f"'num_restarts' should be an integer, got {restarts!r}")
        tenure = p.get("tenure")
        if tenure is not None and (not _is_int(tenure) or not 0 <= tenure <= max(n - 1, 0)):
            raise ValueError(f"'tenure' should be an integer in range [0, num_vars - 1], got {tenure!r}")
        threshold = p.get("energy_threshold")
        threshold = None if threshold is None else _number(threshold, "energy_threshold")
        for name in ("coefficient_z_first", "coefficient_z_restart", "lower_bound_z"):
            if p.get(name) is not None:
                _number(p[name], name)
        J, labels, extra = _spins_of_ising(bqm)
        rng = np.random.default_rng(seed)
        starts, reads = _initial_states(bqm, labels, p.get("initial_states"),
                                        p.get("initial_states_generator", "random") or "random", reads, rng)
        reads = 1 if reads is None else reads
        spin_offset = _ising_offset(bqm)
        target = None if threshold is None else threshold - spin_offset
        rows, traces = [], []
        for r in range(reads):
            start = starts[r] if r < len(starts) else None
            row, trace = _tabu_read(J, n, extra, timeout / 1000, int(rng.integers(SEED_LIMIT)), restarts, tenure,
                                    target, start)
            rows.append(row)
            traces.append(trace)
        return np.array(rows), labels, {"best_energy_traces": traces}

    def _single(self, bqm, p, reads, seed):
        J, labels, _ = bqm_to_ising(bqm)
        n = len(labels)
        kwargs = {"size_limit": reads}
        if p.get("time_limit") is not None:
            kwargs["time_limit"] = p["time_limit"]
        optimizer = classical.TabuSearchOptimizer(p["max_iter"], **kwargs)
        state = np.random.get_state()
        if seed is not None:
            np.random.seed(seed)
        try:
            S = np.asarray(optimizer.solve(J), dtype=np.int64).reshape(-1, n + 1)
        finally:
            if seed is not None:
                np.random.set_state(state)
        return S[:, :n] * S[:, n:], labels, {}


def _ising_offset(bqm) -> float:
    """The constant that turns H(s) = -(s^T J s) of the Ising form into the model's energy."""
    spin = bqm if bqm.vartype is dimod.SPIN else bqm.change_vartype(dimod.SPIN, inplace=False)
    return float(spin.offset)


def _tabu_read(J, n, extra, seconds, seed, restarts, tenure, target, start):
    """One read: the best state (n spins) of a breakout search of ``seconds``
    and the trace of its best energies (never rising)."""
    if start is not None:
        start = np.append(start, 1).astype(np.int64) if extra else np.asarray(start, dtype=np.int64)
    if seconds <= 0:  # no time at all: the start, or a random state
        best = start if start is not None else np.random.default_rng(seed).choice([-1, 1], size=J.shape[0])
        best = np.asarray(best, dtype=np.int64)
        trace = [float(ising_energies(J, best[None, :])[0])]
    else:
        search = classical.BreakoutOptimizer(time_limit=seconds, seed=seed, target=target, tenure=tenure or None,
                                             max_jumps=None if restarts is None else max(restarts, 0))
        best = search.solve(J, start)[0]
        trace = [float(h) for h in search.last_info["trace"]] or [float(ising_energies(J, best[None, :])[0])]
    return (best[:n] * best[n] if extra else best[:n]), trace
