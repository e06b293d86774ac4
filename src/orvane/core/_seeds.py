"""Seeds as the solvers take them: whole numbers from 0 to 2^64 - 1, never
reduced silently (2^64 would otherwise give the rows of 0)."""
from __future__ import annotations

import operator

import numpy as np

SEED_LIMIT = 2 ** 64


def check_seed(seed, what: str = "seed") -> int:
    """``seed`` as a Python int in [0, 2^64); TypeError for anything that is
    not a whole number, ValueError (naming ``what``) outside the range."""
    if isinstance(seed, (bool, np.bool_)):
        raise TypeError(f"{what} must be an integer, got {seed!r}")
    try:
        value = operator.index(seed)
    except TypeError:
        raise TypeError(f"{what} must be an integer, got {seed!r}") from None
    if not 0 <= value < SEED_LIMIT:
        raise ValueError(f"{what} must be between 0 and 2**64 - 1, got {value}")
    return value


def seed_numpy(seed, what: str = "seed") -> None:
    """Seed numpy's process-wide generator from ``seed`` (0 to 2^64 - 1).
    Seeds below 2^32 are passed as they are (the draws numpy.random.seed
    gives); larger ones as their two 32-bit halves, which numpy takes
    without reducing them."""
    value = check_seed(seed, what)
    if value < 2 ** 32:
        np.random.seed(value)
    else:
        np.random.seed(np.array([value & 0xFFFFFFFF, value >> 32], dtype=np.uint32))
