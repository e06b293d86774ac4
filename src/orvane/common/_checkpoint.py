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
file that cannot be read back (not valid JSON, not a map, nested absurdly
deep, or not a regular file at all: a directory, a FIFO, a device) is an
``OrvaneError`` naming it, never a silent fresh start or a blocked read;
values JSON cannot hold are refused before anything is written.

``save_dir`` is also where the cloud optimizer keeps its result cache; solvers
read it when they are built, so a later change affects only solvers built
after it.
"""
from __future__ import annotations

import json
import os
import re

from orvane._errors import OrvaneError
from orvane.common._files import NotRegularFileError, atomic_write, read_regular_file, remove_stale_temps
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
        folder = os.fspath(cls.save_dir)
        if not isinstance(folder, str) or not folder:
            raise ValueError(f"CheckpointManager.save_dir must name a directory (or be None to turn checkpoints "
                             f"off), got {cls.save_dir!r}")
        name = type(obj).__name__
        tag = getattr(obj, "checkpoint_tag", None)
        if tag is not None:
            if not isinstance(tag, str) or not _TAG.fullmatch(tag):
                raise ValueError("checkpoint_tag must be 1 to 100 letters, digits, '_', '-' or '.' "
                                 f"(not starting with '.'), got {tag!r}")
            name += "-" + tag
        return os.path.join(folder, name + ".json")

    @classmethod
    def dump(cls, obj) -> None:
        """Store ``obj.to_json_dict()``; does nothing while checkpoints are off."""
        path = cls.path(obj)
        if path is None:
            return
        try:
            state = json_ready(obj.to_json_dict(), "", strict=True)
        except RecursionError as exc:
            raise ValueError(f"the state of {type(obj).__name__} is nested too deeply to be stored as JSON") from exc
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

        def unreadable(reason):
            return OrvaneError(f"checkpoint file {path} cannot be read: {reason}; delete it or set "
                               "CheckpointManager.save_dir to another directory to start afresh")

        try:
            data = read_regular_file(path)
        except FileNotFoundError:
            return None
        except NotRegularFileError as exc:
            raise unreadable(f"it is {exc.kind}, not a regular file") from exc
        except OSError as exc:  # a directory on some systems, a link loop, no permission
            raise unreadable(exc.strerror or str(exc)) from exc
        try:
            state = json.loads(data.decode("utf-8"), parse_constant=_refuse_constant)
        except ValueError as exc:  # includes JSON and UTF-8 decoding errors
            raise unreadable(str(exc)) from exc
        except RecursionError as exc:
            raise unreadable("it is nested too deeply") from exc
        if not isinstance(state, dict):
            raise unreadable(f"it holds a {type(state).__name__}, not a map")
        return state
