"""Large sparse max-cut side by side: orvane's command line against
dwave-samplers' and OpenJij's annealers.

Three tables, every figure from one run on one machine:
  (1) cut and peak memory at equal wall time on G55, G62, G70, G81: orvane is
      run as a user runs it (`orvane solve FILE --maxcut --solver sa
      --time-limit S`, the whole process timed); the peers get the same graph
      as a BQM and as many sweeps as fit in S (calibrated on a short run);
  (2) ns per attempted flip (marginal CPU time between two sweep counts) on G81 and on a random
      sparse graph of 10^6 nodes and 1.5 10^6 edges;
  (3) time per sweep and peak memory against n, 10^3 .. 10^6 nodes, 1.5 n edges.
Each measurement runs in a child process, so peak memory (ru_maxrss) is its own.

    python benchmarks/bench_sparse.py [--budgets 1 10 60] [--instances G55 G62 G70 G81] [--quick]

Writes benchmarks/results/sparse.md and sparse.png.
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
DATA = Path(os.environ.get("ORVANE_BENCH_DATA", HERE.parent.parent / "shared" / "benchmarks")) / "gset"
BEST = {"G55": 10299, "G62": 4870, "G70": 9591, "G81": 14060}
CACHE = Path(os.environ.get("TMPDIR", "/tmp")) / "orvane-bench-sparse"


# ---------------------------------------------------------------- graphs

def read_edges(path):
    with open(path) as f:
        n, m = map(int, f.readline().split())
        e = np.loadtxt(f, dtype=np.int64, ndmin=2)
    return n, e[:, 0] - 1, e[:, 1] - 1, e[:, 2].astype(float)


def random_graph_file(n: int, seed: int = 0) -> Path:
    """An edge list with n nodes and 1.5 n distinct edges, weights +-1."""
    CACHE.mkdir(exist_ok=True)
    path = CACHE / f"random_{n}.txt"
    if path.exists():
        return path
    rng = np.random.default_rng(seed)
    m = int(1.5 * n)
    i = rng.integers(0, n, 2 * m)
    j = rng.integers(0, n, 2 * m)
    lo, hi = np.minimum(i, j), np.maximum(i, j)
    key = np.unique((lo * n + hi)[lo != hi])[:m]
    rng.shuffle(key)
    key = key[:m]
    w = rng.choice([-1, 1], len(key))
    with open(path, "w") as f:
        f.write(f"{n} {len(key)}\n")
        np.savetxt(f, np.column_stack([key // n + 1, key % n + 1, w]), fmt="%d")
    return path


def cut_of(n, i, j, w, s):
    return float(np.sum(w * (s[i] != s[j])))


# ---------------------------------------------------------------- children

def child(argv):
    """One measurement; prints a JSON line with its figures and ru_maxrss."""
    kind, peer, path = argv[0], argv[1], Path(argv[2])
    n, i, j, w = read_edges(path)
    out = {}
    if kind == "budget":
        budget = float(argv[3])
        if peer == "dwave":
            from dwave.samplers import SimulatedAnnealingSampler as S
        else:
            from openjij import SASampler as S
        h = {k: 0.0 for k in range(n)}
        J = {(int(a), int(b)): float(c) for a, b, c in zip(i, j, w)}  # minimise sum w s s = maximise the cut
        sampler = S()
        probe = 100
        t = time.perf_counter()
        sampler.sample_ising(h, J, num_reads=1, num_sweeps=probe)
        per_sweep = (time.perf_counter() - t) / probe
        sweeps = max(1, int(budget / per_sweep * 0.95))
        t = time.perf_counter()
        res = sampler.sample_ising(h, J, num_reads=1, num_sweeps=sweeps)
        seconds = time.perf_counter() - t
        s = np.array([res.first.sample[k] for k in range(n)])
        out = {"cut": cut_of(n, i, j, w, s), "seconds": seconds, "sweeps": sweeps}
    elif kind == "flip":
        # Marginal CPU time between two sweep counts, so conversion and set-up drop out. dwave-samplers'
        # kernel is called directly (its own default beta range, sequential order, Metropolis): building
        # its BQM for 10^6 nodes takes 20-35 s, which is no part of a flip.
        low, high = int(argv[3]), int(argv[4])
        if peer == "dwave":
            from dwave.samplers.sa.sampler import _default_ising_beta_range
            from dwave.samplers.sa.simulated_annealing import simulated_annealing

            up = i < j
            ci, cj = np.where(up, i, j).astype(np.int64), np.where(up, j, i).astype(np.int64)
            cw = w.astype(float)
            h0 = np.zeros(n)
            beta = _default_ising_beta_range({k: 0.0 for k in range(n)},
                                             {(int(a), int(b)): float(c) for a, b, c in zip(ci, cj, cw)})

            def run(sweeps):
                start = np.ones((1, n), dtype=np.int8)
                began = time.process_time()
                simulated_annealing(1, h0, ci, cj, cw, 1, np.geomspace(beta[0], beta[1], sweeps), 12345, start,
                                    interrupt_function=lambda: False, randomize_order=False,
                                    proposal_acceptance_criteria="Metropolis")
                return time.process_time() - began
        else:
            import scipy.sparse as sp

            from orvane.classical import SimulatedAnnealingOptimizer

            W = sp.coo_array((np.concatenate([w, w]), (np.concatenate([i, j]), np.concatenate([j, i]))),
                             shape=(n, n)).tocsr()

            def run(sweeps):
                began = time.process_time()
                SimulatedAnnealingOptimizer(num_sweeps=sweeps, size_limit=1, rand_seed=1).solve(-W)
                return time.process_time() - began
        run(2)
        marginal = min(run(high) - run(low) for _ in range(3)) / (high - low)
        out = {"ns_per_flip": marginal / n * 1e9, "s_per_sweep": marginal}
    out["maxrss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def run_child(*args, timeout=900):
    r = subprocess.run([sys.executable, __file__, "--child", *map(str, args)], capture_output=True, text=True,
                       timeout=timeout)
    if r.returncode:
        raise RuntimeError(r.stderr[-2000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


def run_orvane_cli(path: Path, budget: float) -> dict:
    """`orvane solve` as a user types it; wall and peak memory of the whole process."""
    t = time.perf_counter()
    r = subprocess.run([sys.executable, "-m", "orvane", "solve", str(path), "--maxcut", "--solver", "sa",
                        "--time-limit", str(budget), "--json", "--samples", "1"],
                       capture_output=True, text=True, timeout=budget * 3 + 60)
    wall = time.perf_counter() - t
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode:
        raise RuntimeError(r.stderr[-2000:])
    res = json.loads(r.stdout)
    return {"cut": res["cut"], "seconds": wall, "maxrss_mb": usage.ru_maxrss / 1024}


def run_orvane_cli_isolated(path: Path, budget: float) -> dict:
    # ru_maxrss of RUSAGE_CHILDREN is the largest child so far: measure from a fresh parent
    r = subprocess.run([sys.executable, __file__, "--cli-child", str(path), str(budget)], capture_output=True,
                       text=True, timeout=budget * 3 + 120)
    if r.returncode:
        raise RuntimeError(r.stderr[-2000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- tables

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--budgets", type=float, nargs="+", default=[1, 10, 60])
    ap.add_argument("--instances", nargs="+", default=list(BEST))
    ap.add_argument("--sizes", type=int, nargs="+", default=[1000, 10_000, 100_000, 1_000_000])
    ap.add_argument("--quick", action="store_true", help="budgets 1 and 10 s only, sizes up to 10^5")
    args = ap.parse_args()
    if args.quick:
        args.budgets = [b for b in args.budgets if b <= 10]
        args.sizes = [n for n in args.sizes if n <= 100_000]
    lines = ["# Large sparse max-cut", "",
             f"One run, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores; every figure from a separate "
             "process. orvane: `orvane solve FILE --maxcut --solver sa --time-limit S` (the whole process "
             "timed, start-up and reading included); peers: one read with the sweeps that fit in S "
             "(solve time only, reading excluded).", "",
             "## Cut at equal wall time", "",
             "| instance | best-known | S (s) | orvane cut | wall (s) | MB | dwave cut | MB | OpenJij cut | MB |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    table1 = []
    for name in args.instances:
        path = DATA / f"{name}.txt"
        for budget in args.budgets:
            ov = run_orvane_cli_isolated(path, budget)
            dw = run_child("budget", "dwave", path, budget)
            oj = run_child("budget", "openjij", path, budget)
            table1.append((name, budget, ov, dw, oj))
            lines.append(f"| {name} | {BEST[name]} | {budget:g} | {ov['cut']:.0f} | {ov['seconds']:.2f} | "
                         f"{ov['maxrss_mb']:.0f} | {dw['cut']:.0f} | {dw['maxrss_mb']:.0f} | {oj['cut']:.0f} | "
                         f"{oj['maxrss_mb']:.0f} |")
            print(lines[-1], flush=True)
    lines += ["", "## ns per attempted flip (marginal CPU time between two sweep counts, best of 3)", "",
              "| graph | n | orvane ns | dwave ns | orvane / dwave |", "|---|---|---|---|---|"]
    graphs = [("G81", DATA / "G81.txt")]
    if max(args.sizes) >= 1_000_000:
        graphs.append(("random 10^6", random_graph_file(1_000_000)))
    for label, path in graphs:
        n = read_edges(path)[0]
        low, high = (20, 220) if n < 100_000 else (2, 22)
        a = run_child("flip", "orvane", path, low, high)
        b = run_child("flip", "dwave", path, low, high)
        lines.append(f"| {label} | {n} | {a['ns_per_flip']:.2f} | {b['ns_per_flip']:.2f} | "
                     f"{a['ns_per_flip'] / b['ns_per_flip']:.2f} |")
        print(lines[-1], flush=True)
    lines += ["", "## Time per sweep (marginal CPU) and peak memory of the measuring process against n "
              "(1.5 n edges)", "",
              "| n | orvane ms/sweep | MB | dwave ms/sweep | MB |", "|---|---|---|---|---|"]
    scaling = []
    for n in args.sizes:
        path = random_graph_file(n)
        high = max(12, min(220, 20_000_000 // n))
        a = run_child("flip", "orvane", path, 2, high)
        b = run_child("flip", "dwave", path, 2, high)
        scaling.append((n, a, b))
        lines.append(f"| {n} | {a['s_per_sweep'] * 1e3:.3f} | {a['maxrss_mb']:.0f} | "
                     f"{b['s_per_sweep'] * 1e3:.3f} | {b['maxrss_mb']:.0f} |")
        print(lines[-1], flush=True)
    out = HERE / "results"
    out.mkdir(exist_ok=True)
    (out / "sparse.md").write_text("\n".join(lines) + "\n")
    plot(table1, scaling, out / "sparse.png")


def plot(table1, scaling, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(15, 4.2))
    names = sorted({t[0] for t in table1}, key=list(BEST).index)
    for name in names:
        rows = [t for t in table1 if t[0] == name]
        b = [t[1] for t in rows]
        axes[0].plot(b, [t[2]["cut"] / BEST[name] for t in rows], "o-", label=f"{name} orvane")
        axes[0].plot(b, [t[3]["cut"] / BEST[name] for t in rows], "x--", label=f"{name} dwave")
    axes[0].set(xscale="log", xlabel="wall time (s)", ylabel="cut / best-known", title="cut at equal time")
    axes[0].legend(fontsize=6)
    if scaling:
        ns = [s[0] for s in scaling]
        axes[1].loglog(ns, [s[1]["s_per_sweep"] * 1e3 for s in scaling], "o-", label="orvane")
        axes[1].loglog(ns, [s[2]["s_per_sweep"] * 1e3 for s in scaling], "x--", label="dwave-samplers")
        axes[1].set(xlabel="n", ylabel="ms per sweep", title="time per sweep")
        axes[1].legend()
        axes[2].loglog(ns, [s[1]["maxrss_mb"] for s in scaling], "o-", label="orvane")
        axes[2].loglog(ns, [s[2]["maxrss_mb"] for s in scaling], "x--", label="dwave-samplers")
        axes[2].set(xlabel="n", ylabel="peak MB", title="memory")
        axes[2].legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2:])
    elif len(sys.argv) > 1 and sys.argv[1] == "--cli-child":
        print(json.dumps(run_orvane_cli(Path(sys.argv[2]), float(sys.argv[3]))))
    else:
        main()
