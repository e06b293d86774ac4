"""Order reduction of higher-order polynomials: orvane vs dimod and PyQUBO.

    python benchmarks/bench_hobo.py [--quick]

Random polynomials with exactly d distinct variables per term (d = 3, 4), T
distinct terms over N variables, coefficients uniform in (-1, 1), the same
polynomial for every library. Timed:

- orvane: ``HoboModel(BinaryExpression(poly)).reduce()`` (a QuboModel with
  the auxiliary constraints, ready for solve_qubo);
- dimod: ``make_quadratic(poly, 5.0, BINARY)``;
- PyQUBO: ``compile().to_qubo()`` of the sum of the terms (building the sum
  is not timed).

Each run is a child process of its own with a time cap, so that a run that
does not finish is stopped and peak memory is that run's alone: "peak MB" is
the child's peak resident memory minus its resident memory just before the
timed call (the polynomial and the imports are not counted). Times are CPU
seconds of the child (the machine is shared, so wall times are noisier), the
best of three children for runs under 2 s.
A peer is not run at a larger T once a smaller T of the same (d, N) hit the
cap or its time, scaled linearly, would exceed it (except for d = 3, N = 100,
where it is run once to show it reaches the cap). Peers are not run at
T = 10^6.
"""
from __future__ import annotations

import json
import os
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

from report import write_markdown

CAP = 120.0  # seconds per run
HERE = Path(__file__).resolve().parent
LIBRARIES = ("orvane", "dimod", "pyqubo")


def polynomial(d, T, N, seed=0):
    """T distinct terms of d distinct variables x0..x{N-1}, coefficients in (-1, 1)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    names = [f"x{i}" for i in range(N)]
    terms: dict = {}
    while len(terms) < T:
        rows = np.sort(_distinct_rows(rng, T - len(terms), d, N), axis=1)
        for row in rows.tolist():
            terms.setdefault(tuple(names[i] for i in row), None)
    coefficients = rng.uniform(-1, 1, T).tolist()
    return dict(zip(terms, coefficients))


def _distinct_rows(rng, k, d, N):
    """k rows of d distinct integers below N (redrawn where a row repeats one)."""
    import numpy as np

    rows = rng.integers(0, N, (k, d))
    while True:
        s = np.sort(rows, axis=1)
        bad = (s[:, 1:] == s[:, :-1]).any(axis=1)
        if not bad.any():
            return rows
        rows[bad] = rng.integers(0, N, (int(bad.sum()), d))


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def run_one(library, d, T, N):
    """In the child: build the input, time the reduction, print one JSON line."""
    poly = polynomial(d, T, N)
    inputs = {v for t in poly for v in t}
    if library == "orvane":
        from orvane.core import BinaryExpression
        from orvane.hobo import HoboModel

        def work():
            model = HoboModel(BinaryExpression(poly, 0))
            qubo = model.reduce()
            return len(model._hobo_constraints), len(qubo.variables)
    elif library == "dimod":
        import dimod

        def work():
            bqm = dimod.make_quadratic(poly, 5.0, dimod.BINARY)
            return len(bqm.variables) - len(inputs), len(bqm.variables)
    else:
        import pyqubo

        x = {v: pyqubo.Binary(v) for v in sorted(inputs)}

        def product(t, c):
            p = c * x[t[0]]
            for v in t[1:]:
                p = p * x[v]
            return p

        H = sum(product(t, c) for t, c in poly.items())

        def work():
            qubo, _ = H.compile().to_qubo()
            variables = {v for k in qubo for v in k}
            return len(variables) - len(inputs), len(variables)
    before = rss_mb()
    signal.setitimer(signal.ITIMER_PROF, CAP)  # CPU time, this process
    wall, cpu = time.perf_counter(), time.process_time()
    aux, variables = work()
    signal.setitimer(signal.ITIMER_PROF, 0)
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"cpu": cpu, "wall": wall, "aux": aux, "variables": variables, "peak_mb": peak - before}))


def measure(library, d, T, N):
    """The fastest of up to three children (one when a run takes over 2 s); None
    when a run hit the cap."""
    best = None
    for _ in range(3):
        r = measure_once(library, d, T, N)
        if r is None:
            return None
        if best is None or r["cpu"] < best["cpu"]:
            best = r
        if r["cpu"] > 2.0:
            break
    return best


def measure_once(library, d, T, N):
    """Run one cell in a child; None when it hit the cap (the child dies of SIGPROF)."""
    cmd = [sys.executable, __file__, "--one", library, str(d), str(T), str(N)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=4 * CAP, check=False,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(
                                 [str(HERE.parent / "src"), os.environ.get("PYTHONPATH", "")])})
    except subprocess.TimeoutExpired:
        return None
    if out.returncode == -signal.SIGPROF:
        return None
    if out.returncode != 0:
        raise RuntimeError(f"{library} d={d} T={T} N={N} failed:\n{out.stderr}")
    result = json.loads(out.stdout.strip().splitlines()[-1])
    return None if result["cpu"] > CAP else result


def main(quick=False):
    sizes = [1000, 10000] if quick else [1000, 10000, 100000, 1000000]
    rows = []
    for d in (3, 4):
        for N in (100, 1000, 10000):
            skip = set()
            for T in sizes:
                if d == 3 and N == 100 and T > 100000:
                    continue  # only C(100, 3) = 161,700 distinct cubic terms exist
                cell = {}
                for library in LIBRARIES:
                    if library in skip:
                        cell[library] = "skipped"
                        continue
                    if T >= 1000000 and library != "orvane":
                        cell[library] = "skipped"
                        continue
                    r = measure(library, d, T, N)
                    cell[library] = r if r is not None else "cap"
                    # Scaled past the cap: not run at the next T, except once,
                    # for d = 3 and N = 100, to show the cap is really reached.
                    if r is None or (r["cpu"] * 10 > CAP and not (d == 3 and N == 100 and T < 100000)):
                        skip.add(library)
                    print(d, N, T, library, r, file=sys.stderr, flush=True)
                o = cell["orvane"]
                for library in LIBRARIES:
                    r = cell[library]
                    if isinstance(r, dict):
                        ratio = "" if library == "orvane" or not isinstance(o, dict) else f"{r['cpu'] / o['cpu']:.1f}"
                        rows.append([d, N, T, library, f"{r['cpu']:.3g}", f"{r['wall']:.3g}", r["aux"],
                                     f"{r['peak_mb']:.0f}", ratio])
                    else:
                        note = f"> {CAP:.0f} s" if r == "cap" else "not run (predicted > cap)"
                        rows.append([d, N, T, library, note, "", "", "", ""])
    notes = __doc__.split("\n\n", 2)[2] + (
        "\n\"peer / orvane\" is the peer's CPU time over orvane's (above 1: orvane is faster).")
    path = write_markdown("hobo", "Order reduction of higher-order polynomials",
                          ["d", "N", "T", "library", "CPU s", "wall s", "auxiliary variables", "peak MB",
                           "peer / orvane"], rows, notes)
    print(path)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        run_one(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    else:
        main(quick="--quick" in sys.argv)
