"""Arrays of binary expressions with numpy's reductions and products.

``binary_array`` returns a ``BinaryArray``: a numpy object array whose
elements are expressions, indexed, sliced and transposed as any array. Its
``sum``, ``@`` and ``dot`` (and numpy's ``np.matmul`` and ``np.dot``) do
not loop over elements in Python where the elements are linear: they read
every element's terms once into one table (variable ids, coefficients,
offsets) and form each result from slices of it,
so ``x.sum(axis=1)``, ``x @ Q``, ``mu @ x`` and ``x @ Q @ x`` cost numpy work
per term. Entries of a numeric operand that are 0 give no term.

The results equal those of the element-by-element code they stand for
(``quicksum(Q[i, k] * x[i] for i ...)``): the same terms and coefficients, each
coefficient summed in the same order.
"""
from __future__ import annotations

import functools
import numbers
import operator

import numpy as np
from numpy.lib.array_utils import normalize_axis_tuple

from orvane.core import _terms
from orvane.core._expression import BinaryExpression, _is_number, _multiply, _name_argument, quicksum
from orvane.core._terms import Terms


class BinaryArray(np.ndarray):
    """A numpy object array of binary expressions (see ``binary_array``).

    ``sum(axis=...)``, ``x @ M``, ``M @ x``, ``x @ y`` and ``dot`` with numeric
    arrays (or scipy.sparse matrices) and other expression arrays give
    expressions, or ``BinaryArray`` results when the result is an array.
    """

    def sum(self, axis=None, dtype=None, out=None, keepdims=False, **kwargs):
        if dtype is not None or out is not None or keepdims or kwargs:
            return np.ndarray.sum(self, axis=axis, dtype=dtype, out=out, keepdims=keepdims, **kwargs)
        return array_sum(self, axis)

    def __matmul__(self, other):
        return matmul(self, other)

    def __rmatmul__(self, other):
        return matmul(other, self)

    def dot(self, other, out=None):
        if out is not None:
            return np.ndarray.dot(self, other, out)
        return np.dot(self, other)

    # np.matmul(x, Q) and np.dot(x, Q) take the same path as x @ Q (numpy would
    # otherwise multiply element by element through the object loop)
    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        if ufunc is np.matmul and method == "__call__" and not kwargs and len(inputs) == 2:
            result = matmul(*inputs)
            if result is not NotImplemented:
                return result
        # every other ufunc as numpy runs it, results wrapped as before
        def plain(v):
            return v.view(np.ndarray) if isinstance(v, BinaryArray) else v

        if "out" in kwargs:
            kwargs["out"] = tuple(plain(v) for v in kwargs["out"])
        result = getattr(ufunc, method)(*map(plain, inputs), **kwargs)
        if isinstance(result, tuple):
            return tuple(v.view(BinaryArray) if type(v) is np.ndarray else v for v in result)
        return result.view(BinaryArray) if type(result) is np.ndarray else result

    def __array_function__(self, func, types, args, kwargs):
        if func is np.dot and len(args) == 2 and not kwargs and all(np.ndim(a) in (1, 2) for a in args):
            return np.matmul(*args)  # the same product for 1-D and 2-D operands
        return super().__array_function__(func, types, args, kwargs)


def binary_array(name: str, shape):
    """A ``BinaryArray`` (a numpy object array) of binary variables named like
    ``x[2][0]``.

    Index and slice it as any array (``x[2, 0]``, ``x[:, 1]``); ``x.sum(axis=0)``,
    ``x @ Q @ x`` and ``c @ x`` with numeric arrays work on whole rows at once.
    """
    name = _name_argument(name)
    shape = (shape,) if isinstance(shape, (numbers.Integral, np.integer)) else tuple(shape)
    out = np.empty(shape, dtype=object)
    flat = out.reshape(-1)
    labels = [name + "".join(f"[{i}]" for i in index) for index in np.ndindex(*shape)]
    new = BinaryExpression._new
    for k, label in enumerate(labels):
        flat[k] = new({(label,): 1}, 0)
    return out.view(BinaryArray)


