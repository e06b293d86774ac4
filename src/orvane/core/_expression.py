"""Binary expressions: polynomials over named 0/1 variables.

An expression is ``offset + sum(coefficient[term] * prod(term))`` where a term
is a tuple of variable names. Because the variables are binary, x * x = x: the
arithmetic here produces terms whose names are distinct and sorted. Terms given
directly to the constructor are kept as given and read with the same rule.

Coefficients and the offset may be ints, floats or other objects that support
``+`` and ``*`` (for example a symbolic parameter); such coefficients stay in
the expression and only compilation to a matrix requires plain numbers.

Arithmetic never changes its operands: every operator returns a new
expression. Sum many expressions with ``quicksum`` (linear in the number of
terms) rather than with repeated ``+``, which copies the running sum each time.
"""
from __future__ import annotations

import itertools
import numbers

import numpy as np

_NUMBER_TYPES = (numbers.Number, np.number, np.bool_)
# Integer coefficients below this bound multiply exactly in int64.
_EXACT_INT = 2 ** 31


def _is_number(value) -> bool:
    return isinstance(value, _NUMBER_TYPES)


def _plain_zero(value) -> bool:
    return type(value) in (int, float) and value == 0


MAX_POWER = 1024  # factors multiplied out for a power whose coefficients keep changing


class BinaryExpression:
    """A polynomial over binary variables.

    ``BinaryExpression(coefficient_mapping, offset)``: ``coefficient`` is an
    insertion-ordered dict from a term (tuple of variable names) to its
    coefficient, copied from ``coefficient_mapping``; ``offset`` is the
    constant part.

    >>> x, y = binary("x"), binary("y")
    >>> str(2 * x * y - x + 3)
    '2*x*y - x + 3'
    """

    __slots__ = ("coefficient", "offset")

    def __init__(self, coefficient_mapping=None, offset=0):
        self.coefficient = dict(coefficient_mapping) if coefficient_mapping else {}
        self.offset = offset

    @classmethod
    def _new(cls, coefficient: dict, offset) -> "BinaryExpression":
        """Wrap ``coefficient`` without copying (it must be a fresh dict)."""
        expr = BinaryExpression.__new__(BinaryExpression)
        expr.coefficient = coefficient
        expr.offset = offset
        return expr

    @staticmethod
    def from_matrix(matrix, names=None, offset=0) -> "MatrixExpression":
        """The expression ``x^T Q x + offset`` of a square QUBO matrix Q, over
        variables ``names`` (default "x[0]", "x[1]", ...). The matrix is kept
        as it is and compiled without per-term work; the term dict is only
        built if ``coefficient`` is read or the expression is combined."""
        return MatrixExpression(matrix, names, offset)

    # -- reading --------------------------------------------------------------

    def get_variables(self) -> list:
        """The variable names, in order of first appearance."""
        return list(dict.fromkeys(itertools.chain.from_iterable(self.coefficient)))

    def copy(self) -> "BinaryExpression":
        return BinaryExpression._new(dict(self.coefficient), self.offset)

    def __len__(self):
        return len(self.coefficient)

    def __repr__(self):
        return f"BinaryExpression({self.coefficient!r}, {self.offset!r})"

    def __str__(self):
        return format_expression(self)

    # -- arithmetic -----------------------------------------------------------

    def __neg__(self):
        return BinaryExpression._new({t: -c for t, c in self.coefficient.items()}, -self.offset)

    def __pos__(self):
        return self.copy()

    def __add__(self, other):
        if isinstance(other, BinaryExpression):
            return _add(self.coefficient, other.coefficient, self.offset + other.offset)
        if _is_number(other):
            return BinaryExpression._new(dict(self.coefficient), self.offset + other)
        return NotImplemented

    def __radd__(self, other):
        if _is_number(other):
            return BinaryExpression._new(dict(self.coefficient), other + self.offset)
        return NotImplemented

    def __sub__(self, other):
        if isinstance(other, BinaryExpression):
            return self + (-other)
        if _is_number(other):
            return BinaryExpression._new(dict(self.coefficient), self.offset - other)
        return NotImplemented

    def __rsub__(self, other):
        if _is_number(other):
            return (-self) + other
        return NotImplemented

    def __mul__(self, other):
        if isinstance(other, BinaryExpression):
            return _multiply(self, other)
        if _is_number(other):
            return _scale(self, other)
        return NotImplemented

    def __rmul__(self, other):
        if _is_number(other):
            return _scale(self, other)
        return NotImplemented

    def __truediv__(self, other):
        if _is_number(other):
            return _scale(self, 1 / other)
        return NotImplemented

    def __pow__(self, exponent):
        if isinstance(exponent, (bool, np.bool_)) or not isinstance(exponent, (numbers.Integral, np.integer)):
            raise TypeError(f"unsupported power {exponent!r}: the exponent must be a non-negative integer")
        if exponent < 0:
            raise ValueError(f"unsupported power {exponent!r}: the exponent must be a non-negative integer")
        if exponent == 0:
            return BinaryExpression._new({}, 1)
        result = self
        for k in range(2, int(exponent) + 1):
            following = _multiply(result, self)
            if following.offset == result.offset and following.coefficient == result.coefficient:
                return following  # x·x = x: once a power repeats, every higher one is the same
            if k > MAX_POWER:
                raise ValueError(f"unsupported power {exponent!r}: the coefficients still change after "
                                 f"{MAX_POWER} factors; powers above {MAX_POWER} are supported only once they repeat")
            result = following
        return result if exponent > 1 else self.copy()

    # Comparison operators would read as constraints; they are not defined so
    # that ``expr == 1`` cannot silently become a bool.
    __hash__ = object.__hash__


