"""What a user gets by typing nothing: orvane's annealing optimizer at its defaults against
dwave-samplers' SimulatedAnnealingSampler and OpenJij's SASampler at theirs.

(a) Constrained models at defaults, 10 seeds each: travelling salesman with N = 10, 20, 30 cities
    (one-hot penalties equal to the largest distance), a quadratic knapsack with an inequality
    (binary slack) and a graph colouring. For every solver: feasible answers out of 10, the median
    and best objective over the feasible ones, and the median CPU seconds of one solve.
    orvane solves with ``SimulatedAnnealingOptimizer().solve_qubo(model)``; the peers get the same
    QUBO as a dimod BQM from ``orvane.core.to_dimod`` and their answer's lowest-energy sample.

(b) Every shared G-set instance at 1, 5 and 30 s of wall time: the command line at its default solver
    against dwave-samplers' annealer (sweeps scaled to the budget), dwave-samplers' tabu (time-out) and
    OpenJij's annealer (sweeps scaled).
(c) The Beasley bqp instances at 2 and 10 s, the same way.
(d) Timed annealing from the command line (`--solver sa --time-limit S`) on the G-set at 1, 5 and 30 s,
    on 1 and 2 workers, three seeds: the worst run beside the median.
(e) The front door's wall time against its limit from 10^3 to 10^6 spins.
(f) The annealing optimizer's defaults against dwave-samplers' defaults (best of 8 rows, CPU seconds).

Run: python benchmarks/bench_defaults.py [--quick] [--parts abcdef] [--budgets 1 5 30] [--instances G1 ...]
         [--sa-budgets 1 5 30] [--sa-instances G1 ...] [--out benchmarks/results/defaults.md]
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

DATA = Path(__import__("os").environ.get("ORVANE_BENCH_DATA",
                                         Path(__file__).resolve().parent.parent.parent / "shared" / "benchmarks"))
GSET_BEST = {"G1": 11624, "G11": 564, "G14": 3064, "G18": 992, "G22": 13359, "G27": 3341, "G35": 7687,
             "G43": 6660, "G48": 6000, "G55": 10299, "G62": 4870, "G70": 9591, "G81": 14060}
BEASLEY_BEST = {"bqp50-1": -2098, "bqp100-1": -7970, "bqp250-1": -45607, "bqp500-1": -116586}


def _edges(path):
    with open(path) as f:
        n, _ = map(int, f.readline().split())
        e = np.loadtxt(f, dtype=np.int64, ndmin=2)
    return n, e[:, 0] - 1, e[:, 1] - 1, e[:, 2]


def cli_run(path, budget, extra):
    """`orvane solve FILE --time-limit S` as a user runs it: its answer and the process's wall time."""
    import json
    import subprocess

    began = time.perf_counter()
    r = subprocess.run([sys.executable, "-m", "orvane", "solve", str(path), "--time-limit", str(budget), "--json",
                        "--samples", "1", *extra], capture_output=True, text=True, timeout=budget * 3 + 60,
                       env={**__import__("os").environ, "PYTHONPATH": str(Path(__file__).resolve().parent.parent
                                                                          / "src")})
    wall = time.perf_counter() - began
    if r.returncode:
        raise RuntimeError(r.stderr)
    return json.loads(r.stdout), wall


def peer_ising(kind, h, J, budget, seed):
    """One read of a peer with the sweeps (or the time-out) that fit in ``budget`` seconds; its best sample."""
    if kind == "dwave tabu":
        from dwave.samplers import TabuSampler

        res = TabuSampler().sample_ising(h, J, num_reads=1, timeout=int(budget * 1000), seed=seed)
        return res.first.sample
    if kind == "dwave SA":
        from dwave.samplers import SimulatedAnnealingSampler as S
    else:
        from openjij import SASampler as S
    probe = 50
    began = time.perf_counter()
    S().sample_ising(h, J, num_reads=1, num_sweeps=probe)
    per_sweep = (time.perf_counter() - began) / probe
    sweeps = max(10, int(budget * 0.95 / per_sweep))
    kwargs = {"seed": seed} if kind == "dwave SA" else {"seed": seed + 1}
    return S().sample_ising(h, J, num_reads=1, num_sweeps=sweeps, **kwargs).first.sample


PEERS = ("dwave SA", "dwave tabu", "OpenJij SA")


