"""Higher-order binary models and their reduction to quadratic form."""
from orvane._lazy import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {"HoboModel": "._hoboreduce"})
__all__ = ["HoboModel"]
