"""What this machine offers: memory a process can still use."""
from __future__ import annotations

import os


def _meminfo_available() -> int | None:
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, OSError, ValueError):
        return None


def _address_space_left() -> int | None:
    """Bytes of address space left under this process's RLIMIT_AS, or None when unlimited."""
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    except (ImportError, OSError, ValueError, AttributeError):
        return None
    if soft == resource.RLIM_INFINITY or soft < 0:
        return None
    try:
        with open("/proc/self/statm", encoding="ascii") as f:
            used = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        used = 0
    return max(0, soft - used)


def _read_int(path: str) -> int | None:
    try:
        with open(path, encoding="ascii") as f:
            text = f.read().strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None  # "max" (cgroup v2) means no limit


def _cgroup_left() -> int | None:
    """Bytes left under this process's memory cgroup limit (v2 or v1), or None when there is none."""
    try:
        with open("/proc/self/cgroup", encoding="ascii") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, group = parts
        if controllers == "":  # v2 unified hierarchy
            root, names = "/sys/fs/cgroup", ("memory.max", "memory.current")
        elif "memory" in controllers.split(","):
            root, names = "/sys/fs/cgroup/memory", ("memory.limit_in_bytes", "memory.usage_in_bytes")
        else:
            continue
        # In a container the group is named as the host sees it, and mounted as the hierarchy's root.
        for base in (root + group.rstrip("/"), root):
            limit = _read_int(f"{base}/{names[0]}")
            if limit is not None:
                usage = _read_int(f"{base}/{names[1]}")
                break
        if limit is not None and limit >= 1 << 60:  # v1 writes "no limit" as a huge number
            limit = None
        if limit is not None:
            return max(0, limit - (usage or 0))
    return None


def available_memory() -> int | None:
    """Bytes of memory this process can still use, or None when unknown: the
    machine's available memory, lowered to what is left under the process's
    address-space limit (``ulimit -v``) and its memory cgroup's limit."""
    figures = [m for m in (_meminfo_available(), _address_space_left(), _cgroup_left()) if m is not None]
    return min(figures) if figures else None
