"""Ctrl-C as "stop and return the best so far".

A solver interrupted by Ctrl-C (SIGINT) returns the best states it found and
logs one warning; loops that run several solvers (worker tasks, restarts)
ask ``taken_since`` whether one of them was interrupted and stop too. A
second Ctrl-C, once the first has been taken, raises ``KeyboardInterrupt``
as usual.
"""
from __future__ import annotations

import logging
import multiprocessing
import time

logger = logging.getLogger("orvane")

_last = [-1.0]  # monotonic time of the last Ctrl-C taken in this process


def taken(what: str = "the search") -> None:
    """Record a Ctrl-C that stopped ``what`` with its best states so far."""
    _last[0] = time.monotonic()
    if multiprocessing.parent_process() is None:  # workers leave the word to their parent
        logger.warning("interrupted: %s returns the best states found so far (Ctrl-C again to abort)", what)


def taken_since(start: float) -> bool:
    """True when a Ctrl-C was taken at or after ``start`` (monotonic seconds)."""
    return _last[0] >= start
