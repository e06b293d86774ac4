"""Coherent Ising machine through the cloud gateway.

``CIMOptimizer`` solves an Ising matrix as a task on the gateway set by
``ORVANE_GATEWAY_DOMAIN_NAME``; ``orvane.cim.emulator`` is a local gateway to
develop and test against.
"""
from orvane._lazy import lazy_package

__getattr__, __dir__, __all__ = lazy_package(__name__, {"._cimsolve": "CIMOptimizer TaskMode", "emulator": ".emulator"})
