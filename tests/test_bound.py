import itertools

import numpy as np
import pytest

import orvane as ov
from orvane.preprocess import _bound as bd
from orvane.preprocess._utils import _partial_assignment

MAT = np.array([[0, 18, -12], [18, 0, 1], [-12, 1, 0]])


def spins(n):
    return np.array(list(itertools.product([-1, 1], repeat=n)))


def energies(J, S):
    return -np.einsum("ki,ij,kj->k", S, np.asarray(J, dtype=float), S)


def random_matrix(rng, n, integer):
    J = rng.integers(-9, 10, size=(n, n)) if integer else rng.normal(size=(n, n))
    J = np.triu(J, 1)
    return J + J.T


def test_lower_bound_worked_example_and_types():
    low = ov.preprocess.lower_bound_parameters(MAT)
    assert low == -62 and isinstance(low, np.int64)
    zero = bd.lower_bound_parameters(np.zeros((3, 3), dtype=int))
    assert zero == 0 and isinstance(zero, np.int64)
    assert isinstance(bd.lower_bound_parameters(MAT / 2), np.float64) and bd.lower_bound_parameters(MAT / 2) == -31


def test_lower_bound_refuses_what_int64_cannot_hold():
    with pytest.raises(ValueError, match="int64"):
        bd.lower_bound_parameters(np.full((2, 2), 2 ** 62))


@pytest.mark.parametrize("steps, drawn", [(10, 11), (0, 1), (-3, 1)])
def test_sample_draws_steps_plus_one_vectors_and_keeps_the_lowest(steps, drawn):
    J = random_matrix(np.random.default_rng(1), 6, integer=True)
    np.random.seed(5)
    result = ov.preprocess.upper_bound_sample(J, steps=steps)
    after = np.random.randint(1 << 30)
    np.random.seed(5)
    S = 2 * np.random.randint(0, 2, size=(drawn, 6)) - 1
    assert np.random.randint(1 << 30) == after
    assert isinstance(result, np.int64) and result == energies(J, S).min()
    assert bd._lower_bound_parameters(J) <= result <= energies(J, S[:1])[0]


def test_annealer_bound_is_the_energy_of_a_solution():
    J = random_matrix(np.random.default_rng(2), 8, integer=True)
    best = energies(J, spins(8)).min()
    assert ov.preprocess.upper_bound_annealer(J) == best  # small enough for annealing to find it


def test_registries():
    assert bd.LOWER_BOUND["min_sum"] is bd._lower_bound_parameters
    assert bd.UPPER_BOUND["sample"] is bd._upper_bound_sample
    assert bd.UPPER_BOUND["annealer"] is bd.upper_bound_annealer
    assert set(bd.LOWER_BOUND) == {"min_sum", "roof_duality"}
    assert set(bd.UPPER_BOUND) == {"annealer", "sample", "local_search"}


@pytest.mark.parametrize("seed", range(6))
def test_partial_assignment_keeps_exactly_the_energies_of_the_fixed_assignments(seed):
    rng = np.random.default_rng(seed)
    J = rng.normal(size=(5, 5))  # not symmetric, non-zero diagonal: the property holds for any matrix
    i, j = sorted(rng.choice(5, 2, replace=False))
    full = spins(5)
    for vi, vj in itertools.product([-1, 1], repeat=2):
        reduced, bias = _partial_assignment(J, [i, j], [vi, vj])
        assert reduced.shape == (4, 4)
        got = np.sort(energies(reduced, spins(4)) - bias)
        want = energies(J, full[(full[:, i] == vi) & (full[:, j] == vj)])
        np.testing.assert_allclose(got, np.sort(np.concatenate([want, want])), atol=1e-9)


