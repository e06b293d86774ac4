"""Adversarial inputs for every public entry point and for the command line.

Every case runs in a child process with a memory cap and a time limit, so a
crash or a hang fails its own case instead of the test run. Cases run in
batches, one child per batch; when a child dies or stops answering, the case
it was running is run again alone to confirm it, and the rest of the batch
goes on in a new child. Each case states one outcome: a result its check
accepts (checked exactly against plain enumeration where the matrix is
small), or the documented refusal, exception type and message, it must
raise; anything else fails it. A case marked pending is a known fault whose
mend is under way: its failure is reported as a warning.

Run one case by hand: ``PYTHONPATH=src:tests python -c "import test_fuzz;
test_fuzz.child(['exhaustive/nan'])"``.
"""
from __future__ import annotations

import contextlib
import io
import itertools
import json
import math
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import time
import warnings
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

TESTS = Path(__file__).resolve().parent
MEMORY_CAP = 3 * 2 ** 30  # address space of a child, bytes
STARTUP_SECONDS = 60  # a child's imports, on a busy machine
CASE_SECONDS = 5
MARK = "@@fuzz "
EXACT_SPINS = 6  # results on matrices up to this size are checked against plain enumeration

WORKED = [[0, 2, -3], [2, 0, -1], [-3, -1, 0]]


class Case:
    """One input and the one outcome it must have.

    run() is called in the child. A case expects either success, judged by
    check(result) (a problem or None), or the documented refusal
    raises=(exception type name or names, fragment of its message); anything
    else fails, a refusal of valid input as much as a wrong result.
    `pending` marks a known fault whose mend is under way: its failure is
    reported but does not fail the run."""

    def __init__(self, run, check=None, raises=None, pending=None):
        if (check is None) == (raises is None):
            raise ValueError("a case expects either a result check or a refusal")
        self.run, self.check, self.pending = run, check, pending
        self.raises = None if raises is None else (
            (raises[0],) if isinstance(raises[0], str) else tuple(raises[0]), raises[1])

    def verdict(self, result, error):
        if error is not None:
            got = f"{type(error).__name__}: {str(error)[:300]}"
            if self.raises is None:
                return f"raised {got}"
            names, fragment = self.raises
            if not {c.__name__ for c in type(error).__mro__} & set(names) or fragment not in str(error):
                return f"expected {'/'.join(names)} with {fragment!r}, raised {got}"
            return None
        if self.raises is not None:
            return f"returned {_short(result)} instead of refusing with {'/'.join(self.raises[0])}"
        problem = self.check(result)
        return problem and f"wrong result: {problem}"


def _short(value):
    text = repr(value).replace("\n", " ")
    return text if len(text) <= 120 else text[:117] + "..."


# ---------------------------------------------------------------- inputs


def _sym(n, seed, low=-3, high=4, dtype=np.int64):
    J = np.triu(np.random.default_rng(seed).integers(low, high, size=(n, n)), 1)
    return (J + J.T).astype(dtype)


def _readonly(a):
    a = np.array(a)
    a.flags.writeable = False
    return a


def _object(values):
    a = np.empty((2, 2), dtype=object)
    a[...] = values
    return a


# label -> builder of the matrix argument. Small real matrices are checked
# for correctness; the others must be refused with a documented error.
MATRICES = {
    "worked": lambda: np.array(WORKED),
    "n1": lambda: np.array([[5]]),
    "n2_float": lambda: np.array([[0.0, -0.25], [-0.25, 0.0]]),
    "int_n5": lambda: _sym(5, 1),
    "int_n6_diag": lambda: _sym(6, 2) + np.diag(np.arange(6)),
    "float_n6": lambda: _sym(6, 3, -100, 100) / 7.0,
    "nonsymmetric": lambda: np.random.default_rng(4).integers(-3, 4, size=(5, 5)),
    "zeros": lambda: np.zeros((4, 4)),
    "bool": lambda: _sym(4, 5, 0, 2).astype(bool),
    "int8": lambda: np.array(WORKED, dtype=np.int8),
    "uint64_small": lambda: np.abs(np.array(WORKED)).astype(np.uint64),
    "float32": lambda: np.array(WORKED, dtype=np.float32) / 3,
    "fortran": lambda: np.asfortranarray(np.random.default_rng(6).normal(size=(5, 5))),
    "strided": lambda: _sym(10, 7, dtype=float)[::2, ::2],
    "readonly": lambda: _readonly(_sym(4, 8)),
    "list": lambda: WORKED,
    "extreme_range": lambda: np.where(_sym(6, 9) != 0, 1e-3, 0.0) + np.pad([[0, 1e12], [1e12, 0]], ((0, 4), (0, 4))),
    "tiny": lambda: np.array(WORKED) * 1e-310,
    # extreme values
    "1e308": lambda: np.array([[0, 1e308], [1e308, 0]]),
    "8e307": lambda: np.array([[0, 8e307], [8e307, 0]]),
    "1e307_5x5": lambda: np.full((5, 5), 1e307),
    "1e308_diag": lambda: np.array([[0, 1e308], [1e308, -1e308]]),
    "uint64_2^63": lambda: np.array([[0, 2 ** 63 + 2 ** 62, 1], [2 ** 63 + 2 ** 62, 0, 1], [1, 1, 0]],
                                    dtype=np.uint64),
    "uint64_max": lambda: np.array([[0, 2 ** 64 - 1], [2 ** 64 - 1, 0]], dtype=np.uint64),
    "int_2^62": lambda: np.array([[0, 2 ** 62, 1], [2 ** 62, 0, -1], [1, -1, 0]]),
    "int_2^62_pair": lambda: np.array([[0, 2 ** 62], [2 ** 62, 0]]),
    "int64_max": lambda: np.array([[0, 2 ** 63 - 1], [2 ** 63 - 1, 0]]),
    "float_2^64": lambda: np.array(WORKED) * 2.0 ** 64,
    # refused
    "nan": lambda: np.array([[0, np.nan], [np.nan, 0]]),
    "inf": lambda: np.array([[0, np.inf], [np.inf, 0]]),
    "-inf": lambda: np.array([[0, -np.inf], [1, 0]]),
    "complex": lambda: np.array(WORKED, dtype=complex),
    "object_numbers": lambda: _object([[0, 1], [1, 0]]),
    "object_mixed": lambda: _object([[0, "a"], [None, 0]]),
    "str": lambda: np.array([["0", "1"], ["1", "0"]]),
    "none": lambda: None,
    "scalar": lambda: np.array(3.0),
    "vector": lambda: np.array([1.0, 2.0]),
    "3d": lambda: np.zeros((2, 2, 2)),
    "empty": lambda: np.zeros((0, 0)),
    "0x3": lambda: np.zeros((0, 3)),
    "nonsquare": lambda: np.zeros((2, 3)),
    "ragged": lambda: [[0, 1], [1]],
}
LARGE = {"large_float": lambda: np.random.default_rng(10).normal(size=(300, 300))}
PARAMETERS = [0, -1, -(2 ** 63), 2 ** 64, float("nan"), float("inf"), -float("inf"), 1e308, 0.5, "10", None,
              np.array([1, 2]), 10 ** 30]


def _exact_matrix(obj):
    """The matrix as exact Python numbers, or None when it is no small real square matrix."""
    try:
        a = np.asarray(obj)
    except ValueError:
        return None
    if a.dtype.kind not in "biuf" or a.ndim != 2 or a.shape[0] != a.shape[1] or not 0 < a.shape[0] <= EXACT_SPINS:
        return None
    if not np.isfinite(a.astype(float)).all() and a.dtype.kind == "f":
        return None
    if a.dtype.kind == "f":
        return [[Fraction(float(v)) for v in row] for row in a]
    return [[int(v) for v in row] for row in a]


def _energy(J, s):
    n = len(s)
    return -sum(J[i][j] * s[i] * s[j] for i in range(n) for j in range(n))


def _tolerance(J, dtype_kind):
    total = sum(abs(v) for row in J for v in row)
    if dtype_kind in "biu" and total < 2 ** 52:
        return 0
    return Fraction(total) / 2 ** 45


def check_optima(matrix):
    """Rows must be optima of the exact energy (within double rounding), end in +1,
    and include every optimum that double rounding cannot hide."""
    J = _exact_matrix(matrix)
    kind = np.asarray(matrix).dtype.kind if J is not None else ""

    def check(result):
        problem = check_spins(matrix)(result)
        if problem or J is None:
            return problem
        n = len(J)
        tol = _tolerance(J, kind)
        energies = {s: _energy(J, s) for s in itertools.product((-1, 1), repeat=n)}
        best = min(energies.values())
        rows = {tuple(int(v) for v in r) for r in result}
        if len(result) == 0 or len(result) % 2:
            return f"{len(result)} rows; optima come in mirrored pairs"
        if any(r[-1] != 1 for r in rows):
            return "a row does not end in +1"
        worse = [r for r in rows if energies[r] > best + tol]
        if worse:
            return f"row {worse[0]} has energy {float(energies[worse[0]])}, optimum {float(best)}"
        second = min((e for e in energies.values() if e > best + tol), default=None)
        if second is None or second - best > 2 * tol:
            missing = [s for s, e in energies.items() if e == best and s[-1] == 1 and s not in rows]
            if missing:
                return f"optimum {missing[0]} missing"
        return None

    return check


def check_spins(matrix, rows=None):
    """A 2-D int64 array of -1/+1 with one column per spin (and `rows` rows)."""
    try:
        n = np.shape(np.asarray(matrix))[0]
    except (ValueError, IndexError):
        n = None

    def check(result):
        if not isinstance(result, np.ndarray) or result.ndim != 2 or result.dtype != np.int64:
            return f"expected a 2-D int64 array, got {type(result).__name__} {getattr(result, 'dtype', '')}"
        if n is not None and result.shape[1] != n:
            return f"{result.shape[1]} columns for {n} spins"
        if rows is not None and result.shape[0] != rows:
            return f"{result.shape[0]} rows, expected {rows}"
        if not np.isin(result, (-1, 1)).all():
            return "entries other than -1/+1"
        return None

    return check


def check_split(matrix, item=False):
    """A finite square split matrix and, for variable splitting, increasing copy
    indices and between any two variables copies whose couplings add up to the
    sign of the coupling (item splitting keeps the variables at 0..n-1)."""

    def check(result):
        split, last = result
        split, last = np.asarray(split), np.asarray(last)
        if split.ndim != 2 or split.shape[0] != split.shape[1]:
            return f"split matrix of shape {split.shape}"
        if not np.isfinite(split).all():
            return "split matrix with NaN or infinity"
        if item:
            ok = last.tolist() == list(range(len(last))) and len(last) <= split.shape[0]
            return None if ok else f"indices {last.tolist()} for {split.shape[0]} variables"
        if last.ndim != 1 or (np.diff(last) <= 0).any() or last[-1] != split.shape[0] - 1:
            return f"copy indices {last.tolist()}"
        J = _exact_matrix(matrix)
        if J is None or len(J) != len(last):
            return None
        bounds = [0] + (last[:-1] + 1).tolist()
        for i, j in itertools.combinations(range(len(J)), 2):
            coupling = J[i][j] + J[j][i]
            block = split[bounds[i]:last[i] + 1, bounds[j]:last[j] + 1].sum()
            if coupling and block and (coupling > 0) != (block > 0):
                return f"coupling {i},{j} is {float(coupling) / 2:g}, its copies add up to {block:g}"
        return None

    return check


def check_temperatures(result):
    hot, cold = result
    if not (math.isfinite(hot) and math.isfinite(cold) and hot >= cold > 0):
        return f"temperatures {result}"
    return None


def check_near_uniform(m, n):
    def check(result):
        if n <= 0:
            return None if result == [] else f"{result} for n = {n}"
        q = m // n
        ok = len(result) == n and sum(result) == m and set(result) <= {q, q + 1}
        return None if ok else f"{result[:5]}... for m = {m}, n = {n}"

    return check


# ---------------------------------------------------------------- cases


def _seeded(run):
    def wrapped():
        np.random.seed(0)
        return run()

    return wrapped


# What every matrix entry point refuses, by input; {arg} is the entry's name for its matrix.
MATRIX_REFUSALS = {
    **dict.fromkeys(("nan", "inf", "-inf"), ("ValueError", "{arg} must not contain NaN or infinity")),
    **dict.fromkeys(("complex", "object_numbers", "object_mixed", "str", "ragged"),
                    ("TypeError", "{arg} must be a numeric array")),
    "none": ("ValueError", "{arg} must be given"),
    **dict.fromkeys(("scalar", "vector", "3d", "0x3", "nonsquare"), ("ValueError", "{arg} must be a square 2-D array")),
    "empty": ("ValueError", "{arg} must not be empty"),
    **dict.fromkeys(("uint64_2^63", "uint64_max"), ("ValueError", "{arg} has entries above the int64 range")),
}
TOO_LARGE = ("ValueError", "the sum of |J| exceeds 1e300")  # running energies in doubles
CANNOT_SPLIT = ("ValueError", "cannot split to this precision")
DIAGONAL = ("OrvaneError", "The diagonal of the passed Ising matrix must be zero")
NOT_SQUARE = ("ValueError", "a QUBO matrix must be square")
NOT_FINITE = ("ValueError", "the QUBO matrix has entries that are not finite")
FOLD_TOO_LARGE = ("ValueError", "the model's coefficients overflow a double")
# Documented refusals of particular entry points; None: this entry point takes the input.
ENTRY_REFUSALS = {
    **{(e, label): TOO_LARGE for e in ("sa", "sampler", "tabu", "pt", "breakout", "bound.sample")
       for label in ("1e308", "8e307",
                                                                                              "1e307_5x5",
                                                                                              "1e308_diag")},
    **{("bound.lower", label): ("ValueError", "the sum of |J| overflows a double")
       for label in ("1e308", "1e307_5x5", "1e308_diag")},
    **{(e, label): ("TaskError", TOO_LARGE[1]) for e in ("dist.anneal", "dist.tabu")
       for label in ("1e308", "8e307", "1e307_5x5", "1e308_diag")},
    **{(e, label): None for e in ("sa", "sampler", "tabu", "pt", "breakout", "reducer", "model", "dist.anneal",
                                  "dist.tabu",
                                  "split_num") for label in ("uint64_2^63", "uint64_max")},  # as doubles
    **{("split_var", label): ("ValueError", "the default penalty min_increment * (2^(param_bit-1) - 1) overflows")
       for label in ("1e308", "8e307", "1e308_diag")},
    **{("split_num", label): CANNOT_SPLIT for label in ("1e308", "8e307", "1e307_5x5", "1e308_diag", "uint64_max",
                                                       "float_2^64")},
    ("split_var", "extreme_range"): CANNOT_SPLIT, ("split_item", "extreme_range"): CANNOT_SPLIT,
    ("split_var", "int_2^62"): CANNOT_SPLIT, ("split_item", "int_2^62"): CANNOT_SPLIT,
    **{("mutate", label): DIAGONAL for label in ("n1", "int_n6_diag", "nonsymmetric", "fortran", "1e307_5x5",
                                                "1e308_diag")},
    ("mutate", "1e308"): ("ValueError", "ising_matrix is too large to fold"),
    **{("model", label): NOT_FINITE for label in ("nan", "inf", "-inf")},
    **{("model", label): NOT_SQUARE for label in ("none", "scalar", "vector", "3d", "0x3", "nonsquare")},
    **{("model", label): ("TypeError", "a QUBO matrix must be a numeric array of real numbers")
       for label in ("complex", "object_mixed", "ragged")},
    **{("model", label): FOLD_TOO_LARGE for label in ("1e308", "1e307_5x5", "1e308_diag")},
    **{("model", label): ("ValueError", "integer models must fit the signed 64-bit range")
       for label in ("int_2^62", "int_2^62_pair")},
    ("model", "empty"): None,
    **{("bound.lower", label): ("ValueError", "the sum of magnitudes leaves the int64 range")
       for label in ("int_2^62", "int_2^62_pair", "int64_max")},
    ("bound.sample", "int64_max"): ("ValueError", "an energy leaves the int64 range"),
    ("reducer", "none"): ("ValueError", "ising_matrix is required"),
    ("tabu", "none"): ("ValueError", "Ising matrix must be set"),
    ("auto_temperature", "none"): ("TypeError", "ising_mat must be a numeric array"),
    **{("auto_temperature", label): ("ValueError", "ising_mat must be a 2-D array") for label in ("scalar", "vector",
                                                                                                 "3d")},
    ("auto_temperature", "1e308_diag"): ("ValueError", "ising_mat is too large"),
    ("auto_temperature", "0x3"): ("ValueError", "ising_mat must not be empty"),
    ("sa", "empty"): None, ("pt", "empty"): None, ("breakout", "empty"): None,  # no spins: the empty assignment
    **{("auto_temperature", label): None for label in ("uint64_2^63", "uint64_max")},
    **{(e, "large_float"): CANNOT_SPLIT for e in ("split_var", "split_item")},
    ("split_num", "none"): ("ValueError", "ising_matrix must be a square 2-D array"),
    **{("model", label): None for label in ("object_numbers", "str")},  # numbers, once converted
    # the upload writer takes any 2-D numeric array as it is
    **{("csv", label): None for label in ("nan", "inf", "-inf", "uint64_2^63", "uint64_max", "empty", "0x3",
                                          "nonsquare")},
    ("csv", "none"): ("TypeError", "ising_matrix must be a numeric array"),
    **{("csv", label): ("ValueError", "ising_matrix must be a 2-D array") for label in ("scalar", "vector", "3d")},
}
# Faults being mended: the sound outcome, and what it is waiting for.
MATRIX_PENDING = {
    ("auto_temperature", "nonsquare"): (("ValueError", "ising_mat"), "auto_temperature takes a non-square matrix"),
}


