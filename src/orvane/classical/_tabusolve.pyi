"""Adaptive-memory tabu search for Ising matrices."""

from typing import Literal

import numpy as np
import numpy.typing as npt
import scipy.sparse

from orvane.classical._window import RecencyWindow
from orvane.common import HeapUniquePool
from orvane.core import IsingSolver, QuboSolver

class TabuSearchOptimizer(IsingSolver, QuboSolver):
    max_iter: float
    recency_size: int | None
    kmax: int
    span_control_p1: int
    span_control_p2: int
    size_limit: int
    time_limit: float | None
    # The matrix as given (a numpy array or any scipy.sparse matrix).
    matrix: npt.ArrayLike | scipy.sparse.sparray | scipy.sparse.spmatrix | None
    # Dense input: the n x n float array. Sparse input: a scipy.sparse.csr_array
    # of the same values (int64 indices, zeros left out); nothing n x n is built.
    nodiag_mat: npt.NDArray[np.float64] | scipy.sparse.csr_array | None
    size: int | None
    x_conf: npt.NDArray[np.int64] | None
    best_solution: npt.NDArray[np.int64] | None
    best_hamilton: float | None
    solution_pool: HeapUniquePool | None
    penalty_recency: float | None
    recency: npt.NDArray[np.float64] | None
    # A list for dense input; for sparse input a RecencyWindow, which reads like
    # the list but keeps only the spins that change from one entry to the next.
    last_t: list[npt.NDArray[np.int64]] | RecencyWindow
    frequency: npt.NDArray[np.float64] | None
    tabu_value: float | npt.NDArray[np.float64]
    k: int
    span: int
    iter_span: int
    direction: Literal["increase", "decrease"]
    ct_var: int
    ct_span: int
    iterations: int
    _hamiltonian: npt.NDArray[np.generic]
    _flips: int
    def __init__(
        self,
        max_iter: float,
        recency_size: int | None = None,
        kmax: int = 3,
        span_control_p1: int = 3,
        span_control_p2: int = 7,
        size_limit: int = 1,
        time_limit: float | None = None,
    ) -> None: ...
    def set_matrix(
        self, ising_matrix: npt.ArrayLike | scipy.sparse.sparray | scipy.sparse.spmatrix | None = None
    ) -> None: ...
    def _nodiag(
        self, ising_matrix: npt.ArrayLike | scipy.sparse.sparray | scipy.sparse.spmatrix
    ) -> tuple[npt.NDArray[np.float64] | scipy.sparse.csr_array, int, float]: ...
    def init_solution(self, solution: npt.ArrayLike | None = None) -> None: ...
    @property
    def _x_val(self) -> float: ...
    def _sampler(self, solution_vector: npt.ArrayLike) -> float: ...
    @property
    def _penalty_frequency(self) -> float: ...
    def _engine(self, work: Literal["phase", "net_increase", "choose"], val: int = 0) -> object: ...
    def _net_increase(self) -> npt.NDArray[np.float64]: ...
    def _j_star(self, val: int) -> tuple[int, float]: ...
    def _count(self, val: int) -> int: ...
    def _update_recency(self, x_last: npt.ArrayLike) -> None: ...
    def _update_frequency(self, x_last: npt.ArrayLike) -> None: ...
    def _update_tabu(self) -> None: ...
    def _constructive(self) -> None: ...
    def _destructive(self) -> None: ...
    def _transfer(self) -> None: ...
    def _solve(
        self,
        ising_matrix: npt.ArrayLike | scipy.sparse.sparray | scipy.sparse.spmatrix | None = None,
        solution: npt.ArrayLike | None = None,
    ) -> npt.NDArray[np.int64]: ...
    def resume(self, max_iter: int | None = None, time_limit: float | None = None) -> npt.NDArray[np.int64]: ...
    def solve(
        self,
        ising_matrix: npt.ArrayLike | scipy.sparse.sparray | scipy.sparse.spmatrix | None = None,
        negtail_flip: bool = True,
        sort_solutions: bool = False,
        solution: npt.ArrayLike | None = None,
    ) -> npt.NDArray[np.int64]: ...