def test_change_interval_draws_44_vectors_and_ignores_asymmetry():
    J = random_matrix(np.random.default_rng(3), 7, integer=False)
    skew = np.triu(J) * 2  # same symmetric part
    np.random.seed(9)
    a = bd._compute_pre_opt_bounds(J, 1, 4)
    after = np.random.randint(1 << 30)
    np.random.seed(9)
    b = bd._compute_pre_opt_bounds(skew, 1, 4)
    np.random.seed(9)
    np.random.randint(0, 2, size=(44, 6))
    assert np.random.randint(1 << 30) == after
    assert a == pytest.approx(b, abs=1e-12) and type(a) is tuple and all(type(x) is float for x in a)


def test_change_interval_of_a_dominant_coupling():
    J = random_matrix(np.random.default_rng(4), 6, integer=True) / 10
    for sign in (1, -1):
        J2 = J.copy()
        J2[0, 1] = J2[1, 0] = 100 * sign  # the optimum surely has s0 s1 = sign
        low, high = bd._compute_pre_opt_bounds(J2, 0, 1)
        if sign > 0:
            assert high == np.inf and -np.inf < low < 0
        else:
            assert low == -np.inf and 0 < high < np.inf


def test_change_interval_with_registry_entries_replaced_gives_the_same_result(monkeypatch):
    """The registries are looked up at every call; a replaced entry is called
    once per sub-problem, in the order nn, np, pn, pp, on the reduced matrix."""
    J = random_matrix(np.random.default_rng(5), 8, integer=False)
    np.random.seed(2)
    direct = bd._compute_pre_opt_bounds(J, 2, 6)
    calls = []

    def sample(m):
        calls.append(m.shape)
        return bd._upper_bound_sample(m)

    monkeypatch.setitem(bd.UPPER_BOUND, "sample", sample)
    np.random.seed(2)
    assert bd._compute_pre_opt_bounds(J, 2, 6) == pytest.approx(direct, abs=1e-12)
    assert calls == [(7, 7)] * 4


@pytest.mark.parametrize("seed", range(12))
def test_stronger_bounds_bracket_the_minimum(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 10))
    J = random_matrix(rng, n, integer=bool(seed % 2))
    if seed % 3 == 0:
        J[:, -1] *= 5  # a heavily coupled last spin: roof duality has linear terms to work with
        J[-1, :] *= 5
    best = energies(J, spins(n)).min()
    roof = bd.LOWER_BOUND["roof_duality"](J)
    assert bd._lower_bound_parameters(J) - 1e-9 <= roof <= best + 1e-9
    local = bd.UPPER_BOUND["local_search"](J)
    assert local >= best - 1e-9 and local == pytest.approx(best)  # ten descents find the optimum this small


def test_roof_duality_uses_the_linear_terms():
    # With the last spin fixed, spins 0 and 1 feel opposite fields and a coupling.
    C = np.array([[0, 0.5, -0.5], [0.5, 0, 0.5], [-0.5, 0.5, 0]])
    assert bd._lower_bound_roof_duality(C) == pytest.approx(energies(C, spins(3)).min())
    assert bd._lower_bound_parameters(C) < bd._lower_bound_roof_duality(C)


@pytest.mark.parametrize("call, error", [
    (lambda: bd.lower_bound_parameters([[1, 2, 3]]), ValueError),
    (lambda: bd.upper_bound_sample([[0, np.nan], [np.nan, 0]]), ValueError),
    (lambda: bd._compute_pre_opt_bounds(MAT, 0, 3), IndexError),
    (lambda: bd._compute_pre_opt_bounds(MAT, -1, 2), IndexError),
    (lambda: bd._compute_pre_opt_bounds(MAT, 1, 1), ValueError),
    (lambda: bd._compute_pre_opt_bounds(MAT, 1), TypeError),
    (lambda: bd._upper_bound_local_search(MAT, starts=0), ValueError),
    (lambda: _partial_assignment(MAT, [0, 0], [1, 1]), ValueError),
])
def test_bad_input(call, error):
    before = MAT.copy()
    with pytest.raises(error):
        call()
    assert np.array_equal(MAT, before)
