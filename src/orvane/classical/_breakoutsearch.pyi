"""Breakout local search for Ising matrices."""

import numpy as np
import numpy.typing as npt
import scipy.sparse

def search(
    ising_matrix: npt.ArrayLike | scipy.sparse.sparray | scipy.sparse.spmatrix,
    seed: int,
    deadline: float | None = None,
    max_moves: int | None = None,
    start: npt.ArrayLike | None = None,
    keep: int = 1,
    target: float | None = None,
    tuning: dict | None = None,
) -> tuple[npt.NDArray[np.int64], dict]: ...
