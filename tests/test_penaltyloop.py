import json
import logging
import math

import numpy as np
import pytest

import orvane as ov
from orvane.common import CheckpointManager, SolverLoopController
from orvane.core import QuboModel, binary, equality, one_hot
from orvane.hybrid._penaltyloop import PenaltyMethodOptimizer, SolutionResult, _update_model


@pytest.fixture
def save_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(CheckpointManager, "save_dir", str(tmp_path))
    return tmp_path


class Scripted:
    """An inner optimizer that answers from a list and counts its calls."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = 0

    def solve_qubo(self, qubo_model):
        self.calls += 1
        return self.answers.pop(0)


class Recording(SolverLoopController):
    def __init__(self, max_repeat_step):
        super().__init__(max_repeat_step, None)
        self.seen = []

    def update_status(self, objective, violations):
        self.seen.append((objective, violations))
        super().update_status(objective, violations)


def small_model():
    """Hard: one of a, b (weight 1); c = 1 (weight 5). Soft: a = 0 (weight 1)."""
    a, b, c = binary("a"), binary("b"), binary("c")
    model = QuboModel(a + 2 * b + c)
    model.add_constraint(one_hot([a, b], penalty=1), "h1")
    model.add_constraint(equality(c, 1, penalty=5), "h2")
    model.add_constraint(equality(a, 0, penalty=1), "s1", hard=False)
    return model


def weights(model):
    made = {**model.hard_constraints_made, **model.soft_constraints_made}
    return {name: c.penalty for name, c in made.items()}


FEASIBLE_1 = {"a": 0, "b": 1, "c": 1}
FEASIBLE_2 = {"a": 1, "b": 0, "c": 1}   # violates the soft constraint
C_MISSING = {"a": 0, "b": 1, "c": 0}    # violates h2 only


# -- results and checkpoint state -------------------------------------------------------

def test_solution_result_and_its_map():
    r = SolutionResult({"x": 1}, 3)
    assert type(r.objective) is float and r.objective == 3.0
    assert list(r.to_json_dict(exclude_fields=("objective",)).items()) == [("solution_dict", {"x": 1}),
                                                                             ("objective", 3.0)]
    assert isinstance(r, ov.common.JsonSerializableMixin)


def test_solution_result_repr_shows_objective_and_solution():
    short = repr(SolutionResult({"a": 1, "b": 0}, 1.5))
    assert short == "SolutionResult(objective=1.5, solution_dict={'a': 1, 'b': 0})"
    long = repr(SolutionResult({f"x[{i}]": i % 2 for i in range(100)}, -2))
    assert long == ("SolutionResult(objective=-2.0, solution_dict={'x[0]': 0, 'x[1]': 1, 'x[2]': 0, 'x[3]': 1, "
                    "'x[4]': 0, 'x[5]': 1, ... (100 variables)})")


@pytest.mark.parametrize("solution, objective", [([("x", 1)], 1.0), ({"x": 1}, "3"), ({"x": 1}, None)])
def test_solution_result_refuses_wrong_types(solution, objective):
    with pytest.raises(TypeError):
        SolutionResult(solution, objective)


def test_state_map_and_round_trip():
    opt = PenaltyMethodOptimizer(Scripted(), SolverLoopController(max_repeat_step=3))
    assert PenaltyMethodOptimizer.__bases__ == (ov.core.QuboSolver, ov.common.JsonSerializableMixin)
    fresh = opt.to_json_dict(exclude_fields=("_controller", "_results"))
    assert fresh["_results"] == [] and "_optimizer" not in fresh and "_controller" in fresh
    assert fresh["_pre_penalty_dict"] == {} and fresh["_pre_constr_val_dict"] == {}

    opt._results = [SolutionResult({"x": 0}, 1.5), SolutionResult({"x": 1}, 2)]
    before = list(opt._results)
    opt.load_json_dict(None)
    assert opt._results == before

    opt.load_json_dict(opt.to_json_dict())
    assert [(r.solution_dict, r.objective) for r in opt._results] == [({"x": 0}, 1.5), ({"x": 1}, 2.0)]
    assert all(isinstance(r, SolutionResult) and r is not b for r, b in zip(opt._results, before))

    # An entry without its objective is refused by name and changes nothing.
    kept = list(opt._results)
    with pytest.raises(ValueError, match=r"_results\[0\] must be a map of 'solution_dict' and 'objective'"):
        opt.load_json_dict({"_results": [{"solution_dict": {}}]})
    assert opt._results == kept


# -- the loop and its update rule ----------------------------------------------------------

def test_finished_controller_returns_stored_results_without_solving():
    inner = Scripted()
    opt = PenaltyMethodOptimizer(inner, SolverLoopController(max_repeat_step=0))
    opt._results = [SolutionResult({"x": 1}, -2.0), SolutionResult({"x": 0}, 4.0)]
    # At most size_limit entries are returned; the stored list stays whole.
    assert [r.objective for r in opt.solve_qubo_multi_results(small_model(), size_limit=1)] == [-2.0]
    assert len(opt._results) == 2
    assert opt.solve_qubo(small_model()) == ({"x": 1}, -2.0)
    assert inner.calls == 0
    assert PenaltyMethodOptimizer(inner, SolverLoopController(max_repeat_step=0)).solve_qubo(small_model()) == (
        None, None)


def test_one_violated_hard_constraint(save_dir):
    model = small_model()
    controller = Recording(1)
    opt = PenaltyMethodOptimizer(Scripted((C_MISSING, 50.0)), controller)
    assert opt.solve_qubo_multi_results(model) == []
    # Only h2 raised (5 -> 10), nothing lowered; objective = 50 - h2's current_value 5.
    assert weights(model) == {"h1": 1, "h2": 10, "s1": 1}
    assert controller.seen == [(45.0, 1)]
    saved = json.loads((save_dir / "PenaltyMethodOptimizer.json").read_text())
    assert saved["_results"] == [] and saved["_controller"]["repeat_step"] == 1
    assert not model.made


def test_feasible_with_soft_violation_that_did_not_grow():
    model = small_model()
    opt = PenaltyMethodOptimizer(Scripted((FEASIBLE_2, 2.0), (FEASIBLE_2, 2.0)), Recording(1))
    opt.solve_qubo_multi_results(model)
    # First sight of the soft violation: it grew from 0, so its weight doubles; hard weights x0.9.
    assert weights(model) == pytest.approx({"h1": 0.9, "h2": 4.5, "s1": 2})
    opt._controller.max_repeat_step = 2
    opt.solve_qubo_multi_results(model)
    # initialize_penalties reset the recorded values, so the soft value grew again from 0.
    assert weights(model)["s1"] == 4

    model, opt = small_model(), PenaltyMethodOptimizer(Scripted((FEASIBLE_2, 2.0), (FEASIBLE_2, 3.0)),
                                                       Recording(2))
    results = opt.solve_qubo_multi_results(model)
    assert weights(model) == pytest.approx({"h1": 0.81, "h2": 4.05, "s1": 2})
    assert [r.objective for r in results] == [2.0, 3.0]
    assert opt._controller.seen == [(2.0, 0), (3.0, 0)]


def test_all_satisfied_lowers_every_weight():
    model = small_model()
    PenaltyMethodOptimizer(Scripted((FEASIBLE_1, 3.0)), Recording(1)).solve_qubo_multi_results(model)
    assert weights(model) == pytest.approx({"h1": 0.9, "h2": 4.5, "s1": 0.9})


def test_update_model_counts_and_hard_value():
    model = small_model()
    model.set_constraint_handler(ov.core.PenaltyMethodConstraint)
    model.initialize_penalties()
    # a = b = 1, c = 0: both hard constraints violated (values 1 and 1), soft too.
    assert _update_model({"a": 1, "b": 1, "c": 0}, model) == (2, 1, 6.0)
    assert _update_model(sol_dict=FEASIBLE_1, qubo_model=model) == (0, 0, 0)


def test_results_order_and_size_limit():
    answers = [(FEASIBLE_1, 3.0), (C_MISSING, 1.0), (FEASIBLE_2, 3.0), (FEASIBLE_1, -1.0)]
    opt = PenaltyMethodOptimizer(Scripted(*answers), Recording(4))
    results = opt.solve_qubo_multi_results(small_model(), size_limit=2)
    assert [(r.solution_dict, r.objective) for r in results] == [(FEASIBLE_1, -1.0), (FEASIBLE_1, 3.0)]

    opt = PenaltyMethodOptimizer(Scripted(*answers[:3]), Recording(3))
    results = opt.solve_qubo_multi_results(small_model())
    assert [r.solution_dict for r in results] == [FEASIBLE_1, FEASIBLE_2]  # equal objectives: arrival order

    opt = PenaltyMethodOptimizer(Scripted((FEASIBLE_1, 3.0)), Recording(1))
    assert opt.solve_qubo_multi_results(small_model(), size_limit=0) == []
    with pytest.raises(ValueError, match="size_limit"):
        opt.solve_qubo_multi_results(small_model(), size_limit=-1)


def test_inner_optimizer_without_answer_ends_the_run(save_dir):
    opt = PenaltyMethodOptimizer(Scripted((None, None)), Recording(3))
    opt._results = [SolutionResult({"x": 1}, 0.0)]
    assert opt.solve_qubo_multi_results(small_model()) is None
    assert not (save_dir / "PenaltyMethodOptimizer.json").exists()
    opt = PenaltyMethodOptimizer(Scripted((FEASIBLE_1, 1.0), (None, None)), Recording(3))
    assert opt.solve_qubo(small_model()) == (None, None)
    assert len(opt._results) == 1


@pytest.mark.parametrize("answer, error", [
    (3, TypeError),                          # not a pair
    ((FEASIBLE_1, 1.0, 2.0), ValueError),    # three values
    ((FEASIBLE_1, "1.0"), TypeError),
    ((FEASIBLE_1, math.nan), ValueError),    # cannot be ordered or stored
    ((FEASIBLE_1, math.inf), ValueError),
])
def test_bad_inner_answers(answer, error):
    with pytest.raises(error):
        PenaltyMethodOptimizer(Scripted(answer), Recording(1)).solve_qubo(small_model())


def model_xy():
    return QuboModel(binary("x") + 2 * binary("y"))


def loop_of(*answers, steps=1):
    return PenaltyMethodOptimizer(Scripted(*answers), SolverLoopController(max_repeat_step=steps))


@pytest.mark.parametrize("call, error, match", [
    (lambda: loop_of(None).solve_qubo(model_xy()), TypeError, "must return a pair .* got None"),
    (lambda: loop_of((None, 1.0)).solve_qubo(model_xy()), TypeError, "a solution must be a dict"),
    (lambda: loop_of().solve_qubo(5), TypeError, "expected a QuboModel, got int"),
], ids=["inner-None", "inner-None-solution", "model-int"])
def test_wrong_answers_and_models_are_refused_naming_the_fault(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_penalty_loop_returns_at_most_size_limit_results():
    opt = loop_of(*[({"x": i % 2, "y": 0}, float(i)) for i in range(5)], steps=5)
    opt.solve_qubo(model_xy())  # keeps all five
    assert [r.objective for r in opt.solve_qubo_multi_results(model_xy(), size_limit=3)] == [0.0, 1.0, 2.0]
    opt._controller = SolverLoopController(max_repeat_step=1)  # one more iteration
    opt._optimizer.answers.append(({"x": 0, "y": 0}, -1.0))
    results = opt.solve_qubo_multi_results(model_xy(), size_limit=2)
    assert [r.objective for r in results] == [-1.0, 0.0]


def test_penalty_loop_takes_a_bare_expression_as_the_base_class_does():
    assert loop_of(({"x": 1}, 0.0)).solve_qubo(binary("x") - 1) == ({"x": 1}, 0.0)


def test_debug_lines(caplog):
    caplog.set_level(logging.DEBUG, logger="orvane.hybrid._penaltyloop")
    PenaltyMethodOptimizer(Scripted((C_MISSING, 50.0)), Recording(1)).solve_qubo(small_model())
    records = [r for r in caplog.records if r.name == "orvane.hybrid._penaltyloop"]
    assert [(r.levelno, r.msg, r.args) for r in records] == [
        (logging.DEBUG, "Number of hard constraint violations: %s, Number of soft constraint violations %s, "
                        "Current objective: %s", (1, 0, 45.0)),
        (logging.DEBUG, "Current iteration count: %s, Current number of non convergence attempts: %s", (1, 1)),
    ]


# -- checkpoints and resuming ------------------------------------------------------------------

def test_resume_continues_count_and_keeps_results(save_dir):
    first = PenaltyMethodOptimizer(Scripted((FEASIBLE_1, 2.0), (C_MISSING, 9.0), (FEASIBLE_2, 1.0)),
                                   SolverLoopController(max_repeat_step=3))
    first.solve_qubo_multi_results(small_model())
    # A new optimizer of the same kind, with a longer budget, runs only the missing iterations.
    inner = Scripted((FEASIBLE_1, 0.5), (FEASIBLE_1, 5.0))
    controller = SolverLoopController(max_repeat_step=5)
    results = PenaltyMethodOptimizer(inner, controller).solve_qubo_multi_results(small_model())
    assert inner.calls == 2 and controller.repeat_step == 5 and controller.max_repeat_step == 5
    assert [r.objective for r in results] == [0.5, 1.0, 2.0, 5.0]

    # A tagged run in the same directory starts afresh and leaves the untagged file alone.
    tagged = PenaltyMethodOptimizer(Scripted((FEASIBLE_2, 7.0)), SolverLoopController(max_repeat_step=1))
    tagged.checkpoint_tag = "run-b"
    assert [r.objective for r in tagged.solve_qubo_multi_results(small_model())] == [7.0]
    assert sorted(p.name for p in save_dir.iterdir()) == ["PenaltyMethodOptimizer-run-b.json",
                                                         "PenaltyMethodOptimizer.json"]


def test_numpy_values_are_stored_as_plain_json(save_dir):
    sol = {"a": np.int64(0), "b": np.int8(1), "c": np.float64(1.0)}
    opt = PenaltyMethodOptimizer(Scripted((sol, np.float32(2.5))), SolverLoopController(max_repeat_step=1))
    opt.solve_qubo_multi_results(small_model())
    saved = json.loads((save_dir / "PenaltyMethodOptimizer.json").read_text())
    assert saved["_results"] == [{"solution_dict": {"a": 0, "b": 1, "c": 1.0}, "objective": 2.5}]


def test_machine_assignment_example(monkeypatch, capsys):
    import runpy
    from pathlib import Path

    examples = Path(__file__).resolve().parent.parent / "examples"
    monkeypatch.syspath_prepend(str(examples))
    monkeypatch.setattr("sys.argv", ["penalty_machine_assignment.py"])
    runpy.run_path(str(examples / "penalty_machine_assignment.py"), run_name="__main__")
    last = capsys.readouterr().out.splitlines()[-1]
    assert last.startswith("feasible: True, objective: ") and last.endswith("iterations: 5")
