"""Expressions held as arrays, array operations on binary arrays, and the
expression layer's input rules (text, str subclasses, zeros, array values)."""
import pickle

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.core import (
    BinaryArray,
    BinaryExpression,
    QuboModel,
    _expression,
    binary,
    binary_array,
    equality,
    get_val,
    less_equal,
    one_hot,
    quicksum,
)


def qubo_terms(model):
    """The compiled QUBO as {(name, name): value}, free of variable order, and its offset."""
    Q, names, offset = model.to_qubo(sparse=True)
    Q = Q.tocoo()
    out = {}
    for i, j, v in zip(Q.row.tolist(), Q.col.tolist(), Q.data.tolist()):
        key = tuple(sorted((names[i], names[j])))
        out[key] = out.get(key, 0) + v
    return out, offset


def random_model(seed, kind, arrays):
    """(cubic expression, model) built with array operations or term by term."""
    rng = np.random.default_rng(seed)
    n = 9
    if kind == "int":
        Q, mu = rng.integers(-6, 7, (n, n)), rng.integers(-6, 7, n)
    else:
        Q, mu = rng.normal(size=(n, n)), rng.normal(size=n)
    Q = Q * (rng.random((n, n)) < 0.6)
    w = rng.integers(1, 5, n)
    x, y = binary_array("x", n), binary_array("y", (3, 4))
    if arrays:
        objective = x @ Q @ x - mu @ x + 3 + 2 * (w @ x - 2) ** 2
        cubic = (mu @ x - 1) ** 3
        constraints = equality(y.sum(axis=1), 1) + one_hot(y, axis=0) + [less_equal(w @ x, 7, name="cap")]
    else:
        objective = (quicksum(Q[i, k] * x[i] * x[k] for k in range(n) for i in range(n) if Q[i, k])
                     - quicksum(mu[i] * x[i] for i in range(n) if mu[i]) + 3
                     + 2 * (quicksum(w[i] * x[i] for i in range(n)) - 2) ** 2)
        cubic = (quicksum(mu[i] * x[i] for i in range(n) if mu[i]) - 1) ** 3
        constraints = [equality(quicksum(y[r, c] for c in range(4)), 1) for r in range(3)]
        constraints += [one_hot([y[r, c] for r in range(3)]) for c in range(4)]
        constraints.append(less_equal(quicksum(int(w[i]) * x[i] for i in range(n)), 7, name="cap"))
    model = QuboModel(objective)
    for k, c in enumerate(constraints):
        model.add_constraint(c, name=f"c{k}", hard=k % 2 == 0)
    return objective, cubic, constraints, model


@pytest.mark.parametrize("kind", ["int", "float"])
@pytest.mark.parametrize("seed", range(5))
def test_array_and_term_by_term_construction_agree(seed, kind, monkeypatch):
    obj_a, cubic_a, cons_a, model_a = random_model(seed, kind, arrays=True)
    assert obj_a._indexed_form()
    # the reference: every product formed term by term on dicts
    monkeypatch.setattr(_expression, "_ARRAY_PAIRS", float("inf"))
    obj_d, cubic_d, cons_d, model_d = random_model(seed, kind, arrays=False)
    assert not obj_d._indexed_form()
    for a, d in [(obj_a, obj_d)] + [(p.left_operand, q.left_operand) for p, q in zip(cons_a, cons_d)]:
        assert a.coefficient == d.coefficient and a.offset == d.offset
    # a cubic product is formed on dicts from either side; float sums may then group differently
    assert cubic_a.coefficient.keys() == cubic_d.coefficient.keys() and cubic_a.offset == cubic_d.offset
    for t, c in cubic_d.coefficient.items():
        assert cubic_a.coefficient[t] == (c if kind == "int" else pytest.approx(c, rel=1e-12, abs=1e-12))
    for a, d in [(obj_a, obj_d), (cubic_a, cubic_d)]:
        sol = dict.fromkeys(d.get_variables(), 1)
        assert get_val(a, sol) == pytest.approx(get_val(d, sol), rel=1e-12)
    assert qubo_terms(model_a) == qubo_terms(model_d)
    J_a, names_a, off_a = model_a.to_ising()
    J_d, names_d, off_d = model_d.to_ising()
    order = [names_a.index(v) for v in names_d] + [len(names_a)]
    if kind == "int":
        assert np.array_equal(J_a[np.ix_(order, order)], J_d) and off_a == off_d
    else:  # the extra spin's field sums in variable order
        assert np.allclose(J_a[np.ix_(order, order)], J_d, rtol=1e-13) and off_a == pytest.approx(off_d)


