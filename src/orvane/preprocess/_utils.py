"""Helpers of the mutation subsystem: fixing spins of an Ising matrix, and the
dynamic range of a coefficient matrix.

Energies follow the package convention H(s) = -(s^T M s) over the full matrix.
"""
from __future__ import annotations

import math

import numpy as np


def _partial_assignment(matrix, indices, values):
    """Fix the spins ``indices`` of ``matrix`` to ``values`` (each -1 or +1).

    Returns ``(reduced, bias)``. ``reduced`` is a float64 Ising matrix of
    ``m + 1`` spins, where ``m = n - len(indices)``: the free spins in
    ascending order, then one extra last spin that carries the linear terms
    the fixed spins induce. A free spin ``a`` couples to the fixed ones through
    ``h_a = sum_b (M[a, b] + M[b, a]) * v_b``; the extra spin holds ``h_a / 2``
    in row and column ``a``, so that with the extra spin at +1 the energy of
    ``reduced`` minus ``bias`` is the energy of ``matrix`` with the spins
    fixed. With the extra spin at -1 it is the energy of the flipped free
    spins, so over all assignments the energies of ``reduced`` minus ``bias``
    are exactly the energies of ``matrix`` over the assignments that take the
    fixed values, and bounds of one minimum are bounds of the other.
    ``bias`` is ``sum over fixed a, b of M[a, b] v_a v_b`` (a float).
    """
    m = np.asarray(matrix, dtype=np.float64)
    if m.ndim != 2 or m.shape[0] != m.shape[1]:
        raise ValueError(f"matrix must be a square 2-D array, got shape {m.shape}")
    n = m.shape[0]
    fixed = [int(i) for i in indices]
    spins = np.array([float(v) for v in values])
    if len(fixed) != len(spins):
        raise ValueError("indices and values must have the same length")
    if any(not 0 <= i < n for i in fixed):
        raise IndexError(f"indices must lie in [0, {n}), got {fixed}")
    if len(set(fixed)) != len(fixed):
        raise ValueError(f"indices must be distinct, got {fixed}")
    if not np.all(np.abs(spins) == 1):
        raise ValueError("values must be -1 or +1")
    free = np.setdiff1d(np.arange(n), fixed)
    size = len(free)
    reduced = np.zeros((size + 1, size + 1))
    reduced[:size, :size] = m[np.ix_(free, free)]
    linear = (m[np.ix_(free, fixed)] + m[np.ix_(fixed, free)].T) @ spins
    reduced[:size, size] = linear / 2
    reduced[size, :size] = linear / 2
    bias = float(spins @ m[np.ix_(fixed, fixed)] @ spins)
    return reduced, bias


def _get_dynamic_range_metric(matrix) -> float:
    """log2((largest - smallest distinct value) / smallest gap between
    neighbouring distinct values) over all entries of ``matrix`` (zeros and the
    diagonal included); 0.0 when every entry holds the same value."""
    entries = np.asarray(matrix, dtype=np.float64)
    if not np.isfinite(entries).all():
        raise ValueError("matrix must not contain NaN or infinity")
    values = np.unique(entries)
    if len(values) < 2:
        return 0.0
    return math.log2(float(values[-1] - values[0]) / float(np.diff(values).min()))
