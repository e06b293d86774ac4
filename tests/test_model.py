import itertools
import math
import runpy
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import orvane as ov
from orvane.core import (
    BinaryExpression,
    BinaryModel,
    Constraint,
    PenaltyMethodConstraint,
    QuboModel,
    binary,
    binary_array,
    equality,
    from_dimod,
    get_val,
    greater_equal,
    less_equal,
    one_hot,
    quicksum,
    to_dimod,
)

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def assignments(names):
    for bits in itertools.product((0, 1), repeat=len(names)):
        yield dict(zip(names, bits))


def ising_value(J, offset, variables, sol):
    x = np.array([sol[v] for v in variables] + [1])
    s = 2 * x - 1
    return float(-(s @ J @ s) + offset)


# -- expressions ------------------------------------------------------------------

def test_arithmetic_terms_are_sorted_distinct_and_binary():
    x, y, z = binary("x"), binary("y"), binary("z")
    cases = [
        (x * x, {("x",): 1}, 0),
        (y * x, {("x", "y"): 1}, 0),
        ((x + y) ** 2, {("x",): 1, ("x", "y"): 2, ("y",): 1}, 0),
        ((x - 1) * (y + 2), {("x", "y"): 1, ("x",): 2, ("y",): -1}, -2),
        (3 - 2 * x / 2, {("x",): -1.0}, 3),
        (x * y * z * x, {("x", "y", "z"): 1}, 0),
        (x ** 0, {}, 1),
        (-(x + 1), {("x",): -1}, -1),
    ]
    for expr, terms, offset in cases:
        assert expr.coefficient == terms and expr.offset == offset, str(expr)


def test_vectorised_product_matches_term_by_term_product(rng):
    names = [f"v{i}" for i in range(40)]
    a = BinaryExpression({(v,): int(c) for v, c in zip(names, rng.integers(-9, 9, 40))}, 2)
    b = BinaryExpression({(v,): float(c) for v, c in zip(names[::-1][:30], rng.normal(size=30))}, -1.5)
    for p, q in ((a, a), (a, b)):
        fast = p * q  # 40 x 40 and 40 x 30 terms take the vectorised path
        slow = {}
        for (t1, c1), (t2, c2) in itertools.product(p.coefficient.items(), q.coefficient.items()):
            key = tuple(sorted(set(t1 + t2)))
            slow[key] = slow.get(key, 0) + c1 * c2
        assert set(fast.coefficient) - {(v,) for v in names} == set(slow) - {(v,) for v in names}
        for sol in (dict.fromkeys(names, 1), dict(zip(names, rng.integers(0, 2, 40).tolist()))):
            assert get_val(fast, sol) == pytest.approx(get_val(p, sol) * get_val(q, sol), rel=1e-12)


def test_operands_are_never_modified():
    x, y = binary("x"), binary("y")
    s = x + y
    before = dict(s.coefficient)
    for result in (s + x, s - 1, s * s, s ** 3, quicksum([s, x, 2]), -s, 2 * s):
        assert result is not s
    assert s.coefficient == before and x.coefficient == {("x",): 1}
    mapping = {("a",): 1}
    e = BinaryExpression(mapping, 0)
    e.coefficient[("b",)] = 2
    assert mapping == {("a",): 1}


