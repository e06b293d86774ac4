"""Precision adaption by splitting: orvane vs a plain numpy implementation of the same steps.

    python benchmarks/bench_split.py

Dense random symmetric integer matrices with b-bit couplings (|J| <= 2^(b-1) - 1,
zero diagonal) split to 8 bits with the default increment and penalty, by
variable splitting and by item splitting. Both outputs are dense N x N float64
matrices, so memory grows with N^2; item splitting is run only where its output
stays below about half a GiB.
"""
from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
from report import best_time, plot, write_markdown

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import split_reference as ref  # noqa: E402  the plain numpy implementation, shared with the tests

from orvane.preprocess import _splitprec as sp  # noqa: E402

VAR_CASES = [(n, b) for n in (100, 300, 600, 1000) for b in (10, 12, 14)]
ITEM_CASES = [(100, 10), (40, 12), (20, 14)]
PARAM_BIT = 8


def couplings(rng, n, bits):
    top = 2 ** (bits - 1) - 1
    J = np.triu(rng.integers(-top, top + 1, size=(n, n)), 1)
    return J + J.T


def run(method, cases, rng, rows, series):
    ours = getattr(sp, f"perform_splitprec_{method}")
    plain = getattr(ref, f"splitprec_{method}")
    for n, bits in cases:
        J = couplings(rng, n, bits)
        out, _ = ours(J, PARAM_BIT)
        N = len(out)
        expected, _ = plain(J, PARAM_BIT)
        assert np.array_equal(out, expected), (method, n, bits)
        del out, expected
        big = N * N * 8 > 2 ** 28
        t_ov = best_time(lambda: ours(J, PARAM_BIT), repeat=5)
        t_np = best_time(lambda: plain(J, PARAM_BIT), repeat=1 if big else 3)
        rows.append([method, n, bits, N, round(N * N * 8 / 2 ** 20, 1), t_ov * 1e3, t_np * 1e3,
                     round(t_np / t_ov, 1)])
        print(rows[-1], flush=True)
        if method == "var" and bits == 14:
            series["orvane"][0].append(n)
            series["orvane"][1].append(t_ov * 1e3)
            series["numpy"][0].append(n)
            series["numpy"][1].append(t_np * 1e3)


def main():
    rng = np.random.default_rng(1)
    rows, series = [], {"orvane": ([], []), "numpy": ([], [])}
    run("var", VAR_CASES, rng, rows, series)
    run("item", ITEM_CASES, rng, rows, series)
    write_markdown(
        "split", f"Splitting to {PARAM_BIT} bits: time in ms (lower is better)",
        ["method", "n", "coupling bits", "N (split size)", "output MiB", "orvane ms", "numpy ms", "numpy / orvane"],
        rows,
        notes="Dense random symmetric integer matrices, default increment (1) and penalty. One core. "
              "Best of 5 runs for orvane, of 3 (1 when the output exceeds 256 MiB) for the plain numpy "
              "implementation of the same steps (tests/split_reference.py); both results are checked equal. "
              "Times include allocating and writing the dense N x N output; on this virtual machine first "
              "touches of fresh memory dominate for large N. orvane's item split writes only the nonzero "
              "entries into a zero-initialised array, so its untouched zero pages are only materialised when "
              "read; the numpy implementation rounds every entry and touches them all.",
    )
    plot("split", "Variable splitting, 14-bit couplings to 8 bits", "n (input variables)", "ms", series)


if __name__ == "__main__":
    main()
