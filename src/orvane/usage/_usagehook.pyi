"""The track_data decorator for usage tracking.

Imports at load: orvane.usage._usagepost.
Imports on first use: functools, threading, uuid.
"""

from collections.abc import Callable
from typing import TypeVar

F = TypeVar("F", bound=Callable[..., object])

def track_data(alg_name: str | None = None, enabled: bool = False) -> Callable[[F], F]: ...
