"""Binary models and their compilation to QUBO and Ising matrices.

``BinaryModel`` holds an objective and named hard and soft constraints.
``QuboModel`` is a binary model whose terms have at most two variables; it
compiles to

- a QUBO: an upper-triangular matrix Q over ``variables`` with the linear
  terms on the diagonal, value(x) = x^T Q x + offset;
- an Ising matrix in the kit's convention H(s) = -(s^T J s) (full matrix, no
  linear term): the n variables plus one extra spin s_n, with
  x_i = (1 + s_i s_n) / 2, so value(x) = H(s) + offset for both signs of s_n.

The penalised objective that is compiled is ``objective + sum(penalty * P)``
over the made hard and soft constraints. Compilation works on index arrays
(one pass over the terms, then bincount), with no per-pair Python loops.
"""
from __future__ import annotations

import itertools
import logging
import math
import numbers
from typing import NamedTuple

import numpy as np

from orvane._errors import OrvaneError
from orvane.core._constraint import Constraint, PenaltyConstraint
from orvane.core._expression import BinaryExpression, MatrixExpression, format_expression, quicksum
from orvane.core._matrix import is_sparse
from orvane.core._solutions import ising_energies

logger = logging.getLogger(__name__)

# Expressions in a model's text form show at most this many terms.
TEXT_TERMS = 20


def _as_expression(value, what):
    if value is None or isinstance(value, BinaryExpression):
        return value
    if isinstance(value, numbers.Number):
        return BinaryExpression({}, value)
    raise TypeError(f"{what} must be a BinaryExpression, got {type(value).__name__}")


class BinaryModel:
    """An objective to minimise with named constraints.

    ``hard_constraints`` and ``soft_constraints`` map a name to a
    ``Constraint``; ``compile_constraints()`` turns each into a made
    constraint of the model's handler class, kept in ``hard_constraints_made``
    and ``soft_constraints_made`` under the same name.
    """

    _constraint_handler = PenaltyConstraint

    def __init__(self, objective=None):
        self.objective = _as_expression(objective, "the objective")
        self.hard_constraints = {}
        self.soft_constraints = {}
        self.hard_constraints_made = {}
        self.soft_constraints_made = {}

    def add_constraint(self, constraint, name=None, hard=True) -> str:
        """Add ``constraint`` as a hard (default) or soft constraint and
        return its name (``constraint_<k>`` when none is given)."""
        if not isinstance(constraint, Constraint):
            message = f"add_constraint: expected a Constraint, got {type(constraint).__name__}"
            if isinstance(constraint, BinaryExpression):
                message += "; wrap a penalty expression as Constraint(expression, penalty=...)"
            raise TypeError(message)
        if name is None:
            k = len(self.hard_constraints) + len(self.soft_constraints)
            while f"constraint_{k}" in self.hard_constraints or f"constraint_{k}" in self.soft_constraints:
                k += 1
            name = f"constraint_{k}"
        if name in self.hard_constraints or name in self.soft_constraints:
            raise ValueError(f"the model already has a constraint named {name!r}")
        (self.hard_constraints if hard else self.soft_constraints)[name] = constraint
        return name

    def compile_constraints(self):
        """Make each constraint: a new made constraint for a new name, a
        conversion (same expression and weight) for one made by another
        handler class; made constraints keep their weights otherwise. Names no
        longer among the constraints are dropped."""
        self._check_slack_names()
        handler = self._constraint_handler
        for source, made in ((self.hard_constraints, self.hard_constraints_made),
                             (self.soft_constraints, self.soft_constraints_made)):
            for name in [k for k in made if k not in source]:
                del made[name]
            for name, constraint in source.items():
                current = made.get(name)
                if current is None:
                    made[name] = handler(constraint.left_operand, constraint.default_penalty, self)
                elif type(current) is not handler:
                    made[name] = handler(current.constraint_expr, current.penalty, self)

    def _check_slack_names(self):
        """Refuse slack variables (named by their inequality) that the model
        already uses: in the objective, in another constraint, or as another
        inequality's slack. Sharing them would silently couple the two."""
        named = [(name, c) for name, c in itertools.chain(self.hard_constraints.items(),
                                                          self.soft_constraints.items())]
        owner = {}
        for name, c in named:
            for v in getattr(c, "slack_variables", ()):
                if v in owner:
                    raise OrvaneError(f"the slack variable {v!r} of constraint {name!r} is also a slack variable "
                                      f"of constraint {owner[v]!r}; give the inequalities different names")
                owner[v] = name
        if not owner:
            return
        others = [("the objective", self.objective)] + [(f"constraint {name!r}", c.left_operand) for name, c in named]
        for where, expr in others:
            if expr is None:
                continue
            for v in set(owner).intersection(expr.get_variables()):
                if where != f"constraint {owner[v]!r}":
                    raise OrvaneError(f"the slack variable {v!r} of constraint {owner[v]!r} is also a variable "
                                      f"of {where}; give the inequality another name")

    def get_constraints_expr_list(self) -> list:
        """The penalty expressions of the hard, then the soft constraints."""
        return [c.left_operand for c in itertools.chain(self.hard_constraints.values(),
                                                        self.soft_constraints.values())]

    def is_feasible(self, solution_dict) -> bool:
        """Whether ``solution_dict`` satisfies every hard constraint."""
        return all(c.is_satisfied(solution_dict) for c in self.hard_constraints.values())

    def __str__(self):
        objective = "0" if self.objective is None else format_expression(self.objective, TEXT_TERMS)
        lines = [f"Minimize: {objective}"]
        for title, constraints in (("hard", self.hard_constraints), ("soft", self.soft_constraints)):
            if constraints:
                lines.append(f"Subject to ({title} constraints):")
                lines += [f"  {name}: {format_expression(c.left_operand, TEXT_TERMS)} == 0 "
                          f"(penalty {c.default_penalty})" for name, c in constraints.items()]
        return "\n".join(lines)


