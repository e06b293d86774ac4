"""Problem files of the command line, read into the form the solvers take,
and result files written safely.

Dense formats (.npy, .csv) give numpy arrays. Edge lists and ``.npz`` files
(written by ``scipy.sparse.save_npz``) give a CSR matrix straight away, with
no n x n allocation: memory follows the number of edges.

Only regular files are read (pipes too, up to a size cap); a device such as
/dev/zero or a directory is refused before a single read, and every format's
size is checked against the memory available before its data is read.
Integer files stay integer (int64, exact) while the sum of their magnitudes
stays below 2^62, which keeps every energy, cut and QUBO value exact; larger
ones are refused, as are float files whose sums overflow a double.
"""
from __future__ import annotations

import csv
import errno
import io
import json
import math
import os
import re
import stat
import sys
import warnings
import zipfile
from pathlib import Path

import numpy as np

from orvane.common._files import atomic_write, file_kind
from orvane.common._machine import available_memory
from orvane.core._matrix import as_csr, check_ising_matrix, is_sparse

FIGURE_NAMES = {"cuts": "cut", "values": "value", "energies": "energy"}
EDGE_BYTES = 160  # peak bytes per edge while an edge list becomes CSR (text fields, coo, csr)
TEXT_BYTES = 16  # peak bytes per byte of a .csv file while it is parsed (values, the array, its checks)
PIPE_CAP = 1 << 30  # most bytes read from a pipe, less when memory is short
INTEGER_SUM_LIMIT = 2.0 ** 62  # integer magnitudes add up to less: every figure is exact in int64
FLOAT_SUM_LIMIT = 2.0 ** 1020  # float magnitudes add up to less: every figure stays finite
INT64_MAX = 2 ** 63 - 1
FLOAT_EXACT = 2 ** 53
LONG_INTEGER = re.compile(r"(?<![\w.+-])[+-]?\d{16,}(?![\w.])")


class InputError(Exception):
    """An input file or a command-line argument that cannot be used."""


def one_line(exc: BaseException) -> str:
    """An exception's text on one line (numpy writes some over several)."""
    return " ".join(str(exc).split())


def _open_input(path: str):
    """``(binary file, size)`` for a regular file, or for a pipe read whole
    (up to a cap); anything else is refused without reading from it."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError as exc:
        raise InputError(f"cannot read {path}: {exc.strerror or exc}") from exc
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISREG(mode):
            os.set_blocking(fd, True)
            f = os.fdopen(fd, "rb")
            fd = None
            return f, os.fstat(f.fileno()).st_size
        if not stat.S_ISFIFO(mode):
            raise InputError(f"{path} is {file_kind(mode)}; give a regular file")
        os.set_blocking(fd, True)  # a pipe without a writer reads as empty at once
        cap = min(PIPE_CAP, (available_memory() or 4 * PIPE_CAP) // 4)
        chunks, size = [], 0
        while size <= cap:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > cap:
            raise InputError(f"{path}: the pipe holds more than {cap / 2**20:.0f} MiB; save it to a file first")
        data = b"".join(chunks)
        return io.BytesIO(data), len(data)
    finally:
        if fd is not None:
            os.close(fd)


def _check_memory(path, needed: int, what: str) -> None:
    available = available_memory()
    if available is not None and needed > available:
        raise InputError(f"{path}: {what} needs {needed / 2**30:.1f} GiB to read, "
                         f"more than the {available / 2**30:.1f} GiB of memory available")


def _load_npy(f, size: int, path):
    version = np.lib.format.read_magic(f)
    if version in ((1, 0), (2, 0)):
        read = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
        shape, _, dtype = read(f)
        if not dtype.hasobject:
            needed = math.prod(shape) * dtype.itemsize
            if needed > size - f.tell():
                raise InputError(f"cannot read {path}: the file holds {size - f.tell()} bytes of data, its header's "
                                 f"shape {shape} and dtype {dtype} need {needed} (truncated?)")
            _check_memory(path, 3 * needed, f"an array of shape {shape}")  # the array, a float copy, checks
    f.seek(0)
    return np.load(f, allow_pickle=False)


def _load_npz(f, path):
    import scipy.sparse as sp

    try:
        with zipfile.ZipFile(f) as z:
            unpacked = sum(info.file_size for info in z.infolist())
    except zipfile.BadZipFile as exc:
        raise InputError(f"cannot read {path}: not a .npz file (a zip archive written by scipy.sparse.save_npz): "
                         f"{exc}") from exc
    _check_memory(path, 4 * unpacked, f"a sparse matrix of {unpacked} bytes")  # the data, coo, csr, checks
    f.seek(0)
    try:
        return sp.load_npz(f)
    except (KeyError, zipfile.BadZipFile) as exc:
        raise InputError(f"cannot read {path}: not a matrix written by scipy.sparse.save_npz ({one_line(exc)})") \
            from exc


def _read_numbers(source, path, **options) -> np.ndarray:
    """Numbers of the text ``source()`` gives (called again for a second
    pass): int64 when every one is a whole number within int64, else float64.
    An integer that only a float could hold (beyond int64, or among
    non-integers beyond 2^53) is refused, never rounded."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # "input contained no data": the callers say it better
        try:
            return np.loadtxt(source(), dtype=np.int64, ndmin=2, **options)
        except (ValueError, OverflowError):
            values = np.loadtxt(source(), dtype=float, ndmin=2, **options)
    big = np.abs(values) >= FLOAT_EXACT
    if big.any() and np.isfinite(values[big]).all():
        for line in source():
            token = LONG_INTEGER.search(line)
            if token and abs(int(token.group())) >= FLOAT_EXACT:
                why = "beyond the 64-bit range" if abs(int(token.group())) > INT64_MAX else "among non-integers"
                raise InputError(f"{path}: the integer {token.group()} cannot be read exactly ({why}); "
                                 "scale the values down")
    return values


