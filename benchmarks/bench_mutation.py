"""Precision adaption by mutation: dynamic range removed, optimum kept, time.

    python benchmarks/bench_mutation.py

perform_mutateprec (100 iterations, decision "heuristic") with both heuristics
and two bound pairs: the default ("min_sum", "sample") and the stronger
("roof_duality", "local_search"). Instances: random Ising matrices with normal
couplings (n = 16, 24, 50, 100, 200; fewer instances as n grows), random QUBO
matrices with normal entries (n = 16, 24; as Ising matrices with one extra
spin), subset-sum QUBOs and two-cluster partitioning. The dynamic range is
that of the working matrix (couplings folded into the upper triangle, zeros
included), before and after. Where the matrix has at most 20 spins the
optimum is checked exhaustively: every optimal assignment of the result must
be optimal for the input. Speed: time per mutation step against the plain
numpy reading of the same steps (tests/mutate_reference.py; same draws, same
result) at n = 200.
"""
from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np
from report import write_markdown

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import mutate_reference as ref  # noqa: E402

import orvane as ov  # noqa: E402
from orvane.core import QuboModel  # noqa: E402
from orvane.preprocess._mutateprec import perform_mutateprec  # noqa: E402
from orvane.preprocess._utils import _get_dynamic_range_metric  # noqa: E402

BOUNDS = {"default": ("min_sum", "sample"), "strong": ("roof_duality", "local_search")}
EXACT_LIMIT = 20


def ising(rng, n):
    J = np.triu(rng.normal(size=(n, n)), 1)
    return J + J.T


def qubo(rng, n):
    Q = rng.normal(size=(n, n))
    return QuboModel.from_matrix((Q + Q.T) / 2).to_ising()[0]


def subset_sum(rng, n):
    a = rng.integers(1, 1000, size=n).astype(float)
    target = np.floor(a.sum() / 2)
    Q = np.outer(a, a)
    Q[np.diag_indices(n)] = a * a - 2 * target * a
    return QuboModel.from_matrix(Q, offset=target ** 2).to_ising()[0]


def clustering(rng, n):
    points = np.concatenate([rng.normal(0, 1, size=(n // 2, 2)), rng.normal(4, 1, size=(n - n // 2, 2))])
    d = np.linalg.norm(points[:, None] - points[None], axis=-1)
    return -d / 4  # within-cluster distance: sum_{i<j} d_ij (1 + s_i s_j) / 2, up to a constant


SETS = [("ising", 16, 10, ising), ("ising", 24, 5, ising), ("ising", 50, 3, ising), ("ising", 100, 2, ising),
        ("ising", 200, 1, ising), ("qubo", 16, 10, qubo), ("qubo", 24, 5, qubo),
        ("subset-sum", 16, 5, subset_sum), ("clustering", 16, 5, clustering)]


def working_range(matrix):
    folded = np.triu(matrix) + np.tril(matrix).T
    return _get_dynamic_range_metric(np.round(folded, 8))


def optima(J):
    return {tuple(r) for r in ov.classical.BruteForceOptimizer().solve(J)}


def run_sets(rows):
    for name, n, count, make in SETS:
        rng = np.random.default_rng(n)
        instances = [make(rng, n) for _ in range(count)]
        for bounds_name, bounds in BOUNDS.items():
            for heuristic in ("greedy", "order"):
                before, after, seconds, kept = [], [], [], 0
                for k, J in enumerate(instances):
                    np.random.seed(k)
                    t = time.perf_counter()
                    out = perform_mutateprec(J, 100, heuristic, bounds=bounds)
                    seconds.append(time.perf_counter() - t)
                    before.append(working_range(J))
                    after.append(_get_dynamic_range_metric(np.triu(out)))
                    if len(J) <= EXACT_LIMIT:
                        kept += optima(out) <= optima(J)
                spins = len(instances[0])
                rows.append([name, spins, count, bounds_name, heuristic, f"{np.mean(before):.2f}",
                             f"{np.mean(after):.2f}", f"{np.mean(before) - np.mean(after):.2f}",
                             f"{kept}/{count}" if spins <= EXACT_LIMIT else "-", f"{np.mean(seconds):.3f}",
                             f"{np.mean(seconds) * 10:.2f}"])
                print(rows[-1], flush=True)


def speed(n=200, steps=20):
    J = ising(np.random.default_rng(1), n)
    np.random.seed(3)
    t = time.perf_counter()
    ours = perform_mutateprec(J, steps)
    t_ours = time.perf_counter() - t
    np.random.seed(3)
    t = time.perf_counter()
    plain = ref.mutateprec(J, steps)
    t_plain = time.perf_counter() - t
    assert np.array_equal(ours, plain)
    return t_ours / steps, t_plain / steps


def main():
    rows = []
    run_sets(rows)
    per_ours, per_plain = speed()
    notes = f"""
100 iterations per run, decision "heuristic"; instances per row in column "runs" (seeded, numpy.random.seed(k)
for run k). "bits" = dynamic range before and after, log2(span / smallest gap) of the working matrix; "removed" =
mean before - mean after. "optimum kept": runs where every optimal assignment of the result is optimal for the
input (exhaustive check, only up to {EXACT_LIMIT} spins). Time per run and per step (ms, 100 steps; a run that
stops early spreads its time over fewer steps).

Speed at n = 200 (default bounds, greedy, 20 steps, identical results): {per_ours * 1e3:.2f} ms per step here,
{per_plain * 1e3:.2f} ms per step for the plain numpy reading: {per_plain / per_ours:.1f}x.

Reading: on dense random matrices both bound pairs rarely prove which sign class of s_i s_j holds the optimum,
so almost every clipped change is 0 and the range stays; the stronger pair proves a few couplings on the QUBO
instances (their extra spin carries linear terms, where roof duality is strongest). At n = 200 with the
default pair every step falls back to a random coupling after evaluating all candidates; the time per step is
then dominated by one change interval per candidate (four sub-problems, 44 energies).
"""
    write_markdown("mutation", "Precision adaption by mutation",
                   ["set", "spins", "runs", "bounds", "heuristic", "bits before", "bits after", "removed",
                    "optimum kept", "s per run", "ms per step"], rows, notes)


if __name__ == "__main__":
    main()
