"""Gap to the best-known values against time: annealing (`--solver sa`), replica exchange (`--solver pt`) and the
front door (`orvane.distributed.solve`), beside dwave-samplers' annealer at equal time, on every shared G-set
graph and Beasley instance; and the peak memory of each on the largest graph.

    python benchmarks/bench_limit.py [--budgets 1,10] [--seeds 1,2] [--seeds-long 1] [--only G1,G62]
        [--solvers "front door,dwave SA"] [--workers 2] [--out limit-60s]
    python benchmarks/bench_limit.py --merge limit-a,limit-b --out limit
    python benchmarks/bench_limit.py --to-best G1,G22,G43 --budgets 30 --seeds 1,2,3 --out limit-to-best

Every run also keeps its measured gaps in results/<out>.json; --merge writes one table (and plot) from the gaps
of several runs, so the searches and budgets can be measured in separate processes.

One worker for every search. dwave-samplers runs one long read with the sweeps that fit the budget (measured by
a 50-sweep probe first, as benchmarks/bench_defaults.py does). Results go to benchmarks/results/limit.md (rewritten
after every cell, so a stopped run keeps what it measured) and limit.png.
"""
from __future__ import annotations

import argparse
import json
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "src"))
sys.path.insert(0, str(HERE))

from instances import BEASLEY_BEST, DATA, beasley_qubo, qubo_to_ising  # noqa: E402
from report import RESULTS, machine  # noqa: E402

GSET_BEST = {"G1": 11624, "G11": 564, "G14": 3064, "G18": 992, "G22": 13359, "G27": 3341, "G35": 7687,
             "G43": 6660, "G48": 6000, "G55": 10299, "G62": 4870, "G70": 9591, "G81": 14060}
SOLVERS = ("sa", "pt", "breakout", "front door", "dwave SA")
WORKERS = 1  # worker processes of the front door (--workers)


def load(name: str):
    """(J as CSR or dense, score(s) -> cut or QUBO value, best-known, dwave (h, J) dicts)."""
    import scipy.sparse as sp

    if name in GSET_BEST:
        with open(DATA / "gset" / f"{name}.txt") as f:
            n, _ = map(int, f.readline().split())
            e = np.loadtxt(f, dtype=np.int64, ndmin=2)
        i, j, w = e[:, 0] - 1, e[:, 1] - 1, e[:, 2].astype(float)
        J = sp.csr_array((np.r_[-w, -w], (np.r_[i, j], np.r_[j, i])), shape=(n, n))
        total = w.sum()

        def score(s):
            return (2 * total + float(s @ (J @ s))) / 4

        peer = {(int(a), int(b)): 2.0 * c for a, b, c in zip(i, j, w)}
        return J, score, GSET_BEST[name], peer
    J, const = qubo_to_ising(beasley_qubo(name))

    def score(s):
        return -float(s @ J @ s) + const

    upper = np.triu(J + J.T, 1)
    a, b = np.nonzero(upper)
    peer = {(int(x), int(y)): -float(upper[x, y]) for x, y in zip(a, b)}
    return J, score, BEASLEY_BEST[name], peer


def run(solver: str, J, peer, budget: float, seed: int) -> np.ndarray:
    import orvane as ov
    from orvane import distributed

    if solver == "sa":  # what `--solver sa --time-limit S --workers 1` runs: one clock-paced anneal
        return ov.classical.SimulatedAnnealingOptimizer(size_limit=1, rand_seed=seed, time_limit=budget).solve(J)[0]
    if solver == "pt":
        return ov.classical.ReplicaExchangeOptimizer(time_limit=budget, seed=seed).solve(J)[0]
    if solver == "breakout":
        return ov.classical.BreakoutOptimizer(time_limit=budget, seed=seed).solve(J)[0]
    if solver == "front door":
        return distributed.solve(J, budget, seed=seed, executor=None if WORKERS == 1 else WORKERS).solutions[0]
    from dwave.samplers import SimulatedAnnealingSampler

    n = J.shape[0]
    h = dict.fromkeys(range(n), 0.0)
    probe = 50
    began = time.perf_counter()
    SimulatedAnnealingSampler().sample_ising(h, peer, num_reads=1, num_sweeps=probe, seed=seed)
    per_sweep = (time.perf_counter() - began) / probe
    sweeps = max(10, int(budget * 0.95 / per_sweep))
    sample = SimulatedAnnealingSampler().sample_ising(h, peer, num_reads=1, num_sweeps=sweeps, seed=seed).first.sample
    return np.array([sample[k] for k in range(n)], dtype=np.int64)


