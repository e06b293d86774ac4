"""Turning objects into JSON-ready maps and back.

``JsonSerializableMixin.to_json_dict()`` is a map of the instance's attributes
(its ``__dict__``): nested serializable objects become their own maps, tuples
become lists, numpy scalars and arrays become plain numbers and lists.
``load_json_dict(map)`` sets the attributes from such a map; an attribute that
currently holds a serializable object is loaded in place, so objects shared
with the caller (a loop controller, say) stay the same objects.

``json_ready(value)`` is the strict form used before anything is written to a
file: besides the conversions above it refuses NaN and infinities, maps with
keys that are not strings and objects JSON cannot hold, naming where in the
value the offending entry sits. A value that contains itself (a list holding
itself, an object whose attribute leads back to it) is refused in either
form, as JSON cannot hold it.
"""
from __future__ import annotations

import math
import threading

import numpy as np


def _where(where: str, key) -> str:
    return f"{where}[{key!r}]" if where else repr(key)


_converting = threading.local()  # ids of the containers being converted, on this thread


def json_ready(value, where: str = "", strict: bool = True):
    """``value`` with serializable objects, tuples and numpy values turned into
    JSON types. With ``strict``, a value that JSON cannot hold raises
    ``ValueError`` (NaN, infinity) or ``TypeError`` (anything else), the
    message naming the entry; without it such values are passed on as they are.
    """
    if isinstance(value, np.generic) and value.dtype.kind in "biuf":
        value = value.item()
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, (JsonSerializableMixin, dict, list, tuple)):
        active = _converting.__dict__.setdefault("ids", set())
        if id(value) in active:
            raise ValueError(f"{where or 'value'} contains itself, which a JSON file cannot hold")
        active.add(id(value))
        try:
            return _container(value, where, strict)
        finally:
            active.discard(id(value))
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        if strict and not math.isfinite(value):
            raise ValueError(f"{where or 'value'} is {value!r}, which a JSON file cannot hold")
        return float(value)
    if isinstance(value, np.ndarray) and value.dtype.kind in "biuf":
        return json_ready(value.tolist(), where, strict)
    if strict:
        raise TypeError(f"{where or 'value'} is a {type(value).__name__}, which a JSON file cannot hold")
    return value


def _container(value, where, strict):
    if isinstance(value, JsonSerializableMixin):
        return json_ready(value.to_json_dict(), where, strict)
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            if strict and not isinstance(key, str):
                raise TypeError(f"{_where(where, key)}: map keys must be strings to be stored as JSON, "
                                f"got {type(key).__name__}")
            out[key] = json_ready(item, _where(where, key), strict)
        return out
    return [json_ready(item, f"{where}[{i}]", strict) for i, item in enumerate(value)]


class JsonSerializableMixin:
    """Adds ``to_json_dict`` and ``load_json_dict`` to a class whose state is
    its instance attributes."""

    def to_json_dict(self, exclude_fields=()) -> dict:
        """A map of the instance's attributes without those named in
        ``exclude_fields``, nested values converted (see ``json_ready``)."""
        return {name: json_ready(value, name, strict=False)
                for name, value in vars(self).items() if name not in exclude_fields}

    def load_json_dict(self, json_dict) -> None:
        """Set the instance's attributes from ``json_dict``. An attribute that
        holds a serializable object loads the entry's map into that object.
        Names of Python's own (``__dunder__``) attributes are refused."""
        if not isinstance(json_dict, dict):
            raise TypeError(f"load_json_dict needs a dict, got {type(json_dict).__name__}")
        for name, value in json_dict.items():
            if not isinstance(name, str) or name.startswith("__"):
                raise ValueError(f"{name!r} cannot be set from a JSON map")
            current = getattr(self, name, None)
            if isinstance(current, JsonSerializableMixin) and isinstance(value, dict):
                current.load_json_dict(value)
            else:
                setattr(self, name, value)
