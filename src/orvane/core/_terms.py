"""Index form of binary expressions.

Large expressions of degree at most two are kept as arrays rather than as a
dict of name tuples: linear terms as variable ids ``li`` with coefficients
``lc``, quadratic terms as id pairs ``qa``, ``qb`` with coefficients ``qc``.
Variable names are interned once in a process-wide table (``NAMES`` by id,
``IDS`` by name), so a model's names are turned into ids only once, however
many expressions use them.

The arrays may hold a term more than once (sums are concatenations); they are
merged, in order of first appearance, when the terms are read. Each term's
coefficient is then the sum of its parts in the order the parts were added;
float operands are merged before they are added or scaled, so a merged index
form has exactly the coefficients that the same arithmetic on dicts gives.

Coefficients are int64 or float64 arrays, both parts of one expression of one
dtype. Integer forms keep the sum of their absolute coefficients below
``INT_LIMIT``, so no merge or product within that bound can overflow; an
operation that would leave it returns None and the caller takes the dict
path, where Python integers are exact at any size.
"""
from __future__ import annotations

import threading

import numpy as np

# Integer index forms keep sum(|coefficient|) below this bound.
INT_LIMIT = 2.0 ** 62
# Integers convert to float64 exactly below this bound.
FLOAT_EXACT = 2.0 ** 53

NAMES: list = []
IDS: dict = {}
_LOCK = threading.Lock()

_EMPTY_IDS = np.zeros(0, np.int64)


def intern(names) -> np.ndarray:
    """The ids of ``names`` (plain strings), adding the new ones to the table."""
    ids = list(map(IDS.get, names))
    if None in ids:
        with _LOCK:
            for k, i in enumerate(ids):
                if i is None:
                    name = names[k]
                    i = IDS.get(name)
                    if i is None:
                        i = IDS[name] = len(NAMES)
                        NAMES.append(name)
                    ids[k] = i
    return np.array(ids, dtype=np.int64)


# -- coefficients ---------------------------------------------------------------

def _int_kind(k) -> bool:
    return (k is int or k is bool or (issubclass(k, np.signedinteger))
            or k in (np.uint8, np.uint16, np.uint32))


def _float_kind(k) -> bool:
    return k is float or k is np.float64


def abs_sum(values: np.ndarray) -> float:
    return float(np.abs(values).sum(dtype=float)) if values.size else 0.0


def number_array(values: list):
    """``values`` as an int64 or float64 array whose arithmetic matches the
    Python numbers' exactly, or None (big integers, float32, symbols ...)."""
    kinds = set(map(type, values))
    if all(map(_int_kind, kinds)):
        try:
            arr = np.array(values, dtype=np.int64)
        except OverflowError:
            return None
        return arr if abs_sum(arr) < INT_LIMIT else None
    if all(_int_kind(k) or _float_kind(k) for k in kinds):
        try:
            arr = np.array(values, dtype=float)
        except OverflowError:
            return None
        if any(map(_int_kind, kinds)) and arr.size and float(np.abs(arr).max()) >= FLOAT_EXACT:
            return None
        return arr
    return None


def scalar(value):
    """A number as a Python int or float whose products with the arrays match
    the dict path, or None."""
    k = type(value)
    if _int_kind(k):
        return int(value)
    if _float_kind(k):
        return float(value)
    return None


def _common(a: np.ndarray, b: np.ndarray):
    """(a, b) in one dtype, or None when an integer would lose digits as a float."""
    if a.dtype == b.dtype:
        return a, b
    ints = a if a.dtype.kind == "i" else b
    if ints.size and float(np.abs(ints).max()) >= FLOAT_EXACT:
        return None
    return a.astype(float), b.astype(float)


# -- the index form ---------------------------------------------------------------