def _wrap(values: np.ndarray):
    return values.view(BinaryArray) if values.ndim else values[()]


# -- the linear table ------------------------------------------------------------

class _Table:
    """The terms of linear elements: element e has the terms ptr[e]:ptr[e+1]
    of (ids, coefs) and the offset offsets[e]."""

    __slots__ = ("ptr", "ids", "coefs", "offsets", "zero_offsets", "_cum")

    def abs_cumsum(self):
        if self._cum is None:
            self._cum = np.concatenate([[0.0], np.cumsum(np.abs(self.coefs).astype(float))])
        return self._cum

    def gather(self, elements: np.ndarray, factors=None) -> BinaryExpression:
        """The sum of ``elements`` (times ``factors``), as the running sum adds them."""
        starts = self.ptr[elements]
        lengths = self.ptr[elements + 1] - starts
        total = int(lengths.sum())
        index = np.repeat(starts - (np.cumsum(lengths) - lengths), lengths) + np.arange(total)
        coefs = self.coefs[index]
        if factors is not None:
            coefs = coefs * np.repeat(factors, lengths)
        if self.zero_offsets:
            offset = 0
        else:
            offs = [self.offsets[e] for e in elements.tolist()]
            if factors is not None:
                offs = [o * f for o, f in zip(offs, factors.tolist())]
            offset = functools.reduce(operator.add, offs, 0)
        return BinaryExpression._indexed(Terms(self.ids[index], coefs), offset)


def _table(elements):
    """The table of a flat sequence of linear expressions and numbers, or None
    when an element is not linear or its coefficients are not plain numbers."""
    lengths, offsets, chunks = [], [], []
    names, coefs = [], []

    def flush():
        if names:
            values = _terms.number_array(coefs)
            if values is None:
                return False
            chunks.append((_terms.intern(names), values))
            names.clear()
            coefs.clear()
        return True

    for e in elements:
        if isinstance(e, BinaryExpression):
            if e._indexed_form():
                t = e._index()
                if t is None or not t.linear or not flush():
                    return None
                t = t.merge()
                chunks.append((t.li, t.lc))
                lengths.append(t.li.size)
            else:
                terms = e._dict()
                for term, c in terms.items():
                    if type(term) is not tuple or len(term) != 1 or type(term[0]) is not str:
                        return None
                    names.append(term[0])
                    coefs.append(c)
                lengths.append(len(terms))
            offsets.append(e.offset)
        elif _is_number(e):
            lengths.append(0)
            offsets.append(e)
        else:
            return None
    if not flush() or not all(map(_is_number, offsets)):
        return None
    table = _Table()
    table._cum = None
    table.ptr = np.zeros(len(lengths) + 1, np.int64)
    np.cumsum(lengths, out=table.ptr[1:])
    if chunks:
        joined = _terms.concat([Terms(i, c) for i, c in chunks])
        if joined is None:
            return None
        table.ids, table.coefs = joined.li, joined.lc
    else:
        table.ids, table.coefs = np.zeros(0, np.int64), np.zeros(0, np.int64)
    table.offsets = offsets
    table.zero_offsets = all(o == 0 and type(o) is int for o in offsets)
    return table


# -- sums --------------------------------------------------------------------------

def array_sum(values, axis=None):
    """``quicksum`` along ``axis`` (all axes by default) of an expression array."""
    values = np.asarray(values, dtype=object)
    axes = tuple(range(values.ndim)) if axis is None else normalize_axis_tuple(axis, values.ndim)
    kept = [d for d in range(values.ndim) if d not in axes]
    grid = np.arange(values.size).reshape(values.shape).transpose(kept + list(axes))
    shape = grid.shape[:len(kept)]
    groups = grid.reshape(int(np.prod(shape, dtype=np.int64)), -1)
    table = _table(values.flat)
    flat = values.reshape(-1)
    out = np.empty(len(groups), dtype=object)
    for k, group in enumerate(groups):
        out[k] = quicksum(flat[group]) if table is None else table.gather(group)
    return _wrap(out.reshape(shape))


# -- products ----------------------------------------------------------------------

