"""The simulated annealing samplers' support layer: their base class (settings and the parallel driver) and the
energy change of a single flip. The class belongs to the samplers' module, orvane.sampler._annealer, which exports
it and whose name it carries (for pickles and reprs); the concrete sampler there derives from it."""
from __future__ import annotations

import abc
import operator
import os

import numpy as np

from orvane.core import IsingSolver, QuboSolver
from orvane.core._matrix import as_csr, is_sparse
from orvane.core._seeds import seed_numpy

MODULE = "orvane.sampler._annealer"
INT64 = (-(2**63), 2**63 - 1)


def read_int(value, name: str) -> int:
    """An integer (anything with __index__) that fits 64 bits."""
    try:
        index = operator.index(value)
    except Exception as exc:
        raise TypeError(f"{name} must be an integer, got {value!r}") from exc
    if not INT64[0] <= index <= INT64[1]:
        raise ValueError(f"{name} must be between {INT64[0]} and {INT64[1]}, got {index}")
    return index


def read_index(value, name: str, size: int) -> int:
    """A position in [0, size) (see read_int), IndexError outside."""
    index = read_int(value, name)
    if not 0 <= index < size:
        raise IndexError(f"{name} must lie in [0, {size}), got {index}")
    return index


def processor_count() -> int:
    return os.cpu_count() or 1


def resolve_process_num(process_num) -> int:
    """-1, or more than the machine has, means one process per processor."""
    workers = read_int(process_num, "process_num")
    cpus = processor_count()
    return cpus if workers == -1 or workers > cpus else workers


class SimulatedAnnealingSamplerBase(IsingSolver, QuboSolver):
    """Settings and parallel driver shared by simulated annealing samplers.

    Subclasses implement ``single_process_solve(ising_matrix, init_solution,
    rand_seed, size_limit)``, which returns ``size_limit`` spin vectors produced in
    the calling process. ``_solve`` calls it once in-process when
    ``process_num == 1``; otherwise it seeds numpy's process-wide generator with
    ``rand_seed``, draws one seed in [0, 2**30) per worker, splits ``size_limit``
    over ``process_num`` worker processes with ``split_near_uniform`` and
    concatenates their results in worker order. Each worker works on its own copy
    of the sampler, so nothing a worker records is visible on this object.

    Attributes: initial_temperature, alpha, cutoff_temperature, iterations_per_t,
    size_limit, rand_seed (drawn from numpy's process-wide generator in
    [0, 2**31) when not given), process_num (-1 or more than the processor count
    means the processor count).
    """

    __module__ = MODULE

    def __init__(self, initial_temperature=None, alpha=0.99, cutoff_temperature=None, iterations_per_t=10,
                 size_limit=1, rand_seed=None, process_num=1):
        """Store the annealing settings (see the class documentation)."""
        super().__init__()
        self.initial_temperature = initial_temperature
        self.alpha = alpha
        self.cutoff_temperature = cutoff_temperature
        self.iterations_per_t = iterations_per_t
        self.size_limit = size_limit
        self.rand_seed = int(np.random.randint(0, 2**31)) if rand_seed is None else rand_seed
        self.process_num = resolve_process_num(process_num)

    def _solve(self, ising_matrix=None, init_solution=None, size_limit=None):
        """Return size_limit spin vectors (default: the attribute) for ising_matrix, from this
        process or from process_num worker processes; worker results are stacked in worker order."""
        if size_limit is None:
            size_limit = self.size_limit
        workers = read_int(self.process_num, "process_num")
        if workers == -1:
            workers = processor_count()
        if workers < 1:
            raise ValueError(f"process_num must be a positive number of processes or -1 (one per processor), "
                             f"got {workers}")
        if workers == 1:
            return self.single_process_solve(ising_matrix, init_solution, self.rand_seed, size_limit)
        size = read_int(size_limit, "size_limit")
        if size < 0:
            raise ValueError(f"size_limit must not be negative, got {size}")
        return solve_in_workers(self, ising_matrix, init_solution, size, workers)

    @abc.abstractmethod
    def single_process_solve(self, ising_matrix, init_solution, rand_seed, size_limit=None):
        """Return a size_limit x n array of spin vectors produced in this process from rand_seed."""
        raise NotImplementedError


def solve_in_workers(sampler, ising_matrix, init_solution, size, workers):
    """The sampler's single_process_solve in `workers` processes through the one worker-pool helper, the results
    stacked in submission order. A worker that ends without a result (killed, out of memory, or unable to load
    the sampler's class under spawn or forkserver) ends the call with BrokenProcessPool; Ctrl-C stops the
    workers and raises."""
    from orvane.common._workers import in_workers  # the pool's machinery loads with the first parallel call

    seed_numpy(sampler.rand_seed, "rand_seed")
    seeds = np.random.randint(0, 2**30, workers).tolist()
    share, extra = divmod(size, workers)  # as split_near_uniform(size, workers)
    sizes = [share + 1] * extra + [share] * (workers - extra)
    calls = [((ising_matrix, init_solution, seed, part), {}) for seed, part in zip(seeds, sizes)]
    parts = in_workers(sampler.single_process_solve, calls, "the annealing sampler", keep_best=False)
    return np.concatenate(parts, axis=0)


def delta_single_flip(matrix, solution, idx):
    """Energy change of flipping spin idx of solution: 4 * s[idx] * (s . J[idx, :]); for a sparse J over the
    stored entries of the row."""
    if matrix is None:
        raise ValueError("no matrix is set; call set_matrix first")
    s = np.asarray(solution)
    if is_sparse(matrix):
        csr = as_csr(matrix, "matrix")
        k = read_index(idx, "idx", csr.shape[0])
        span = slice(csr.indptr[k], csr.indptr[k + 1])
        dot = np.dot(csr.data[span], s[csr.indices[span]])
        if csr.is_integer:
            dot = dot.astype(np.int64)
        return 4 * s[k] * dot
    return 4 * s[idx] * np.dot(s, np.asarray(matrix)[idx])
