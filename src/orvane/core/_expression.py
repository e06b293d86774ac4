"""Binary expressions: polynomials over named 0/1 variables.

An expression is ``offset + sum(coefficient[term] * prod(term))`` where a term
is a tuple of variable names. Because the variables are binary, x * x = x: the
arithmetic here produces terms whose names are distinct and sorted. Terms given
directly to the constructor are kept as given and read with the same rule.

Coefficients and the offset may be ints, floats or other objects that support
``+`` and ``*`` (for example a symbolic parameter); such coefficients stay in
the expression and only compilation to a matrix requires plain numbers.

Arithmetic never changes its operands: every operator returns a new
expression. Sums written term by term (``sum(...)`` of a generator, ``+=`` in
a loop) take time linear in the number of terms: once the left operand is
long, ``+`` appends the right operand's terms to a list that the running sums
share, and the terms are added up when they are first read. ``quicksum``
does the same in one call. A product of one-term expressions and a number
scaling a short expression are formed directly on their dicts, and numpy
numbers on the left of an operator are read as the Python numbers they hold.

Small expressions are dicts. Long sums and products of degree at most two
(products of linear expressions with many pairs of terms, and everything that
``binary_array``'s array operations make) are held as arrays of variable ids
and coefficients (``_terms``) and only turned into the dict when
``coefficient`` is read; compilation reads the arrays directly. Both forms
give the same terms and coefficients: integers stay exact (beyond the int64
range the dict arithmetic takes over), and float coefficients are summed in
the same order. Symbolic coefficients, numpy float32 values and terms of three
or more names always use the dicts.
"""
from __future__ import annotations

import functools
import itertools
import numbers
import operator
import threading

import numpy as np

from orvane.core import _terms
from orvane.core._terms import Terms

_NUMBER_TYPES = (numbers.Number, np.number, np.bool_)
# Products of linear expressions with at least this many pairs of terms are
# formed on arrays (index form) rather than term by term.
_ARRAY_PAIRS = 64
# A sum whose left operand has at least this many terms appends the right
# operand to a shared list of terms (see ``_append``) instead of copying.
_CHAIN_TERMS = 16
_CHAIN_LOCK = threading.Lock()
_PLAIN_NUMBERS = (int, float)


def _is_number(value) -> bool:
    return isinstance(value, _NUMBER_TYPES)


_ZERO_TYPES = (int, float, np.number, np.bool_)


def _is_zero(value) -> bool:
    """The one rule for zero: a Python int or float (bool included) or a numpy
    number of any width, equal to 0. Other number types (Fraction, Decimal)
    are kept as the caller's own exact values."""
    return isinstance(value, _ZERO_TYPES) and value == 0


def _plain_name(name):
    """A str subclass (numpy's str_, say) as the plain str it stands for."""
    return name if type(name) is str else str.__str__(name)


def _not_a_number(what, value):
    return TypeError(f"{what} is not a number: {value!r}")


def _checked_terms(terms: dict, offset) -> dict:
    """Refuse text where numbers belong; read str subclasses in names as plain
    str (terms that then coincide are added)."""
    if isinstance(offset, (str, bytes)):
        raise _not_a_number("the offset", offset)
    renamed = False
    for term, c in terms.items():
        if isinstance(c, (str, bytes)) or c is None:
            raise _not_a_number(f"the coefficient of term {term!r}", c)
        if type(term) is tuple and any(type(v) is not str and isinstance(v, str) for v in term):
            renamed = True
    if not renamed:
        return terms
    out: dict = {}
    for term, c in terms.items():
        if type(term) is tuple:
            term = tuple(_plain_name(v) if isinstance(v, str) else v for v in term)
        out[term] = out[term] + c if term in out else c
    return out


MAX_POWER = 1024  # factors multiplied out for a power whose coefficients keep changing


