"""Precision adaption by mutation: safe single-coefficient changes and the mutation loop."""

import logging

import numpy as np
import numpy.typing as npt

from orvane.preprocess._rangestep import Greedy, MaintainOrder, _MatrixOrder

HEURISTICS: dict[str, type[Greedy] | type[MaintainOrder]]
logger: logging.Logger

def _check_to_next_increase(matrix_order: _MatrixOrder, change: float, i: int, j: int) -> float: ...
def _check_to_next_decrease(matrix_order: _MatrixOrder, change: float, i: int, j: int) -> float: ...
def _compute_index_change(
    matrix_order: _MatrixOrder, i: int, j: int, heuristic: type | None = None, set_to_zero: bool = True
) -> float: ...
def _dynamic_range_change(i: int, j: int, change: float, matrix_order: _MatrixOrder) -> float: ...
def _get_random_index_pair(matrix: npt.ArrayLike) -> tuple[int, int]: ...
def _compute_change(
    matrix_order: _MatrixOrder, heuristic: type | None = None, decision: str = "heuristic"
) -> tuple[int, int, float]: ...
def perform_mutateprec(
    ising_matrix: npt.ArrayLike,
    iterations: int = 100,
    heuristic: str = "greedy",
    decision: str = "heuristic",
    bounds: tuple[str, str] = ("min_sum", "sample"),
) -> npt.NDArray[np.float64]: ...
