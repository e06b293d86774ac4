"""Classical Ising solvers: exhaustive, tabu search, simulated annealing, replica exchange and breakout local search."""
from orvane._lazy import lazy_package

__getattr__, __dir__, __all__ = lazy_package(__name__, {
    "._exhaustive": "BruteForceOptimizer",
    "._tabusolve": "TabuSearchOptimizer",
    "._annealing": "SimulatedAnnealingOptimizer",
    "._exchange": "ReplicaExchangeOptimizer",
    "._breakout": "BreakoutOptimizer",
})
