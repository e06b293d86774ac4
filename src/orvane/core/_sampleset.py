"""Sample sets: what a solver found, as rows a user can read.

A ``SampleSet`` holds distinct assignments (by default) with their energies
and how often each was returned. Rows are

- 0/1 values by variable name (``vartype`` "BINARY") when they come from a
  model: the spins of the model's Ising form are decoded, the energy is the
  model's penalised objective including its constant, and every row says
  whether it satisfies the hard constraints and which of them it breaks;
- spins -1/+1 (``vartype`` "SPIN") when they come from an Ising matrix: the
  energy is H(s) = -(s^T J s) plus an optional offset.

Rows are kept in order of increasing energy (ties in the order they were
first seen). Energies are exact integers (int64) when the data are integers.
Names follow dimod's ``SampleSet`` where the concept is the same (``record``,
``first``, ``lowest``, ``data``, ``num_occurrences``, ``variables``,
``vartype``, ``info``, ``aggregate``, ``filter``, ``truncate``,
``to_pandas_dataframe``); ``to_dimod()`` gives a ``dimod.SampleSet``.
"""
from __future__ import annotations

import collections
import logging
import math
import numbers
import re

import numpy as np

from orvane._errors import OrvaneError
from orvane.core._matrix import as_csr, checked_sparse, is_sparse

logger = logging.getLogger(__name__)

VARTYPES = ("BINARY", "SPIN")

# Fields of the records that data() yields unless told otherwise.
DATA_FIELDS = ("sample", "energy", "num_occurrences", "feasible", "broken_constraints")

# Integer arithmetic is used while sums of |coefficients| stay below this.
_INT_LIMIT = 2.0 ** 62
# Below this, sums of integers are exact in a double.
_FLOAT_EXACT = 2.0 ** 53


_ELEMENT_NAME = re.compile(r"^(.*?)((?:\[-?\d+\])+)$")


def _reading_order(variables):
    """Column order for reading: the elements of each array (``x[i][j]``)
    together in index order, placed where the array's first element appears;
    other names where they first appear in the model."""
    first = {}
    keys = []
    for name in variables:
        match = _ELEMENT_NAME.match(name) if isinstance(name, str) else None
        base, index = (match.group(1), tuple(int(i) for i in re.findall(r"-?\d+", match.group(2)))) if match \
            else (name, ())
        keys.append((first.setdefault(base, len(first)), index))
    return sorted(range(len(variables)), key=keys.__getitem__)


def as_qubo_model(model, what: str):
    """``model`` as a ``QuboModel`` (an expression is wrapped); anything else
    is a TypeError, with a pointer to the converter for dimod models."""
    from orvane.core._expression import BinaryExpression
    from orvane.core._model import QuboModel

    if isinstance(model, BinaryExpression):
        return QuboModel(model)
    if isinstance(model, QuboModel):
        return model
    kind = type(model).__name__
    message = f"{what}: expected a QuboModel, got {kind}"
    if type(model).__module__.startswith("dimod"):
        message += "; convert a dimod model first with orvane.core.from_dimod(bqm)"
    raise TypeError(message)


# -- energies ------------------------------------------------------------------------

_INT64_MIN, _INT64_MAX = -(2 ** 63), 2 ** 63 - 1


def _as_exact(values: list) -> np.ndarray:
    """Python ints as int64 when they all fit, else as an object array."""
    if all(_INT64_MIN <= v <= _INT64_MAX for v in values):
        return np.array(values, dtype=np.int64).reshape(len(values))
    out = np.empty(len(values), dtype=object)
    out[:] = values
    return out


def add_exact(energies: np.ndarray, offset) -> np.ndarray:
    """``energies`` + ``offset`` without wrap-around: integer energies and an
    integer offset stay exact (int64 while the sums fit, Python ints beyond);
    anything else is added as floats."""
    if isinstance(offset, numbers.Integral) and energies.dtype.kind in "iO":
        offset = int(offset)
        if not offset:
            return energies
        if energies.dtype.kind == "i" and len(energies) and \
                _INT64_MIN <= int(energies.min()) + offset and int(energies.max()) + offset <= _INT64_MAX:
            return energies + np.int64(offset)
        return _as_exact([int(e) + offset for e in energies.tolist()])
    if not offset:
        return energies
    if energies.dtype.kind == "O":
        energies = energies.astype(np.float64)
    return energies + float(offset)


