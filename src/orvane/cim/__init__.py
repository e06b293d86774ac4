"""Coherent Ising machine through the cloud gateway.

``CIMOptimizer`` solves an Ising matrix as a task on the gateway set by
``ORVANE_GATEWAY_DOMAIN_NAME``; ``orvane.cim.emulator`` is a local gateway to
develop and test against.
"""
from orvane._lazy import lazy_exports

_EXPORTS = {
    "CIMOptimizer": "._cimsolve",
    "TaskMode": "._cimsolve",
}
__getattr__, __dir__ = lazy_exports(__name__, _EXPORTS)
__all__ = list(_EXPORTS)
