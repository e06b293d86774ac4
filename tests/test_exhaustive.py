import inspect
import itertools
from fractions import Fraction

import numpy as np
import pytest
from conftest import plain_enumeration

import orvane as ov

WORKED = np.array([[0, 2, -3], [2, 0, -1], [-3, -1, 0]])


def solve(J):
    return ov.classical.BruteForceOptimizer().solve(J)


def test_worked_example():
    out = solve(WORKED)
    assert out.dtype == np.int64
    assert out.tolist() == [[-1, -1, 1], [-1, -1, 1]]


def test_all_zero_returns_every_configuration_in_index_order():
    n = 4
    out = solve(np.zeros((n, n)))
    assert out.shape == (2 ** n, n)
    assert (out[:, -1] == 1).all()
    assert np.array_equal(out, plain_enumeration(np.zeros((n, n))))


CASES = [(n, kind) for n in (1, 2, 5, 9, 13) for kind in ("int", "float", "float-dyadic")]
CASES += [(n, "int") for n in (16, 17, 18)]


@pytest.mark.parametrize("n, kind", CASES)
def test_matches_plain_enumeration(rng, n, kind):
    if kind == "int":
        J = rng.integers(-3, 4, size=(n, n))  # small range: many exact ties
        J = J + J.T
    elif kind == "float":
        J = rng.normal(size=(n, n))
    else:
        J = rng.integers(-4, 5, size=(n, n)) * 0.25
    np.fill_diagonal(J, rng.integers(-2, 3, size=n))  # the diagonal only shifts energies
    expected = plain_enumeration(J) if n <= 13 else None
    out = solve(J)
    if expected is not None:
        assert np.array_equal(out, expected)
    else:
        e = -np.einsum("ki,ij,kj->k", out, J, out)
        assert len(set(e.tolist())) == 1 and len(out) % 2 == 0


def test_large_float_against_numpy_enumeration(rng):
    n = 16
    J = rng.normal(size=(n, n))
    idx = np.arange(2 ** n)
    S = np.where((idx[:, None] >> np.arange(n)) & 1, 1, -1)
    e = -np.einsum("ki,ij,kj->k", S, J, S)
    assert np.array_equal(solve(J), np.where(S[e == e.min()][:, -1:] > 0, 1, -1) * S[e == e.min()])


def test_ties_are_exact_equality():
    # Energies are compared exactly on the given doubles: four configurations
    # share the optimum, although a float64 sum (s @ J @ s) puts two of them
    # one ulp higher.
    from fractions import Fraction

    J = np.array([[-3, 3, -3, 2], [2, 2, -3, 2], [3, 2, 1, -2], [0, 0, 3, -1]]) * 0.1
    assert len(plain_enumeration(J)) == 2
    exact = [[Fraction(v) for v in row] for row in J.tolist()]
    energy = {i: -sum(exact[a][b] * (1 if i >> a & 1 else -1) * (1 if i >> b & 1 else -1)
                      for a in range(4) for b in range(4)) for i in range(16)}
    low = min(energy.values())
    rows = np.array([[1 if i >> j & 1 else -1 for j in range(4)] for i in range(16) if energy[i] == low])
    rows[rows[:, -1] < 0] *= -1
    out = solve(J)
    assert len(out) == 4 and np.array_equal(out, rows)


def test_integer_input_beyond_double_precision():
    big = 2 ** 60
    J = np.array([[0, big + 1, 0], [0, 0, big], [0, 0, 0]], dtype=np.int64)
    assert np.array_equal(solve(J), plain_enumeration(J))



# ---------------------------------------------------------------- the edges of the number ranges
# (matrices of 1e308 and 8e307 and a 5 x 5 of 1e307, and integers above int64: test_fuzz.py's matrix cases)


def optima(J):
    """Every lowest-energy row (ending in +1) by plain enumeration, exact (rationals)."""
    J = np.asarray(J)
    n = J.shape[0]
    Jx = np.array([[Fraction(v) for v in row] for row in J.tolist()], dtype=object).reshape(n, n)
    best, rows = None, []
    for bits in itertools.product((-1, 1), repeat=n):
        s = np.array(bits, dtype=object)
        e = -(s @ Jx @ s)
        if best is None or e < best:
            best, rows = e, []
        if e == best:
            rows.append([int(x) for x in (s if bits[-1] > 0 else -s)])
    return sorted(rows)


@pytest.mark.parametrize("J", [
    np.array([[0, -9e307, 1], [-9e307, 0, 2], [1, 2, 0]]),
    np.full((12, 12), 2e306),
], ids=["mixed", "12x12"])
def test_exhaustive_near_the_top_of_the_double_range(J):
    # The energies overflow or nearly so; scaled by a power of two they do not.
    assert sorted(solve(J).tolist()) == optima(J / 2.0**1000)


def test_exhaustive_refuses_a_range_it_cannot_scale_exactly():
    J = np.array([[0, 1e308, 1e-300], [1e308, 0, 0], [1e-300, 0, 0]])
    with pytest.raises(ValueError, match="range of magnitudes"):
        solve(J)


def test_large_integers_compare_exactly():
    # Energies beyond 2^63 and ties decided by a difference of 4.
    J = np.array([[0, 2**62, -2**61], [2**62, 0, 2**61 + 1], [-2**61, 2**61 + 1, 0]], dtype=np.int64)
    assert solve(J).tolist() == [[1, 1, 1], [1, 1, 1]]
    J = np.array([[0, 2**62, -1], [2**62, 0, 1], [-1, 1, 0]], dtype=np.int64)
    assert sorted(solve(J).tolist()) == optima(J)


def test_wide_value_range_returns_only_the_optima():
    rng = np.random.default_rng(0)
    n = 16
    J = rng.normal(size=(n, n)) * 1e-3
    J = (J + J.T) / 2
    np.fill_diagonal(J, 0)
    J[0, 1] = J[1, 0] = 1e12
    assert solve(J).shape == (2, n)


def test_more_spins_than_an_index_holds_are_refused():
    # (shared refusals of bad matrices: test_solver_contract.py)
    with pytest.raises(ValueError, match="ising_matrix has 63 spins"):
        solve(np.zeros((63, 63)))


def test_signatures_and_documentation():
    opt = ov.classical.BruteForceOptimizer()
    assert str(inspect.signature(opt._solve)) == "(ising_matrix=None)"
    assert str(inspect.signature(type(opt).__init__)) == "(self)"
    assert "slow but exact" in type(opt).__doc__
    assert type(opt).__module__ == "orvane.classical._exhaustive"
