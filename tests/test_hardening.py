"""Extreme values: huge or wide-range matrices, integers past 2^62, settings
that would make no sense. Each case used to crash, hang or answer wrongly."""
import itertools

import numpy as np
import pytest

import orvane as ov
from orvane.preprocess import _splitprec
from orvane.sampler._annealer import SimulatedAnnealingSampler, split_near_uniform

Brute = ov.classical.BruteForceOptimizer


def optima(J):
    """Every lowest-energy row (ending in +1) by plain enumeration, exact for integers."""
    J = np.asarray(J)
    n = J.shape[0]
    best, rows = None, []
    for bits in itertools.product((-1, 1), repeat=n):
        s = np.array(bits, dtype=object)
        e = -int(s @ J.astype(object) @ s) if J.dtype.kind in "iu" else -(s.astype(float) @ J @ s.astype(float))
        if best is None or e < best:
            best, rows = e, []
        if e == best:
            rows.append([int(x) for x in (s if bits[-1] > 0 else -s)])
    return sorted(rows)


@pytest.mark.parametrize("J", [
    np.array([[0, 1e308], [1e308, 0]]),
    np.array([[0, 8e307], [8e307, 0]]),
    np.array([[0, -9e307, 1], [-9e307, 0, 2], [1, 2, 0]]),
    np.full((5, 5), 1e307),
    np.full((12, 12), 2e306),
], ids=["1e308", "8e307", "mixed", "5x5", "12x12"])
def test_exhaustive_near_the_top_of_the_double_range(J):
    # The energies overflow or nearly so; scaled by a power of two they do not.
    got = sorted(Brute().solve(J).tolist())
    assert got == optima(J / 2.0**1000)


def test_exhaustive_refuses_a_range_it_cannot_scale_exactly():
    J = np.array([[0, 1e308, 1e-300], [1e308, 0, 0], [1e-300, 0, 0]])
    with pytest.raises(ValueError, match="range of magnitudes"):
        Brute().solve(J)


def test_integers_beyond_int64_are_refused_not_wrapped():
    J = np.array([[0, 2**63 + 2**62, 1], [2**63 + 2**62, 0, 1], [1, 1, 0]], dtype=np.uint64)
    for call in (lambda: Brute().solve(J), lambda: ov.preprocess.perform_splitprec(J)):
        with pytest.raises(ValueError, match="int64 range"):
            call()


def test_large_integers_compare_exactly():
    # Energies beyond 2^63 and ties decided by a difference of 4.
    J = np.array([[0, 2**62, -2**61], [2**62, 0, 2**61 + 1], [-2**61, 2**61 + 1, 0]], dtype=np.int64)
    assert Brute().solve(J).tolist() == [[1, 1, 1], [1, 1, 1]]
    J = np.array([[0, 2**62, -1], [2**62, 0, 1], [-1, 1, 0]], dtype=np.int64)
    assert sorted(Brute().solve(J).tolist()) == optima(J)


def test_wide_value_range_returns_only_the_optima():
    rng = np.random.default_rng(0)
    n = 16
    J = rng.normal(size=(n, n)) * 1e-3
    J = (J + J.T) / 2
    np.fill_diagonal(J, 0)
    J[0, 1] = J[1, 0] = 1e12
    assert Brute().solve(J).shape == (2, n)


def test_split_symmetric_part_of_large_integers_does_not_wrap():
    J = np.array([[0, 2**62], [2**62, 0]], dtype=np.int64)
    split, _ = _splitprec.perform_splitprec_var(J, param_bit=64)
    assert split[0, 1] == 2.0**62


@pytest.mark.parametrize("kwargs, match", [
    (dict(ising_matrix=np.array([[0, 1e308], [1e308, 0]])), "default penalty .* overflows"),
    (dict(ising_matrix=np.array([[0, 3.0], [3.0, 0]]), param_bit=2000), "param_bit must be at most 1024"),
    (dict(ising_matrix=np.array([[0, 3.0], [3.0, 0]]), param_bit=1), "param_bit must be greater than 1"),
    (dict(ising_matrix=np.array([[1e308, -1e308], [-1e308, 1e308]])), "smallest gap .* not finite"),
    (dict(ising_matrix=np.array([[0, 1e308], [1e308, 0]]), min_increment=1e-300, penalty=1.0),
     "divided by the increment overflows"),
    (dict(ising_matrix=np.array([[0, 1e300], [1e300, 0]]), min_increment=1e290, penalty=1e308),
     "penalty is too large"),
    (dict(ising_matrix=np.array([[0, 2.0**40], [2.0**40, 0]]), param_bit=3, min_increment=1.0, penalty=1.0),
     "cannot split to this precision"),
])
def test_split_refusals_name_the_reason(kwargs, match):
    with pytest.raises(ValueError, match=match):
        ov.preprocess.perform_splitprec(**kwargs)