def test_sums_written_term_by_term_are_exact_and_leave_their_operands_alone():
    rng = np.random.default_rng(3)
    x = binary_array("x", 12)
    pairs = [(int(i), int(j)) for i, j in rng.integers(0, 12, (300, 2))]  # repeated terms, floats: order matters
    coefs = rng.normal(size=300) * 10.0 ** rng.integers(-8, 8, 300)
    looped = sum(c * x[i] * x[j] for c, (i, j) in zip(coefs, pairs))
    reference = {}
    for c, (i, j) in zip(coefs.tolist(), pairs):
        t = (f"x[{i}]",) if i == j else tuple(sorted((f"x[{i}]", f"x[{j}]")))
        reference[t] = reference[t] + c if t in reference else c
    assert list(looped.coefficient.items()) == list(reference.items()) and looped.offset == 0

    z = binary_array("z", 30)
    s = z[0]
    for k in range(1, 60):  # a running sum: each step a new expression, every earlier one unchanged
        previous, s = s, s + (k % 30 + 1) * z[k % 30]
        if k % 7 == 0:
            assert len(previous.coefficient) == min(k, 30)
    a, b, c = s + z[0], s - binary("y"), s - 1  # three sums from one operand
    s.coefficient[("z[0]",)] = 100  # a change made through the dict after s was used
    d = s + z[0]
    assert a.coefficient[("z[0]",)] == 3 and b.coefficient[("z[0]",)] == 2
    assert ("y",) in b.coefficient and ("y",) not in a.coefficient
    assert c.offset == -1 and c.coefficient == a.coefficient | {("z[0]",): 2}
    assert d.coefficient[("z[0]",)] == 101

    Q = rng.integers(-5, 5, (12, 12))
    mixed = x @ Q @ x  # an array expression followed by terms and a symbolic coefficient
    for i in range(12):
        mixed += 2 * x[i]
    assert get_val(mixed, dict.fromkeys((f"x[{i}]" for i in range(12)), 1)) == Q.sum() + 24
    mixed += BinaryExpression({("x[0]",): Fraction(1, 3)})
    assert mixed.coefficient[("x[0]",)] == Q[0, 0] + 2 + Fraction(1, 3)


def test_numpy_numbers_on_the_left_act_as_python_numbers():
    x = binary("x")
    for number, kind in ((np.float64(0.5), float), (np.int64(3), int), (np.float32(0.5), float)):
        for e in (number * x, number + x, number - x):
            assert all(type(c) is kind for c in e.coefficient.values()) or type(e.offset) is kind
    assert type((np.float64(0.5) * x).coefficient[("x",)]) is float
    elementwise = np.array([1, 2]) * x  # arrays keep their elementwise rule
    assert elementwise.shape == (2,) and elementwise[1].coefficient == {("x",): 2}


def test_symbolic_coefficients_stay():
    p = Fraction(1, 3)

    class Sym:
        def __init__(self, s): self.s = s
        def __mul__(self, o): return Sym(f"{self.s}*{o}")
        __rmul__ = __mul__
        def __add__(self, o): return Sym(f"{self.s}+{o}")
        __radd__ = __add__
        def __str__(self): return self.s

    e = BinaryExpression({("x",): Sym("a")}, 0) * binary("y") + BinaryExpression({("x", "y"): 0}, 0)
    assert str(e.coefficient[("x", "y")]) == "a*1+0"
    assert (p * binary("x")).coefficient == {("x",): p}
    with pytest.raises(TypeError, match="not a number"):
        QuboModel(e).to_qubo()


@pytest.mark.parametrize("bad, error, match", [
    (lambda x: x ** 1.5, TypeError, "unsupported power"),
    (lambda x: x ** -1, ValueError, "unsupported power"),
    (lambda x: x * "a", TypeError, "multiply"),
    (lambda x: x + [1], TypeError, "unsupported operand"),
    (lambda x: quicksum([x, "a"]), TypeError, "quicksum"),
    (lambda x: binary(3), TypeError, "string"),
])
def test_unsupported_operations(bad, error, match):
    with pytest.raises(error, match=match):
        bad(binary("x"))


def test_get_val_and_its_errors():
    x, y = binary("x"), binary("y")
    e = 3 * x * y - 2 * x + 5
    assert [get_val(e, s) for s in assignments(["x", "y"])] == [5, 5, 3, 6]
    assert get_val(e, {"x": True, "y": np.int64(1), "z": 7}) == 6  # unused variables are not read
    assert get_val(4, {}) == 4
    for sol, match in (({"x": 1}, "'y' has no value"), ({"x": 1, "y": -1}, "'y' has the value -1")):
        with pytest.raises(ValueError, match=match):
            get_val(e, sol)