class MatrixExpression(BinaryExpression):
    """``x^T Q x + offset`` held as its matrix; see ``BinaryExpression.from_matrix``."""

    __slots__ = ("_matrix", "_names", "_terms")

    def __init__(self, matrix, names=None, offset=0):
        Q = np.array(matrix, dtype=float, copy=True)
        if Q.ndim != 2 or Q.shape[0] != Q.shape[1]:
            raise ValueError(f"a QUBO matrix must be square, got shape {Q.shape}")
        n = Q.shape[0]
        names = [f"x[{i}]" for i in range(n)] if names is None else list(names)
        if len(names) != n:
            raise ValueError(f"{len(names)} names given for a {n} x {n} matrix")
        if len(set(names)) != n or not all(type(v) is str for v in names):
            raise ValueError("variable names must be distinct strings")
        self._matrix, self._names, self._terms = Q, names, None
        self.offset = offset

    @property
    def coefficient(self):
        if self._terms is None:
            Q, names = self._matrix, self._names
            terms = {(v,): float(Q[i, i]) for i, v in enumerate(names)}
            upper = np.triu(Q, 1) + np.tril(Q, -1).T
            rows, cols = np.nonzero(upper)
            terms.update(zip(zip([names[i] for i in rows], [names[j] for j in cols]),
                             upper[rows, cols].tolist()))
            self._terms = terms
        return self._terms

    @coefficient.setter
    def coefficient(self, value):
        self._terms = value

    def _matrix_form(self):
        """(Q, names) while the terms have not been read, else None."""
        return (self._matrix, self._names) if self._terms is None else None

    def __repr__(self):
        if self._terms is None:
            n = len(self._names)
            return f"BinaryExpression.from_matrix(<{n} x {n} matrix>, offset={self.offset!r})"
        return super().__repr__()


def _add(a: dict, b: dict, offset) -> BinaryExpression:
    if len(a) < len(b):
        common = [t for t in a if t in b]
        merged = dict(a)
        merged.update(b)
        for t in common:
            merged[t] = a[t] + b[t]
    else:
        merged = dict(a)
        for t, c in b.items():
            merged[t] = merged[t] + c if t in merged else c
    return BinaryExpression._new(merged, offset)


def _scale(expr: BinaryExpression, factor) -> BinaryExpression:
    return BinaryExpression._new({t: c * factor for t, c in expr.coefficient.items()}, expr.offset * factor)


def _merge_terms(t1: tuple, t2: tuple) -> tuple:
    if t1 == t2:
        return t1
    return tuple(sorted(set(t1).union(t2)))