def _matrix_expectation(entry, label, check):
    """Case arguments for a matrix entry point: its check, or the refusal it owes this input."""
    arg = "ising_mat" if entry in ("auto_temperature", "bound.lower") else "ising_matrix"
    pending = MATRIX_PENDING.get((entry, label))
    if pending:
        refusal, note = pending
    else:
        refusal, note = ENTRY_REFUSALS.get((entry, label), MATRIX_REFUSALS.get(label)), None
        if (entry, label) in ENTRY_REFUSALS and ENTRY_REFUSALS[(entry, label)] is None:
            refusal = None
    if refusal is None:
        return {"check": check, "pending": note}
    return {"raises": (refusal[0], refusal[1].format(arg=arg)), "pending": note}


def check_bounds(matrix, side):
    """A lower bound at most, or a sampled upper bound at least, the exact optimum."""
    J = _exact_matrix(matrix)

    def check(result):
        if isinstance(result, tuple):
            result = result[0]
        if not np.isscalar(result) or not math.isfinite(float(result)):
            return f"bound {result!r}"
        if J is None:
            return None
        best = min(_energy(J, s) for s in itertools.product((-1, 1), repeat=len(J)))
        tol = _tolerance(J, np.asarray(matrix).dtype.kind)
        bound = Fraction(result) if isinstance(result, (int, np.integer)) else Fraction(float(result))
        wrong = bound > best + tol if side == "lower" else bound < best - tol
        return f"{side} bound {result} against optimum {float(best)}" if wrong else None

    return check


def check_csv(matrix):
    """The text reads back as the matrix."""
    def check(result):
        want = np.asarray(matrix, dtype=float)
        words = {"": math.nan, "True": 1.0, "False": 0.0}
        got = np.array([[words[v] if v in words else float(v) for v in line.split(",")]
                        for line in result.splitlines()]).reshape(want.shape)
        return None if np.array_equal(got, want, equal_nan=True) else f"csv {result[:80]!r}"

    return check


def check_split_num(n):
    def check(result):
        result = np.asarray(result)
        ok = result.shape == (n,) and result.dtype.kind in "iu" and (result >= 1).all()
        return None if ok else f"copy counts {result!r}"

    return check


def _matrix_cases():
    import orvane as ov
    from orvane.preprocess import _splitprec as sp
    from orvane.sampler import _annealer as an

    cases = {}
    for label, build in {**MATRICES, **LARGE}.items():
        large = label in LARGE

        def add(name, run, check):
            cases[f"{name}/{label}"] = Case(run, **_matrix_expectation(name, label, check))

        if not large:
            add("exhaustive", lambda b=build: ov.classical.BruteForceOptimizer().solve(b()), check_optima(build()))
            add("reducer", lambda b=build: ov.preprocess.PrecisionReducer(
                ov.classical.BruteForceOptimizer(), precision=6).solve(b()), check_spins(build()))
        add("sa", lambda b=build: ov.classical.SimulatedAnnealingOptimizer(size_limit=2, rand_seed=1).solve(b()),
            check_spins(build(), 2))
        add("sampler", lambda b=build: an.SimulatedAnnealingSampler(size_limit=2, rand_seed=1).solve(b()),
            check_spins(build(), 2))
        add("auto_temperature", lambda b=build: an.auto_temperature(b()), check_temperatures)
        add("tabu", _seeded(lambda b=build: ov.classical.TabuSearchOptimizer(max_iter=20, size_limit=2).solve(b())),
            check_spins(build()))
        add("pt", lambda b=build: ov.classical.ReplicaExchangeOptimizer(rounds=20, seed=1).solve(b()),
            check_spins(build(), 1))
        add("breakout", lambda b=build: ov.classical.BreakoutOptimizer(max_moves=200, seed=1).solve(b()),
            check_spins(build(), 1))
        add("split_var", lambda b=build: ov.preprocess.perform_splitprec(b(), 3), check_split(build()))
        add("split_item", lambda b=build: ov.preprocess.perform_splitprec(b(), 3, method="item"),
            check_split(build(), item=True))
        try:  # the private helper takes magnitudes already measured in increments
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                steps = np.abs(np.asarray(build(), dtype=float)) / 3
        except (TypeError, ValueError):
            steps = None
        if steps is not None and steps.dtype.kind == "f" and label not in ("complex", "str", "object_numbers"):
            add("split_num", lambda m=steps: sp.get_split_num(m, m.shape[0] if m.ndim else 1),
                check_split_num(steps.shape[0] if steps.ndim else 1))
        if not large:
            add("bound.lower", lambda b=build: ov.preprocess.lower_bound_parameters(b()),
                check_bounds(build(), "lower"))
            add("bound.sample", _seeded(lambda b=build: ov.preprocess.upper_bound_sample(b())),
                check_bounds(build(), "upper"))
            add("mutate", _seeded(lambda b=build: ov.preprocess.perform_mutateprec(b(), iterations=2)),
                check_square_finite)
        add("model", lambda b=build: ov.core.QuboModel.from_matrix(b()).to_ising()[0], check_square_finite)
        add("dist.anneal", lambda b=build: ov.distributed.anneal(b(), 2, seed=1, iterations_per_t=5).solutions,
            check_spins(build(), 2))
        add("dist.tabu", lambda b=build: ov.distributed.tabu(b(), 2, max_iter=5, seed=1).solutions,
            check_spins(build(), 2))
        add("csv", lambda b=build: ov.cim.CIMOptimizer._ising_to_csv(b()), check_csv(build()))
    return cases


def check_square_finite(result):
    a = np.asarray(result, dtype=float)
    if a.ndim != 2 or a.shape[0] != a.shape[1] or not np.isfinite(a).all():
        return f"expected a finite square matrix, got shape {a.shape}"
    return None


