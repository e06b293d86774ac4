import itertools

import numpy as np
import pytest
import scipy.sparse as sp

import orvane as ov
from orvane.common import SolverLoopController
from orvane.core import (
    BinaryExpression,
    OrvaneError,
    QuboModel,
    SampleSet,
    binary_array,
    get_val,
    less_equal,
    one_hot,
    quicksum,
)
from orvane.core._model import compile_ising


def assignment_model():
    """Two tasks on two machines: cost by machine, each task on exactly one
    machine (hard), machine 0 holds at most one task (hard, with slack), and a
    soft wish that task 1 avoids machine 1."""
    x = binary_array("x", (2, 2))
    cost = quicksum([3 * x[0, 0], 5 * x[0, 1], 2 * x[1, 0], 7 * x[1, 1]]) + 4 * x[0, 0] * x[1, 0] - 6
    model = QuboModel(cost)
    for t in range(2):
        model.add_constraint(one_hot(list(x[t]), penalty=20), name=f"task{t}")
    model.add_constraint(less_equal(x[0, 0] + x[1, 0], 1, penalty=20, name="cap"), name="machine0")
    model.add_constraint(one_hot([1 - x[1, 1]], penalty=1), name="wish", hard=False)
    return model


def every_assignment(model):
    variables = compile_ising(model).variables
    return [dict(zip(variables, bits)) for bits in itertools.product((0, 1), repeat=len(variables))]


def test_rows_by_name_with_the_model_values_feasibility_and_broken_constraints():
    model = assignment_model()
    rows = every_assignment(model)
    ss = SampleSet.from_assignments(model, rows)
    assert len(ss) == len(rows) and ss.vartype == "BINARY"
    assert ss.variables == compile_ising(model).variables
    assert ss.energies.dtype == np.int64 and list(ss.energies) == sorted(ss.energies)
    for row in ss.data():
        assert row.energy == get_val(model.qubo_expr_made, row.sample)
        assert row.feasible == model.is_feasible(row.sample)
        broken = tuple(n for n, c in model.hard_constraints.items() if not c.is_satisfied(row.sample))
        assert row.broken_constraints == broken
        if row.feasible:  # no penalty left but the soft one
            assert row.energy == get_val(model.objective, row.sample) + \
                model.soft_constraints_made["wish"].penalty * get_val(model.soft_constraints["wish"].left_operand,
                                                                     row.sample)
    assert {"task0", "task1", "machine0"} == set().union(*ss.broken_constraints)
    assert ss.first.feasible and ss.first.sample["x[0][1]"] == 1 and ss.first.sample["x[1][0]"] == 1


def test_spin_rows_of_the_ising_form_are_decoded_and_aggregated():
    model = assignment_model()
    J, variables, offset = model.to_ising()
    n = len(variables)
    rng = np.random.default_rng(3)
    base = rng.choice([-1, 1], size=(4, n + 1))
    spins = np.vstack([base, -base[:2], base[:1]])  # -s is the same assignment as s
    ss = SampleSet.from_model(model, spins)
    assert len(ss) == len(np.unique(base * base[:, -1:], axis=0))
    assert ss.num_occurrences.sum() == len(spins)
    as_dicts = {tuple(model.decode(s).values()): c for s, c in zip(base, [3, 2, 1, 1])}
    for row in ss.data():
        assert row.num_occurrences == as_dicts[tuple(row.sample.values())]
    plain = SampleSet.from_model(model, spins, aggregate=False)
    assert len(plain) == len(spins) and set(plain.num_occurrences) == {1}
    assert len(plain.aggregate()) == len(ss)
    expected = -np.einsum("ki,ij,kj->k", spins, J, spins) + offset
    assert sorted(plain.energies.tolist()) == sorted(expected.tolist())
    with pytest.raises(OrvaneError, match="the model's Ising form has 6 spins"):
        SampleSet.from_model(model, spins[:, :-1])
    with pytest.raises(OrvaneError, match="values other than -1 and \\+1"):
        SampleSet.from_model(model, np.zeros((1, n + 1)))


def test_energies_are_exact_for_large_integer_coefficients():
    big = 2 ** 50 + 1  # sums of a few of these are not exact in a double
    x = binary_array("x", 4)
    model = QuboModel(quicksum([big * x[i] for i in range(4)]) - 3 * big * x[0] * x[1] + big * x[2] * x[3] + 7)
    ss = SampleSet.from_assignments(model, every_assignment(model))
    assert ss.energies.dtype == np.int64
    for row in ss.data():
        assert int(row.energy) == get_val(model.objective, row.sample)
    J = np.array([[0, 4 * big, 1], [4 * big, 0, 4 * big], [1, 4 * big, 0]])
    spins = [[1, 1, 1], [1, -1, 1], [-1, 1, 1]]
    exact = [-int(np.dot(s, J @ s)) - 5 for s in np.array(spins, dtype=object)]
    for matrix in (J, sp.csr_array(J), J.astype(float)):
        got = SampleSet.from_ising(matrix, spins, offset=-5, aggregate=False)
        assert got.vartype == "SPIN" and got.energies.dtype == np.int64
        assert sorted(got.energies.tolist()) == sorted(exact)


