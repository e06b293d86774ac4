"""The checks every Ising matrix gets on the Python side, with the same
messages as the compiled modules' (cpp/bind/convert.hpp), and the one
conversion of scipy.sparse input to the CSR form the kernels walk."""
from __future__ import annotations

import math

import numpy as np


def numeric_array(values, what: str) -> np.ndarray:
    """``values`` as a numpy array of bools, integers or floats; anything else
    (text, objects, complex numbers, ragged rows) is a TypeError naming ``what``."""
    try:
        a = np.asarray(values)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{what} must be a numeric array") from exc
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{what} must be a numeric array, got dtype {a.dtype}")
    return a


def check_ising_matrix(matrix, what: str = "ising_matrix") -> np.ndarray:
    """``matrix`` as a numpy array after the shared checks: numeric (TypeError),
    square 2-D, non-empty and finite (ValueError)."""
    if matrix is None:
        raise ValueError(f"{what} must be given")
    J = numeric_array(matrix, what)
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


def _index_array(values, what: str, name: str) -> np.ndarray:
    """One index array of a sparse matrix (indptr, indices, row or col) as a
    1-D int64 array; any integer dtype, values outside the int64 range refused
    (they can only be out of range)."""
    a = np.asarray(values)
    if a.ndim != 1:
        raise ValueError(f"{what} has a malformed {name} array (shape {a.shape}, expected 1-D)")
    if a.dtype.kind not in "iu":
        raise ValueError(f"{what} has {name} of dtype {a.dtype}; sparse indices must be integers")
    if a.dtype.kind == "u" and a.size and int(a.max()) > np.iinfo(np.int64).max:
        raise ValueError(f"{what} has {name} out of range ({int(a.max())})")
    return a.astype(np.int64)


def _in_range(idx: np.ndarray, bound: int, what: str, name: str, axis: str) -> None:
    if idx.size and (int(idx.min()) < 0 or int(idx.max()) >= bound):
        bad = int(idx.min()) if int(idx.min()) < 0 else int(idx.max())
        raise ValueError(f"{what} has a {name} out of range ({bad}, for {bound} {axis})")


def _data_array(values, what: str, ndim: int = 1) -> np.ndarray:
    a = np.asarray(values)
    if a.ndim != ndim:
        raise ValueError(f"{what} has a malformed data array (shape {a.shape}, expected {ndim}-D)")
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{what} must be a numeric array, got dtype {a.dtype}")
    return a


def _compressed(indptr, indices, data, major: int, minor: int, what: str, rows: bool, unit: str = ""):
    """Checked (indptr, indices, data) of a compressed (CSR or CSC) structure
    with ``major`` rows (columns for CSC), trimmed to the stored entries;
    ``unit`` is "block " for BSR."""
    indptr = _index_array(indptr, what, "indptr")
    indices = _index_array(indices, what, "indices")
    data = _data_array(data, what)
    if len(indptr) != major + 1:
        raise ValueError(f"{what} has an indptr of length {len(indptr)}, expected {major + 1} "
                         f"(one more than its {major} {unit}{'rows' if rows else 'columns'})")
    if indptr[0] != 0:
        raise ValueError(f"{what} has an indptr that starts at {int(indptr[0])}, expected 0")
    if (np.diff(indptr) < 0).any():
        raise ValueError(f"{what} has a decreasing indptr")
    if len(indices) != len(data):
        raise ValueError(f"{what} has {len(indices)} indices but {len(data)} stored values")
    nnz = int(indptr[-1])
    if nnz > len(indices):
        raise ValueError(f"{what} has an indptr that ends at {nnz}, beyond its {len(indices)} stored values")
    indices, data = indices[:nnz], data[:nnz]
    _in_range(indices, minor, what, unit + ("column index" if rows else "row index"),
              unit + ("columns" if rows else "rows"))
    return indptr, indices, data


def _lil_parts(matrix, m: int, what: str):
    """(row, col, data) of a LIL matrix, its per-row lists checked (scipy's
    own flattening trusts them)."""
    rows, values = matrix.rows, matrix.data
    if len(rows) != m or len(values) != m:
        raise ValueError(f"{what} has {len(rows)} index lists and {len(values)} value lists for {m} rows")
    lengths = np.fromiter((len(r) for r in rows), dtype=np.int64, count=m)
    if any(len(v) != k for v, k in zip(values, lengths.tolist())):
        raise ValueError(f"{what} has a row whose index and value lists differ in length")
    try:
        col = np.array([j for r in rows for j in r])
        data = np.array([v for r in values for v in r], dtype=matrix.dtype)
    except (TypeError, ValueError, OverflowError) as exc:
        raise ValueError(f"{what} is not a well-formed sparse matrix ({exc})") from exc
    if col.size == 0:
        col = col.astype(np.int64)
    data = data.reshape(-1)
    return np.repeat(np.arange(m, dtype=np.int64), lengths), col, data


def _dok_parts(matrix, what: str):
    """(row, col, data) of a DOK matrix read from its dictionary itself, so
    that no stored key is skipped."""
    store = getattr(matrix, "_dict", None)
    items = list(store.items() if isinstance(store, dict) else matrix.items())
    if any(not isinstance(k, tuple) or len(k) != 2 for k, _ in items):
        raise ValueError(f"{what} has a key that is not a (row, column) pair")
    try:
        row = np.array([k[0] for k, _ in items], dtype=np.int64 if not items else None)
        col = np.array([k[1] for k, _ in items], dtype=np.int64 if not items else None)
        data = np.array([v for _, v in items], dtype=matrix.dtype)
    except (TypeError, ValueError, OverflowError) as exc:
        raise ValueError(f"{what} is not a well-formed sparse matrix ({exc})") from exc
    return row, col, data


