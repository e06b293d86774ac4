"""Components that work on the whole matrix take small sparse matrices as
their dense twins and refuse large ones, naming the memory they would take."""
import numpy as np
import pytest

import orvane as ov

sp = pytest.importorskip("scipy.sparse")

A = np.array([[0, 3, -2, 0, 1, 0], [3, 0, 0, 4, 0, -1], [-2, 0, 0, 1, -3, 0],
              [0, 4, 1, 0, 0, 2], [1, 0, -3, 0, 0, 5], [0, -1, 0, 2, 5, 0]])


def seeded(call):
    def run(M):
        np.random.seed(1)
        return call(M)
    return run


COMPONENTS = {
    "exhaustive": lambda M: ov.classical.BruteForceOptimizer().solve(M),
    "splitting": lambda M: ov.preprocess.perform_splitprec(M, 3),
    "precision reducer": lambda M: ov.preprocess.PrecisionReducer(ov.classical.BruteForceOptimizer(), 3).solve(M),
    "lower bound": lambda M: ov.preprocess.lower_bound_parameters(M),
    "sampled bound": seeded(lambda M: ov.preprocess.upper_bound_sample(M, steps=20)),
    "annealed bound": seeded(lambda M: ov.preprocess.upper_bound_annealer(M)),
    "mutation": seeded(lambda M: ov.preprocess.perform_mutateprec(M, iterations=5)),
    "cloud text": lambda M: ov.cim.CIMOptimizer._ising_to_csv(M),
}


def same(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, str):
        return a == b
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and np.array_equal(a, b)


@pytest.mark.parametrize("name", COMPONENTS)
@pytest.mark.parametrize("fmt", ["csr_array", "coo_matrix", "csc_array"])
def test_small_sparse_matrix_gives_the_dense_answer(name, fmt):
    call = COMPONENTS[name]
    for J in (A, A / 4):
        assert same(call(getattr(sp, fmt)(J)), call(J)), name


@pytest.mark.parametrize("name", COMPONENTS)
def test_large_sparse_matrix_is_refused_with_the_memory_it_needs(name):
    n = 2_000_000  # 29 TiB dense
    J = sp.coo_array((np.ones(2), ([0, 1], [1, 0])), shape=(n, n))
    with pytest.raises(ValueError, match=r"is sparse with 2000000 rows; this solver needs it dense, which takes "
                                         r"29802\.3 GiB"):
        COMPONENTS[name](J)


def test_sparse_input_gets_the_dense_checks():
    solver = ov.classical.BruteForceOptimizer()
    with pytest.raises(ValueError, match="square 2-D"):
        solver.solve(sp.csr_array(np.ones((2, 3))))
    with pytest.raises(ValueError, match="NaN"):
        solver.solve(sp.csr_array(np.array([[0, np.nan], [np.nan, 0]])))


def test_cloud_digest_of_sparse_input_is_the_dense_digest():
    CIM = ov.cim.CIMOptimizer
    assert CIM._ising_to_md5_hash(sp.csr_array(A)) == CIM._ising_to_md5_hash(A)
