"""Model compilation: sparse and dense forms, exact integer models, slack
names, dimod labels, and the sparse path solve_qubo takes by itself."""
import inspect
import itertools
from fractions import Fraction

import numpy as np
import pytest
import scipy.sparse as sp

import orvane as ov
from orvane.core import (
    BinaryExpression,
    Constraint,
    OrvaneError,
    QuboModel,
    binary,
    binary_array,
    from_dimod,
    get_val,
    less_equal,
    one_hot,
    quicksum,
    to_dimod,
)
from orvane.core._model import SPARSE_MIN_SPINS, compile_ising


def assignments(names):
    for bits in itertools.product((0, 1), repeat=len(names)):
        yield dict(zip(names, bits))


def spins_of(sol, variables):
    return np.array([2 * sol[v] - 1 for v in variables] + [1])


def random_model(rng, n_vars, scale=1, floats=False, matrix=True):
    """Linear and pair terms, a matrix part, an offset, a one-hot and an inequality."""
    names = [f"v{i}" for i in range(n_vars)]
    v = {name: binary(name) for name in names}

    def coef():
        c = int(rng.integers(-5, 6)) * scale
        return c + float(rng.normal()) if floats else c

    terms = [coef() * v[a] for a in rng.choice(names, n_vars)]
    terms += [coef() * v[a] * v[b] for a, b in rng.choice(names, (2 * n_vars, 2))]
    if matrix:
        terms.append(BinaryExpression.from_matrix(rng.integers(-3, 4, (3, 3)).astype(float), names[:3]))
    model = QuboModel(quicksum(terms) + coef())
    model.add_constraint(one_hot([v[g] for g in rng.choice(names, 3, replace=False)], penalty=int(rng.integers(1, 5))))
    lhs = quicksum(int(rng.integers(1, 4)) * v[g] for g in rng.choice(names, 3, replace=False))
    model.add_constraint(less_equal(lhs, 2, penalty=2), hard=False)
    return model


# -- sparse and dense forms ------------------------------------------------------

@pytest.mark.parametrize("floats", [False, True])
def test_sparse_and_dense_forms_are_identical(rng, floats):
    for _ in range(6):
        model = random_model(rng, int(rng.integers(3, 9)), floats=floats)
        Q, qvars, qoffset = model.to_qubo()
        Qs, qvars_s, qoffset_s = model.to_qubo(sparse=True)
        J, variables, offset = model.to_ising()
        Js, variables_s, offset_s = model.to_ising(sparse=True)
        assert isinstance(Qs, sp.csr_array) and isinstance(Js, sp.csr_array) and Js.has_sorted_indices
        assert qvars == qvars_s == variables == variables_s and qoffset == qoffset_s and offset == offset_s
        assert np.array_equal(Qs.toarray(), Q) and np.array_equal(Js.toarray(), J)
        assert not (Js.data == 0).any()  # no stored zeros
        forced = [compile_ising(model, sparse=s) for s in (False, True)]
        assert np.array_equal(forced[0].matrix, J) and np.array_equal(forced[1].matrix.toarray(), J)
        assert forced[0].offset == forced[1].offset == offset and forced[1].sparse
        S = np.array([spins_of(sol, variables) for sol in itertools.islice(assignments(variables), 64)])
        if floats:
            assert np.allclose(forced[0].values(S), forced[1].values(S), rtol=0, atol=1e-9)
        else:
            assert np.array_equal(forced[0].values(S), forced[1].values(S))


def test_compile_ising_chooses_sparse_for_large_sparse_models():
    n = SPARSE_MIN_SPINS + 100
    x = binary_array("x", n)
    ring = quicksum(2 * x[i] * x[(i + 1) % n] - x[i] for i in range(n))  # max-cut of a ring
    form = compile_ising(QuboModel(ring))
    assert form.sparse and form.matrix.shape == (n + 1, n + 1) and form.matrix.nnz == 4 * n
    assert not compile_ising(QuboModel(ring), sparse=False).sparse
    small = compile_ising(QuboModel(quicksum(2 * x[i] * x[i + 1] for i in range(100))))
    assert not small.sparse
    dense = quicksum(x[:300]) ** 2  # 300 variables, fully coupled: never sparse below the size rule
    assert not compile_ising(QuboModel(dense)).sparse


@pytest.mark.skipif("time_limit" not in inspect.signature(ov.classical.SimulatedAnnealingOptimizer).parameters,
                    reason="the annealing optimizer takes scipy.sparse input (with time_limit) from the next version")