def test_binary_array_names_and_quicksum_of_arrays():
    x = binary_array("x", (2, 3))
    assert x.shape == (2, 3) and x[1, 2].get_variables() == ["x[1][2]"]
    s = quicksum(x)
    assert s.get_variables() == [f"x[{i}][{j}]" for i in range(2) for j in range(3)]
    assert str(quicksum(x[0]) - 1) == "x[0][0] + x[0][1] + x[0][2] - 1"


# -- constraints ------------------------------------------------------------------

def test_constraint_helpers_penalise_exactly_the_violations():
    x = binary_array("x", 3)
    lhs = 2 * x[0] + 3 * x[1] - x[2]
    cases = [
        (one_hot(x), lambda s: s["x[0]"] + s["x[1]"] + s["x[2]"] == 1),
        (equality(lhs, 2), lambda s: 2 * s["x[0]"] + 3 * s["x[1]"] - s["x[2]"] == 2),
        (less_equal(lhs, 2, name="le"), lambda s: 2 * s["x[0]"] + 3 * s["x[1]"] - s["x[2]"] <= 2),
        (greater_equal(lhs, 2, name="ge"), lambda s: 2 * s["x[0]"] + 3 * s["x[1]"] - s["x[2]"] >= 2),
    ]
    for constraint, holds in cases:
        names = constraint.left_operand.get_variables()
        plain = [v for v in names if v.startswith("x")]
        for sol in assignments(plain):
            best = min(get_val(constraint.left_operand, {**sol, **slack})
                       for slack in assignments([v for v in names if v not in plain]))
            assert (best == 0) == holds(sol) and best >= 0, (constraint, sol)
    assert less_equal(lhs, 9).left_operand.coefficient == {}  # always true
    with pytest.raises(ValueError, match="cannot hold"):
        less_equal(lhs, -2)
    with pytest.raises(TypeError, match="integer"):
        less_equal(0.5 * x[0], 1)
    assert less_equal(lhs, 2).left_operand.get_variables() != less_equal(lhs, 2).left_operand.get_variables()


def test_penalty_method_constraint_weights_and_values():
    x = binary("x")
    c = PenaltyMethodConstraint(equality(x, 1).left_operand, 10, None)
    assert not c.is_satisfied({"x": 0}) and c.current_value == 10 and c.pre_constr_val == 0
    c.penalize_more()
    assert c.penalty == 20 and c.current_value == 10  # the weight the solution was evaluated at
    assert c.is_satisfied({"x": 1}) and c.pre_constr_val == 1 and c.current_value == 0
    for _ in range(100):
        c.penalize_less()
    assert c.penalty == pytest.approx(1.0)  # floor: 0.1 x the starting weight
    for _ in range(100):
        c.penalize_more()
    assert c.penalty == pytest.approx(1e7)  # ceiling: 1e6 x
    with pytest.raises(ValueError, match="finite"):
        PenaltyMethodConstraint(x, math.nan, None)


# -- models -----------------------------------------------------------------------

def test_model_attributes_text_and_constraint_making():
    x = binary_array("x", 2)
    model = QuboModel(x[0] - x[1])
    assert model.add_constraint(one_hot(x, 3)) == "constraint_0"
    model.add_constraint(Constraint(x[0] * x[1], penalty=2), name="soft", hard=False)
    with pytest.raises(ValueError, match="already"):
        model.add_constraint(one_hot(x), name="soft")
    assert str(model) == ("Minimize: x[0] - x[1]\n"
                          "Subject to (hard constraints):\n"
                          "  constraint_0: -x[0] + 2*x[0]*x[1] - x[1] + 1 == 0 (penalty 3)\n"
                          "Subject to (soft constraints):\n"
                          "  soft: x[0]*x[1] == 0 (penalty 2)")
    assert not model.compiled and model.get_constraints_expr_list()[1] is model.soft_constraints["soft"].left_operand
    model.set_constraint_handler(PenaltyMethodConstraint)
    model.compile_constraints()
    made = model.hard_constraints_made["constraint_0"]
    assert model.compiled and isinstance(made, PenaltyMethodConstraint) and made.penalty == 3
    made.penalize_more()
    model.compile_constraints()
    model.initialize_penalties()
    assert model.hard_constraints_made["constraint_0"] is made and made.penalty == 6 and not model.made
    sol = {"x[0]": 1, "x[1]": 1}
    assert get_val(model.qubo_expr_made, sol) == 0 + 6 * 1 + 2 * 1 and model.made
    assert model.variables == ["x[0]", "x[1]"]
    del model.soft_constraints["soft"]
    model.compile_constraints()
    assert model.soft_constraints_made == {} and not model.made
    assert str(BinaryModel(binary("a"))) == "Minimize: a"


