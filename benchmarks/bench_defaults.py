"""What a user gets by typing nothing: orvane's annealing optimizer at its defaults against
dwave-samplers' SimulatedAnnealingSampler and OpenJij's SASampler at theirs.

(a) Constrained models at defaults, 10 seeds each: travelling salesman with N = 10, 20, 30 cities
    (one-hot penalties equal to the largest distance), a quadratic knapsack with an inequality
    (binary slack) and a graph colouring. For every solver: feasible answers out of 10, the median
    and best objective over the feasible ones, and the median CPU seconds of one solve.
    orvane solves with ``SimulatedAnnealingOptimizer().solve_qubo(model)``; the peers get the same
    QUBO as a dimod BQM from ``orvane.core.to_dimod`` and their answer's lowest-energy sample.

(b), (c): see the sections at the end of this file.

Run: python benchmarks/bench_defaults.py [--quick] [--out benchmarks/results/defaults.md]
"""
from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "src"))

import orvane as ov  # noqa: E402
from orvane.core import binary, get_val, less_equal, quicksum, to_dimod  # noqa: E402

SEEDS = range(10)


# ---------------------------------------------------------------- (a) models


def tsp(n_cities, seed=0):
    """Tour length over x[c, t] (city c at step t) with one-hot rows and columns,
    penalty = the largest distance. Returns (model expression, objective, check)."""
    rng = np.random.default_rng(seed)
    points = rng.integers(0, 100, size=(n_cities, 2))
    d = np.rint(np.hypot(*(points[:, None, :] - points[None, :, :]).transpose(2, 0, 1))).astype(int)
    x = [[binary(f"x[{c},{t}]") for t in range(n_cities)] for c in range(n_cities)]
    length = quicksum(int(d[a, b]) * x[a][t] * x[b][(t + 1) % n_cities]
                      for a in range(n_cities) for b in range(n_cities) if a != b for t in range(n_cities))
    penalty = int(d.max())
    one_hot = quicksum((quicksum(x[c][t] for t in range(n_cities)) - 1) ** 2 for c in range(n_cities)) + \
        quicksum((quicksum(x[c][t] for c in range(n_cities)) - 1) ** 2 for t in range(n_cities))

    def feasible(sol):
        grid = np.array([[sol.get(f"x[{c},{t}]", 0) for t in range(n_cities)] for c in range(n_cities)])
        return bool((grid.sum(0) == 1).all() and (grid.sum(1) == 1).all())

    return length + penalty * one_hot, length, feasible


def knapsack(n_items=40, seed=1):
    """Maximise sum v_i x_i + sum_{i<j} p_ij x_i x_j subject to sum w_i x_i <= C (binary slack)."""
    rng = np.random.default_rng(seed)
    v = rng.integers(1, 30, n_items)
    p = np.triu(rng.integers(0, 10, (n_items, n_items)) * (rng.random((n_items, n_items)) < 0.3), 1)
    w = rng.integers(5, 40, n_items)
    capacity = int(w.sum() // 3)
    x = [binary(f"x{i}") for i in range(n_items)]
    profit = quicksum(int(v[i]) * x[i] for i in range(n_items)) + quicksum(
        int(p[i, j]) * x[i] * x[j] for i in range(n_items) for j in range(i + 1, n_items) if p[i, j])
    weight = quicksum(int(w[i]) * x[i] for i in range(n_items))
    penalty = int(v.sum() + p.sum())
    constraint = less_equal(weight, capacity, name="cap")

    def feasible(sol):
        return get_val(weight, {f"x{i}": sol.get(f"x{i}", 0) for i in range(n_items)}) <= capacity

    return -profit + penalty * constraint.left_operand, -profit, feasible


def colouring(n_nodes=30, colours=4, seed=2):
    """Proper colouring of a random graph with `colours` colours: one colour per node (one-hot),
    objective = number of edges whose ends share a colour (0 when proper)."""
    rng = np.random.default_rng(seed)
    edges = [(i, j) for i in range(n_nodes) for j in range(i + 1, n_nodes) if rng.random() < 0.12]
    y = [[binary(f"y[{i},{k}]") for k in range(colours)] for i in range(n_nodes)]
    clashes = quicksum(y[i][k] * y[j][k] for i, j in edges for k in range(colours))
    one_hot = quicksum((quicksum(y[i]) - 1) ** 2 for i in range(n_nodes))

    def feasible(sol):
        grid = np.array([[sol.get(f"y[{i},{k}]", 0) for k in range(colours)] for i in range(n_nodes)])
        return bool((grid.sum(1) == 1).all())

    return clashes + 2 * one_hot, clashes, feasible


MODELS = {
    "TSP N=10": lambda: tsp(10),
    "TSP N=20": lambda: tsp(20),
    "TSP N=30": lambda: tsp(30),
    "quadratic knapsack (40 items, <=)": knapsack,
    "graph colouring (30 nodes, 4 colours)": colouring,
}


# ---------------------------------------------------------------- (a) solvers at their defaults


def solve_orvane(model, bqm, seed):
    solution, _ = ov.classical.SimulatedAnnealingOptimizer(rand_seed=seed).solve_qubo(model)
    return solution


def _first(sampleset):
    best = sampleset.first.sample
    return {str(k): int(v) for k, v in best.items()}


def solve_dwave(model, bqm, seed):
    from dwave.samplers import SimulatedAnnealingSampler

    return _first(SimulatedAnnealingSampler().sample(bqm, seed=seed))


def solve_openjij(model, bqm, seed):
    import openjij as oj

    return _first(oj.SASampler().sample(bqm, seed=seed + 1))


SOLVERS = {"orvane SA": solve_orvane, "dwave-samplers SA": solve_dwave, "OpenJij SA": solve_openjij}


def part_a(quick=False):
    lines = ["## (a) Constrained models at defaults", "",
             f"{len(SEEDS)} seeds per cell; objective = tour length, -profit or clashing edges (lower is "
             "better), over feasible answers; CPU = median process time of one solve.", "",
             "| model | solver | feasible | median objective | best | median CPU s |", "|---|---|---|---|---|---|"]
    seeds = range(3) if quick else SEEDS
    for label, build in MODELS.items():
        expression, objective, feasible = build()
        model = ov.core.QuboModel(expression)
        bqm = to_dimod(model)
        for name, solve in SOLVERS.items():
            values, cpus, ok = [], [], 0
            for seed in seeds:
                began = time.process_time()
                sol = solve(model, bqm, seed)
                cpus.append(time.process_time() - began)
                if feasible(sol):
                    ok += 1
                    values.append(get_val(objective, {v: sol.get(v, 0) for v in objective.get_variables()}))
            med = f"{statistics.median(values):g}" if values else "-"
            best = f"{min(values):g}" if values else "-"
            lines.append(f"| {label} | {name} | {ok}/{len(seeds)} | {med} | {best} | "
                         f"{statistics.median(cpus):.3f} |")
            print(lines[-1], flush=True)
    return lines


# ---------------------------------------------------------------- (b) G-set at 1, 5, 30 s
# (to be added: the command line at its default solver against the peers with a time budget)


# ---------------------------------------------------------------- (c) Beasley instances at 2 and 10 s
# (to be added)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="3 seeds instead of 10")
    parser.add_argument("--out", default=str(Path(__file__).resolve().parent / "results" / "defaults.md"))
    args = parser.parse_args()
    lines = ["# Defaults against the peers' defaults", "",
             "Generated by `python benchmarks/bench_defaults.py` on a shared 2-core machine (other jobs "
             "running: compare CPU seconds, not wall time).", ""]
    lines += part_a(args.quick)
    Path(args.out).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
