"""Max-cut of a random weighted graph by simulated annealing, drawn: the
energy of a few annealing runs as they cool, and the energies of 200 short
runs as a histogram. Writes the picture to the path given, or to a new
temporary folder.

    python examples/energy_picture.py               # prints where it wrote
    python examples/energy_picture.py annealing.png
"""
import argparse
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # no display needed

import numpy as np  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

import orvane as ov  # noqa: E402
from orvane.core import QuboModel, binary_array, quicksum  # noqa: E402
from orvane.plot import plot_energy_histogram, plot_energy_history  # noqa: E402

NODES, EDGES, RUNS, SEED = 300, 900, 200, 7

rng = np.random.default_rng(SEED)
edges = {tuple(sorted(rng.choice(NODES, 2, replace=False))): int(rng.choice([-1, 1])) for _ in range(EDGES)}
edges = dict(sorted(edges.items()))
x = binary_array("x", NODES)  # x[i] = 1: node i on the right-hand side
cut = quicksum(w * (x[i] + x[j] - 2 * x[i] * x[j]) for (i, j), w in edges.items())  # weight between the sides
model = QuboModel(-cut)  # largest cut = lowest energy

if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Draws the energies of annealing runs on a max-cut problem.")
    parser.add_argument("output", nargs="?", type=Path,
                        help="where to write the PNG picture (default: a new temporary folder)")
    out = parser.parse_args().output or Path(tempfile.mkdtemp(prefix="orvane-")) / "annealing.png"
    # 200 independent short runs (30 sweeps each), so that they do not all agree
    solver = ov.classical.SimulatedAnnealingOptimizer(size_limit=RUNS, rand_seed=SEED, num_sweeps=30, history=True)
    samples = solver.sample_model(model)
    print(f"best cut {-samples.first.energy} of {len(edges)} edges of weight +-1; "
          f"{len(samples)} distinct answers in {RUNS} runs")
    print(samples.truncate(3))

    fig = Figure(figsize=(11, 4), layout="constrained")
    left, right = fig.subplots(1, 2)
    offset = model.to_ising()[2]  # the history holds Ising energies; add the model's constant
    plot_energy_history(solver, ax=left, offset=offset, max_runs=5,
                        title=f"Five runs on a {NODES}-node max-cut (energy = -cut)")
    plot_energy_histogram(samples, ax=right, title=f"Energies of {RUNS} runs")
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=110)
    print(f"wrote {out}")
