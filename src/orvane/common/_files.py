"""File safety shared by checkpoints and the result cache.

``atomic_write`` never leaves a half-written file under the target name: the
data goes to a temporary file in the same directory, is flushed and synced to
disk, and only then renamed over the target. A process killed at any moment
leaves either the old file, the new one, or no file, plus at worst a stray
hidden ``.tmp`` file that nothing reads (``remove_stale_temps`` clears those;
the next write of the same file does so by itself).

``read_regular_file`` reads a file back only when it is a regular file: a
FIFO, a device such as /dev/zero, a directory or a socket planted under the
name is refused without reading from it (reading could block forever or
never end).

``load_array`` reads a pickled numpy array with an unpickler that admits only
the few numpy callables an integer or float array needs, and even those only
as stand-ins: the dtype, shape and raw bytes the file names are checked in
full, and only then is a fresh array built from them. A planted file that
names any other class or function, or an odd dtype state, is refused before
anything runs and before numpy sees any of it.
"""
from __future__ import annotations

import errno
import glob
import io
import os
import pickle
import secrets
import stat

import numpy as np


def atomic_write(path, data: bytes) -> None:
    """Write ``data`` to ``path`` atomically (temporary file, fsync, ``os.replace``).

    A symbolic link stays a link: the file it points to is replaced. An
    existing file keeps its permission bits (a new one gets the umask's); a
    target that exists and is not a regular file (a device, a FIFO, a
    directory, a socket) raises ``NotRegularFileError`` and is left alone.
    """
    given = os.fspath(path)
    path = os.path.realpath(given)
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        mode = None
    except OSError as exc:
        if exc.errno != errno.ELOOP:
            raise
        path, mode = given, None  # a link that leads round in a circle holds nothing: the file replaces it
    if mode is not None and not stat.S_ISREG(mode):
        raise NotRegularFileError(given, file_kind(mode))
    folder = os.path.dirname(path) or "."
    tmp = os.path.join(folder, f".{os.path.basename(path)}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            if mode is not None:
                os.fchmod(f.fileno(), stat.S_IMODE(mode) & 0o777)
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
    path = os.path.realpath(os.fspath(path))  # named as atomic_write names them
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
    """Pickle ``array`` (default protocol) into ``path`` atomically, clearing
    what killed writers of the same file left behind first."""
    remove_stale_temps(path)
    atomic_write(path, pickle.dumps(array))


class NotRegularFileError(OSError):
    """A path that names something other than a regular file; ``kind`` says
    what it is ("a FIFO", "a directory", ...)."""

    def __init__(self, path, kind):
        super().__init__(f"{path} is {kind}, not a regular file")
        self.path, self.kind = path, kind


_FILE_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
               (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def file_kind(mode: int) -> str:
    """What a file of this ``st_mode`` is, in words ("a FIFO", "a directory", ...)."""
    if stat.S_ISREG(mode):
        return "a regular file"
    return next((name for test, name in _FILE_KINDS if test(mode)), "not a regular file")


def read_regular_file(path) -> bytes:
    """The bytes of ``path`` if it is a regular file (links are followed).

    Anything else raises ``NotRegularFileError`` without a single read: the
    file is opened without blocking (a FIFO with no writer would otherwise
    block the open itself) and checked on the open descriptor, so nothing can
    be swapped in between the check and the read.
    """
    path = os.fspath(path)
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegularFileError(path, file_kind(mode))
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    finally:
        os.close(fd)


def _plain_dtypes() -> dict:
    names = ["b1"] + [k + str(size) for k in "iu" for size in (1, 2, 4, 8)] + ["f2", "f4", "f8"]
    names.append("f" + str(np.dtype(np.longdouble).itemsize))
    return {name: np.dtype(name) for name in names}


_PLAIN_DTYPES = _plain_dtypes()
_BYTE_ORDERS = {"<": "<", ">": ">", "=": "=", "|": "="}


class _DtypeSpec:
    """Stands in for ``numpy.dtype(name, align, copy)`` while a pickle loads;
    admits only plain integer, bool and float types in the state numpy
    itself writes for them."""

    def __init__(self, name=None, align=False, copy=True, *rest):
        if rest or not isinstance(name, str) or name not in _PLAIN_DTYPES:
            raise pickle.UnpicklingError(f"dtype {name!r} is not a plain integer or float type")
        if type(align) is not bool or type(copy) is not bool:
            raise pickle.UnpicklingError(f"dtype {name!r} has odd construction flags")
        self.dtype = _PLAIN_DTYPES[name]

    def __setstate__(self, state):
        # (version, byte order, subarray, names, fields, itemsize, alignment, flags[, metadata])
        if not isinstance(state, tuple) or len(state) not in (8, 9) or state[0] not in (3, 4):
            raise pickle.UnpicklingError(f"dtype {self.dtype} has an odd state {state!r:.200}")
        order, subarray, names, fields, itemsize, alignment, flags = state[1:8]
        metadata = state[8] if len(state) == 9 else None
        if (order not in _BYTE_ORDERS or subarray is not None or names is not None or fields is not None
                or metadata is not None or type(itemsize) is not int or type(alignment) is not int
                or itemsize not in (-1, self.dtype.itemsize) or alignment not in (-1, self.dtype.alignment)
                or type(flags) is not int or flags != 0):
            raise pickle.UnpicklingError(f"dtype {self.dtype} has an odd state {state!r:.200}")
        if self.dtype.itemsize > 1:
            self.dtype = self.dtype.newbyteorder(_BYTE_ORDERS[order])


class _NdarrayMarker:
    """Stands in for the ``numpy.ndarray`` class a pickle names."""


def _shape(shape) -> tuple:
    if not isinstance(shape, tuple) or len(shape) > 32 or any(type(d) is not int or d < 0 for d in shape):
        raise pickle.UnpicklingError(f"odd array shape {shape!r:.200}")
    return shape


class _ArraySpec:
    """Stands in for an array while a pickle loads; ``build()`` makes the
    real array once everything it names has been checked."""

    def __init__(self, shape=None, dtype=None, fortran=False, data=None):
        self.shape, self.dtype, self.fortran, self.data = shape, dtype, fortran, data

    def __setstate__(self, state):
        if not isinstance(state, tuple) or len(state) not in (4, 5):
            raise pickle.UnpicklingError(f"odd array state {state!r:.200}")
        if len(state) == 5:
            if state[0] != 1:
                raise pickle.UnpicklingError(f"array state version {state[0]!r} is not known")
            state = state[1:]
        self.shape, self.dtype, self.fortran, self.data = state

    def build(self) -> np.ndarray:
        shape = _shape(self.shape)
        if not isinstance(self.dtype, _DtypeSpec):
            raise pickle.UnpicklingError("the array's dtype is not a plain integer or float type")
        if type(self.fortran) is not bool:
            raise pickle.UnpicklingError(f"odd array order flag {self.fortran!r:.50}")
        if not isinstance(self.data, (bytes, bytearray)):
            raise pickle.UnpicklingError(f"the array's data is a {type(self.data).__name__}, not bytes")
        dtype = self.dtype.dtype
        count = 1
        for d in shape:
            count *= d
        if count * dtype.itemsize != len(self.data):
            raise pickle.UnpicklingError(f"the array's data holds {len(self.data)} bytes, its shape {shape} "
                                         f"and dtype {dtype} need {count * dtype.itemsize}")
        flat = np.frombuffer(bytes(self.data), dtype=dtype, count=count)
        order = "F" if self.fortran else "C"
        return np.array(flat.reshape(shape, order=order), order=order, copy=True)


def _reconstruct(subtype=None, shape=None, typecode=None):
    if subtype is not _NdarrayMarker or shape != (0,) or typecode not in (b"b", "b"):
        raise pickle.UnpicklingError("only plain numpy arrays may be reconstructed")
    return _ArraySpec()


def _frombuffer(buffer=None, dtype=None, shape=None, order="C"):
    if order not in ("C", "F"):
        raise pickle.UnpicklingError(f"odd array order {order!r:.50}")
    return _ArraySpec(shape, dtype, order == "F", buffer)


def _materialize(value):
    if isinstance(value, _ArraySpec):
        return value.build()
    if isinstance(value, (_DtypeSpec, _NdarrayMarker)) or value is _NdarrayMarker:
        raise pickle.UnpicklingError("holds a bare numpy type, not an array")
    if isinstance(value, list):
        return [_materialize(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_materialize(v) for v in value)
    if isinstance(value, dict):
        return {k: _materialize(v) for k, v in value.items()}
    return value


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
    allowed = {("numpy", "ndarray"): _NdarrayMarker, ("numpy", "dtype"): _DtypeSpec,
               ("_codecs", "encode"): _latin1_bytes, ("__builtin__", "bytes"): _empty_bytes,
               ("builtins", "bytes"): _empty_bytes}
    # Pickles name these by numpy's module path at writing time, which moved in numpy 2.
    for module in ("numpy.core", "numpy._core"):
        allowed[(module + ".multiarray", "_reconstruct")] = _reconstruct
        allowed[(module + ".numeric", "_frombuffer")] = _frombuffer
    return allowed


class RestrictedUnpickler(pickle.Unpickler):
    """An unpickler that resolves only the globals a numpy integer/float array
    needs, to checked stand-ins; ``load()`` builds the arrays afterwards."""

    _allowed = None

    def find_class(self, module, name):
        if RestrictedUnpickler._allowed is None:
            RestrictedUnpickler._allowed = _allowed_globals()
        found = RestrictedUnpickler._allowed.get((module, name))
        if found is None:
            raise pickle.UnpicklingError(f"global '{module}.{name}' is not allowed")
        return found

    def load(self):
        try:
            value = super().load()
        except RecursionError as exc:
            raise pickle.UnpicklingError("nested too deeply") from exc
        except (TypeError, AttributeError, IndexError, KeyError) as exc:
            # A stand-in called or built with arguments it does not take.
            raise pickle.UnpicklingError(f"not a pickled array: {exc}") from exc
        return _materialize(value)


def load_array(path) -> np.ndarray:
    """The numpy integer or float array pickled in ``path``.

    Anything else (other classes or functions, object or structured dtypes,
    odd dtype states, a truncated or corrupt file, a path that is not a
    regular file) raises ``pickle.UnpicklingError``, ``NotRegularFileError``
    or the reader's own error; nothing named in the file is executed.
    """
    data = read_regular_file(path)
    value = RestrictedUnpickler(io.BytesIO(data)).load()
    if type(value) is not np.ndarray:
        raise pickle.UnpicklingError(f"holds {type(value).__name__}, not a numpy array")
    return value