def test_solve_qubo_takes_the_sparse_path_end_to_end():
    n = SPARSE_MIN_SPINS + 100
    x = binary_array("x", n)
    objective = quicksum(2 * x[i] * x[(i + 1) % n] - x[i] for i in range(n))  # minimum -n/2: alternate 0/1
    model = QuboModel(objective)
    seen = []

    class Recording(ov.classical.SimulatedAnnealingOptimizer):
        def solve(self, ising_matrix):
            seen.append(type(ising_matrix))
            return super().solve(ising_matrix)

    solution, value = Recording(size_limit=1, rand_seed=3).solve_qubo(model)
    assert seen == [sp.csr_array]
    assert value == get_val(objective, solution) and value <= -0.9 * n / 2


# -- exact integer models -----------------------------------------------------------

def test_integer_reproducers_are_exact():
    x, y = binary("x"), binary("y")
    model = QuboModel((2 ** 60 + 127) * x - (2 ** 60 + 129) * x * y + 3 * y)
    assert ov.classical.BruteForceOptimizer().solve_qubo(model) == ({"x": 0, "y": 0}, 0)
    Q, variables, offset = model.to_qubo()
    assert Q.dtype == np.int64 and Q.tolist() == [[2 ** 60 + 127, -(2 ** 60 + 129)], [0, 3]] and offset == 0
    with pytest.raises(ValueError, match="too large for an exact float64 Ising matrix"):
        model.to_ising()
    big = QuboModel(2 ** 70 * x * y - (2 ** 70 + 1) * x + 1)
    for compile_ in (big.to_qubo, big.to_ising, lambda: ov.classical.BruteForceOptimizer().solve_qubo(big)):
        with pytest.raises(ValueError, match=r"term \('x', 'y'\) is an integer of 71 bits"):
            compile_()


def test_property_integer_form_values_equal_the_model_exactly(rng):
    # Coefficients near 2^56..2^58: beyond float64's exact range, inside 64 bits.
    for _ in range(6):
        # Python ints throughout (a matrix part would hold floats, and adding floats rounds)
        model = random_model(rng, int(rng.integers(3, 7)), scale=2 ** int(rng.integers(54, 57)) + 1, matrix=False)
        form = compile_ising(model, sparse=bool(rng.integers(2)))
        assert form.scale == 8 and form.matrix.dtype == np.int64 and type(form.offset) is int
        reference = model.qubo_expr_made
        rows, exact = [], []
        for sol in assignments(form.variables):
            rows.append(spins_of(sol, form.variables))
            exact.append(get_val(reference, sol))
        values = form.values(np.array(rows))
        assert [int(v) for v in values] == exact
        Q, variables, offset = model.to_qubo()
        x = np.array([list(sol.values()) for sol in assignments(variables)], dtype=object)
        assert [int(r @ Q.astype(object) @ r) + offset for r in x] == exact
        solution, value = ov.classical.BruteForceOptimizer().solve_qubo(model)
        assert type(value) is int and value == min(exact) == get_val(reference, solution)


def test_whole_floats_and_weights_count_as_integers():
    x, y = binary("x"), binary("y")
    big = float(2 ** 60)  # a whole float beyond 2^53 is an integer model, kept exact
    model = QuboModel(big * x - big * x * y + 3.0 * y)
    model.add_constraint(Constraint(x * y), name="c")  # the default weight 1.0
    form = compile_ising(model)
    assert form.scale == 8
    assert QuboModel(0.5 * x + y).to_qubo()[0].dtype == np.float64
    # numpy integers beside floats are not read through a float
    mixed = QuboModel(BinaryExpression({("x",): np.int64(2 ** 60 + 1), ("y",): 2.0}, 0))
    assert mixed.to_qubo()[0].tolist() == [[2 ** 60 + 1, 0], [0, 2]]


@pytest.mark.parametrize("build, error, match", [
    (lambda x: QuboModel(2 ** 1100 * x), ValueError, r"term \('x',\) is an integer of 1101 bits"),
    (lambda x: QuboModel(x + 2 ** 1100), ValueError, "the offset is an integer of 1101 bits"),
    (lambda x: QuboModel(0.5 * x + 2 ** 1100 * binary("y")), ValueError, r"term \('y',\) is an integer of 1101"),
    (lambda x: QuboModel(BinaryExpression({("x",): Fraction(2 ** 1100, 3)}, 0)), ValueError,
     r"term \('x',\) is too large for a float64"),
    (lambda x: QuboModel(BinaryExpression({("x",): "-3"}, 0)), TypeError, r"term \('x',\) is not a number: '-3'"),
    (lambda x: QuboModel(BinaryExpression({("x",): 1}, "2")), TypeError, "the offset is not a number"),
    (lambda x: QuboModel(BinaryExpression({("x",): 1j}, 0)), TypeError, "not a number"),
    (lambda x: _with_constraint(x, 2 ** 1100), ValueError, "a penalty weight is an integer of 1101 bits"),
    (lambda x: _with_constraint(x, "5"), TypeError, "a penalty weight is not a number"),
    # each coefficient fits 64 bits, but not their sum or their product with the weight
    (lambda x: QuboModel(BinaryExpression({("x", "y"): 2 ** 62, ("y", "x"): 2 ** 62}, 0)), ValueError,
     r"term \('x', 'y'\) sums to an integer of 64 bits"),
    (lambda x: _with_constraint(x, 2 ** 40, 2 ** 30), ValueError, r"term \('x',\) times"),
])
def test_coefficients_that_do_not_fit_are_refused_naming_them(build, error, match):
    with pytest.raises(error, match=match):
        build(binary("x")).to_qubo()


