"""Solver base classes.

Every Ising solver derives from ``IsingSolver`` (and ``QuboSolver``); its
constructor runs the base constructor first, with no arguments.
``solve(ising_matrix)`` hands over to the solver's own ``_solve`` and returns
its result unchanged.
"""
from __future__ import annotations

import abc

import numpy as np


class IsingSolver(abc.ABC):
    """Base of solvers that take an Ising matrix J and return spin vectors.

    Energy convention: H(s) = -(s^T J s) over the full matrix.
    """

    def __init__(self):
        self.matrix = None

    def set_matrix(self, ising_matrix):
        """Store ``ising_matrix`` as ``matrix`` and call ``on_matrix_change()``."""
        self.matrix = ising_matrix
        self.on_matrix_change()

    def on_matrix_change(self):  # noqa: B027 - an optional hook, empty unless a solver keeps buffers
        """Hook for solvers that keep buffers sized by the matrix."""

    def solve(self, ising_matrix):
        """Solve ``ising_matrix``: a 2-D int64 array, one spin vector per row."""
        return self._solve(ising_matrix)

    @abc.abstractmethod
    def _solve(self, ising_matrix=None):
        """The solver's own algorithm."""


class QuboSolver(abc.ABC):  # noqa: B024 - abstract through the Ising side it is mixed with
    """Base of solvers that accept QUBO models."""

    def solve_qubo(self, qubo_model):
        """Solve a ``QuboModel`` (or a ``BinaryExpression``) with this solver's
        ``solve``: compile it to its Ising matrix, take the lowest-energy row
        (the first of equal ones) and return ``(solution, value)``, the 0/1
        value of each variable by name and the model's penalised objective
        there. ``(None, None)`` when the solver returns no rows.

        Large sparse models reach ``solve`` as a ``scipy.sparse.csr_array``
        (the rule of ``orvane.core._model.compile_ising``). Integer models are
        exact: the value is a float, or an int where a float would round."""
        from orvane.core._model import compile_ising
        from orvane.core._sampleset import as_qubo_model

        qubo_model = as_qubo_model(qubo_model, "solve_qubo")
        form = compile_ising(qubo_model)
        solutions = self.solve(form.matrix)
        if solutions is None or np.size(solutions) == 0:
            return None, None
        solutions = np.asarray(solutions, dtype=np.int64).reshape(-1, form.matrix.shape[0])
        values = form.values(solutions)
        best = int(np.argmin(values))
        return qubo_model.decode(solutions[best], form.variables), form.value(values, best)

    def sample_model(self, model, aggregate=True, **kwargs):
        """Solve a ``QuboModel`` (or a ``BinaryExpression``) and return every
        row the solver found as a ``SampleSet``: 0/1 values by variable name,
        the model's penalised objective (with its constant) as the energy,
        the feasibility of each row and the hard constraints it breaks.
        Equal rows are merged and counted unless ``aggregate`` is false.
        ``kwargs`` go to the solver's ``solve``; a solver that keeps several
        feasible results of its own (``solve_qubo_multi_results``, as the
        penalty-method loop does) gives those instead, ``kwargs`` going there.
        ``info`` holds the solver's name and the seconds the solve took."""
        import time

        from orvane.core._model import compile_ising
        from orvane.core._sampleset import SampleSet, as_qubo_model

        model = as_qubo_model(model, "sample_model")
        start = time.perf_counter()
        multi = getattr(self, "solve_qubo_multi_results", None)
        if callable(multi):
            results = multi(model, **kwargs) or []
            info = {"solver": type(self).__name__, "seconds": time.perf_counter() - start}
            return SampleSet.from_assignments(model, [r.solution_dict for r in results], aggregate, info)
        form = compile_ising(model)
        spins = self.solve(form.matrix, **kwargs)
        info = {"solver": type(self).__name__, "seconds": time.perf_counter() - start}
        return SampleSet.from_model(model, spins, aggregate, info, ising=form)