def _numeric_coefficients(values: list):
    """``values`` as an int64 or float64 array when every one is a plain int or
    float whose products are exact there, else None."""
    kinds = set(map(type, values))
    if kinds == {int}:
        arr = np.array(values, dtype=object)
        if len(values) and max(abs(min(values)), abs(max(values))) >= _EXACT_INT:
            return None
        return arr.astype(np.int64)
    if kinds <= {int, float}:
        arr = np.array(values, dtype=float)
        if int in kinds and len(values) and float(np.max(np.abs(arr))) >= 2.0 ** 53:
            return None
        return arr
    return None


def _linear_names(coefficient: dict):
    """The single names of an expression whose every term has exactly one name, else None."""
    if not coefficient or set(map(len, coefficient)) != {1}:
        return None
    return [t[0] for t in coefficient]


def _accumulate(codes, values, size):
    """Sums of ``values`` by ``codes``, in input order; exact for integers."""
    if values.dtype.kind == "f":
        return np.bincount(codes, weights=values, minlength=size)
    if values.size == 0 or int(np.abs(values).max()) * values.size < 2 ** 53:
        return np.bincount(codes, weights=values.astype(float), minlength=size).astype(np.int64)
    sums = np.zeros(size, dtype=np.int64)
    np.add.at(sums, codes, values)
    return sums


def _multiply_linear(names_a, ca, names_b, cb) -> dict:
    """Product of two linear parts, vectorised: ids by sorted name, pair codes,
    accumulated with bincount. Returns the term dict (linear terms first)."""
    all_names = sorted(set(names_a).union(names_b))
    pos = {v: i for i, v in enumerate(all_names)}
    n = len(all_names)
    ia = np.fromiter(map(pos.__getitem__, names_a), np.int64, len(names_a))
    ib = np.fromiter(map(pos.__getitem__, names_b), np.int64, len(names_b))
    lo = np.minimum.outer(ia, ib).ravel()
    hi = np.maximum.outer(ia, ib).ravel()
    prod = np.multiply.outer(ca, cb).ravel()
    codes = lo * n + hi
    if n * n <= 8 * codes.size + (1 << 20):
        present = np.flatnonzero(np.bincount(codes, minlength=n * n))
        sums = _accumulate(codes, prod, n * n)[present]
    else:
        present, inverse = np.unique(codes, return_inverse=True)
        sums = _accumulate(inverse, prod, present.size)
    lo, hi = np.divmod(present, n)
    diag = lo == hi
    vals = sums.tolist()
    lo_l, hi_l = lo.tolist(), hi.tolist()
    out = {}
    for k in np.flatnonzero(diag).tolist():
        out[(all_names[lo_l[k]],)] = vals[k]
    off = np.flatnonzero(~diag).tolist()
    getname = all_names.__getitem__
    keys = zip(map(getname, [lo_l[k] for k in off]), map(getname, [hi_l[k] for k in off]))
    out.update(zip(keys, [vals[k] for k in off]))
    return out


def _multiply(a: BinaryExpression, b: BinaryExpression) -> BinaryExpression:
    ta, tb = a.coefficient, b.coefficient
    terms: dict = {}
    names_a, names_b = _linear_names(ta), _linear_names(tb)
    if names_a is not None and names_b is not None and len(ta) * len(tb) >= 64:
        ca = _numeric_coefficients(list(ta.values()))
        cb = _numeric_coefficients(list(tb.values())) if ca is not None else None
        if cb is not None:
            if ca.dtype != cb.dtype:
                ca, cb = ca.astype(float), cb.astype(float)
            terms = _multiply_linear(names_a, ca, names_b, cb)
            ta = tb = None
    if ta is not None:
        for t1, c1 in ta.items():
            for t2, c2 in tb.items():
                t = _merge_terms(t1, t2)
                c = c1 * c2
                terms[t] = terms[t] + c if t in terms else c
    # offsets: a.offset * b's terms + b.offset * a's terms + a.offset * b.offset
    for own, other_offset in ((a.coefficient, b.offset), (b.coefficient, a.offset)):
        if _plain_zero(other_offset):
            continue
        for t, c in own.items():
            c = c * other_offset
            terms[t] = terms[t] + c if t in terms else c
    return BinaryExpression._new(terms, a.offset * b.offset)