class _Unclosed(io.RawIOBase):
    """A view of a binary file that leaves it open when the view is closed."""

    def __init__(self, f):
        super().__init__()
        self._f = f

    def readable(self):
        return True

    def readinto(self, buffer):
        data = self._f.read(len(buffer))
        buffer[: len(data)] = data
        return len(data)


def _text_lines(f) -> list:
    text = io.TextIOWrapper(f, encoding="utf-8")
    try:
        return text.read().splitlines()
    finally:
        text.detach()


def read_matrix(path: str, *, maxcut: bool = False):
    """An Ising matrix from .npy, .csv, .npz (scipy.sparse) or a whitespace edge list.

    Integer files give int64 matrices (exact), others float64. With
    ``maxcut`` the weights w of an edge list (or the matrix of another
    format) are max-cut weights and the matrix returned is J = -w, whose
    lowest energies are the largest cuts."""
    p = Path(path)
    suffix = p.suffix.lower()
    f, size = _open_input(path)
    try:
        with f:
            if suffix == ".npy":
                J = _load_npy(f, size, path)
            elif suffix == ".csv":
                _check_memory(path, TEXT_BYTES * size, f"a text file of {size} bytes")
                lines = _text_lines(f)
                if not any(line.strip() for line in lines):
                    raise InputError(f"cannot read {path}: the file holds no numbers")
                J = _read_numbers(lambda: lines, path, delimiter=",")
            elif suffix == ".npz":
                J = _load_npz(f, path)
            else:
                J = read_edge_list(f, path)
    except InputError:
        raise
    except (OSError, ValueError, EOFError, UnicodeDecodeError) as exc:
        raise InputError(f"cannot read {path}: {one_line(exc)}") from exc
    J = _checked(J, f"{path}: the matrix")
    return -J if maxcut else J


def _checked(J, what: str):
    """``J`` after the shared checks: a float64 or (integer input) int64 numpy
    array or CSR matrix whose magnitudes add up to a figure every energy can
    be computed from exactly (integers) or without overflow (floats)."""
    try:
        if is_sparse(J):
            csr = as_csr(J, what)
            if csr.is_integer:  # as_csr gives float64; the exact copy keeps the integers
                data = J.tocoo().data
                _check_sum(_magnitude(data), True, what)
                exact = J.tocsr().astype(np.int64)  # the checks above bound every duplicate's sum
                exact.sum_duplicates()
                exact.eliminate_zeros()
                J = type(csr)(exact)
                J.indptr = J.indptr.astype(np.int64, copy=False)
                J.indices = J.indices.astype(np.int64, copy=False)
            else:
                J = csr
            data = J.data
        else:
            J = check_ising_matrix(J, what)
            if J.dtype.kind in "biu":
                if J.dtype.kind == "u" and J.dtype.itemsize == 8 and J.size and int(J.max()) > INT64_MAX:
                    raise ValueError(f"{what} has entries above the int64 range (2^63 - 1)")
                J = J.astype(np.int64, copy=False)
            else:
                J = J.astype(np.float64, copy=False)
            data = J
    except (TypeError, ValueError) as exc:
        raise InputError(one_line(exc)) from exc
    _check_sum(_magnitude(data), data.dtype.kind in "iu", what)
    return J


def _magnitude(data: np.ndarray) -> float:
    with np.errstate(over="ignore"):
        return float(np.abs(data, dtype=float).sum()) if data.size else 0.0


