"""Modelling layer: building and compiling models, orvane vs PyQUBO and dimod.

    python benchmarks/bench_model.py [--quick] [--only=FAMILY]

Each model is written the way its library's users write it: orvane in the
array style (`binary_array`, `x @ Q @ x`, `x[:, t] @ D @ x[:, t + 1]`,
`w @ x`, `x.sum(axis=...)`), PyQUBO and dimod term by term (dimod from numpy
arrays where it has a constructor for them).

- travelling salesman on N random cities (x[i, t]: city i at step t), with a
  one-hot constraint on every city and every step;
- quadratic knapsack: maximise x^T P x (P with 25% non-zero entries) subject
  to w.x <= C, the inequality with a binary-encoded slack;
- dense random QUBO (upper triangle) of about 10^5 and 10^6 terms;
- portfolio: x^T C x - mu.x with a dense covariance C, n = 400;
- "loops": the travelling salesman (N = 45) and portfolio models written the
  PyQUBO way in both libraries (the same loops over products of numbers and
  single variables, Python's own `sum`, `+=`, a squared sum per constraint):
  orvane's expressions from `binary_array` element by element.

"build" is the model code; "compile" turns it into a solver's input: orvane
`to_ising(sparse=True)` (Ising matrix as CSR, with the extra spin), PyQUBO
`compile()` + `to_qubo()`, dimod `to_ising()` of the BQM (dimod accumulates
the BQM while building). Every run is a fresh process forked after each
library has been loaded; "peak B/term"
is the growth of its peak resident memory over its size before building,
divided by the number of terms of the compiled QUBO. Best of 2 runs below
10^5 terms; a peer is skipped once one of its runs took longer than the
budget.
"""
from __future__ import annotations

import multiprocessing as mp
import resource
import sys
import time

import dimod
import numpy as np
import pyqubo
from report import write_markdown

from orvane.core import Constraint, QuboModel, binary_array, less_equal, one_hot, quicksum

PENALTY = 45.0
BUDGET = 60.0


# -- travelling salesman -------------------------------------------------------------

def tsp_orvane(N, D):
    x = binary_array("x", (N, N))
    model = QuboModel(quicksum(x[:, t] @ D @ x[:, (t + 1) % N] for t in range(N)))
    for i in range(N):
        model.add_constraint(one_hot(x[i], PENALTY), name=f"city {i}")
        model.add_constraint(one_hot(x[:, i], PENALTY), name=f"step {i}")
    return model


def tsp_pyqubo(N, D):
    x = pyqubo.Array.create("x", (N, N), "BINARY")
    H = sum(D[i, j] * x[i, t] * x[j, (t + 1) % N] for t in range(N) for i in range(N) for j in range(N) if i != j)
    for i in range(N):
        H += PENALTY * pyqubo.Constraint((sum(x[i, t] for t in range(N)) - 1) ** 2, f"city {i}")
        H += PENALTY * pyqubo.Constraint((sum(x[t, i] for t in range(N)) - 1) ** 2, f"step {i}")
    return H


def tsp_dimod(N, D):
    x = [[dimod.Binary(f"x[{i}][{t}]") for t in range(N)] for i in range(N)]
    bqm = dimod.quicksum(D[i, j] * x[i][t] * x[j][(t + 1) % N]
                         for t in range(N) for i in range(N) for j in range(N) if i != j)
    for i in range(N):
        bqm += PENALTY * (dimod.quicksum(x[i]) - 1) ** 2
        bqm += PENALTY * (dimod.quicksum(x[t][i] for t in range(N)) - 1) ** 2
    return bqm


def tsploop_orvane(N, D):
    x = binary_array("x", (N, N))
    model = QuboModel(sum(D[i, j] * x[i, t] * x[j, (t + 1) % N]
                          for t in range(N) for i in range(N) for j in range(N) if i != j))
    for i in range(N):
        model.add_constraint(Constraint((sum(x[i, t] for t in range(N)) - 1) ** 2, PENALTY), f"city {i}")
        model.add_constraint(Constraint((sum(x[t, i] for t in range(N)) - 1) ** 2, PENALTY), f"step {i}")
    return model


