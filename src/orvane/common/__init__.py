"""Common utilities of the kit."""
from orvane._lazy import lazy_exports

_EXPORTS = {
    "HeapUniquePool": "._pool",
    "CheckpointManager": "._checkpoint",
    "atomic_write": "._files",
    "dump_array": "._files",
    "load_array": "._files",
    "RestrictedUnpickler": "._files",
}
__getattr__, __dir__ = lazy_exports(__name__, _EXPORTS)
__all__ = list(_EXPORTS)
