"""Simulated annealing samplers (``orvane.sampler._annealer``)."""
from orvane._lazy import lazy_package

__getattr__, __dir__, __all__ = lazy_package(__name__, {
    "._annealer": "SimulatedAnnealingSampler SimulatedAnnealingSamplerBase auto_temperature split_near_uniform",
})
