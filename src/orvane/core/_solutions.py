"""Helpers on solution arrays."""
from __future__ import annotations

import numpy as np

from orvane.core._matrix import checked_sparse, is_sparse, numeric_array

EXACT_LIMIT = 2.0 ** 62  # sum of |J| below which integer energies are summed exactly in int64


def _check_square(shape) -> None:
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"matrix must be a square 2-D array, got shape {tuple(shape)}")


def _sparse_energies(matrix, S: np.ndarray) -> np.ndarray:
    """-(s^T J s) per row of S from sparse products: O(nnz * rows), no n x n array."""
    csr = checked_sparse(matrix, "matrix")
    _check_square(csr.shape)
    integer = csr.dtype.kind in "biu"
    if integer:  # the stored entries bound every partial sum, duplicates included
        integer = float(np.abs(csr.data, dtype=float).sum()) < EXACT_LIMIT
    if integer:
        csr = csr.astype(np.int64)
        S = S.astype(np.int64)
    else:
        csr = csr.astype(np.float64)
        S = S.astype(np.float64)
    if not np.isfinite(csr.data).all():
        raise ValueError("matrix must not contain NaN or infinity")
    fields = csr @ S.T  # (J s) for every row s, n x rows
    return -np.einsum("ik,ki->k", fields, S)


def ising_energies(matrix, solutions):
    """Energies H(s) = -(s^T J s) of each row s of ``solutions``; exact int64
    for integer matrices whose sum of |J| fits, floats otherwise (no wrap).
    Real, finite matrices only: complex, NaN or infinite entries are refused.
    ``matrix`` may be a numpy array or any scipy.sparse matrix (computed with
    sparse products, without a dense copy)."""
    S = np.asarray(solutions)
    if S.ndim == 1:
        S = S[None, :]
    if is_sparse(matrix):
        return _sparse_energies(matrix, S)
    J = numeric_array(matrix, "matrix")  # complex would lose its imaginary part
    _check_square(J.shape)
    if J.dtype.kind == "f" and not np.isfinite(J).all():
        raise ValueError("matrix must not contain NaN or infinity")
    if J.dtype.kind in "biu":
        if float(np.abs(J, dtype=float).sum()) < EXACT_LIMIT:
            return -np.einsum("ki,ij,kj->k", S.astype(np.int64), J.astype(np.int64), S.astype(np.int64))
        J = J.astype(float)
    return -np.einsum("ki,ij,kj->k", S, J, S)


def get_sorted_solutions(matrix, solutions, energy_offset=0, negtail_flip=True, sort_solutions=True):
    """Return ``(solutions, energies)`` for the rows of ``solutions``.

    With ``negtail_flip`` every row whose last entry is <= 0 is negated (the
    energy is unchanged), so that all rows end in +1. With ``sort_solutions``
    rows are ordered by increasing energy, ties keeping their order.
    Energies are H(s) = -(s^T J s) + ``energy_offset``. A new int64 array is
    returned; the input is not modified. ``matrix`` may be sparse.
    """
    sols = np.array(solutions, dtype=np.int64, ndmin=2, copy=True)
    n = matrix.shape[0] if is_sparse(matrix) else np.asarray(matrix).shape[0]
    if sols.size == 0:
        return sols.reshape(0, n), np.zeros(0)
    if negtail_flip:
        sols[sols[:, -1] <= 0] *= -1
    energies = ising_energies(matrix, sols) + energy_offset
    if sort_solutions:
        order = np.argsort(energies, kind="stable")
        sols, energies = sols[order], energies[order]
    return sols, energies
