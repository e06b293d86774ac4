"""Hybrid loops around QUBO solvers."""
from orvane._lazy import lazy_package

__getattr__, __dir__, __all__ = lazy_package(__name__, {"._penaltyloop": "PenaltyMethodOptimizer"})