def _exact_integer_energies(J, S: np.ndarray) -> np.ndarray:
    """-(s^T J s) of each row of S, exactly, for an int64 matrix J (dense, or
    CSR whose duplicate entries add). The entries are cut into limbs of
    ``bits`` bits, few enough that no int64 partial sum of one limb can wrap
    (count * 2^bits < 2^62); the limbs' energies are combined as Python
    ints. int64 when every energy fits, an object array otherwise."""
    sparse = is_sparse(J)
    rest = (J.data if sparse else J).astype(np.int64)
    count = max(rest.size, 1)
    bits = max(1, 62 - count.bit_length())
    S = S.astype(np.int64)
    totals = [0] * S.shape[0]
    shift = 0
    while rest.size and rest.any():
        last = bool((rest >= -(1 << bits)).all() and (rest < (1 << bits)).all())
        limb = rest if last else rest & ((1 << bits) - 1)
        if sparse:
            M = J.copy()
            M.data = limb
        else:
            M = limb
        part = -np.asarray((S @ M) * S).sum(axis=1)
        totals = [t + (int(p) << shift) for t, p in zip(totals, part.tolist())]
        if last:
            break
        rest = rest >> bits
        shift += bits
    return _as_exact(totals)


def _spin_energies(matrix, spins: np.ndarray) -> np.ndarray:
    """H(s) = -(s^T J s) of each row; exact for integer data (int64 while the
    energies fit, Python ints beyond), float64 otherwise. ``matrix`` is dense
    or scipy.sparse."""
    S = np.asarray(spins)
    if is_sparse(matrix):
        csr = as_csr(matrix)
        data = csr.data
        if csr.is_integer:  # the exact entries, not their float64 copies
            exact = checked_sparse(matrix).astype(np.int64)
            if float(np.abs(exact.data, dtype=np.float64).sum()) < _INT_LIMIT:
                return -np.asarray((S.astype(np.int64) @ exact) * S).sum(axis=1)
            return _exact_integer_energies(exact, S)
        if np.array_equal(data, np.round(data)) and float(np.abs(data).sum()) < _INT_LIMIT:
            csr = csr.astype(np.int64)
            S = S.astype(np.int64)
        else:
            S = S.astype(np.float64)
        return -np.asarray((S @ csr) * S).sum(axis=1)
    from orvane.core._solutions import ising_energies

    J = np.asarray(matrix)
    integer = J.dtype.kind in "biu" or (J.dtype.kind == "f" and np.array_equal(J, np.round(J)))
    total = float(np.abs(J, dtype=np.float64).sum()) if integer else math.inf
    if total < _FLOAT_EXACT:
        # Every product and partial sum is an integer below 2^53: exact in a
        # double, so the fast float product gives the integer energies.
        Sf = S.astype(np.float64)
        return -np.rint(((Sf @ J.astype(np.float64)) * Sf).sum(axis=1)).astype(np.int64)
    if integer and total < _INT_LIMIT:
        J = J.astype(np.int64)
    elif J.dtype.kind in "biu":
        if J.dtype.kind == "u" and J.size and int(J.max()) > _INT64_MAX:
            raise ValueError("ising_matrix has entries above the int64 range (2^63 - 1)")
        return _exact_integer_energies(J, S)
    return np.asarray(ising_energies(J, S))


def _ising_form(model, ising):
    """The model's Ising form: ``ising`` as given (an ``IsingForm`` or a
    ``(J, variables, offset)`` triple) or compiled now."""
    from orvane.core._model import IsingForm, compile_ising

    if ising is None:
        return compile_ising(model)
    if isinstance(ising, IsingForm):
        return ising
    J, variables, offset = ising
    return IsingForm(J, list(variables), offset, 1)


