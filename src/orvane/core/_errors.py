"""OrvaneError under its earlier path, so pickles and imports that name
``orvane.core._errors`` keep finding the same class."""
from orvane._errors import OrvaneError

__all__ = ["OrvaneError"]
