"""Precision adaption and other matrix preprocessing."""
from orvane._lazy import lazy_package

__getattr__, __dir__, __all__ = lazy_package(__name__, {
    "._splitprec": "perform_splitprec restore_split_solution construct_split_solution",
    "._precreduce": "PrecisionReducer",
    "._bound": "lower_bound_parameters upper_bound_sample upper_bound_annealer",
    "._mutateprec": "perform_mutateprec",
})
