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

    def on_matrix_change(self):
        """Hook for solvers that keep buffers sized by the matrix."""

    def solve(self, ising_matrix):
        """Solve ``ising_matrix``: a 2-D int64 array, one spin vector per row."""
        return self._solve(ising_matrix)

    @abc.abstractmethod
    def _solve(self, ising_matrix=None):
        """The solver's own algorithm."""


class QuboSolver(abc.ABC):
    """Base of solvers that accept QUBO models."""

    def solve_qubo(self, qubo_model):
        """Solve a ``QuboModel`` (or a ``BinaryExpression``) with this solver's
        ``solve``: compile it to its Ising matrix, take the lowest-energy row
        (the first of equal ones) and return ``(solution, value)``, the 0/1
        value of each variable by name and the model's penalised objective
        there. ``(None, None)`` when the solver returns no rows."""
        from orvane.core._expression import BinaryExpression
        from orvane.core._model import QuboModel
        from orvane.core._solutions import ising_energies

        if isinstance(qubo_model, BinaryExpression):
            qubo_model = QuboModel(qubo_model)
        if not isinstance(qubo_model, QuboModel):
            raise TypeError(f"solve_qubo: expected a QuboModel, got {type(qubo_model).__name__}")
        J, variables, offset = qubo_model.to_ising()
        solutions = self.solve(J)
        if solutions is None or np.size(solutions) == 0:
            return None, None
        solutions = np.asarray(solutions, dtype=np.int64).reshape(-1, J.shape[0])
        energies = ising_energies(J, solutions)
        best = int(np.argmin(energies))
        return qubo_model.decode(solutions[best], variables), float(energies[best] + offset)