def _endless(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 2 ** 40


def check_restored(result):
    result = np.asarray(result)
    return None if result.ndim == 1 and np.isfinite(result).all() else f"solution {_short(result)}"


def _is_int(v):
    return isinstance(v, (int, np.integer)) and not isinstance(v, bool)


def _is_real(v):
    return (_is_int(v) or isinstance(v, (float, np.floating))) and not isinstance(v, bool)


def _within(low, high):
    return lambda v: _is_int(v) and low <= v <= high


def _positive_finite(v):
    return _is_real(v) and 0 < v < math.inf


INT64 = (-(2 ** 63), 2 ** 63 - 1)
# entry.name -> which values it takes (others are refused with a message naming the argument)
VALID_PARAMETERS = {
    "initial_temperature": _positive_finite, "cutoff_temperature": _positive_finite,
    "alpha": lambda v: _is_real(v) and 0 < v < 1,
    "iterations_per_t": _within(0, INT64[1]), "size_limit": _within(0, 2 ** 40),
    "rand_seed": _within(0, 2 ** 64 - 1), "process_num": lambda v: _is_int(v) and (v >= 1 or v == -1),
    # the sampler's settings are required, and it accepts any start temperature (the schedule only cools)
    "sampler.initial_temperature": lambda v: _is_real(v) and v < math.inf,
    "sampler.cutoff_temperature": lambda v: _is_real(v) and v > 0,
    "sampler.iterations_per_t": _within(*INT64),
    # the optimizer chooses its own temperatures when given None
    "sa.initial_temperature": lambda v: v is None or _positive_finite(v),
    "sa.cutoff_temperature": lambda v: v is None or _positive_finite(v),
    "sa.alpha": lambda v: v is None or (_is_real(v) and 0 < v < 1),
    "sa.iterations_per_t": lambda v: v is None or _within(0, INT64[1])(v),
    "sampler.rand_seed": lambda v: v is None or _within(0, 2 ** 64 - 1)(v),
    "sa.rand_seed": lambda v: v is None or _within(0, 2 ** 64 - 1)(v),
    "tabu.max_iter": lambda v: _is_int(v) and v >= 1,
    "tabu_resume.max_iter": lambda v: v is None or (_is_int(v) and v >= 1),
    "tabu_resume.time_limit": lambda v: v is None or _positive_finite(v),
    "pt.rounds": lambda v: v is None or (_is_int(v) and v >= 1),
    "pt.replicas": lambda v: v is None or _within(2, 64)(v),
    "pt.hot": lambda v: v is None or _positive_finite(v),
    "pt.cold": lambda v: v is None or _positive_finite(v),
    "pt.time_limit": lambda v: v is None or _positive_finite(v),
    "pt.seed": lambda v: v is None or _within(0, 2 ** 64 - 1)(v),
    "tabu.recency_size": lambda v: v is None or _within(1, 2 ** 40)(v),
    "tabu.kmax": _within(*INT64), "tabu.span_control_p1": _within(-(2 ** 31), 2 ** 31),
    "tabu.span_control_p2": _within(-(2 ** 31), 2 ** 31),
    "split.param_bit": lambda v: _is_real(v) and 1 < v <= 1024,
    "split.min_increment": lambda v: v is None or (_positive_finite(v) and v < 1e300),
    "split.penalty": lambda v: v is None or (_is_real(v) and math.isfinite(v)),
    "split.round_to_increment": lambda v: not isinstance(v, np.ndarray),
    "split.method": lambda v: isinstance(v, str) and v in ("var", "item"),
    "reducer.precision": lambda v: _is_real(v) and 1 < v <= 1024,
    "reducer.target_bits": lambda v: v is None or (_is_real(v) and not v <= 3),
    "reducer.truncated_precision": lambda v: _is_int(v) and 2 <= v <= 1024,
    "split_num.var_num": lambda v: _is_int(v) and v == 2,
    **dict.fromkeys(("restore.solution", "restore.indices", "construct.solution", "construct.indices"),
                    lambda v: isinstance(v, np.ndarray)),
}
# Refusals whose message names the matter in other words than the argument's name
PARAMETER_MESSAGES = {
    "reducer.target_bits": "The original matrix size cannot be larger than the matrix size after reducing",
    "restore.solution": "solution", "restore.indices": "split_indices",
    "construct.solution": "unmatched shape for solution and last_var_idx",
    "construct.indices": "last_var_idx",
}
# Known faults: (entry.name, value label) -> the sound outcome's note
PARAMETER_PENDING = {
    ("split.round_to_increment", 11): "round_to_increment: numpy's truth-value message for an array",
    ("split.method", 11): "method: numpy's truth-value message for an array",
    ("reducer.target_bits", 9): "target_bits: Python's comparison message for text",
    ("reducer.target_bits", 11): "target_bits: numpy's truth-value message for an array",
}


def _parameter_case(key, k, value, run, check):
    """A case for one setting: its check when the value is taken, else a refusal naming it."""
    entry, name = key.split(".", 1)
    valid = VALID_PARAMETERS.get(key) or VALID_PARAMETERS.get(name)
    note = PARAMETER_PENDING.get((key, k))
    if valid(value):
        return Case(run, check, pending=note)
    fragment = PARAMETER_MESSAGES.get(key, name)
    return Case(run, raises=(("ValueError", "TypeError", "OrvaneError", "IndexError"), fragment), pending=note)


def _resumed(J, **settings):
    """A tabu search continued after its first call."""
    import orvane as ov

    opt = ov.classical.TabuSearchOptimizer(10)
    opt.solve(J)
    return opt.resume(**settings)


def _parameter_cases():
    import orvane as ov
    from orvane.preprocess import _splitprec as sp
    from orvane.sampler import _annealer as an

    J = np.array(WORKED)
    cases = {}
    for k, value in enumerate(PARAMETERS):
        label = f"{k}:{value!r}".replace("\n", "")

        def add(key, run, check, k=k, value=value, label=label):
            cases[f"{key}/{label}"] = _parameter_case(key, k, value, run, check)

        for name in ("initial_temperature", "alpha", "cutoff_temperature", "iterations_per_t", "size_limit",
                     "rand_seed", "process_num"):
            if name == "process_num" and _is_real(value) and value > 1:
                continue  # as many workers as processors: covered by the worker tests
            settings = {"size_limit": 2, "rand_seed": 1, name: value}
            if name == "iterations_per_t" and _endless(value):
                continue  # a schedule asked to run for ever
            rows = value if name == "size_limit" and _is_int(value) and value >= 0 else None
            add(f"sampler.{name}", lambda s=settings: an.SimulatedAnnealingSampler(**s).solve(J), check_spins(J, rows))
            add(f"sa.{name}", lambda s=settings: ov.classical.SimulatedAnnealingOptimizer(**s).solve(J),
                check_spins(J))
        for name in ("max_iter", "recency_size", "kmax", "span_control_p1", "span_control_p2", "size_limit"):
            if name == "max_iter" and _endless(value):
                continue  # a search asked to run for ever
            settings = {"max_iter": 20, "size_limit": 2, name: value}
            add(f"tabu.{name}", _seeded(lambda s=settings: ov.classical.TabuSearchOptimizer(**s).solve(J)),
                check_spins(J))
        for name in ("max_iter", "time_limit"):  # a search continued through resume
            if name == "max_iter" and _endless(value):
                continue
            settings = {name: value}
            add(f"tabu_resume.{name}", _seeded(lambda s=settings: _resumed(J, **s)), check_spins(J))
        for name in ("rounds", "replicas", "hot", "cold", "time_limit", "seed"):
            if name == "rounds" and _endless(value):
                continue  # replicas asked to run for ever
            settings = {"rounds": 10, "seed": 1, name: value}
            add(f"pt.{name}", lambda s=settings: ov.classical.ReplicaExchangeOptimizer(**s).solve(J), check_spins(J, 1))
        for name in ("param_bit", "min_increment", "penalty", "round_to_increment", "method"):
            args = {name: value}
            add(f"split.{name}", lambda a=args: ov.preprocess.perform_splitprec(J, **a),
                check_split(J, item=name == "method" and value == "item"))
        for name in ("precision", "target_bits", "truncated_precision"):
            args = {name: value}
            add(f"reducer.{name}",
                lambda a=args: ov.preprocess.PrecisionReducer(ov.classical.BruteForceOptimizer(), **a).solve(J),
                check_optima(J))
        add("restore.solution", lambda v=value: ov.preprocess.restore_split_solution(v, np.array([0, 2])),
            check_restored)
        add("restore.indices", lambda v=value: ov.preprocess.restore_split_solution(np.ones(3), v), check_restored)
        add("construct.solution", lambda v=value: ov.preprocess.construct_split_solution(v, np.array([1, 2])),
            check_restored)
        add("construct.indices", lambda v=value: ov.preprocess.construct_split_solution(np.ones(2), v),
            check_restored)
        add("split_num.var_num", lambda v=value: sp.get_split_num(np.ones((2, 2)), v), check_split_num(2))
    for m, n in [(10, 4), (-7, 3), (2 ** 62, 3), (5, 10 ** 6), (10, -3), (0, 1), (3, 0), (2 ** 64, 2),
                 ("10", 2), (1.5, 2), (None, 2)]:
        if not (_within(*INT64)(m) and _is_int(n)):
            expected = {"raises": (("ValueError", "TypeError"), "m must be")}
        elif n < 0 or (n == 0 and m != 0):
            expected = {"raises": ("ValueError", "n must"),
                        "pending": "split_near_uniform(3, 0): ZeroDivisionError" if n == 0 else None}
        else:
            expected = {"check": check_near_uniform(m, n)}
        cases[f"split_near_uniform/{m!r},{n!r}"] = Case(lambda m=m, n=n: an.split_near_uniform(m, n), **expected)
    # split layouts: last copy index of each variable, increasing, within the solution
    # (indices that do not end at the last position are an item split's: the leading entries are kept)
    refused = {"[]": ("ValueError", "must not be empty"), "[1.5, 3.0, 4.0]": ("TypeError", "must be an integer array")}
    out_of_range = ("[-1, 3, 4]", "[4611686018427387904, 3, 4]")
    for solution, last in [(np.ones(5), np.array([1, 3, 4])), (np.ones((2, 5)), np.array([1, 3, 4])),
                           (np.ones(5), np.array([4, 3, 1])), (np.ones(5), np.array([1, 3, 9])),
                           (np.ones(5), np.array([-1, 3, 4])), (np.ones(0), np.array([], dtype=np.int64)),
                           (np.ones(5), np.array([1.5, 3, 4])), (np.ones(5), np.array([2 ** 62, 3, 4]))]:
        key = f"{solution.shape},{last.tolist()}"
        refusal = refused.get(str(last.tolist()))
        if solution.ndim != 1:
            refusal = (("ValueError", "OrvaneError"), "solution")
        restore_refusal = ("IndexError", "split_indices out of range") if str(last.tolist()) in out_of_range \
            else refusal
        cases[f"restore/{key}"] = Case(lambda s=solution, i=last: ov.preprocess.restore_split_solution(s, i),
                                       **({"raises": restore_refusal} if restore_refusal
                                          else {"check": check_restored}))
        cases[f"construct/{key}"] = Case(
            lambda s=solution, i=last: ov.preprocess.construct_split_solution(s[:len(i)], i),
            **({"raises": refusal} if refusal else {"check": check_restored}))
    return cases


# Command line: (file name, content) and extra arguments.
CLI_FILES = {
    "edges": ("m.txt", "3 3\n1 2 2\n1 3 -3\n2 3 -1\n"),
    "empty": ("m.txt", ""),
    "header_only": ("m.txt", "3\n"),
    "header_words": ("m.txt", "three 3\n"),
    "negative_n": ("m.txt", "-3 0\n"),
    "zero_n": ("m.txt", "0 0\n"),
    "huge_n": ("m.txt", "100000 0\n"),
    "huge_m": ("m.txt", "2 99999999999999999999\n1 2 1\n"),
    "nan_weight": ("m.txt", "2 1\n1 2 nan\n"),
    "inf_weight": ("m.txt", "2 1\n1 2 inf\n"),
    "9e307_weight": ("m.txt", "2 1\n1 2 9e307\n"),
    "1e308_weight": ("m.txt", "2 1\n1 2 1e308\n"),
    "float_vertex": ("m.txt", "2 1\n1.5 2 1\n"),
    "zero_vertex": ("m.txt", "2 1\n0 2 1\n"),
    "binary": ("m.txt", b"\xff\xfe\x00\x01"),
    "csv": ("m.csv", "0,2,-3\n2,0,-1\n-3,-1,0\n"),
    "csv_words": ("m.csv", "0,a\nb,0\n"),
    "csv_ragged": ("m.csv", "0,1\n1\n"),
    "npy_garbage": ("m.npy", b"\x93NUMPY garbage"),
    "npy_complex": ("m.npy", np.array(WORKED, dtype=complex)),
    "npy_object": ("m.npy", _object([[0, 1], [1, 0]])),
    "npy_3d": ("m.npy", np.zeros((2, 2, 2))),
    "npy_scalar": ("m.npy", np.array(1.0)),
    "npy_uint64": ("m.npy", np.array([[0, 2 ** 63 + 2 ** 62, 1], [2 ** 63 + 2 ** 62, 0, 1], [1, 1, 0]],
                                     dtype=np.uint64)),
    "npy_int_2^62": ("m.npy", np.array([[0, 2 ** 62], [2 ** 62, 0]])),
    "npy_bool": ("m.npy", np.ones((3, 3), dtype=bool)),
    "npy_31": ("m.npy", np.ones((31, 31))),
    "missing": (None, None),
    "directory": ("", None),
}
CLI_ARGS = [[], ["--solver", "exact"], ["--solver", "sa", "--seed", "1"], ["--solver", "tabu", "--seed", "1"],
            ["--precision", "2"], ["--precision", "0"], ["--precision", "-1"], ["--precision", "64"],
            ["--precision", "1000"], ["--samples", "0"], ["--samples", "-1"], ["--top", "-1"], ["--top", "0"],
            ["--max-iter", "-1", "--solver", "tabu"], ["--seed", "-1", "--solver", "sa"],
            ["--seed", str(2 ** 70), "--solver", "tabu"], ["--workers", "0", "--solver", "sa"],
            ["--solver", "nope"], ["--json"], ["--solver", "pt", "--seed", "1"]]


def _run_cli(name, args):
    from orvane.cli import main

    file_name, content = CLI_FILES[name]
    with tempfile.TemporaryDirectory() as tmp:
        if file_name is None:
            path = os.path.join(tmp, "missing.txt")
        else:
            path = os.path.join(tmp, file_name)
            if isinstance(content, np.ndarray):
                np.save(path, content, allow_pickle=True)
            elif isinstance(content, bytes):
                Path(path).write_bytes(content)
            elif content is not None:
                Path(path).write_text(content)
        args = [a.replace("{tmp}", tmp) for a in args]
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                code = main(["solve", path, *args])
            except SystemExit as exc:  # argparse
                code = exc.code
    return code, out.getvalue(), err.getvalue()


# What each file must give on its own: None (a result) or (exit code, fragment of the one error line)
CLI_FILE_OUTCOMES = {
    **dict.fromkeys(("empty", "header_only"), (2, "first line must be 'n m'")),
    "header_words": (2, "first line must be 'n m' (two integers)"),
    **dict.fromkeys(("negative_n", "zero_n"), (2, "first line 'n m' needs n >= 1 and m >= 0")),
    "huge_m": (2, "GiB to read, more than the"),
    **dict.fromkeys(("nan_weight", "inf_weight"), (2, "must not contain NaN or infinity")),
    **dict.fromkeys(("9e307_weight", "1e308_weight"), (2, "where energies would overflow a double")),
    **dict.fromkeys(("float_vertex", "zero_vertex"), (2, "edge 1: vertex out of range 1..2")),
    **dict.fromkeys(("binary", "csv_words", "csv_ragged", "npy_garbage", "npy_object"), (2, "cannot read ")),
    "npy_complex": (2, "the matrix must be a numeric array"),
    **dict.fromkeys(("npy_3d", "npy_scalar"), (2, "the matrix must be a square 2-D array")),
    "npy_uint64": (2, "the matrix has entries above the int64 range"),
    "npy_int_2^62": (2, "its integer entries add up to 9.22e+18 in magnitude, beyond 2^62"),
    "missing": (2, "No such file or directory"),
    "directory": (2, "is a directory; give a regular file"),
}
# Arguments refused before any file is read, in the order they are checked: (argument text, exit code, fragment)
CLI_ARGUMENT_OUTCOMES = [
    ("--precision 0", 2, "--precision: a number of bits from 2 to 1024"),
    ("--precision -1", 2, "--precision: a number of bits from 2 to 1024"),
    ("--samples 0", 2, "--samples: a whole number of at least 1"), ("--samples -1", 2, "--samples: a whole number"),
    ("--top -1", 2, "--top: a whole number of at least 1"), ("--top 0", 2, "--top: a whole number of at least 1"),
    ("--max-iter -1", 2, "--max-iter: a number of iterations, at least 1"),
    ("--seed -1", 2, "--seed: a whole number from 0 to 2^64 - 1"),
    (f"--seed {2 ** 70}", 2, "--seed: a whole number from 0 to 2^64 - 1"),
    ("--workers 0", 2, "--workers: a number of worker processes, at least 1"),
    ("--solver nope", 2, "--solver: invalid choice: 'nope'"),
    ("--time-limit 0", 2, "--time-limit: a number of seconds"), ("--time-limit nan", 2, "--time-limit: a number"),
    ("--version", 2, "unrecognized arguments: --version"),
    ("--maxcut --qubo", 2, "--qubo and --maxcut exclude each other"),
    ("/no/such/dir/out.json", 2, "does not exist; create it first"),
    ("--output {tmp}", 2, "a directory, not a regular file; give a file name"),
]
TIMED = "a result, or no run finished within the time limit"


def _cli_expectation(name, args):
    """The outcome `orvane solve <file> <args>` owes: None (a result), TIMED, or (exit code, fragment)."""
    text = " ".join(args)
    for argument, code, fragment in CLI_ARGUMENT_OUTCOMES:
        if text.endswith(argument) or argument + " " in text:
            return code, fragment
    if name in CLI_FILE_OUTCOMES:
        return CLI_FILE_OUTCOMES[name]
    if name == "npy_31" and "--solver exact" in text:
        return 2, "exact enumeration of 31 spins (2.15e+09 states) cannot finish"
    return TIMED if "--time-limit" in text else None


def check_cli_outcome(expected):
    """A result on stdout (stderr: hints only; a timed run may close with its summary), or the
    exit code and one error line holding the fragment (after the usage, for a bad argument)."""

    def check(result):
        code, out, err = result
        if "Traceback" in err:
            return f"exit {code} with a traceback: {err[-300:]!r}"
        if expected in (None, TIMED) and code == 0:
            hints = all(line.startswith("hint: ") for line in err.splitlines())
            return None if out and (hints or expected is TIMED) else f"stdout {out[:80]!r}, stderr {err[:200]!r}"
        want = (1, "within the time limit") if expected is TIMED else expected
        if want is None:
            return f"exit {code} with stderr {err[:300]!r}"
        lines = err.splitlines()
        usage = err.startswith("usage:") and code == 2
        if code != want[0] or not lines or not lines[-1].startswith("orvane: error: ") or want[1] not in lines[-1]:
            return f"exit {code} with stderr {err[-300:]!r}; expected exit {want[0]} with {want[1]!r}"
        if len(lines) > 1 and not usage:
            return f"more than one error line: {err[:300]!r}"
        return None

    return check


def _cli_cases():
    cases = {}
    for name in CLI_FILES:
        for args in CLI_ARGS if name in ("edges", "npy_31") else [[], ["--solver", "sa", "--seed", "1"]]:
            cases[f"cli/{name} {' '.join(args)}".strip()] = Case(
                lambda n=name, a=args: _run_cli(n, a), check_cli_outcome(_cli_expectation(name, args)))
    return cases


def colliding_matrices():
    """Two symmetric matrices that differ in six entries, in one row and its
    column, by changes that cancel in a lane-sum checksum of the raw values."""
    n = 24
    A = _sym(n, 11, dtype=float)
    for j in (0, 8, 16):
        A[3, j] = A[j, 3] = 1.0
    B = A.copy()
    for j, v in ((0, 2.0), (8, 0.25), (16, 2.0)):  # bit patterns +2**52, -2**53, +2**52
        B[3, j] = B[j, 3] = v
    return A, B


def _tabu_after_collision():
    import orvane as ov

    A, B = colliding_matrices()
    t = ov.classical.TabuSearchOptimizer(max_iter=10)
    t.set_matrix(A)
    t.set_matrix(B)
    return t.nodiag_mat, B


def _nodiag_of_second(result):
    nodiag, B = result
    expected = -(B + B.T) / 2
    np.fill_diagonal(expected, 0)
    return None if np.array_equal(nodiag, expected) else "the search kept the previous matrix's data"


def _reproducer_cases():
    """The reported faults, one case each (those the matrix cases above do not repeat)."""
    import orvane as ov
    from orvane.sampler import _annealer as an

    mat = np.array([[0, 18, -12], [18, 0, 1], [-12, 1, 0]])
    top = np.array([[0, 1e308], [1e308, -1e308]])
    return {
        "repro/exhaustive_12x12_2e306": Case(
            lambda: ov.classical.BruteForceOptimizer().solve(np.full((12, 12), 2e306)), check_spins(np.eye(12))),
        "repro/split_1e308_penalty_0": Case(lambda: ov.preprocess.perform_splitprec(top, penalty=0), check_split(top)),
        "repro/split_penalty_1e308": Case(lambda: ov.preprocess.perform_splitprec(mat, 3, penalty=1e308),
                                          raises=("ValueError", "penalty is too large")),
        "repro/tabu_checksum_collision": Case(_tabu_after_collision, _nodiag_of_second),
        "repro/sampler_wide_temperature_range": Case(
            lambda: an.SimulatedAnnealingSampler(initial_temperature=1e300, cutoff_temperature=1e-30, size_limit=1,
                                                 rand_seed=1).solve(np.array(WORKED)), check_spins(WORKED, 1)),
        "repro/param_bit_2000_message": Case(lambda: ov.preprocess.perform_splitprec(mat, 2000),
                                             raises=("ValueError", "param_bit must be at most 1024")),
        "repro/huge_matrix_penalty_message": Case(
            lambda: ov.preprocess.perform_splitprec(np.array([[0, 1e308], [1e308, 0]]), 8),
            raises=("ValueError", "the default penalty min_increment * (2^(param_bit-1) - 1) overflows")),
        **_extreme_number_cases(),
    }


def _coupling_is(value):
    return lambda result: None if result[0][0, 1] == value else f"coupling {result[0][0, 1]!r}, expected {value!r}"


def _all_zero_split(last):
    def check(result):
        split, got = result
        return None if np.array_equal(split, np.zeros((3, 3))) and got.tolist() == last else f"{split}, {got}"

    return check


def _same_rows_as_exhaustive(J):
    def check(rows):
        import orvane as ov

        want = {tuple(r) for r in ov.classical.BruteForceOptimizer().solve(J).tolist()}
        return None if {tuple(r) for r in rows.tolist()} == want else f"rows {rows.tolist()}"

    return check


def _extreme_number_cases():
    """Settings and matrices at the edges of the number ranges, each with its documented outcome."""
    import orvane as ov
    from orvane.core import BinaryExpression, QuboModel, binary
    from orvane.preprocess import _splitprec as sp
    from orvane.sampler import _annealer as an

    pair = np.array([[0, 3.0], [3.0, 0]])
    top = np.array([[0, 1e308], [1e308, 0]])
    split_refusals = {  # perform_splitprec arguments -> the reason it names
        "default_penalty_overflows": (dict(ising_matrix=top),
                                      "the default penalty min_increment * (2^(param_bit-1) - 1) overflows"),
        "param_bit_2000": (dict(ising_matrix=pair, param_bit=2000), "param_bit must be at most 1024"),
        "param_bit_1": (dict(ising_matrix=pair, param_bit=1), "param_bit must be greater than 1"),
        "gap_not_finite": (dict(ising_matrix=np.array([[1e308, -1e308], [-1e308, 1e308]])),
                           "the smallest gap between distinct entries is not finite"),
        "increment_1e-300": (dict(ising_matrix=top, min_increment=1e-300, penalty=1.0),
                             "divided by the increment overflows"),
        "penalty_too_large": (dict(ising_matrix=np.array([[0, 1e300], [1e300, 0]]), min_increment=1e290,
                                   penalty=1e308), "penalty is too large"),
        "2^40_in_3_bits": (dict(ising_matrix=np.array([[0, 2.0 ** 40], [2.0 ** 40, 0]]), param_bit=3,
                                min_increment=1.0, penalty=1.0), "cannot split to this precision"),
    }
    cases = {f"repro/split_refused/{name}": Case(lambda a=args: ov.preprocess.perform_splitprec(**a),
                                                 raises=("ValueError", reason))
             for name, (args, reason) in split_refusals.items()}
    # the symmetric part of integers near 2^62 is formed without wrapping
    cases["repro/split_2^62_symmetric_part"] = Case(
        lambda: sp.perform_splitprec_var(np.array([[0, 2 ** 62], [2 ** 62, 0]], dtype=np.int64), param_bit=64),
        _coupling_is(2.0 ** 62))
    diag_top = np.array([[0, 1e308], [1e308, -1e308]])
    cases["repro/split_1e308_penalty_0_item"] = Case(
        lambda: ov.preprocess.perform_splitprec(diag_top, penalty=0, method="item"), check_split(diag_top, item=True))
    cases["repro/split_round_to_increment_array"] = Case(
        lambda: ov.preprocess.perform_splitprec(np.array([[0, 3], [3, 0]]), round_to_increment=np.array([1, 2])),
        raises=("ValueError", "truth value"))
    # energies in doubles: 1e308 is refused (the matrix cases), 1e299 still runs
    near = np.array([[0, 1e299], [1e299, 0]])
    for name, run in {"sampler": lambda: an.SimulatedAnnealingSampler(size_limit=1, rand_seed=1).solve(near),
                      "sa": lambda: ov.classical.SimulatedAnnealingOptimizer(size_limit=1).solve(near),
                      "tabu": _seeded(lambda: ov.classical.TabuSearchOptimizer(5).solve(near))}.items():
        cases[f"repro/{name}_1e299"] = Case(run, check_spins(near))
    # x ** 2^64 is x at once; a power of a sum doubles its cross coefficient with every factor
    cases["repro/power_2^64_repeats"] = Case(
        lambda: (binary("x") ** 2 ** 64).coefficient,
        lambda c: None if c == {("x",): 1} else f"coefficients {c}")
    cases["repro/power_of_a_sum_2000"] = Case(lambda: (binary("x") + binary("y")) ** 2000,
                                              raises=("ValueError", "powers above 1024"))
    abc = BinaryExpression({("a", "b", "c"): 1}, 0)
    cases["repro/hobo_penalty_array"] = Case(
        lambda: ov.hobo.HoboModel(abc, hobo_default_penalty=np.array([1, 2])).reduce(),
        raises=("TypeError", "not an array"))
    cases["repro/hobo_penalty_2^1100"] = Case(
        lambda: ov.hobo.HoboModel(binary("a") * binary("b") * binary("c"), hobo_default_penalty=2 ** 1100).reduce(),
        raises=("ValueError", "hobo_default_penalty is too large"))
    cases["repro/hobo_pairs_int"] = Case(
        lambda: ov.hobo.HoboModel(binary("a") * binary("b") * binary("c")).reduce(5),
        raises=("TypeError", "predefined_pairs must be a list of variable-name pairs, got 5"))
    cases["repro/sample_steps_10^12"] = Case(
        lambda: ov.preprocess.upper_bound_sample(np.array([[0, 1], [1, 0]]), steps=10 ** 12),
        raises=("ValueError", "steps must be at most 16777216"))
    cases["repro/multistart_time_limit_text"] = Case(
        lambda: ov.distributed.multistart_tabu(np.array([[0, 1], [1, 0]]), "10"),
        raises=("TypeError", "time_limit must be a positive, finite number of seconds"))
    # all-zero and one-value matrices
    zeros = np.zeros((3, 3))
    cases["repro/split_all_zero"] = Case(lambda: ov.preprocess.perform_splitprec(zeros, 3),
                                         _all_zero_split([0, 1, 2]))
    cases["repro/split_one_value"] = Case(  # one value: one unit of itself, no copies
        lambda: ov.preprocess.perform_splitprec(np.full((3, 3), 5.0), 3),
        lambda result: None if result[1].tolist() == [0, 1, 2] else f"copy indices {result[1].tolist()}")
    cases["repro/reducer_all_zero"] = Case(
        lambda: ov.preprocess.PrecisionReducer(ov.classical.BruteForceOptimizer(), precision=4).solve(zeros),
        _same_rows_as_exhaustive(zeros))
    cases["repro/reducer_constant_model"] = Case(
        lambda: ov.preprocess.PrecisionReducer(ov.classical.BruteForceOptimizer(), precision=4).solve_qubo(
            QuboModel(binary("x") - binary("x") + 3)),
        lambda result: None if result[1] == 3.0 else f"objective {result[1]}")
    return cases


def _objective_is(best):
    """(solution, objective): the objective is `best` and the solution's value."""

    def check(result):
        solution, objective = result
        if not math.isclose(objective, best, rel_tol=1e-12, abs_tol=1e-12):
            return f"objective {objective}, optimum {best} ({solution})"
        return None

    return check


def _feasible(result):
    solution, _ = result
    return None if solution.get("x", 0) + solution.get("y", 0) == 1 else f"infeasible {solution}"


def _power_of_x(v):
    from orvane.core import get_val

    def check(result):
        got = (get_val(result, {"x": 0}), get_val(result, {"x": 1}))
        return None if got == ((1 if v == 0 else 0), 1) else f"x ** {v} takes {got} at x = 0, 1"

    return check


def _number_fits(v):
    return _is_real(v) and math.isfinite(v) and (not _is_int(v) or INT64[0] < v <= INT64[1])


EXPONENT = (("ValueError", "TypeError"), "the exponent must be a non-negative integer")
NOT_BINARY = ("ValueError", "binary variables take 0 or 1")
MODEL_RANGE = ("ValueError", "must fit the signed 64-bit range")
# Refusals of values that are numbers of no model (value label -> outcome); Python's own message for an
# operator given something that is not a number
COEFFICIENT_REFUSALS = {
    2: ("ValueError", "integer models must fit the signed 64-bit range"), 3: MODEL_RANGE, 12: MODEL_RANGE,
    9: ("TypeError", "can't multiply sequence by non-int"), 10: ("TypeError", "unsupported operand type(s) for *"),
    11: ("TypeError", "the objective must be a BinaryExpression, got ndarray"),
}
PENALTY_REFUSALS = {
    2: MODEL_RANGE, 3: MODEL_RANGE, 12: MODEL_RANGE, 7: ("ValueError", "too large to solve exactly"),
    **dict.fromkeys((4, 5, 6), ("ValueError", "a penalty weight is not finite")),
    **dict.fromkeys((9, 10, 11), ("TypeError", "a penalty weight is not a number")),
}
LOOP_REFUSALS = {**COEFFICIENT_REFUSALS, 2: ("ValueError", "too large to solve exactly")}
HOBO_PENALTY_REFUSALS = {
    2: MODEL_RANGE, 3: MODEL_RANGE, 12: MODEL_RANGE, 7: ("ValueError", "is not finite: -inf"),  # -2 * 1e308
    **dict.fromkeys((4, 5, 6), ("ValueError", "hobo_default_penalty must be finite")),
    **dict.fromkeys((9, 10, 11), ("TypeError", "hobo_default_penalty must be a number")),
}
MODEL_PENDING = {
    ("expr.coefficient", 7): (None, "the exhaustive solver returns a non-optimal row when the energies span more "
                                    "than a double resolves (refuse or compute exactly)"),
}


def _model_case(family, k, value, run, check, refusals):
    """A case of one family: the refusal the value owes it, else the check."""
    pending = MODEL_PENDING.get((family, k))
    if pending:
        refusal, note = pending
        return Case(run, raises=refusal, pending=note) if refusal else Case(run, check, pending=note)
    if k in refusals:
        return Case(run, raises=refusals[k])
    return Case(run, check)


def _model_cases():
    """Expressions, models, higher-order reduction, the penalty loop and the
    distributed runs with bad and extreme values."""
    import orvane as ov
    from orvane.core import BinaryExpression, Constraint, QuboModel, binary, get_val

    def solve_qubo(expression, penalty=1):
        model = QuboModel(expression)
        model.add_constraint(Constraint(binary("x") + binary("y") - 1, penalty=penalty), name="c")
        return ov.classical.BruteForceOptimizer().solve_qubo(model)

    def penalty_loop(value):
        from orvane.common import SolverLoopController
        from orvane.hybrid import PenaltyMethodOptimizer

        model = QuboModel(value * binary("x") * binary("y") + binary("x"))
        model.add_constraint(Constraint((binary("x") + binary("y") - 1) ** 2, penalty=1), name="c")
        loop = PenaltyMethodOptimizer(ov.classical.BruteForceOptimizer(), SolverLoopController(max_repeat_step=3))
        return loop.solve_qubo(model)

    def reduced(coefficient=1, penalty=1, term=("a", "b", "c"), pairs=None):
        """The reduced model's optimum and the higher-order model's, by enumeration."""
        model = ov.hobo.HoboModel(BinaryExpression({term: coefficient}, 0), hobo_default_penalty=penalty)
        return ov.classical.BruteForceOptimizer().solve_qubo(model.reduce(pairs))

    J = np.array(WORKED)
    cases = {}
    for k, value in enumerate(PARAMETERS):
        label = f"{k}:{value!r}".replace("\n", "")
        number = _number_fits(value)
        # v*x*y + (x + y - 1) and x + p*(x + y - 1) over x, y in {0, 1}
        cases[f"expr.coefficient/{label}"] = _model_case(
            "expr.coefficient", k, value, lambda v=value: solve_qubo(v * binary("x") * binary("y")),
            number and _objective_is(min(-1, value + 1)),
            {**COEFFICIENT_REFUSALS, **dict.fromkeys((4, 5, 6), ("ValueError", "not finite"))})
        whole = _is_int(value) and value >= 0
        cases[f"expr.power/{label}"] = Case(lambda v=value: binary("x") ** v, _power_of_x(value)) if whole else \
            Case(lambda v=value: binary("x") ** v, raises=EXPONENT)
        cases[f"expr.value/{label}"] = Case(
            lambda v=value: get_val(binary("x") * binary("y"), {"x": v, "y": 1}),
            **({"check": lambda r: None if r == 0 else f"value {r}"} if _is_int(value) and value == 0
               else {"raises": NOT_BINARY}))
        cases[f"expr.penalty/{label}"] = _model_case(
            "expr.penalty", k, value, lambda v=value: solve_qubo(binary("x"), v),
            number and _objective_is(min(-value, 0, 1, 1 + value)), PENALTY_REFUSALS)
        # a*b*c with coefficient v: the optimum min(0, v)
        cases[f"hobo.coefficient/{label}"] = _model_case(
            "hobo.coefficient", k, value, lambda v=value: reduced(coefficient=v),
            number and _objective_is(min(0, value)),
            {2: MODEL_RANGE, 3: MODEL_RANGE, 12: MODEL_RANGE,
             9: ("TypeError", "the coefficient of term ('a', 'b', 'c') is not a number"),
             **dict.fromkeys((10, 11), ("TypeError", "is not a number")),
             **dict.fromkeys((4, 5, 6), ("ValueError", "is not finite"))})
        cases[f"hobo.penalty/{label}"] = _model_case(
            "hobo.penalty", k, value, lambda v=value: reduced(coefficient=-1, penalty=v),
            number and (lambda r: None if r[1] <= -1 else f"objective {r[1]} above the optimum -1"),
            HOBO_PENALTY_REFUSALS)
        cases[f"penalty_loop.coefficient/{label}"] = _model_case(
            "penalty_loop", k, value, lambda v=value: penalty_loop(v), number and _feasible,
            {**LOOP_REFUSALS, **dict.fromkeys((4, 5, 6), ("ValueError", "not finite"))})
        count = ("ValueError", "TypeError")
        if not _endless(value):
            cases[f"dist.runs/{label}"] = Case(lambda v=value: ov.distributed.anneal(J, v, iterations_per_t=5),
                                               raises=(count, "runs must be a positive integer, got"))
            cases[f"dist.starts/{label}"] = Case(lambda v=value: ov.distributed.tabu(J, v, max_iter=5),
                                                 raises=(count, "starts must be a positive integer, got"))
        if not _endless(value) and value is not None:  # None: the default budget of 10 s
            cases[f"dist.time_limit/{label}"] = Case(
                lambda v=value: ov.distributed.multistart_tabu(J, v, max_starts=2).solutions,
                **({"check": check_spins(J)} if _positive_finite(value) else
                   {"raises": (count, "time_limit must be a positive, finite number of seconds, or None")}))
    for run, label in ((lambda: ov.distributed.anneal(J, 3, iterations_per_t=5, seed=1).solutions, "runs/3"),
                       (lambda: ov.distributed.tabu(J, 3, max_iter=5, seed=1).solutions, "starts/3")):
        cases[f"dist.{label}"] = Case(run, check_spins(J))
    term_refusal = ("TypeError", "a term must be a tuple of variable names (strings)")
    for term in [(1, 2), ("a", None), "abc", (("a",), "b"), ("a", "b", 3.5)]:
        cases[f"hobo.term/{term!r}"] = Case(lambda t=term: reduced(term=t), raises=term_refusal)
    cases["hobo.term/()"] = Case(lambda: reduced(term=()), _objective_is(1))  # a constant
    cases["hobo.term/('a', 'a', 'a')"] = Case(lambda: reduced(coefficient=-1, term=("a", "a", "a")),
                                              _objective_is(-1))
    pair_refusal = ("TypeError", "a pair must be two variable names (strings)")
    for pair in [("a",), ("a", "b", "c"), (1, 2), "ab", None]:
        cases[f"hobo.pair/{pair!r}"] = Case(lambda p=pair: reduced(coefficient=-1, pairs=[p]), raises=pair_refusal)
    for pair in [("a", "a"), ("b", "c"), ("c", "a")]:
        cases[f"hobo.pair/{pair!r}"] = Case(lambda p=pair: reduced(coefficient=-1, pairs=[p]), _objective_is(-1))
    cases.update(_array_cases())
    return cases


ARRAY_POINT = {"x": np.array([1, 0, 1]), "X": np.array([[1, 0, 1], [0, 1, 1], [1, 1, 0]])}


def _at_point(value):
    """An expression, array of expressions or number valued at ARRAY_POINT (objects, exact)."""
    from orvane.core import BinaryExpression, get_val

    names = {f"x[{i}]": int(v) for i, v in enumerate(ARRAY_POINT["x"])}
    names.update({f"X[{i}][{j}]": int(ARRAY_POINT["X"][i, j]) for i in range(3) for j in range(3)})
    if isinstance(value, BinaryExpression):
        return get_val(value, names)
    if isinstance(value, np.ndarray) and value.dtype == object:
        return np.array([_at_point(e) for e in value.flat], dtype=object).reshape(value.shape)
    return value


def check_same_as_numbers(numeric):
    """The result valued at ARRAY_POINT equals numeric(x, X) on those numbers (object arithmetic);
    entries that are not finite there are not compared (0 * inf: a model refuses such coefficients)."""

    def check(result):
        got = np.asarray(_at_point(result), dtype=object)
        want = np.asarray(numeric(ARRAY_POINT["x"].astype(object), ARRAY_POINT["X"].astype(object)), dtype=object)
        if got.shape != want.shape:
            return f"shape {got.shape}, expected {want.shape}"
        for g, w in zip(got.ravel(), want.ravel()):
            if isinstance(w, float) and not math.isfinite(w):
                continue
            if not (g == w or (isinstance(g, complex) or isinstance(w, complex)) and abs(g - w) <= 1e-9 * abs(w)
                    or g != g and w != w):
                return f"{_short(got)} at the point, expected {_short(want)}"
        return None

    return check


SCALARS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12)  # operand numbers: the PARAMETERS that are no arrays
NOT_MATMUL = ("TypeError", "unsupported operand type(s) for @")
SHAPES = ("ValueError", "do not match")
TEXT = ("TypeError", "can't multiply sequence by non-int")
AXIS_RANGE = ("OverflowError", "Python int too large to convert to C")
ARRAY_REFUSALS = {
    **{(op, k): NOT_MATMUL for op in ("matmul", "rmatmul", "quadratic") for k in SCALARS},
    **{("np.matmul", k): ("ValueError", "matmul: Input operand 1 does not have enough dimensions") for k in SCALARS},
    **{(op, k): SHAPES for op in ("matmul", "np.matmul", "quadratic", "np.dot", "dot", "rmatmul") for k in (11, 16)},
    ("rmatmul", 16): ("ValueError", "matmul: dimension mismatch"),  # scipy's operator comes first
    **{(op, 17): TEXT for op in ("matmul", "rmatmul", "np.matmul", "np.dot", "dot", "quadratic")},
    **{(op, 9): TEXT for op in ("np.dot", "dot")},
    **{(op, 10): ("TypeError", "unsupported operand type(s) for *") for op in ("np.dot", "dot")},
    # x @ v is one expression when v is a vector: nothing to multiply by x again
    **{("quadratic", k): ("TypeError", "unsupported operand type(s) for @: 'BinaryExpression' and 'BinaryArray'")
       for k in (13, 18, 19, 20)},
    ("quadratic", 14): ("ValueError", "the model's coefficients overflow a double"),
    ("quadratic", 15): ("TypeError", "the objective must be a BinaryExpression, got BinaryArray"),
    # sums along an axis take numpy's reading of the axis, and its messages
    **{("sum", k): AXIS_RANGE for k in (2, 3, 12, 19)},
    **{("sum", k): ("TypeError", "'float' object is not iterable") for k in (4, 5, 6, 7, 8)},
    ("sum", 9): ("TypeError", "'str' object cannot be interpreted as an integer"),
    **{("sum", k): ("AxisError", "axis 2 is out of bounds for array of dimension 2") for k in (11, 20)},
    ("sum", 13): ("TypeError", "integer argument expected, got float"),
    **{("sum", k): ("TypeError", "only integer scalar arrays can be converted to a scalar index") for k in (14, 15)},
    **{("sum", k): ("TypeError", "cannot be interpreted as an integer") for k in (16, 17, 18)},
    **{("one_hot", k): ("TypeError", "axis must be an integer") for k in (4, 5, 6, 7, 8, 9, 13, 14, 15, 16, 17, 18)},
    **{("one_hot", k): ("AxisError", "axis: axis 2 is out of bounds for array of dimension 2") for k in (11, 20)},
    **{("less_equal", k): ("TypeError", "the bound of an inequality must be an integer")
       for k in (4, 5, 6, 7, 8, 9, 10, 13, 16, 17, 18)},
    **{("less_equal", k): ("ValueError", "cannot hold: the expression is at least 0") for k in (1, 2)},
    **{("one_hot", k): ("ValueError", "is out of bounds for an array of dimension 2") for k in (2, 3, 12, 19)},
    **{("less_equal", k): ("ValueError", "the bound must be one number or an array that broadcasts")
       for k in (11, 14, 15)},
}
ARRAY_PENDING = {}