class QuboModel(BinaryModel):
    """A binary model with terms of at most two variables, ready for any
    solver's ``solve_qubo``.

    ``qubo_expr_made`` is the penalised objective at the current weights
    (built on first read); ``made`` is false while it has to be rebuilt;
    ``variables`` lists the variable names of the last compilation;
    ``compiled`` tells whether the constraints have been made; ``labels``
    maps variable names to the labels they had in a dimod model
    (``from_dimod``), empty otherwise.
    """

    def __init__(self, expression=None):
        super().__init__(expression)
        self._qubo_expr_made = None
        self.variables = None
        self.labels = {}
        self.compiled = False
        self.made = False

    @classmethod
    def from_matrix(cls, matrix, names=None, offset=0) -> QuboModel:
        """The model minimising x^T Q x + offset for a square matrix Q; compiled
        straight from the matrix, without per-term work."""
        return cls(BinaryExpression.from_matrix(matrix, names, offset))

    @property
    def qubo_expr_made(self):
        if self._qubo_expr_made is None or not self.made:
            self.make()
        return self._qubo_expr_made

    @qubo_expr_made.setter
    def qubo_expr_made(self, expression):
        self._qubo_expr_made = expression

    def set_constraint_handler(self, cls):
        """Use ``cls(expression, penalty, model)`` for made constraints."""
        self._constraint_handler = cls

    def add_constraint(self, constraint, name=None, hard=True) -> str:
        name = super().add_constraint(constraint, name, hard)
        # the next solve makes the new constraint too (the others keep their weights)
        self.compiled = False
        self.made = False
        return name

    def compile_constraints(self):
        super().compile_constraints()
        self.compiled = True
        self.made = False

    def initialize_penalties(self):
        """Reset the recorded values of the made constraints (weights stay as
        they are, so a second run continues from them)."""
        if not self.compiled:
            self.compile_constraints()
        for c in self._made_constraints():
            c.initialize()
        self.made = False

    def _made_constraints(self):
        return itertools.chain(self.hard_constraints_made.values(), self.soft_constraints_made.values())

    def _parts(self):
        """(weight, expression) pairs whose weighted sum is the penalised objective."""
        if self.made and self._qubo_expr_made is not None:
            return [(1, self._qubo_expr_made)]
        if not self.compiled:
            self.compile_constraints()
        parts = [] if self.objective is None else [(1, self.objective)]
        parts += [(c.penalty, c.constraint_expr) for c in self._made_constraints()]
        return parts

    def make(self):
        """Build ``qubo_expr_made`` from the objective and the weighted constraints."""
        self.made = False
        parts = self._parts()
        self._qubo_expr_made = quicksum(e if w == 1 else w * e for w, e in parts)
        self.variables = self._qubo_expr_made.get_variables()
        self.made = True

    def to_qubo(self, sparse=False):
        """``(Q, variables, offset)``: value(x) = x^T Q x + offset with Q upper
        triangular; with ``sparse=True`` Q is a ``scipy.sparse.csr_array``
        (built from the terms, no dense matrix).

        Q is float64 and the offset a float, except for integer models whose
        values a float64 would round (beyond 2^53): then Q is int64 and the
        offset an int, exact. Integer coefficients beyond 64 bits are refused."""
        variables, h, quadratic, offset = compile_sparse(self._parts())
        self.variables = variables
        dtype = qubo_matrix_dtype(h, quadratic, offset)
        rows, cols, vals = qubo_triplets(h, quadratic)
        vals = vals.astype(dtype, copy=False)
        offset = float(offset) if dtype is np.float64 else offset
        if sparse:
            return _sparse_matrix(len(variables), rows, cols, vals), variables, offset
        Q = np.zeros((len(variables), len(variables)), dtype=dtype)
        Q[rows, cols] = vals
        return Q, variables, offset

    def to_ising(self, sparse=False):
        """``(J, variables, offset)``: J is (n+1) x (n+1), the last spin the extra one;
        value(x) = -(s^T J s) + offset with x_i = (1 + s_i s_n) / 2. With
        ``sparse=True`` J is a ``scipy.sparse.csr_array`` (no dense matrix).

        J is float64, exact for integer models; an integer model whose Ising
        form a float64 would round is refused (``solve_qubo`` still solves it
        exactly, through ``compile_ising``)."""
        form = compile_ising(self, sparse=bool(sparse))
        if form.scale != 1:
            raise ValueError(_NOT_FLOAT_EXACT)
        return form.matrix, form.variables, form.offset

    def decode(self, spins, variables=None) -> dict:
        """The 0/1 solution by variable name of one row of the Ising matrix's spins."""
        variables = self.variables if variables is None else variables
        s = np.asarray(spins, dtype=np.int64)
        x = (1 + s[:-1] * s[-1]) // 2
        return dict(zip(variables, x.tolist()))


