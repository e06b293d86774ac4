"""What every Ising solver of the package promises, one table for all of them:
both base classes, pickling, Python subclasses calling the compiled _solve,
inputs left as they were, the same refusals of bad matrices, and Ctrl-C."""
import _thread
import pickle
import threading

import numpy as np
import pytest
from conftest import energies

import orvane as ov
from orvane.core import IsingSolver, QuboSolver
from orvane.sampler._annealer import SimulatedAnnealingSampler

WORKED = np.array([[0, 2, -3], [2, 0, -1], [-3, -1, 0]])
WORKED_MIN = -12


def long_ones(n):
    return np.ones((n, n)) - np.eye(n)


# name: (quick solver, (slow solver, matrix) for Ctrl-C)
SOLVERS = {
    "exhaustive": (lambda: ov.classical.BruteForceOptimizer(),
                   lambda: (ov.classical.BruteForceOptimizer(), np.ones((40, 40)))),
    "sampler": (lambda: SimulatedAnnealingSampler(initial_temperature=5.0, cutoff_temperature=0.1, size_limit=2,
                                                  rand_seed=3),
                lambda: (SimulatedAnnealingSampler(initial_temperature=5.0, cutoff_temperature=0.1,
                                                   alpha=0.999999, iterations_per_t=1000, size_limit=2),
                         long_ones(50))),
    "annealing": (lambda: ov.classical.SimulatedAnnealingOptimizer(size_limit=2, rand_seed=3),
                  lambda: (ov.classical.SimulatedAnnealingOptimizer(alpha=0.999999, size_limit=2), long_ones(50))),
    "tabu": (lambda: ov.classical.TabuSearchOptimizer(20),
             lambda: (ov.classical.TabuSearchOptimizer(10 ** 9), long_ones(300))),
    "reducer": (lambda: ov.preprocess.PrecisionReducer(ov.classical.BruteForceOptimizer(), precision=4),
                lambda: (ov.preprocess.PrecisionReducer(ov.classical.BruteForceOptimizer(), precision=8),
                         long_ones(40))),
}

solver_names = pytest.mark.parametrize("name", list(SOLVERS))


def check_answer(J, rows):
    rows = np.asarray(rows)
    assert rows.dtype == np.int64 and rows.ndim == 2 and rows.shape[1] == np.shape(J)[0]
    assert set(np.unique(rows)) <= {-1, 1}
    return energies(J, rows)


@solver_names
def test_bases_and_a_first_answer(name):
    solver = SOLVERS[name][0]()
    assert isinstance(solver, IsingSolver) and isinstance(solver, QuboSolver)
    assert solver.matrix is None
    assert check_answer(WORKED, solver.solve(WORKED)).min() == WORKED_MIN


@solver_names
def test_pickles_fresh_and_used(name):
    solver = SOLVERS[name][0]()
    clone = pickle.loads(pickle.dumps(solver))
    assert type(clone) is type(solver)
    solver.solve(WORKED)
    used = pickle.loads(pickle.dumps(solver))
    assert check_answer(WORKED, used.solve(WORKED)).min() == WORKED_MIN


@solver_names
def test_python_subclass_calls_the_compiled_solve(name):
    base = type(SOLVERS[name][0]())

    class Counting(base):
        def _solve(self, ising_matrix=None, *args, **kwargs):
            self.calls = getattr(self, "calls", 0) + 1
            return super()._solve(ising_matrix, *args, **kwargs)

    solver = SOLVERS[name][0]()
    solver.__class__ = Counting
    assert check_answer(WORKED, solver.solve(WORKED)).min() == WORKED_MIN
    assert solver.calls == 1


@solver_names
@pytest.mark.parametrize("layout", ["int", "float", "fortran", "read-only", "strided", "bool"])
def test_inputs_are_left_as_they_were(name, layout):
    J = {"int": WORKED.copy(), "float": WORKED.astype(float), "fortran": np.asfortranarray(WORKED),
         "read-only": WORKED.copy(), "strided": np.repeat(np.repeat(WORKED, 2, 0), 2, 1)[::2, ::2],
         "bool": ~np.eye(3, dtype=bool)}[layout]
    if layout == "read-only":
        J.setflags(write=False)
    before = J.copy()
    check_answer(J, SOLVERS[name][0]().solve(J))
    assert np.array_equal(J, before) and J.dtype == before.dtype


BAD_MATRICES = [
    ("non-square", np.zeros((2, 3)), ValueError, "ising_matrix must be a square 2-D array, got shape \\(2, 3\\)"),
    ("1-D", np.zeros(3), ValueError, "square 2-D array, got shape \\(3,\\)"),
    ("0-D", np.array(1.0), ValueError, "square 2-D array, got shape \\(\\)"),
    ("3-D", np.zeros((2, 2, 2)), ValueError, "square 2-D array"),
    ("empty", np.zeros((0, 0)), ValueError, "ising_matrix must not be empty"),
    ("NaN", np.array([[0.0, np.nan], [np.nan, 0.0]]), ValueError, "ising_matrix must not contain NaN or infinity"),
    ("inf", np.array([[0.0, np.inf], [1.0, 0.0]]), ValueError, "ising_matrix must not contain NaN or infinity"),
    ("strings", [["a", "b"], ["c", "d"]], TypeError, "ising_matrix must be a numeric array"),
    ("objects", np.array([[object(), 1], [1, 0]], dtype=object), TypeError, "numeric array"),
    ("complex", np.zeros((2, 2), dtype=complex), TypeError, "numeric array"),
    ("ragged", [[1, 2], [3]], TypeError, "numeric array"),
    ("uint64 above int64", np.array([[0, 2**63], [2**63, 0]], dtype=np.uint64), None, None),
    ("None", None, ValueError, "[Ii]sing.matrix"),
]

# Where a solver answers instead of refusing, and why.
ANSWERS = {
    ("annealing", "empty"): "no spins: the empty assignment",
    ("sampler", "uint64 above int64"): "read as float64, no wrap",
    ("annealing", "uint64 above int64"): "read as float64, no wrap",
    ("tabu", "uint64 above int64"): "read as float64, no wrap",
    ("reducer", "uint64 above int64"): "truncated from float64, no wrap",
}


@solver_names
@pytest.mark.parametrize("case, bad, error, match", BAD_MATRICES, ids=[c[0] for c in BAD_MATRICES])
def test_bad_matrices(name, case, bad, error, match):
    solver = SOLVERS[name][0]()
    if (name, case) in ANSWERS:
        if np.size(bad):
            check_answer(np.asarray(bad, dtype=float), solver.solve(bad))
        else:
            assert solver.solve(bad).shape[1] == 0
        return
    with pytest.raises(error or ValueError, match=match or "int64 range"):
        solver.solve(bad)


KEEP_BEST_ON_CTRL_C = {"annealing", "tabu"}  # the others stop and raise KeyboardInterrupt


@solver_names
def test_ctrl_c_stops_a_long_solve(name):
    solver, J = SOLVERS[name][1]()
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    if name in KEEP_BEST_ON_CTRL_C:
        rows = solver.solve(J)
        assert rows.shape[1] == J.shape[0] and len(rows) >= 1
    else:
        with pytest.raises(KeyboardInterrupt):
            solver.solve(J)
    timer.join()
