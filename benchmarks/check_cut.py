"""The cut of a stored partition of a G-set graph, counted edge by edge (independent of orvane).

    python benchmarks/check_cut.py G62 benchmarks/results/g62-cut-4872.txt

The partition file holds one character per vertex, '+' or '-', in vertex order.
"""
from __future__ import annotations

import sys

import numpy as np
from instances import DATA


def main(name: str, path: str) -> None:
    side = np.array([c == "+" for c in open(path).read().strip()])
    with open(DATA / "gset" / f"{name}.txt") as f:
        n, m = map(int, f.readline().split())
        edges = np.loadtxt(f, dtype=np.int64, ndmin=2)
    if len(side) != n or len(edges) != m:
        raise SystemExit(f"{path} has {len(side)} vertices, {name} has {n}")
    i, j, w = edges[:, 0] - 1, edges[:, 1] - 1, edges[:, 2]
    print(f"{name}: cut {int(w[side[i] != side[j]].sum())} over {m} edges")


if __name__ == "__main__":
    main(*sys.argv[1:3])
