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

import numpy as np

from orvane.core._constraint import Constraint, PenaltyConstraint
from orvane.core._expression import BinaryExpression, MatrixExpression, format_expression, quicksum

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
            raise TypeError(f"expected a Constraint, got {type(constraint).__name__}")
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
    ``compiled`` tells whether the constraints have been made.
    """

    def __init__(self, expression=None):
        super().__init__(expression)
        self._qubo_expr_made = None
        self.variables = None
        self.compiled = False
        self.made = False

    @classmethod
    def from_matrix(cls, matrix, names=None, offset=0) -> "QuboModel":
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

    def to_qubo(self):
        """``(Q, variables, offset)``: value(x) = x^T Q x + offset with Q upper triangular."""
        variables, h, upper, offset = compile_parts(self._parts())
        self.variables = variables
        upper[np.diag_indices_from(upper)] = h
        return upper, variables, offset

    def to_ising(self):
        """``(J, variables, offset)``: J is (n+1) x (n+1), the last spin the extra one;
        value(x) = -(s^T J s) + offset with x_i = (1 + s_i s_n) / 2."""
        variables, h, quadratic, offset = compile_sparse(self._parts())
        self.variables = variables
        J, ising_offset = qubo_to_ising(h, quadratic, offset)
        return J, variables, ising_offset

    def decode(self, spins, variables=None) -> dict:
        """The 0/1 solution by variable name of one row of the Ising matrix's spins."""
        variables = self.variables if variables is None else variables
        s = np.asarray(spins, dtype=np.int64)
        x = (1 + s[:-1] * s[-1]) // 2
        return dict(zip(variables, x.tolist()))


# -- compilation -----------------------------------------------------------------

def _finite(value, what) -> float:
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{what} is not a number: {value!r}") from None
    if not np.isfinite(v):
        raise ValueError(f"{what} is not finite: {value!r}")
    return v


def _term_values(terms: dict, keys: list) -> np.ndarray:
    try:
        values = np.array(list(terms.values()), dtype=float)
    except (TypeError, ValueError):
        values = None
    if values is None or values.shape != (len(keys),):
        values = np.array([_finite(c, f"the coefficient of term {t!r}") for t, c in terms.items()])
    bad = ~np.isfinite(values)
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        raise ValueError(f"the coefficient of term {keys[k]!r} is not finite: {terms[keys[k]]!r}")
    return values


_OVERFLOW = "the model's coefficients overflow a double when they are combined; scale the model down"


def compile_parts(parts):
    """``(variables, h, upper, offset)`` of compile_sparse with the quadratic
    coefficients as a dense strictly upper-triangular matrix."""
    variables, h, (rows, cols, vals), offset = compile_sparse(parts)
    upper = np.zeros((len(variables), len(variables)))
    upper[rows, cols] = vals
    return variables, h, upper, offset