# -- compilation -----------------------------------------------------------------
#
# A model whose coefficients, offsets and weights are all whole numbers (ints,
# or floats with whole values) within the 64-bit integer range is an integer
# model and compiles in exact integer arithmetic. Its matrices come back as
# float64, as for any model, while that is exact; where a float64 would round
# (sums beyond 2^53) the QUBO matrix comes back as int64 and the Ising form is
# solved from an int64 matrix scaled by 8 (see compile_ising). Nothing is ever
# rounded silently: what cannot be held exactly is refused.

INT64_MAX = 2 ** 63 - 1
# Whole numbers up to this magnitude, and eighths of them, are exact in a float64.
FLOAT_EXACT = 2 ** 53
# Integer sums whose total magnitude stays below this are accumulated in int64
# without overflow; above it they are summed as Python integers and checked.
_INT64_SAFE = 2.0 ** 62

# compile_ising's rule for handing solvers a scipy.sparse CSR matrix: more than
# SPARSE_MIN_SPINS spins with at most SPARSE_MAX_DENSITY of the entries
# non-zero, or a dense matrix that would take more than DENSE_MEMORY_SHARE of
# the memory available now.
SPARSE_MIN_SPINS = 2000
SPARSE_MAX_DENSITY = 0.05
DENSE_MEMORY_SHARE = 0.25

_INTEGRAL = (numbers.Integral, np.bool_)  # bool and numpy integers included
_REAL = (float, np.floating) + _INTEGRAL

_OVERFLOW = "the model's coefficients overflow a double when they are combined; scale the model down"


def _scalar(value, what):
    """A weight or an offset as a Python int (whole numbers within the int64
    range) or a finite float."""
    if isinstance(value, _INTEGRAL):
        v = int(value)
        if abs(v) > INT64_MAX:
            raise ValueError(f"{what} is an integer of {v.bit_length()} bits; "
                             "integers in a model must fit the signed 64-bit range")
        return v
    if not isinstance(value, numbers.Number) or (isinstance(value, numbers.Complex)
                                                 and not isinstance(value, numbers.Real)):
        raise TypeError(f"{what} is not a number: {value!r}")
    try:
        v = float(value)
    except OverflowError:
        raise ValueError(f"{what} is too large for a float64") from None
    except (TypeError, ValueError):
        raise TypeError(f"{what} is not a number: {value!r}") from None
    if not math.isfinite(v):
        raise ValueError(f"{what} is not finite: {value!r}")
    return int(v) if v.is_integer() and abs(v) <= INT64_MAX else v


def _whole_int64(values: np.ndarray):
    """``values`` as int64 when every entry is a whole number within int64, else None."""
    if values.dtype.kind in "biu":
        if values.dtype.kind == "u" and values.size and int(values.max()) > INT64_MAX:
            return None
        return values.astype(np.int64)
    if values.size and not (np.abs(values).max() < 2.0 ** 63 and (np.floor(values) == values).all()):
        return None
    return values.astype(np.int64)