def part_b(budgets, names, seed=0):
    lines = ["## (b) G-set at equal wall time", "",
             "Cut (higher is better). orvane: `orvane solve FILE --maxcut --time-limit S` at its default solver "
             "(the whole process, start-up and reading included, one worker). dwave-samplers' annealer and "
             "OpenJij: one read with the sweeps that fit in S (from a 50-sweep probe; reading excluded); "
             "dwave-samplers' tabu: `timeout=S`. One seed per cell.", "",
             "| instance | best-known | S | orvane | wall s | " + " | ".join(PEERS) + " |",
             "|---|---|---|---|---|" + "---|" * len(PEERS)]
    for name in names:
        path = DATA / "gset" / f"{name}.txt"
        n, i, j, w = _edges(path)
        h = {k: 0.0 for k in range(n)}
        J = {(int(a), int(b)): float(c) for a, b, c in zip(i, j, w)}  # min sum w s s = max cut
        for budget in budgets:
            res, wall = cli_run(path, budget, ["--maxcut"])
            cuts = []
            for kind in PEERS:
                sample = peer_ising(kind, h, J, budget, seed)
                s = np.array([sample[k] for k in range(n)])
                cuts.append(int(np.sum(w * (s[i] != s[j]))))
            lines.append(f"| {name} | {GSET_BEST[name]} | {budget:g} | {res['cut']} | {wall:.2f} | "
                         + " | ".join(str(c) for c in cuts) + " |")
            print(lines[-1], flush=True)
    return lines


# ---------------------------------------------------------------- (c) Beasley instances at 2 and 10 s