def _array_cases():
    """Products, sums and row constraints of binary arrays with odd operands."""
    import scipy.sparse as sp

    from orvane.core import QuboModel, binary_array, less_equal, one_hot

    x, X = binary_array("x", 3), binary_array("X", (3, 3))
    operands = PARAMETERS + [np.array([np.nan, 1, 1]), np.full((3, 3), 1e308), np.zeros((3, 3, 3)),
                             sp.csr_array((2, 2)), np.array(["a", "b", "c"]), np.array([1j, 1, 1]),
                             np.array([2 ** 70, 1, 1], dtype=object), [1, 2, 3]]
    ops = {"matmul": lambda v: x @ v, "rmatmul": lambda v: v @ x, "np.matmul": lambda v: np.matmul(x, v),
           "np.dot": lambda v: np.dot(X, v), "dot": lambda v: X.dot(v),
           "quadratic": lambda v: QuboModel(x @ v @ x).to_ising(),
           "sum": lambda v: X.sum(axis=v), "one_hot": lambda v: one_hot(X, axis=v),
           "less_equal": lambda v: less_equal(X @ np.ones(3, dtype=np.int64), v, name="c")}
    numeric = {"matmul": lambda v: lambda a, A: a @ np.asarray(v, dtype=object),
               "rmatmul": lambda v: lambda a, A: np.asarray(v, dtype=object) @ a,
               "np.matmul": lambda v: lambda a, A: np.matmul(a, np.asarray(v, dtype=object)),
               "np.dot": lambda v: lambda a, A: np.dot(A, np.asarray(v, dtype=object)),
               "dot": lambda v: lambda a, A: np.dot(A, np.asarray(v, dtype=object)),
               "sum": lambda v: lambda a, A: A.sum(axis=v)}
    cases = {}
    for op, fn in ops.items():
        for k, value in enumerate(operands):
            run = lambda f=fn, v=value: f(v)  # noqa: E731
            pending = ARRAY_PENDING.get((op, k))
            if pending:
                case = Case(run, raises=pending[0], pending=pending[1])
            elif (op, k) in ARRAY_REFUSALS:
                case = Case(run, raises=ARRAY_REFUSALS[(op, k)])
            elif op in numeric:
                case = Case(run, check_same_as_numbers(numeric[op](value)))
            else:
                case = Case(run, _returned(None))
            cases[f"expr.array.{op}/{k}:{type(value).__name__}"] = case
    return cases


