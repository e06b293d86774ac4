"""Runs spread over workers: throughput with 1 and 2 worker processes, time
to G1's best-known energy with the multi-start tabu at its defaults, best
cuts at a fixed budget against dwave-samplers' TabuSampler, and the cost of
one task on Dask versus a process pool.

With --solve: the time-budgeted front door, ov.distributed.solve, on every
G-set instance at equal wall time against dwave-samplers' annealer (sweeps
scaled to the budget) and TabuSampler (timeout), and its time to the
best-known values of G1, G43 and the Beasley instances.

    python benchmarks/bench_scaleout.py           # about 6 minutes
    python benchmarks/bench_scaleout.py --quick   # a smoke run
    python benchmarks/bench_scaleout.py --solve   # about 10 minutes (--quick: 2)
"""
from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np
from instances import GSET_BEST_CUT, load_gset, to_bqm
from report import RESULTS, machine

import orvane as ov


def cut(J, energy: float) -> int:
    """G-set cut from H = 2W - 4 cut (J_ij = -w_ij)."""
    w = -np.triu(J, 1).sum()
    return round((2 * w - energy) / 4)


def throughput(quick: bool):
    g22, _ = load_gset("G22")
    g1, _ = load_gset("G1")
    cases = [("SA runs on G22", lambda ex: ov.distributed.anneal(g22, 4 if quick else 24, executor=ex, seed=1)),
             ("tabu starts on G1 (20000 iterations)",
              lambda ex: ov.distributed.tabu(g1, 2 if quick else 8, max_iter=20000, executor=ex, seed=1))]
    rows = []
    for label, run in cases:
        rates = {}
        for workers in (1, 2):
            began = time.perf_counter()
            result = run(workers)
            rates[workers] = result.tasks / (time.perf_counter() - began)
        rows.append([label, f"{rates[1]:.3f}", f"{rates[2]:.3f}", f"{rates[2] / rates[1]:.2f}"])
        print(rows[-1], flush=True)
    return rows


def time_to_best(seeds, budget):
    J, target = load_gset("G1")
    times = []
    for seed in seeds:
        r = ov.distributed.multistart_tabu(J, budget, executor=2, target=target, seed=seed)
        times.append(r.seconds if r.best_energy <= target else None)
        print("G1 seed", seed, r.best_energy, round(r.seconds, 2), flush=True)
    return times


def quality(seeds, budget):
    from dwave.samplers import TabuSampler

    rows = []
    for name in ("G1", "G22"):
        J, _ = load_gset(name)
        ours = [cut(J, ov.distributed.multistart_tabu(J, budget, executor=2, seed=s).best_energy) for s in seeds]
        bqm = to_bqm(J)
        peer = [cut(J, TabuSampler().sample(bqm, num_reads=1, timeout=int(budget * 1000), seed=s).first.energy)
                for s in seeds]
        rows.append([name, GSET_BEST_CUT[name], sorted(ours), sorted(peer)])
        print(rows[-1], flush=True)
    return rows


def overhead(tasks: int):
    import distributed

    J = np.ones((8, 8)) - np.eye(8)
    tiny = dict(initial_temperature=1.0, cutoff_temperature=0.9, iterations_per_t=1)

    def per_task(executor):
        ov.distributed.anneal(J, 2, executor=executor, **tiny)  # warm: workers up, modules loaded
        began = time.perf_counter()
        ov.distributed.anneal(J, tasks, executor=executor, **tiny)
        return (time.perf_counter() - began) / tasks * 1e3

    from concurrent.futures import ProcessPoolExecutor

    with ProcessPoolExecutor(2) as pool:
        pool_ms = per_task(pool)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0") as c, \
            distributed.Client(c) as client:
        dask_ms = per_task(client)
    return [["process pool (2 workers)", f"{pool_ms:.3f}"], ["Dask LocalCluster (2 workers)", f"{dask_ms:.3f}"]]


# Best-known cuts of the shared G-set instances (shared/benchmarks/README.md).
GSET_BEST = {"G1": 11624, "G11": 564, "G14": 3064, "G18": 992, "G22": 13359, "G27": 3341, "G35": 7687,
             "G43": 6660, "G48": 6000, "G55": 10299, "G62": 4870, "G70": 9591, "G81": 14060}


