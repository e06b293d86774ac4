"""The tabu search's recency window in compact form, for large problems, and
the attribute's two forms (a list of configurations, or the compact window)
as the compiled search reads and writes them."""
from __future__ import annotations

import operator

import numpy as np

from orvane.core._matrix import densify, is_sparse, numeric_array


class RecencyWindow:
    """The configurations of the latest critical events, oldest first: a
    sequence of int64 spin vectors, like a list of them.

    Held as the oldest configuration (``first``), the newest (``last``) and,
    for each later configuration, the positions where it differs from the one
    before (``steps``). Consecutive critical events differ in a few spins, so
    a window of t configurations of n spins takes about 2n + t * (spins
    changed) values instead of t * n. Reading an entry rebuilds it.
    """

    def __init__(self, first=None, steps=(), last=None):
        self.first = None if first is None else np.array(first, dtype=np.int8).reshape(-1)
        self.steps = [np.array(s, dtype=np.int64).reshape(-1) for s in steps] if self.first is not None else []
        if self.first is None:
            self.last = None
        elif last is not None:
            self.last = np.array(last, dtype=np.int8).reshape(-1)
        else:
            self.last = self.first.copy()
            for s in self.steps:
                self.last[s] *= -1

    def __len__(self):
        return 0 if self.first is None else len(self.steps) + 1

    def __iter__(self):
        if self.first is not None:
            yield from _replay(self.first, self.steps)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return list(self)[index]
        k = operator.index(index)
        if k < 0:
            k += len(self)
        if not 0 <= k < len(self):
            raise IndexError("recency window index out of range")
        x = self.first.astype(np.int64)
        for s in self.steps[:k]:
            x[s] *= -1
        return x

    def append(self, configuration):
        x = np.array(configuration, dtype=np.int8).reshape(-1)
        if self.first is None:
            self.first, self.last, self.steps = x, x.copy(), []
            return
        self.steps.append(np.flatnonzero(x != self.last).astype(np.int64))
        self.last = x

    def pop(self, index=0):
        """Remove and return the configuration at ``index`` (the oldest by default)."""
        if operator.index(index) not in (0, -len(self)):
            entries = list(self)
            out = entries.pop(index)
            self.__init__()
            for x in entries:
                self.append(x)
            return out
        out = self[0]
        if not self.steps:
            self.__init__()
        else:
            self.first[self.steps.pop(0)] *= -1
        return out

    def __repr__(self):
        n = 0 if self.first is None else self.first.shape[0]
        return f"RecencyWindow({len(self)} configurations of {n} spins)"


def parts(last_t, n):
    """``last_t`` (a list of configurations or a RecencyWindow) checked for n
    spins, as the search reads it: whole configurations (rows of int8 spins,
    oldest first) and, for the later configurations of a RecencyWindow, the
    positions where each differs from the one before (sorted, distinct)."""
    if isinstance(last_t, RecencyWindow):
        if last_t.first is None:
            return np.zeros((0, n), np.int8), []
        return _spins(last_t.first, n)[np.newaxis], _steps(last_t.steps, n)
    entries = list(last_t)
    # The list a search left: int64 spin vectors, checked at once.
    if all(type(x) is np.ndarray and x.shape == (n,) and x.dtype.kind in "biuf" and x.dtype.itemsize <= 8
           for x in entries):
        rows = np.array(entries).reshape(len(entries), n)
        if (np.abs(rows) == 1).all():
            return rows.astype(np.int8), []
    return np.array([_spins(x, n) for x in entries], np.int8).reshape(len(entries), n), []


def attribute(first, steps, compact):
    """The window the search leaves (its oldest configuration, empty when
    there is none, and the steps), as ``last_t``: a RecencyWindow for sparse
    input (t configurations of n spins would not fit), else a list of int64
    configurations (as the attribute always was)."""
    if compact:
        return RecencyWindow(first if len(first) else None, steps)
    return list(_replay(first, steps)) if len(first) else []


def _replay(first, steps):
    """The configurations from the oldest one and the steps, each a new int64 array."""
    x = first.astype(np.int64)
    yield x.copy()
    for s in steps:
        x[s] *= -1
        yield x.copy()


def _array(x, what, dtype):
    """``x`` as a C-contiguous array of ``dtype``, refused with the compiled
    modules' messages: non-numeric input (TypeError), unsigned values beyond
    int64, an impossible conversion (ValueError)."""
    if is_sparse(x):
        x = densify(x, what)
    a = numeric_array(x, what)
    if dtype == np.int64 and a.dtype.kind == "u" and a.dtype.itemsize == 8 and a.size and int(a.max()) > 2**63 - 1:
        raise ValueError(f"{what} has entries above the int64 range (2^63 - 1)")
    try:
        return np.ascontiguousarray(a, dtype=dtype)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{what} cannot be converted to {np.dtype(dtype)}") from exc


def _spins(x, n):
    """A configuration of the window: n spins, each -1 or +1, as int8."""
    a = _array(x, "last_t entry", np.float64)
    if a.ndim != 1:
        raise ValueError(f"last_t entry must be a 1-D spin vector of {n} spins, got shape {a.shape}")
    if a.shape[0] != n:
        raise ValueError(f"size mismatch: a configuration of the recency window last_t has {a.shape[0]} entries "
                         f"but the Ising matrix has {n} spins (the tabu memory carries over from a matrix of "
                         "another size)")
    if not ((a == 1) | (a == -1)).all():
        raise ValueError("last_t entry must contain only -1 and +1")
    return a.astype(np.int8)


def _steps(steps, n):
    """The steps of a RecencyWindow, checked: positions in [0, n), each step
    sorted and distinct."""
    steps = list(steps)
    # The steps a search left: int64 positions, checked at once.
    if steps and all(type(s) is np.ndarray and s.dtype == np.int64 and s.ndim == 1 for s in steps):
        flat = np.concatenate(steps)
        rising = flat[1:] > flat[:-1]
        ends = np.cumsum([s.size for s in steps])[:-1]  # where the next step starts
        rising[ends[(ends > 0) & (ends < flat.size)] - 1] = True
        if rising.all() and (flat.size == 0 or (flat.min() >= 0 and flat.max() < n)):
            return steps
    return [_positions(s, n) for s in steps]


def _positions(step, n):
    """A step of a RecencyWindow: positions in [0, n), sorted and distinct."""
    a = _array(step, "last_t step", np.int64).reshape(-1)
    outside = a[(a < 0) | (a >= n)]
    if outside.size:
        raise ValueError(f"last_t step positions must lie in [0, {n}), got {outside[0]}")
    return np.unique(a)
