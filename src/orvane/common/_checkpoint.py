"""Checkpoints of long-running solvers.

Checkpointing is off until ``CheckpointManager.save_dir`` names a directory.
Then ``dump(obj)`` writes ``obj.to_json_dict()`` as JSON to one file per kind
of object, ``<save_dir>/<ClassName>.json``, and ``load(obj)`` reads that file
back (None when there is none), so a new object of the same kind, in a new
process, continues where the previous one stopped.

Two independent runs in one directory are kept apart by giving each object a
``checkpoint_tag`` attribute (letters, digits, ``_``, ``-`` and ``.``): its
file is then ``<ClassName>-<tag>.json``.

Writes are atomic (see ``orvane.common._files``): a process killed at any
moment leaves the previous checkpoint or the new one, never a torn file. A
file that cannot be read back is an ``OrvaneError`` naming it, never a silent
fresh start; values JSON cannot hold are refused before anything is written.

``save_dir`` is also where the cloud optimizer keeps its result cache; solvers
read it when they are built, so a later change affects only solvers built
after it.
"""
from __future__ import annotations

import json
import os
import re

from orvane.common._files import atomic_write, remove_stale_temps
from orvane.common._serial import json_ready

_TAG = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9_.-]{0,99}")


def _refuse_constant(name):
    raise ValueError(f"{name} is not a number a checkpoint may hold")


class CheckpointManager:
    """Where and how checkpoints are stored; ``save_dir = None`` turns them off."""

    save_dir = None

    @classmethod
    def path(cls, obj):
        """The checkpoint file of ``obj``, or None while checkpoints are off."""
        if cls.save_dir is None:
            return None
        name = type(obj).__name__
        tag = getattr(obj, "checkpoint_tag", None)
        if tag is not None:
            if not isinstance(tag, str) or not _TAG.fullmatch(tag):
                raise ValueError("checkpoint_tag must be 1 to 100 letters, digits, '_', '-' or '.' "
                                 f"(not starting with '.'), got {tag!r}")
            name += "-" + tag
        return os.path.join(os.fspath(cls.save_dir), name + ".json")

    @classmethod
    def dump(cls, obj) -> None:
        """Store ``obj.to_json_dict()``; does nothing while checkpoints are off."""
        path = cls.path(obj)
        if path is None:
            return
        state = json_ready(obj.to_json_dict(), "", strict=True)
        try:
            data = json.dumps(state, allow_nan=False).encode("utf-8")
        except (TypeError, ValueError) as exc:
            raise ValueError(f"the state of {type(obj).__name__} cannot be stored as JSON: {exc}") from exc
        os.makedirs(os.path.dirname(path), exist_ok=True)
        atomic_write(path, data)

    @classmethod
    def load(cls, obj):
        """The stored map of ``obj``'s kind, or None (checkpoints off, or no file yet)."""
        path = cls.path(obj)
        if path is None:
            return None
        remove_stale_temps(path)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        from orvane.core import OrvaneError

        try:
            state = json.loads(data.decode("utf-8"), parse_constant=_refuse_constant)
        except ValueError as exc:  # includes JSON and UTF-8 decoding errors
            raise OrvaneError(f"checkpoint file {path} cannot be read: {exc}; delete it or set "
                              "CheckpointManager.save_dir to another directory to start afresh") from exc
        if not isinstance(state, dict):
            raise OrvaneError(f"checkpoint file {path} cannot be read: it holds a {type(state).__name__}, "
                              "not a map")
        return state