def load_gset_sparse(name: str):
    """(J as CSR, W): J_ij = J_ji = -w_ij, so H = 2W - 4 cut; no dense n x n array."""
    import scipy.sparse as sp
    from instances import DATA

    with open(DATA / "gset" / f"{name}.txt") as f:
        n, _ = map(int, f.readline().split())
        e = np.loadtxt(f, dtype=np.int64, ndmin=2)
    i, j, w = e[:, 0] - 1, e[:, 1] - 1, e[:, 2].astype(float)
    J = sp.csr_array((np.r_[-w, -w], (np.r_[i, j], np.r_[j, i])), shape=(n, n))
    return J, float(w.sum())


def sparse_bqm(J):
    """dimod BQM of H(s) = -(s^T J s) for a CSR J with a zero diagonal."""
    import dimod

    upper = J.tocoo()
    keep = upper.row < upper.col
    return dimod.BinaryQuadraticModel.from_numpy_vectors(
        np.zeros(J.shape[0]), (upper.row[keep], upper.col[keep], -2 * upper.data[keep]), 0.0, "SPIN")


def dwave_anneal(bqm, budget: float, seed: int) -> float:
    """dwave-samplers' annealer, one read, its sweeps scaled to fill ``budget`` seconds."""
    from dwave.samplers import SimulatedAnnealingSampler

    probe = 200
    began = time.perf_counter()
    SimulatedAnnealingSampler().sample(bqm, num_reads=1, num_sweeps=probe, seed=seed)
    per_sweep = (time.perf_counter() - began) / probe
    sweeps = max(probe, int(budget / per_sweep))
    return SimulatedAnnealingSampler().sample(bqm, num_reads=1, num_sweeps=sweeps, seed=seed).first.energy


def front_door(names, seeds, budget):
    from dwave.samplers import TabuSampler

    rows = []
    for name in names:
        J, W = load_gset_sparse(name)
        bqm = sparse_bqm(J)

        def to_cut(energy):
            return round((2 * W - energy) / 4)

        ours, walls = [], []
        for s in seeds:
            began = time.perf_counter()
            ours.append(to_cut(ov.distributed.solve(J, budget, executor=2, seed=s).best_energy))
            walls.append(time.perf_counter() - began)
        sa = [to_cut(dwave_anneal(bqm, budget, s)) for s in seeds]
        tabu = [to_cut(TabuSampler().sample(bqm, num_reads=1, timeout=int(budget * 1000), seed=s).first.energy)
                for s in seeds]
        rows.append([name, GSET_BEST[name], sorted(ours), f"{max(walls):.2f}", sorted(sa), sorted(tabu)])
        print(rows[-1], flush=True)
    return rows


def solve_to_target(cases, seeds):
    from instances import load_beasley

    rows = []
    for name, budget in cases:
        if name.startswith("bqp"):
            J, target = load_beasley(name)
        else:
            J, W = load_gset_sparse(name)
            target = 2 * W - 4 * GSET_BEST[name]
        times = []
        for s in seeds:
            r = ov.distributed.solve(J, budget, executor=2, seed=s, target=target)
            times.append(r.seconds if r.best_energy <= target + 1e-9 else None)
        hit = [t for t in times if t is not None]
        rows.append([name, f"{budget:g}", f"{len(hit)}/{len(seeds)}",
                     f"{statistics.median(hit):.2f}" if hit else "—", f"{max(hit):.2f}" if hit else "—"])
        print(rows[-1], flush=True)
    return rows


