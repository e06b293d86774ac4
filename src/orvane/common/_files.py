"""File safety shared by checkpoints and the result cache.

``atomic_write`` never leaves a half-written file under the target name: the
data goes to a temporary file in the same directory, is flushed and synced to
disk, and only then renamed over the target. A process killed at any moment
leaves either the old file, the new one, or no file, plus at worst a stray
hidden ``.tmp`` file that nothing reads (``remove_stale_temps`` clears those).

``load_array`` reads a pickled numpy array with an unpickler that admits only
the few numpy callables an integer or float array needs. A planted file that
names any other class or function is refused before anything runs.
"""
from __future__ import annotations

import glob
import io
import os
import pickle
import secrets

import numpy as np

_ARRAY_KINDS = "biuf"


def atomic_write(path, data: bytes) -> None:
    """Write ``data`` to ``path`` atomically (temporary file, fsync, ``os.replace``)."""
    path = os.fspath(path)
    folder = os.path.dirname(path) or "."
    tmp = os.path.join(folder, f".{os.path.basename(path)}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    _sync_dir(folder)


def _sync_dir(folder: str) -> None:
    """Make the rename itself durable where the platform allows it."""
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # exists but belongs to someone else
        return True
    return True


def remove_stale_temps(path) -> None:
    """Delete temporary files that ``atomic_write`` left for ``path`` in
    processes that no longer run (killed mid-write)."""
    path = os.fspath(path)
    folder = os.path.dirname(path) or "."
    pattern = os.path.join(glob.escape(folder), "." + glob.escape(os.path.basename(path)) + ".*.tmp")
    for tmp in glob.glob(pattern):
        pid = tmp[len(os.path.join(folder, "." + os.path.basename(path) + ".")):].split(".", 1)[0]
        if pid.isdigit() and int(pid) != os.getpid() and not _alive(int(pid)):
            try:
                os.unlink(tmp)
            except OSError:
                pass


def dump_array(path, array) -> None:
    """Pickle ``array`` (default protocol) into ``path`` atomically."""
    atomic_write(path, pickle.dumps(array))


def _checked_dtype(*args):
    dtype = np.dtype(*args)
    if dtype.kind not in _ARRAY_KINDS or dtype.fields is not None or dtype.subdtype is not None:
        raise pickle.UnpicklingError(f"dtype {dtype} is not a plain integer or float type")
    return dtype


def _latin1_bytes(text, encoding):
    # Protocols 0-2 spell bytes as _codecs.encode(text, "latin1").
    if encoding not in ("latin1", "latin-1") or not isinstance(text, str):
        raise pickle.UnpicklingError(f"encoding {encoding!r} is not allowed")
    return text.encode("latin1")


def _empty_bytes(*args):
    # Protocols 0-2 spell an empty buffer as bytes().
    if args:
        raise pickle.UnpicklingError("bytes() with arguments is not allowed")
    return b""


def _allowed_globals() -> dict:
    probe = np.zeros(1)
    reconstruct = probe.__reduce__()[0]
    frombuffer = probe.__reduce_ex__(5)[0]
    allowed = {("numpy", "ndarray"): np.ndarray, ("numpy", "dtype"): _checked_dtype,
               ("_codecs", "encode"): _latin1_bytes, ("__builtin__", "bytes"): _empty_bytes,
               ("builtins", "bytes"): _empty_bytes}
    # Pickles name these by numpy's module path at writing time, which moved in numpy 2.
    for module in ("numpy.core", "numpy._core"):
        allowed[(module + ".multiarray", "_reconstruct")] = reconstruct
        allowed[(module + ".numeric", "_frombuffer")] = frombuffer
    return allowed


class RestrictedUnpickler(pickle.Unpickler):
    """An unpickler that resolves only the globals a numpy integer/float array needs."""

    _allowed = None

    def find_class(self, module, name):
        if RestrictedUnpickler._allowed is None:
            RestrictedUnpickler._allowed = _allowed_globals()
        found = RestrictedUnpickler._allowed.get((module, name))
        if found is None:
            raise pickle.UnpicklingError(f"global '{module}.{name}' is not allowed")
        return found


def load_array(path) -> np.ndarray:
    """The numpy integer or float array pickled in ``path``.

    Anything else (other classes or functions, object or structured dtypes, a
    truncated or corrupt file) raises ``pickle.UnpicklingError`` or the
    reader's own error; nothing named in the file is executed.
    """
    with open(path, "rb") as f:
        data = f.read()
    value = RestrictedUnpickler(io.BytesIO(data)).load()
    if type(value) is not np.ndarray:
        raise pickle.UnpicklingError(f"holds {type(value).__name__}, not a numpy array")
    if value.dtype.kind not in _ARRAY_KINDS or value.dtype.hasobject or value.dtype.fields is not None:
        raise pickle.UnpicklingError(f"holds an array of dtype {value.dtype}, not integers or floats")
    return value
