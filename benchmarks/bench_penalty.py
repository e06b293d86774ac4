"""Penalty-method loop vs a fixed penalty weight vs a doubling loop.

    python benchmarks/bench_penalty.py [--quick]

Instance families (generated here, seeded by the instance number):

- quadratic knapsack, n = 40 and n = 200 items: weights uniform in 1..50,
  profits p_ij (i <= j) uniform in 1..100 with probability 0.5 and 0 otherwise
  (the usual Gallo-style generator), capacity floor(0.3 * sum of weights).
  Maximise sum p_ij x_i x_j subject to sum w_i x_i <= C, the inequality
  written as (sum w_i x_i + slack - C)^2 with a binary slack (`less_equal`).
- machine assignment: 12 tasks with durations uniform in 1..20 on 3 machines
  with start times uniform in 0..5; minimise the variance of the machines' end
  times, one-hot hard constraint per task.

Every method runs the same inner solver (orvane's simulated annealing, one
read per solve) for the same number of solves, STEPS, per instance:

(a) PenaltyMethodOptimizer with SolverLoopController(max_repeat_step=STEPS),
    starting weight START_FRACTION times (b)'s weight;
(b) the fixed weight a user of dimod's cqm_to_bqm gets by default, 10 x the
    largest |coefficient| of the objective, solved STEPS times (more generous
    than the single solve a user would run, which is listed as (b1));
(c) an increase-only loop from the same starting weight as (a): the weight
    doubles after every infeasible solve and never decreases.

A seed counts as feasible when some solve of it returned a feasible
assignment; "best" is the best objective of the feasible assignments
(profit for the knapsack, higher is better; variance for the machines, lower is
better), averaged over the feasible seeds. Feasible means what the loop itself
checks: every hard constraint's penalty expression is 0 (for the knapsack the
slack bits must match the unused capacity); the doubling loop doubles after
every answer that is not feasible in this sense.
"""
from __future__ import annotations

import sys
import time

import numpy as np
from report import write_markdown

import orvane as ov
from orvane.common import SolverLoopController
from orvane.core import QuboModel, binary_array, get_val, less_equal, one_hot, quicksum

SEEDS = 20
STEPS = 20
START_FRACTION = 1e-3


# -- instances ---------------------------------------------------------------------

class Knapsack:
    sense = "max"

    def __init__(self, n, seed):
        rng = np.random.default_rng(1000 + seed)
        self.name = f"knapsack n={n}"
        self.w = rng.integers(1, 51, n)
        P = np.where(rng.random((n, n)) < 0.5, rng.integers(1, 101, (n, n)), 0)
        self.P = np.triu(P)
        self.capacity = int(0.3 * self.w.sum())
        self.names = [f"x[{i}]" for i in range(n)]
        x = binary_array("x", n)
        self.objective_model = QuboModel.from_matrix(-self.P.astype(float), names=self.names)
        self.constraint = less_equal(quicksum(int(self.w[i]) * x[i] for i in range(n)), self.capacity,
                                     name="cap")

    def largest_coefficient(self):
        return float(np.abs(self.P).max())

    def model(self, weight):
        m = QuboModel(self.objective_model.objective)
        self.constraint.default_penalty = weight
        m.add_constraint(self.constraint, "capacity")
        return m

    def vector(self, sol):
        return np.array([sol[v] for v in self.names])

    def value(self, sol):
        x = self.vector(sol)
        return float(x @ self.P @ x)


class Machines:
    sense = "min"
    TASKS, MACHINES = 12, 3

    def __init__(self, seed):
        rng = np.random.default_rng(2000 + seed)
        self.name = f"machines {self.TASKS}x{self.MACHINES}"
        d = rng.integers(1, 21, self.TASKS)
        starts = rng.integers(0, 6, self.MACHINES)
        self.x = x = binary_array("x", (self.TASKS, self.MACHINES))
        end = [int(starts[m]) + quicksum(int(d[t]) * x[t, m] for t in range(self.TASKS))
               for m in range(self.MACHINES)]
        mean = quicksum(end) / self.MACHINES
        self.variance = quicksum((e - mean) ** 2 for e in end) / self.MACHINES
        self.constraints = [one_hot(x[t]) for t in range(self.TASKS)]

    def largest_coefficient(self):
        Q, _, _ = QuboModel(self.variance).to_qubo()
        return float(np.abs(Q).max())

    def model(self, weight):
        m = QuboModel(self.variance)
        for t, c in enumerate(self.constraints):
            c.default_penalty = weight
            m.add_constraint(c, f"task {t}")
        return m

    def value(self, sol):
        return float(get_val(self.variance, sol))