def random_model(rng, n_vars):
    names = [f"v{i}" for i in range(n_vars)]
    v = {name: binary(name) for name in names}
    terms = [int(rng.integers(-5, 6)) * v[a] for a in rng.choice(names, n_vars)]
    terms += [int(rng.integers(-5, 6)) * v[a] * v[b] for a, b in rng.choice(names, (2 * n_vars, 2))]
    model = QuboModel(quicksum(terms) + int(rng.integers(-5, 6)))
    group = list(rng.choice(names, 3, replace=False))
    model.add_constraint(one_hot([v[g] for g in group], penalty=int(rng.integers(1, 5))))
    lhs = quicksum(int(rng.integers(1, 4)) * v[g] for g in rng.choice(names, 3, replace=False))
    model.add_constraint(less_equal(lhs, 2, penalty=2, name="slack"), hard=False)
    return model


def test_property_compiled_energies_equal_model_values_and_minimiser_is_exact(rng):
    for _ in range(8):
        model = random_model(rng, int(rng.integers(3, 9)))
        J, variables, offset = model.to_ising()
        Q, qvars, qoffset = model.to_qubo()
        assert variables == qvars and len(variables) <= 12 and J.shape == (len(variables) + 1,) * 2
        assert np.array_equal(J, J.T) and not J.diagonal().any()
        values = {}
        for sol in assignments(variables):
            value = get_val(model.qubo_expr_made, sol)
            x = np.array([sol[v] for v in variables])
            assert ising_value(J, offset, variables, sol) == value  # exact for integer coefficients
            assert float(x @ Q @ x + qoffset) == value
            values[tuple(sol.values())] = value
        solution, best = ov.classical.BruteForceOptimizer().solve_qubo(model)
        assert best == min(values.values()) == get_val(model.qubo_expr_made, solution)


def test_property_dimod_round_trip_keeps_every_coefficient(rng):
    pytest.importorskip("dimod")
    for _ in range(8):
        model = random_model(rng, int(rng.integers(3, 9)))
        Q, variables, offset = model.to_qubo()
        bqm = to_dimod(model)
        assert len(bqm.quadratic) == np.count_nonzero(np.triu(Q, 1)) and bqm.offset == offset
        Q2, vars2, off2 = from_dimod(bqm).to_qubo()
        assert vars2 == variables and np.array_equal(Q2, Q) and off2 == offset


def test_spin_models_from_dimod_and_labels():
    dimod = pytest.importorskip("dimod")
    bqm = dimod.BinaryQuadraticModel({0: 1.0, "b": -2.0}, {(0, "b"): 3.0}, 0.5, dimod.SPIN)
    model = from_dimod(bqm)
    assert model.labels == {"x[0]": 0, "b": "b"}
    for sol in assignments(["x[0]", "b"]):
        spins = {0: 2 * sol["x[0]"] - 1, "b": 2 * sol["b"] - 1}
        assert get_val(model.objective, sol) == bqm.energy(spins)