def compile_sparse(parts):
    """Compile the weighted sum of expressions ``[(weight, expression), ...]``.

    Returns ``(variables, h, (rows, cols, vals), offset)``: variable names in
    order of first appearance, linear coefficients h, the quadratic
    coefficients as distinct pairs rows < cols (no dense n x n work), and the
    constant, so that value(x) = offset + h.x + sum vals * x[rows] * x[cols].
    Terms are read as products of their distinct names; a term of three or
    more distinct names, a coefficient that is not a finite number or a name
    that is not a string raises."""
    index: dict = {}
    pieces = []
    offset = 0.0
    for weight, expr in parts:
        w = _finite(weight, "a penalty weight")
        offset += w * _finite(expr.offset, "the offset")
        matrix_form = expr._matrix_form() if isinstance(expr, MatrixExpression) else None
        if matrix_form is not None:
            Q, names = matrix_form
            if not np.isfinite(Q).all():
                raise ValueError("the QUBO matrix has entries that are not finite")
            index.update(dict.fromkeys(names))
            pieces.append((w, Q, names))
            continue
        terms = expr.coefficient
        keys = list(terms)
        if set(map(type, keys)) - {tuple}:
            bad = next(k for k in keys if type(k) is not tuple)
            raise TypeError(f"a term must be a tuple of variable names, got {bad!r}")
        values = _term_values(terms, keys)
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
    lin_ids, lin_vals, quad_codes, quad_vals = [], [], [], []
    h = np.zeros(n)
    for piece in pieces:
        if len(piece) == 3:  # a matrix part: its nonzeros, either triangle
            w, Q, names = piece
            ids = np.fromiter(map(pos.__getitem__, names), np.int64, len(names))
            h[ids] += w * np.diag(Q)
            r, c = np.nonzero(Q)
            keep = r != c
            r, c = ids[r[keep]], ids[c[keep]]
            quad_codes.append(np.minimum(r, c) * n + np.maximum(r, c))
            quad_vals.append(w * Q[np.nonzero(Q)][keep])
            continue
        w, keys, values, lengths, flat = piece
        if w != 1:
            values = values * w
        ids = np.fromiter(map(pos.__getitem__, flat), np.int64, len(flat))
        starts = np.cumsum(lengths) - lengths
        constant = lengths == 0
        if constant.any():
            offset += float(values[constant].sum())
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
        h += np.bincount(np.concatenate(lin_ids), weights=np.concatenate(lin_vals), minlength=n)
    codes = np.concatenate(quad_codes) if quad_codes else np.zeros(0, np.int64)
    vals = np.concatenate(quad_vals) if quad_vals else np.zeros(0)
    # Repeated pairs summed: sort once, then one bincount over the distinct pairs.
    pairs, inverse = np.unique(codes, return_inverse=True)
    vals = np.bincount(inverse, weights=vals, minlength=pairs.size)
    cancelled = vals == 0
    if cancelled.any():
        pairs, vals = pairs[~cancelled], vals[~cancelled]
    if not (np.isfinite(vals).all() and np.isfinite(h).all() and math.isfinite(offset)):
        raise ValueError(_OVERFLOW)
    logger.debug("compiled %s parts into %s variables", len(pieces), n)
    return variables, h, (pairs // max(n, 1), pairs % max(n, 1), vals), offset


def qubo_to_ising(h, quadratic, offset):
    """``(J, offset)`` of the Ising form with one extra spin (last) that carries
    the linear terms; ``quadratic`` is ``(rows, cols, vals)`` with rows < cols.
    For integer coefficients every entry is exact."""
    rows, cols, vals = quadratic
    n = h.shape[0]
    J = np.zeros((n + 1, n + 1))
    J[rows, cols] = J[cols, rows] = vals * -0.125  # exact: a power of two
    field = h / 2 + (np.bincount(rows, vals, n) + np.bincount(cols, vals, n)) / 4
    J[:n, n] = J[n, :n] = -field / 2
    ising_offset = float(offset + h.sum() / 2 + vals.sum() / 4)
    if not (np.isfinite(field).all() and math.isfinite(ising_offset)):
        raise ValueError(_OVERFLOW)
    return J, ising_offset


# -- dimod interop ------------------------------------------------------------------

def to_dimod(model):
    """A ``dimod.BinaryQuadraticModel`` (BINARY) with the same value for every
    assignment: a ``QuboModel`` (its penalised objective) or an expression."""
    import dimod

    if isinstance(model, BinaryExpression):
        model = QuboModel(model)
    if not isinstance(model, QuboModel):
        raise TypeError(f"to_dimod: expected a QuboModel or BinaryExpression, got {type(model).__name__}")
    variables, h, (rows, cols, vals), offset = compile_sparse(model._parts())
    return dimod.BinaryQuadraticModel.from_numpy_vectors(
        h, (rows, cols, vals), offset, dimod.BINARY, variable_order=variables)


def from_dimod(bqm) -> QuboModel:
    """A ``QuboModel`` whose objective equals the BQM for every 0/1 assignment.
    A SPIN model is converted to BINARY first; labels that are not strings are
    turned into their text form."""
    import dimod

    if bqm.vartype is not dimod.BINARY:
        bqm = bqm.change_vartype(dimod.BINARY, inplace=False)
    name = {v: v if type(v) is str else str(v) for v in bqm.variables}
    if len(set(name.values())) != len(name):
        raise ValueError("two labels of the model have the same text form")
    terms = {(name[v],): float(b) for v, b in bqm.linear.items()}
    for (u, v), b in bqm.quadratic.items():
        a, c = name[u], name[v]
        terms[(a, c) if a < c else (c, a)] = float(b)
    return QuboModel(BinaryExpression(terms, float(bqm.offset)))
