"""Common utilities of the kit: solution pools, loop control, JSON state and
checkpoints."""
from orvane._lazy import lazy_exports

__getattr__, __dir__ = lazy_exports(__name__, {
    "HeapUniquePool": "._pool",
    "SolverLoopController": "._loop",
    "JsonSerializableMixin": "._serial",
    "CheckpointManager": "._checkpoint",
})
__all__ = ["HeapUniquePool", "SolverLoopController", "JsonSerializableMixin", "CheckpointManager"]
