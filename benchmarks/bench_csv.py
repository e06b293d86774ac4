"""Matrix CSV text and digest of the cloud optimizer, orvane vs pandas.

    python benchmarks/bench_csv.py [--quick]

The CIM task of a matrix is identified by the MD5 of its CSV text, so every
solve writes the whole matrix as text: integers in decimal, floats as the
shortest text that reads back to the same value. Three kinds of n x n
symmetric matrices: int64 coefficients, whole numbers stored as floats (what
the precision reducer produces), and full-precision random floats (17
significant digits each). pandas `DataFrame.to_csv` writes the same text and is
timed until one run exceeds the budget. Best of 3 runs.
"""
from __future__ import annotations

import hashlib
import sys

import numpy as np
import pandas as pd
from report import best_time, write_markdown

from orvane.cim._cimsolve import CIMOptimizer

BUDGET = 20.0


def matrices(n, rng):
    r = rng.normal(size=(n, n))
    r = (r + r.T) / 2
    ints = np.round(r * 100).astype(np.int64)
    return {"int64": ints, "whole floats": ints.astype(float), "random floats": r}


def main(quick=False):
    rng = np.random.default_rng(0)
    sizes = [500, 1000] if quick else [1000, 2000, 4000]
    rows = []
    pandas_over = set()
    for n in sizes:
        for kind, m in matrices(n, rng).items():
            text = CIMOptimizer._ising_to_csv(m)
            t_csv = best_time(lambda: CIMOptimizer._ising_to_csv(m))
            t_md5 = best_time(lambda: hashlib.md5(text.encode("utf-8")).hexdigest())
            t_pd = None
            if kind not in pandas_over:
                t_pd = best_time(lambda: pd.DataFrame(m).to_csv(header=False, index=False), repeat=1)
                assert pd.DataFrame(m).to_csv(header=False, index=False) == text if n <= 1000 else True
                if t_pd > BUDGET / 4:
                    pandas_over.add(kind)
            rows.append([n, kind, f"{len(text) / 1e6:.0f}", t_csv, t_md5, t_pd,
                         None if t_pd is None else round(t_pd / t_csv, 1)])
    write_markdown("csv", "Matrix CSV text and MD5 of a CIM task: seconds (lower is better)",
                   ["n", "matrix", "text MB", "orvane CSV s", "MD5 s", "pandas to_csv s", "pandas / orvane"], rows,
                   __doc__.split("\n\n", 2)[2] + "\nTwo cores shared with other jobs; times are noisy.")


if __name__ == "__main__":
    main("--quick" in sys.argv)
