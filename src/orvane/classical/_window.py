"""The tabu search's recency window in compact form, for large problems."""
from __future__ import annotations

import operator

import numpy as np


class RecencyWindow:
    """The configurations of the latest critical events, oldest first: a
    sequence of int64 spin vectors, like a list of them.

    Held as the oldest configuration (``first``), the newest (``last``) and,
    for each later configuration, the positions where it differs from the one
    before (``steps``). Consecutive critical events differ in a few spins, so
    a window of t configurations of n spins takes about 2n + t * (spins
    changed) values instead of t * n. Reading an entry rebuilds it.
    """

    def __init__(self, first=None, steps=(), last=None):
        self.first = None if first is None else np.array(first, dtype=np.int8).reshape(-1)
        self.steps = [np.array(s, dtype=np.int64).reshape(-1) for s in steps] if self.first is not None else []
        if self.first is None:
            self.last = None
        elif last is not None:
            self.last = np.array(last, dtype=np.int8).reshape(-1)
        else:
            self.last = self.first.copy()
            for s in self.steps:
                self.last[s] *= -1

    def __len__(self):
        return 0 if self.first is None else len(self.steps) + 1

    def __iter__(self):
        if self.first is None:
            return
        x = self.first.astype(np.int64)
        yield x.copy()
        for s in self.steps:
            x[s] *= -1
            yield x.copy()

    def __getitem__(self, index):
        if isinstance(index, slice):
            return list(self)[index]
        k = operator.index(index)
        if k < 0:
            k += len(self)
        if not 0 <= k < len(self):
            raise IndexError("recency window index out of range")
        x = self.first.astype(np.int64)
        for s in self.steps[:k]:
            x[s] *= -1
        return x

    def append(self, configuration):
        x = np.array(configuration, dtype=np.int8).reshape(-1)
        if self.first is None:
            self.first, self.last, self.steps = x, x.copy(), []
            return
        self.steps.append(np.flatnonzero(x != self.last).astype(np.int64))
        self.last = x

    def pop(self, index=0):
        """Remove and return the configuration at ``index`` (the oldest by default)."""
        if operator.index(index) not in (0, -len(self)):
            entries = list(self)
            out = entries.pop(index)
            self.__init__()
            for x in entries:
                self.append(x)
            return out
        out = self[0]
        if not self.steps:
            self.__init__()
        else:
            self.first[self.steps.pop(0)] *= -1
        return out

    def __repr__(self):
        n = 0 if self.first is None else self.first.shape[0]
        return f"RecencyWindow({len(self)} configurations of {n} spins)"
