"""Constraints of binary models.

A constraint is a penalty expression P that is 0 for the assignments that
satisfy it and positive for the others; a model adds ``weight * P`` to its
objective. ``Constraint`` is what the user states (P and its default weight);
when a model compiles its constraints it turns each one into a *made*
constraint, an object of the model's constraint handler class:
``PenaltyConstraint`` (fixed weight) by default, ``PenaltyMethodConstraint``
(adjustable weight) for the penalty-method loop.

Helpers for the common forms:

- ``equality(expr, value)``: (expr - value)^2.
- ``one_hot(variables)``: exactly one of the variables is 1, (sum - 1)^2.
- ``less_equal(expr, bound)`` / ``greater_equal(expr, bound)`` for integer
  coefficients: expr + slack = bound with a binary-encoded slack
  ``sum 2^k s_k`` (the last weight cut so that the slack never exceeds its
  range), squared. Slack variables are named ``<name>_slack[k]``; an
  assignment satisfies the constraint only with the matching slack value,
  which any minimiser of the penalty picks.
"""
from __future__ import annotations

import itertools
import math
import numbers

import numpy as np

from orvane._errors import OrvaneError
from orvane.core._arrays import each_element, lines_along
from orvane.core._expression import BinaryExpression, binary, get_val, quicksum

# Values of a penalty expression at or below this count as zero.
SATISFIED_TOLERANCE = 1e-9

# Weight rule of PenaltyMethodConstraint: a violated constraint's weight is
# doubled, a satisfied one's multiplied by 0.9; weights stay within
# [MIN_FACTOR, MAX_FACTOR] times the starting weight.
PENALTY_UP = 2.0
PENALTY_DOWN = 0.9
MIN_FACTOR = 0.1
MAX_FACTOR = 1e6

_slack_ids = itertools.count()


def _check_expression(expression, what="constraint"):
    if not isinstance(expression, BinaryExpression):
        raise TypeError(f"a {what} needs a BinaryExpression, got {type(expression).__name__}")


class Constraint:
    """A penalty expression (``left_operand``) and its default weight
    (``default_penalty``). Satisfied when the expression's value is 0.
    ``slack_variables`` names the variables the constraint introduces itself
    (the slack of an inequality); a model refuses them when it already uses
    those names elsewhere."""

    slack_variables: tuple = ()

    def __init__(self, expression, penalty=1.0):
        _check_expression(expression)
        self.left_operand = expression
        self.default_penalty = penalty

    def is_satisfied(self, solution_dict) -> bool:
        return abs(get_val(self.left_operand, solution_dict)) <= SATISFIED_TOLERANCE

    def __repr__(self):
        return f"Constraint({self.left_operand!s}, penalty={self.default_penalty!r})"


class PenaltyConstraint:
    """A made constraint with a fixed weight: ``constraint_expr`` and ``penalty``.

    ``is_satisfied(solution)`` records the expression's value for that
    solution: ``current_value`` becomes ``penalty * value`` (the constraint's
    share of the penalised objective) and ``pre_constr_val`` the value recorded
    by the previous call.
    """

    def __init__(self, expression, penalty, model=None):
        _check_expression(expression)
        self.constraint_expr = expression
        self.penalty = penalty
        self.model = model
        self.initialize()

    def initialize(self):
        """Forget recorded values (the weight is kept)."""
        self.current_value = 0.0
        self.pre_constr_val = 0.0
        self._value = 0.0

    def is_satisfied(self, solution_dict) -> bool:
        value = get_val(self.constraint_expr, solution_dict)
        self.pre_constr_val, self._value = self._value, value
        self.current_value = self.penalty * value
        return abs(value) <= SATISFIED_TOLERANCE

    def __repr__(self):
        return f"{type(self).__name__}({self.constraint_expr!s}, {self.penalty!r})"


class PenaltyMethodConstraint(PenaltyConstraint):
    """A made constraint whose weight the penalty-method loop adjusts.

    ``penalize_more()`` multiplies the weight by ``PENALTY_UP`` (a weight of 0
    becomes 1), ``penalize_less()`` by ``PENALTY_DOWN``; the weight stays
    within ``MIN_FACTOR`` and ``MAX_FACTOR`` times the starting weight.
    ``current_value`` keeps the weight at which the last solution was
    evaluated, so the loop can subtract it from that solution's value.
    """

    def __init__(self, expression, penalty, model=None):
        if not isinstance(penalty, numbers.Real) or not math.isfinite(penalty):
            raise ValueError(f"a penalty weight must be a finite number, got {penalty!r}")
        super().__init__(expression, penalty, model)
        self.initial_penalty = penalty

    def _bounds(self):
        base = abs(self.initial_penalty) or 1.0
        return MIN_FACTOR * base, MAX_FACTOR * base

    def penalize_more(self):
        low, high = self._bounds()
        self.penalty = min(max(self.penalty * PENALTY_UP, low), high)

    def penalize_less(self):
        low, high = self._bounds()
        self.penalty = min(max(self.penalty * PENALTY_DOWN, low), high)


