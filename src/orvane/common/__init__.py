"""Common utilities of the kit: solution pools, loop control, JSON state,
checkpoints and file safety."""
from orvane._lazy import lazy_package

__getattr__, __dir__, __all__ = lazy_package(__name__, {
    "._pool": "HeapUniquePool",
    "._loop": "SolverLoopController",
    "._serial": "JsonSerializableMixin",
    "._checkpoint": "CheckpointManager",
    "._files": "atomic_write dump_array load_array RestrictedUnpickler",
})