def test_index_form_reads_like_a_dict_and_stays_independent():
    v = binary_array("v", 12)
    e = (quicksum(v) - 1) ** 2
    assert e._indexed_form() and len(e) == 12 + 66
    copy = e.copy()
    terms = e.coefficient  # the dict is the expression's own from now on
    terms[("v[0]",)] = 100
    assert e.coefficient[("v[0]",)] == 100 and copy.coefficient[("v[0]",)] == -1
    assert get_val(e + 0, {f"v[{i}]": int(i == 0) for i in range(12)}) == 100 + 1
    assert get_val(copy, {f"v[{i}]": int(i < 2) for i in range(12)}) == 1
    assert str(-(v[0] + v[1]) * (v[1] + 2 * v[2]) * 1).startswith("-")
    # pickles carry names, not this process's variable ids
    restored = pickle.loads(pickle.dumps(copy))
    assert not restored._indexed_form() and restored.coefficient == copy.coefficient and restored.offset == 1


@pytest.mark.parametrize("factor", [2 ** 40, 2 ** 70, -(2 ** 62) - 1])
def test_large_integers_stay_exact_python_ints(factor):
    v = binary_array("v", 10)
    s = quicksum(v)
    big = (factor * s + 1) * (s - factor)
    expected = {(f"v[{i}]",): factor * (1 - factor) + factor + 1 for i in range(10)}
    expected.update({(f"v[{i}]", f"v[{j}]"): 2 * factor for i in range(10) for j in range(i + 1, 10)})
    assert {t: c for t, c in big.coefficient.items() if len(t) == 2} == {
        t: c for t, c in expected.items() if len(t) == 2}
    assert big.coefficient[("v[3]",)] == factor + 1 - factor - factor ** 2 + factor ** 2 - factor ** 2 + factor
    assert big.offset == -factor
    assert all(type(c) is int for c in big.coefficient.values())


# -- array operations --------------------------------------------------------------


def test_sums_slices_and_products_of_binary_arrays():
    x = binary_array("x", (2, 3))
    assert [str(e) for e in x.sum(axis=0)] == ["x[0][0] + x[1][0]", "x[0][1] + x[1][1]", "x[0][2] + x[1][2]"]
    assert [str(e) for e in x.sum(axis=-1)] == ["x[0][0] + x[0][1] + x[0][2]", "x[1][0] + x[1][1] + x[1][2]"]
    assert len(x.sum()) == 6 and len(np.sum(x)) == 6 and len(x.T[1:].sum()) == 4
    c = np.array([[1, 0, 2], [0, 3, 0]])
    rows = x @ np.array([1, 0, 2])  # a zero entry gives no term
    assert [e.coefficient for e in rows] == [{("x[0][0]",): 1, ("x[0][2]",): 2}, {("x[1][0]",): 1, ("x[1][2]",): 2}]
    assert str(np.array([5, 7]) @ x[:, 1]) == "5*x[0][1] + 7*x[1][1]"
    assert (c @ x.T).shape == (2, 2) and str((c @ x.T)[1, 0]) == "3*x[0][1]"
    y = binary_array("y", 3)
    assert str(x[0] @ y) == "x[0][0]*y[0] + x[0][1]*y[1] + x[0][2]*y[2]"
    assert x[0].dot(np.ones(3)).coefficient == {(f"x[0][{i}]",): 1.0 for i in range(3)}
    Q = np.array([[1, 2, 0], [0, 0, 3], [4, 0, 5]])
    assert (y @ sp.csr_array(Q) @ y).coefficient == (y @ Q @ y).coefficient == {
        ("y[0]",): 1, ("y[0]", "y[1]"): 2, ("y[1]", "y[2]"): 3, ("y[0]", "y[2]"): 4, ("y[2]",): 5}
    # numpy's function forms take the array path too; other ufuncs still give binary arrays
    assert np.matmul(np.matmul(y, Q), y).coefficient == np.dot(y, np.dot(Q, y)).coefficient == (y @ Q @ y).coefficient
    assert type(np.matmul(c, x.T)) is type(y + 1) is type(np.add(y, y)) is type(x) and str((y + 1)[0]) == "y[0] + 1"
    with pytest.raises(ValueError, match=r"shapes \(3,\) and \(2,\) do not match"):
        y @ np.ones(2)
    for product in (np.dot, np.matmul, BinaryArray.dot):  # text operands: a TypeError, never an internal error
        with pytest.raises(TypeError):
            product(x, np.array(["a", "b", "c"]))
    # elements that are not linear (or not numbers) take the element-by-element path
    z = np.array([y[0] * y[1], y[2], 3], dtype=object)
    assert str(z @ np.array([2, 1, 1])) == "2*y[0]*y[1] + y[2] + 3"