class BinaryExpression:
    """A polynomial over binary variables.

    ``BinaryExpression(coefficient_mapping, offset)``: ``coefficient`` is an
    insertion-ordered dict from a term (tuple of variable names) to its
    coefficient, copied from ``coefficient_mapping``; ``offset`` is the
    constant part. Text is refused as a coefficient or offset; names that are
    str subclasses are stored as plain str.

    Large expressions of degree at most two (products and sums of long linear
    expressions, array operations on ``binary_array``) are held as arrays of
    variable ids and coefficients; ``coefficient`` builds the dict when it is
    read.

    >>> x, y = binary("x"), binary("y")
    >>> str(2 * x * y - x + 3)
    '2*x*y - x + 3'
    """

    # ``_terms``: the term dict (or None until built); ``_ix``: the index form
    # (or None); ``_sum``: ``(items, marks, k)`` for a long sum built with ``+``,
    # whose terms are the first k entries of the shared list ``items``
    # ((term, coefficient) pairs, and index forms at the positions ``marks``).
    __slots__ = ("_terms", "_ix", "_sum", "offset")
    # numpy scalars rank below this and hand their arithmetic with an expression
    # to ours; arrays rank above it and keep their elementwise rule.
    __array_priority__ = -1.0

    def __init__(self, coefficient_mapping=None, offset=0):
        terms = dict(coefficient_mapping) if coefficient_mapping else {}
        self._terms = _checked_terms(terms, offset)
        self._ix = None
        self._sum = None
        self.offset = offset

    @classmethod
    def _new(cls, coefficient: dict, offset) -> BinaryExpression:
        """Wrap ``coefficient`` without copying (it must be a fresh dict)."""
        return _make(coefficient, offset)

    @classmethod
    def _indexed(cls, terms: Terms, offset) -> BinaryExpression:
        """Wrap an index form (never changed afterwards)."""
        expr = _object_new(BinaryExpression)
        expr._terms = None
        expr._ix = terms
        expr._sum = None
        expr.offset = offset
        return expr

    @staticmethod
    def from_matrix(matrix, names=None, offset=0) -> MatrixExpression:
        """The expression ``x^T Q x + offset`` of a square QUBO matrix Q, over
        variables ``names`` (default "x[0]", "x[1]", ...). The matrix is kept
        as it is and compiled without per-term work; the term dict is only
        built if ``coefficient`` is read."""
        return MatrixExpression(matrix, names, offset)

    # -- storage ----------------------------------------------------------------

    @property
    def coefficient(self) -> dict:
        terms = self._dict()
        # the caller may change the dict: it is the only form from now on
        self._ix = self._sum = None
        return terms

    @coefficient.setter
    def coefficient(self, value):
        self._terms = value
        self._ix = self._sum = None

    def _dict(self) -> dict:
        """The term dict, for reading only."""
        if self._terms is None:
            if self._ix is None:
                self._settle()
                if self._terms is not None:
                    return self._terms
            self._terms = self._ix.to_dict()
        return self._terms

    def _indexed_form(self) -> bool:
        if self._ix is None and self._terms is None:
            self._settle()
        return self._ix is not None

    def _index(self):
        """The index form (converted from the dict when it has that shape), or None."""
        if self._ix is not None:
            return self._ix
        if self._terms is None:
            self._settle()
            if self._ix is not None:
                return self._ix
        return _terms.from_dict(self._terms)

    def _settle(self):
        """Build the terms of a sum held as a list (``_sum``): equal terms added
        in the order they were added, as adding the operands one by one does."""
        items, marks, k = self._sum
        if not marks or marks[0] >= k:
            terms: dict = {}
            for t, c in items[:k]:
                terms[t] = terms[t] + c if t in terms else c
            self._terms = terms
            return
        parts, start = [], 0
        for m in marks:
            if m >= k:
                break
            if m > start:
                parts.append(_fold(items[start:m]))
            parts.append(items[m])
            start = m + 1
        if k > start:
            parts.append(_fold(items[start:k]))
        terms, ix = _combine(parts)
        self._terms, self._ix = terms, ix

    def _index_form(self):
        """``(names, li, lc, qa, qb, qc)`` for compilation while the expression
        is held as arrays (indices into ``names``; terms may repeat), else None."""
        if not self._indexed_form():
            return None
        t = self._index()
        ids = np.concatenate([t.li, t.qa, t.qb])
        used, local = np.unique(ids, return_inverse=True)
        k, m = t.li.size, t.qa.size
        names = [_terms.NAMES[i] for i in used.tolist()]
        return names, local[:k], t.lc, local[k:k + m], local[k + m:], t.qc

    # Pickles and copies carry the term dict: variable ids are this process's own.
    def __getstate__(self):
        return self._dict(), self.offset

    def __setstate__(self, state):
        self._terms, self.offset = state
        self._ix = self._sum = None

    # -- reading ------------------------------------------------------------------

    def get_variables(self) -> list:
        """The variable names, in order of first appearance."""
        if self._indexed_form() and self._terms is None:
            return [_terms.NAMES[i] for i in self._index().variables().tolist()]
        return list(dict.fromkeys(itertools.chain.from_iterable(self._dict())))

    def copy(self) -> BinaryExpression:
        if self._sum is not None and self._terms is None and self._ix is None:
            return _viewing(self._sum, self.offset)
        if self._indexed_form():
            return BinaryExpression._indexed(self._index(), self.offset)
        return BinaryExpression._new(dict(self._dict()), self.offset)

    def __len__(self):
        if self._indexed_form() and self._terms is None:
            return len(self._index())
        return len(self._dict())

    def __repr__(self):
        return f"BinaryExpression({self._dict()!r}, {self.offset!r})"

    def __str__(self):
        return format_expression(self)

    # -- arithmetic -----------------------------------------------------------

    def __neg__(self):
        if self._indexed_form():
            return BinaryExpression._indexed(_terms.negate(self._index()), -self.offset)
        return BinaryExpression._new({t: -c for t, c in self._dict().items()}, -self.offset)

    def __pos__(self):
        return self.copy()

    def __add__(self, other):
        if isinstance(other, BinaryExpression):
            return _add(self, other, self.offset + other.offset)
        if _is_number(other):
            return _with_offset(self, self.offset + other)
        return NotImplemented

    def __radd__(self, other):
        if _is_number(other):
            return _with_offset(self, _python_number(other) + self.offset)
        return NotImplemented

    def __sub__(self, other):
        if isinstance(other, BinaryExpression):
            return self + (-other)
        if _is_number(other):
            return _with_offset(self, self.offset - other)
        return NotImplemented

    def __rsub__(self, other):
        if _is_number(other):
            return (-self) + _python_number(other)
        return NotImplemented

    def __mul__(self, other):
        if isinstance(other, BinaryExpression):
            return _multiply(self, other)
        if type(other) in _PLAIN_NUMBERS or _is_number(other):
            return _scale(self, other)
        return NotImplemented

    def __rmul__(self, other):
        kind = type(other)
        if kind is float or kind is int:
            return _scale(self, other)
        if kind is np.float64:
            return _scale(self, float(other))
        if _is_number(other):
            return _scale(self, _python_number(other))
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
            if following.offset == result.offset and _same_terms(following, result):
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

    __slots__ = ("_matrix", "_names")

    def __init__(self, matrix, names=None, offset=0):
        try:
            if np.iscomplexobj(matrix):  # a float conversion would drop the imaginary parts
                raise TypeError("complex entries")
            Q = np.array(matrix, dtype=float, copy=True)
        except (TypeError, ValueError) as exc:  # text, ragged rows, objects that are not numbers
            raise TypeError("a QUBO matrix must be a numeric array of real numbers") from exc
        if Q.ndim != 2 or Q.shape[0] != Q.shape[1]:
            raise ValueError(f"a QUBO matrix must be square, got shape {Q.shape}")
        if isinstance(offset, (str, bytes)):
            raise _not_a_number("the offset", offset)
        n = Q.shape[0]
        names = [f"x[{i}]" for i in range(n)] if names is None else list(names)
        if len(names) != n:
            raise ValueError(f"{len(names)} names given for a {n} x {n} matrix")
        names = [_plain_name(v) if isinstance(v, str) else v for v in names]
        if len(set(names)) != n or not all(type(v) is str for v in names):
            raise ValueError("variable names must be distinct strings")
        self._matrix, self._names = Q, names
        self._terms = self._ix = self._sum = None
        self.offset = offset

    def _upper(self):
        """(rows, cols, values) of the folded strictly upper triangle."""
        Q = self._matrix
        upper = np.triu(Q, 1) + np.tril(Q, -1).T
        rows, cols = np.nonzero(upper)
        return rows, cols, upper[rows, cols]

    def _dict(self) -> dict:
        if self._terms is None and self._ix is None:
            Q, names = self._matrix, self._names
            terms = {(v,): float(Q[i, i]) for i, v in enumerate(names)}
            rows, cols, values = self._upper()
            terms.update(zip(zip([names[i] for i in rows], [names[j] for j in cols]), values.tolist()))
            self._terms = terms
        return super()._dict()

    def _indexed_form(self) -> bool:
        return self._ix is not None or self._terms is None

    def _index(self):
        if self._ix is None and self._terms is None:
            ids = _terms.intern(self._names)
            rows, cols, values = self._upper()
            self._ix = Terms(ids, np.diag(self._matrix).copy(), ids[rows], ids[cols], values)
        return super()._index()

    def __getstate__(self):
        return self._terms, self.offset, self._matrix, self._names

    def __setstate__(self, state):
        self._terms, self.offset, self._matrix, self._names = state
        self._ix = self._sum = None

    def _matrix_form(self):
        """(Q, names) while the terms have not been read, else None."""
        return (self._matrix, self._names) if self._terms is None else None

    def __repr__(self):
        if self._terms is None:
            n = len(self._names)
            return f"BinaryExpression.from_matrix(<{n} x {n} matrix>, offset={self.offset!r})"
        return super().__repr__()