def test_float_models_and_matrices():
    x = binary_array("x", 3)
    model = QuboModel(0.3 * x[0] - 1.7 * x[0] * x[2] + 0.25 * x[1] + 0.1)
    ss = SampleSet.from_assignments(model, every_assignment(model))
    assert ss.energies.dtype == np.float64
    for row in ss.data():
        assert row.energy == pytest.approx(get_val(model.objective, row.sample))
    J = np.array([[0, 0.5, 0], [0.5, 0, -1.25], [0, -1.25, 0]])
    spins = [[1, -1, 1], [1, 1, 1], [1, -1, 1]]
    dense = SampleSet.from_ising(J, spins, offset=0.5)
    sparse = SampleSet.from_ising(sp.coo_array(J), spins, offset=0.5)
    assert dense.energies.tolist() == sparse.energies.tolist() == [-1.0, 2.0]
    assert dense.num_occurrences.tolist() == [2, 1] and dense.variables == [0, 1, 2]
    assert dense.first.sample == {0: 1, 1: -1, 2: 1}


def test_views_selections_and_conversions():
    model = assignment_model()
    ss = SampleSet.from_assignments(model, every_assignment(model)[::3])
    assert ss.record.dtype.names == ("sample", "energy", "num_occurrences", "feasible")
    assert ss.record.sample.shape == (len(ss), len(ss.variables))
    low = ss.lowest()
    assert len(low) >= 1 and set(low.energies) == {ss.energies.min()}
    feasible = ss.filter(lambda row: row.feasible)
    assert feasible.feasible.all() and len(feasible) == int(ss.feasible.sum())
    assert len(ss.truncate(2)) == 2 and ss.truncate(2).first == ss.first
    records = list(ss.data(["energy", "feasible"], sorted_by="energy", reverse=True, index=True))
    assert records[0].energy == ss.energies.max() and records[0].idx == len(ss) - 1
    frame = ss.to_pandas()
    assert list(frame.columns) == ss.variables + ["energy", "num_occurrences", "feasible", "broken_constraints"]
    assert frame["energy"].tolist() == ss.energies.tolist()
    assert "energy" in str(ss) and "SampleSet: " in repr(ss)
    empty = SampleSet.from_model(model, None)
    assert len(empty) == 0 and "no rows" in str(empty) and len(empty.lowest()) == 0
    with pytest.raises(ValueError, match="the sample set is empty"):
        empty.first
    with pytest.raises(ValueError, match="unknown field 'spins'"):
        next(ss.data(["spins"]))


def test_to_dimod_keeps_the_model_energies():
    dimod = pytest.importorskip("dimod")
    model = assignment_model()
    ss = SampleSet.from_assignments(model, every_assignment(model))
    converted = ss.to_dimod()
    assert converted.vartype is dimod.BINARY and len(converted) == len(ss)
    dimod.testing.assert_sampleset_energies(converted, ov.core.to_dimod(model))
    assert converted.record.is_feasible.tolist() == ss.feasible.tolist()
    spins = SampleSet.from_ising(np.array([[0, 1], [1, 0]]), [[1, -1]]).to_dimod()
    assert spins.vartype is dimod.SPIN and spins.first.energy == 2

    # a model read from dimod answers in the dimod model's own labels
    bqm = dimod.BinaryQuadraticModel({0: 2, (1, "b"): -3, 5: 1}, {(0, (1, "b")): 4, (5, 0): -2}, 1, "SPIN")
    back = ov.classical.BruteForceOptimizer().sample_model(ov.core.from_dimod(bqm)).to_dimod()
    assert set(back.variables) == set(bqm.variables)
    dimod.testing.assert_sampleset_energies(back, bqm.change_vartype("BINARY", inplace=False))
    assert back.first.energy == dimod.ExactSolver().sample(bqm).first.energy