def test_constraints_over_rows_and_columns():
    x = binary_array("x", (3, 4))
    rows, cols = one_hot(x, axis=1), one_hot(x, axis=0)
    assert len(rows) == 3 and len(cols) == 4
    assert rows[2].left_operand.coefficient == one_hot(x[2]).left_operand.coefficient
    assert cols[1].left_operand.coefficient == one_hot(list(x[:, 1])).left_operand.coefficient
    caps = less_equal(np.array([[1, 2, 3, 4], [4, 3, 2, 1]]) @ x[0], [4, 5], name="cap")
    assert [c.slack_variables for c in caps] == [("cap[0]_slack[0]", "cap[0]_slack[1]", "cap[0]_slack[2]"),
                                                 ("cap[1]_slack[0]", "cap[1]_slack[1]", "cap[1]_slack[2]")]
    sol = {f"x[0][{j}]": int(j == 3) for j in range(4)} | {"cap[0]_slack[0]": 0, "cap[0]_slack[1]": 0,
                                                           "cap[0]_slack[2]": 0}
    assert caps[0].is_satisfied(sol)


# -- input rules ----------------------------------------------------------------------


@pytest.mark.parametrize("terms, offset, message", [
    ({("x",): "-3"}, 0, r"the coefficient of term \('x',\) is not a number: '-3'"),
    ({("x",): 1, ("x", "y"): b"2"}, 0, r"the coefficient of term \('x', 'y'\) is not a number: b'2'"),
    ({("x",): -3}, "2", "the offset is not a number: '2'"),
])
def test_text_is_not_a_number(terms, offset, message):
    with pytest.raises(TypeError, match=message):
        BinaryExpression(terms, offset)


def test_text_penalty_is_refused_by_compilation():
    model = QuboModel(binary("x"))
    model.add_constraint(one_hot([binary("x"), binary("y")], "5"))
    with pytest.raises(TypeError, match="not a number: '5'"):
        model.to_qubo()


def test_str_subclass_names_are_plain_strings():
    b = np.str_("b")
    exprs = [binary(b) + binary("a"), BinaryExpression({(b,): 1, ("a", b): 2, ("b",): 3}),
             binary_array(np.str_("b"), 2).sum(), BinaryExpression.from_matrix(np.eye(2), [b, np.str_("a")])]
    for e in exprs:
        assert all(type(v) is str for v in e.get_variables())
        Q, names, _ = QuboModel(e).to_qubo()
        assert all(type(v) is str for v in names)
    assert exprs[1].coefficient == {("b",): 3, ("a", "b"): 2}  # (np.str_("b"),) and ("b",) are one key


@pytest.mark.parametrize("zero", [0, 0.0, np.int64(0), np.float64(0), np.float32(0), np.int8(0)])
def test_one_rule_for_zero(zero):
    from orvane.hobo._hoboreduce import _get_expr_tuple_sorted

    x, y = binary("x"), binary("y")
    assert (x * (y + zero)).coefficient == {("x", "y"): 1}
    assert _get_expr_tuple_sorted(BinaryExpression({("x",): zero, ("y", "x"): 1})).coefficient == {("x", "y"): 1}
    assert str(BinaryExpression({("x",): 2}, zero)) == "2*x"


@pytest.mark.parametrize("value", [np.array([1, 0]), [1], np.zeros((1, 1))])
def test_get_val_refuses_array_values_naming_the_variable(value):
    for expr in (binary("x") + binary("y"), (binary_array("x", 9).sum() - 1) ** 2):
        with pytest.raises(ValueError, match=r"variable 'x(\[0\])?' has the value .* not a single number"):
            get_val(expr, dict.fromkeys(expr.get_variables(), 0) | {expr.get_variables()[0]: value})