# ---------------------------------------------------------------- the cloud client and planted files

CLOUD_J = -(np.ones((5, 5), dtype=np.int64) - np.eye(5, dtype=np.int64))


@contextlib.contextmanager
def _cloud(faults=None):
    """A local gateway with these faults, a fresh cache directory, and every
    request of the client bounded by 0.5 s + 0.5 s, for this block."""
    import orvane.cim._cimsolve as cimsolve
    from orvane.cim import _http
    from orvane.cim.emulator import Gateway
    from orvane.common import CheckpointManager

    original = _http.request
    saved = (cimsolve.GATEWAY_DOMAIN_NAME, CheckpointManager.save_dir, os.environ.get("ORVANE_ACCOUNT_FILE"))
    with tempfile.TemporaryDirectory() as tmp, Gateway(faults=faults) as gw:
        gw.trickle_pause = 0.2
        _http.request = lambda method, url, timeout, **kw: original(method, url, (0.5, 0.5), **kw)
        cimsolve.GATEWAY_DOMAIN_NAME = gw.url
        CheckpointManager.save_dir = os.path.join(tmp, "cache")
        os.environ["ORVANE_ACCOUNT_FILE"] = os.path.join(tmp, "none.json")
        try:
            yield gw, CheckpointManager.save_dir
        finally:
            _http.request = original
            cimsolve.GATEWAY_DOMAIN_NAME, CheckpointManager.save_dir = saved[:2]
            if saved[2] is None:
                os.environ.pop("ORVANE_ACCOUNT_FILE", None)
            else:
                os.environ["ORVANE_ACCOUNT_FILE"] = saved[2]


def _cloud_solve(endpoint, kind):
    """Submit and fetch a task with one endpoint at fault; what the cache holds after."""
    import orvane as ov

    with _cloud({endpoint: kind}) as (gw, save_dir):
        opt = ov.cim.CIMOptimizer("t")
        try:
            result = None
            for _ in range(3):  # submit, then fetch
                result = opt.solve(CLOUD_J)
                if result is not None:
                    break
            if endpoint == "query":
                opt.get_task_result(CLOUD_J)
        finally:
            cached = sorted(os.listdir(save_dir)) if os.path.isdir(save_dir) else []
        return result, cached


def check_cloud(result):
    rows, cached = result
    if rows is None:  # a gateway that claims to have taken the task and does not know it: still unfinished
        return None if cached == [] else f"no result, but the cache directory holds {cached}"
    problem = check_spins(CLOUD_J, 10)(rows)
    if problem:
        return problem
    return None if len(cached) == 1 and not cached[0].startswith(".") else f"cache directory holds {cached}"


NETWORK = ("refuse", "hang", "trickle", "500", "503")
SPINS_FILE = ("ValueError", "is not a 2-D array of -1/+1 spins with 5 columns")
# endpoint=fault -> the refusal the solve owes (None: the task is taken and its result fetched)
CLOUD_OUTCOMES = {
    **{f"sign={k}": ("ValueError", "Task creation failed: Network error during file upload")
       for k in (*NETWORK, "nonjson")},
    "sign=nodata": ("ValueError", "Task creation failed: Unexpected error during file upload"),
    **{f"upload={k}": ("ValueError", "Task creation failed: Network error during file upload") for k in NETWORK},
    **{f"upload={k}": ("ValueError", "no file uploaded at oss_file_url") for k in ("nonjson", "nodata", "auth")},
    **{f"create={k}": ("ValueError", "Network error during task creation") for k in (*NETWORK, "nonjson")},
    "create=nodata": None,
    "create=auth": ("ValueError", "The gateway refused the authorization (code 401)"),
    "create=invalid": ("ValueError", "Verification failed for task t: injected validation failure"),
    "query=refuse": ("ConnectionError", "cannot reach the cloud gateway at"),
    "query=hang": ("ReadTimeout", "Read timed out"), "result=hang": ("ReadTimeout", "Read timed out"),
    "query=trickle": ("DeadlineExceeded", "did not arrive within 1 s"),
    "result=trickle": ("DeadlineExceeded", "did not arrive within 1 s"),
    **{f"{e}={k}": ("HTTPError", f"{k} Server Error") for e in ("query", "result") for k in ("500", "503")},
    "query=nonjson": ("ValueError", "Expecting value"),
    "query=nodata": ("ValueError", "Failed to retrieve task"),
    "query=auth": ("ValueError", "The gateway refused the authorization (code 401)"),
    "result=refuse": ("ConnectionError", "Connection aborted"),
    **{f"result={k}": SPINS_FILE for k in ("nonjson", "nodata", "auth", "truncate")},
}
CLOUD_PENDING = {
    "sign=auth": (("ValueError", "authorization"), "a refused authorization at the upload signature is reported "
                                                   "as a missing upload address"),
}


def _cloud_cases():
    from orvane.cim.emulator import ENDPOINT_FAULTS, ENDPOINTS, GENERIC_FAULTS

    cases = {}
    for endpoint in ENDPOINTS:
        for kind in GENERIC_FAULTS + ENDPOINT_FAULTS.get(endpoint, ()):
            key = f"{endpoint}={kind}"
            run = lambda e=endpoint, k=kind: _cloud_solve(e, k)  # noqa: E731
            refusal, pending = CLOUD_PENDING.get(key) or (CLOUD_OUTCOMES[key], None)
            cases[f"cloud/{key}"] = Case(run, raises=refusal, pending=pending) if refusal else \
                Case(run, check_cloud, pending=pending)
    return cases


