import os
import threading

import numpy as np
import pytest
from hypothesis import settings

# CI explores the same examples on every run: a new counterexample should come
# from a change, not from the dice.
settings.register_profile("ci", derandomize=True, database=None)
if os.environ.get("CI"):
    settings.load_profile("ci")


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


def plain_enumeration(J):
    """Reference exhaustive search: increasing index, exact ties, rows end in +1."""
    J = np.asarray(J)
    n = J.shape[0]
    best, rows = None, []
    for i in range(2 ** n):
        s = np.array([1 if (i >> j) & 1 else -1 for j in range(n)])
        h = -((s @ J) @ s)
        if best is None or h < best:
            best, rows = h, [s]
        elif h == best:
            rows.append(s)
    out = np.array(rows, dtype=np.int64)
    out[out[:, -1] <= 0] *= -1
    return out


def energies(J, S):
    S = np.atleast_2d(S)
    return -np.einsum("ki,ij,kj->k", S, np.asarray(J, dtype=float), S)


def random_matrix(rng, n, kind):
    """A random test matrix of one of the families the tests share (see KINDS)."""
    return KINDS[kind](rng, n)


def _symmetric(J, diagonal=0):
    J = J + J.T
    np.fill_diagonal(J, diagonal)
    return J


def _wide(rng, n):
    # Large and tiny entries: long runs of excess inside split blocks.
    A = rng.integers(-3, 4, size=(n, n)).astype(float)
    big = rng.random((n, n)) < 0.3
    A[big] = rng.integers(-2000, 2000, size=big.sum())
    return A


KINDS = {
    # symmetric, zero diagonal
    "int": lambda rng, n: _symmetric(np.triu(rng.integers(-3, 4, size=(n, n)), 1)),
    "float": lambda rng, n: _symmetric(np.triu(rng.normal(size=(n, n)), 1)),
    "int-small": lambda rng, n: _symmetric(rng.integers(-1, 2, size=(n, n))),  # many exact ties
    "int-wide": lambda rng, n: _symmetric(rng.integers(-5000, 5000, size=(n, n))),
    "quarters": lambda rng, n: _symmetric(rng.integers(-8, 9, size=(n, n)) / 4),  # dyadic, like converted QUBOs
    "float-sum": lambda rng, n: _symmetric(rng.normal(size=(n, n))),
    # neither symmetric nor zero on the diagonal
    "int-nonsymmetric": lambda rng, n: _with_diagonal(rng, rng.integers(-3, 4, size=(n, n))),
    "int60": lambda rng, n: rng.integers(-60, 61, size=(n, n)),
    "wide": _wide,
    "upper": lambda rng, n: np.triu(rng.integers(-200, 201, size=(n, n)) * 0.37),
    "float30": lambda rng, n: rng.normal(size=(n, n)) * 30,
}


def _with_diagonal(rng, J):
    np.fill_diagonal(J, rng.integers(-2, 3, size=J.shape[0]))
    return J


def within(seconds, call):
    """call()'s result or exception, failing the test if it takes longer than ``seconds``."""
    out = {}

    def run():
        try:
            out["value"] = call()
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            out["error"] = exc

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), f"still running after {seconds} s"
    if "error" in out:
        raise out["error"]
    return out.get("value")
