"""The checks every Ising matrix gets on the Python side, with the same
messages as the compiled modules' (cpp/bind/convert.hpp), and the one
conversion of scipy.sparse input to the CSR form the kernels walk."""
from __future__ import annotations

import math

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


def is_sparse(matrix) -> bool:
    """True for any scipy.sparse matrix or array (scipy is not imported for
    anything else)."""
    return type(matrix).__module__.startswith("scipy.sparse") and hasattr(matrix, "tocsr")


def as_csr(matrix, what: str = "ising_matrix"):
    """``matrix`` (any scipy.sparse format) as a ``scipy.sparse.csr_array``
    with int64 ``indptr``/``indices``, float64 ``data``, sorted column indices,
    duplicate entries summed (as scipy sums them) and explicit zeros dropped.
    The same checks and messages as the dense path; the input is not
    modified. ``is_integer`` on the result says whether the input had an
    integer (or bool) dtype."""
    import scipy.sparse as sp

    if not is_sparse(matrix):
        raise TypeError(f"{what} must be a scipy.sparse matrix, got {type(matrix).__name__}")
    if matrix.dtype.kind not in "biuf":
        raise TypeError(f"{what} must be a numeric array, got dtype {matrix.dtype}")
    shape = tuple(matrix.shape)
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"{what} must be a square 2-D array, got shape {shape}")
    if shape[0] == 0:
        raise ValueError(f"{what} must not be empty")
    integer = matrix.dtype.kind in "biu"
    if integer and matrix.dtype.kind == "u" and matrix.dtype.itemsize == 8 and matrix.nnz \
            and int(matrix.max()) > np.iinfo(np.int64).max:
        raise ValueError(f"{what} has entries above the int64 range (2^63 - 1)")
    csr = sp.csr_array(matrix, dtype=np.float64, copy=True)  # coo duplicates are summed here
    csr.sum_duplicates()  # also sorts the indices
    if not np.isfinite(csr.data).all():
        raise ValueError(f"{what} must not contain NaN or infinity")
    csr.eliminate_zeros()
    csr.indptr = csr.indptr.astype(np.int64, copy=False)
    csr.indices = csr.indices.astype(np.int64, copy=False)
    csr.is_integer = integer
    return csr


def dense_bytes(n: int) -> int:
    """Bytes of a dense n x n float64 matrix."""
    return 8 * int(n) * int(n)


def densify(matrix, what: str = "ising_matrix", limit_bytes: int | None = None):
    """A dense copy of sparse ``matrix`` for components that need the whole
    matrix (integer dtype kept); refused with a ValueError naming the memory
    it would take when that is more than ``limit_bytes`` (default: half the
    memory available now). Dense input is returned unchanged."""
    if not is_sparse(matrix):
        return matrix
    shape = tuple(int(d) for d in matrix.shape)
    n = shape[0] if shape else 0
    if limit_bytes is None:
        from orvane.common._machine import available_memory

        limit_bytes = (available_memory() or 8 * 2**30) // 2
    need = 8 * math.prod(shape)  # what toarray() allocates (float64 or int64)
    if need > limit_bytes:
        raise ValueError(f"{what} is sparse with {n} rows; this solver needs it dense, which takes "
                         f"{need / 2**30:.1f} GiB, more than the {limit_bytes / 2**30:.1f} GiB it may use; "
                         "use a heuristic solver (annealing or tabu), which takes sparse matrices")
    return matrix.toarray()