def _term_values(terms: dict, keys: list) -> np.ndarray:
    """The coefficients of ``terms``: int64 when all are whole numbers within
    int64, float64 otherwise. Strings and other non-numbers, integers beyond
    64 bits and values that are not finite raise, naming the term."""
    values = list(terms.values())
    kinds = set(map(type, values))
    what = "the coefficient of term {!r}".format
    if all(issubclass(k, _INTEGRAL) for k in kinds):
        try:
            return np.array(values, dtype=np.int64)
        except OverflowError:
            pass
    elif all(issubclass(k, _REAL) for k in kinds):
        try:
            arr = np.array(values, dtype=float)
        except OverflowError:
            arr = None
        # Integers among floats are exact here only below 2^53; larger ones are read one by one.
        if arr is not None and not (any(issubclass(k, _INTEGRAL) for k in kinds)
                                    and arr.size and np.abs(arr).max() >= FLOAT_EXACT):
            bad = ~np.isfinite(arr)
            if bad.any():
                k = int(np.flatnonzero(bad)[0])
                raise ValueError(f"{what(keys[k])} is not finite: {values[k]!r}")
            whole = _whole_int64(arr)
            return arr if whole is None else whole
    # Mixed, large or unusual numbers: one by one, naming the first bad one.
    read = [_scalar(c, what(k)) for k, c in zip(keys, values)]
    if all(type(v) is int for v in read):
        return np.array(read, dtype=np.int64)
    return np.array(read, dtype=float)


def _sum_by(codes, values, size, name_of):
    """Sums of ``values`` grouped by ``codes`` (0 .. size-1). Exact for int64
    values: sums beyond the int64 range raise, naming the group."""
    if values.dtype.kind == "f":
        return np.bincount(codes, weights=values, minlength=size)
    if values.size == 0:
        return np.zeros(size, np.int64)
    bound = float(np.abs(values.astype(float)).sum())
    if bound < FLOAT_EXACT:
        return np.bincount(codes, weights=values.astype(float), minlength=size).astype(np.int64)
    if bound < _INT64_SAFE:
        out = np.zeros(size, np.int64)
        np.add.at(out, codes, values)
        return out
    out = np.zeros(size, dtype=object)
    np.add.at(out, codes, values.astype(object))
    return _checked_int64(out, lambda k: f"the coefficient of {name_of(k)} sums to")


def _checked_int64(values, what):
    """An object array of Python ints as int64, or a ValueError naming the first one that does not fit."""
    big = [k for k, v in enumerate(values.tolist()) if abs(v) > INT64_MAX]
    if big:
        raise ValueError(f"{what(big[0])} an integer of {abs(values[big[0]]).bit_length()} bits; "
                         "integer models must fit the signed 64-bit range")
    return values.astype(np.int64)


def _scaled(values, w, name_of):
    """``values * w`` for an int64 array and an int weight, or a ValueError
    naming the first product beyond 64 bits."""
    if w == 1 or values.size == 0:
        return values
    top = max(int(values.max()), -int(values.min()))
    if top * abs(w) <= INT64_MAX:
        return values * w
    return _checked_int64(values.astype(object) * w,
                          lambda k: f"the coefficient of {name_of(k)} times the penalty weight {w} is")


def _array_part(values, w, integral, dtype, name_of):
    """Coefficients of an expression held as arrays, times the weight ``w``."""
    values = values.astype(dtype, copy=False)
    if integral:
        return _scaled(values, w, name_of)
    bad = np.flatnonzero(~np.isfinite(values))
    if bad.size:
        raise ValueError(f"the coefficient of {name_of(bad[0])} is not finite: {values[bad[0]]!r}")
    return values * w if w != 1 else values