def gap(value: float, best: float, maxcut: bool) -> float:
    """Percent below the best-known cut, or above the best-known (negative) QUBO minimum."""
    return 100.0 * ((best - value) / best if maxcut else (value - best) / abs(best))


def seeds_sentence(seeds, seeds_long) -> str:
    return f"{list(seeds)} at budgets up to 1 s, {list(seeds_long)} beyond"


def write(cells: dict, budgets, names, seeds, seeds_long, memory: dict, note: str, solvers=SOLVERS,
          out: str = "limit", seeds_text: str = "") -> None:
    workers = "One worker per search" if WORKERS == 1 else f"The front door on {WORKERS} workers, other searches on one"
    lines = ["# Gap to the best-known values against time", "", f"Machine: {machine()}", "",
             workers + "; " + note, "",
             f"Seeds: {seeds_text or seeds_sentence(seeds, seeds_long)}. Gap: percent below the "
             "best-known cut (G-set) or above the best-known QUBO minimum (Beasley); median (worst) over the seeds. "
             "`sa`: one clock-paced anneal (`--solver sa`); `pt`: replica exchange (`--solver pt`); `breakout`: "
             "breakout local search (`--solver breakout`); `front door`: "
             "`orvane.distributed.solve` (what `--solver auto --time-limit S` runs); `dwave SA`: dwave-samplers' "
             "annealer, one read with the sweeps that fit the budget.", ""]
    for budget in budgets:  # each budget's table: the searches and instances measured at it
        shown = [s for s in solvers if any(cells.get((n, budget, s)) for n in names)]
        measured = [n for n in names if any(cells.get((n, budget, s)) for s in shown)]
        lines += [f"## {budget:g} s", "", "| instance | best-known | " + " | ".join(shown) + " |",
                  "|---|---|" + "---|" * len(shown)]
        for name in measured:
            row = [name, str(GSET_BEST.get(name, BEASLEY_BEST.get(name)))]
            for solver in shown:
                gaps = cells.get((name, budget, solver))
                row.append("—" if not gaps else f"{statistics.median(gaps):.3f} ({max(gaps):.3f})")
            lines.append("| " + " | ".join(row) + " |")
        means = []
        for solver in shown:
            g = [statistics.median(cells[(n, budget, solver)]) for n in names if n in GSET_BEST
                 and cells.get((n, budget, solver))]
            means.append(f"{statistics.mean(g):.3f} (worst {max(g):.3f})" if g else "—")
        if any(n in GSET_BEST for n in measured):
            lines.append("| **G-set mean** | | " + " | ".join(means) + " |")
        lines.append("")
    if memory:
        lines += ["## Peak memory", "", "Peak resident set of a fresh process running one 1 s search (interpreter, "
                  "numpy, scipy and the instance included), and the peak before the search began (the same figure "
                  "when the search stays below what loading the instance took).", "",
                  "| instance | " + " | ".join(memory) + " |", "|---|" + "---|" * len(memory)]
        for name in sorted({k for v in memory.values() for k in v}):
            lines.append(f"| {name} | " + " | ".join(f"{memory[s][name][1]:.0f} MB (before: {memory[s][name][0]:.0f})"
                                                     for s in memory if name in memory[s]) + " |")
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / f"{out}.md").write_text("\n".join(lines) + "\n")
    kept = {"cells": [[k[0], k[1], k[2], v] for k, v in cells.items()], "memory": memory, "seeds": list(seeds),
            "seeds_long": list(seeds_long), "workers": WORKERS, "seeds_text": seeds_text}
    (RESULTS / f"{out}.json").write_text(json.dumps(kept, indent=0) + "\n")


