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


# -- exact values ----------------------------------------------------------------------

def _exact_energy(J, s):
    """-(s^T J s) in exact rationals."""
    from fractions import Fraction

    J = np.asarray(J)
    return -sum(Fraction(J[i, j].item()) * int(s[i]) * int(s[j]) for i in range(len(s)) for j in range(len(s)))


def test_from_ising_energies_and_offsets_never_wrap():
    J = np.array([[0, 2**60], [2**60, 0]])
    offset = -2**63 + 2**61 - 5
    for m in (J, sp.csr_array(J), sp.coo_array(J)):
        ss = SampleSet.from_ising(m, [[1, 1]], offset=offset)
        assert ss.first.energy == -2**61 + offset  # below int64: a Python int, not a wrapped one
    # entries whose sums leave int64, dense and sparse (duplicates add)
    J = np.array([[0, 2**62, 2**62 - 1], [2**62, 0, -2**62 + 3], [2**62 - 1, -2**62 + 3, 0]])
    S = np.array([[1, 1, 1], [1, -1, 1], [-1, 1, 1], [1, 1, -1]])
    want = sorted(_exact_energy(J, s) + 7 for s in S)
    dup = sp.coo_array((np.array([2**62, 2**62, -5]), (np.array([0, 0, 1]), np.array([1, 1, 2]))), shape=(3, 3))
    for m in (J, sp.csr_array(J), J.astype(np.uint64) if (J >= 0).all() else J):
        assert sorted(SampleSet.from_ising(m, S, offset=7).energies.tolist()) == want
    assert sorted(SampleSet.from_ising(dup, S).energies.tolist()) == sorted(_exact_energy(dup.toarray(), s) for s in S)
    # small values keep int64, floats stay floats
    assert SampleSet.from_ising(np.eye(2, dtype=int), [[1, 1]], offset=3).energies.dtype == np.int64
    assert SampleSet.from_ising(np.eye(2, dtype=int), [[1, 1]], offset=0.5).energies.tolist() == [-1.5]


def test_model_constant_beyond_int64_reads_back():
    from orvane.core import QuboModel, binary_array

    a, b = binary_array("x", 2)
    ss = ov.classical.BruteForceOptimizer().sample_model(QuboModel(3 * a - 5 * a * b + b + 2**62 + 2**61 + 7))
    assert ss.first.energy == 2**62 + 2**61 + 6 and ss.first.sample == {"x[0]": 1, "x[1]": 1}
    assert [row.energy for row in ss.data()][0] == 2**62 + 2**61 + 6


@pytest.mark.parametrize("J", [
    [[0, 1e300, 1e-300], [1e300, 0, 1], [1e-300, 1, 0]],
    [[0, 2.0**60, 1], [2.0**60, 0, 1], [1, 1, 0]],  # integral floats past 2^53
    [[0, -9e307, 1], [-9e307, 0, 2], [1, 2, 0]],
], ids=["1e300", "2^60", "near-max"])
def test_exhaustive_optimum_is_exact_when_entries_span_more_than_a_double(J):
    # The sums round the small couplings away; the answer must still be the
    # true optimum, not every row that ties after rounding.
    import itertools

    J = np.array(J)
    energies = {s: _exact_energy(J, s) for s in itertools.product((-1, 1), repeat=len(J))}
    low = min(energies.values())
    want = sorted([list(s) for s, e in energies.items() if e == low and s[-1] == 1] * 2)
    assert sorted(ov.classical.BruteForceOptimizer().solve(J).tolist()) == want


def test_exhaustive_exact_on_random_wide_range_matrices():
    import itertools

    rng = np.random.default_rng(11)
    for _ in range(20):
        n = int(rng.integers(3, 7))
        J = np.triu(rng.normal(size=(n, n)) * 10.0 ** rng.integers(-200, 200, size=(n, n)), 1)
        J = J + J.T
        energies = {s: _exact_energy(J, s) for s in itertools.product((-1, 1), repeat=n) if s[-1] == 1}
        low = min(energies.values())
        want = sorted([list(s) for s, e in energies.items() if e == low] * 2)
        assert sorted(ov.classical.BruteForceOptimizer().solve(J).tolist()) == want


def test_mutateprec_refuses_uint64_beyond_int64():
    J = np.array([[0, 2**63, 1], [0, 0, 2], [0, 0, 0]], dtype=np.uint64)
    for m in (J, sp.csr_array(J)):
        with pytest.raises(ValueError, match="ising_matrix has entries above the int64 range"):
            ov.preprocess.perform_mutateprec(m, iterations=2)


# -- sample sets and energies: refusals ------------------------------------------------