@pytest.mark.parametrize("make", [
    lambda: ov.classical.BruteForceOptimizer(),
    lambda: ov.classical.TabuSearchOptimizer(max_iter=200, size_limit=8),
    lambda: ov.classical.SimulatedAnnealingOptimizer(size_limit=8, rand_seed=4),
], ids=["exhaustive", "tabu", "annealing"])
def test_sample_model_on_every_solver(make):
    solver = make()
    model = assignment_model()
    best = SampleSet.from_assignments(model, every_assignment(model)).first
    ss = solver.sample_model(model)
    assert isinstance(ss, SampleSet) and ss.info["solver"] == type(solver).__name__
    assert ss.first.energy == best.energy and ss.first.feasible
    assert solver.solve_qubo(model)[1] == best.energy
    assert len(make().sample_model(quicksum(binary_array("y", 2)))) >= 1  # a bare expression
    constant = make().sample_model(QuboModel(BinaryExpression({}, 3)))  # no variables: the empty assignment
    assert len(constant) == 1 and constant.first.sample == {} and constant.first.energy == 3


def test_sample_model_of_the_penalty_loop_gives_its_feasible_results():
    model = assignment_model()
    inner = ov.classical.TabuSearchOptimizer(max_iter=100, size_limit=4)
    loop = ov.hybrid.PenaltyMethodOptimizer(inner, SolverLoopController(max_repeat_step=6))
    np.random.seed(2)
    ss = loop.sample_model(model, size_limit=5)
    assert 1 <= len(ss) <= 5 and ss.feasible.all()
    assert ss.num_occurrences.sum() == len(loop._results)
    for row in ss.data():
        assert row.energy == pytest.approx(get_val(model.qubo_expr_made, row.sample))


def test_solve_qubo_points_dimod_models_at_the_converter():
    dimod = pytest.importorskip("dimod")
    bqm = dimod.BinaryQuadraticModel({"a": 1}, {}, 0, "BINARY")
    with pytest.raises(TypeError, match=r"got BinaryQuadraticModel; convert a dimod model first with "
                                        r"orvane\.core\.from_dimod\(bqm\)$"):
        ov.classical.BruteForceOptimizer().solve_qubo(bqm)
    with pytest.raises(TypeError, match="sample_model: expected a QuboModel, got list$"):
        ov.classical.BruteForceOptimizer().sample_model([1])


def test_distributed_results_convert_to_sample_sets():
    from orvane import distributed

    model = assignment_model()
    J, _, _ = model.to_ising()
    result = distributed.tabu(J, 3, max_iter=60, seed=2, size_limit=6)
    named = result.to_sampleset(model)
    assert named.variables == compile_ising(model).variables and named.info["seed"] == 2
    assert named.num_occurrences.sum() == len(result.solutions)
    for row in named.data():
        assert row.energy == get_val(model.qubo_expr_made, row.sample)
    spins = result.to_sampleset(aggregate=False)
    assert spins.vartype == "SPIN" and len(spins) == len(result.solutions)
    assert spins.energies.tolist() == list(result.energies)


def test_columns_follow_array_order_whatever_order_the_terms_came_in():
    x = binary_array("x", (3, 2))
    # column by column: x[0][0], x[1][0], x[2][0] are compiled before x[0][1]
    model = QuboModel(quicksum((t + 1) * x[t, m] for m in range(2) for t in range(3)) + ov.core.binary("z"))
    model.add_constraint(less_equal(x[:, 0].sum(), 1, name="cap"), name="cap")
    ss = ov.classical.BruteForceOptimizer().sample_model(model)
    assert ss.variables[:7] == ["x[0][0]", "x[0][1]", "x[1][0]", "x[1][1]", "x[2][0]", "x[2][1]", "z"]
    assert all(v.startswith("cap_slack[") for v in ss.variables[7:])
    for row in ss.data():  # values moved with their names
        assert row.energy == get_val(model.qubo_expr_made, row.sample)


def test_a_constraint_added_after_a_solve_takes_part_in_the_next():
    x = binary_array("x", 3)
    model = QuboModel(quicksum([-x[0], -x[1], -x[2]]))
    solver = ov.classical.BruteForceOptimizer()
    assert solver.solve_qubo(model)[1] == -3
    model.add_constraint(less_equal(x.sum(), 1, penalty=5, name="cap"), name="cap", hard=True)
    solution, value = solver.solve_qubo(model)
    assert value == -1 and model.is_feasible(solution)
    ss = solver.sample_model(model)  # the slack variables have columns, the rows their checks
    assert ss.first.energy == -1 and ss.feasible.all() and "cap_slack[0]" in ss.variables


@pytest.mark.parametrize("given, hint", [(binary_array("x", 2)[0] * binary_array("x", 2)[1], True), ([1], False)])
def test_add_constraint_refuses_what_is_not_a_constraint(given, hint):
    message = r"add_constraint: expected a Constraint, got \w+"
    if hint:
        message += r"; wrap a penalty expression as Constraint\(expression, penalty=\.\.\.\)"
    with pytest.raises(TypeError, match=message + "$"):
        QuboModel(binary_array("x", 2).sum()).add_constraint(given, name="apart")
