"""A plain numpy reading of the mutation subsystem: bounds, value bookkeeping
recomputed from all entries after every change, the two heuristics, safe
changes and the loop. Shared by the tests (same draws, same results) and the
benchmark (the speed baseline)."""
from __future__ import annotations

import bisect

import numpy as np
import portion as P

from orvane.preprocess._utils import _get_dynamic_range_metric, _partial_assignment


def lower_bound(m):
    return -np.sum(np.abs(m))


def upper_bound_sample(m, steps=10):
    n = m.shape[0]
    s = 2 * np.random.randint(0, 2, size=n) - 1
    best = -s.dot(m).dot(s)
    for _ in range(steps):
        s = 2 * np.random.randint(0, 2, size=n) - 1
        e = -s.dot(m).dot(s)
        if e < best:
            best = e
    return best


def pre_opt_bounds(m, i, j, lower=lower_bound, upper=upper_bound_sample):
    sym = (m + m.T) / 2
    subs = [_partial_assignment(sym, [i, j], v) for v in ([-1, -1], [-1, 1], [1, -1], [1, 1])]
    ups = [upper(c) - b for c, b in subs]
    lows = [lower(c) - b for c, b in subs]
    upper_p, upper_n = min(ups[0], ups[3]), min(ups[1], ups[2])
    lower_p, lower_n = min(lows[0], lows[3]), min(lows[1], lows[2])
    high = np.inf if lower_n > upper_p else (lower_p - upper_n - 1e-8) / 2
    low = -np.inf if lower_p > upper_n else (upper_p - lower_n + 1e-8) / 2
    return low, high


class MatrixOrder:
    def __init__(self, matrix, precision=8):
        self.precision = precision
        self.matrix = np.round(np.array(matrix, dtype=float), precision)
        self._stats()
        self._range()

    def _stats(self):
        u, idx, inv, cnt = np.unique(self.matrix.ravel(), return_index=True, return_inverse=True,
                                     return_counts=True)
        self.unique, self.indices, self.sorted_indices, self.counts = u, idx, inv.reshape(-1), cnt
        self.distances = np.diff(u)
        self.min_index_lower = int(np.argmin(self.distances))
        self.min_distance = self.distances[self.min_index_lower]

    def _range(self):
        d = self.distances
        self.exclusive_min_distance = d[d > self.min_distance].min()
        self.second_min_distance = np.concatenate([d[:self.min_index_lower], d[self.min_index_lower + 1:]]).min()
        self.extra_summand = self.exclusive_min_distance - self.min_distance
        self.dynamic_range = np.log2((self.unique[-1] - self.unique[0]) / self.min_distance)
        self.num_unique = len(self.unique)

    def update_entry(self, i, j, change):
        self.matrix[i, j] = np.round(self.matrix[i, j] + change, self.precision)
        self._stats()
        if not np.any(self.distances > self.min_distance):
            return True
        self._range()
        return False

    def get_sorted_index(self, i, j):
        return self.sorted_indices[i * self.matrix.shape[0] + j]

    def obtain_increase_bounds(self, k):
        u = self.unique
        return (u[k] if self.counts[k] > 1 else u[k - 1]), u[k + 1]

    def obtain_decrease_bounds(self, k):
        u = self.unique
        return u[k - 1], (u[k] if self.counts[k] > 1 else u[k + 1])

    def dynamic_range_impact(self):
        out = []
        if self.counts[0] == 1:
            out.append(self.indices[0])
        if self.counts[-1] == 1:
            out.append(self.indices[-1])
        for p in np.nonzero(np.isclose(self.distances, self.min_distance))[0]:
            for q in (p, p + 1):
                if self.unique[q] != 0 and self.counts[q] == 1 and self.indices[q] not in out:
                    out.append(self.indices[q])
        return [int(p) for p in out]


def _sole_gap(mo, k):
    return not np.isclose(mo.second_min_distance, mo.min_distance)


class Greedy:
    @staticmethod
    def decide_increase(mo, i, j):
        return mo.unique[mo.get_sorted_index(i, j)] < 0

    @staticmethod
    def compute_change(mo, i, j, increase=True):
        k, u, n = mo.get_sorted_index(i, j), mo.unique, mo.num_unique
        d, e, L = mo.min_distance, mo.extra_summand, mo.min_index_lower
        sole = _sole_gap(mo, k)
        if k == 0:
            return u[n - 1] - 2 * u[0] + u[1] + (e if L == k and sole else 0)
        if k == n - 1:
            return u[0] - 2 * u[n - 1] + u[n - 2] - (e if L + 1 == k and sole else 0)
        if increase:
            return u[n - 1] - u[k] + e if L == k and sole else u[n - 1] - u[k] - d
        return u[1] - u[k] - e if L + 1 == k and sole else u[1] - u[k] + d