def compile_sparse(parts):
    """Compile the weighted sum of expressions ``[(weight, expression), ...]``.

    Returns ``(variables, h, (rows, cols, vals), offset)``: variable names in
    order of first appearance, linear coefficients h, the quadratic
    coefficients as distinct pairs rows < cols (no dense n x n work), and the
    constant, so that value(x) = offset + h.x + sum vals * x[rows] * x[cols].
    For an integer model h and vals are int64 and the offset a Python int,
    all exact; otherwise float64 and a float.
    Terms are read as products of their distinct names; a term of three or
    more distinct names, a coefficient that is not a finite number (or an
    integer beyond 64 bits) or a name that is not a string raises."""
    index: dict = {}
    pieces = []
    offset = 0
    integral = True
    for weight, expr in parts:
        w = _scalar(weight, "a penalty weight")
        off = _scalar(expr.offset, "the offset")
        integral = integral and type(w) is int and type(off) is int
        offset += w * off
        matrix_form = expr._matrix_form() if isinstance(expr, MatrixExpression) else None
        if matrix_form is not None:
            Q, names = matrix_form
            Q = np.asarray(Q)
            if not np.isfinite(Q).all():
                raise ValueError("the QUBO matrix has entries that are not finite")
            whole = _whole_int64(Q)
            integral = integral and whole is not None
            index.update(dict.fromkeys(names))
            pieces.append((w, Q if whole is None else whole, names))
            continue
        index_form = expr._index_form()
        if index_form is not None:  # an expression held as arrays of ids and coefficients
            names, li, lc, qa, qb, qc = index_form
            whole_lc, whole_qc = _whole_int64(lc), _whole_int64(qc)
            if whole_lc is not None and whole_qc is not None:  # whole floats read as integers, as for terms
                lc, qc = whole_lc, whole_qc
            integral = integral and lc.dtype.kind == "i" and qc.dtype.kind == "i"
            index.update(dict.fromkeys(names))
            pieces.append((w, names, li, lc, qa, qb, qc))
            continue
        terms = expr.coefficient
        keys = list(terms)
        if set(map(type, keys)) - {tuple}:
            bad = next(k for k in keys if type(k) is not tuple)
            raise TypeError(f"a term must be a tuple of variable names, got {bad!r}")
        values = _term_values(terms, keys)
        integral = integral and values.dtype.kind == "i"
        lengths = np.fromiter(map(len, keys), np.int64, len(keys))
        flat = list(itertools.chain.from_iterable(keys))
        index.update(dict.fromkeys(flat))
        pieces.append((w, keys, values, lengths, flat))
    variables = list(index)
    bad_names = [v for v in variables if type(v) is not str]
    if bad_names:
        raise TypeError(f"variable names must be strings, got {bad_names[0]!r}")
    n = len(variables)
    pos = {v: i for i, v in enumerate(variables)}
    dtype = np.int64 if integral else np.float64
    if not integral:
        offset = float(offset)
    lin_ids, lin_vals, quad_codes, quad_vals = [], [], [], []
    for piece in pieces:
        if len(piece) == 3:  # a matrix part: its nonzeros, either triangle
            w, Q, names = piece
            Q = Q.astype(dtype, copy=False)
            ids = np.fromiter(map(pos.__getitem__, names), np.int64, len(names))
            r, c = np.nonzero(Q)
            entries = Q[r, c]
            if integral:
                entries = _scaled(entries, w,
                                  lambda k, names=names, r=r, c=c: f"{names[r[k]]}*{names[c[k]]} in the QUBO matrix")
            elif w != 1:
                entries = entries * w
            diag = r == c
            lin_ids.append(ids[r[diag]])
            lin_vals.append(entries[diag])
            r, c = ids[r[~diag]], ids[c[~diag]]
            quad_codes.append(np.minimum(r, c) * n + np.maximum(r, c))
            quad_vals.append(entries[~diag])
            continue
        if len(piece) == 7:  # an expression held as arrays: ids into its own names
            w, names, li, lc, qa, qb, qc = piece
            ids = np.fromiter(map(pos.__getitem__, names), np.int64, len(names))
            li, qa, qb = ids[li], ids[qa], ids[qb]
            lc = _array_part(lc, w, integral, dtype, lambda k, li=li: f"term {(variables[li[k]],)!r}")
            qc = _array_part(qc, w, integral, dtype,
                             lambda k, qa=qa, qb=qb: f"term {tuple(sorted((variables[qa[k]], variables[qb[k]])))!r}")
            lin_ids.append(li)
            lin_vals.append(lc)
            quad_codes.append(np.minimum(qa, qb) * n + np.maximum(qa, qb))
            quad_vals.append(qc)
            continue
        w, keys, values, lengths, flat = piece
        values = values.astype(dtype, copy=False)
        if integral:
            values = _scaled(values, w, lambda k, keys=keys: f"term {keys[k]!r}")
        elif w != 1:
            values = values * w
        ids = np.fromiter(map(pos.__getitem__, flat), np.int64, len(flat))
        starts = np.cumsum(lengths) - lengths
        constant = lengths == 0
        if constant.any():
            offset += sum(values[constant].tolist())
        used = ~constant
        first = ids[starts[used]]
        last = ids[starts[used] + lengths[used] - 1]
        values = values[used]
        used_index = np.flatnonzero(used)
        for k in np.flatnonzero(lengths[used] > 2).tolist():
            key = keys[used_index[k]]
            distinct = sorted({pos[v] for v in key})
            if len(distinct) > 2:
                raise ValueError(f"the term {key!r} has {len(distinct)} variables; "
                                 "reduce higher-order terms first (orvane.hobo.HoboModel)")
            first[k], last[k] = distinct[0], distinct[-1]
        linear = first == last
        lin_ids.append(first[linear])
        lin_vals.append(values[linear])
        quad = ~linear
        quad_codes.append(np.minimum(first[quad], last[quad]) * n + np.maximum(first[quad], last[quad]))
        quad_vals.append(values[~linear])
    if lin_ids:
        h = _sum_by(np.concatenate(lin_ids), np.concatenate(lin_vals).astype(dtype, copy=False), n,
                    lambda i: f"term {(variables[i],)!r}")
    else:
        h = np.zeros(n, dtype)
    codes = np.concatenate(quad_codes) if quad_codes else np.zeros(0, np.int64)
    vals = np.concatenate(quad_vals).astype(dtype, copy=False) if quad_vals else np.zeros(0, dtype)
    # Repeated pairs summed: sort once, then one sum per distinct pair.
    pairs, inverse = np.unique(codes, return_inverse=True)
    vals = _sum_by(inverse.ravel(), vals, pairs.size,
                   lambda k: f"term {(variables[pairs[k] // n], variables[pairs[k] % n])!r}")
    cancelled = vals == 0
    if cancelled.any():
        pairs, vals = pairs[~cancelled], vals[~cancelled]
    if not integral and not (np.isfinite(vals).all() and np.isfinite(h).all() and math.isfinite(offset)):
        raise ValueError(_OVERFLOW)
    logger.debug("compiled %s parts into %s variables (%s)", len(pieces), n, "integer" if integral else "float")
    return variables, h, (pairs // max(n, 1), pairs % max(n, 1), vals), offset


def _float_offset(offset):
    """An integer model's offset as a float when that is exact, else the int itself."""
    return float(offset) if abs(offset) <= FLOAT_EXACT else offset


def qubo_triplets(h, quadratic):
    """``(rows, cols, vals)`` of the upper-triangular QUBO matrix: the
    quadratic pairs and the non-zero linear terms on the diagonal."""
    rows, cols, vals = quadratic
    diag = np.flatnonzero(h)
    return (np.concatenate([rows, diag]), np.concatenate([cols, diag]), np.concatenate([vals, h[diag]]))


def qubo_matrix_dtype(h, quadratic, offset):
    """float64 unless the model is integer and a float64 would round it (then int64)."""
    vals = quadratic[2]
    if vals.dtype.kind == "f":
        return np.float64
    top = max([0] + [max(int(a.max()), -int(a.min())) for a in (h, vals) if a.size])
    return np.float64 if top <= FLOAT_EXACT and abs(offset) <= FLOAT_EXACT else np.int64


_NOT_FLOAT_EXACT = ("the model's integer coefficients are too large for an exact float64 Ising matrix (its "
                    "energies or its constant reach beyond 2^53); solve_qubo solves it exactly, or scale the "
                    "model down")
_NOT_INT64_EXACT = ("the model's integer coefficients are too large to solve exactly: its Ising energies reach "
                    "beyond 64 bits; scale the model down")


def ising_terms(h, quadratic, offset):
    """The Ising form with the extra spin as terms: ``((rows, cols, couplings),
    field, offset, scale)`` with J[r, c] = J[c, r] = coupling, J[i, n] = J[n, i]
    = field[i], and value(x) = (-(s^T J s) + offset) / scale.

    Float models, and integer models whose form is exact in float64, give
    float64 terms and scale 1. Other integer models give int64 terms of 8 J
    and scale 8 (an int offset), exact while the sum of |8 J| fits 63 bits;
    beyond that a ValueError."""
    rows, cols, vals = quadratic
    n = h.shape[0]
    if vals.dtype.kind == "f":
        field = -(h / 2 + (np.bincount(rows, vals, n) + np.bincount(cols, vals, n)) / 4) / 2
        ising_offset = float(offset + h.sum() / 2 + vals.sum() / 4)
        if not (np.isfinite(field).all() and math.isfinite(ising_offset)):
            raise ValueError(_OVERFLOW)
        return (rows, cols, vals * -0.125), field, ising_offset, 1  # exact: a power of two
    # Integer model: the form times 8 is integral. Its magnitude bounds every sum below.
    bound = 6 * float(np.abs(vals.astype(float)).sum()) + 4 * float(np.abs(h.astype(float)).sum())
    if bound < _INT64_SAFE:
        if bound < FLOAT_EXACT:
            row_sums = (np.bincount(rows, vals.astype(float), n) + np.bincount(cols, vals.astype(float), n))
        else:
            row_sums = np.zeros(n, np.int64)
            np.add.at(row_sums, rows, vals)
            np.add.at(row_sums, cols, vals)
        field8 = -(2 * h + row_sums.astype(np.int64))
        magnitude = int(2 * np.abs(vals).sum() + 2 * np.abs(field8).sum())
    else:
        row_sums = np.zeros(n, dtype=object)
        np.add.at(row_sums, rows, vals.astype(object))
        np.add.at(row_sums, cols, vals.astype(object))
        field8 = -(2 * h.astype(object) + row_sums)
        magnitude = 2 * sum(abs(v) for v in vals.tolist()) + 2 * sum(abs(v) for v in field8.tolist())
        if magnitude > INT64_MAX - 8:
            raise ValueError(_NOT_INT64_EXACT)
        field8 = field8.astype(np.int64)
    offset8 = 8 * offset + 4 * sum(h.tolist()) + 2 * sum(vals.tolist())
    if magnitude > INT64_MAX - 8:
        raise ValueError(_NOT_INT64_EXACT)
    if magnitude < FLOAT_EXACT and abs(offset8) < FLOAT_EXACT:
        return (rows, cols, vals * -0.125), field8 / 8, offset8 / 8, 1
    return (rows, cols, -vals), field8, offset8, 8


def _dense_ising(n, pairs, field):
    rows, cols, couplings = pairs
    J = np.zeros((n + 1, n + 1), dtype=couplings.dtype)
    J[rows, cols] = J[cols, rows] = couplings
    J[:n, n] = J[n, :n] = field
    return J


def _sparse_matrix(size, rows, cols, vals):
    """A ``scipy.sparse.csr_array`` with sorted indices from distinct (row, col) entries."""
    import scipy.sparse as sp

    matrix = sp.coo_array((vals, (rows, cols)), shape=(size, size)).tocsr()
    matrix.sort_indices()
    return matrix


def _sparse_ising(n, pairs, field):
    rows, cols, couplings = pairs
    linked = np.flatnonzero(field)
    extra = np.full(linked.size, n, np.int64)
    return _sparse_matrix(n + 1, np.concatenate([rows, cols, linked, extra]),
                          np.concatenate([cols, rows, extra, linked]),
                          np.concatenate([couplings, couplings, field[linked], field[linked]]))


def _wants_sparse(n_spins, nnz) -> bool:
    """compile_ising's rule (see SPARSE_MIN_SPINS)."""
    if n_spins > SPARSE_MIN_SPINS and nnz <= SPARSE_MAX_DENSITY * n_spins * n_spins:
        return True
    from orvane.common._machine import available_memory

    available = available_memory()
    return available is not None and 8 * n_spins * n_spins > DENSE_MEMORY_SHARE * available


class IsingForm(NamedTuple):
    """A model compiled for an Ising solver (see ``compile_ising``).

    value(x) = (-(s^T matrix s) + offset) / scale for the spins s of x (the
    last spin the extra one). ``scale`` is 1 (a float64 matrix, a float
    offset) or 8 (an int64 matrix of 8 J and an int offset, for integer
    models too large for an exact float64 form). ``matrix`` is a numpy array
    or a ``scipy.sparse.csr_array``.
    """

    matrix: object
    variables: list
    offset: object
    scale: int

    @property
    def sparse(self) -> bool:
        return is_sparse(self.matrix)

    def values(self, solutions) -> np.ndarray:
        """The model's value at each row of spins: floats for scale 1; exact
        integers (int64, or Python ints in an object array beyond that) for
        scale 8."""
        S = np.asarray(solutions, dtype=np.int64).reshape(-1, len(self.variables) + 1)
        if self.scale == 1:
            return ising_energies(self.matrix, S) + self.offset
        # The summed |entries| fit int64 (checked when compiled), so no partial sum wraps.
        if self.sparse:
            energies8 = -np.einsum("ik,ki->k", self.matrix @ S.T, S)
        else:
            energies8 = -np.einsum("ki,ij,kj->k", S, self.matrix, S)
        whole, rest = divmod(self.offset, self.scale)
        tail = (energies8 + rest) // self.scale
        if abs(whole) > INT64_MAX // 2:
            return tail.astype(object) + whole
        return tail + whole

    def value(self, values, k):
        """Entry ``k`` of ``values()`` as a Python float (scale 1) or int (scale 8)."""
        return float(values[k]) if self.scale == 1 else int(values[k])


def compile_ising(model, sparse=None) -> IsingForm:
    """The Ising form of a ``QuboModel`` (or an expression) for a solver.

    ``sparse=None`` chooses: a ``scipy.sparse.csr_array`` when the matrix has
    more than ``SPARSE_MIN_SPINS`` spins and at most ``SPARSE_MAX_DENSITY`` of
    its entries are non-zero, or when the dense matrix would take more than
    ``DENSE_MEMORY_SHARE`` of the memory available now; a numpy array
    otherwise. ``True``/``False`` force the choice. Neither path builds the
    other form. Integer models are exact: where a float64 form would round,
    the matrix is int64 and scaled by 8 (``scale``); beyond 64 bits a
    ValueError."""
    if isinstance(model, BinaryExpression):
        model = QuboModel(model)
    if not isinstance(model, QuboModel):
        raise TypeError(f"compile_ising: expected a QuboModel, got {type(model).__name__}")
    variables, h, quadratic, offset = compile_sparse(model._parts())
    model.variables = variables
    pairs, field, ising_offset, scale = ising_terms(h, quadratic, offset)
    n = len(variables)
    if sparse is None:
        sparse = _wants_sparse(n + 1, 2 * pairs[2].size + 2 * int(np.count_nonzero(field)))
    build = _sparse_ising if sparse else _dense_ising
    matrix = build(n, pairs, field)
    logger.debug("Ising form: %s spins, %s, scale %s", n + 1, "sparse" if sparse else "dense", scale)
    return IsingForm(matrix, variables, ising_offset, scale)


# -- dimod interop ------------------------------------------------------------------

def to_dimod(model):
    """A ``dimod.BinaryQuadraticModel`` (BINARY) with the same value for every
    assignment: a ``QuboModel`` (its penalised objective) or an expression.
    Built from the compiled terms (no dense matrix). Variables read from a BQM
    by ``from_dimod`` get their original labels back (``model.labels``);
    integer models too large for float64 give a BQM of Python ints (dtype object)."""
    import dimod

    if isinstance(model, BinaryExpression):
        model = QuboModel(model)
    if not isinstance(model, QuboModel):
        raise TypeError(f"to_dimod: expected a QuboModel or BinaryExpression, got {type(model).__name__}")
    variables, h, quadratic, offset = compile_sparse(model._parts())
    labels = getattr(model, "labels", None) or {}
    order = [labels.get(v, v) for v in variables]
    if qubo_matrix_dtype(h, quadratic, offset) is np.int64:
        bqm = dimod.BinaryQuadraticModel(dimod.BINARY, dtype=object)
        bqm.add_variables_from(zip(order, h.tolist()))
        rows, cols, vals = quadratic
        bqm.add_interactions_from(zip([order[i] for i in rows.tolist()], [order[j] for j in cols.tolist()],
                                      vals.tolist()))
        bqm.offset = offset
        return bqm
    return dimod.BinaryQuadraticModel.from_numpy_vectors(
        h.astype(float), (quadratic[0], quadratic[1], quadratic[2].astype(float)), float(offset), dimod.BINARY,
        variable_order=order)


def label_name(label) -> str:
    """The variable name ``from_dimod`` gives a BQM label: strings stay as
    they are; an integer k becomes ``x[k]``; a tuple of integers and strings
    becomes ``x[i][j]...`` (as ``binary_array`` names); anything else
    ``x[<its text>]``."""
    if isinstance(label, str):
        return str(label)
    if isinstance(label, tuple) and label and all(isinstance(p, (str, numbers.Integral)) for p in label):
        return "x" + "".join(f"[{p}]" for p in label)
    return f"x[{label}]"


def from_dimod(bqm) -> QuboModel:
    """A ``QuboModel`` whose objective equals the BQM for every 0/1 assignment.
    A SPIN model is converted to BINARY first. Variables are named by
    ``label_name`` (``0`` becomes ``x[0]``, ``(1, 2)`` becomes ``x[1][2]``,
    strings stay); ``model.labels`` maps each name back to its label, and
    ``to_dimod`` restores the labels. Read straight from the BQM's linear
    and quadratic parts."""
    import dimod

    if bqm.vartype is not dimod.BINARY:
        bqm = bqm.change_vartype(dimod.BINARY, inplace=False)
    labels = {}
    for v in bqm.variables:
        name = label_name(v)
        if name in labels:
            raise ValueError(f"the labels {labels[name]!r} and {v!r} of the model would both be named {name!r}")
        labels[name] = v
    name = {v: k for k, v in labels.items()}
    terms = {(name[v],): _bqm_number(b) for v, b in bqm.linear.items()}
    for (u, v), b in bqm.quadratic.items():
        a, c = name[u], name[v]
        terms[(a, c) if a < c else (c, a)] = _bqm_number(b)
    model = QuboModel(BinaryExpression(terms, _bqm_number(bqm.offset)))
    model.labels = labels
    return model


def _bqm_number(b):
    """A BQM bias as a plain Python number (ints kept exact)."""
    return b if type(b) is int else float(b)