def _model_energies(form, X: np.ndarray) -> np.ndarray:
    """Values of a model at its 0/1 rows X from its Ising form, the extra
    spin last. The Ising entries of an integer model are multiples of 1/8,
    so 8J gives exact integer energies; they are returned as int64 when every
    value is an integer, as float64 otherwise."""
    S = np.empty((X.shape[0], X.shape[1] + 1), dtype=np.int64)
    S[:, :-1] = 2 * X.astype(np.int64) - 1
    S[:, -1] = 1
    if form.scale != 1:  # already an exact integer form
        return np.asarray(form.values(S))
    J, offset = form.matrix, form.offset
    off8 = 8.0 * float(offset)
    if is_sparse(J):
        J8 = as_csr(J) * 8.0
        data = J8.data
    else:
        J8 = np.asarray(J, dtype=np.float64) * 8.0
        data = J8
    integer = (np.array_equal(data, np.round(data)) and float(np.abs(data).sum()) < _INT_LIMIT
               and off8 == round(off8) and abs(off8) < _INT_LIMIT)
    if integer:
        J8 = J8.astype(np.int64)
        total = _spin_energies(J8, S)
        if total.dtype == np.int64:
            total = total + int(off8)
            if not (total % 8).any():
                return total // 8
            return total / 8.0
    return _spin_energies(J, S) + float(offset)


# -- constraints ---------------------------------------------------------------------

def _expression_values(expression, X: np.ndarray, position: dict) -> np.ndarray | None:
    """Value of a quadratic expression at every 0/1 row of X (columns named by
    ``position``); None when it cannot be evaluated in one pass (higher-order
    terms, a name not among the columns)."""
    import scipy.sparse as sp

    from orvane.core._model import compile_sparse

    try:
        names, h, (rows, cols, vals), offset = compile_sparse([(1, expression)])
        ids = np.fromiter((position[v] for v in names), np.int64, len(names))
    except (KeyError, ValueError, TypeError):
        return None
    Xc = X[:, ids].astype(np.float64)
    values = offset + Xc @ h
    if len(vals):
        Q = sp.csr_array((vals, (rows, cols)), shape=(len(names), len(names)))
        values = values + ((Xc @ Q) * Xc).sum(axis=1)
    return values


def _broken_constraints(model, X: np.ndarray, variables: list) -> list:
    """Names of the hard constraints each row of X breaks, as tuples."""
    from orvane.core._constraint import SATISFIED_TOLERANCE

    broken = [[] for _ in range(X.shape[0])]
    constraints = getattr(model, "hard_constraints", {})
    if not constraints or X.shape[0] == 0:
        return [()] * X.shape[0]
    position = {v: i for i, v in enumerate(variables)}
    rows_as_dicts = None
    for name, constraint in constraints.items():
        values = _expression_values(constraint.left_operand, X, position)
        if values is not None:
            failed = np.flatnonzero(np.abs(values) > SATISFIED_TOLERANCE)
        else:  # the slow path, one row at a time
            if rows_as_dicts is None:
                rows_as_dicts = [dict(zip(variables, row.tolist())) for row in X]
            failed = [k for k, d in enumerate(rows_as_dicts) if not constraint.is_satisfied(d)]
        for k in failed:
            broken[k].append(name)
    return [tuple(b) for b in broken]


def _checked_ising(matrix) -> int:
    """The number of spins of ``matrix`` after the shared matrix checks (a
    0 x 0 matrix is allowed: rows of no spins)."""
    from orvane.core._matrix import check_ising_matrix

    if matrix is None:
        raise ValueError("ising_matrix must be given")
    if is_sparse(matrix):
        if tuple(matrix.shape) == (0, 0):
            return 0
        return as_csr(matrix).shape[0]
    if np.shape(matrix) == (0, 0):
        return 0
    return check_ising_matrix(matrix).shape[0]


# -- the sample set --------------------------------------------------------------------

def _counts(num_occurrences) -> np.ndarray:
    """``num_occurrences`` as int64 counts: whole numbers, none negative."""
    C = np.asarray(num_occurrences)
    if C.dtype.kind not in "biuf":
        raise TypeError(f"num_occurrences must be whole numbers, got dtype {C.dtype}")
    if C.dtype.kind == "f" and not (np.isfinite(C).all() and (C == np.round(C)).all()):
        raise ValueError("num_occurrences must be whole numbers")
    if C.size and (C < 0).any():
        raise ValueError(f"num_occurrences must not be negative, got {C.reshape(-1)[C.reshape(-1) < 0][0]}")
    if C.size and C.dtype.kind in "uf" and (C > np.iinfo(np.int64).max).any():
        raise ValueError("num_occurrences must fit int64")
    return C.astype(np.int64)