# -- arithmetic on either form --------------------------------------------------------

_object_new = object.__new__


def _make(terms: dict, offset) -> BinaryExpression:
    expr = _object_new(BinaryExpression)
    expr._terms = terms
    expr._ix = expr._sum = None
    expr.offset = offset
    return expr


def _viewing(chain, offset) -> BinaryExpression:
    expr = _object_new(BinaryExpression)
    expr._terms = expr._ix = None
    expr._sum = chain
    expr.offset = offset
    return expr


def _python_number(value):
    """A numpy scalar on the left of an operator as the Python number it holds,
    as numpy's own elementwise rule passes it."""
    return value.item() if isinstance(value, np.generic) else value


def _fold(items) -> dict:
    terms: dict = {}
    for t, c in items:
        terms[t] = terms[t] + c if t in terms else c
    return terms


def _combine(parts: list):
    """``(dict, index form)`` of the sum of ``parts`` (index forms and dicts, in
    order): the concatenated index form when every part has one, else the
    dicts added in order (one of the two is None)."""
    forms = [p if isinstance(p, Terms) else _terms.from_dict(p) for p in parts]
    if None not in forms:
        t = _terms.concat(forms)
        if t is not None:
            return None, t
    # Symbols or integers beyond int64 among the parts: add them as dicts, in order.
    out: dict = {}
    for p in parts:
        for t, c in (p.to_dict() if isinstance(p, Terms) else p).items():
            out[t] = out[t] + c if t in out else c
    return out, None


