"""Time budgets: the one rule for ``time_limit`` arguments, and the deadline
made from one at the edge (the public call or the command line) and passed
down unchanged.

Within one machine a deadline is an absolute point on the monotonic clock
(``time.monotonic()``, the clock the compiled kernels read as well), so the
time spent before a kernel starts counts against it. Dask workers may run on
other machines, whose clocks differ: a deadline crosses to them as the
seconds left (``Deadline.left()``) and is made again there.
"""
from __future__ import annotations

import math
import numbers
import time

import numpy as np

RULE = "a positive, finite number of seconds, or None for no limit"


def check_time_limit(value, name: str = "time_limit") -> float | None:
    """The seconds of ``value``: None (no limit), or a positive finite real
    number (int, float, numpy number). TypeError for anything else (text,
    booleans, containers), ValueError for 0, negative, NaN and infinite
    values."""
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_, str, bytes)) or not isinstance(value, (numbers.Real, np.number)):
        raise TypeError(f"{name} must be {RULE}; got {value!r}")
    seconds = float(value)
    if not (seconds > 0 and math.isfinite(seconds)):
        raise ValueError(f"{name} must be {RULE}; got {value!r}")
    return seconds


class Deadline:
    """An absolute point on the monotonic clock, or none (``at`` is None)."""

    __slots__ = ("at",)

    def __init__(self, at: float | None):
        self.at = at

    @classmethod
    def after(cls, seconds: float | None, start: float | None = None) -> Deadline:
        """``seconds`` (already checked) from ``start`` (default: now)."""
        if seconds is None:
            return cls(None)
        return cls((time.monotonic() if start is None else start) + seconds)

    @classmethod
    def of(cls, time_limit, name: str = "time_limit", start: float | None = None) -> Deadline:
        """The deadline of a ``time_limit`` argument, checked by the one rule."""
        return cls.after(check_time_limit(time_limit, name), start)

    def left(self) -> float | None:
        """Seconds left (0 once passed), None without a deadline."""
        return None if self.at is None else max(0.0, self.at - time.monotonic())

    def passed(self) -> bool:
        return self.at is not None and time.monotonic() >= self.at

    def __repr__(self):
        return "Deadline(None)" if self.at is None else f"Deadline({self.left():.3f} s left)"
