"""orvane.dimod against dwave-samplers and dimod: the tabu sampler at equal
timeout (ran_r, 3-regular max-cut, dwave-networkx's colouring, minimum
maximal matching and travelling salesperson), the tabu optimizer's µs per
move on 3-regular graphs, and ExactSolver's time. Both samplers run in the
same process, seed by seed, on a 2-core machine shared with other jobs: a
timed search does less work when the machine is loaded, for both alike.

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


def _valid(check, G, answer):
    try:
        return bool(check(G, answer))
    except (KeyError, ValueError):  # a node left without a colour, say
        return False


def _tour_length(G, route):
    if sorted(route) != sorted(G.nodes):
        return None
    return sum(G[u][v]["weight"] for u, v in zip(route, route[1:] + route[:1]))


def networkx_problems(quick):
    """dwave-networkx's problems solved through each sampler: valid answers
    and their mean size (colours, matched edges, tour length; lower is better)."""
    import dwave_networkx as dnx
    from dwave.samplers import TabuSampler as PeerTabu

    seeds = range(5 if quick else 10)
    samplers = (("orvane", TabuSampler()), ("dwave-samplers", PeerTabu()))
    out = []
    for problem in ("colouring, 3-regular n=60", "min maximal matching, 3-regular n=40", "TSP, 8 cities"):
        for name, sampler in samplers:
            valid, sizes = 0, []
            for s in seeds:
                if problem.startswith("colouring"):
                    G = nx.random_regular_graph(3, 60, seed=s)
                    answer = dnx.min_vertex_color(G, sampler, timeout=200, seed=s)
                    ok = _valid(dnx.is_vertex_coloring, G, answer)
                    size = len(set(answer.values())) if ok else None
                elif problem.startswith("min maximal"):
                    G = nx.random_regular_graph(3, 40, seed=s)
                    answer = dnx.min_maximal_matching(G, sampler, timeout=200, seed=s)
                    ok = _valid(dnx.is_maximal_matching, G, answer)
                    size = len(answer) if ok else None
                else:
                    rng = np.random.default_rng(s)
                    G = nx.complete_graph(8)
                    for u, v in G.edges:
                        G[u][v]["weight"] = int(rng.integers(1, 100))
                    size = _tour_length(G, list(dnx.traveling_salesperson(G, sampler, timeout=200, seed=s)))
                    ok = size is not None
                valid += ok
                if ok:
                    sizes.append(size)
            out.append([problem, name, f"{valid}/{len(seeds)}",
                        round(statistics.mean(sizes), 2) if sizes else "—"])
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
            t = time.process_time()
            opt.resume(it)
            runs.append((time.process_time() - t, opt._flips))
        (t1, f1), (t2, f2) = runs
        # the sampler's breakout search: CPU per flip, slope between two run lengths (set-up cancels)
        slope = []
        for moves in (20_000, 220_000):
            search = ov.classical.BreakoutOptimizer(max_moves=moves, seed=1)
            t = time.process_time()
            search.solve(J)
            slope.append((time.process_time() - t, search.last_info["moves"]))
        (b1, m1), (b2, m2) = slope
        out.append([n, round((t2 - t1) / (f2 - f1) * 1e6, 2), round((b2 - b1) / (m2 - m1) * 1e6, 3)])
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
             f"Machine: {sys.platform}, 2 shared cores; {'quick' if quick else 'full'} run.", "",
             "Both samplers run in the same process, seed by seed, on a machine shared with other jobs: a "
             "timed search does less work when the machine is loaded, for both alike.", ""]
    parts += ["## Tabu sampler at equal timeout (ms, per read; medians and bests over seeds)", "",
              table(["problem", "timeout", "measure", "orvane median", "dwave median", "orvane best", "dwave best"],
                    tabu_quality(quick)), ""]
    parts += ["## dwave-networkx problems, timeout 200 ms per read", "",
              table(["problem", "sampler", "valid", "mean size (lower is better)"], networkx_problems(quick)), ""]
    parts += ["## µs per move on 3-regular graphs (CSR input, default settings)", "",
              "The TabuSampler's breakout search flips in O(degree log n); TabuSearchOptimizer's critical events "
              "(one every few moves) still update every spin's memory, O(n).", "",
              table(["n", "TabuSearchOptimizer µs/move", "BreakoutOptimizer (TabuSampler) µs/move"],
                    us_per_move(quick)), ""]
    parts += ["## ExactSolver: every state (s)", "",
              table(["n", "orvane", "dimod", "speed-up"], exact(quick)), ""]
    RESULTS.write_text("\n".join(parts))
    print("\n".join(parts))


if __name__ == "__main__":
    main()