def _with_offset(expr: BinaryExpression, offset) -> BinaryExpression:
    if expr._sum is not None:
        return _viewing(expr._sum, offset)
    if expr._indexed_form():
        return BinaryExpression._indexed(expr._index(), offset)
    return _make(dict(expr._dict()), offset)


def _append(a: BinaryExpression, b: BinaryExpression, offset) -> BinaryExpression:
    """``a + b`` as a view of a list of terms shared along a chain of sums:
    ``b``'s terms are appended after ``a``'s. An operand is never changed: ``a``
    keeps seeing its own first k entries, and when the list has already grown
    past them (``a`` added to twice) the new sum starts a list of its own."""
    if b._indexed_form():
        piece = b._index()
        more = None
    else:
        piece = None
        more = b._dict().items()
    chain = a._sum
    if chain is not None:
        items, marks, k = chain
        with _CHAIN_LOCK:
            if len(items) == k:
                if piece is None:
                    items.extend(more)
                else:
                    marks.append(k)
                    items.append(piece)
                return _viewing((items, marks, len(items)), offset)
        items, marks = items[:k], [m for m in marks if m < k]
    elif a._indexed_form():
        items, marks = [a._index()], [0]
    else:
        items, marks = list(a._dict().items()), []
    if piece is None:
        items.extend(more)
    else:
        marks.append(len(items))
        items.append(piece)
    return _viewing((items, marks, len(items)), offset)


