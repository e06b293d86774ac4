import mutate_reference as ref
import numpy as np
import pytest

from orvane.preprocess._rangestep import HEURISTICS, Greedy, MaintainOrder, _MatrixOrder


def example():
    """The folded 5 x 5 example: zero but for eight couplings in the upper triangle."""
    M = np.zeros((5, 5))
    for (i, j), v in {(0, 1): -20, (0, 3): 40, (0, 4): 1.1, (1, 2): 12240, (1, 3): 1, (1, 4): 120,
                      (2, 4): -10240, (3, 4): 2.05}.items():
        M[i, j] = v
    return M


FIELDS = ["unique", "indices", "sorted_indices", "counts", "distances", "min_index_lower", "min_distance",
          "exclusive_min_distance", "second_min_distance", "extra_summand", "dynamic_range", "num_unique"]


def assert_same_fields(mo, expected):
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(mo, name), getattr(expected, name), err_msg=name)


def test_worked_example():
    mo = _MatrixOrder(example())
    assert mo.unique.tolist() == [-10240, -20, 0, 1, 1.1, 2.05, 40, 120, 12240]
    assert mo.num_unique == 9 and mo.counts.tolist() == [1, 1, 17, 1, 1, 1, 1, 1, 1]
    np.testing.assert_allclose(mo.distances, [10220, 20, 1, 0.1, 0.95, 37.95, 80, 12120])
    assert mo.min_index_lower == 3 and mo.min_distance == pytest.approx(0.1)
    assert mo.second_min_distance == mo.exclusive_min_distance == pytest.approx(0.95)
    assert mo.extra_summand == pytest.approx(0.85)
    assert mo.dynamic_range == pytest.approx(np.log2(22480 / 0.1)) and round(mo.dynamic_range, 2) == 17.78
    assert mo.dynamic_range_impact() == [14, 7, 8, 4]
    assert mo.get_sorted_index(0, 3) == 6 and mo.get_sorted_index(4, 4) == 2
    assert mo.obtain_increase_bounds(3) == (0, 1.1) and mo.obtain_decrease_bounds(2) == (-20, 0)
    assert_same_fields(mo, ref.MatrixOrder(example()))


def test_rounding_and_repeated_smallest_gap():
    M = np.array([[0.123456789, 0.123456791, 1, 3], [0, 0, 0, 0], [0, 0, 0, 10], [0, 0, 0, 0]])
    mo = _MatrixOrder(M)
    assert mo.unique.tolist() == [0, 0.12345679, 1, 3, 10] and mo.counts[1] == 2
    twice = _MatrixOrder(np.array([[0, 1, 2], [5, 0, 0], [0, 0, 0]]))  # gaps 1, 1, 3
    assert twice.second_min_distance == twice.min_distance == 1 and twice.exclusive_min_distance == 3


def test_updates_match_recomputation_from_all_entries():
    """Random single-entry updates (merging values, creating and removing
    gaps, touching the diagonal) keep every field equal to a full recomputation."""
    rng = np.random.default_rng(0)
    M = np.round(rng.normal(size=(6, 6)) * 4) / 4
    mo, expected = _MatrixOrder(M), ref.MatrixOrder(M)
    for step in range(300):
        i, j = rng.integers(0, 6, size=2)
        change = rng.choice([0.25, -0.25, 0.5, 1e-9, 2.0]) * rng.choice([1, 3])
        stop = mo.update_entry(i, j, change)
        assert stop == expected.update_entry(i, j, change)
        assert_same_fields(mo, expected)
        np.testing.assert_array_equal(mo.matrix, expected.matrix)
        assert mo.dynamic_range_impact() == expected.dynamic_range_impact()
        if stop:
            break


def test_update_merging_values_and_stop():
    mo = _MatrixOrder(np.array([[0, 1, 3], [0, 0, 7], [0, 0, 0]]))  # values 0, 1, 3, 7
    assert mo.update_entry(0, 2, -2) is False  # 3 -> 1 merges
    assert mo.num_unique == 3 and mo.unique.tolist() == [0, 1, 7]
    before = mo.dynamic_range
    assert mo.update_entry(1, 2, -5) is True  # values 0, 1, 2: every gap equal
    assert mo.dynamic_range == before and mo.num_unique == 3 and mo.min_distance == 1


@pytest.mark.parametrize("matrix, match", [
    (np.zeros((3, 3)), "two distinct"),
    (np.array([[0, 1], [1, 0]]), "evenly spaced"),
    (np.array([[0, np.nan], [1, 0]]), "NaN"),
    (np.array([[0, 1, 2]]), "square"),
])
def test_construction_refusals(matrix, match):
    with pytest.raises(ValueError, match=match):
        _MatrixOrder(matrix)


def test_update_refusals_write_nothing():
    mo = _MatrixOrder(example())
    before = mo.matrix.copy()
    with pytest.raises(ValueError):
        mo.update_entry(0, 3, np.inf)
    with pytest.raises(IndexError):
        mo.update_entry(5, 0, 1.0)
    with pytest.raises(IndexError):
        mo.obtain_increase_bounds(0)
    two = _MatrixOrder(np.array([[0, 1, 5], [0, 0, 0], [0, 0, 0]]))
    assert two.update_entry(0, 2, -4) is True and two.update_entry(0, 1, -1) is True  # values 0 and 1 left
    with pytest.raises(ValueError, match="single distinct value"):
        two.update_entry(0, 2, -1)
    assert two.matrix[0, 2] == 1
    assert np.array_equal(mo.matrix, before)


def test_greedy_worked_example():
    mo = _MatrixOrder(example())
    assert Greedy.compute_change(mo, 1, 3, True) == pytest.approx(12239.85)
    assert Greedy.compute_change(mo, 0, 3, False) == pytest.approx(-59.9)
    for increase in (True, False):
        assert Greedy.compute_change(mo, 2, 4, increase) == 32700
    assert Greedy.decide_increase(mo, 4, 4) is False and Greedy.decide_increase(mo, 0, 1) is True
    assert Greedy.compute_change(mo, 0, 1, False) == pytest.approx(mo.min_distance)  # k = 1: its own value + d


def test_maintain_order_worked_example():
    mo = _MatrixOrder(example())
    assert MaintainOrder.decide_increase(mo, 0, 4) is True
    assert MaintainOrder.compute_change(mo, 0, 4, True) == pytest.approx(0.425)
    tie = _MatrixOrder(np.array([[0, 1, 2, 10], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]))
    assert MaintainOrder.decide_increase(tie, 0, 1) is False  # 1 is as far from 0 as from 2


@pytest.mark.parametrize("name", ["greedy", "order"])
def test_heuristics_agree_with_the_plain_reading(name):
    rng = np.random.default_rng(7)
    M = np.triu(np.round(rng.normal(size=(6, 6)) * 8) / 8, 1)
    mo, expected = _MatrixOrder(M), ref.MatrixOrder(M)
    ours, plain = HEURISTICS[name], ref.HEURISTICS[name]
    for i in range(6):
        for j in range(6):
            assert ours.decide_increase(mo, i, j) == plain.decide_increase(expected, i, j)
            for up in (True, False):
                assert ours.compute_change(mo, i, j, up) == plain.compute_change(expected, i, j, up)


def test_heuristics_refuse_other_objects():
    with pytest.raises(TypeError, match="_MatrixOrder"):
        Greedy.decide_increase(ref.MatrixOrder(example()), 0, 1)