def merge(outs: list[str]) -> tuple[dict, dict, str]:
    """The gaps and memory figures kept by earlier runs (the later run winning a cell measured twice), and the
    seeds each run used."""
    cells: dict = {}
    memory: dict = {}
    seeds = []
    for out in outs:
        kept = json.loads((RESULTS / f"{out}.json").read_text())
        for name, budget, solver, gaps in kept["cells"]:
            cells[(name, float(budget), solver)] = gaps
        for solver, figures in kept["memory"].items():
            memory.setdefault(solver, {}).update(figures)
        runs = sorted({k[2] for k in kept["cells"]}, key=SOLVERS.index)
        names = [n for n in list(GSET_BEST) + list(BEASLEY_BEST) if any(k[0] == n for k in kept["cells"])]
        seeds.append(f"{', '.join(runs)} on {names[0]}…{names[-1]}: "
                     + (kept.get("seeds_text") or seeds_sentence(kept["seeds"], kept["seeds_long"])))
    return cells, memory, "; ".join(seeds)


def plot(cells: dict, budgets, names, solvers=SOLVERS, out: str = "limit") -> None:
    try:
        import matplotlib
    except ImportError:
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 4))
    for solver in solvers:
        xs, ys = [], []
        for budget in budgets:
            g = [statistics.median(cells[(n, budget, solver)]) for n in names if n in GSET_BEST
                 and cells.get((n, budget, solver))]
            if g:
                xs.append(budget)
                ys.append(statistics.mean(g))
        ax.plot(xs, ys, marker="o", label=solver)
    ax.set_xscale("log")
    ax.set_xlabel("time limit (s)")
    ax.set_ylabel("mean gap to best-known over the G-set (%)")
    ax.set_title("Gap to the best-known cuts, one worker")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(RESULTS / f"{out}.png", dpi=110)


def target_energy(J, score, best: float) -> float:
    """The Ising energy -(s^T J s) of a state scoring the best-known value (the score is affine in the energy)."""
    n = J.shape[0]
    a, b = np.ones(n), np.where(np.arange(n) % 2 == 0, 1.0, -1.0)
    ea, eb = -float(a @ (J @ a)), -float(b @ (J @ b))
    va, vb = score(a), score(b)
    return ea + (best - va) * (eb - ea) / (vb - va)


def to_best(names, budget: float, seeds, out: str) -> None:
    """Wall seconds of the front door until it finds the best-known value (a target stops it), per seed."""
    from orvane import distributed

    executor = WORKERS if WORKERS > 1 else None
    lines = ["# Time to the best-known value", "", f"Machine: {machine()}", "",
             f"`orvane.distributed.solve(J, {budget:g}, seed=s, target=best, executor={executor})`: wall seconds "
             "of the call until it found the best-known value (pool start-up included), per seed; "
             "'—' when the budget ran out first.", "", "| instance | best-known | reached | median s | per seed |",
             "|---|---|---|---|---|"]
    for name in names:
        J, score, best, _ = load(name)
        target = target_energy(J, score, best)
        times = []
        for seed in seeds:
            began = time.perf_counter()
            result = distributed.solve(J, budget, seed=seed, target=target + 1e-6, executor=executor)
            wall = time.perf_counter() - began
            times.append(wall if result.best_energy <= target + 1e-6 else None)
            print(name, seed, times[-1], flush=True)
        hit = [t for t in times if t is not None]
        lines.append(f"| {name} | {best} | {len(hit)}/{len(times)} | "
                     + (f"{statistics.median(hit):.2f}" if hit else "—") + " | "
                     + ", ".join("—" if t is None else f"{t:.2f}" for t in times) + " |")
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / f"{out}.md").write_text("\n".join(lines) + "\n")