def _with_constraint(x, penalty, coefficient=1):
    model = QuboModel(x)
    model.add_constraint(Constraint(coefficient * x, penalty), name="c")
    return model


def test_integer_models_too_large_to_solve_are_refused():
    x = binary_array("x", 4)
    model = QuboModel(quicksum((2 ** 62 - 1) * x[i] * x[j] for i in range(4) for j in range(i + 1, 4)))
    Q, _, _ = model.to_qubo()  # the QUBO matrix itself is exact
    assert Q.dtype == np.int64 and Q[0, 1] == 2 ** 62 - 1
    with pytest.raises(ValueError, match="too large to solve exactly"):
        ov.classical.BruteForceOptimizer().solve_qubo(model)


# -- slack names ----------------------------------------------------------------

def test_slack_names_that_collide_are_refused():
    x, y, slack = binary("x"), binary("y"), binary("c_slack[0]")
    cases = [
        (QuboModel(-x - 10 * slack), [less_equal(x + y, 1, name="c")], "is also a variable of the objective"),
        (QuboModel(-x), [less_equal(x + y, 1, name="c"), less_equal(x + 2 * y, 2, name="c")],
         "is also a slack variable of constraint"),
        (QuboModel(-x), [one_hot([x, slack]), less_equal(x + y, 1, name="c")], "is also a variable of constraint"),
    ]
    for model, constraints, match in cases:
        for c in constraints:
            model.add_constraint(c)
        with pytest.raises(OrvaneError, match=match):
            ov.classical.BruteForceOptimizer().solve_qubo(model)
    with pytest.raises(OrvaneError, match="already a variable of its expression"):
        less_equal(x + slack, 1, name="c")
    # fresh names never collide: the slack is independent of the objective's variables
    model = QuboModel(-x - 10 * slack)
    model.add_constraint(less_equal(x + y, 1))
    assert ov.classical.BruteForceOptimizer().solve_qubo(model)[1] == -11


# -- dimod ------------------------------------------------------------------------

def test_dimod_integer_labels_get_readable_names_and_come_back():
    dimod = pytest.importorskip("dimod")
    bqm = dimod.BinaryQuadraticModel({0: -2.5, 1: 1.0, (2, 3): 0.5, "a": 2.0},
                                     {(0, 1): 3.0, (1, (2, 3)): -1.0, ("a", 0): 4.0}, 1.5, dimod.BINARY)
    model = from_dimod(bqm)
    assert model.labels == {"x[0]": 0, "x[1]": 1, "x[2][3]": (2, 3), "a": "a"}
    assert str(model).startswith("Minimize: -2.5*x[0]")
    back = to_dimod(model)
    assert set(back.variables) == set(bqm.variables)
    for sample in itertools.islice(dimod.ExactSolver().sample(bqm).samples(), 16):
        assert back.energy(sample) == pytest.approx(bqm.energy(sample))
    with pytest.raises(ValueError, match="would both be named 'x\\[0\\]'"):
        from_dimod(dimod.BinaryQuadraticModel({0: 1.0, "x[0]": 1.0}, {}, 0, dimod.BINARY))


def test_dimod_keeps_big_integers_exact():
    pytest.importorskip("dimod")
    x, y = binary("x"), binary("y")
    model = QuboModel((2 ** 60 + 127) * x - (2 ** 60 + 129) * x * y + 3 * y)
    bqm = to_dimod(model)
    assert bqm.get_linear("x") == 2 ** 60 + 127 and bqm.get_quadratic("x", "y") == -(2 ** 60 + 129)
    Q, _, _ = from_dimod(bqm).to_qubo()
    assert Q.tolist() == [[2 ** 60 + 127, -(2 ** 60 + 129)], [0, 3]]
