"""The machine-assignment model of machine_assignment.py (20 tasks, 5 machines,
one-hot hard constraints with penalty 45) solved by the penalty-method loop:
five annealing solves, the constraint weights adapted between them.

    python examples/penalty_machine_assignment.py [checkpoint-directory]

With a checkpoint directory the loop's state is written there after every
iteration; run the script again (even after killing it) and it continues.
"""
import sys

import numpy as np
from machine_assignment import MACHINES, TASKS, model, starts, variance

import orvane as ov
from orvane.common import CheckpointManager, SolverLoopController
from orvane.core import get_val

if __name__ == "__main__":
    if len(sys.argv) > 1:
        CheckpointManager.save_dir = sys.argv[1]
    np.random.seed(0)
    controller = SolverLoopController(max_repeat_step=5)
    optimizer = ov.classical.SimulatedAnnealingOptimizer()
    solver = ov.hybrid.PenaltyMethodOptimizer(optimizer, controller)
    sol_dict, hmt = solver.solve_qubo(model)
    if sol_dict is None:
        print("no feasible assignment found")
        sys.exit(1)
    for m in range(MACHINES):
        tasks = [t + 1 for t in range(TASKS) if sol_dict[f"x[{t}][{m}]"]]
        print(f"machine {m + 1} (start {starts[m]}): tasks {tasks}, ends at {starts[m] + sum(tasks)}")
    print(f"feasible: {model.is_feasible(sol_dict)}, objective: {hmt:.6f}, "
          f"variance: {get_val(variance, sol_dict):.6f}, iterations: {controller.repeat_step}")