def _plant(path, kind, content=None):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "dev-zero":
        os.symlink("/dev/zero", path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "link-loop":
        os.symlink(path, path)
    elif kind == "dangling":
        os.symlink(path + ".gone", path)
    else:
        Path(path).write_bytes(content)


def _checkpoint_load(kind, content):
    """A penalty loop resumed from a planted checkpoint: ("refused", message) or ("loaded", results)."""
    import orvane as ov
    from orvane.common import CheckpointManager, SolverLoopController
    from orvane.core import OrvaneError, QuboModel, binary

    with tempfile.TemporaryDirectory() as tmp:
        saved = CheckpointManager.save_dir
        CheckpointManager.save_dir = tmp
        path = os.path.join(tmp, "PenaltyMethodOptimizer.json")
        _plant(path, kind, content)
        loop = ov.hybrid.PenaltyMethodOptimizer(ov.classical.BruteForceOptimizer(),
                                                SolverLoopController(max_repeat_step=1))
        try:
            results = loop.solve_qubo_multi_results(QuboModel(binary("x") + 2 * binary("y")))
            return "loaded", [(r.solution_dict, r.objective) for r in results]
        except OrvaneError as exc:
            return "refused", str(exc).replace(path, "<file>") if path in str(exc) else str(exc)
        except Exception as exc:  # noqa: BLE001 - judged by the check
            return "other", f"{type(exc).__name__}: {exc}"
        finally:
            CheckpointManager.save_dir = saved


def check_checkpoint(loadable):
    def check(result):
        how, detail = result
        if how == "refused" and not loadable and "checkpoint file <file> cannot be" in detail:
            return None
        if how == "loaded" and loadable:
            return None
        return f"{how}: {str(detail)[:300]}"

    return check


def _cache_load(kind, content):
    """A cloud solve with a planted cache file: ("refused", message) or ("loaded", rows), and
    whether anything escaped while arrays were freed."""
    import gc

    import orvane as ov

    escaped = []
    hook, sys.unraisablehook = sys.unraisablehook, lambda info: escaped.append(repr(info.exc_value))
    try:
        with _cloud() as (gw, save_dir):
            os.makedirs(save_dir)
            digest = ov.cim.CIMOptimizer._ising_to_md5_hash(CLOUD_J)
            path = os.path.join(save_dir, f"t_{digest}_results.pkl")
            _plant(path, kind, content)
            try:
                opt = ov.cim.CIMOptimizer("t")
                rows = opt.solve(CLOUD_J)
                outcome = "loaded", opt.solve(CLOUD_J) if rows is None else rows  # submitted, then fetched
            except ValueError as exc:
                outcome = "refused", str(exc).replace(path, "<file>")
            except Exception as exc:  # noqa: BLE001 - judged by the check
                outcome = "other", f"{type(exc).__name__}: {exc}"
            gc.collect()
    finally:
        sys.unraisablehook = hook
    return (*outcome, escaped)


def check_cache(loadable):
    def check(result):
        how, detail, escaped = result
        if escaped:
            return f"escaped while freeing: {escaped[0][:300]}"
        if how == "refused" and not loadable and detail.startswith("Cached result <file> cannot be used"):
            return None
        if how == "loaded" and loadable in ("cache", "gateway"):
            return check_spins(CLOUD_J, 2 if loadable == "cache" else 10)(detail)
        return f"{how}: {str(detail)[:300]}"

    return check


class _Payload:
    def __reduce__(self):
        return os.system, ("echo owned > /dev/null",)


def _pickled_with_flags(flag):
    import pickle

    good = pickle.dumps(np.ones((2, 5), dtype=np.int64))
    at = good.index(b"K\x00t")
    return good[:at + 1] + bytes([flag]) + good[at + 2:]


def _planted_cases():
    import pickle

    spins = np.array([[1, -1, 1, -1, 1], [-1, 1, -1, 1, -1]])
    cases = {}
    for kind in ("fifo", "dev-zero", "directory", "link-loop"):
        cases[f"planted/checkpoint/{kind}"] = Case(lambda k=kind: _checkpoint_load(k, None), check_checkpoint(False))
        if kind != "link-loop":
            cases[f"planted/cache/{kind}"] = Case(lambda k=kind: _cache_load(k, None), check_cache(False))
    cases["planted/checkpoint/dangling"] = Case(lambda: _checkpoint_load("dangling", None), check_checkpoint(True))
    # A link that leads nowhere is no cached result: the gateway answers, and the result replaces the link.
    for kind in ("dangling", "link-loop"):
        cases[f"planted/cache/{kind}"] = Case(lambda k=kind: _cache_load(k, None), check_cache("gateway"))
    checkpoints = {
        "empty": b"", "garbage": b"\xff\xfe\x00", "truncated": b'{"_results": [', "list": b"[1]", "null": b"null",
        "text": b'"abc"', "number": b"3", "nan": b'{"_results": NaN}', "deep": b'{"a":' * 100000,
        "deep_list": b'{"_pre_penalty_dict": {"a": ' + b"[" * 100000 + b"]" * 100000 + b"}}",
        "optimizer": b'{"_optimizer": "evil"}', "save_obj": b'{"_save_obj": null}',
        "controller_text": b'{"_controller": "abc"}', "repeat_text": b'{"_controller": {"repeat_step": "5"}}',
        "repeat_negative": b'{"_controller": {"repeat_step": -1}}',
        "best_inf": b'{"_controller": {"best_objective": 1e999}}', "results_text": b'{"_results": "abc"}',
        "results_no_key": b'{"_results": [{"x": 1}]}', "results_objective_text":
            b'{"_results": [{"solution_dict": {}, "objective": "1"}]}',
        "results_objective_huge": b'{"_results": [{"solution_dict": {}, "objective": 1' + b"0" * 400 + b"}]}",
        "results_keys": b'{"_results": [{"solution_dict": {"1": [1]}, "objective": 1}]}',
        "dunder": b'{"__class__": "x"}', "tag_number": b'{"checkpoint_tag": 5}',
    }
    for name, content in checkpoints.items():
        cases[f"planted/checkpoint/{name}"] = Case(lambda c=content: _checkpoint_load("file", c),
                                                   check_checkpoint(False))
    good = b'{"_controller": {"repeat_step": 0, "pass_count": 0, "best_objective": null}, "_results": ' \
           b'[{"solution_dict": {"x": 0, "y": 0}, "objective": 0.0}], "_pre_penalty_dict": {}}'
    cases["planted/checkpoint/valid"] = Case(lambda: _checkpoint_load("file", good), check_checkpoint(True))
    # The controller loads its own progress only; other entries of its map are not attributes to set.
    cases["planted/checkpoint/controller_method"] = Case(
        lambda: _checkpoint_load("file", b'{"_controller": {"is_finished": true, "update_status": 1}}'),
        check_checkpoint(True))
    caches = {
        "empty": b"", "garbage": b"\x80\x04garbage", "truncated": pickle.dumps(spins)[:-20],
        "flags_01": _pickled_with_flags(0x01), "flags_ad": _pickled_with_flags(0xAD),
        "flags_3f": _pickled_with_flags(0x3F), "object": pickle.dumps(spins.astype(object)),
        "payload": pickle.dumps(_Payload()), "structured": pickle.dumps(np.zeros(2, dtype=[("a", "i8")])),
        "vector": pickle.dumps(np.ones(5)), "not_spins": pickle.dumps(spins * 2),
        "wrong_width": pickle.dumps(spins[:, :3]), "text": pickle.dumps(np.array([["1"]])),
        "deep": b"\x80\x04" + b"]" * 100000 + b"\x94" + b"e" * 10 + b".",
        "list": pickle.dumps([spins]), "scalar": pickle.dumps(np.int64(1)),
    }
    for name, content in caches.items():
        cases[f"planted/cache/{name}"] = Case(lambda c=content: _cache_load("file", c), check_cache(False))
    for name, rows in {"valid": spins, "big_endian": spins.astype(">i8"), "float": spins.astype(float),
                       "fortran": np.asfortranarray(spins), "protocol_0": spins}.items():
        protocol = 0 if name == "protocol_0" else pickle.DEFAULT_PROTOCOL
        cases[f"planted/cache/{name}"] = Case(lambda c=pickle.dumps(rows, protocol=protocol): _cache_load("file", c),
                                              check_cache("cache"))
    return cases


# ---------------------------------------------------------------- sparse input, sample sets, dimod, new flags


def _sparse(fmt, dense, dtype=None):
    import scipy.sparse as sp

    return getattr(sp, fmt)(np.asarray(dense, dtype=dtype))


def _coo_duplicates():
    import scipy.sparse as sp

    # WORKED with (0, 1) and (1, 0) split into two entries each, and an explicit zero.
    rows, cols = [0, 0, 0, 1, 1, 1, 2, 2, 2], [1, 1, 2, 0, 0, 2, 0, 1, 1]
    return sp.coo_array(([1, 1, -3, 3, -1, -1, -3, -1, 0], (rows, cols)), shape=(3, 3))


def _unsorted_csr():
    import scipy.sparse as sp

    return sp.csr_array((np.array([-3, 2, -1, 2, -1, -3]), np.array([2, 1, 2, 0, 1, 0]), np.array([0, 2, 4, 6])),
                        shape=(3, 3))


# label -> (builder, the dense matrix it stands for, or None when it must be refused)
SPARSE = {
    "csr": (lambda: _sparse("csr_array", WORKED), WORKED),
    "csc": (lambda: _sparse("csc_array", WORKED), WORKED),
    "coo": (lambda: _sparse("coo_array", WORKED), WORKED),
    "csr_matrix": (lambda: _sparse("csr_matrix", WORKED), WORKED),
    "dok": (lambda: _sparse("dok_array", WORKED), WORKED),
    "lil": (lambda: _sparse("lil_array", WORKED), WORKED),
    "bsr": (lambda: _sparse("bsr_array", WORKED), WORKED),
    "dia": (lambda: _sparse("dia_array", WORKED), WORKED),
    "coo_duplicates": (_coo_duplicates, [[0, 2, -3], [2, 0, -1], [-3, -1, 0]]),
    "unsorted": (_unsorted_csr, WORKED),
    "float": (lambda: _sparse("csr_array", np.array(WORKED) / 4), (np.array(WORKED) / 4).tolist()),
    "float32": (lambda: _sparse("csr_array", WORKED, np.float32), WORKED),
    "bool": (lambda: _sparse("csr_array", _sym(4, 5, 0, 2).astype(bool)), _sym(4, 5, 0, 2).tolist()),
    "int_n6": (lambda: _sparse("csr_array", _sym(6, 2)), _sym(6, 2).tolist()),
    "zeros": (lambda: _sparse("csr_array", np.zeros((4, 4))), np.zeros((4, 4)).tolist()),
    "n1": (lambda: _sparse("csr_array", [[5]]), [[5]]),
    "int_2^62": (lambda: _sparse("csr_array", [[0, 2 ** 62], [2 ** 62, 0]]), [[0, 2 ** 62], [2 ** 62, 0]]),
    "uint64_2^63": (lambda: _sparse("csr_array", [[0, 2 ** 63], [2 ** 63, 0]], np.uint64), None),
    "nan": (lambda: _sparse("csr_array", [[0, np.nan], [np.nan, 0]]), None),
    "inf": (lambda: _sparse("coo_array", [[0, np.inf], [1, 0]]), None),
    "complex": (lambda: _sparse("csr_array", WORKED, complex), None),
    "nonsquare": (lambda: _sparse("csr_array", np.ones((2, 3))), None),
    "empty": (lambda: _sparse("csr_array", np.zeros((0, 0))), None),
    "1e308": (lambda: _sparse("csr_array", [[0, 1e308], [1e308, 0]]), [[0, 1e308], [1e308, 0]]),
    "large": (lambda: __import__("scipy.sparse").sparse.random_array((400, 400), density=0.01, random_state=1),
              None),
}


SPARSE_AS = {"sa.time_limit": "sa", "tabu.time_limit": "tabu", "split": "split_var", "dist.solve": "dist.anneal"}
SPARSE_REFUSALS = {
    **{(e, "uint64_2^63"): None for e in ("reducer", "energies", "sorted", "csv")},  # as doubles
    **{("csv", label): None for label in ("nan", "inf", "nonsquare", "empty")},
    **{(e, "empty"): None for e in ("energies", "sampleset", "sorted", "csv")},
    ("exhaustive", "large"): ("ValueError", "exhaustive search enumerates"),
    ("mutate", "large"): DIAGONAL, ("split", "large"): CANNOT_SPLIT, ("reducer", "large"): CANNOT_SPLIT,
    ("split", "1e308"): ("ValueError", "the default penalty min_increment * (2^(param_bit-1) - 1) overflows"),
    ("dist.solve", "1e308"): ("TaskError", TOO_LARGE[1]),
    ("split", "int_2^62"): None,
    **{(e, "empty"): ("ValueError", "ising_matrix must not be empty") for e in ("sa", "sa.time_limit")},
    **{(e, "uint64_2^63"): ("ValueError", "ising_matrix has entries above the int64 range")
       for e in ("sa", "sa.time_limit", "sampler", "tabu", "tabu.time_limit", "dist.anneal", "dist.tabu",
                 "dist.solve")},
}
SPARSE_PENDING = {
    **{(e, "1e308"): (("ValueError", "too large"), "a bound whose energies overflow a double comes back as -inf")
       for e in ("bound.lower", "bound.sample")},
}
SPARSE_CHECKS = {
    "split": lambda dense: check_split(dense) if dense is not None else _returned(None),
    "bound.lower": lambda dense: check_bounds(dense, "lower") if dense is not None else _returned(None),
    "bound.sample": lambda dense: check_bounds(dense, "upper") if dense is not None else _returned(None),
    "mutate": lambda dense: check_square_finite,
    "sampleset": lambda dense: lambda result: None if len(result) <= 2 else f"{len(result)} rows",
    "csv": lambda dense: check_csv(dense) if dense is not None else _returned(None),
}


def _returned(_):
    return lambda result: None if result is not None else "returned None"


def _sparse_expectation(name, label, check):
    if (name, label) in SPARSE_PENDING:
        refusal, note = SPARSE_PENDING[(name, label)]
        return {"raises": refusal, "pending": note}
    if (name, label) in SPARSE_REFUSALS:
        refusal = SPARSE_REFUSALS[(name, label)]
        return {"check": check} if refusal is None else {"raises": refusal}
    expected = _matrix_expectation(SPARSE_AS.get(name, name), label, check)
    if name in ("energies", "sorted") and "raises" in expected:
        kinds, fragment = expected["raises"]
        expected["raises"] = (kinds, fragment.replace("ising_matrix", "matrix"))
    return expected


def _sparse_cases():
    import orvane as ov
    from orvane.core import SampleSet, get_sorted_solutions, ising_energies
    from orvane.sampler import _annealer as an

    def energies_agree(dense):
        J = _exact_matrix(dense)
        tol = _tolerance(J, np.asarray(dense).dtype.kind)

        def check(result):
            spins, got = result
            for s, g in zip(spins, got):
                want = _energy(J, tuple(int(v) for v in s))
                if math.isfinite(g) and abs(Fraction(float(g)) - want) > tol:
                    return f"energy {g} of {s.tolist()}, exactly {float(want):g}"
                if not math.isfinite(g) and abs(want) < Fraction(np.finfo(float).max):
                    return f"energy {g} of {s.tolist()}, exactly {float(want):g}"
            return None

        return check

    def corners(b):
        m = b()
        n = m.shape[0]
        spins = np.array([[1] * n, [(-1) ** i for i in range(n)]], dtype=np.int64)
        return spins, ising_energies(m, spins)

    cases = {}
    for label, (build, dense) in SPARSE.items():
        small = dense is not None and len(dense) <= EXACT_SPINS
        spins = check_spins(np.asarray(dense)) if dense is not None else None

        def add(name, run, check=None):
            if check is None:
                check = SPARSE_CHECKS.get(name, _returned)(dense)
            cases[f"sparse.{name}/{label}"] = Case(run, **_sparse_expectation(name, label, check))

        add("exhaustive", lambda b=build: ov.classical.BruteForceOptimizer().solve(b()),
            check_optima(np.asarray(dense)) if small else None)
        add("sa", lambda b=build: ov.classical.SimulatedAnnealingOptimizer(size_limit=2, rand_seed=1).solve(b()),
            spins)
        add("sa.time_limit", lambda b=build: ov.classical.SimulatedAnnealingOptimizer(
            size_limit=2, rand_seed=1, time_limit=0.05).solve(b()), spins)
        add("sampler", lambda b=build: an.SimulatedAnnealingSampler(size_limit=2, rand_seed=1).solve(b()), spins)
        add("tabu", _seeded(lambda b=build: ov.classical.TabuSearchOptimizer(max_iter=20, size_limit=2).solve(b())),
            spins)
        add("tabu.time_limit", _seeded(lambda b=build: ov.classical.TabuSearchOptimizer(
            max_iter=10 ** 9, size_limit=2, time_limit=0.05).solve(b())), spins)
        add("reducer", lambda b=build: ov.preprocess.PrecisionReducer(
            ov.classical.BruteForceOptimizer(), precision=6).solve(b()), spins)
        add("split", lambda b=build: ov.preprocess.perform_splitprec(b(), 3))
        add("bound.lower", lambda b=build: ov.preprocess.lower_bound_parameters(b()))
        add("bound.sample", _seeded(lambda b=build: ov.preprocess.upper_bound_sample(b())))
        add("mutate", _seeded(lambda b=build: ov.preprocess.perform_mutateprec(b(), iterations=2)))
        add("energies", lambda b=build: corners(b), energies_agree(dense) if small else None)
        add("sorted", lambda b=build: get_sorted_solutions(b(), np.ones((2, b().shape[0]), dtype=np.int64)))
        add("sampleset", lambda b=build: SampleSet.from_ising(b(), np.ones((2, b().shape[0]), dtype=np.int64)))
        add("csv", lambda b=build: ov.cim.CIMOptimizer._ising_to_csv(b()))
        add("dist.anneal", lambda b=build: ov.distributed.anneal(b(), 2, seed=1, iterations_per_t=5).solutions,
            check_spins(np.asarray(dense), 2) if dense is not None else None)
        add("dist.tabu", lambda b=build: ov.distributed.tabu(b(), 2, max_iter=5, seed=1).solutions,
            check_spins(np.asarray(dense), 2) if dense is not None else None)
        add("dist.solve", lambda b=build: ov.distributed.solve(b(), 0.3, seed=1).solutions, spins)
    return cases


# ---------------------------------------------------------------- hand-built sparse matrices


def _csr_of(data, indices, indptr, shape=(3, 3), fmt="csr_array"):
    """A compressed matrix holding exactly these arrays: built by scipy where it
    takes them, else a valid one of this shape with its arrays replaced."""
    import scipy.sparse as sp

    make = getattr(sp, fmt)
    data, indices, indptr = np.asarray(data), np.asarray(indices), np.asarray(indptr)
    try:
        m = make((data, indices, indptr), shape=shape)
    except (ValueError, TypeError, OverflowError):
        m = make(shape, dtype=data.dtype)
    m.data, m.indices, m.indptr = data, indices, indptr
    return m


def _coo_of(data, row, col, shape=(3, 3)):
    import scipy.sparse as sp

    data, row, col = np.asarray(data), np.asarray(row), np.asarray(col)
    try:
        m = sp.coo_array((data, (row, col)), shape=shape)
    except (ValueError, TypeError, OverflowError):
        m = sp.coo_array(shape, dtype=data.dtype)
    m.data, m.coords = data, (row, col)
    return m


# WORKED as CSR arrays, and its transpose's (the same matrix) as CSC
W_DATA, W_INDICES, W_INDPTR = np.array([2, -3, 2, -1, -3, -1]), np.array([1, 2, 0, 2, 0, 1]), np.array([0, 2, 4, 6])
W_ROW = np.array([0, 0, 1, 1, 2, 2])


def _with(a, at, value, dtype=np.int64):
    a = np.array(a, dtype=dtype)
    a[at] = value
    return a


# label -> (builder, the dense matrix it stands for, or the refusal it must get: (type, fragment after {arg}))
HAND_BUILT = {
    "index_n": (lambda: _csr_of(W_DATA, _with(W_INDICES, 1, 3), W_INDPTR),
                ("ValueError", " has a column index out of range (3, for 3 columns)")),
    "index_negative": (lambda: _csr_of(W_DATA, _with(W_INDICES, 0, -1), W_INDPTR),
                       ("ValueError", " has a column index out of range (-1, for 3 columns)")),
    "index_2^40": (lambda: _csr_of(W_DATA, _with(W_INDICES, 5, 2 ** 40), W_INDPTR),
                   ("ValueError", f" has a column index out of range ({2 ** 40}, for 3 columns)")),
    "index_int8_negative": (lambda: _csr_of(W_DATA, _with(W_INDICES, 2, -128, np.int8), W_INDPTR),
                            ("ValueError", " has a column index out of range (-128")),
    "index_uint64_2^63": (lambda: _csr_of(W_DATA, _with(W_INDICES, 0, 2 ** 63, np.uint64), W_INDPTR),
                          ("ValueError", f" has indices out of range ({2 ** 63})")),
    "index_float": (lambda: _csr_of(W_DATA, W_INDICES.astype(float), W_INDPTR),
                    ("ValueError", " has indices of dtype float64; sparse indices must be integers")),
    "index_2d": (lambda: _csr_of(W_DATA, W_INDICES.reshape(2, 3), W_INDPTR),
                 ("ValueError", " has a malformed indices array")),
    "indptr_decreasing": (lambda: _csr_of(W_DATA, W_INDICES, [0, 4, 2, 6]),
                          ("ValueError", " has a decreasing indptr")),
    "indptr_short": (lambda: _csr_of(W_DATA, W_INDICES, [0, 2, 6]),
                     ("ValueError", " has an indptr of length 3, expected 4")),
    "indptr_long": (lambda: _csr_of(W_DATA, W_INDICES, [0, 2, 4, 6, 6]),
                    ("ValueError", " has an indptr of length 5, expected 4")),
    "indptr_start_1": (lambda: _csr_of(W_DATA, W_INDICES, [1, 2, 4, 6]),
                       ("ValueError", " has an indptr that starts at 1, expected 0")),
    "indptr_beyond_nnz": (lambda: _csr_of(W_DATA, W_INDICES, [0, 2, 4, 7]),
                          ("ValueError", " has an indptr that ends at 7, beyond its 6 stored values")),
    "indptr_2^40": (lambda: _csr_of(W_DATA, W_INDICES, [0, 2, 4, 2 ** 40]),
                    ("ValueError", f" has an indptr that ends at {2 ** 40}, beyond its 6 stored values")),
    "indptr_negative": (lambda: _csr_of(W_DATA, W_INDICES, [0, -2, 4, 6]), ("ValueError", " has a decreasing indptr")),
    # scipy's own reading: the entries past indptr[-1] are not part of the matrix
    "indptr_below_nnz": (lambda: _csr_of(W_DATA, W_INDICES, [0, 2, 4, 5]), [[0, 2, -3], [2, 0, -1], [-3, 0, 0]]),
    "data_short": (lambda: _csr_of(W_DATA[:5], W_INDICES, W_INDPTR),
                   ("ValueError", " has 6 indices but 5 stored values")),
    "nonsquare": (lambda: _csr_of([1.0, 1.0], [0, 2], [0, 1, 2], shape=(2, 3)),
                  ("ValueError", " must be a square 2-D array, got shape (2, 3)")),
    "1d": (lambda: __import__("scipy.sparse").sparse.coo_array(np.ones(3)),
           ("ValueError", " must be a square 2-D array, got shape (3,)")),
    "bool": (lambda: _csr_of(W_DATA != 0, W_INDICES, W_INDPTR), [[0, 1, 1], [1, 0, 1], [1, 1, 0]]),
    "float16": (lambda: _csr_of(W_DATA.astype(np.float16), W_INDICES, W_INDPTR), WORKED),
    "complex": (lambda: _csr_of(W_DATA.astype(complex), W_INDICES, W_INDPTR),
                ("TypeError", " must be a numeric array")),
    "object": (lambda: _csr_of(W_DATA.astype(object), W_INDICES, W_INDPTR),
               ("TypeError", " must be a numeric array")),
    "uint64_2^63": (lambda: _csr_of(_with(np.abs(W_DATA), [0, 2], 2 ** 63, np.uint64), W_INDICES, W_INDPTR),
                    ("ValueError", " has entries above the int64 range")),
    "nan": (lambda: _csr_of(_with(W_DATA, 3, np.nan, float), W_INDICES, W_INDPTR),
            ("ValueError", " must not contain NaN or infinity")),
    "inf": (lambda: _csr_of(_with(W_DATA, [0, 2], np.inf, float), W_INDICES, W_INDPTR),
            ("ValueError", " must not contain NaN or infinity")),
    "csc_row_n": (lambda: _csr_of(W_DATA, _with(W_INDICES, 4, 3), W_INDPTR, fmt="csc_array"),
                  ("ValueError", " has a row index out of range (3, for 3 rows)")),
    "csc_indptr_decreasing": (lambda: _csr_of(W_DATA, W_INDICES, [0, 4, 2, 6], fmt="csc_array"),
                              ("ValueError", " has a decreasing indptr")),
    "csr_matrix_index_2^40": (lambda: _csr_of(W_DATA, _with(W_INDICES, 5, 2 ** 40), W_INDPTR, fmt="csr_matrix"),
                              ("ValueError", " has a column index out of range")),
    "coo_row_n": (lambda: _coo_of(W_DATA, _with(W_ROW, 5, 3), W_INDICES),
                  ("ValueError", " has a row index out of range (3, for 3 rows)")),
    "coo_col_negative": (lambda: _coo_of(W_DATA, W_ROW, _with(W_INDICES, 0, -1)),
                         ("ValueError", " has a column index out of range (-1, for 3 columns)")),
    "coo_row_2^40": (lambda: _coo_of(W_DATA, _with(W_ROW, 0, 2 ** 40), W_INDICES),
                     ("ValueError", f" has a row index out of range ({2 ** 40}, for 3 rows)")),
    "coo_short_col": (lambda: _coo_of(W_DATA, W_ROW, W_INDICES[:5]),
                      ("ValueError", " has 6 row and 5 column indices for 6 stored values")),
}


def check_energies(dense):
    """(rows, energies): each energy exactly the row's, within double rounding."""
    J = _exact_matrix(dense)
    tol = _tolerance(J, np.asarray(dense).dtype.kind)

    def check(result):
        rows, energies = result
        if len(rows) != len(energies):
            return f"{len(energies)} energies for {len(rows)} rows"
        for s, e in zip(rows, energies):
            want = _energy(J, tuple(int(v) for v in s))
            if not math.isfinite(e) or abs(Fraction(float(e)) - want) > tol:
                return f"energy {e} of {s.tolist()}, exactly {float(want):g}"
        return None

    return check


def _hand_built_cases():
    """Every matrix entry point with each hand-built matrix: a corrupt structure is
    refused naming the argument (never read past its arrays), a sound one solved."""
    import orvane as ov
    from orvane.core import SampleSet, get_sorted_solutions, ising_energies
    from orvane.sampler import _annealer as an

    two = np.array([[1, 1, 1], [1, -1, 1]], dtype=np.int64)
    entries = {
        "exhaustive": lambda m: ov.classical.BruteForceOptimizer().solve(m),
        "reducer": lambda m: ov.preprocess.PrecisionReducer(ov.classical.BruteForceOptimizer(), precision=6).solve(m),
        "sa": lambda m: ov.classical.SimulatedAnnealingOptimizer(size_limit=2, rand_seed=1).solve(m),
        "sampler": lambda m: an.SimulatedAnnealingSampler(size_limit=2, rand_seed=1).solve(m),
        "tabu": lambda m: ov.classical.TabuSearchOptimizer(max_iter=20, size_limit=2).solve(m),
        "pt": lambda m: ov.classical.ReplicaExchangeOptimizer(rounds=10, seed=1).solve(m),
        "breakout": lambda m: ov.classical.BreakoutOptimizer(max_moves=100, seed=1).solve(m),
        "dist.anneal": lambda m: ov.distributed.anneal(m, 2, seed=1, iterations_per_t=5).solutions,
        "dist.tabu": lambda m: ov.distributed.tabu(m, 2, max_iter=5, seed=1).solutions,
        "dist.multistart": lambda m: ov.distributed.multistart_tabu(m, 0.2, seed=1, max_starts=2).solutions,
        "dist.solve": lambda m: ov.distributed.solve(m, 0.2, seed=1).solutions,
        "energies": lambda m: (two, ising_energies(m, two)),
        "sorted": lambda m: get_sorted_solutions(m, two),
        "sampleset": lambda m: SampleSet.from_ising(m, two),
        "split": lambda m: ov.preprocess.perform_splitprec(m, 3),
        "bound.lower": lambda m: ov.preprocess.lower_bound_parameters(m),
        "bound.sample": lambda m: ov.preprocess.upper_bound_sample(m),
        "mutate": lambda m: ov.preprocess.perform_mutateprec(m, iterations=2),
        "csv": lambda m: ov.cim.CIMOptimizer._ising_to_csv(m),
    }
    cases = {}
    for label, (build, outcome) in HAND_BUILT.items():
        for entry, solve in entries.items():
            arg = HAND_BUILT_ARGS.get(entry, "ising_matrix")
            pending = HAND_BUILT_PENDING.get((entry, label))
            outcome_here = HAND_BUILT_OVERRIDES.get((entry, label), outcome)
            if pending:
                outcome_here, pending = pending
            if label == "1d" and entry in DENSIFYING:
                outcome_here = ("ValueError", " must be a 2-D array, got shape (3,)")
            run = _seeded(lambda s=solve, b=build: s(b()))
            if isinstance(outcome_here, tuple):
                expected = {"raises": (outcome_here[0], arg + outcome_here[1])}
            elif outcome_here is None:
                expected = {"check": _returned(None)}
            else:
                expected = {"check": HAND_BUILT_CHECKS.get(entry, lambda d: _returned(None))(outcome_here)}
            cases[f"handbuilt.{entry}/{label}"] = Case(run, pending=pending, **expected)
    return cases


HAND_BUILT_ARGS = {"energies": "matrix", "sorted": "matrix", "bound.lower": "ising_mat"}
# entry points that make a dense copy (their shape check comes before the squareness check)
DENSIFYING = ("exhaustive", "reducer", "energies", "sorted", "split", "bound.lower", "bound.sample", "mutate", "csv")
HAND_BUILT_OVERRIDES = {
    # taken as doubles, as their dense forms are
    **{(e, "uint64_2^63"): [[0, 2 ** 63, 3], [2 ** 63, 0, 1], [3, 1, 0]] for e in ("reducer", "energies", "sorted")},
    # the upload writer takes any 2-D numeric array as it is
    **{("csv", label): None for label in ("nonsquare", "nan", "inf", "uint64_2^63")},
}
# Faults being mended: (the sound outcome, what it is waiting for)
HAND_BUILT_PENDING = {}
HAND_BUILT_CHECKS = {
    **dict.fromkeys(("energies", "sorted"), lambda dense: check_energies(dense)),
    "csv": lambda dense: check_csv(dense),
    "exhaustive": lambda dense: check_optima(np.asarray(dense)),
    **dict.fromkeys(("sa", "sampler", "dist.anneal", "dist.tabu", "dist.multistart", "dist.solve", "tabu", "reducer"),
                    lambda dense: check_spins(np.asarray(dense))),
    "split": lambda dense: check_split(dense),
    "bound.lower": lambda dense: check_bounds(dense, "lower"),
    "bound.sample": lambda dense: check_bounds(dense, "upper"),
    "mutate": lambda dense: check_square_finite,
}


# ---------------------------------------------------------------- command-line input and output files

GRAPH = CLI_FILES["edges"][1]
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


def _cli_with_files(make, after):
    """`orvane solve` on paths that make(tmp, graph, state) returns; (exit code,
    stderr, whether it solved, the input's text after, after(...)'s problem)."""
    from orvane import cli

    with tempfile.TemporaryDirectory() as tmp:
        graph = os.path.join(tmp, "g.txt")
        Path(graph).write_text(GRAPH)
        state = {}
        source, output = make(tmp, graph, state)
        solved, real = [], cli._solve
        cli._solve = lambda args: solved.append(1) or real(args)
        out, err = io.StringIO(), io.StringIO()
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                try:
                    code = cli.main(["solve", source] + ([] if output is None else ["--output", output]))
                except SystemExit as exc:
                    code = exc.code
        finally:
            cli._solve = real
            problem = after(output, state) if after else None
            for fd in state.get("fds", ()):
                os.close(fd)
            if os.path.isdir(os.path.join(tmp, "ro")):
                os.chmod(os.path.join(tmp, "ro"), 0o755)
            os.chmod(graph, 0o644)
        return code, out.getvalue(), err.getvalue(), bool(solved), Path(graph).read_text(), problem


def check_cli_files(code, fragment=None, early=False):
    """The exit code; on failure one error line holding `fragment` (`early`:
    refused before reading or solving); the input file never changed."""

    def check(result):
        got, out, err, solved, text, problem = result
        if text != GRAPH:
            return f"the input file now holds {text[:80]!r}"
        if got != code:
            return f"exit {got} (expected {code}) with stderr {err[:300]!r}"
        if code == 0:
            if not out or "Traceback" in err:
                return f"stdout {out[:80]!r}, stderr {err[:200]!r}"
        elif err.count("\n") != 1 or not err.startswith("orvane: error: ") or fragment not in err:
            return f"stderr {err[:300]!r}, expected one error line with {fragment!r}"
        elif early and solved:
            return "solved before refusing"
        return problem

    return check


def _kind(path):
    import stat

    mode = os.lstat(path).st_mode
    return next((k for k, test in (("link", stat.S_ISLNK), ("file", stat.S_ISREG), ("directory", stat.S_ISDIR),
                                   ("fifo", stat.S_ISFIFO), ("character device", stat.S_ISCHR)) if test(mode)), "other")


def _still(kind, make=None):
    """after(): the output path is still of this kind (and, for a device, the same one)."""

    def after(output, state):
        if _kind(output) != kind:
            return f"{output} is now a {_kind(output)}, was a {kind}"
        if "stat" in state and (os.stat(output).st_ino, os.stat(output).st_rdev) != state["stat"]:
            return f"{output} was replaced"
        return None

    return after


def _result_in(path_of, mode=None, link=False):
    """after(): the result as JSON in the file the output names (through links), with this mode."""

    def after(output, state):
        path = path_of(output, state)
        if link and not os.path.islink(output):
            return f"{output} is no longer a link"
        try:
            energies = json.loads(Path(path).read_text())["energies"]
        except (OSError, ValueError, KeyError) as exc:
            return f"no result in {path}: {exc!r}"
        if energies != [-12]:
            return f"energies {energies} in {path}"
        if mode is not None and os.stat(path).st_mode & 0o777 != mode:
            return f"mode {os.stat(path).st_mode & 0o777:o}, was {mode:o}"
        return None

    return after


def _device(path):
    def make(tmp, graph, state):
        state["stat"] = (os.stat(path).st_ino, os.stat(path).st_rdev)
        return graph, path

    return make


def _reader_fifo(tmp, graph, state):
    fifo = os.path.join(tmp, "fifo")
    os.mkfifo(fifo)
    state["fds"] = [os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)]  # a reader there before the command starts
    return graph, fifo