def _numeric(value):
    """A numeric operand as a 1-D or 2-D int64/float64 array (or a CSC matrix),
    or None when it is not one."""
    if isinstance(value, BinaryExpression) or isinstance(value, BinaryArray):
        return None
    from orvane.core._matrix import checked_sparse, is_sparse

    if is_sparse(value):
        m = checked_sparse(value, "the sparse operand").tocsc()
        if m.dtype.kind not in "biuf":
            return None
        return m.astype(np.int64 if m.dtype.kind in "bi" else float)
    try:
        arr = np.asarray(value)
    except (TypeError, ValueError):
        return None
    if arr.ndim not in (1, 2) or arr.dtype.kind not in "biuf":
        return None
    if arr.dtype.kind in "bi" or (arr.dtype.kind == "u" and (arr.size == 0 or int(arr.max()) < 2 ** 63)):
        return arr.astype(np.int64)
    if arr.dtype.kind == "u":
        return None
    return arr.astype(float)


def _column(m, k):
    """(rows, values) of the nonzero entries of column k."""
    if isinstance(m, np.ndarray):
        col = m[:, k]
        rows = np.flatnonzero(col)
        return rows, col[rows]
    lo, hi = m.indptr[k], m.indptr[k + 1]
    values = m.data[lo:hi]
    keep = values != 0
    return m.indices[lo:hi][keep].astype(np.int64), values[keep]


def _expr_times_numeric(e: np.ndarray, m):
    """out[r, k] = sum_i m[i, k] * e[r, i] for a 2-D expression array e."""
    rows, n = e.shape
    cols = m.shape[1]
    table = _table(e.flat)
    out = np.empty((rows, cols), dtype=object)
    for k in range(cols):
        idx, factors = _column(m, k)
        for r in range(rows):
            result = None
            if table is not None:
                result = _scaled_gather(table, r * n + idx, factors)
            if result is None:
                result = quicksum(f * x for f, x in zip(factors.tolist(), e[r, idx]))
            out[r, k] = result
    return out


def _scaled_gather(table, elements, factors):
    """table.gather with factors, or None when integers could overflow or an
    int/float mix would round."""
    if table.coefs.dtype.kind == "i" and factors.dtype.kind == "i":
        cum = table.abs_cumsum()
        sums = cum[table.ptr[elements + 1]] - cum[table.ptr[elements]]
        bound = float((sums * np.abs(factors).astype(float)).sum())
        if bound >= _terms.INT_LIMIT:
            return None
    elif table.coefs.dtype != factors.dtype:
        ints = table.coefs if table.coefs.dtype.kind == "i" else factors
        if ints.size and float(np.abs(ints).max()) >= _terms.FLOAT_EXACT:
            return None
    return table.gather(elements, factors)


def _expr_times_expr(a: np.ndarray, b: np.ndarray):
    """out[r, k] = quicksum_i a[r, i] * b[i, k]."""
    n, cols = b.shape
    out = np.empty((a.shape[0], cols), dtype=object)
    ta = tb = None
    if n:
        ta = _table(a.flat)
        tb = _table(b.flat) if ta is not None and ta.zero_offsets else None
        if tb is not None and not (tb.zero_offsets and (np.diff(tb.ptr) == 1).all()):
            tb = None
    for r in range(a.shape[0]):
        for k in range(cols):
            result = None
            if tb is not None:
                result = _times_variables(ta, r * n + np.arange(n), tb, np.arange(n) * cols + k)
            if result is None:
                result = quicksum(_times(x, y) for x, y in zip(a[r], b[:, k]))
            out[r, k] = result
    return out