def main_solve(quick: bool):
    seeds = [0, 1] if quick else [0, 1, 2]
    budget = 5.0
    names = ["G1", "G14", "G55"] if quick else list(GSET_BEST)
    load = os.getloadavg()[1]
    cut_rows = front_door(names, seeds[:1] if quick else seeds[:2], budget)
    hit_rows = solve_to_target([("G1", 1.0), ("G43", 1.0), ("bqp50-1", 2.0), ("bqp100-1", 2.0),
                                ("bqp250-1", 2.0), ("bqp500-1", 2.0)], seeds)
    lines = ["# The time-budgeted front door: orvane.distributed.solve", "",
             f"Machine: {machine()}, {os.cpu_count()} cores; 5-minute load average {load:.1f} at the start "
             "(other jobs share the cores)", "",
             f"## Cuts at {budget:g} s of wall time", "",
             f"orvane: `ov.distributed.solve(J, {budget:g}, executor=2, seed=s)` on the CSR matrix (2 worker "
             "processes, start-up included; `wall` is the longest call). Peers, one thread each: dwave-samplers "
             f"`SimulatedAnnealingSampler` with one read and its sweeps scaled to {budget:g} s (measured on a "
             f"200-sweep probe), and `TabuSampler(timeout={int(budget * 1000)})`. Cuts per seed, sorted "
             "(higher is better).", ""]
    lines += table(["instance", "best-known", "orvane", "wall s", "dwave SA", "dwave tabu"], cut_rows)
    lines += ["", "## Time to the best-known value", "",
              "`ov.distributed.solve(J, budget, executor=2, seed=s, target=best)`: runs that reached the "
              "best-known energy within the budget, and their wall seconds (pool start-up included).", ""]
    lines += table(["instance", "budget s", "reached", "median s", "max s"], hit_rows)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "scaleout-solve.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


def table(headers, rows):
    return ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)] + \
        ["| " + " | ".join(str(v) for v in row) + " |" for row in rows]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--solve", action="store_true", help="benchmark ov.distributed.solve instead")
    args = parser.parse_args()
    if args.solve:
        return main_solve(args.quick)
    seeds = [0, 1] if args.quick else [0, 1, 2, 3, 4]
    budget = 3.0 if args.quick else 10.0

    load = os.getloadavg()[1]
    rate_rows = throughput(args.quick)
    hit_times = time_to_best(seeds, 20.0 if not args.quick else 5.0)
    quality_rows = quality(seeds[:3] if not args.quick else seeds[:1], budget)
    overhead_rows = overhead(50 if args.quick else 300)

    hits = [t for t in hit_times if t is not None]
    lines = ["# Runs on several workers: orvane.distributed", "",
             f"Machine: {machine()}, {os.cpu_count()} cores; 5-minute load average {load:.1f} at the start "
             "(other jobs share the cores: speed-ups above the load are not measurable)", "",
             "## Throughput with 1 and 2 worker processes", "",
             "Tasks per second of wall time, pool start-up included. SA: "
             "`ov.distributed.anneal(G22, runs, executor=workers)` with the annealer's automatic settings, one run "
             "per task; tabu: `ov.distributed.tabu(G1, starts, max_iter=20000, executor=workers)`.", ""]
    lines += table(["work", "1 worker /s", "2 workers /s", "speed-up"], rate_rows)
    lines += ["", "## Time to G1's best-known energy (-8144, cut 11624), multi-start tabu at its defaults", "",
              "`ov.distributed.multistart_tabu(G1, 20, executor=2, target=-8144, seed=s)`: wall seconds until "
              "the best-known energy, pool start-up included (— : not reached in 20 s).", ""]
    lines += table(["seed", "seconds"], [[s, f"{t:.2f}" if t is not None else "—"] for s, t in zip(seeds, hit_times)])
    lines += ["", f"Reached in {len(hits)}/{len(seeds)} runs; median {statistics.median(hits):.2f} s." if hits else
              "", "", f"## Best cuts at {budget:g} s", "",
              f"orvane: `multistart_tabu(J, {budget:g}, executor=2, seed=s)` (2 worker processes). Peer: "
              f"dwave-samplers `TabuSampler().sample(bqm, num_reads=1, timeout={int(budget * 1000)}, seed=s)` "
              "(one thread, its own multistart). Cuts per seed, sorted (higher is better).", ""]
    lines += table(["instance", "best-known cut", "orvane cuts", "dwave cuts"], quality_rows)
    lines += ["", "## Cost of one task", "",
              "Milliseconds of wall time per task for tiny annealing tasks (8 spins, one temperature step), "
              "the matrix sent once; what remains is submission, scheduling and the return of the rows.", ""]
    lines += table(["executor", "ms per task"], overhead_rows)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "scaleout.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
