"""Checks at the library's entry points: hand-built sparse matrices with a
corrupt structure, values that would wrap or round silently, and refusals
that must come with our own message rather than scipy's or numpy's."""
import numpy as np
import pytest
import scipy.sparse as sp

import orvane as ov
from orvane.core import SampleSet
from orvane.core._matrix import as_csr, checked_sparse, densify
from orvane.core._solutions import ising_energies
from orvane.sampler import _annealer as an

# -- hand-built sparse matrices ------------------------------------------------------


def _csr(indices, indptr, n=2, data=None):
    m = sp.csr_array(np.eye(n))  # a valid matrix whose arrays are then replaced
    m.indices = np.asarray(indices)
    m.indptr = np.asarray(indptr)
    m.data = np.ones(len(m.indices)) if data is None else np.asarray(data)
    return m


def _coo(row, col):
    m = sp.coo_array(np.eye(2))
    m.coords = (np.asarray(row), np.asarray(col))
    return m


def _csc_big():
    m = sp.csc_array(np.eye(2))
    m.indices = np.array([0, 2**40])
    return m


def _lil(rows, values):
    m = sp.lil_array(np.eye(2))
    m.rows[1], m.data[1] = rows, values
    return m


def _dok_far():
    m = sp.dok_array(np.eye(2))
    m._dict[(0, 9)] = 1.0  # past the shape, as a corrupt store would hold it
    return m


def _bsr_far():
    m = sp.bsr_array(np.eye(2), blocksize=(1, 1))
    m.indices = np.array([0, 3])
    return m


CORRUPT = {  # name -> (builder, the refusal's wording)
    "column past the end": (lambda: _csr([0, 5], [0, 1, 2]), r"column index out of range \(5, for 2 columns\)"),
    "negative column": (lambda: _csr([0, -1], [0, 1, 2]), r"column index out of range \(-1,"),
    "column 2^40": (lambda: _csr([0, 2**40], [0, 1, 2]), r"column index out of range \(1099511627776,"),
    "uint64 column 2^63": (lambda: _csr(np.array([0, 2**63], np.uint64), [0, 1, 2]), "indices out of range"),
    "int8 negative column": (lambda: _csr(np.array([0, -128], np.int8), [0, 1, 2]), "column index out of range"),
    "float indices": (lambda: _csr(np.array([0.0, 1.0]), [0, 1, 2]), "must be integers"),
    "decreasing indptr": (lambda: _csr([0, 1], [0, 2, 1]), "decreasing indptr"),
    "indptr from 1": (lambda: _csr([0, 1], [1, 1, 2]), "starts at 1"),
    "short indptr": (lambda: _csr([0, 1], [0, 2]), "indptr of length 2, expected 3"),
    "indptr past the data": (lambda: _csr([0, 1], [0, 1, 5]), "ends at 5"),
    "indices and data differ": (lambda: _csr([0, 1], [0, 1, 2], data=[1.0]), "2 indices but 1 stored values"),
    "coo column": (lambda: _coo([0, 1], [0, 7]), r"column index out of range \(7,"),
    "coo negative row": (lambda: _coo([-3, 1], [0, 1]), r"row index out of range \(-3,"),
    "coo lengths": (lambda: _coo([0, 1], [0]), "2 row and 1 column indices"),
    "csc row 2^40": (_csc_big, "row index out of range"),
    "lil column": (lambda: _lil([5], [1.0]), r"column index out of range \(5,"),
    "lil lengths": (lambda: _lil([0, 1], [1.0]), "index and value lists differ"),
    "dok key": (_dok_far, r"column index out of range \(9,"),
    "bsr block": (_bsr_far, "block column index out of range"),
}


def _entries():
    """Every entry point that takes an Ising matrix, sparse accepted."""
    brute = ov.classical.BruteForceOptimizer
    return {
        "anneal": lambda m: ov.classical.SimulatedAnnealingOptimizer(size_limit=2, rand_seed=1).solve(m),
        "sampler": lambda m: an.SimulatedAnnealingSampler(size_limit=2, rand_seed=1).solve(m),
        "auto_temperature": an.auto_temperature,
        "tabu": lambda m: ov.classical.TabuSearchOptimizer(max_iter=5, size_limit=2).solve(m),
        "exhaustive": lambda m: brute().solve(m),
        "reducer": lambda m: ov.preprocess.PrecisionReducer(brute(), precision=6).solve(m),
        "splitprec": lambda m: ov.preprocess.perform_splitprec(m, 3),
        "lower_bound": ov.preprocess.lower_bound_parameters,
        "mutateprec": lambda m: ov.preprocess.perform_mutateprec(m, iterations=2),
        "csv": ov.cim.CIMOptimizer._ising_to_csv,
        "dist.anneal": lambda m: ov.distributed.anneal(m, 2, seed=1, iterations_per_t=5),
        "dist.tabu": lambda m: ov.distributed.tabu(m, 2, max_iter=5, seed=1),
        "dist.multistart_tabu": lambda m: ov.distributed.multistart_tabu(m, 2, seed=1, max_starts=2),
        "dist.solve": lambda m: ov.distributed.solve(m, 2, seed=1),
        "ising_energies": lambda m: ising_energies(m, np.ones((1, 2))),
        "from_ising": lambda m: SampleSet.from_ising(m, [[1, 1]]),
        "as_csr": as_csr,
        "densify": densify,
    }


@pytest.mark.parametrize("entry", list(_entries()))
def test_corrupt_sparse_structure_is_refused_at_every_entry(entry):
    # Each of these used to reach a compiled kernel (crash, heap corruption)
    # or have its stray entry silently dropped.
    run = _entries()[entry]
    for name, (build, wording) in CORRUPT.items():
        with pytest.raises(ValueError, match=wording) as info:
            run(build())
        assert "mat" in str(info.value).split(" has ")[0], (name, str(info.value))


def test_valid_sparse_input_in_every_format_is_read_entry_for_entry():
    rng = np.random.default_rng(3)
    dense = np.triu(rng.integers(-3, 4, size=(6, 6)), 1)
    dense = dense + dense.T
    base = sp.coo_array(dense)
    for fmt in ("csr", "csc", "coo", "bsr", "dia", "lil", "dok"):
        m = base.asformat(fmt)
        assert (as_csr(m).toarray() == dense).all(), fmt
        assert (densify(m) == dense).all() and densify(m).dtype.kind == "i", fmt
    # unsorted columns, duplicates summed, unused room after indptr[-1]
    m = _csr([1, 1, 0, 0], [0, 2, 3], data=[2.0, 3.0, 4.0, 99.0])
    assert as_csr(m).toarray().tolist() == [[0, 5], [4, 0]]
    assert checked_sparse(m).nnz == 3
    # a rectangular operand is a matter for the caller, not the structure check
    assert checked_sparse(sp.csr_array(np.ones((2, 3)))).shape == (2, 3)


@pytest.mark.parametrize("indices, indptr, wording", [
    ([0, 5], [0, 1, 2], "column index out of range"),
    ([0, 1], [0, 2, 1], "decreasing indptr"),
])
def test_command_line_refuses_a_crafted_npz(tmp_path, capsys, indices, indptr, wording):
    from orvane.cli import main

    path = tmp_path / "m.npz"
    sp.save_npz(path, _csr(indices, indptr))
    for extra in ([], ["--qubo"]):
        assert main(["solve", str(path), "--solver", "sa", *extra]) == 2
        err = capsys.readouterr().err.strip().splitlines()
        assert len(err) == 1 and wording in err[0], err
