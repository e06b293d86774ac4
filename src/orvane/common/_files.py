"""File safety shared by checkpoints and the result cache.

``atomic_write`` never leaves a half-written file under the target name: the
data goes to a temporary file in the same directory, is flushed and synced to
disk, and only then renamed over the target. A process killed at any moment
leaves either the old file, the new one, or no file, plus at worst a stray
hidden ``.tmp`` file that nothing reads (``remove_stale_temps`` clears those).
"""
from __future__ import annotations

import glob
import os
import secrets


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