def _same_terms(a: BinaryExpression, b: BinaryExpression) -> bool:
    if a._indexed_form() and b._indexed_form():
        return a._index().same(b._index())
    return a._dict() == b._dict()


def _add(a: BinaryExpression, b: BinaryExpression, offset) -> BinaryExpression:
    terms = a._terms
    if a._sum is not None or a._ix is not None or terms is None or len(terms) >= _CHAIN_TERMS:
        return _append(a, b, offset)
    if a._indexed_form() or b._indexed_form():
        ia, ib = a._index(), b._index()
        if ia is not None and ib is not None:
            t = _terms.concat([ia, ib])
            if t is not None:
                return BinaryExpression._indexed(t, offset)
    return _add_dicts(a._dict(), b._dict(), offset)


def _add_dicts(a: dict, b: dict, offset) -> BinaryExpression:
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
    terms = expr._terms
    if terms is not None and expr._ix is None and type(expr) is BinaryExpression:
        if len(terms) == 1:
            for t, c in terms.items():
                return _make({t: c * factor}, expr.offset * factor)
        return _make({t: c * factor for t, c in terms.items()}, expr.offset * factor)
    if expr._indexed_form():
        f = _terms.scalar(factor)
        t = None if f is None else _terms.scale(expr._index(), f)
        if t is not None:
            return BinaryExpression._indexed(t, expr.offset * factor)
    return BinaryExpression._new({t: c * factor for t, c in expr._dict().items()}, expr.offset * factor)


def _merge_terms(t1: tuple, t2: tuple) -> tuple:
    if t1 == t2:
        return t1
    return tuple(sorted(set(t1).union(t2)))


def _linear_size(expr: BinaryExpression):
    """The number of terms of a linear expression (every term one name), else None."""
    if expr._indexed_form():
        t = expr._index()
        return t.li.size if t.linear else None
    terms = expr._dict()
    if terms and set(map(len, terms)) == {1}:
        return len(terms)
    return None


def _offset_factor(offset):
    """An offset as a factor of the array product: None when it adds nothing
    (a zero), False when it is not a plain number."""
    if _is_zero(offset):
        return None
    f = _terms.scalar(offset)
    return False if f is None else f


def _multiply_arrays(a: BinaryExpression, b: BinaryExpression):
    """The product of two linear expressions on arrays, or None."""
    fa, fb = _offset_factor(a.offset), _offset_factor(b.offset)
    if fa is False or fb is False:
        return None
    ia = a._index()
    ib = ia if b is a else b._index()
    if ia is None or ib is None:
        return None
    t = _terms.product(ia, fa, ib, fb)
    return None if t is None else BinaryExpression._indexed(t, a.offset * b.offset)


def _multiply(a: BinaryExpression, b: BinaryExpression) -> BinaryExpression:
    ta, tb = a._terms, b._terms
    if (ta is not None and tb is not None and len(ta) == 1 and len(tb) == 1 and a._ix is None and b._ix is None
            and type(a.offset) in _PLAIN_NUMBERS and type(b.offset) in _PLAIN_NUMBERS
            and not a.offset and not b.offset):
        # one term times one term, the common step of a model written term by term
        for t1, c1 in ta.items():
            for t2, c2 in tb.items():
                if t1 == t2:
                    return _make({t1: c1 * c2}, a.offset * b.offset)
                if len(t1) == 1 and len(t2) == 1 and type(t1[0]) is str and type(t2[0]) is str:
                    u, v = t1[0], t2[0]
                    return _make({(u, v) if u < v else (v, u): c1 * c2}, a.offset * b.offset)
    na, nb = _linear_size(a), _linear_size(b)
    if na is not None and nb is not None and (
            na * nb >= _ARRAY_PAIRS or a._indexed_form() or b._indexed_form()):
        result = _multiply_arrays(a, b)
        if result is not None:
            return result
    ta, tb = a._dict(), b._dict()
    terms: dict = {}
    for t1, c1 in ta.items():
        for t2, c2 in tb.items():
            t = _merge_terms(t1, t2)
            c = c1 * c2
            terms[t] = terms[t] + c if t in terms else c
    # offsets: a.offset * b's terms + b.offset * a's terms + a.offset * b.offset
    for own, other_offset in ((ta, b.offset), (tb, a.offset)):
        if _is_zero(other_offset):
            continue
        for t, c in own.items():
            c = c * other_offset
            terms[t] = terms[t] + c if t in terms else c
    return BinaryExpression._new(terms, a.offset * b.offset)