# -- methods --------------------------------------------------------------------------

def inner():
    return ov.classical.SimulatedAnnealingOptimizer(size_limit=1)


def better(inst, a, b):
    if b is None:
        return a
    return max(a, b) if inst.sense == "max" else min(a, b)


def run_loop(inst, weight):
    solver = ov.hybrid.PenaltyMethodOptimizer(inner(), SolverLoopController(max_repeat_step=STEPS,
                                                                           max_pass_count=None))
    results = solver.solve_qubo_multi_results(inst.model(weight), size_limit=STEPS) or []
    best = None
    for r in results:
        best = better(inst, inst.value(r.solution_dict), best)
    return best, len(results)


def run_fixed(inst, weight, doubling, steps=STEPS):
    model = inst.model(weight)
    model.compile_constraints()
    made = list(model.hard_constraints_made.values())
    solver = inner()
    best, feasible = None, 0
    for _ in range(steps):
        sol, _value = solver.solve_qubo(model)
        if model.is_feasible(sol):
            feasible += 1
            best = better(inst, inst.value(sol), best)
        elif doubling:
            weight *= 2
            for c in made:
                c.penalty = weight
            model.made = False
    return best, feasible


METHODS = {
    "(a) penalty loop": lambda inst, w: run_loop(inst, START_FRACTION * w),
    "(b) fixed default weight": lambda inst, w: run_fixed(inst, w, False),
    "(b1) one solve, default weight": lambda inst, w: run_fixed(inst, w, False, steps=1),
    "(c) doubling loop": lambda inst, w: run_fixed(inst, START_FRACTION * w, True),
}


def main(quick=False):
    seeds = 4 if quick else SEEDS
    families = [lambda s: Knapsack(40, s), lambda s: Knapsack(200, s), Machines]
    rows = []
    for family in families:
        stats = {name: {"feasible": 0, "best": [], "solves": 0, "time": 0.0} for name in METHODS}
        for seed in range(seeds):
            inst = family(seed)
            default = 10 * inst.largest_coefficient()
            for name, method in METHODS.items():
                np.random.seed(seed)
                t = time.perf_counter()
                best, feasible_solves = method(inst, default)
                stats[name]["time"] += time.perf_counter() - t
                stats[name]["solves"] += feasible_solves
                if best is not None:
                    stats[name]["feasible"] += 1
                    stats[name]["best"].append(best)
        ref = np.mean(stats["(b) fixed default weight"]["best"]) if stats["(b) fixed default weight"]["best"] else None
        for name, s in stats.items():
            mean = float(np.mean(s["best"])) if s["best"] else None
            solves = seeds * (1 if name.startswith("(b1)") else STEPS)
            rows.append([inst.name, name, f"{100 * s['feasible'] / seeds:.0f} %",
                         f"{100 * s['solves'] / solves:.0f} %", mean,
                         None if mean is None or not ref else mean / ref, s["time"] / seeds])
        print(rows[-len(METHODS):], flush=True)
    notes = __doc__.split("\n\n", 2)[2] + (
        f"\nSeeds per family: {seeds}; solves per seed and method: {STEPS}; starting weight of (a) and (c): "
        f"{START_FRACTION:g} x (b)'s weight. 'feasible solves' counts the solves of a method whose answer was "
        "feasible ((a): the solutions it kept). 'best / (b)' is the mean best objective relative to (b)'s.")
    write_markdown("penalty" if not quick else "penalty-quick", "Penalty-method loop: feasibility and best objective",
                   ["family", "method", "feasible seeds", "feasible solves", "mean best", "best / (b)",
                    "seconds per seed"], rows, notes)


if __name__ == "__main__":
    main(quick="--quick" in sys.argv)