def _check_sum(total: float, integer: bool, what: str) -> None:
    if integer and not total < INTEGER_SUM_LIMIT:
        raise InputError(f"{what}: its integer entries add up to {total:.3g} in magnitude, beyond 2^62, where "
                         "energies could no longer be computed exactly; scale them down")
    if not integer and not total < FLOAT_SUM_LIMIT:
        raise InputError(f"{what}: its entries add up to {total:.3g} in magnitude, where energies would overflow "
                         "a double; scale them down")


def read_qubo(path: str):
    """A QUBO file (first line ``n m``, then ``i j q`` lines, 1-based; a line
    with i != j stands for Q_ij and Q_ji, a line with i = j is Q_ii;
    minimise x^T Q x over x in {0, 1}^n) as an Ising problem. A matrix
    format (.npy, .csv, .npz) may hold any square Q: its value is x^T Q x,
    that of its symmetric part.

    Returns ``(J, constant, scale)`` with J of n + 1 spins, the last one the
    reference spin: for x = (1 + s s_last) / 2,
    x^T Q x = (H(s) + constant) / scale with H(s) = -(s^T J s). Integer Q
    gives an int64 J and an int constant, so values stay exact."""
    import scipy.sparse as sp

    Q = read_matrix(path)
    Q = sp.csr_array(Q) if not is_sparse(Q) else Q
    scale = 4
    if (Q != Q.T).nnz:  # the Ising form below reads a symmetric Q: take Q + Q^T, twice the value
        Q, scale = Q + Q.T, 8
    integer = Q.dtype.kind in "iu"
    n = Q.shape[0]
    r = np.asarray(Q.sum(axis=1)).ravel()
    diag = Q.diagonal()
    off = Q - sp.diags_array(diag, format="csr", dtype=Q.dtype)
    col = sp.csr_array((-r, (np.arange(n), np.full(n, n))), shape=(n + 1, n + 1))
    J = sp.block_array([[-off, None], [None, sp.csr_array((1, 1), dtype=Q.dtype)]], format="csr") + col + col.T
    if integer:
        constant = int(Q.data.sum(dtype=object)) + int(diag.sum(dtype=object))
    else:
        constant = float(Q.data.sum() + diag.sum())
    return _checked(J, f"{path}: the matrix"), constant, scale


