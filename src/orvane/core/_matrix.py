"""The checks every Ising matrix gets on the Python side, with the same
messages as the compiled modules' (cpp/bind/convert.hpp)."""
from __future__ import annotations

import numpy as np


def check_ising_matrix(matrix, what: str = "ising_matrix") -> np.ndarray:
    """``matrix`` as a numpy array after the shared checks: numeric (TypeError),
    square 2-D, non-empty and finite (ValueError)."""
    if matrix is None:
        raise ValueError(f"{what} must be given")
    try:
        J = np.asarray(matrix)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{what} must be a numeric array") from exc
    if J.dtype.kind not in "biuf":
        raise TypeError(f"{what} must be a numeric array, got dtype {J.dtype}")
    if J.ndim != 2 or J.shape[0] != J.shape[1]:
        raise ValueError(f"{what} must be a square 2-D array, got shape {J.shape}")
    if J.shape[0] == 0:
        raise ValueError(f"{what} must not be empty")
    if not np.isfinite(J).all():
        raise ValueError(f"{what} must not contain NaN or infinity")
    return J