class MaintainOrder:
    @staticmethod
    def decide_increase(mo, i, j):
        k, u, n = mo.get_sorted_index(i, j), mo.unique, mo.num_unique
        sole = _sole_gap(mo, k)
        if k == 0:
            return mo.min_index_lower != k or not sole
        if k == n - 1:
            return mo.min_index_lower + 1 == k and sole
        lower, upper = mo.obtain_decrease_bounds(k)[0], mo.obtain_increase_bounds(k)[1]
        return (u[k] - lower) < (upper - u[k])

    @staticmethod
    def compute_change(mo, i, j, increase=True):
        k, u, n = mo.get_sorted_index(i, j), mo.unique, mo.num_unique
        d, e = mo.min_distance, mo.extra_summand
        if k == 0:
            return u[1] - u[0] - d if increase else -e
        if k == n - 1:
            return e if increase else u[n - 2] - u[n - 1] + d
        if increase:
            lower, upper = mo.obtain_increase_bounds(k)
            return (upper - lower) / 2.0 - min(u[k] - lower, upper - u[k])
        lower, upper = mo.obtain_decrease_bounds(k)
        return (lower - upper) / 2.0 + min(u[k] - lower, upper - u[k])


HEURISTICS = {"greedy": Greedy, "order": MaintainOrder}


def check_increase(mo, change, i, j):
    d, u = mo.min_distance, mo.unique
    current = mo.matrix[i, j]
    target = current + change
    li = bisect.bisect_right(u, target)
    lower_entry = u[li - 1]
    forbidden = P.open(lower_entry - d, lower_entry + d)
    if li < mo.num_unique:
        forbidden |= P.open(u[li] - d, u[li] + d)
    allowed = (P.openclosed(-P.inf, target) - forbidden) | P.singleton(lower_entry)
    return allowed.upper - current


def check_decrease(mo, change, i, j):
    d, u = mo.min_distance, mo.unique
    current = mo.matrix[i, j]
    target = current + change
    ui = bisect.bisect_left(u, target)
    upper_entry = u[ui]
    forbidden = P.open(upper_entry - d, upper_entry + d)
    if ui - 1 >= 0:
        forbidden |= P.open(u[ui - 1] - d, u[ui - 1] + d)
    allowed = (P.open(target, P.inf) - forbidden) | P.singleton(upper_entry)
    return allowed.lower - current


def _within(mo, x, change, limit, up):
    # The value is rounded when written; keep it within the optimality bound.
    value = np.round(x + change, mo.precision)
    if (value - x <= limit) if up else (value - x >= limit):
        return change
    scale = 10.0 ** mo.precision
    return (np.floor if up else np.ceil)((x + change) * scale) / scale - x


def index_change(mo, i, j, heuristic, bounds=pre_opt_bounds):
    increase = heuristic.decide_increase(mo, i, j)
    change = heuristic.compute_change(mo, i, j, increase)
    x = mo.matrix[i, j]
    if increase:
        high = bounds(mo.matrix, i, j)[1]
        change = min(change, high)
        if change < 0:
            return 0
        if 0 > x > -change:
            return -x
        return _within(mo, x, check_increase(mo, change, i, j), high, True)
    low = bounds(mo.matrix, i, j)[0]
    change = max(change, low)
    if change > 0:
        return 0
    if 0 < x < -change:
        return -x
    return _within(mo, x, check_decrease(mo, change, i, j), low, False)


def range_change(i, j, change, mo):
    old = mo.dynamic_range
    saved = mo.matrix[i, j]
    mo.matrix[i, j] += change
    new = _get_dynamic_range_metric(mo.matrix)
    mo.matrix[i, j] = saved
    return old - new


def random_pair(matrix):
    rows, cols = np.nonzero(matrix)
    if len(rows) == 0:
        return 0, 1
    k = np.random.randint(len(rows))
    return rows[k], cols[k]


def compute_change(mo, heuristic, decision="heuristic", bounds=pre_opt_bounds):
    if decision == "heuristic":
        n = mo.matrix.shape[0]
        cands = [(p // n, p % n) for p in mo.dynamic_range_impact()]
        changes = [index_change(mo, r, c, heuristic, bounds) for r, c in cands]
        gains = [range_change(r, c, ch, mo) for (r, c), ch in zip(cands, changes)]
        if any(g != 0 for g in gains):
            k = int(np.argmax(gains))
            return cands[k][0], cands[k][1], changes[k]
    i, j = random_pair(mo.matrix)
    return i, j, index_change(mo, i, j, heuristic, bounds)


def mutateprec(m, iterations=100, heuristic="greedy", decision="heuristic", bounds=pre_opt_bounds):
    m = np.asarray(m, dtype=float)
    folded = np.triu(m) + np.tril(m).T
    mo = MatrixOrder(folded, 8)
    stop = False
    for _ in range(iterations):
        if stop:
            break
        i, j, change = compute_change(mo, HEURISTICS[heuristic], decision, bounds)
        stop = mo.update_entry(i, j, change)
    return mo.matrix + mo.matrix.T
