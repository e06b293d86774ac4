"""Higher-order binary models and their reduction to quadratic form."""
from orvane._lazy import lazy_package

__getattr__, __dir__, __all__ = lazy_package(__name__, {"._hoboreduce": "HoboModel"})