def test_compile_errors_are_clear():
    x, y, z = binary("x"), binary("y"), binary("z")
    cases = [
        (QuboModel(BinaryExpression({("x",): math.nan}, 0)), ValueError, r"term \('x',\) is not finite"),
        (QuboModel(x + BinaryExpression({("y",): math.inf}, 0)), ValueError, "not finite"),
        (QuboModel(BinaryExpression({}, math.inf)), ValueError, "offset is not finite"),
        (QuboModel(x * y * z), ValueError, "3 variables"),
        (QuboModel(BinaryExpression({"x": 1}, 0)), TypeError, "tuple of variable names"),
        (QuboModel(BinaryExpression({(1,): 1}, 0)), TypeError, "strings"),
    ]
    for model, error, match in cases:
        with pytest.raises(error, match=match):
            model.to_ising()
    with pytest.raises(TypeError, match="QuboModel"):
        ov.classical.BruteForceOptimizer().solve_qubo(np.eye(2))
    # repeated and unsorted names read as a product of distinct variables
    Q, variables, offset = QuboModel(BinaryExpression({("y", "x", "y"): 2, ("x", "x"): 1, (): 3}, 1)).to_qubo()
    assert variables == ["y", "x"] and Q.tolist() == [[0, 2], [0, 1]] and offset == 4


def test_matrix_models_compile_without_terms_and_read_as_terms():
    Q = np.array([[1.0, 2.0, 0.0], [-4.0, 0.0, 1.0], [0.0, 3.0, -2.0]])
    model = QuboModel.from_matrix(Q, offset=1.5)
    compiled, variables, offset = model.to_qubo()
    assert variables == ["x[0]", "x[1]", "x[2]"] and offset == 1.5
    assert compiled.tolist() == [[1, -2, 0], [0, 0, 4], [0, 0, -2]]
    expr = model.objective
    for sol in assignments(variables):
        x = np.array(list(sol.values()))
        assert get_val(expr, sol) == x @ Q @ x + 1.5
    assert expr.coefficient[("x[0]", "x[1]")] == -2.0  # read as terms on request
    with pytest.raises(ValueError, match="square"):
        QuboModel.from_matrix(np.zeros((2, 3)))


class NoRows(ov.core.IsingSolver, ov.core.QuboSolver):
    def _solve(self, ising_matrix=None):
        return np.zeros((0, ising_matrix.shape[0]), dtype=np.int64)


class Negated(ov.core.IsingSolver, ov.core.QuboSolver):
    """Returns the optimum with every spin negated (the extra spin is -1)."""

    def _solve(self, ising_matrix=None):
        return -ov.classical.BruteForceOptimizer().solve(ising_matrix)


def test_solve_qubo_decodes_either_sign_and_reports_no_rows():
    x, y = binary("x"), binary("y")
    model = QuboModel(2 * x * y - x - y + 1)  # 0 when exactly one of x, y is 1, else 1
    solution, value = Negated().solve_qubo(model)
    assert value == 0 and solution["x"] + solution["y"] == 1
    assert NoRows().solve_qubo(model) == (None, None)
    assert ov.classical.BruteForceOptimizer().solve_qubo(3 * x - 1) == ({"x": 0}, -1.0)


def test_machine_assignment_example():
    np.random.seed(3)
    namespace = runpy.run_path(str(EXAMPLES / "machine_assignment.py"))
    model, variance = namespace["model"], namespace["variance"]
    solution, value = ov.classical.SimulatedAnnealingOptimizer().solve_qubo(model)
    assert model.is_feasible(solution)
    assert all(sum(solution[f"x[{t}][{m}]"] for m in range(5)) == 1 for t in range(20))
    assert value == pytest.approx(get_val(variance, solution), abs=1e-9)


def test_coefficients_that_overflow_when_combined_are_refused():
    # Each triangle holds 1e308; the pair's coefficient, their sum, does not fit.
    model = QuboModel.from_matrix(np.array([[0, 1e308], [1e308, 0]]))
    with pytest.raises(ValueError, match="overflow a double"):
        model.to_ising()