class Terms:
    """Linear part ``(li, lc)`` and quadratic part ``(qa, qb, qc)``; pairs have
    ``qa != qb``. ``merged`` tells that no term is repeated."""

    __slots__ = ("li", "lc", "qa", "qb", "qc", "merged", "_merged_form")

    def __init__(self, li, lc, qa=None, qb=None, qc=None, merged=False):
        self.li, self.lc = li, lc
        if qa is None:
            qa = qb = _EMPTY_IDS
            qc = np.zeros(0, lc.dtype)
        self.qa, self.qb, self.qc = qa, qb, qc
        self.merged = merged
        self._merged_form = None

    @property
    def linear(self) -> bool:
        return self.qa.size == 0

    def abs_sum(self) -> float:
        return abs_sum(self.lc) + abs_sum(self.qc)

    def merge(self) -> Terms:
        """Equal terms summed in the order they were added; terms in order of
        first appearance. Terms that cancel stay, with coefficient 0."""
        if self.merged:
            return self
        merged = self._merged_form
        if merged is None:
            li, lc = _merge(self.li, self.lc)
            size = len(NAMES)
            lo, hi = np.minimum(self.qa, self.qb), np.maximum(self.qa, self.qb)
            codes, qc = _merge(lo * size + hi, self.qc)
            qa, qb = np.divmod(codes, size) if size else (codes, codes)
            merged = self._merged_form = Terms(li, lc, qa, qb, qc, True)  # one assignment: safe to share
        return merged

    def __len__(self):
        t = self.merge()
        return t.li.size + t.qa.size

    def to_dict(self) -> dict:
        t = self.merge()
        names = NAMES
        out = dict(zip([(names[i],) for i in t.li.tolist()], t.lc.tolist()))
        a = [names[i] for i in t.qa.tolist()]
        b = [names[i] for i in t.qb.tolist()]
        out.update(zip([(u, v) if u < v else (v, u) for u, v in zip(a, b)], t.qc.tolist()))
        return out

    def variables(self) -> np.ndarray:
        """The ids used, in order of first appearance (linear terms first)."""
        ids = np.concatenate([self.li, np.column_stack([self.qa, self.qb]).ravel()])
        uniq, first = np.unique(ids, return_index=True)
        return uniq[np.argsort(first)]

    def same(self, other: Terms) -> bool:
        """The same terms with equal coefficients, in any order."""
        a, b = self.merge(), other.merge()
        if a.li.size != b.li.size or a.qa.size != b.qa.size:
            return False
        size = len(NAMES)
        for x, y in ((_sorted_codes(a.li, a.lc), _sorted_codes(b.li, b.lc)),
                     (_sorted_codes(np.minimum(a.qa, a.qb) * size + np.maximum(a.qa, a.qb), a.qc),
                      _sorted_codes(np.minimum(b.qa, b.qb) * size + np.maximum(b.qa, b.qb), b.qc))):
            if not (np.array_equal(x[0], y[0]) and np.array_equal(x[1], y[1])):
                return False
        return True


def _sorted_codes(codes, values):
    order = np.argsort(codes, kind="stable")
    return codes[order], values[order]


def _merge(codes: np.ndarray, values: np.ndarray):
    if codes.size < 2:
        return codes, values
    uniq, first, inverse = np.unique(codes, return_index=True, return_inverse=True)
    if uniq.size == codes.size:
        return codes, values
    if values.dtype.kind == "f":
        # bincount adds in input order: the same sums as adding term by term
        sums = np.bincount(inverse, weights=values, minlength=uniq.size)
    else:
        sums = np.zeros(uniq.size, np.int64)
        np.add.at(sums, inverse, values)
    order = np.argsort(first)
    return uniq[order], sums[order]


def linear(ids: np.ndarray, coefs: np.ndarray, merged=False) -> Terms:
    return Terms(ids, coefs, merged=merged)


def from_dict(terms: dict):
    """The index form of a dict of terms, or None when the dict is not of the
    form the arithmetic makes (sorted distinct string names, at most two per
    term) or its coefficients are not plain numbers."""
    if not terms:
        return None
    keys = list(terms)
    values = number_array(list(terms.values()))
    if values is None:
        return None
    ones, pairs, lin_k, quad_k = [], [], [], []
    for k, t in enumerate(keys):
        if type(t) is not tuple:
            return None
        if len(t) == 1:
            ones.append(t[0])
            lin_k.append(k)
        elif len(t) == 2 and type(t[0]) is str and type(t[1]) is str and t[0] < t[1]:
            pairs.append(t[0])
            pairs.append(t[1])
            quad_k.append(k)
        else:
            return None
    if not all(type(v) is str for v in ones):
        return None
    li = intern(ones)
    q = intern(pairs)
    return Terms(li, values[lin_k], q[0::2], q[1::2], values[quad_k], True)


