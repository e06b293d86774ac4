"""Modelling layer: building and compiling models, orvane vs PyQUBO and dimod.

    python benchmarks/bench_model.py [--quick]

Three model families, each written the way a user of the library would:

- machine assignment (tasks on 5 machines, minimise the variance of the end
  times, one-hot constraint per task), scaled by the number of tasks;
- travelling salesman on N random cities (x[i, t]: city i at step t) with
  one-hot constraints on every city and every step;
- a dense random QUBO: per-term expression code, and straight from the matrix.

"build" is the user's expression code; "compile" turns it into a solver's
input: orvane `to_ising()` (dense Ising matrix with the extra spin), PyQUBO
`compile()` + `to_qubo()`, dimod `to_ising()` of the BQM (dimod accumulates
the BQM while building). Single runs (best of 2 below 10^5 terms); a peer is
skipped once one of its runs took longer than the budget.
"""
from __future__ import annotations

import gc
import sys
import time

import numpy as np

from report import plot, write_markdown

import dimod
import pyqubo

import orvane as ov
from orvane.core import QuboModel, binary_array, one_hot, quicksum

MACHINES = 5
PENALTY = 45.0
BUDGET = 60.0


def timed(fn):
    gc.collect()
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


# -- machine assignment ------------------------------------------------------------

def machines_orvane(T, d):
    x = binary_array("x", (T, MACHINES))
    end = [m + 1 + quicksum(int(d[t]) * x[t, m] for t in range(T)) for m in range(MACHINES)]
    mean = quicksum(end) / MACHINES
    model = QuboModel(quicksum((e - mean) ** 2 for e in end) / MACHINES)
    for t in range(T):
        model.add_constraint(one_hot(x[t], PENALTY))
    return model


def machines_pyqubo(T, d):
    x = pyqubo.Array.create("x", (T, MACHINES), "BINARY")
    end = [m + 1 + sum(int(d[t]) * x[t, m] for t in range(T)) for m in range(MACHINES)]
    mean = sum(end) / MACHINES
    H = sum((e - mean) ** 2 for e in end) / MACHINES
    H += PENALTY * sum(pyqubo.Constraint((sum(x[t, m] for m in range(MACHINES)) - 1) ** 2, f"c{t}")
                       for t in range(T))
    return H


def machines_dimod(T, d):
    x = [[dimod.Binary(f"x[{t}][{m}]") for m in range(MACHINES)] for t in range(T)]
    end = [m + 1 + dimod.quicksum(int(d[t]) * x[t][m] for t in range(T)) for m in range(MACHINES)]
    mean = dimod.quicksum(end) / MACHINES
    bqm = dimod.quicksum((e - mean) ** 2 for e in end) / MACHINES
    for t in range(T):
        bqm += PENALTY * (dimod.quicksum(x[t]) - 1) ** 2
    return bqm


# -- travelling salesman -------------------------------------------------------------

def tsp_orvane(N, D):
    x = binary_array("x", (N, N))
    tour = quicksum(D[i, j] * x[i, t] * x[j, (t + 1) % N]
                    for t in range(N) for i in range(N) for j in range(N) if i != j)
    model = QuboModel(tour)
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


# -- dense random QUBO --------------------------------------------------------------------

def dense_orvane(n, Q):
    x = binary_array("x", n)
    return QuboModel(quicksum(Q[i, j] * x[i] * x[j] for i in range(n) for j in range(i, n)))


def dense_pyqubo(n, Q):
    x = pyqubo.Array.create("x", n, "BINARY")
    return sum(Q[i, j] * x[i] * x[j] for i in range(n) for j in range(i, n))


def dense_orvane_matrix(n, Q):
    return QuboModel.from_matrix(Q)


def dense_dimod_matrix(n, Q):
    return dimod.BinaryQuadraticModel(Q, "BINARY")


COMPILE = {
    "orvane": lambda m: m.to_ising(),
    "pyqubo": lambda H: H.compile().to_qubo(),
    "dimod": lambda bqm: bqm.to_ising(),
}


def families(quick):
    rng = np.random.default_rng(7)
    tasks = (9, 28, 89) if quick else (9, 28, 89, 283)
    for T in tasks:
        d = rng.integers(1, 21, T)
        yield "machines", f"T={T}", [("orvane", machines_orvane), ("pyqubo", machines_pyqubo),
                                      ("dimod", machines_dimod)], (T, d)
    for N in ((8, 17, 37) if quick else (8, 17, 37, 50, 79)):
        pts = rng.random((N, 2))
        D = np.round(100 * np.hypot(*(pts[:, None, :] - pts[None, :, :]).transpose(2, 0, 1)), 1)
        yield "tsp", f"N={N}", [("orvane", tsp_orvane), ("pyqubo", tsp_pyqubo), ("dimod", tsp_dimod)], (N, D)
    for n in ((44, 140, 446) if quick else (44, 140, 446, 1413)):
        Q = np.triu(rng.normal(size=(n, n)))
        yield "dense", f"n={n}", [("orvane", dense_orvane), ("pyqubo", dense_pyqubo),
                                   ("orvane from_matrix", dense_orvane_matrix),
                                   ("dimod from_matrix", dense_dimod_matrix)], (n, Q)


def term_count(model):
    Q, _, _ = model.to_qubo()
    return int(np.count_nonzero(Q))


def main():
    quick = "--quick" in sys.argv
    rows, series, slow = [], {}, set()
    for family, size, contenders, args in families(quick):
        times, terms = {}, None
        for name, build in contenders:
            if (family, name) in slow:
                times[name] = None
                continue
            peer = name.split()[0]
            best = None
            for _ in range(2):
                model, t_build = timed(lambda: build(*args))
                _, t_compile = timed(lambda: COMPILE[peer](model))
                if best is None or t_build + t_compile < sum(best):
                    best = (t_build, t_compile)
                if terms is None and peer == "orvane":
                    terms = term_count(model)
                del model
                if terms is None or terms >= 1e5 or sum(best) > 5:
                    break
            times[name] = best
            if sum(best) > BUDGET:
                slow.add((family, name))
            print(family, size, name, best, flush=True)
        peers = [sum(t) for k, t in times.items() if t is not None and not k.startswith("orvane")]
        ours = min(sum(t) for k, t in times.items() if t is not None and k.startswith("orvane"))
        for name, t in times.items():
            rows.append([family, size, terms, name, None if t is None else t[0], None if t is None else t[1],
                         None if t is None else sum(t)])
        rows.append([family, size, terms, "fastest peer / orvane", None, None,
                     round(min(peers) / ours, 2) if peers else None])
        for name, t in times.items():
            if t is not None:
                series.setdefault(f"{family} {name}", ([], []))
                series[f"{family} {name}"][0].append(terms)
                series[f"{family} {name}"][1].append(sum(t))
    write_markdown(
        "model", "Building and compiling models: seconds (lower is better)",
        ["family", "size", "terms", "library", "build s", "compile s", "total s"], rows,
        notes=__doc__.split("\n\n", 2)[2].strip() + " One core shared with other jobs; times are noisy by "
              "about 20%. \"fastest peer / orvane\" above 1 means orvane is faster (the best orvane way: "
              "expression code, or from_matrix for the dense QUBO).")
    plot("model", "Build + compile", "terms", "seconds",
         {k: v for k, v in series.items() if not k.startswith("dense")})


if __name__ == "__main__":
    main()
