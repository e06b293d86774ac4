"""Core of the kit: solver base classes, the package's exception, solution
helpers, and the modelling layer (binary expressions, constraints, models)."""
from orvane._errors import OrvaneError
from orvane.core._arrays import BinaryArray, binary_array
from orvane.core._constraint import (
    Constraint,
    PenaltyConstraint,
    PenaltyMethodConstraint,
    equality,
    greater_equal,
    less_equal,
    one_hot,
)
from orvane.core._expression import BinaryExpression, binary, get_val, quicksum
from orvane.core._model import BinaryModel, IsingForm, QuboModel, compile_ising, from_dimod, to_dimod
from orvane.core._sampleset import SampleSet
from orvane.core._solutions import get_sorted_solutions, ising_energies
from orvane.core._solver import IsingSolver, QuboSolver

__all__ = ["OrvaneError", "IsingSolver", "QuboSolver", "get_sorted_solutions", "ising_energies",
           "BinaryExpression", "binary", "binary_array", "get_val", "quicksum",
           "Constraint", "PenaltyConstraint", "PenaltyMethodConstraint", "equality", "one_hot", "less_equal",
           "greater_equal", "BinaryModel", "QuboModel", "to_dimod", "from_dimod", "SampleSet", "BinaryArray",
           "compile_ising", "IsingForm"]