# -- makers -------------------------------------------------------------------

def _name_argument(name):
    if not isinstance(name, str):
        raise TypeError(f"a variable name must be a string, got {type(name).__name__}")
    return _plain_name(name)


def binary(name: str) -> BinaryExpression:
    """One binary variable named ``name``."""
    return BinaryExpression._new({(_name_argument(name),): 1}, 0)


def quicksum(expressions) -> BinaryExpression:
    """The sum of an iterable of expressions and numbers, in time linear in
    the total number of terms (a numpy array is read element by element)."""
    if isinstance(expressions, np.ndarray):
        expressions = expressions.flat
    terms: dict = {}
    parts: list = []  # index forms and dicts, in the order they were added
    offset = 0
    for item in expressions:
        if isinstance(item, BinaryExpression):
            if item._indexed_form():
                if terms:
                    parts.append(terms)
                    terms = {}
                parts.append(item)
            elif terms:
                for t, c in item._dict().items():
                    terms[t] = terms[t] + c if t in terms else c
            else:
                terms.update(item._dict())
            offset = offset + item.offset
        elif _is_number(item):
            offset = offset + item
        else:
            raise TypeError(f"quicksum: cannot add an object of type {type(item).__name__}")
    if not parts:
        return BinaryExpression._new(terms, offset)
    if terms:
        parts.append(terms)
    forms = [p._index() if isinstance(p, BinaryExpression) else _terms.from_dict(p) for p in parts]
    if None not in forms:
        t = _terms.concat(forms)
        if t is not None:
            return BinaryExpression._indexed(t, offset)
    # Symbols or integers beyond int64 among the parts: add them as dicts, in order.
    out: dict = {}
    for p in parts:
        for t, c in (p._dict() if isinstance(p, BinaryExpression) else p).items():
            out[t] = out[t] + c if t in out else c
    return BinaryExpression._new(out, offset)


def _binary_value(name, solution_dict):
    try:
        value = solution_dict[name]
    except KeyError:
        raise ValueError(f"variable {name!r} has no value in the solution") from None
    if np.ndim(value) != 0:
        raise ValueError(f"variable {name!r} has the value {value!r}, which is not a single number; "
                         "binary variables take 0 or 1")
    try:
        binary_value = bool(value == 0 or value == 1)
    except (TypeError, ValueError):
        binary_value = False
    if not binary_value:
        raise ValueError(f"variable {name!r} has the value {value!r}; binary variables take 0 or 1")
    return value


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
    if expression._indexed_form():
        t = expression._index().merge()
        used = np.unique(np.concatenate([t.li, t.qa, t.qb]))
        names = _terms.NAMES
        values = np.array([1 if _binary_value(names[i], solution_dict) else 0 for i in used.tolist()], np.int8)

        def one(ids):
            return values[np.searchsorted(used, ids)] == 1

        chosen = itertools.chain(t.lc[one(t.li)].tolist(), t.qc[one(t.qa) & one(t.qb)].tolist())
        return functools.reduce(operator.add, chosen, expression.offset)
    terms = expression._dict()
    for name in dict.fromkeys(itertools.chain.from_iterable(terms)):
        _binary_value(name, solution_dict)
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
    terms = expr._dict()
    items = terms.items()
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
    rest = len(terms) - len(parts)
    if rest > 0:
        parts.append(f" + ... ({rest} more terms)")
    if not _is_zero(expr.offset) or not parts:
        sign, mag = _coefficient_text(expr.offset, not parts)
        parts.append(sign + mag)
    return "".join(parts)