def part_c(budgets, seed=0):
    lines = ["", "## (c) Beasley instances at equal wall time", "",
             "min xᵀQx (lower is better). orvane: `orvane solve FILE --qubo --time-limit S`; peers as in (b), "
             "on the same QUBO as a dimod BQM.", "",
             "| instance | best-known | S | orvane | wall s | " + " | ".join(PEERS) + " |",
             "|---|---|---|---|---|" + "---|" * len(PEERS)]
    import dimod

    for name, best in BEASLEY_BEST.items():
        path = DATA / "beasley" / f"{name}.sparse"
        n, i, j, q = _edges(path)
        Q = {}
        for a, b, c in zip(i, j, q):
            key = (int(a), int(b)) if a == b else (int(min(a, b)), int(max(a, b)))
            Q[key] = Q.get(key, 0) + (float(c) if a == b else 2.0 * float(c))
        bqm = dimod.BinaryQuadraticModel.from_qubo(Q)
        h, J, offset = bqm.to_ising()
        h = {k: h.get(k, 0.0) for k in range(n)}
        for budget in budgets:
            res, wall = cli_run(path, budget, ["--qubo"])
            values = []
            for kind in PEERS:
                sample = peer_ising(kind, h, J, budget, seed)
                x = {k: (sample[k] + 1) // 2 for k in range(n)}
                values.append(int(round(bqm.energy(x))))
            lines.append(f"| {name} | {best} | {budget:g} | {res['value']} | {wall:.2f} | "
                         + " | ".join(str(v) for v in values) + " |")
            print(lines[-1], flush=True)
    return lines


# ---------------------------------------------------------------- (d) timed --solver sa, seed after seed

def part_d(budgets, names, workers=(1, 2), seeds=(1, 2, 3)):
    """The run a user would repeat: every seed counts, so the worst one is shown beside the median."""
    lines = ["", "## (d) Timed annealing from the command line, seed after seed", "",
             "`orvane solve FILE --maxcut --solver sa --time-limit S --workers W --seed K` (the whole process); "
             "each run is paced by the clock to end cold at the deadline. Cut: median and worst over the seeds "
             f"{list(seeds)}, gap of the worst to best-known; wall: the longest process.", "",
             "| instance | best-known | S | W | median cut | worst cut | worst gap % | longest wall s |",
             "|---|---|---|---|---|---|---|---|"]
    for name in names:
        path = DATA / "gset" / f"{name}.txt"
        for budget in budgets:
            for w in workers:
                cuts, walls = [], []
                for seed in seeds:
                    res, wall = cli_run(path, budget, ["--maxcut", "--solver", "sa", "--workers", str(w),
                                                       "--seed", str(seed), "-q"])
                    cuts.append(res["cut"])
                    walls.append(wall)
                best = GSET_BEST[name]
                lines.append(f"| {name} | {best} | {budget:g} | {w} | {np.median(cuts):g} | {min(cuts)} | "
                             f"{100 * (best - min(cuts)) / best:.2f} | {max(walls):.2f} |")
                print(lines[-1], flush=True)
    return lines


# ---------------------------------------------------------------- (e) the front door's wall time

def _random_graph(n, degree=3, seed=0):
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    m = n * degree // 2
    i, j = rng.integers(0, n, m), rng.integers(0, n, m)
    keep = i != j
    W = sp.coo_array((np.ones(int(keep.sum())), (i[keep], j[keep])), shape=(n, n)).tocsr()
    return -(W + W.T)


def part_e(limits=(1, 2, 5), sizes=(10**3, 10**4, 10**5, 10**6)):
    """``ov.distributed.solve(J, S)`` (one worker) from the call to its return, against S."""
    import orvane as ov

    lines = ["", "## (e) The front door's wall time against its limit", "",
             "`ov.distributed.solve(J, S)` on random 3-regular-like sparse graphs, one worker, from the call to "
             "its return (the promise: within max(2 %, 0.2 s) of S).", "",
             "| spins | S | wall s | wall - S | tasks |", "|---|---|---|---|---|"]
    for n in sizes:
        J = _random_graph(n)
        for limit in limits:
            began = time.perf_counter()
            result = ov.distributed.solve(J, limit, seed=1)
            wall = time.perf_counter() - began
            lines.append(f"| {n} | {limit:g} | {wall:.3f} | {wall - limit:+.3f} | {result.tasks} |")
            print(lines[-1], flush=True)
    return lines


# ---------------------------------------------------------------- (f) the annealing optimizer's defaults

def part_f(names=("G43", "G1", "G22"), seeds=range(1, 11), reads=8):
    """``SimulatedAnnealingOptimizer(size_limit=8)`` against dwave-samplers' ``num_reads=8``, both at defaults."""
    import scipy.sparse as sp
    from dwave.samplers import SimulatedAnnealingSampler

    import orvane as ov

    lines = ["", "## (f) The annealing optimizer's defaults against dwave-samplers' defaults", "",
             f"Best cut of {reads} rows: `SimulatedAnnealingOptimizer(size_limit={reads}, rand_seed=k)` against "
             f"`SimulatedAnnealingSampler().sample_ising(h, J, num_reads={reads}, seed=k)`, k = 1..{len(seeds)}; "
             "process CPU seconds per call.", "",
             "| instance | best-known | orvane median | orvane worst | orvane CPU s | dwave median | dwave worst | "
             "dwave CPU s |", "|---|---|---|---|---|---|---|---|"]
    for name in names:
        n, i, j, w = _edges(DATA / "gset" / f"{name}.txt")
        W = sp.coo_array((w, (i, j)), shape=(n, n)).tocsr()
        W = W + W.T
        h = {k: 0.0 for k in range(n)}
        Jd = {(int(a), int(b)): float(c) for a, b, c in zip(i, j, w)}
        ours, theirs, cpu_ours, cpu_theirs = [], [], 0.0, 0.0

        def cut(rows):
            return max(int(np.sum(w * (r[i] != r[j]))) for r in rows)

        for seed in seeds:
            t = time.process_time()
            rows = ov.classical.SimulatedAnnealingOptimizer(size_limit=reads, rand_seed=seed).solve(-W)
            cpu_ours += time.process_time() - t
            ours.append(cut(rows))
            t = time.process_time()
            res = SimulatedAnnealingSampler().sample_ising(h, Jd, num_reads=reads, seed=seed)
            cpu_theirs += time.process_time() - t
            order = [res.variables.index(k) for k in range(n)]
            theirs.append(cut(res.record.sample[:, order]))
        k = len(seeds)
        lines.append(f"| {name} | {GSET_BEST[name]} | {np.median(ours):g} | {min(ours)} | {cpu_ours / k:.3f} | "
                     f"{np.median(theirs):g} | {min(theirs)} | {cpu_theirs / k:.3f} |")
        print(lines[-1], flush=True)
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="3 seeds instead of 10")
    parser.add_argument("--out", default=str(Path(__file__).resolve().parent / "results" / "defaults.md"))
    parser.add_argument("--parts", default="abcdef", help="which parts to run (a to f)")
    parser.add_argument("--sa-budgets", type=float, nargs="+", default=[1, 5, 30], help="(d) budgets")
    parser.add_argument("--sa-instances", nargs="+", default=list(GSET_BEST), help="(d) G-set instances")
    parser.add_argument("--budgets", type=float, nargs="+", default=[1, 5, 30], help="(b) budgets in seconds")
    parser.add_argument("--beasley-budgets", type=float, nargs="+", default=[2, 10], help="(c) budgets")
    parser.add_argument("--instances", nargs="+", default=list(GSET_BEST), help="(b) G-set instances")
    args = parser.parse_args()
    lines = ["# Defaults against the peers' defaults", "",
             "Generated by `python benchmarks/bench_defaults.py` on a shared 2-core machine (other jobs "
             "running: compare CPU seconds, not wall time).", ""]
    if "a" in args.parts:
        lines += part_a(args.quick)
    if "b" in args.parts:
        lines += [""] + part_b(args.budgets, args.instances)
    if "c" in args.parts:
        lines += part_c(args.beasley_budgets)
    if "d" in args.parts:
        lines += part_d(args.sa_budgets, args.sa_instances)
    if "e" in args.parts:
        lines += part_e()
    if "f" in args.parts:
        lines += part_f()
    Path(args.out).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