def concat(parts: list):
    """The sum of index forms (as a concatenation), or None when the integer
    bound or the int/float mix would not be exact."""
    if len(parts) == 1:
        return parts[0]
    kinds = {p.lc.dtype.kind for p in parts}
    if "f" in kinds:
        # Each part's own terms are summed first, as adding whole dicts does:
        # float sums depend on how they are grouped.
        parts = [p.merge() for p in parts]
    if kinds == {"i"}:
        if sum(p.abs_sum() for p in parts) >= INT_LIMIT:
            return None
    elif len(kinds) > 1:
        for p in parts:
            if p.lc.dtype.kind == "i" and max(_absmax(p.lc), _absmax(p.qc)) >= FLOAT_EXACT:
                return None
        parts = [p if p.lc.dtype.kind == "f" else Terms(p.li, p.lc.astype(float), p.qa, p.qb, p.qc.astype(float),
                                                         p.merged) for p in parts]
    return Terms(np.concatenate([p.li for p in parts]), np.concatenate([p.lc for p in parts]),
                 np.concatenate([p.qa for p in parts]), np.concatenate([p.qb for p in parts]),
                 np.concatenate([p.qc for p in parts]))


def _absmax(values):
    return float(np.abs(values).max()) if values.size else 0.0


def scale(t: Terms, factor):
    """``t`` times a number (an int or float from ``scalar``), or None."""
    if isinstance(factor, float) or t.lc.dtype.kind == "f":
        t = t.merge()  # (a + b) * f, not a * f + b * f: the same rounding as the dict
    if isinstance(factor, int):
        if t.lc.dtype.kind == "i":
            if t.abs_sum() * abs(factor) >= INT_LIMIT:
                return None
        elif abs(factor) >= FLOAT_EXACT:
            return None
    elif t.lc.dtype.kind == "i" and max(_absmax(t.lc), _absmax(t.qc)) >= FLOAT_EXACT:
        return None
    return Terms(t.li, t.lc * factor, t.qa, t.qb, t.qc * factor, t.merged)


def negate(t: Terms) -> Terms:
    return Terms(t.li, -t.lc, t.qa, t.qb, -t.qc, t.merged)


def product(a: Terms, a_offset, b: Terms, b_offset):
    """Terms of (a + a_offset)(b + b_offset) for linear a and b, in the order
    the term-by-term product adds them: pairs, then a * b_offset, then
    b * a_offset (an offset of None is skipped). None when not exact."""
    a, b = a.merge(), b.merge()
    both = _common(a.lc, b.lc)
    if both is None:
        return None
    ca, cb = both
    offsets = [o for o in (a_offset, b_offset) if o is not None]
    if ca.dtype.kind == "i":
        limit = FLOAT_EXACT if any(isinstance(o, float) for o in offsets) else INT_LIMIT
        sa, sb = abs_sum(ca), abs_sum(cb)
        if sa * sb + sa * abs(b_offset or 0) + sb * abs(a_offset or 0) >= limit:
            return None
    elif any(isinstance(o, int) and abs(o) >= FLOAT_EXACT for o in offsets):
        return None
    lo = np.minimum.outer(a.li, b.li).ravel()
    hi = np.maximum.outer(a.li, b.li).ravel()
    prod = np.multiply.outer(ca, cb).ravel()
    diag = lo == hi
    li, lc = [lo[diag]], [prod[diag]]
    for ids, c, other in ((a.li, ca, b_offset), (b.li, cb, a_offset)):
        if other is not None:
            li.append(ids)
            lc.append(c * other)
    lc = np.concatenate(lc)
    off = ~diag
    return Terms(np.concatenate(li), lc, lo[off], hi[off], prod[off].astype(lc.dtype))
