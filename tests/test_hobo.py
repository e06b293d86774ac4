"""HoboModel: normalisation, auxiliary variables, pair choice, reduction to a
QUBO model, and the reduced model's minimum against plain enumeration."""
import collections
import itertools
import math
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from orvane.classical import BruteForceOptimizer
from orvane.core import BinaryExpression, Constraint, OrvaneError, QuboModel, binary, get_val
from orvane.hobo import HoboModel
from orvane.hobo._hoboreduce import _get_expr_tuple_sorted

a, b, c, d = (binary(v) for v in "abcd")


def expr(terms, offset=0):
    return BinaryExpression(terms, offset)


class Sym:
    """A symbolic coefficient: equal to 0 when asked, yet not a number."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return other == 0 or (isinstance(other, Sym) and other.text == self.text)

    __hash__ = object.__hash__

    def __add__(self, other):
        return Sym(f"({self.text} + {other})")

    def __radd__(self, other):
        return self if other == 0 else Sym(f"({other} + {self.text})")

    def __mul__(self, other):
        return Sym(f"{self.text}*{other}")

    __rmul__ = __mul__

    def __repr__(self):
        return self.text


# ---------------------------------------------------------------- normalisation


@pytest.mark.parametrize("terms, offset, expected", [
    # the two forms of a*b cancel and vanish; the repeated a collapses
    ({("b", "a"): 2, ("a", "b"): -2, ("a", "a", "c"): 1}, 0, {("a", "c"): 1}),
    # a term that cancels and comes back starts afresh at the end
    ({("a", "b"): 1, ("b", "a"): -1, ("c",): 1, ("b", "a", "b"): 2.5}, 7, {("c",): 1, ("a", "b"): 2.5}),
    # only plain numbers are dropped at 0: a Fraction stays, a float 0.0 goes
    ({("a",): Fraction(0), ("b",): 0.0, ("c",): np.float64(0.0)}, 0, {("a",): Fraction(0)}),
    ({(): 4, ("z", "y", "x"): 1}, 0, {(): 4, ("x", "y", "z"): 1}),
])
def test_normalisation(terms, offset, expected):
    source = expr(terms, offset)
    before = dict(source.coefficient)
    out = _get_expr_tuple_sorted(source)
    assert out.coefficient == expected and list(out.coefficient) == list(expected)
    assert out.offset == offset and out is not source and source.coefficient == before


def test_symbolic_coefficients_survive_normalisation_and_reduction():
    s = Sym("s")
    out = _get_expr_tuple_sorted(expr({("b", "a"): s}))
    assert out.coefficient[("a", "b")] is s
    model = HoboModel(expr({("a", "b", "c"): s, ("c", "d"): 1}))
    reduced = model._reduce_expression(model.objective)
    assert reduced.coefficient[("_a_b", "c")] is s and reduced.coefficient[("c", "d")] == 1


# ---------------------------------------------------------------- auxiliary variables


def test_merged_tags_depend_only_on_the_product():
    m = HoboModel(a)
    assert m._get_merged_tag("a", "b") == "_a_b" and m._hobo_var_dict == {"_a_b": {"a", "b"}}
    assert m._get_merged_tag("b", "a") == "_a_b"
    assert m._get_merged_tag("_a_b", "a") == "_a_b" and m._get_merged_tag("b", "_a_b") == "_a_b"
    assert m._gen_auxiliary_with_set("_a_b", "a") == "_a_b" and m._hobo_constraints == {}
    m._get_merged_tag("b", "c")
    assert m._get_merged_tag("_a_b", "c") == m._get_merged_tag("a", "_b_c") == "_a_b_c"
    assert m._hobo_var_dict["_a_b_c"] == {"a", "b", "c"}


def test_auxiliary_constraint_is_zero_exactly_on_the_product():
    m = HoboModel(a, hobo_default_penalty=7)
    assert m._create_auxiliary_variable(("b", "a")) == "_a_b"
    con = m._hobo_constraints["_a_b"]
    assert isinstance(con, Constraint) and con.default_penalty == 7
    p = con.left_operand
    assert list(p.coefficient.items()) == [(("b", "a"), 1), (("_a_b", "b"), -2), (("_a_b", "a"), -2),
                                           (("_a_b",), 3)]
    values = {(x0, x1, y): get_val(p, {"b": x0, "a": x1, "_a_b": y})
              for x0, x1, y in itertools.product((0, 1), repeat=3)}
    assert values == {(0, 0, 0): 0, (0, 1, 0): 0, (1, 0, 0): 0, (1, 1, 1): 0,
                      (0, 0, 1): 3, (0, 1, 1): 1, (1, 0, 1): 1, (1, 1, 0): 1}


def test_an_auxiliary_name_that_would_stand_for_two_products_is_refused():
    m = HoboModel(a)
    m._gen_auxiliary_with_set("a", "b")
    m._gen_auxiliary_with_set("_a_b", "c")
    with pytest.raises(OrvaneError, match=r"'_a_b_c' for a_b \* c already stands for the product of \['a', 'b', 'c'\]"):
        m._gen_auxiliary_with_set("a_b", "c")
    assert m._hobo_constraints["_a_b_c"].left_operand.coefficient[("_a_b", "c")] == 1
    # the same clash met inside a reduction, and an auxiliary name that is already a variable
    with pytest.raises(OrvaneError, match="already stands for"):
        HoboModel(a * b * c).reduce([("a", "b"), ("_a_b", "c"), ("a_b", "c")])
    with pytest.raises(OrvaneError, match="'_a_b' for a \\* b has the name of a variable"):
        HoboModel(a * b * c + binary("_a_b") * d).reduce()


@pytest.mark.parametrize("residual, violated", [(1e-5, 1), (0.999e-5, 0), (-1e-5, 1), (math.nan, 0)])
def test_verify_threshold(residual, violated):
    m = HoboModel(a)
    m._reduction_map = {("a", "b"): "_a_b"}
    count, residuals = m.verify_hobo_constraint({"a": residual, "b": 1.0, "_a_b": 0.0})
    assert count == violated and len(residuals) == 1


def test_verify_reads_missing_variables_as_zero_and_keeps_the_last_residual():
    m = HoboModel(a)
    m._reduction_map = {("a", "b"): "_a_b", ("_a_b", "c"): "_a_b_c", ("a", "_b_c"): "_a_b_c"}
    count, residuals = m.verify_hobo_constraint({"a": 1, "b": 1, "c": 1, "_a_b": 1, "_a_b_c": 1})
    # (a, _b_c): _b_c is missing -> 1 * 0.0 - 1
    assert count == 1 and residuals == {"_a_b": 0, "_a_b_c": -1.0}


def test_text_form():
    plain = HoboModel(a * b + c)
    plain.add_constraint(Constraint(a * b * c), name="k")
    assert str(plain) == super(HoboModel, plain).__str__()
    m = HoboModel(2 * a * b * c + 3 * a * b * d + c * d)
    m.reduce()
    assert str(m) == super(HoboModel, m).__str__() + "\nSubject to (hobo constraints):\n_a_b := a * b"


# ---------------------------------------------------------------- pair choice and reduction


def test_worked_reduction():
    m = HoboModel(2 * a * b * c + 3 * a * b * d + c * d)
    q = m.reduce()
    assert isinstance(m._pair_frequencies, collections.Counter) and m._pair_frequencies[("x", "y")] == 0
    assert ("x", "y") not in m._pair_frequencies  # reading does not insert
    assert list(m._pair_frequencies.items()) == [(("a", "b"), 2), (("a", "c"), 1), (("b", "c"), 1),
                                                 (("a", "d"), 1), (("b", "d"), 1), (("c", "d"), 1)]
    assert m._reduction_map == {("a", "b"): "_a_b"} and m._hobo_var_dict == {"_a_b": {"a", "b"}}
    assert isinstance(q, QuboModel) and q.compiled and q.made
    assert q.objective.coefficient == {("_a_b", "c"): 2, ("_a_b", "d"): 3, ("c", "d"): 1}
    assert q.qubo_expr_made.coefficient == {("_a_b", "c"): 2, ("_a_b", "d"): 3, ("c", "d"): 1, ("a", "b"): 1,
                                            ("_a_b", "a"): -2, ("_a_b", "b"): -2, ("_a_b",): 3}
    assert q.variables == ["_a_b", "c", "d", "a", "b"]
    assert list(q.hard_constraints) == ["_a_b"] and q.hard_constraints["_a_b"] is m._hobo_constraints["_a_b"]
    assert type(q.hard_constraints_made["_a_b"]).__name__ == "PenaltyMethodConstraint"
    assert str(m).endswith("\n_a_b := a * b")
    # a single cubic term: all counts are 1 and the first pair is taken
    assert HoboModel(a * b * c).reduce().objective.coefficient == {("_a_b", "c"): 1}


@pytest.mark.parametrize("objective, pairs, terms, reduction", [
    # four variables: (a, b) first, then (c, d), whose count beats the pairs with _a_b
    (a * b * c * d, None, {("_a_b", "_c_d"): 1}, {("a", "b"): "_a_b", ("_a_b", "c", "d")[1:]: "_c_d"}),
    # the pair with the highest count is shared
    (a * b * c + a * c * d, None, {("_a_c", "b"): 1, ("_a_c", "d"): 1}, {("a", "c"): "_a_c"}),
    # a predefined pair wins at once over a more frequent one
    (a * b * c + a * b, [("b", "c")], {("_b_c", "a"): 1, ("a", "b"): 1}, {("b", "c"): "_b_c"}),
    # in reverse order it never matches a term, but its variable is still made
    (a * b * c + a * b, [("c", "b")], {("_a_b", "c"): 1, ("a", "b"): 1}, {("c", "b"): "_b_c", ("a", "b"): "_a_b"}),
    # repeated predefined pairs count once
    (a * b * c, [("b", "c"), ("b", "c")], {("_b_c", "a"): 1}, {("b", "c"): "_b_c"}),
    # only two-variable terms: normalised, no auxiliary variables
    (expr({("b", "a"): 2, ("c",): 1, ("a", "a"): 1}), None, {("a", "b"): 2, ("c",): 1, ("a",): 1}, {}),
])
def test_pair_choice(objective, pairs, terms, reduction):
    m = HoboModel(objective)
    q = m.reduce(pairs)
    assert q.objective.coefficient == terms
    assert m._reduction_map == reduction
    assert set(m._hobo_constraints) == set(reduction.values())


def test_reverse_predefined_pair_keeps_its_own_constraint():
    m = HoboModel(a * b * c + a * b)
    m.reduce([("c", "b")])
    assert list(m._hobo_constraints["_b_c"].left_operand.coefficient)[0] == ("c", "b")
    assert "_b_c" in m.reduce().hard_constraints_made  # kept from the earlier call


def test_one_pair_methods():
    m = HoboModel(2 * a * b * c + 3 * a * b * d + c * d)
    m._prepare_pair_frequencies()
    assert m._select_optimal_pair(("a", "b", "c")) == ("a", "b")
    assert m._select_optimal_pair(("c", "d", "x")) == ("c", "d")
    assert m._select_optimal_pair(("x", "y", "z")) == ("x", "y")  # no counts: first pair
    assert m._reduce_one_pair(("a", "b", "c")) == ("_a_b", "c") and m._reduction_map == {("a", "b"): "_a_b"}
    assert m._select_optimal_pair(("_a_b", "a", "b")) == ("a", "b")  # counted pairs win over uncounted ones
    m._reduction_map[("_a_b", "a")] = "_a_b"
    assert m._select_optimal_pair(("_a_b", "a", "b")) == ("_a_b", "a")  # merged pairs win at once
    assert m._reduce_one_pair(("_a_b", "a", "b")) == ("_a_b", "b")
    assert m._reduce_expression(None) is None


def test_equal_reduced_terms_are_summed_and_zero_sums_stay():
    m = HoboModel(a)
    m._reduction_map[("a", "b")] = "_a_b"
    out = m._reduce_expression(expr({("a", "b", "c"): 2, ("_a_b", "c"): -2, ("d",): 1}, 5))
    assert out.coefficient == {("_a_b", "c"): 0, ("d",): 1} and out.offset == 5


def test_reduce_twice_doubles_counts_and_keeps_auxiliaries():
    m = HoboModel(a * b * c + b * c * d)
    m.reduce([("c", "d")])
    first = dict(m._pair_frequencies)
    q = m.reduce()
    assert dict(m._pair_frequencies) == {k: 2 * v for k, v in first.items()}
    assert m._reduction_map == {("b", "c"): "_b_c"}
    assert set(m._hobo_constraints) == {"_c_d", "_b_c"} and set(m._hobo_var_dict) == {"_c_d", "_b_c"}
    assert set(q.hard_constraints) == {"_c_d", "_b_c"}


def test_constraints_are_reduced_with_their_weights():
    m = HoboModel(a * b * c - d, hobo_default_penalty=20)
    m.add_constraint(Constraint(a * b * d, penalty=10), name="hard")
    m.add_constraint(Constraint(b * c * d + a, penalty=3), name="soft", hard=False)
    q = m.reduce()
    made = q.hard_constraints_made
    assert list(made) == ["hard", *m._hobo_constraints] and len(m._hobo_constraints) >= 2
    assert made["hard"].penalty == 10 and q.soft_constraints_made["soft"].penalty == 3
    assert all(len(t) <= 2 for t in made["hard"].constraint_expr.coefficient)
    # the solved objective is the penalised one: objective + 10 * hard + 3 * soft + 20 * auxiliaries
    names = ["a", "b", "c", "d"]
    for bits in itertools.product((0, 1), repeat=4):
        x = dict(zip(names, bits))
        full = dict(x)
        for (u, v), y in m._reduction_map.items():
            full[y] = full[u] * full[v]
        expected = get_val(m.objective, x) + 10 * get_val(a * b * d, x) + 3 * get_val(b * c * d + a, x)
        assert get_val(q.qubo_expr_made, full) == expected


def test_a_model_without_objective_reduces_its_constraints():
    m = HoboModel()
    m.add_constraint(Constraint(a * b * c - a * b), name="k")
    q = m.reduce()
    assert q.objective is None and "_a_b" in q.hard_constraints_made


@pytest.mark.parametrize("call, error", [
    (lambda: HoboModel(expr({"ab": 1})).reduce(), "a term must be a tuple of variable names.*'ab'"),
    (lambda: HoboModel(expr({("a", 1, "b"): 1})).reduce(), r"\('a', 1, 'b'\)"),
    (lambda: _get_expr_tuple_sorted(expr({("a", None): 1})), r"\('a', None\)"),
    (lambda: HoboModel(a * b * c).reduce([("a", "b", "c")]), r"a pair must be two variable names.*\('a', 'b', 'c'\)"),
    (lambda: HoboModel(a * b * c).reduce(["ab"]), "a pair must be two variable names"),
    (lambda: HoboModel(a * b * c).reduce([("a", 2)]), "a pair must be two variable names"),
    (lambda: HoboModel(a)._create_auxiliary_variable(("a",)), "a pair must be two variable names"),
    (lambda: HoboModel(a)._get_merged_tag("a", 3), "variable names must be strings"),
])
def test_bad_input(call, error):
    with pytest.raises(TypeError, match=error):
        call()


def test_overridden_methods_are_used():
    class LastPair(HoboModel):
        def _select_optimal_pair(self, term_vars):
            return tuple(term_vars[-2:])

    m = LastPair(a * b * c)
    assert m.reduce().objective.coefficient == {("_b_c", "a"): 1}
    assert m._reduction_map == {("b", "c"): "_b_c"}


def test_names_sort_by_code_point():
    m = HoboModel(expr({("é", "Z", "_x", "a1"): 1}))
    m.reduce()
    assert list(m._pair_frequencies)[0] == ("Z", "_x")
    assert m._reduction_map == {("Z", "_x"): "_Z__x", ("a1", "é"): "_a1_é"}


# ---------------------------------------------------------------- the reduced minimum


def exhaustive_minimum(objective, constraints, names):
    best = math.inf
    for bits in itertools.product((0, 1), repeat=len(names)):
        x = dict(zip(names, bits))
        value = get_val(objective, x) + sum(w * get_val(e, x) for e, w in constraints)
        best = min(best, value)
    return best


names10 = [f"v{i}" for i in range(10)]
term = st.lists(st.sampled_from(names10), min_size=1, max_size=4).map(tuple)
polynomial = st.dictionaries(term, st.integers(-5, 5), min_size=1, max_size=4)


@settings(max_examples=40, deadline=None)
@given(objective=polynomial, constraints=st.lists(st.tuples(polynomial, st.integers(1, 4)), max_size=2),
       pairs=st.lists(st.tuples(st.sampled_from(names10), st.sampled_from(names10)), max_size=2))
def test_reduction_keeps_the_minimum(objective, constraints, pairs):
    objective = expr(objective, 0)
    constraints = [(expr(e), w) for e, w in constraints]
    scale = sum(abs(v) for v in objective.coefficient.values())
    scale += sum(w * abs(v) for e, w in constraints for v in e.coefficient.values())
    m = HoboModel(objective, hobo_default_penalty=2 * scale + 1)
    for i, (e, w) in enumerate(constraints):
        m.add_constraint(Constraint(e, penalty=w), name=f"k{i}", hard=i % 2 == 0)
    q = m.reduce([p for p in pairs if p[0] != p[1]])
    assert all(len(set(t)) <= 2 for t in q.qubo_expr_made.coefficient)
    names = sorted({v for e in [objective] + [e for e, _ in constraints] for t in e.coefficient for v in t})
    expected = exhaustive_minimum(objective, constraints, names)
    solution, value = BruteForceOptimizer().solve_qubo(q)
    solution = {**dict.fromkeys(names, 0), **solution}  # variables whose terms cancelled are free
    assert value == pytest.approx(expected)
    # Every auxiliary of the reduced QUBO equals its product. (Reducing a
    # constraint's own expression, for the penalty loop, may create further
    # auxiliaries that are no variables of the QUBO; a solution leaves them out.)
    _, residuals = m.verify_hobo_constraint(solution)
    assert all(abs(r) < 1e-5 for aux, r in residuals.items() if aux in q.variables)
    assert get_val(objective, solution) + sum(w * get_val(e, solution) for e, w in constraints) == pytest.approx(value)


def test_three_sat_example():
    import runpy
    from pathlib import Path

    import orvane as ov

    example = runpy.run_path(str(Path(__file__).resolve().parent.parent / "examples" / "three_sat.py"))
    assert example["solve"](6, 12, seed=1, solver=ov.classical.BruteForceOptimizer()) == (0, 0)
    annealer = ov.classical.SimulatedAnnealingOptimizer(alpha=0.99, rand_seed=3, restart="chained")
    assert example["solve"](40, 160, seed=2, solver=annealer) == (0, 0)