# -- makers -------------------------------------------------------------------

def binary(name: str) -> BinaryExpression:
    """One binary variable named ``name``."""
    if type(name) is not str:
        raise TypeError(f"a variable name must be a string, got {type(name).__name__}")
    return BinaryExpression._new({(name,): 1}, 0)


def binary_array(name: str, shape) -> np.ndarray:
    """A numpy object array of binary variables named like ``x[2][0]``.

    Index it as any array (``x[2, 0]``, ``x[:, 1]``); sum with ``quicksum``.
    """
    if type(name) is not str:
        raise TypeError(f"a variable name must be a string, got {type(name).__name__}")
    shape = (shape,) if isinstance(shape, (numbers.Integral, np.integer)) else tuple(shape)
    out = np.empty(shape, dtype=object)
    for index in np.ndindex(*shape):
        label = name + "".join(f"[{i}]" for i in index)
        out[index] = BinaryExpression._new({(label,): 1}, 0)
    return out


def quicksum(expressions) -> BinaryExpression:
    """The sum of an iterable of expressions and numbers, in time linear in
    the total number of terms (a numpy array is read element by element)."""
    if isinstance(expressions, np.ndarray):
        expressions = expressions.flat
    terms: dict = {}
    offset = 0
    for item in expressions:
        if isinstance(item, BinaryExpression):
            if terms:
                for t, c in item.coefficient.items():
                    terms[t] = terms[t] + c if t in terms else c
            else:
                terms.update(item.coefficient)
            offset = offset + item.offset
        elif _is_number(item):
            offset = offset + item
        else:
            raise TypeError(f"quicksum: cannot add an object of type {type(item).__name__}")
    return BinaryExpression._new(terms, offset)


def get_val(expression, solution_dict):
    """The value of ``expression`` (or a number) when each variable takes its
    0/1 value from ``solution_dict``.

    Raises ``ValueError`` for a variable missing from ``solution_dict`` or a
    value other than 0 or 1.
    """
    if _is_number(expression):
        return expression
    if not isinstance(expression, BinaryExpression):
        raise TypeError(f"get_val: expected a BinaryExpression, got {type(expression).__name__}")
    terms = expression.coefficient
    for name in dict.fromkeys(itertools.chain.from_iterable(terms)):
        try:
            value = solution_dict[name]
        except KeyError:
            raise ValueError(f"variable {name!r} has no value in the solution") from None
        if not (value == 0 or value == 1):
            raise ValueError(f"variable {name!r} has the value {value!r}; binary variables take 0 or 1")
    total = expression.offset
    for term, c in terms.items():
        for name in term:
            if not solution_dict[name]:
                break
        else:
            total = total + c
    return total


# -- text ---------------------------------------------------------------------

def _coefficient_text(c, first: bool):
    """(sign, magnitude text) of a coefficient."""
    if _is_number(c) and not isinstance(c, complex) and c < 0:
        return ("-" if first else " - "), _number_text(-c)
    sign = "" if first else " + "
    return sign, (_number_text(c) if _is_number(c) else f"({c})")


def _number_text(c):
    return str(c)


def format_expression(expr: BinaryExpression, max_terms: int | None = None) -> str:
    """``expr`` as text such as ``2*x*y - x + 3``; with ``max_terms``, longer
    expressions end in ``+ ... (k more terms)``."""
    parts = []
    items = expr.coefficient.items()
    shown = itertools.islice(items, max_terms) if max_terms is not None else items
    for term, c in shown:
        sign, mag = _coefficient_text(c, not parts)
        names = "*".join(map(str, term))
        if not names:
            parts.append(sign + mag)
        elif mag in ("1", "1.0"):
            parts.append(sign + names)
        else:
            parts.append(f"{sign}{mag}*{names}")
    rest = len(expr.coefficient) - len(parts)
    if rest > 0:
        parts.append(f" + ... ({rest} more terms)")
    if not _plain_zero(expr.offset) or not parts:
        sign, mag = _coefficient_text(expr.offset, not parts)
        parts.append(sign + mag)
    return "".join(parts)
