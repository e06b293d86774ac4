import mutate_reference as ref
import numpy as np
import pytest
from test_rangestep import example

import orvane as ov
from orvane.core import OrvaneError
from orvane.preprocess import _bound as bd
from orvane.preprocess import _mutateprec as mp
from orvane.preprocess._rangestep import _MatrixOrder

MAT0 = np.array([[0, -10, 0, 20, 0.55], [-10, 0, 6120, 0.5, 60], [0, 6120, 0, 0, -5120],
                 [20, 0.5, 0, 0, 1.025], [0.55, 60, -5120, 1.025, 0]])
STRONG = ("roof_duality", "local_search")


def random_matrix(rng, n, integer):
    J = rng.integers(-20, 21, size=(n, n)) if integer else rng.normal(size=(n, n))
    J = np.triu(J, 1)
    return J + J.T


def optima(J):
    return {tuple(row) for row in ov.classical.BruteForceOptimizer().solve(J)}


# ---------------------------------------------------------------- gap checks


def test_gap_checks_worked_examples():
    mo = _MatrixOrder(example())
    d = mo.min_distance
    assert mp._check_to_next_increase(mo, d, 0, 3) == pytest.approx(d)
    assert mp._check_to_next_decrease(mo, -d, 0, 3) == 0  # the target is on the edge of 40's own interval
    assert mp._check_to_next_decrease(mo, -59.9, 0, 3) == -59.9  # -19.9: open upper edge around -20

@pytest.mark.parametrize("change, expected", [(0.0, 0.0), (2.0, 2.0), (119.95 - 40, 79.9)])
def test_increase_stops_d_below_a_too_close_value(change, expected):
    mo = _MatrixOrder(example())
    assert mp._check_to_next_increase(mo, change, 0, 3) == pytest.approx(expected)


def test_gap_checks_refuse_the_wrong_sign():
    mo = _MatrixOrder(example())
    with pytest.raises(ValueError):
        mp._check_to_next_increase(mo, -1.0, 0, 3)
    with pytest.raises(ValueError):
        mp._check_to_next_decrease(mo, 1.0, 0, 3)


# ---------------------------------------------------------------- safe change


@pytest.fixture
def interval(monkeypatch):
    """Replace the change interval by a fixed one."""
    def fix(low, high):
        monkeypatch.setattr(bd, "_compute_pre_opt_bounds", lambda m, i, j: (low, high))
    return fix


class Propose:
    """A heuristic with a fixed direction and proposal."""
    def __init__(self, increase, change):
        self.decide_increase = lambda mo, i, j: increase
        self.compute_change = lambda mo, i, j, up: change


def test_safe_change_clips_to_the_interval_first(interval):
    mo = _MatrixOrder(example())
    interval(-1.0, -0.5)  # nothing proven: only 0 is safe
    assert mp._compute_index_change(mo, 0, 3, Propose(True, 10.0)) == 0
    interval(0.5, 1.0)
    assert mp._compute_index_change(mo, 0, 3, Propose(False, -10.0)) == 0
    interval(-np.inf, np.inf)
    assert mp._compute_index_change(mo, 0, 3, Propose(False, 5.0)) == 0  # wrong-sign proposal
    interval(-np.inf, 0.5)
    assert mp._compute_index_change(mo, 0, 3, Propose(True, 10.0)) == pytest.approx(0.5)


def test_zero_snap(interval):
    M = example()
    M[0, 1] = -3
    mo = _MatrixOrder(M)
    interval(-np.inf, 5.0)
    assert mp._compute_index_change(mo, 0, 1, Propose(True, 8.0)) == 3
    assert mp._compute_index_change(mo, 0, 1, Propose(True, 8.0), set_to_zero=False) == pytest.approx(4.95)


def test_rounding_never_carries_a_value_past_the_interval(interval):
    mo = _MatrixOrder(example())
    interval(-np.inf, 0.123456785)  # x + change ends halfway between two 8-decimal values
    change = mp._compute_index_change(mo, 0, 3, Propose(True, 10.0))
    mo.update_entry(0, 3, change)
    assert mo.matrix[0, 3] - 40 <= 0.123456785


def test_trial_change_leaves_the_order_exactly_as_it_was(monkeypatch):
    mo = _MatrixOrder(example())
    before = mo.matrix.copy()
    assert mp._dynamic_range_change(0, 3, 0.0, mo) == 0
    gain = mp._dynamic_range_change(1, 3, 12239.85, mo)  # 1 leaves the smallest gap
    assert gain == pytest.approx(mo.dynamic_range - np.log2((12240.85 + 10240) / 0.85))
    from orvane.preprocess import _utils
    monkeypatch.setattr(_utils, "_get_dynamic_range_metric", lambda m: _utils.np.log2(3.0))
    assert mp._dynamic_range_change(0, 4, 1e7 + 0.3, mo) == pytest.approx(mo.dynamic_range - np.log2(3.0))
    assert mo.matrix.tobytes() == before.tobytes()


def test_random_index_pair():
    assert mp._get_random_index_pair(np.zeros((3, 3))) == (0, 1)
    M = example()
    np.random.seed(4)
    pair = mp._get_random_index_pair(M)
    np.random.seed(4)
    k = np.random.randint(8)
    assert pair == tuple(int(x) for x in np.argwhere(M)[k])