tsploop_pyqubo = tsp_pyqubo


# -- quadratic knapsack ----------------------------------------------------------------

def slack_weights(span):
    out, weight = [], 1
    while span > 0:
        out.append(min(weight, span))
        span -= out[-1]
        weight *= 2
    return out


def knapsack_orvane(n, P, w, C):
    x = binary_array("x", n)
    model = QuboModel(-(x @ P @ x))
    model.add_constraint(less_equal(w @ x, C, PENALTY, name="capacity"))
    return model


def knapsack_pyqubo(n, P, w, C):
    x = pyqubo.Array.create("x", n, "BINARY")
    rows, cols = np.nonzero(P)
    H = -sum(P[i, j] * x[i] * x[j] for i, j in zip(rows.tolist(), cols.tolist()))
    slack = sum(int(c) * pyqubo.Binary(f"capacity_slack[{k}]") for k, c in enumerate(slack_weights(C)))
    H += PENALTY * pyqubo.Constraint((sum(int(w[i]) * x[i] for i in range(n)) + slack - C) ** 2, "capacity")
    return H


def knapsack_dimod(n, P, w, C):
    bqm = dimod.BinaryQuadraticModel(-P, "BINARY")
    x = [dimod.Binary(i) for i in range(n)]
    slack = [int(c) * dimod.Binary(f"capacity_slack[{k}]") for k, c in enumerate(slack_weights(C))]
    bqm += PENALTY * (dimod.quicksum(int(w[i]) * x[i] for i in range(n)) + dimod.quicksum(slack) - C) ** 2
    return bqm


# -- dense QUBO and portfolio ---------------------------------------------------------------

def dense_orvane(n, Q):
    x = binary_array("x", n)
    return QuboModel(x @ Q @ x)


def dense_pyqubo(n, Q):
    x = pyqubo.Array.create("x", n, "BINARY")
    return sum(Q[i, j] * x[i] * x[j] for i in range(n) for j in range(i, n))


def dense_dimod(n, Q):
    return dimod.BinaryQuadraticModel(Q, "BINARY")


def portfolio_orvane(n, Cov, mu):
    x = binary_array("x", n)
    return QuboModel(x @ Cov @ x - mu @ x)


def portfolio_pyqubo(n, Cov, mu):
    x = pyqubo.Array.create("x", n, "BINARY")
    return (sum(Cov[i, j] * x[i] * x[j] for i in range(n) for j in range(n))
            - sum(mu[i] * x[i] for i in range(n)))


def portfolioloop_orvane(n, Cov, mu):
    x = binary_array("x", n)
    H = sum(Cov[i, j] * x[i] * x[j] for i in range(n) for j in range(n))
    H -= sum(mu[i] * x[i] for i in range(n))
    return QuboModel(H)


def portfolioloop_pyqubo(n, Cov, mu):
    x = pyqubo.Array.create("x", n, "BINARY")
    H = sum(Cov[i, j] * x[i] * x[j] for i in range(n) for j in range(n))
    H -= sum(mu[i] * x[i] for i in range(n))
    return H


def portfolio_dimod(n, Cov, mu):
    return dimod.BinaryQuadraticModel(-mu, Cov, 0.0, "BINARY")


COMPILE = {
    "orvane": lambda m: m.to_ising(sparse=True),
    "pyqubo": lambda H: H.compile().to_qubo(),
    "dimod": lambda bqm: bqm.to_ising(),
}


