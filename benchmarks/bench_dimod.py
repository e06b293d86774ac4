"""orvane.dimod against dwave-samplers and dimod: the tabu sampler at equal
timeout (ran_r, 3-regular max-cut, a dwave-networkx colouring), the tabu
optimizer's µs per move on 3-regular graphs, and ExactSolver's time.

    python benchmarks/bench_dimod.py [--quick]   -> benchmarks/results/dimod.md
"""
from __future__ import annotations

import argparse
import pathlib
import statistics
import sys
import time

import dimod
import networkx as nx
import numpy as np

import orvane as ov
from orvane.dimod import ExactSolver, TabuSampler

RESULTS = pathlib.Path(__file__).parent / "results" / "dimod.md"


def maxcut_bqm(n, seed):
    G = nx.random_regular_graph(3, n, seed=seed)
    return dimod.BinaryQuadraticModel({}, {e: 1.0 for e in G.edges}, 0.0, "SPIN"), G.number_of_edges()


def tabu_quality(quick):
    from dwave.samplers import TabuSampler as PeerTabu

    seeds = range(3 if quick else 5)
    rows = []
    problems = [("ran_r(1, 200)", lambda s: (dimod.generators.ran_r(1, 200, seed=s), None), 200)]
    for n in (1000,) if quick else (1000, 10000):
        problems.append((f"3-regular max-cut n={n}", lambda s, n=n: maxcut_bqm(n, s), 200 if n <= 1000 else 1000))
    for name, make, timeout in problems:
        ours, peer = [], []
        for s in seeds:
            bqm, edges = make(s)
            a = TabuSampler().sample(bqm, timeout=timeout, seed=s).first.energy
            b = PeerTabu().sample(bqm, timeout=timeout, seed=s).first.energy
            if edges is not None:  # report cuts: energy = edges - 2 cut
                a, b = (edges - a) / 2, (edges - b) / 2
            ours.append(a)
            peer.append(b)
        what = "cut (higher is better)" if "cut" in name else "energy (lower is better)"
        best = max if "cut" in name else min
        rows.append([name, timeout, what, statistics.median(ours), statistics.median(peer), best(ours), best(peer)])
    return rows


def colouring(quick):
    import dwave_networkx as dnx
    from dwave.samplers import TabuSampler as PeerTabu

    seeds = range(5 if quick else 10)
    out = []
    for name, sampler in (("orvane", TabuSampler()), ("dwave-samplers", PeerTabu())):
        valid = 0
        for s in seeds:
            G = nx.random_regular_graph(3, 60, seed=s)
            colours = dnx.min_vertex_color(G, sampler, timeout=200, seed=s)
            valid += dnx.is_vertex_coloring(G, colours)
        out.append([name, f"{valid}/{len(seeds)}"])
    return out


def us_per_move(quick):
    import scipy.sparse as sp

    out = []
    for n in (1000, 3000, 10000, 30000) if quick else (1000, 3000, 10000, 30000, 100000):
        G = nx.random_regular_graph(3, n, seed=1)
        J = sp.csr_array(nx.to_scipy_sparse_array(G, format="csr", dtype=float))
        np.random.seed(0)
        opt = ov.classical.TabuSearchOptimizer(20)
        opt.solve(J)
        runs = []
        for it in (200, 1200):
            opt.max_iter = it
            t = time.process_time()
            opt._solve()
            runs.append((time.process_time() - t, opt._flips))
        (t1, f1), (t2, f2) = runs
        out.append([n, round((t2 - t1) / (f2 - f1) * 1e6, 2)])
    return out


def exact(quick):
    out = []
    for n in (16, 20) if quick else (16, 18, 20, 22):
        bqm = dimod.generators.gnp_random_bqm(n, 0.5, "SPIN", random_state=1)
        t = time.perf_counter()
        ExactSolver().sample(bqm)
        ours = time.perf_counter() - t
        t = time.perf_counter()
        dimod.ExactSolver().sample(bqm)
        theirs = time.perf_counter() - t
        out.append([n, round(ours, 3), round(theirs, 3), round(theirs / ours, 1)])
    return out


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    quick = parser.parse_args(argv).quick
    parts = ["# orvane.dimod against dwave-samplers and dimod", "",
             f"Machine: {sys.platform}, 2 shared cores; {'quick' if quick else 'full'} run.", ""]
    parts += ["## Tabu sampler at equal timeout (ms, per read; medians and bests over seeds)", "",
              table(["problem", "timeout", "measure", "orvane median", "dwave median", "orvane best", "dwave best"],
                    tabu_quality(quick)), ""]
    parts += ["## dwave_networkx.min_vertex_color, 3-regular 60-node graphs, timeout 200 ms", "",
              table(["sampler", "valid colourings"], colouring(quick)), ""]
    parts += ["## Tabu optimizer, µs per move on 3-regular graphs (CSR input, default settings)", "",
              table(["n", "µs/move"], us_per_move(quick)), ""]
    parts += ["## ExactSolver: every state (s)", "",
              table(["n", "orvane", "dimod", "speed-up"], exact(quick)), ""]
    RESULTS.write_text("\n".join(parts))
    print("\n".join(parts))


if __name__ == "__main__":
    main()
