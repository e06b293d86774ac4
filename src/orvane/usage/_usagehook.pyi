"""The track_data decorator for usage tracking."""

from collections.abc import Callable
from typing import TypeVar

F = TypeVar("F", bound=Callable[..., object])

def track_data(alg_name: str | None = None, enabled: bool = False) -> Callable[[F], F]: ...