def _unique_rows(samples: np.ndarray, counts: np.ndarray, energy: np.ndarray | None = None):
    """Distinct rows in order of first appearance, with summed counts; with
    ``energy``, equal rows must have equal energies (floats within 1e-9,
    relative)."""
    if samples.shape[0] == 0:
        return samples, counts, np.zeros(0, np.int64)
    if samples.shape[1] == 0:  # no variables: every row is the empty assignment
        inverse, first = np.zeros(samples.shape[0], np.int64), np.zeros(1, np.int64)
    else:
        _, first, inverse = np.unique(samples, axis=0, return_index=True, return_inverse=True)
        inverse = inverse.reshape(-1)
    if energy is not None:
        kept = energy[first[inverse]]
        if energy.dtype.kind == "f":
            differ = ~np.isclose(energy, kept, rtol=1e-9, atol=1e-9)
        else:
            differ = np.array([a != b for a, b in zip(energy.tolist(), kept.tolist())], dtype=bool)
        if differ.any():
            i = int(np.flatnonzero(differ)[0])
            j = int(first[inverse[i]])
            raise ValueError(f"samples {j} and {i} are equal but have different energies "
                             f"({energy[j]} and {energy[i]}); rows cannot be aggregated")
    if samples.shape[1] == 0:
        return samples[:1], np.array([counts.sum()], np.int64), np.zeros(1, np.int64)
    order = np.argsort(first, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    summed = np.bincount(rank[inverse], weights=counts, minlength=order.size).astype(np.int64)
    return samples[first[order]], summed, first[order]


class SampleSet:
    """Distinct rows found by a solver, their energies and counts.

    Build one with ``SampleSet.from_model(model, spins)`` (spins of the
    model's Ising form), ``SampleSet.from_assignments(model, rows)`` (0/1
    rows or dicts by name), ``SampleSet.from_ising(matrix, spins)``, or
    directly from rows and energies. Solvers give one through
    ``sample_model(model)``.

    ``record`` is a numpy record array with the fields ``sample`` (int8, one
    column per variable), ``energy``, ``num_occurrences`` and ``feasible``;
    ``broken_constraints`` lists, per row, the names of the hard constraints
    the row breaks (always empty for matrix rows). ``info`` is a free dict.
    """

    def __init__(self, samples, variables, energy, num_occurrences=None, vartype="BINARY", feasible=None,
                 broken_constraints=None, info=None, aggregate=False):
        if vartype not in VARTYPES:
            raise ValueError(f"vartype must be 'BINARY' or 'SPIN', got {vartype!r}")
        variables = list(variables)
        if len(set(variables)) != len(variables):
            raise ValueError("variables must be distinct")
        n = len(variables)
        S = np.asarray(samples)
        if S.size == 0 and S.ndim != 2:
            S = S.reshape(0, n)
        if S.ndim != 2 or S.shape[1] != n:
            raise ValueError(f"samples must be a 2-D array with one column per variable ({n}), "
                             f"got shape {S.shape}")
        allowed = (0, 1) if vartype == "BINARY" else (-1, 1)
        if S.size and not np.isin(S, allowed).all():
            raise ValueError(f"{vartype} samples take the values {allowed[0]} and {allowed[1]}")
        S = S.astype(np.int8)
        k = S.shape[0]
        E = np.asarray(energy)
        if E.dtype.kind == "O":  # exact integers beyond int64 stay Python ints
            if not all(isinstance(e, numbers.Integral) for e in E.reshape(-1).tolist()):
                E = E.astype(np.float64)
        elif E.dtype.kind not in "biuf":
            raise TypeError(f"energy must be numeric, got dtype {E.dtype}")
        else:
            if E.dtype.kind == "u" and E.size and int(E.max()) > np.iinfo(np.int64).max:
                E = _as_exact([int(e) for e in E.reshape(-1).tolist()])
            E = E.astype(np.int64 if E.dtype.kind in "biu" else np.float64 if E.dtype.kind == "f" else object)
        E = E.reshape(-1)
        if E.dtype.kind == "f" and np.isnan(E).any():
            raise ValueError("energy must not contain NaN (rows could not be ordered)")
        counts = np.ones(k, np.int64) if num_occurrences is None else _counts(num_occurrences)
        feasible = np.ones(k, bool) if feasible is None else np.asarray(feasible, bool).reshape(-1)
        broken = [()] * k if broken_constraints is None else [tuple(b) for b in broken_constraints]
        for what, length in (("energy", E.shape[0]), ("num_occurrences", counts.reshape(-1).shape[0]),
                             ("feasible", feasible.shape[0]), ("broken_constraints", len(broken))):
            if length != k:
                raise ValueError(f"{what} must have one entry per sample ({k}), got {length}")
        counts = counts.reshape(-1)
        if aggregate and k:
            S, counts, keep = _unique_rows(S, counts, E)
            E, feasible, broken = E[keep], feasible[keep], [broken[i] for i in keep]
        order = np.argsort(E, kind="stable")
        record = np.rec.array(np.empty(S.shape[0], dtype=[("sample", np.int8, (n,)), ("energy", E.dtype),
                                                          ("num_occurrences", np.int64), ("feasible", bool)]))
        record["sample"] = S[order]
        record["energy"] = E[order]
        record["num_occurrences"] = counts[order]
        record["feasible"] = feasible[order]
        self._record = record
        self._variables = variables
        self._vartype = vartype
        self._broken = [broken[i] for i in order.tolist()]
        self._labels = {}  # variable name -> label of a dimod model the rows came from
        self.info = {} if info is None else dict(info)

    # -- constructors ------------------------------------------------------------------

    @classmethod
    def from_model(cls, model, spins, aggregate=True, info=None, ising=None):
        """Rows of ``model`` from spin rows of its Ising form (n + 1 spins, the
        extra one last; a row and its negation are the same assignment).
        ``ising`` is the Ising form the spins belong to (an ``IsingForm`` or
        a ``(J, variables, offset)`` triple); by default the model is
        compiled again."""
        model = as_qubo_model(model, "SampleSet.from_model")
        form = _ising_form(model, ising)
        variables = form.variables
        n = len(variables)
        S = np.asarray(spins if spins is not None else np.zeros((0, n + 1)))
        if S.size == 0:
            S = S.reshape(0, n + 1)
        if S.ndim == 1:
            S = S[None, :]
        if S.ndim != 2 or S.shape[1] != n + 1:
            raise OrvaneError(f"the spin rows have shape {S.shape}; the model's Ising form has {n + 1} spins")
        if S.size and not np.isin(S, (-1, 1)).all():
            raise OrvaneError("the spin rows hold values other than -1 and +1")
        S = S.astype(np.int64)
        X = ((1 + S[:, :-1] * S[:, -1:]) // 2).astype(np.int8)
        return cls._from_binary(model, X, form, aggregate, info)

    @classmethod
    def from_assignments(cls, model, assignments, aggregate=True, info=None):
        """Rows of ``model`` from 0/1 assignments: dicts by variable name or
        rows in the order of the model's variables."""
        model = as_qubo_model(model, "SampleSet.from_assignments")
        form = _ising_form(model, None)
        variables = form.variables
        rows = list(assignments)
        if rows and all(isinstance(r, dict) for r in rows):
            try:
                X = np.array([[r[v] for v in variables] for r in rows], dtype=np.int64)
            except KeyError as exc:
                raise ValueError(f"variable {exc.args[0]!r} has no value in an assignment") from None
        else:
            X = np.asarray(rows if rows else np.zeros((0, len(variables))), dtype=np.int64)
            X = X.reshape(0, len(variables)) if X.size == 0 and X.ndim != 2 else X
            if X.ndim != 2 or X.shape[1] != len(variables):
                raise ValueError(f"assignments must have one value per variable ({len(variables)}), "
                                 f"got shape {X.shape}")
        if X.size and not np.isin(X, (0, 1)).all():
            raise ValueError("binary variables take 0 or 1")
        return cls._from_binary(model, X.astype(np.int8), form, aggregate, info)

    @classmethod
    def _from_binary(cls, model, X, form, aggregate, info):
        counts = np.ones(X.shape[0], np.int64)
        if aggregate:
            X, counts, _ = _unique_rows(X, counts)
        energies = _model_energies(form, X) if X.shape[0] else np.zeros(0)
        broken = _broken_constraints(model, X, form.variables)
        feasible = np.array([not b for b in broken], dtype=bool)
        order = _reading_order(form.variables)
        sampleset = cls(X[:, order], [form.variables[i] for i in order], energies, counts, "BINARY", feasible,
                        broken, info)
        sampleset._labels = dict(getattr(model, "labels", None) or {})
        return sampleset

    @classmethod
    def from_ising(cls, ising_matrix, spins, offset=0, variables=None, aggregate=True, info=None):
        """Spin rows of an Ising matrix with their energies H(s) + ``offset``
        (exact int64 for integer matrices and offsets); variables are named
        0 .. n-1 unless given. ``ising_matrix`` may be dense or scipy.sparse."""
        n = _checked_ising(ising_matrix)
        if not isinstance(offset, (numbers.Real, np.number)) or isinstance(offset, (bool, np.bool_)) \
                or not math.isfinite(offset):
            raise ValueError(f"offset must be a finite number, got {offset!r}")
        S = np.asarray(spins if spins is not None else np.zeros((0, n)))
        if S.size == 0:
            S = S.reshape(0, n)
        if S.ndim == 1:
            S = S[None, :]
        if S.ndim != 2 or S.shape[1] != n:
            raise ValueError(f"spins must have one column per spin of the matrix ({n}), got shape {S.shape}")
        if S.size and not np.isin(S, (-1, 1)).all():
            raise ValueError("spins take the values -1 and +1")
        S = S.astype(np.int8)
        counts = np.ones(S.shape[0], np.int64)
        if aggregate:
            S, counts, _ = _unique_rows(S, counts)
        energies = _spin_energies(ising_matrix, S) if S.shape[0] else np.zeros(0, np.int64)
        energies = add_exact(energies, offset)
        return cls(S, range(n) if variables is None else variables, energies, counts, "SPIN", info=info)

    # -- what it holds ------------------------------------------------------------------

    @property
    def record(self):
        """The rows as a numpy record array (``sample``, ``energy``,
        ``num_occurrences``, ``feasible``), lowest energy first."""
        return self._record

    @property
    def variables(self) -> list:
        return list(self._variables)

    @property
    def vartype(self) -> str:
        return self._vartype

    @property
    def energies(self) -> np.ndarray:
        return self._record.energy

    @property
    def num_occurrences(self) -> np.ndarray:
        return self._record.num_occurrences

    @property
    def feasible(self) -> np.ndarray:
        return self._record.feasible

    @property
    def broken_constraints(self) -> list:
        """Per row, the names of the hard constraints it breaks."""
        return list(self._broken)

    def __len__(self):
        return len(self._record)

    def __iter__(self):
        """The samples as dicts by variable name, lowest energy first."""
        for row in self._record.sample:
            yield dict(zip(self._variables, row.tolist()))

    def samples(self) -> list:
        """The samples as dicts by variable name, lowest energy first."""
        return list(self)

    def data(self, fields=None, sorted_by="energy", name="Sample", reverse=False, sample_dict_cast=True,
             index=False):
        """Iterate over the rows as named tuples of ``fields`` (default
        sample, energy, num_occurrences, feasible, broken_constraints);
        ``sample`` is a dict by variable name (an int8 row without
        ``sample_dict_cast``). ``sorted_by`` is a field of ``record`` or None
        (record order); ``index`` adds the row's position in ``record``."""
        fields = list(DATA_FIELDS if fields is None else fields)
        known = set(DATA_FIELDS)
        for f in fields:
            if f not in known:
                raise ValueError(f"unknown field {f!r}; fields are {', '.join(DATA_FIELDS)}")
        if sorted_by is None:
            order = np.arange(len(self))
        elif sorted_by in self._record.dtype.names and sorted_by != "sample":
            order = np.argsort(self._record[sorted_by], kind="stable")
        else:
            raise ValueError(f"cannot sort by {sorted_by!r}")
        if reverse:
            order = order[::-1]
        Row = collections.namedtuple(name, (["idx"] if index else []) + fields)
        for i in order.tolist():
            values = [i] if index else []
            for f in fields:
                if f == "sample":
                    row = self._record.sample[i]
                    values.append(dict(zip(self._variables, row.tolist())) if sample_dict_cast else row)
                elif f == "broken_constraints":
                    values.append(self._broken[i])
                else:
                    value = self._record[f][i]  # exact integers beyond int64 are Python ints already
                    values.append(value.item() if isinstance(value, np.generic) else value)
            yield Row(*values)

    @property
    def first(self):
        """The lowest-energy row (sample, energy, num_occurrences, feasible,
        broken_constraints); ValueError for an empty set."""
        if not len(self):
            raise ValueError("the sample set is empty")
        return next(self.data(sorted_by=None))

    # -- new sets ----------------------------------------------------------------------

    def _select(self, indices) -> SampleSet:
        indices = np.asarray(indices, dtype=np.int64)
        r = self._record
        return self._like(r.sample[indices], r.energy[indices], r.num_occurrences[indices], r.feasible[indices],
                          [self._broken[i] for i in indices.tolist()])

    def _like(self, samples, energy, counts, feasible, broken, aggregate=False) -> SampleSet:
        new = SampleSet(samples, self._variables, energy, counts, self._vartype, feasible, broken, self.info,
                        aggregate)
        new._labels = self._labels
        return new

    def lowest(self, rtol=1e-09, atol=1e-09) -> SampleSet:
        """The rows whose energy equals the lowest (integer energies exactly,
        floats within the tolerances)."""
        E = self._record.energy
        if not len(E):
            return self._select([])
        if E.dtype.kind in "iO":  # exact integers
            keep = E == E.min()
        else:
            low = float(E.min())
            keep = E <= low + atol + rtol * abs(low)
        return self._select(np.flatnonzero(keep))

    def filter(self, pred) -> SampleSet:
        """The rows for which ``pred(row)`` is true, ``row`` as given by ``data()``."""
        return self._select([d.idx for d in self.data(sorted_by=None, index=True) if pred(d)])

    def truncate(self, n) -> SampleSet:
        """The ``n`` lowest-energy rows."""
        if not isinstance(n, (numbers.Integral, np.integer)) or isinstance(n, (bool, np.bool_)):
            raise TypeError(f"n must be a whole number of rows, got {n!r}")
        if n < 0:
            raise ValueError(f"n must not be negative, got {n}")
        return self._select(np.arange(min(int(n), len(self))))

    def aggregate(self) -> SampleSet:
        """Equal rows merged, their counts summed."""
        r = self._record
        return self._like(r.sample, r.energy, r.num_occurrences, r.feasible, self._broken, aggregate=True)

    # -- other forms --------------------------------------------------------------------

    def to_pandas_dataframe(self, sample_column=False):
        """A pandas DataFrame: one column per variable (or one ``sample``
        column of dicts), then energy, num_occurrences, feasible and
        broken_constraints."""
        import pandas as pd

        r = self._record
        if sample_column:
            frame = pd.DataFrame({"sample": self.samples()})
        else:
            frame = pd.DataFrame(r.sample.reshape(len(r), len(self._variables)), columns=self._variables)
        frame["energy"] = r.energy
        frame["num_occurrences"] = r.num_occurrences
        frame["feasible"] = r.feasible
        frame["broken_constraints"] = [", ".join(map(str, b)) for b in self._broken]
        return frame

    def to_pandas(self, sample_column=False):
        """Same as ``to_pandas_dataframe``."""
        return self.to_pandas_dataframe(sample_column)

    def to_dimod(self):
        """A ``dimod.SampleSet`` with the same rows, energies, counts and
        labels (variables read from a dimod model get their original labels
        back); model rows also carry the vector ``is_feasible``."""
        import dimod

        vartype = dimod.BINARY if self._vartype == "BINARY" else dimod.SPIN
        r = self._record
        samples = r.sample.reshape(len(r), len(self._variables))
        vectors = {"is_feasible": np.asarray(r.feasible)} if self._vartype == "BINARY" else {}
        labels = [self._labels.get(v, v) for v in self._variables]
        return dimod.SampleSet.from_samples((samples, labels), vartype, energy=np.asarray(r.energy),
                                            info=dict(self.info), num_occurrences=np.asarray(r.num_occurrences),
                                            **vectors)

    def __repr__(self):
        return (f"<SampleSet: {len(self)} rows, {len(self._variables)} variables, {self._vartype}, "
                f"lowest energy {self._record.energy[0] if len(self) else None}>")

    def __str__(self):
        if not len(self):
            return f"SampleSet with no rows over {len(self._variables)} variables"
        frame = self.to_pandas_dataframe()
        if self._vartype == "SPIN":
            frame = frame.drop(columns=["feasible", "broken_constraints"])
        elif not any(self._broken):
            frame = frame.drop(columns=["broken_constraints"])
        return frame.to_string(max_rows=20, max_cols=14)