# ---------------------------------------------------------------- the loop


def test_zero_iterations_fold_and_double():
    J = MAT0.copy()
    out = ov.preprocess.perform_mutateprec(J, iterations=0, decision="unknown")
    assert out.dtype == np.float64 and np.array_equal(out, 2 * MAT0)
    assert np.array_equal(J, MAT0)


def test_worked_example_result():
    np.random.seed(0)
    out = ov.preprocess.perform_mutateprec(MAT0)
    assert np.array_equal(out, out.T) and not np.diag(out).any()
    folded = np.triu(2 * MAT0)
    before = _MatrixOrder(folded).dynamic_range
    assert round(before, 2) == 17.78 and _MatrixOrder(np.triu(out)).dynamic_range < before - 10
    assert optima(out) <= optima(MAT0)


def test_non_symmetric_input_gives_a_symmetric_result():
    rng = np.random.default_rng(3)
    J = rng.normal(size=(6, 6))
    np.fill_diagonal(J, 0)
    np.random.seed(1)
    out = mp.perform_mutateprec(J, iterations=20, decision="random")
    assert np.array_equal(out, out.T) and not np.diag(out).any()


def test_errors_and_their_order():
    diag = MAT0 + np.eye(5)
    with pytest.raises(ValueError, match='^Unknown heuristic "random"$') as info:
        mp.perform_mutateprec(diag, heuristic="random")
    assert isinstance(info.value.__cause__, KeyError)
    with pytest.raises(OrvaneError, match=r"^The diagonal of the passed Ising matrix must be zero\.$"):
        mp.perform_mutateprec(diag)
    with pytest.raises(NotImplementedError) as info:
        mp.perform_mutateprec(MAT0, decision="best")
    assert str(info.value) == ""
    with pytest.raises(ValueError, match='Unknown lower bound "exact"'):
        mp.perform_mutateprec(MAT0, bounds=("exact", "sample"))
    with pytest.raises(TypeError, match="pair"):
        mp.perform_mutateprec(MAT0, bounds="roof_duality")
    for bad in ([[0, 1, 2]], [[0, np.inf], [np.inf, 0]]):
        with pytest.raises(ValueError):
            mp.perform_mutateprec(bad)


def test_nothing_to_order_comes_back_folded():
    J = np.array([[0, 1, -1], [1, 0, 1], [-1, 1, 0]])  # folded values -2, 0, 2: evenly spaced
    assert np.array_equal(mp.perform_mutateprec(J), 2 * J)
    assert np.array_equal(mp.perform_mutateprec(np.zeros((1, 1))), np.zeros((1, 1)))


def test_loop_stops_when_update_entry_says_so(monkeypatch):
    calls = []
    original = _MatrixOrder.update_entry

    def update(self, i, j, change):
        calls.append((i, j))
        original(self, i, j, change)
        return True

    monkeypatch.setattr(_MatrixOrder, "update_entry", update)
    mp.perform_mutateprec(MAT0, iterations=50)
    assert len(calls) == 1


@pytest.mark.parametrize("heuristic", ["greedy", "order"])
@pytest.mark.parametrize("decision", ["heuristic", "random"])
def test_same_draws_same_result_as_the_plain_reading(heuristic, decision):
    for seed in range(6):
        rng = np.random.default_rng(seed)
        J = random_matrix(rng, int(rng.integers(4, 11)), integer=bool(seed % 2))
        np.random.seed(seed)
        ours = mp.perform_mutateprec(J, 40, heuristic, decision)
        after = np.random.randint(1 << 30)
        np.random.seed(seed)
        plain = ref.mutateprec(J, 40, heuristic, decision)
        assert np.array_equal(ours, plain) and np.random.randint(1 << 30) == after


@pytest.mark.parametrize("bounds", [("min_sum", "sample"), STRONG])
@pytest.mark.parametrize("heuristic", ["greedy", "order"])
def test_every_optimum_of_the_result_is_an_optimum_of_the_input(bounds, heuristic):
    for seed in range(8):
        rng = np.random.default_rng(seed)
        n = int(rng.integers(3, 13))
        J = random_matrix(rng, n, integer=bool(seed % 2))
        np.random.seed(seed)
        out = mp.perform_mutateprec(J, iterations=60, heuristic=heuristic, bounds=bounds)
        assert optima(out) <= optima(J), (seed, n)


def test_stronger_bounds_remove_more():
    gains = {}
    for bounds in [("min_sum", "sample"), STRONG]:
        total = 0.0
        for seed in range(4):
            J = random_matrix(np.random.default_rng(seed), 10, integer=False)
            np.random.seed(seed)
            out = mp.perform_mutateprec(J, bounds=bounds)
            total += _MatrixOrder(np.triu(2 * J)).dynamic_range - _MatrixOrder(np.triu(out)).dynamic_range
        gains[bounds] = total
    assert gains[STRONG] > gains[("min_sum", "sample")]
    assert bd._BOUND_METHODS.get() == ("min_sum", "sample")  # set only for the length of a run