@pytest.mark.parametrize("kwargs, error, wording", [
    (dict(energy=[np.nan, 1.0]), ValueError, "energy must not contain NaN"),
    (dict(num_occurrences=[1, -1]), ValueError, "num_occurrences must not be negative"),
    (dict(num_occurrences=[1, 1.5]), ValueError, "num_occurrences must be whole numbers"),
    (dict(num_occurrences=["a", "b"]), TypeError, "num_occurrences must be whole numbers"),
    (dict(samples=[[0, 1], [0, 1]], aggregate=True), ValueError, "samples 0 and 1 are equal but have different"),
])
def test_sampleset_refuses_values_it_cannot_hold(kwargs, error, wording):
    args = dict(samples=[[0, 1], [1, 0]], variables=["a", "b"], energy=[1, 2])
    args.update(kwargs)
    with pytest.raises(error, match=wording):
        SampleSet(**args)


def test_sampleset_aggregates_equal_rows_with_equal_energies_and_truncates_checked():
    ss = SampleSet([[0, 1], [0, 1], [1, 1]], ["a", "b"], [1.0, 1.0 + 1e-12, 0.5], num_occurrences=[2.0, 1, 1],
                   aggregate=True)
    assert ss.num_occurrences.tolist() == [1, 3] and ss.energies.tolist() == [0.5, 1.0]
    assert len(ss.truncate(np.int64(1))) == 1 and len(ss.truncate(5)) == 2
    for n, error in ((-1, ValueError), ("2", TypeError), (1.0, TypeError), (True, TypeError)):
        with pytest.raises(error, match="n must"):
            ss.truncate(n)


@pytest.mark.parametrize("matrix, error, wording", [
    (np.array([[0, 1j], [1j, 0]]), TypeError, "complex"),
    (sp.csr_array(np.array([[0, 1 + 1j], [1 + 1j, 0]])), TypeError, "complex"),
    (np.array([[0, np.nan], [np.nan, 0]]), ValueError, "NaN or infinity"),
    (sp.csr_array(np.array([[0, np.inf], [1, 0]])), ValueError, "NaN or infinity"),
])
def test_ising_energies_refuses_what_is_not_a_real_finite_matrix(matrix, error, wording):
    with pytest.raises(error, match=wording):
        ising_energies(matrix, [[1, 1]])


@pytest.mark.parametrize("seed", [-1, 2**64, 2**70])
def test_annealing_seeds_outside_64_bits_are_refused_by_name(seed):
    J = np.array([[0, 1], [1, 0]])
    runs = {
        "rand_seed": lambda: an.SimulatedAnnealingSampler(size_limit=1, rand_seed=seed).solve(J),
        "seed": lambda: ov.classical.SimulatedAnnealingOptimizer(size_limit=1, seed=seed).solve(J),
    }
    for name, run in runs.items():
        with pytest.raises(ValueError, match=rf"^{name} must be between 0 and 2\*\*64 - 1"):
            run()


def test_large_seeds_seed_numpy_without_reducing_them():
    from orvane.core._seeds import seed_numpy

    def draws(seed):
        seed_numpy(seed)
        return np.random.randint(0, 2**30, 4).tolist()

    np.random.seed(12345)
    want = np.random.randint(0, 2**30, 4).tolist()
    assert draws(12345) == want  # below 2^32: numpy's own seeding
    assert len({tuple(draws(s)) for s in (0, 2**32, 2**40, 2**64 - 1)}) == 4
    J = np.array([[0, 1, -2], [1, 0, 3], [-2, 3, 0]])
    sampler = an.SimulatedAnnealingSampler(1.0, 0.9, 0.1, 5, size_limit=2, rand_seed=2**40, process_num=2)
    assert sampler.solve(J).shape == (2, 3)


# -- our messages, not scipy's or numpy's ---------------------------------------------

def test_entry_points_answer_in_their_own_words():
    from orvane.core import binary_array, one_hot

    assert an.auto_temperature(np.zeros((4, 4))) == (1.0, 1.0)  # constant energy: any temperature
    with pytest.raises(ValueError, match="ising_mat must not be empty"):
        an.auto_temperature(np.zeros((0, 3)))
    with pytest.raises(ValueError, match="ising_matrix must be given"):
        SampleSet.from_ising(None, [[1]])
    with pytest.raises(ValueError, match="offset must be a finite number"):
        SampleSet.from_ising(np.eye(2), [[1, 1]], offset=np.nan)
    x = binary_array("x", (2, 3))
    with pytest.raises(ValueError, match=r"axis must name one axis"):
        one_hot(x, axis=(0, 1))
    assert len(one_hot(x, axis=(1,))) == 2
    with pytest.raises(TypeError, match="process_num must be an integer, got None"):
        an.SimulatedAnnealingSampler(1.0, 0.9, 0.1, 5, size_limit=2, rand_seed=1, process_num=None)
