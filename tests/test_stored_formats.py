"""Files an earlier release wrote (tests/fixtures) still load."""
import shutil
from pathlib import Path

import numpy as np
import pytest

import orvane as ov
from orvane.common import CheckpointManager, SolverLoopController
from orvane.core import QuboModel, binary_array, one_hot

FIXTURES = Path(__file__).resolve().parent / "fixtures"
WORKED = np.array([[0, 2, -3], [2, 0, -1], [-3, -1, 0]])


@pytest.fixture
def save_dir(tmp_path, monkeypatch):
    for f in FIXTURES.iterdir():
        shutil.copy(f, tmp_path / f.name)
    monkeypatch.setattr(CheckpointManager, "save_dir", str(tmp_path))
    return tmp_path


def assignment_model():
    x = binary_array("x", (3, 2))
    model = QuboModel(x.ravel() @ [1, 3, 2, 2, 4, 1])
    for t, c in enumerate(one_hot(x, axis=1, penalty=10)):
        model.add_constraint(c, name=f"task {t}")
    return model


def test_penalty_checkpoint_v1_resumes_a_finished_run(save_dir):
    class Refuses(ov.classical.BruteForceOptimizer):
        def solve_qubo(self, model):  # a finished run asks the inner optimizer nothing
            raise AssertionError("the stored run is finished")

    solver = ov.hybrid.PenaltyMethodOptimizer(Refuses(), SolverLoopController(max_repeat_step=3))
    solver.checkpoint_tag = "v1"
    solution, objective = solver.solve_qubo(assignment_model())
    assert solution == {"x[0][0]": 1, "x[0][1]": 0, "x[1][0]": 0, "x[1][1]": 1, "x[2][0]": 0, "x[2][1]": 1}
    assert objective == pytest.approx(4.0)
    assert len(solver.solve_qubo_multi_results(assignment_model(), size_limit=10)) == 3


def test_cloud_cache_v1_answers_without_a_request(save_dir, monkeypatch):
    monkeypatch.setenv("ORVANE_GATEWAY_DOMAIN_NAME", "http://127.0.0.1:9")  # nothing listens there
    rows = ov.cim.CIMOptimizer(task_name="worked", wait=True).solve(WORKED)
    assert np.array_equal(rows, [[-1, -1, 1]])
