"""Problem files of the command line, read into the form the solvers take,
and result files written atomically.

Dense formats (.npy, .csv) give numpy arrays. Edge lists and ``.npz`` files
(written by ``scipy.sparse.save_npz``) give a CSR matrix straight away, with
no n x n allocation: memory follows the number of edges.
"""
from __future__ import annotations

import csv
import io
import json
from pathlib import Path

import numpy as np

from orvane.common._machine import available_memory
from orvane.core._matrix import as_csr, check_ising_matrix, is_sparse

FIGURE_NAMES = {"cuts": "cut", "values": "value", "energies": "energy"}
EDGE_BYTES = 160  # peak bytes per edge while an edge list becomes CSR (text fields, coo, csr)


class InputError(Exception):
    """An input file that cannot be used."""


def one_line(exc: BaseException) -> str:
    """An exception's text on one line (numpy writes some over several)."""
    return " ".join(str(exc).split())


def read_matrix(path: str, *, maxcut: bool = False):
    """An Ising matrix from .npy, .csv, .npz (scipy.sparse) or a whitespace edge list.

    With ``maxcut`` the weights w of an edge list (or the matrix of another
    format) are max-cut weights and the matrix returned is J = -w, whose
    lowest energies are the largest cuts."""
    p = Path(path)
    suffix = p.suffix.lower()
    try:
        if suffix == ".npy":
            J = np.load(p, allow_pickle=False)
        elif suffix == ".csv":
            J = np.loadtxt(p, delimiter=",", dtype=float, ndmin=2)
        elif suffix == ".npz":
            import scipy.sparse as sp

            J = sp.load_npz(p)
        else:
            J = read_edge_list(p)
    except InputError:
        raise
    except (OSError, ValueError, EOFError) as exc:
        raise InputError(f"cannot read {path}: {one_line(exc)}") from exc
    what = f"{path}: the matrix"
    try:
        J = as_csr(J, what) if is_sparse(J) else check_ising_matrix(J, what)
    except (TypeError, ValueError) as exc:
        raise InputError(one_line(exc)) from exc
    return -J if maxcut else J


def read_qubo(path: str):
    """A QUBO file (first line ``n m``, then ``i j q`` lines, 1-based; a line
    with i != j stands for Q_ij and Q_ji, a line with i = j is Q_ii;
    minimise x^T Q x over x in {0, 1}^n) as an Ising problem.

    Returns ``(J, constant)`` with J of n + 1 spins, the last one the
    reference spin: for x = (1 + s s_last) / 2, x^T Q x = (H(s) + constant) / 4
    with H(s) = -(s^T J s). Integer Q gives integer J and constant, so values
    stay exact."""
    Q = read_matrix(path)
    import scipy.sparse as sp

    Q = sp.csr_array(Q) if is_sparse(Q) else sp.csr_array(np.asarray(Q, dtype=float))
    n = Q.shape[0]
    r = np.asarray(Q.sum(axis=1)).ravel()
    diag = Q.diagonal()
    off = Q - sp.diags_array(diag, format="csr")
    col = sp.csr_array((-r, (np.arange(n), np.full(n, n))), shape=(n + 1, n + 1))
    J = sp.block_array([[-off, None], [None, sp.csr_array((1, 1))]], format="csr") + col + col.T
    constant = float(Q.sum() + diag.sum())
    return as_csr(J, f"{path}: the matrix"), constant


def _check_memory(path: Path, n: int, m: int) -> None:
    needed = 8 * (n + 1) * 3 + EDGE_BYTES * m
    available = available_memory()
    if available is not None and needed > available:
        raise InputError(f"{path}: a graph of {n} vertices and {m} edges needs {needed / 2**30:.1f} GiB to read, "
                         f"more than the {available / 2**30:.1f} GiB of memory available")


def read_edge_list(p: Path):
    """A whitespace edge list: a line "n m", then m lines "i j w" (1-based),
    each setting J_ij = J_ji = w (a later line for the same pair wins), as
    a CSR matrix."""
    import scipy.sparse as sp

    with open(p, encoding="utf-8") as f:
        header = f.readline().split()
        if len(header) != 2:
            raise InputError(f"{p}: first line must be 'n m'")
        try:
            n, m = int(header[0]), int(header[1])
        except ValueError:
            raise InputError(f"{p}: first line must be 'n m' (two integers)") from None
        if n < 1 or m < 0:
            raise InputError(f"{p}: first line 'n m' needs n >= 1 and m >= 0, got {n} {m}")
        _check_memory(p, n, m)
        edges = np.loadtxt(f, dtype=float, ndmin=2) if m else np.zeros((0, 3))
    if edges.shape[0] != m:
        raise InputError(f"{p}: header announces {m} edges, found {edges.shape[0]}")
    if m and edges.shape[1] != 3:
        raise InputError(f"{p}: expected 'i j w' on every edge line")
    ends = edges[:, :2]
    bad = ~((ends >= 1) & (ends <= n) & (ends == np.floor(ends))).all(axis=1)
    if bad.any():
        k = int(np.argmax(bad))
        raise InputError(f"{p}: edge {k + 1}: vertex out of range 1..{n} (got {edges[k, 0]:g} {edges[k, 1]:g})")
    i = ends[:, 0].astype(np.int64) - 1
    j = ends[:, 1].astype(np.int64) - 1
    w = edges[:, 2]
    lo, hi = np.minimum(i, j), np.maximum(i, j)
    # The last line of a pair wins: keep each pair's last occurrence.
    _, last = np.unique((lo * n + hi)[::-1], return_index=True)
    keep = m - 1 - last
    lo, hi, w = lo[keep], hi[keep], w[keep]
    off = lo != hi
    rows = np.concatenate([lo, hi[off]])
    cols = np.concatenate([hi, lo[off]])
    vals = np.concatenate([w, w[off]])
    return sp.coo_array((vals, (rows, cols)), shape=(n, n))


def maxcut_values(W, solutions: np.ndarray) -> np.ndarray:
    """Cut of each row s of ``solutions`` for max-cut weights W (dense or
    sparse, symmetric): the sum of w_ij over edges whose ends differ,
    (sum_{i != j} w_ij - sum_{i != j} w_ij s_i s_j) / 4."""
    S = np.asarray(solutions, dtype=float).reshape(-1, W.shape[0])
    if is_sparse(W):
        W = as_csr(W)
        diag = W.diagonal()
        WS = np.asarray(W @ S.T).T
    else:
        W = np.asarray(W, dtype=float)
        diag = np.diag(W)
        WS = S @ W
    total = float(W.sum() - diag.sum())
    quad = np.einsum("ki,ki->k", S, WS) - float(diag.sum())
    return (total - quad) / 4


def write_result(path: str, result: dict) -> None:
    """``result`` as JSON, or as CSV when ``path`` ends in .csv (one row per
    solution: its figures, then its values), written atomically."""
    from orvane.common._files import atomic_write

    if path.lower().endswith(".csv"):
        figures = [k for k in ("cuts", "values", "energies") if k in result]
        buf = io.StringIO()
        writer = csv.writer(buf, lineterminator="\n")
        width = len(result["solutions"][0]) if result["solutions"] else 0
        writer.writerow([FIGURE_NAMES[f] for f in figures] + [f"x{k}" for k in range(width)])
        for k, row in enumerate(result["solutions"]):
            writer.writerow([result[f][k] for f in figures] + list(row))
        data = buf.getvalue()
    else:
        data = json.dumps(result) + "\n"
    atomic_write(path, data.encode("utf-8"))