def _from_reader(output, state):
    try:
        data = os.read(state["fds"][0], 1 << 16)
        return None if json.loads(data)["energies"] == [-12] else f"read {data[:80]!r}"
    except (OSError, ValueError, KeyError) as exc:
        return f"nothing from the FIFO: {exc!r}"


def _existing(tmp, graph, state, mode=0o600, link=None):
    out = os.path.join(tmp, "r.json")
    Path(out).write_text("old")
    os.chmod(out, mode)
    if link:
        os.symlink(out, os.path.join(tmp, link))
        return graph, os.path.join(tmp, link)
    return graph, out


def _in(tmp, name, make=None):
    path = os.path.join(tmp, name)
    if make:
        make(path)
    return path


def _pipe_with(data):
    r, w = os.pipe()
    os.write(w, data)
    os.close(w)
    return r


def _socket_file(path):
    import socket

    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.close()


def _read_only_folder(tmp, graph, state):
    folder = _in(tmp, "ro", os.mkdir)
    os.chmod(folder, 0o555)
    return graph, os.path.join(folder, "r.json")


CLI_FILE_CASES = {
    # --output: written in place, written atomically, or refused before solving, never replaced
    "output/dev-null": (_device(os.devnull), 0, None, _still("character device")),
    "output/dev-zero": (_device("/dev/zero"), 2, "a character device, not a regular file",
                        _still("character device")),
    "output/dev-stderr": (lambda t, g, s: (g, "/dev/stderr"), 0, None, None),
    "output/closed-descriptor": (lambda t, g, s: (g, "/dev/fd/97"), 2, "descriptor 97 is not open", None),
    "output/fifo-without-reader": (lambda t, g, s: (g, _in(t, "fifo", os.mkfifo)), 2, "a FIFO with no reader",
                                   _still("fifo")),
    "output/fifo-with-reader": (_reader_fifo, 0, None, _from_reader),
    "output/directory": (lambda t, g, s: (g, _in(t, "d", os.mkdir)), 2, "a directory, not a regular file",
                         _still("directory")),
    "output/directory-slash": (lambda t, g, s: (g, _in(t, "d", os.mkdir) + "/"), 2, "give a file name",
                               _still("directory")),
    "output/socket": (lambda t, g, s: (g, _in(t, "sock", _socket_file)), 2, "not a regular file", _still("other")),
    "output/existing-0600": (_existing, 0, None, _result_in(lambda o, s: o, 0o600)),
    "output/link-to-file": (lambda t, g, s: _existing(t, g, s, 0o640, link="l.json"), 0, None,
                            _result_in(lambda o, s: os.path.realpath(o), 0o640, link=True)),
    "output/dangling-link": (lambda t, g, s: (g, _in(t, "l.json", lambda p: os.symlink(p + ".new", p))), 0, None,
                             _result_in(lambda o, s: o + ".new", link=True)),
    "output/link-loop": (lambda t, g, s: (g, _in(t, "loop", lambda p: os.symlink(p, p))), 2,
                         "Too many levels of symbolic links", _still("link")),
    "output/input-itself": (lambda t, g, s: (g, g), 2, "is the input file", None),
    "output/link-to-input": (lambda t, g, s: (g, _in(t, "l.txt", lambda p: os.symlink(g, p))), 2,
                             "is the input file", _still("link")),
    "output/hard-link-to-input": (lambda t, g, s: (g, _in(t, "h.txt", lambda p: os.link(g, p))), 2,
                                  "is the input file", None),
    "output/missing-folder": (lambda t, g, s: (g, os.path.join(t, "none", "r.json")), 2,
                              "does not exist; create it first", None),
    # input: regular files and pipes only, refused without reading from anything else
    "input/dev-zero": (lambda t, g, s: ("/dev/zero", None), 2, "/dev/zero is a character device; give a regular file",
                       None),
    "input/dev-null": (lambda t, g, s: (os.devnull, None), 2, "is a character device; give a regular file", None),
    "input/directory": (lambda t, g, s: (t, None), 2, "is a directory; give a regular file", None),
    "input/fifo-without-writer": (lambda t, g, s: (_in(t, "fifo", os.mkfifo), None), 2,
                                  "first line must be 'n m'", None),
    "input/pipe": (lambda t, g, s: (f"/dev/fd/{_pipe_with(GRAPH.encode())}", None), 0, None, None),
    "input/socket": (lambda t, g, s: (_in(t, "sock", _socket_file), None), 2, "cannot read", None),
    "input/link-to-file": (lambda t, g, s: (_in(t, "l.txt", lambda p: os.symlink(g, p)), None), 0, None, None),
    "input/dangling-link": (lambda t, g, s: (_in(t, "l.txt", lambda p: os.symlink(p + ".gone", p)), None), 2,
                            "No such file or directory", None),
    "input/link-loop": (lambda t, g, s: (_in(t, "loop", lambda p: os.symlink(p, p)), None), 2,
                        "Too many levels of symbolic links", None),
}
if not IS_ROOT:  # root writes in any folder and any file
    CLI_FILE_CASES.update({
        "output/read-only-folder": (_read_only_folder, 2, "cannot write files in", None),
        "output/read-only-file": (lambda t, g, s: _existing(t, g, s, 0o444), 2, "the file is read-only", None),
        "input/unreadable": (lambda t, g, s: (os.chmod(g, 0) or g, None), 2, "Permission denied", None),
    })


def _cli_file_cases():
    return {f"clifiles/{name}": Case(lambda m=make, a=after: _cli_with_files(m, a),
                                     check_cli_files(code, fragment, early=name.startswith("output/")))
            for name, (make, code, fragment, after) in CLI_FILE_CASES.items()}


def _samples_are(*expected):
    """SampleSet rows in order: (sample, energy, feasible) each."""

    def check(result):
        got = [(dict(r.sample), r.energy, r.feasible) for r in (result.data() if hasattr(result, "data") else result)]
        return None if got == list(expected) else f"samples {got}, expected {list(expected)}"

    return check