def _times_variables(ta, a_elements, tb, b_elements):
    """quicksum_i a_i * b_i for linear a_i without offsets and b_i of one term
    each, on arrays (None when integers could overflow or a mix would round).
    Each product's pairs are distinct, so the running sum adds them as they come."""
    starts = ta.ptr[a_elements]
    lengths = ta.ptr[a_elements + 1] - starts
    index = np.repeat(starts - (np.cumsum(lengths) - lengths), lengths) + np.arange(int(lengths.sum()))
    ids_a, ca = ta.ids[index], ta.coefs[index]
    ids_b, cb = np.repeat(tb.ids[b_elements], lengths), np.repeat(tb.coefs[b_elements], lengths)
    if ca.dtype.kind == "i" and cb.dtype.kind == "i":
        if float((np.abs(ca).astype(float) * np.abs(cb).astype(float)).sum()) >= _terms.INT_LIMIT:
            return None
    elif ca.dtype != cb.dtype:
        ints = ca if ca.dtype.kind == "i" else cb
        if ints.size and float(np.abs(ints).max()) >= _terms.FLOAT_EXACT:
            return None
    c = ca * cb
    diag = ids_a == ids_b
    off = ~diag
    return BinaryExpression._indexed(Terms(ids_a[diag], c[diag], ids_a[off], ids_b[off], c[off]), 0)


def _times(x, y):
    if isinstance(x, BinaryExpression) and isinstance(y, BinaryExpression):
        return _multiply(x, y)
    return x * y


def matmul(a, b):
    """``a @ b`` where at least one operand is an expression array."""
    ea = isinstance(a, np.ndarray) and a.dtype == object
    eb = isinstance(b, np.ndarray) and b.dtype == object
    ma = None if ea else _numeric(a)
    mb = None if eb else _numeric(b)
    if not ((ea or ma is not None) and (eb or mb is not None)):
        return NotImplemented
    left = np.asarray(a, dtype=object) if ea else ma
    right = np.asarray(b, dtype=object) if eb else mb
    if left.ndim not in (1, 2) or right.ndim not in (1, 2):
        return NotImplemented
    if left.shape[-1] != right.shape[0]:
        raise ValueError(f"matmul: the operands' shapes {left.shape} and {right.shape} do not match "
                         "(the last axis of the first must equal the first axis of the second)")
    l2 = left.reshape(1, -1) if left.ndim == 1 else left
    r2 = right.reshape(-1, 1) if right.ndim == 1 else right
    if ea and eb:
        out = _expr_times_expr(l2, r2)
    elif ea:
        out = _expr_times_numeric(l2, r2)
    else:
        # m @ e = (e^T @ m^T)^T; sums keep the order of the shared axis
        out = _expr_times_numeric(np.ascontiguousarray(r2.T), _transposed(l2)).T
    if left.ndim == 1:
        out = out[0]
    if right.ndim == 1:
        out = out[..., 0]
    return _wrap(np.asarray(out, dtype=object))


def _transposed(m):
    return m.T.tocsc() if not isinstance(m, np.ndarray) else m.T


# -- constraints over arrays ---------------------------------------------------------

def lines_along(values, axis) -> list:
    """The 1-D lines of an array along one ``axis`` (rows for axis 1 of a 2-D array)."""
    values = np.asarray(values, dtype=object)
    try:
        axes = normalize_axis_tuple(axis, values.ndim, "axis")
    except TypeError:
        raise TypeError(f"axis must be an integer, got {axis!r}") from None
    except OverflowError:  # beyond a C long: no array has such an axis
        raise ValueError(f"axis {axis!r} is out of bounds for an array of dimension {values.ndim}") from None
    if len(axes) != 1:
        raise ValueError(f"axis must name one axis (lines along it), got {axis!r}")
    (axis,) = axes
    return list(np.moveaxis(values, axis, -1).reshape(-1, values.shape[axis]))


def each_element(helper, expressions, bound, penalty, name=None, named=True) -> list:
    """``helper(e, b, penalty[, name[k]])`` for every element e of an expression
    array and the matching element b of the broadcast ``bound``."""
    values = np.asarray(expressions, dtype=object)
    try:
        bounds = np.broadcast_to(np.asarray(bound, dtype=object), values.shape)
    except ValueError:
        raise ValueError(f"the bound must be one number or an array that broadcasts to the expressions' shape "
                         f"{values.shape}, got shape {np.shape(bound)}") from None
    out = []
    for k, (e, b) in enumerate(zip(values.flat, bounds.flat)):
        if named:
            out.append(helper(e, b, penalty, None if name is None else f"{name}[{k}]"))
        else:
            out.append(helper(e, b, penalty))
    return out