def cases(quick):
    rng = np.random.default_rng(7)
    for N in ((20, 40) if quick else (20, 40, 60)):
        pts = rng.random((N, 2))
        D = np.round(100 * np.hypot(*(pts[:, None, :] - pts[None, :, :]).transpose(2, 0, 1)), 1)
        yield "tsp", f"N={N}", (tsp_orvane, tsp_pyqubo, tsp_dimod), (N, D)
    for n in ((200,) if quick else (200, 1000)):
        P = np.triu(rng.integers(1, 101, (n, n)) * (rng.random((n, n)) < 0.25))
        w = rng.integers(1, 51, n)
        yield "knapsack", f"n={n}", (knapsack_orvane, knapsack_pyqubo, knapsack_dimod), (n, P, w, int(w.sum()) // 4)
    for n in ((446,) if quick else (446, 1413)):
        yield "dense", f"n={n}", (dense_orvane, dense_pyqubo, dense_dimod), (n, np.triu(rng.normal(size=(n, n))))
    n = 400
    A = rng.normal(size=(n, n)) / n
    portfolio = (n, A @ A.T, rng.random(n) / 10)
    yield "portfolio", f"n={n}", (portfolio_orvane, portfolio_pyqubo, portfolio_dimod), portfolio
    N = 45
    pts = rng.random((N, 2))
    D = np.round(100 * np.hypot(*(pts[:, None, :] - pts[None, :, :]).transpose(2, 0, 1)), 1)
    yield "tsp loops", f"N={N}", (tsploop_orvane, tsploop_pyqubo), (N, D)
    yield "portfolio loops", f"n={n}", (portfolioloop_orvane, portfolioloop_pyqubo), portfolio


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def _one_run(build, peer, args, conn):
    import gc

    gc.collect()
    before = _rss_bytes()
    t = time.perf_counter()
    model = build(*args)
    t_build = time.perf_counter() - t
    t = time.perf_counter()
    COMPILE[peer](model)
    t_compile = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    terms = None
    if peer == "orvane":
        Q, _, _ = model.to_qubo(sparse=True)
        terms = int(Q.nnz)
    conn.send((t_build, t_compile, max(peak, 0), terms))
    conn.close()


def run(build, peer, args):
    parent, child = mp.Pipe(duplex=False)
    proc = mp.get_context("fork").Process(target=_one_run, args=(build, peer, args, child))
    proc.start()
    child.close()
    out = parent.recv()
    proc.join()
    return out


def warm_up():
    """Import what each library loads lazily once in this process, so that no
    forked run times an import."""
    D = np.ones((4, 4)) - np.eye(4)
    for build in (tsp_orvane, tsp_pyqubo, tsp_dimod, tsploop_orvane):
        COMPILE[build.__name__.split("_")[1]](build(4, D))
    w = binary_array("w", 2)
    QuboModel(w @ np.ones((2, 2)) @ w).to_qubo(sparse=True)


def main():
    quick = "--quick" in sys.argv
    only = [a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--only=")]
    warm_up()
    rows, slow = [], set()
    for family, size, builders, args in cases(quick):
        if only and family not in only:
            continue
        results, terms = {}, None
        for build in builders:
            peer = build.__name__.split("_")[1]
            if (family, peer) in slow:
                results[peer] = None
                continue
            best = None
            for _ in range(2):
                t_build, t_compile, peak, n_terms = run(build, peer, args)
                terms = terms or n_terms
                if best is None or t_build + t_compile < best[0] + best[1]:
                    best = (t_build, t_compile, peak)
                if terms >= 1e5 or t_build + t_compile > 5:
                    break
            results[peer] = best
            if best[0] + best[1] > BUDGET:
                slow.add((family, peer))
            print(family, size, peer, best, flush=True)
        ours = results["orvane"]
        for peer, r in results.items():
            if r is None:
                rows.append([family, size, terms, peer, None, None, None, None, None, None])
                continue
            ratio = None if peer == "orvane" else (round(r[0] / ours[0], 2), round(sum(r[:2]) / sum(ours[:2]), 2))
            rows.append([family, size, terms, peer, r[0], r[1], r[0] + r[1], round(r[2] / terms),
                         None if ratio is None else ratio[0], None if ratio is None else ratio[1]])
    if only:  # a partial run: printed, the results file is left as it is
        for row in rows:
            print(row)
        return
    write_markdown(
        "model", "Building and compiling models: seconds (lower is better)",
        ["family", "size", "terms", "library", "build s", "compile s", "total s", "peak B/term",
         "build peer / orvane", "total peer / orvane"], rows,
        notes=__doc__.split("\n\n", 2)[2].strip() + " One run per process on a 2-core machine shared with "
              "other jobs; times are noisy by about 20%. Ratios above 1 mean orvane is faster.")


if __name__ == "__main__":
    main()