def one(solver: str, name: str, budget: float) -> None:
    """Child process of the memory pass: the peak resident set in MB after loading, and after one search."""
    J, _, _, peer = load(name)
    import orvane.classical  # noqa: F401 - the modules every search loads, before the baseline
    import orvane.distributed  # noqa: F401

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    run(solver, J, peer, budget, 1)
    print(before, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--budgets", default="1,10")
    p.add_argument("--seeds", default="1,2")
    p.add_argument("--seeds-long", default="1")
    p.add_argument("--only", default=None)
    p.add_argument("--memory", default="G81")
    p.add_argument("--note", default="the machine is shared with other work (2 cores, load average 3-6 during the "
                                     "run), so figures are noisy and slower than on an idle machine.")
    p.add_argument("--one", nargs=3, metavar=("SOLVER", "INSTANCE", "BUDGET"))
    p.add_argument("--solvers", default=",".join(SOLVERS), help="a comma-separated subset of " + ", ".join(SOLVERS))
    p.add_argument("--workers", type=int, default=1, help="worker processes of the front door")
    p.add_argument("--out", default="limit", help="results/<out>.md and <out>.png")
    p.add_argument("--to-best", default=None, help="comma-separated instances: the front door's time to the "
                   "best-known value within the first of --budgets, per seed of --seeds")
    p.add_argument("--merge", default=None, help="comma-separated earlier --out names: one table from their gaps")
    a = p.parse_args()
    global WORKERS
    WORKERS = a.workers
    solvers = tuple(s.strip() for s in a.solvers.split(","))
    unknown = set(solvers) - set(SOLVERS)
    if unknown:
        p.error(f"unknown solvers {sorted(unknown)}; choose from {', '.join(SOLVERS)}")
    if a.to_best:
        to_best(a.to_best.split(","), float(a.budgets.split(",")[0]), [int(x) for x in a.seeds.split(",")], a.out)
        return
    if a.merge:
        cells, memory, seeds_text = merge(a.merge.split(","))
        budgets = sorted({k[1] for k in cells})
        present = [s for s in SOLVERS if any(k[2] == s for k in cells)]
        names = [n for n in list(GSET_BEST) + list(BEASLEY_BEST) if any(k[0] == n for k in cells)]
        write(cells, budgets, names, [], [], memory, a.note, present, a.out, seeds_text)
        plot(cells, budgets, names, present, a.out)
        return
    if a.one:
        one(a.one[0], a.one[1], float(a.one[2]))
        return
    budgets = [float(b) for b in a.budgets.split(",")]
    seeds = [int(s) for s in a.seeds.split(",")]
    seeds_long = [int(s) for s in a.seeds_long.split(",")]
    names = a.only.split(",") if a.only else list(GSET_BEST) + list(BEASLEY_BEST)
    cells: dict = {}
    memory: dict = {}
    for name in names:
        J, score, best, peer = load(name)
        for budget in budgets:
            for solver in solvers:
                for seed in (seeds if budget <= 1 else seeds_long):
                    s = run(solver, J, peer, budget, seed)
                    value = score(s.astype(float))
                    cells.setdefault((name, budget, solver), []).append(gap(value, best, name in GSET_BEST))
                    print(name, budget, solver, seed, value, f"{cells[(name, budget, solver)][-1]:.3f}%", flush=True)
                write(cells, budgets, names, seeds, seeds_long, memory, a.note, solvers, a.out)
    if a.memory:
        for solver in solvers:
            for name in a.memory.split(","):
                out = subprocess.run([sys.executable, __file__, "--one", solver, name, "1"], capture_output=True,
                                     text=True, check=True)
                memory.setdefault(solver, {})[name] = tuple(float(x) for x in out.stdout.split()[-2:])
        write(cells, budgets, names, seeds, seeds_long, memory, a.note, solvers, a.out)
    plot(cells, budgets, names, solvers, a.out)


if __name__ == "__main__":
    main()