@pytest.mark.parametrize("method", ["var", "item"])
def test_split_near_the_top_of_the_range_stays_finite(method):
    J = np.array([[0, 1e308], [1e308, -1e308]])
    split, _ = ov.preprocess.perform_splitprec(J, penalty=0, method=method)
    assert np.isfinite(split).all()


def test_truth_tests_that_fail_are_reported_as_such():
    with pytest.raises(ValueError, match="truth value"):
        ov.preprocess.perform_splitprec(np.array([[0, 3], [3, 0]]), round_to_increment=np.array([1, 2]))


def test_schedule_whose_ratio_underflows_runs():
    s = SimulatedAnnealingSampler(initial_temperature=1e300, cutoff_temperature=1e-30, alpha=0.5,
                                  iterations_per_t=1, size_limit=1, rand_seed=1, verbose=True)
    assert s.solve(np.array([[0, 1], [1, 0]])).shape == (1, 2)


@pytest.mark.parametrize("settings, error, match", [
    (dict(initial_temperature=float("nan")), ValueError, "initial_temperature must not be NaN"),
    (dict(cutoff_temperature=float("nan")), ValueError, "cutoff_temperature must not be NaN"),
    (dict(initial_temperature="10"), TypeError, "initial_temperature must be a real number"),
])
def test_schedule_values_that_make_no_sense(settings, error, match):
    with pytest.raises(error, match=match):
        SimulatedAnnealingSampler(size_limit=1, **settings).solve(np.array([[0, 1], [1, 0]]))


def test_split_near_uniform_refuses_a_negative_count():
    with pytest.raises(ValueError, match="n must not be negative"):
        split_near_uniform(10, -3)


@pytest.mark.parametrize("max_iter, error", [(0, ValueError), (-1, ValueError), (float("nan"), ValueError),
                                             ("10", TypeError), (None, TypeError)])
def test_tabu_max_iter(max_iter, error):
    with pytest.raises(error, match="max_iter"):
        ov.classical.TabuSearchOptimizer(max_iter)


def _checksum_twins(n=256):
    """Two symmetric matrices whose lane sums and running sums of bit patterns agree."""
    rng = np.random.default_rng(3)
    A = np.sign(rng.normal(size=(n, n)))
    A = np.triu(A, 1)
    A = A + A.T
    j = 5
    for i in (0, 8, 16, 24):
        A[i, j] = A[j, i] = 1.0
    B = A.copy()
    # +d, -d, -d, +d on the bit patterns (d = one exponent step): 1 -> 2, 1 -> 0.5.
    for i, v in zip((0, 8, 16, 24), (2.0, 0.5, 0.5, 2.0)):
        B[i, j] = B[j, i] = v
    return A, B


def test_tabu_second_matrix_is_never_mistaken_for_the_first():
    A, B = _checksum_twins()
    np.random.seed(7)
    opt = ov.classical.TabuSearchOptimizer(20, size_limit=3)
    opt.solve(A)
    rows = opt.solve(B)
    expected = -B.copy()
    np.fill_diagonal(expected, 0)
    assert np.array_equal(opt.nodiag_mat, expected)
    assert opt._hamiltonian.tolist() == [-(r @ B @ r) for r in rows]


@pytest.mark.parametrize("solve", [
    lambda J: SimulatedAnnealingSampler(size_limit=1, rand_seed=1).solve(J),
    lambda J: ov.classical.SimulatedAnnealingOptimizer(size_limit=1).solve(J),
    lambda J: ov.classical.TabuSearchOptimizer(5).solve(J),
], ids=["sampler", "annealing", "tabu"])
def test_solvers_with_double_energies_refuse_matrices_whose_energies_overflow(solve):
    # The exhaustive solver answers these exactly; the others keep running
    # energies in doubles and would compute with infinities.
    with pytest.raises(ValueError, match="sum of \\|J\\| exceeds 1e300"):
        solve(np.array([[0, 1e308], [1e308, 0]]))
    assert solve(np.array([[0, 1e299], [1e299, 0]])).shape[1] == 2


def test_huge_powers_repeat_or_are_refused():
    x, y = ov.core.binary("x"), ov.core.binary("y")
    assert (x ** 2 ** 64).coefficient == {("x",): 1}  # x·x = x: the power repeats at once
    with pytest.raises(ValueError, match="powers above 1024"):
        (x + y) ** 2000  # the coefficient of x·y doubles with every factor


@pytest.mark.parametrize("call, error, match", [
    (lambda: ov.distributed.multistart_tabu(np.array([[0, 1], [1, 0]]), "10"), TypeError, "time_limit"),
    (lambda: ov.hobo.HoboModel(ov.core.BinaryExpression({("a", "b", "c"): 1}, 0),
                               hobo_default_penalty=np.array([1, 2])).reduce(), TypeError, "not an array"),
], ids=["time_limit-text", "hobo-penalty-array"])
def test_settings_of_the_newer_modules_are_refused_clearly(call, error, match):
    with pytest.raises(error, match=match):
        call()
