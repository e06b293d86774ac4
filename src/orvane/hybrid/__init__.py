"""Hybrid loops around QUBO solvers."""
from orvane._lazy import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "PenaltyMethodOptimizer": "._penaltyloop",
})
__all__ = ["PenaltyMethodOptimizer"]