def read_edge_list(f, path):
    """A whitespace edge list from the binary file ``f``: a line "n m", then
    m lines "i j w" (1-based), each setting J_ij = J_ji = w (a later line
    for the same pair wins), as a COO matrix (int64 for integer weights)."""
    import scipy.sparse as sp

    header = f.readline().decode("utf-8").split()
    if len(header) != 2:
        raise InputError(f"{path}: first line must be 'n m'")
    try:
        n, m = int(header[0]), int(header[1])
    except ValueError:
        raise InputError(f"{path}: first line must be 'n m' (two integers)") from None
    if n < 1 or m < 0:
        raise InputError(f"{path}: first line 'n m' needs n >= 1 and m >= 0, got {n} {m}")
    _check_memory(path, 8 * (n + 1) * 3 + EDGE_BYTES * m, f"a graph of {n} vertices and {m} edges")
    body = f.tell()

    def lines():
        f.seek(body)
        return io.TextIOWrapper(io.BufferedReader(_Unclosed(f)), encoding="utf-8")

    # One row past the header's count is enough to tell that there are more.
    edges = _read_numbers(lines, path, max_rows=m + 1)
    if edges.size == 0:
        edges = np.zeros((0, 3), np.int64)
    if edges.shape[0] != m:
        more = "more" if edges.shape[0] > m else str(edges.shape[0])
        raise InputError(f"{path}: header announces {m} edges, found {more}")
    if m and edges.shape[1] != 3:
        raise InputError(f"{path}: expected 'i j w' on every edge line")
    ends = edges[:, :2]
    bad = ~((ends >= 1) & (ends <= n) & (ends == np.floor(ends))).all(axis=1)
    if bad.any():
        k = int(np.argmax(bad))
        raise InputError(f"{path}: edge {k + 1}: vertex out of range 1..{n} (got {edges[k, 0]:g} {edges[k, 1]:g})")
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
    (sum_{i != j} w_ij - sum_{i != j} w_ij s_i s_j) / 4. Exact int64 for
    integer W (read_matrix bounds its sums), float64 otherwise."""
    integer = W.dtype.kind in "biu"
    kind = np.int64 if integer else np.float64
    S = np.asarray(solutions).astype(kind).reshape(-1, W.shape[0])
    if is_sparse(W):
        diag = W.diagonal().astype(kind)
        WS = np.asarray(W.astype(kind) @ S.T).T
    else:
        W = np.asarray(W, dtype=kind)
        diag = np.diag(W)
        WS = S @ W
    total = W.sum() - diag.sum()
    quad = np.einsum("ki,ki->k", S, WS) - diag.sum()
    return (total - quad) // 4 if integer else (total - quad) / 4


STREAM_PATH = re.compile(r"/dev/std(out|err)|/dev/fd/(\d+)|/proc/self/fd/(\d+)")
TTY_MAJORS = frozenset([4, 5, *range(136, 144)])  # virtual consoles, serial lines, pseudo-terminals


class OutputTarget:
    """Where ``--output`` goes, checked when made, before any solving.

    A regular file (new, or existing and not the input) is written atomically
    at the end, keeping an existing file's mode; a link keeps pointing to it.
    /dev/stdout, /dev/stderr and /dev/fd/N write to that descriptor; /dev/null,
    a terminal and a pipe with a reader are written in place. Anything else
    (a directory, a device, a socket, a FIFO nobody reads, a missing or
    read-only folder) raises ``InputError`` naming the fix.
    """

    def __init__(self, path: str, input_path: str | None = None):
        self.path = path
        self._fd = None
        self._owned = False
        stream = STREAM_PATH.fullmatch(path)
        if stream:
            self._fd = {"out": 1, "err": 2}.get(stream.group(1)) or int(stream.group(2) or stream.group(3))
            try:
                os.fstat(self._fd)
            except OSError:
                raise self._refuse(f"descriptor {self._fd} is not open") from None
            return
        if not path or path.endswith(os.sep):
            raise self._refuse("give a file name")
        try:
            st = os.stat(path)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise self._refuse(exc.strerror or str(exc)) from exc
        if st is None or stat.S_ISREG(st.st_mode):
            self._check_file(st, input_path)
        elif stat.S_ISFIFO(st.st_mode) or (stat.S_ISCHR(st.st_mode) and self._plain_device(st)):
            try:
                self._fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0))
            except OSError as exc:
                why = "a FIFO with no reader" if exc.errno == errno.ENXIO else (exc.strerror or str(exc))
                raise self._refuse(why) from exc
            os.set_blocking(self._fd, True)
            self._owned = True
        else:
            raise self._refuse(f"{file_kind(st.st_mode)}, not a regular file; give a file name")

    def _refuse(self, why: str) -> InputError:
        return InputError(f"--output {self.path}: {why}")

    @staticmethod
    def _plain_device(st) -> bool:
        try:
            null = os.stat(os.devnull).st_rdev
        except OSError:
            null = None
        return st.st_rdev == null or os.major(st.st_rdev) in TTY_MAJORS

    def _check_file(self, st, input_path) -> None:
        real = os.path.realpath(self.path)
        folder = os.path.dirname(real) or "."
        if st is None:
            if not os.path.isdir(folder):
                shown = os.path.dirname(self.path) or "."
                raise self._refuse(f"the folder {shown} does not exist; create it first")
        else:
            if input_path is not None:
                try:
                    source = os.stat(input_path)
                except OSError:
                    source = None
                if source is not None and (source.st_dev, source.st_ino) == (st.st_dev, st.st_ino):
                    raise self._refuse("is the input file; give another name")
            if not os.access(real, os.W_OK):
                raise self._refuse("the file is read-only")
        if not os.access(folder, os.W_OK | os.X_OK):
            raise self._refuse(f"cannot write files in {folder} (permission denied)")

    def write(self, data: bytes) -> None:
        if self._fd is None:
            atomic_write(self.path, data)
            return
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError, AttributeError):
                pass
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(self._fd, view):]
        finally:
            self.close()

    def close(self) -> None:
        if self._owned and self._fd is not None:
            os.close(self._fd)
            self._fd, self._owned = None, False


def result_bytes(path: str, result: dict) -> bytes:
    """``result`` as JSON, or as CSV when ``path`` ends in .csv (one row per
    solution: its figures, then its values)."""
    if path.lower().endswith(".csv"):
        figures = [k for k in ("cuts", "values", "energies") if k in result]
        buf = io.StringIO()
        writer = csv.writer(buf, lineterminator="\n")
        width = len(result["solutions"][0]) if result["solutions"] else 0
        writer.writerow([FIGURE_NAMES[f] for f in figures] + [f"x{k}" for k in range(width)])
        for k, row in enumerate(result["solutions"]):
            writer.writerow([result[f][k] for f in figures] + list(row))
        return buf.getvalue().encode("utf-8")
    return (json.dumps(result) + "\n").encode("utf-8")