# -- helpers for the common forms ----------------------------------------------

def equality(expression, value=0, penalty=1.0) -> Constraint:
    """``expression == value`` as the squared penalty (expression - value)^2.
    An array of expressions (``x.sum(axis=1)``, ``A @ x``) gives a list of
    constraints, one per element, with ``value`` broadcast over them."""
    if isinstance(expression, np.ndarray):
        return each_element(equality, expression, value, penalty, named=False)
    _check_expression(expression)
    diff = expression - value
    return Constraint(diff * diff, penalty)


def one_hot(variables, penalty=1.0, axis=None) -> Constraint:
    """Exactly one of ``variables`` (expressions, usually single variables) is 1.
    With ``axis``, ``variables`` is an array and the result a list: one
    constraint per line along ``axis`` (``axis=1``: one per row of a 2-D array)."""
    if axis is not None:
        return [one_hot(line, penalty) for line in lines_along(variables, axis)]
    return equality(quicksum(variables), 1, penalty)


def _integer_range(expression):
    """(lowest, highest) value of a linear-or-higher expression with integer
    coefficients over all assignments, taken term by term."""
    low = high = expression.offset
    for c in expression.coefficient.values():
        if isinstance(c, bool) or not isinstance(c, numbers.Integral):
            raise TypeError("inequality constraints need integer coefficients and offset; "
                            f"scale the expression first (got {c!r})")
        if c < 0:
            low += c
        else:
            high += c
    if not isinstance(low, numbers.Integral):
        raise TypeError("inequality constraints need integer coefficients and offset; "
                        f"scale the expression first (got offset {expression.offset!r})")
    return low, high


def less_equal(expression, bound, penalty=1.0, name=None) -> Constraint:
    """``expression <= bound`` (integer coefficients) with a binary slack:
    (expression + slack - bound)^2, slack in 0 .. bound - min(expression).
    The slack variables are named ``<name>_slack[k]``; without ``name`` a
    fresh ``ineq<i>`` is used, so two inequalities never share slack. A slack
    name that ``expression`` already uses is refused here, and one that the
    model uses elsewhere when the model compiles its constraints.

    An always-true inequality gives an empty penalty; an impossible one raises
    ``ValueError``. An array of expressions gives a list of constraints, one
    per element (``bound`` broadcast, slack of element k named ``<name>[k]_slack[j]``)."""
    if isinstance(expression, np.ndarray):
        return each_element(less_equal, expression, bound, penalty, name)
    _check_expression(expression)
    if isinstance(bound, bool) or not isinstance(bound, numbers.Integral):
        raise TypeError(f"the bound of an inequality must be an integer, got {bound!r}")
    low, high = _integer_range(expression)
    if low > bound:
        raise ValueError(f"{expression} <= {bound} cannot hold: the expression is at least {low}")
    if high <= bound:
        return Constraint(BinaryExpression({}, 0), penalty)
    if name is None:
        name = f"ineq{next(_slack_ids)}"
    span = bound - low
    slack, names, weight, k = [], [], 1, 0
    while span > 0:
        w = min(weight, span)
        names.append(f"{name}_slack[{k}]")
        slack.append(w * binary(names[-1]))
        span -= w
        weight *= 2
        k += 1
    taken = set(expression.get_variables()).intersection(names)
    if taken:
        raise OrvaneError(f"the slack variable {min(taken)!r} of the inequality is already a variable of its "
                          "expression; give the inequality another name")
    diff = quicksum([expression, *slack, -bound])
    constraint = Constraint(diff * diff, penalty)
    constraint.slack_variables = tuple(names)
    return constraint


def greater_equal(expression, bound, penalty=1.0, name=None) -> Constraint:
    """``expression >= bound``: ``less_equal(-expression, -bound)``; arrays as there."""
    if isinstance(expression, np.ndarray):
        return each_element(greater_equal, expression, bound, penalty, name)
    _check_expression(expression)
    return less_equal(-expression, -bound, penalty, name)