def checked_sparse(matrix, what: str = "ising_matrix"):
    """A fresh ``scipy.sparse.csr_array`` (the input's dtype, duplicates as
    given) holding exactly the entries of sparse ``matrix``,
    after its raw arrays were checked with numpy: index arrays of any integer
    dtype, each index within the shape, ``indptr`` of the right length,
    starting at 0, non-decreasing and ending within the stored values, and
    matching array lengths. A hand-built matrix with a corrupt structure is
    refused with a ValueError naming ``what`` before scipy's compiled routines
    (or ours) read it. Any 2-D shape; ``as_csr`` adds the Ising checks."""
    import scipy.sparse as sp

    if not is_sparse(matrix):
        raise TypeError(f"{what} must be a scipy.sparse matrix, got {type(matrix).__name__}")
    try:
        shape = tuple(int(d) for d in matrix.shape)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{what} has a malformed shape") from exc
    if len(shape) != 2:
        raise ValueError(f"{what} must be a 2-D array, got shape {shape}")
    if min(shape) < 0:
        raise ValueError(f"{what} has a negative dimension in shape {shape}")
    m, n = shape
    fmt = getattr(matrix, "format", None)
    if fmt == "lil":
        row, col, data = _lil_parts(matrix, m, what)
    elif fmt == "dok":
        row, col, data = _dok_parts(matrix, what)
    elif fmt not in ("csr", "csc", "coo", "bsr"):
        # dia and anything else: scipy's own conversion to COO (dia clips to
        # the shape), its coordinates checked below
        try:
            matrix = matrix.tocoo()
        except (TypeError, ValueError, IndexError, OverflowError) as exc:
            raise ValueError(f"{what} is not a well-formed sparse matrix ({exc})") from exc
        fmt = "coo"
    if fmt == "csr":
        indptr, indices, data = _compressed(matrix.indptr, matrix.indices, matrix.data, m, n, what, rows=True)
        return sp.csr_array((data, indices, indptr), shape=shape, copy=True)
    if fmt == "csc":
        indptr, indices, data = _compressed(matrix.indptr, matrix.indices, matrix.data, n, m, what, rows=False)
        return sp.csc_array((data, indices, indptr), shape=shape, copy=True).tocsr()
    if fmt == "bsr":
        data = _data_array(matrix.data, what, ndim=3)
        r, c = data.shape[1:]
        if r <= 0 or c <= 0 or m % r or n % c:
            raise ValueError(f"{what} has blocks of shape {(r, c)} that do not tile its shape {shape}")
        indptr, indices, _ = _compressed(matrix.indptr, matrix.indices, np.zeros(len(data)), m // r, n // c,
                                         what, rows=True, unit="block ")
        data = data[:len(indices)]
        rows = np.repeat(np.arange(m // r, dtype=np.int64), np.diff(indptr))
        bi, bj = np.meshgrid(np.arange(r), np.arange(c), indexing="ij")
        row = (rows[:, None, None] * r + bi).ravel()
        col = (indices[:, None, None] * c + bj).ravel()
        return sp.csr_array(sp.coo_array((data.ravel(), (row, col)), shape=shape).tocsr(copy=True))
    if fmt == "coo":
        coords = getattr(matrix, "coords", None)
        if coords is None:
            coords = (matrix.row, matrix.col)
        if len(coords) != 2:
            raise ValueError(f"{what} must be a 2-D array, got {len(coords)} coordinate arrays")
        row, col, data = coords[0], coords[1], matrix.data
    row = _index_array(row, what, "row")
    col = _index_array(col, what, "col")
    data = _data_array(data, what)
    if not len(row) == len(col) == len(data):
        raise ValueError(f"{what} has {len(row)} row and {len(col)} column indices for {len(data)} stored values")
    _in_range(row, m, what, "row index", "rows")
    _in_range(col, n, what, "column index", "columns")
    order = np.argsort(row, kind="stable")
    indptr = np.zeros(m + 1, dtype=np.int64)
    np.cumsum(np.bincount(row, minlength=m), out=indptr[1:])
    return sp.csr_array((data[order], col[order], indptr), shape=shape, copy=True)


def as_csr(matrix, what: str = "ising_matrix"):
    """``matrix`` (any scipy.sparse format) as a ``scipy.sparse.csr_array``
    with int64 ``indptr``/``indices``, float64 ``data``, sorted column indices,
    duplicate entries summed (as scipy sums them) and explicit zeros dropped.
    The structure is checked first (``checked_sparse``), then the same checks
    and messages as the dense path; the input is not modified. ``is_integer``
    on the result says whether the input had an integer (or bool) dtype.
    Every reader of user sparse input (the solvers, the energies, the file
    readers) goes through here or ``checked_sparse``."""
    if not is_sparse(matrix):
        raise TypeError(f"{what} must be a scipy.sparse matrix, got {type(matrix).__name__}")
    if matrix.dtype.kind not in "biuf":
        raise TypeError(f"{what} must be a numeric array, got dtype {matrix.dtype}")
    shape = tuple(matrix.shape)
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"{what} must be a square 2-D array, got shape {shape}")
    if shape[0] == 0:
        raise ValueError(f"{what} must not be empty")
    csr = checked_sparse(matrix, what)
    integer = csr.dtype.kind in "biu"
    if csr.dtype.kind == "u" and csr.dtype.itemsize == 8 and csr.nnz and int(csr.data.max()) > np.iinfo(np.int64).max:
        raise ValueError(f"{what} has entries above the int64 range (2^63 - 1)")
    csr = csr.astype(np.float64)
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
    csr = checked_sparse(matrix, what)
    if csr.dtype == np.float16:  # scipy's sparse kernels have no float16; every float16 value is a float32
        csr = csr.astype(np.float32)
    return csr.toarray()