def _sampleset_cases():
    from orvane.core import QuboModel, SampleSet, binary, equality

    x, y = binary("x"), binary("y")
    model = QuboModel(x + 2 * y - 3 * x * y)
    model.add_constraint(equality(x + y, 1, penalty=5), "c")
    spins = np.array([[1, -1, 1], [1, 1, 1]])  # the Ising form's spins: x, y and the constant spin
    best, both = ({"x": 1, "y": 0}, 1, True), ({"x": 1, "y": 1}, 5, False)
    ov = __import__("orvane")
    cases = {
        "sampleset/values_2": (lambda: SampleSet([[0, 2]], ["a", "b"], [1.0]),
                               ("ValueError", "BINARY samples take the values 0 and 1")),
        "sampleset/nan_energy": (lambda: SampleSet([[0, 1]], ["a", "b"], [np.nan]),
                                 ("ValueError", "energy must not contain NaN")),
        "sampleset/energy_count": (lambda: SampleSet([[0, 1]], ["a", "b"], [1.0, 2.0]),
                                   ("ValueError", "energy must have one entry per sample (1), got 2")),
        "sampleset/duplicate_names": (lambda: SampleSet([[0, 1]], ["a", "a"], [1.0]),
                                      ("ValueError", "variables must be distinct")),
        "sampleset/vartype": (lambda: SampleSet([[0, 1]], ["a", "b"], [1.0], vartype="X"),
                              ("ValueError", "vartype must be 'BINARY' or 'SPIN', got 'X'")),
        "sampleset/object": (lambda: SampleSet(np.array([[0, None]], dtype=object), ["a", "b"], [1.0]),
                             ("ValueError", "BINARY samples take the values 0 and 1")),
        "sampleset/3d": (lambda: SampleSet(np.zeros((1, 1, 2)), ["a", "b"], [1.0]),
                         ("ValueError", "samples must be a 2-D array with one column per variable")),
        "sampleset/counts_negative": (lambda: SampleSet([[0, 1]], ["a", "b"], [1.0], num_occurrences=[-1]),
                                      ("ValueError", "num_occurrences must not be negative")),
        "sampleset/counts_text": (lambda: SampleSet([[0, 1]], ["a", "b"], [1.0], num_occurrences=["1"]),
                                  ("TypeError", "num_occurrences must be whole numbers")),
        "sampleset/empty_first": (lambda: SampleSet(np.zeros((0, 2)), ["a", "b"], []).first,
                                  ("ValueError", "the sample set is empty")),
        "sampleset/empty_lowest": (lambda: SampleSet(np.zeros((0, 2)), ["a", "b"], []).lowest(), _samples_are()),
        "sampleset/truncate_negative": (lambda: SampleSet([[0, 1]], ["a", "b"], [1.0]).truncate(-1),
                                        ("ValueError", "n must not be negative")),
        "sampleset/from_model": (lambda: SampleSet.from_model(model, spins), _samples_are(best, both)),
        "sampleset/from_model_zeros": (lambda: SampleSet.from_model(model, np.zeros((1, 3))),
                                       ("OrvaneError", "the spin rows hold values other than -1 and +1")),
        "sampleset/from_model_width": (lambda: SampleSet.from_model(model, np.ones((1, 5))),
                                       ("OrvaneError", "the spin rows have shape (1, 5); the model's Ising form")),
        "sampleset/from_assignments": (lambda: SampleSet.from_assignments(model, [{"x": 1, "y": 0}, {"x": 2}]),
                                       ("ValueError", "variable 'y' has no value in an assignment")),
        "sampleset/from_assignments_value_2": (
            lambda: SampleSet.from_assignments(model, [{"x": 1, "y": 0}, {"x": 2, "y": 0}]),
            ("ValueError", "binary variables take 0 or 1")),
        "sampleset/from_assignments_missing": (lambda: SampleSet.from_assignments(model, [{"x": 1}]),
                                               ("ValueError", "variable 'y' has no value in an assignment")),
        "sampleset/from_ising_spins_0": (lambda: SampleSet.from_ising(np.array(WORKED), np.zeros((1, 3))),
                                         ("ValueError", "spins take the values -1 and +1")),
        "sampleset/from_ising_offset_nan": (
            lambda: SampleSet.from_ising(np.array(WORKED), np.ones((1, 3)), offset=np.nan),
            ("ValueError", "offset must be a finite number, got nan")),
        "sampleset/from_ising_offset_text": (
            lambda: SampleSet.from_ising(np.array(WORKED), np.ones((1, 3)), offset="1"),
            ("ValueError", "offset must be a finite number, got '1'")),
        "sampleset/pandas_dimod": (
            lambda: (SampleSet.from_model(model, spins).to_pandas(), SampleSet.from_model(model, spins).to_dimod()),
            lambda r: None if len(r[0]) == 2 and len(r[1]) == 2 and list(r[1].record.energy) == [1, 5]
            else f"{r[0]!r} / {r[1]!r}"),
        "sampleset/sample_model": (lambda: ov.classical.BruteForceOptimizer().sample_model(model),
                                   lambda r: _samples_are(best)([r.first])),
        "sampleset/sample_model_bqm": (lambda: ov.classical.BruteForceOptimizer().sample_model(
            __import__("dimod").BinaryQuadraticModel({"a": 1}, {}, 0, "BINARY")),
            ("TypeError", "sample_model: expected a QuboModel, got BinaryQuadraticModel")),
        "sampleset/sample_model_loop": (lambda: ov.hybrid.PenaltyMethodOptimizer(
            ov.classical.BruteForceOptimizer(), ov.common.SolverLoopController(max_repeat_step=2)).sample_model(model),
            lambda r: _samples_are(best)([r.first])),
    }
    return {cid: Case(run, raises=outcome) if isinstance(outcome, tuple) else Case(run, outcome)
            for cid, (run, outcome) in cases.items()}


def _dimod_cases():
    import dimod

    import orvane as ov

    def bqm(linear, quadratic, offset=0, vartype="BINARY"):
        return dimod.BinaryQuadraticModel(linear, quadratic, offset, vartype)

    models = {
        "empty": lambda: bqm({}, {}),
        "offset_only": lambda: bqm({}, {}, 3.5),
        "one": lambda: bqm({"a": -1}, {}),
        "spin_mixed_labels": lambda: bqm({0: 1, "a": -2, (1, 2): 0.5}, {(0, "a"): -1, ("a", (1, 2)): 2}, 1, "SPIN"),
        "int_labels": lambda: bqm({3: 1, 1: -1}, {(1, 3): 2}),
        "nan_bias": lambda: bqm({"a": np.nan}, {}),
        "inf_coupling": lambda: bqm({"a": 1, "b": 1}, {("a", "b"): np.inf}),
        "1e308": lambda: bqm({"a": 1e308, "b": -1e308}, {("a", "b"): 1e308}),
        "2^62": lambda: bqm({"a": 2 ** 62, "b": -2 ** 62}, {("a", "b"): 3}),
        "dense_20": lambda: dimod.generators.gnp_random_bqm(20, 0.5, "SPIN", random_state=1),
    }
    samplers = {
        "exact": lambda: ov.dimod.ExactSolver(),
        "sa": lambda: ov.dimod.SimulatedAnnealingSampler(),
        "tabu": lambda: ov.dimod.TabuSampler(),
    }

    def sample(make_sampler, make_model, **parameters):
        model = make_model()
        result = make_sampler().sample(model, **parameters)
        return model, result

    def check(result):
        model, sampleset = result
        if len(sampleset) == 0 and model.num_variables:
            return "no samples"
        if sampleset.vartype is not model.vartype or set(sampleset.variables) != set(model.variables):
            return f"vartype {sampleset.vartype} or labels {list(sampleset.variables)} differ from the model's"
        energies = model.energies(sampleset)
        if np.isfinite(energies).all() and not np.allclose(energies, sampleset.record.energy, rtol=1e-9):
            return f"energies {sampleset.record.energy[:3]} != {energies[:3]}"
        return None

    not_finite = ("ValueError", "the model's coefficients must be finite numbers")
    model_refusals = {"nan_bias": not_finite, "inf_coupling": not_finite,
                      "1e308": ("ValueError", "the sum of |J| exceeds 1e300")}
    model_refusals_of = {"exact": {}, "sa": model_refusals,
                         "tabu": model_refusals}
    cases = {}
    for sname, make_sampler in samplers.items():
        for mname, make_model in models.items():
            if sname == "exact" and mname == "dense_20":
                continue
            kwargs = {} if sname == "exact" else {"seed": 1}
            refusal = model_refusals_of[sname].get(mname)
            run = lambda s=make_sampler, m=make_model, k=kwargs: sample(s, m, **k)  # noqa: E731
            pending = None
            if sname == "exact" and mname in ("nan_bias", "inf_coupling"):
                refusal = not_finite
            cases[f"dimod.{sname}/{mname}"] = Case(run, raises=refusal, pending=pending) if refusal else \
                Case(run, check)
        if sname == "exact":
            continue
        for k, value in enumerate(PARAMETERS):
            for name in ("num_reads", "seed") + (("num_sweeps",) if sname == "sa" else ("timeout", "time_limit")):
                if name in ("num_reads", "num_sweeps", "timeout") and _endless(value):
                    continue
                extra = {"max_iter": 20} if name == "time_limit" else {}  # the single search's time limit
                run = lambda s=make_sampler, n=name, v=value, e=extra: sample(  # noqa: E731
                    s, models["spin_mixed_labels"], **{n: v}, **e)
                outcome, pending = _dimod_parameter(sname, name, k, value), None
                if (sname, name, k) in DIMOD_PENDING:
                    outcome, pending = DIMOD_PENDING[(sname, name, k)]
                cases[f"dimod.{sname}.{name}/{k}:{value!r}"] = \
                    Case(run, check, pending=pending) if outcome is None else Case(run, raises=outcome, pending=pending)
        # an unknown keyword is warned about and ignored, as the peer samplers do
        cases[f"dimod.{sname}.unknown_parameter"] = Case(lambda s=make_sampler: sample(s, models["one"], beta=1),
                                                         check)
    return cases


def _dimod_parameter(sampler, name, k, value):
    """None when the sampler takes this value for the parameter, else the refusal it owes
    (the keyword checks of the peer samplers: TypeError for the wrong kind, ValueError out of range)."""
    either = ("ValueError", "TypeError")
    if name == "num_reads":
        return None if value is None or _is_int(value) and value >= 1 else \
            (either, "'num_reads' should be a positive integer, got")
    if name == "seed":
        return None if value is None or _within(0, 2 ** 32 - 1)(value) else \
            (either, "'seed' should be")
    if name == "num_sweeps":
        return None if value is None or _within(0, INT64[1])(value) else \
            ("ValueError", "'num_sweeps' must be a non-negative value")
    if name == "timeout":  # milliseconds
        return None if value is None or _is_real(value) and 0 <= value < math.inf else (either, "'timeout' should be")
    ok = value is None or _positive_finite(value)
    return None if ok else (either, "time_limit must be a positive, finite number of seconds, or None")


# Faults being mended: (sampler, parameter, value label) -> (the sound outcome, what it is waiting for)
DIMOD_PENDING = {}


CLI_NEW_ARGS = [["--maxcut"], ["--qubo"], ["--maxcut", "--qubo"], ["--samples", "3"],
                ["--samples", "3", "--solver", "tabu", "--seed", "1"], ["--output", "{tmp}/out.json"],
                ["--output", "{tmp}/out.csv"], ["--output", "{tmp}/no/such/dir/out.json"], ["--output", "{tmp}"],
                ["--output", "{tmp}/out.txt"], ["--maxcut", "--output", "{tmp}/out.csv"],
                ["--time-limit", "0.01", "--solver", "tabu"], ["--time-limit", "1e-6", "--solver", "sa"],
                ["--time-limit", "0"], ["--time-limit", "nan"], ["--version"]]


def _cli_flag_cases():
    cases = {}
    for name in CLI_FILES:
        for args in CLI_NEW_ARGS if name in ("edges", "csv", "npy_bool", "empty", "nan_weight") else \
                [["--maxcut"], ["--qubo"]]:
            cases[f"cliflags/{name} {' '.join(args)}"] = Case(lambda n=name, a=args: _run_cli(n, a),
                                                              check_cli_outcome(_cli_expectation(name, args)))
    return cases


def all_cases():
    return {**_matrix_cases(), **_parameter_cases(), **_cli_cases(), **_reproducer_cases(), **_model_cases(),
            **_cloud_cases(), **_planted_cases(), **_sparse_cases(), **_hand_built_cases(), **_sampleset_cases(),
            **_dimod_cases(), **_cli_flag_cases(), **_cli_file_cases()}


# ---------------------------------------------------------------- child and driver


def child(ids):
    """Run the named cases here and report a verdict line for each."""
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP, MEMORY_CAP))
    warnings.simplefilter("ignore")
    import logging

    logging.disable(logging.CRITICAL)
    cases = all_cases()
    protocol = os.fdopen(os.dup(sys.stdout.fileno()), "w")
    for cid in ids:
        case = cases[cid]
        print(MARK + json.dumps(["start", cid]), file=protocol, flush=True)
        try:
            result, error = case.run(), None
        except BaseException as exc:  # noqa: BLE001 - the verdict names it
            result, error = None, exc
        if os.environ.get("FUZZ_SURVEY"):
            try:
                verdict = json.dumps(["raised", type(error).__name__, str(error)[:400]] if error is not None else
                                     ["ok", case.check(result) if case.check else None])
            except Exception as exc:  # noqa: BLE001
                verdict = json.dumps(["ok", f"check raised {exc!r}"])
        else:
            try:
                verdict = case.verdict(result, error)
            except Exception as exc:  # noqa: BLE001 - a result the check cannot read
                verdict = f"unreadable result {_short(result)}: {exc!r}"
        print(MARK + json.dumps(["end", cid, verdict]), file=protocol, flush=True)


def _spawn(ids):
    """Run cases in a child: ({id: verdict}, id left unfinished or None, how the child ended).
    A case that gives no verdict within CASE_SECONDS ends the child."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    src = str(Path(__import__("orvane").__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join([src, str(TESTS), env.get("PYTHONPATH", "")])
    code = f"import test_fuzz; test_fuzz.child({ids!r})"
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    verdicts, running, buffer, ending = {}, None, b"", None
    deadline = time.monotonic() + STARTUP_SECONDS
    with selectors.DefaultSelector() as selector:
        selector.register(proc.stdout, selectors.EVENT_READ)
        while ending is None:
            if not selector.select(max(0.0, deadline - time.monotonic())):
                ending = f"no answer within {CASE_SECONDS} s"
                break
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                if not line.startswith(MARK.encode()):
                    continue
                event = json.loads(line[len(MARK):])
                if event[0] == "start":
                    running = event[1]
                    deadline = time.monotonic() + CASE_SECONDS
                else:
                    verdicts[event[1]] = event[2]
                    running = None
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGKILL)  # a hung child, and any workers it left
    proc.wait()
    proc.stdout.close()
    if ending is None:
        ending = f"killed by signal {-proc.returncode}" if proc.returncode < 0 else f"exit {proc.returncode}"
    return verdicts, running, ending


def run_cases(ids):
    """Verdicts for the cases: None for a pass, else what went wrong."""
    verdicts, pending = {}, list(ids)
    while pending:
        batch = len(pending) > 1
        done, running, ending = _spawn(pending)
        verdicts.update(done)
        pending = [cid for cid in pending if cid not in verdicts]
        if not pending:
            break
        culprit = running or pending[0]
        pending.remove(culprit)
        if batch and not ending.startswith("no answer"):
            # A crash: run the case alone, so that it is not blamed for what a case before it left.
            alone, _, ending_alone = _spawn([culprit])
            if culprit in alone:
                verdicts[culprit] = alone[culprit] or f"{ending} after the cases before it in a batch"
                continue
            ending = ending_alone
        verdicts[culprit] = ending
    return verdicts


GROUPS = {
    "exhaustive": ("exhaustive/",),
    "annealing": ("sa/", "sa.", "sampler/", "sampler.", "auto_temperature/", "split_near_uniform/"),
    "tabu": ("tabu/", "tabu.", "tabu_resume."),
    "replica exchange, breakout": ("pt/", "pt.", "breakout/"),
    "splitting": ("split_var/", "split_item/", "split.", "split_num", "restore", "construct"),
    "reducer": ("reducer/", "reducer."),
    "cli": ("cli/",),
    "reported": ("repro/",),
    "bounds, mutation, models": ("bound.", "mutate/", "model/", "csv/"),
    "expressions, hobo, penalty loop, distributed": ("expr.", "hobo.", "penalty_loop.", "dist."),
    "cloud client": ("cloud/",),
    "planted files": ("planted/",),
    "sparse input": ("sparse.",),
    "hand-built sparse matrices": ("handbuilt.",),
    "sample sets and dimod samplers": ("sampleset/", "dimod."),
    "command-line flags": ("cliflags/",),
    "command-line files": ("clifiles/",),
}

def _ids(group):
    prefixes = GROUPS[group]
    return [cid for cid in all_cases() if cid.startswith(prefixes)]


@pytest.mark.parametrize("group", list(GROUPS))
def test_fuzz(group):
    cases = all_cases()
    verdicts = run_cases(_ids(group))
    failures = {cid: v for cid, v in verdicts.items() if v and not cases[cid].pending}
    pending = {cid: v for cid, v in verdicts.items() if v and cases[cid].pending}
    for cid, v in pending.items():
        warnings.warn(f"{cid}: pending ({cases[cid].pending}): {v}", stacklevel=1)
    assert not failures, "\n".join(f"{cid}: {v}" for cid, v in failures.items())


def test_every_case_expects_one_outcome():
    cases = all_cases()
    assert all((case.check is None) != (case.raises is None) for case in cases.values())
    assert set(cases) == {cid for group in GROUPS for cid in _ids(group)}, "a case outside every group"
